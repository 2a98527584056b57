// Page readers and the page writer: thin owners of a file name and of
// the state kept between calls, on top of describe, loadPage and savePage.
#include "pages.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace pellhost {

void colourOf(const Image& image, int index, uint8_t* rgba) {
  if (image.transparentIndex && index == *image.transparentIndex) {
    rgba[0] = rgba[1] = rgba[2] = rgba[3] = 0;
    return;
  }
  if (index < int(image.palette.size())) {
    rgba[0] = image.palette[size_t(index)].red;
    rgba[1] = image.palette[size_t(index)].green;
    rgba[2] = image.palette[size_t(index)].blue;
  } else {
    rgba[0] = rgba[1] = rgba[2] = 0;
  }
  rgba[3] = 255;
}

RgbaImage toRgba(const Image& image) {
  // The page's own buffer passed the budget; this one holds as many pixels.
  RgbaImage out{image.width, image.height,
                std::vector<uint8_t>(size_t(image.width) * size_t(image.height) * 4)};
  uint8_t colours[256][4];
  for (int index = 0; index < 256; ++index) colourOf(image, index, colours[index]);
  const size_t count = std::min(image.indices.size(), out.pixels.size() / 4);
  for (size_t i = 0; i < count; ++i) std::memcpy(&out.pixels[i * 4], colours[image.indices[i]], 4);
  return out;
}

// ---- PageReader -------------------------------------------------------

struct PageReader::State {
  ReaderOptions options;
  FileDescription description;
  PageSession session;  // the loads, going on from one page to the next
};

PageReader::PageReader() = default;
PageReader::~PageReader() { close(); }
PageReader::PageReader(PageReader&&) noexcept = default;
PageReader& PageReader::operator=(PageReader&&) noexcept = default;

// As in host.cpp, each entry point turns a std::bad_alloc into
// GIF_E_NOMEM (function-try-blocks).
int32_t PageReader::open(const std::filesystem::path& path, const ReaderOptions& options) try {
  close();
  auto state = std::make_unique<State>();
  state->options = options;
  DescribeOptions describeOptions;
  describeOptions.tolerant = options.tolerant;
  describeOptions.withLoadFields = false;
  describeOptions.withComments = false;
  int32_t status = describe(path, state->description, describeOptions);
  if (status != GIF_OK && options.partial && state->description.damage &&
      !state->description.pages.empty())
    status = GIF_OK;
  if (status == GIF_OK) status = state->session.open(path, options.tolerant, false);
  state_ = std::move(state);
  return status;
} catch (const std::bad_alloc&) {
  return GIF_E_NOMEM;
}

const FileDescription& PageReader::file() const {
  static const FileDescription none;
  return state_ ? state_->description : none;
}

int PageReader::pageCount() const { return state_ ? state_->description.pageCount : 0; }

int32_t PageReader::load(int page, Image& out, const LoadOptions& options) {
  return load(page, out, options, RowHook{});
}

int32_t PageReader::load(int page, Image& out, const LoadOptions& options,
                         const RowHook& hook) try {
  out = Image{};
  if (!state_) return GIF_E_NULLARG;
  if (page < 1 || page > state_->description.pageCount) return GIF_E_NOPAGE;
  LoadOptions effective = options;
  effective.tolerant = effective.tolerant || state_->options.tolerant;
  effective.maxPixels = state_->options.maxPixels;
  return state_->session.load(page, out, effective, hook);
} catch (const std::bad_alloc&) {
  return GIF_E_NOMEM;
}

int32_t PageReader::stopPosition() const { return state_ ? state_->session.stopPosition() : 0; }

void PageReader::close() { state_.reset(); }

// ---- FrameReader ------------------------------------------------------

namespace {

std::optional<int> transparentIndexOf(const BitmapRecord& bitmap) {
  if (!(bitmap.flags & KERN_BITMAP_TRANSPARENT)) return std::nullopt;
  return int(bitmap.transparentColor & 0xFF);
}

}  // namespace

int32_t FrameReader::open(const std::filesystem::path& path, const FrameOptions& options) try {
  canvas_ = RgbaImage{};
  saved_.clear();
  colours_.valid = false;
  next_ = 1;
  failed_ = GIF_OK;
  tolerant_ = options.tolerant;
  maxPixels_ = options.maxPixels;
  ReaderOptions readerOptions;
  readerOptions.tolerant = options.tolerant;
  readerOptions.maxPixels = options.maxPixels;
  readerOptions.partial = options.partial;
  begun_ = pageFailed_ = false;
  int32_t status = pages_.open(path, readerOptions);
  onlyPageEmpty_ = false;
  const std::optional<Damage>& damage = pages_.file().damage;
  if ((status == GIF_E_READ || status == GIF_E_FORMAT ||
       (status == GIF_OK && damage && damage->page == 1)) &&
      !tolerant_ && pages_.file().pageCount <= 1) {
    // A file cut short within its only page, before the first row: read
    // tolerantly it has that one page, which gives no row, and the screen
    // shows nothing of it. Cut short anywhere else, the failure stands.
    PageReader probe;
    ReaderOptions tolerant = readerOptions;
    tolerant.tolerant = true;
    Image page;
    if (probe.open(path, tolerant) == GIF_OK && probe.pageCount() == 1 &&
        probe.load(1, page) != GIF_OK) {
      pages_ = std::move(probe);
      onlyPageEmpty_ = true;
      status = GIF_OK;
    }
  }
  if (status != GIF_OK) return status;
  // The canvas is the screen, whatever size the pages claim.
  const Screen screen = pages_.file().screen;
  if (!withinBudget(uint32_t(screen.width), uint32_t(screen.height), maxPixels_))
    return HOST_E_TOO_LARGE;
  try {
    canvas_ = {screen.width, screen.height,
               std::vector<uint8_t>(size_t(screen.width) * size_t(screen.height) * 4, 0)};
  } catch (const std::bad_alloc&) {
    canvas_ = RgbaImage{};
    return GIF_E_NOMEM;
  }
  return GIF_OK;
} catch (const std::bad_alloc&) {
  return GIF_E_NOMEM;
}

int32_t FrameReader::next(RgbaImage& frame, Image* pageOut, bool pageIndices) {
  if (failed_ != GIF_OK) return failed_;
  // The copies of the canvas may fail to allocate like any buffer.
  try {
    return drawNext(frame, pageOut, pageIndices);
  } catch (const std::bad_alloc&) {
    return GIF_E_NOMEM;
  }
}

int32_t FrameReader::redrawTolerant(RgbaImage& frame, Image* pageOut, bool pageIndices) {
  if (!pageFailed_) return GIF_E_NULLARG;  // only after a next() that failed
  failed_ = GIF_OK;
  try {
    return drawNext(frame, pageOut, pageIndices, true);
  } catch (const std::bad_alloc&) {
    return GIF_E_NOMEM;
  }
}

// One page drawn onto the canvas row by row, each index through a table
// of its colour made once for the page from the load's bitmap.
struct FrameReader::Drawing {
  RgbaImage& canvas;
  std::vector<uint8_t>& saved;
  std::vector<uint8_t>& rowsDrawn;
  Colours& table;
  bool keepForRestore;  // disposal 3 with a frame after this one
  bool keepSaved;       // `saved` holds the rectangle already (a page drawn again)
  bool ready = false;
  bool touched = false;  // the canvas holds rows of this page
  int transparent = -1;
  int left = 0, top = 0, width = 0, height = 0;
  int x0 = 0, x1 = 0, y0 = 0, y1 = 0;  // the page's part of the screen, page coordinates

  // Takes the page's palette, place and disposal, before its first row.
  void begin(const PaletteEntry* palette, int colorCount, std::optional<int> transparentIndex,
             int pageLeft, int pageTop, int pageWidth, int pageHeight) {
    transparent = transparentIndex ? *transparentIndex : -1;
    const int count = std::clamp(colorCount, 0, 256);
    if (!table.valid || table.palette.size() != size_t(count) ||
        !std::equal(palette, palette + count, table.palette.begin(),
                    [](const PaletteEntry& a, const PaletteEntry& b) {
                      return a.red == b.red && a.green == b.green && a.blue == b.blue;
                    })) {
      table.valid = false;
      table.palette.assign(palette, palette + count);
      for (int index = 0; index < 256; ++index) {
        uint8_t* c = table.rgba[index];
        if (index < count) {
          c[0] = palette[index].red, c[1] = palette[index].green, c[2] = palette[index].blue;
        } else {
          c[0] = c[1] = c[2] = 0;
        }
        c[3] = 255;
      }
      table.valid = true;
    }
    left = pageLeft, top = pageTop, width = pageWidth, height = pageHeight;
    y0 = std::max(0, -top), y1 = std::min(height, canvas.height - top);
    x0 = std::max(0, -left), x1 = std::min(width, canvas.width - left);
    rowsDrawn.assign(size_t(std::max(height, 0)), 0);
    if (keepSaved) {
      ready = true;
      return;
    }
    saved.clear();
    if (keepForRestore && y0 < y1 && x0 < x1) {
      const size_t span = size_t(x1 - x0) * 4;
      saved.resize(span * size_t(y1 - y0));
      for (int y = y0; y < y1; ++y)
        std::memcpy(&saved[span * size_t(y - y0)], at(left + x0, top + y), span);
    }
    ready = true;
  }

  uint8_t* at(int x, int y) {
    return &canvas.pixels[(size_t(y) * size_t(canvas.width) + size_t(x)) * 4];
  }

  // Page row `y` of 8-bit indices; the part on the screen is drawn, its
  // transparent pixels left alone.
  void draw(int y, const uint8_t* row) {
    if (y < 0 || y >= height || rowsDrawn[size_t(y)]) return;
    rowsDrawn[size_t(y)] = 1;
    if (y < y0 || y >= y1 || x0 >= x1) return;
    touched = true;
    uint8_t* out = at(left + x0, top + y);
    row += x0;
    const int n = x1 - x0;
    const uint8_t(*colours)[4] = table.rgba;
    if (transparent < 0) {
      for (int x = 0; x < n; ++x) std::memcpy(out + size_t(x) * 4, colours[row[x]], 4);
    } else {
      for (int x = 0; x < n; ++x)
        if (row[x] != transparent) std::memcpy(out + size_t(x) * 4, colours[row[x]], 4);
    }
  }
};

int32_t FrameReader::drawNext(RgbaImage& frame, Image* pageOut, bool pageIndices, bool again) {
  if (next_ > frameCount()) return GIF_E_NOPAGE;
  // After the last frame the canvas is handed over rather than copied, and
  // nothing is disposed of: no frame follows.
  const bool last = next_ + 1 > frameCount();
  // The frame's buffer is made before the page is drawn, so that a page
  // on the canvas always reaches its frame.
  if (!last) frame.pixels.reserve(canvas_.pixels.size());

  Image page;
  Drawing drawing{canvas_, saved_, rowsDrawn_, colours_, false, again && begun_};
  begun_ = false;
  pageFailed_ = false;
  const PageInfo* described =
      next_ <= pages_.pageCount() ? &pages_.file().pages[size_t(next_ - 1)] : nullptr;
  if (described && described->width > 0 && described->height > 0 && !onlyPageEmpty_) {
    LoadOptions options;
    options.collectRows = pageOut && pageIndices;
    options.tolerant = again;
    // The disposal is known at the first row, with the rest of the
    // bitmap's fields.
    const RowHook hook = [&](const RowEvent& event) -> int32_t {
      const BitmapRecord& bitmap = *event.bitmap;
      if (!drawing.ready) {
        drawing.keepForRestore = bitmap.disposal == 3 && !last;
        drawing.begin(bitmap.palette, bitmap.colorCount, transparentIndexOf(bitmap), bitmap.left,
                      bitmap.top, bitmap.width, bitmap.height);
      }
      if (event.row && bitmap.bitsPerPixel == 8) drawing.draw(event.rowIndex, event.row);
      return 1;
    };
    const int32_t status = pages_.load(next_, page, options, hook);
    // Drawn again, the page stands as far as it could be read.
    if (status != GIF_OK && !again) {
      if (drawing.touched) failed_ = status;
      begun_ = drawing.ready;
      pageFailed_ = true;
      return status;
    }
  }
  // Otherwise the page has no pixels to load, draw or dispose of, and
  // stands as an empty image.
  ++next_;

  if (page.width > 0 && page.height > 0) {
    if (!drawing.ready) {
      drawing.keepForRestore = page.disposal == 3 && !last;
      drawing.begin(page.palette.data(), page.colorCount, page.transparentIndex, page.left,
                    page.top, page.width, page.height);
    }
    // Rows a tolerated failure left out are drawn as index 0.
    std::vector<uint8_t> zeros;
    for (int y = 0; y < drawing.height; ++y) {
      if (rowsDrawn_[size_t(y)]) continue;
      if (zeros.empty()) zeros.assign(size_t(drawing.width), 0);
      drawing.draw(y, zeros.data());
    }
  }

  if (last) {
    frame = std::move(canvas_);
    canvas_ = RgbaImage{};
  } else {
    frame.width = canvas_.width;
    frame.height = canvas_.height;
    frame.pixels.assign(canvas_.pixels.begin(), canvas_.pixels.end());
  }

  if (!last && drawing.ready && drawing.x0 < drawing.x1 && drawing.y0 < drawing.y1) {
    const size_t span = size_t(drawing.x1 - drawing.x0) * 4;
    for (int y = drawing.y0; y < drawing.y1; ++y) {
      uint8_t* row = drawing.at(drawing.left + drawing.x0, drawing.top + y);
      if (page.disposal == 2)
        std::memset(row, 0, span);
      else if (page.disposal == 3)
        std::memcpy(row, &saved_[span * size_t(y - drawing.y0)], span);
    }
  }
  if (pageOut) *pageOut = std::move(page);
  return GIF_OK;
}

// ---- PageWriter -------------------------------------------------------

struct PageWriter::State {
  std::filesystem::path path;
  int pagesWritten = 0;
  int depth = 0;          // the file's depth, once known
  FileContext context{};  // the kept append
  ~State() {
    if (context.filterData) fltFreeData(context.filterData, 0);
  }
};

PageWriter::PageWriter() = default;
PageWriter::~PageWriter() { close(); }

int32_t PageWriter::open(const std::filesystem::path& path) try {
  close();
  state_ = std::make_unique<State>();
  state_->path = path;
  return GIF_OK;
} catch (const std::bad_alloc&) {
  return GIF_E_NOMEM;
}

int32_t PageWriter::append(const Image& image, const SaveOptions& options) try {
  if (!state_) return GIF_E_NULLARG;
  SaveOptions effective = options;
  if (state_->pagesWritten > 0) effective.append = true;
  // A depth the options fix, or a placement, is the caller's: the file's
  // depth is learned again at the next append.
  int* depth = options.bitsPerPixel == 0 ? &state_->depth : nullptr;
  if (!depth) state_->depth = 0;
  int32_t status = savePage(state_->path, image, effective, &state_->context, depth);
  if (status == GIF_OK)
    ++state_->pagesWritten;
  else
    state_->depth = 0;
  return status;
} catch (const std::bad_alloc&) {
  return GIF_E_NOMEM;
}

void PageWriter::close() { state_.reset(); }

}  // namespace pellhost
