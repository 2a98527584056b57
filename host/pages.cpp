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
  for (size_t i = 0; i < image.indices.size(); ++i)
    colourOf(image, image.indices[i], &out.pixels[i * 4]);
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

int32_t PageReader::load(int page, Image& out, const LoadOptions& options) try {
  out = Image{};
  if (!state_) return GIF_E_NULLARG;
  if (page < 1 || page > state_->description.pageCount) return GIF_E_NOPAGE;
  LoadOptions effective = options;
  effective.tolerant = effective.tolerant || state_->options.tolerant;
  effective.maxPixels = state_->options.maxPixels;
  return state_->session.load(page, out, effective, RowHook{});
} catch (const std::bad_alloc&) {
  return GIF_E_NOMEM;
}

void PageReader::close() { state_.reset(); }

// ---- FrameReader ------------------------------------------------------

int32_t FrameReader::open(const std::filesystem::path& path, const FrameOptions& options) try {
  canvas_ = RgbaImage{};
  saved_ = RgbaImage{};
  next_ = 1;
  tolerant_ = options.tolerant;
  maxPixels_ = options.maxPixels;
  ReaderOptions readerOptions;
  readerOptions.tolerant = options.tolerant;
  readerOptions.maxPixels = options.maxPixels;
  int32_t status = pages_.open(path, readerOptions);
  onlyPageEmpty_ = false;
  if (status == GIF_E_READ && !tolerant_) {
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

int32_t FrameReader::next(RgbaImage& frame, Image* pageOut) {
  // The copies of the canvas may fail to allocate like any buffer.
  try {
    return drawNext(frame, pageOut);
  } catch (const std::bad_alloc&) {
    return GIF_E_NOMEM;
  }
}

int32_t FrameReader::drawNext(RgbaImage& frame, Image* pageOut) {
  if (next_ > frameCount()) return GIF_E_NOPAGE;
  Image page;
  const PageInfo* described =
      next_ <= pages_.pageCount() ? &pages_.file().pages[size_t(next_ - 1)] : nullptr;
  if (described && described->width > 0 && described->height > 0 && !onlyPageEmpty_) {
    int32_t status = pages_.load(next_, page);
    if (status != GIF_OK) return status;
  }
  // Otherwise the page has no pixels to load, draw or dispose of, and
  // stands as an empty image.
  ++next_;

  // After the last frame the canvas is handed over rather than copied, and
  // nothing is disposed of: no frame follows.
  const bool last = next_ > frameCount();
  if (page.disposal == 3 && !last) saved_ = canvas_;
  // Only the part of the page on the screen is drawn, each index through
  // a table of its colour.
  uint8_t colours[256][4];
  for (int index = 0; index < 256; ++index) colourOf(page, index, colours[index]);
  const int transparent = page.transparentIndex ? *page.transparentIndex : -1;
  const int y0 = std::max(0, -page.top), y1 = std::min(page.height, canvas_.height - page.top);
  const int x0 = std::max(0, -page.left), x1 = std::min(page.width, canvas_.width - page.left);
  for (int y = y0; y < y1; ++y) {
    const uint8_t* row = &page.indices[size_t(y) * size_t(page.width)];
    uint8_t* out = &canvas_.pixels[size_t(page.top + y) * size_t(canvas_.width) * 4];
    for (int x = x0; x < x1; ++x)
      if (row[x] != transparent) std::memcpy(out + size_t(page.left + x) * 4, colours[row[x]], 4);
  }
  if (last) {
    frame = std::move(canvas_);
    canvas_ = RgbaImage{};
  } else {
    frame = canvas_;
  }

  if (!last && page.disposal == 2) {
    for (int y = std::max(page.top, 0); y < std::min(page.top + page.height, canvas_.height); ++y)
      for (int x = std::max(page.left, 0); x < std::min(page.left + page.width, canvas_.width); ++x)
        std::memset(&canvas_.pixels[(size_t(y) * size_t(canvas_.width) + size_t(x)) * 4], 0, 4);
  } else if (!last && page.disposal == 3 && !saved_.pixels.empty()) {
    canvas_ = saved_;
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
