// Pages and frames: the page reader, a thin owner of a file's description
// and of the state kept between its loads, and the frame reader, which
// draws each page onto the logical screen as it is decoded.
#include <algorithm>
#include <cstring>
#include <new>

#include "decode_pool.h"
#include "inner.h"

namespace pellgif {

void colourOf(const Page& image, int index, uint8_t* rgba) {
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

RgbaImage toRgba(const Page& image) {
  // The page's own buffer passed the budget; this one holds as many pixels.
  RgbaImage out{image.width, image.height,
                std::vector<uint8_t>(size_t(image.width) * size_t(image.height) * 4)};
  uint8_t colours[256][4];
  for (int index = 0; index < 256; ++index) colourOf(image, index, colours[index]);
  const size_t count = std::min(image.indices.size(), out.pixels.size() / 4);
  for (size_t i = 0; i < count; ++i) std::memcpy(&out.pixels[i * 4], colours[image.indices[i]], 4);
  return out;
}

RgbaImage readRgba(const std::filesystem::path& path, int page, const ReadOptions& options) {
  return toRgba(readPage(path, page, options));
}

// ---- PageReader -------------------------------------------------------

struct PageReader::State {
  std::filesystem::path path;
  ReadOptions options;
  FileInfo description;
  PageSession session;  // the loads, going on from one page to the next
  // Pages decoded ahead on worker threads (ReadOptions::threads) for plain
  // reads (no hook, indices at 8 bits) in increasing order: started at the
  // second such read that follows the one before, dropped for good at the
  // first read that the pool cannot give as it is.
  int lastPlain = 0;  // the page of the last plain read
  bool poolTried = false;
  bool fromPool = false;  // the last read came from the pool, whole: it stopped nowhere
  std::unique_ptr<DecodePool> pool;
  size_t poolJob = 0;
};

namespace {

// A read the pool gives as the session would: every index at 8 bits, no
// hook to see the rows, the reader's tolerance.
bool plainRead(const LoadOptions& options, const RowHook& hook, bool tolerant) {
  return !hook && options.bitsPerPixel == 8 && options.collectRows &&
         (!options.tolerant || tolerant);
}

// The pool for the pages from `page` on, when the options and the pages
// make it worth it. Memory it cannot get leaves the pages to the session.
void startPagePool(PageReader::State& s, int page) try {
  s.poolTried = true;
  if (s.options.threads == 1) return;
  std::vector<DecodeJob> jobs;
  const std::vector<PageInfo>& pages = s.description.pages;
  for (size_t i = size_t(page - 1); i < pages.size(); ++i)
    jobs.push_back({pages[i].page, uint64_t(std::max(pages[i].width, 0)) *
                                       uint64_t(std::max(pages[i].height, 0))});
  const int workers = poolWorkers(s.options.threads, jobs);
  if (workers < 2) return;
  s.pool = DecodePool::start(s.path, s.options.tolerant, s.options.maxPixels, std::move(jobs),
                             workers, false);
  s.poolJob = 0;
} catch (const std::bad_alloc&) {
  s.pool.reset();
}

}  // namespace

PageReader::PageReader() = default;
PageReader::~PageReader() { close(); }
PageReader::PageReader(PageReader&&) noexcept = default;
PageReader& PageReader::operator=(PageReader&&) noexcept = default;

PageReader::PageReader(const std::filesystem::path& path, const ReadOptions& options) {
  check(tryOpen(path, options), path);
}

// As in read.cpp, each entry point of the try level turns a
// std::bad_alloc into GIF_E_NOMEM (function-try-blocks).
int32_t PageReader::tryOpen(const std::filesystem::path& path, const ReadOptions& options) try {
  close();
  auto state = std::make_unique<State>();
  state->path = path;
  state->options = options;
  DescribeOptions describeOptions;
  describeOptions.tolerant = options.tolerant;
  describeOptions.withLoadFields = false;
  describeOptions.withComments = false;
  int32_t status = tryDescribe(path, state->description, describeOptions);
  if (status != GIF_OK && options.partial && state->description.damage &&
      !state->description.pages.empty())
    status = GIF_OK;
  if (status == GIF_OK) status = state->session.open(path, options.tolerant, false);
  state_ = std::move(state);
  return status;
} catch (const std::bad_alloc&) {
  return GIF_E_NOMEM;
}

const FileInfo& PageReader::file() const {
  static const FileInfo none;
  return state_ ? state_->description : none;
}

int PageReader::pageCount() const { return state_ ? state_->description.pageCount() : 0; }

Page PageReader::read(int page) {
  if (!state_) refuse(GIF_E_NULLARG, {}, "PageReader: moved from");
  Page out;
  check(tryRead(page, out), state_->path, pageText(page));
  return out;
}

int32_t PageReader::tryRead(int page, Page& out, const LoadOptions& options,
                            const RowHook& hook) try {
  out = Page{};
  if (!state_) return GIF_E_NULLARG;
  if (page < 1 || page > state_->description.pageCount()) return GIF_E_NOPAGE;
  State& s = *state_;
  if (plainRead(options, hook, s.options.tolerant)) {
    if (!s.poolTried && s.lastPlain > 0 && page == s.lastPlain + 1) startPagePool(s, page);
    s.lastPlain = page;
    if (s.pool) {
      // A page that did not come clean is read again by the session, and
      // so is every page after it.
      DecodedPage decoded;
      if (s.pool->pageOf(s.poolJob) == page) s.pool->take(s.poolJob, decoded);
      if (decoded.clean() && s.pool->pageOf(s.poolJob) == page &&
          decoded.page.indices.size() ==
              size_t(std::max(decoded.page.width, 0)) * size_t(std::max(decoded.page.height, 0))) {
        ++s.poolJob;
        out = std::move(decoded.page);
        s.fromPool = true;
        return GIF_OK;
      }
      s.pool.reset();
    }
  } else if (s.pool) {
    s.pool.reset();  // a read of its own kind: the session goes on alone
  }
  s.fromPool = false;
  LoadOptions effective = options;
  effective.tolerant = effective.tolerant || s.options.tolerant;
  effective.maxPixels = s.options.maxPixels;
  return s.session.load(page, out, effective, hook);
} catch (const std::bad_alloc&) {
  return GIF_E_NOMEM;
}

int32_t PageReader::stopPosition() const {
  return state_ && !state_->fromPool ? state_->session.stopPosition() : 0;
}

void PageReader::close() { state_.reset(); }

// ---- FrameReader ------------------------------------------------------

namespace {

std::optional<int> transparentIndexOf(const BitmapRecord& bitmap) {
  if (!(bitmap.flags & KERN_BITMAP_TRANSPARENT)) return std::nullopt;
  return int(bitmap.transparentColor & 0xFF);
}

// The colour of each index for the palette of the page drawn last; made
// again only when a page's palette differs (pages of one global palette
// share it).
struct Colours {
  uint8_t rgba[256][4] = {};
  std::vector<Rgb> palette;
  bool valid = false;
};

}  // namespace

struct FrameReader::State {
  std::filesystem::path path;
  PageReader pages;
  RgbaImage canvas;
  // What disposal 3 restores: the page's rectangle on the screen (clipped
  // to it) as it was before the page was drawn.
  std::vector<uint8_t> saved;
  std::vector<uint8_t> rowsDrawn;  // per row of the page: 1 once drawn
  Colours colours;
  int next = 1;
  bool tolerant = false;
  uint64_t maxPixels = kDefaultMaxPixels;
  bool onlyPageEmpty = false;  // the only page is cut short before its rows
  int32_t failed = GIF_OK;     // a failure that left the screen part drawn
  bool pageFailed = false;     // the last next() failed on its page
  bool begun = false;          // the failed page had taken its place (saved holds it)
  // Pages decoded ahead on worker threads (ReadOptions::threads): started
  // at the first frame, and dropped for good at the first page that does
  // not come back clean, from which the reader reads on by itself.
  int threads = 1;
  bool poolTried = false;
  std::unique_ptr<DecodePool> pool;
  size_t poolJob = 0;  // the pool's job the next page with pixels is
  // Where tryNextInto() has the frame written instead of `frame`.
  uint8_t* into = nullptr;
  // tryReadInto(): every frame from page intoFirst on, one after another
  // from intoAll, where the workers write the frames they make whole.
  uint8_t* intoAll = nullptr;
  int intoFirst = 0, intoCount = 0;
};

FrameReader::FrameReader() = default;
FrameReader::~FrameReader() = default;
FrameReader::FrameReader(FrameReader&&) noexcept = default;
FrameReader& FrameReader::operator=(FrameReader&&) noexcept = default;

FrameReader::FrameReader(const std::filesystem::path& path, const ReadOptions& options) {
  check(tryOpen(path, options), path);
}

int32_t FrameReader::tryOpen(const std::filesystem::path& path, const ReadOptions& options) try {
  state_ = std::make_unique<State>();
  State& s = *state_;
  s.path = path;
  s.tolerant = options.tolerant;
  s.maxPixels = options.maxPixels;
  s.threads = options.threads;
  int32_t status = s.pages.tryOpen(path, options);
  const std::optional<Damage>& damage = s.pages.file().damage;
  if ((status == GIF_E_READ || status == GIF_E_FORMAT ||
       (status == GIF_OK && damage && damage->page == 1)) &&
      !s.tolerant && s.pages.file().pageCount() <= 1) {
    // A file cut short within its only page, before the first row: read
    // tolerantly it has that one page, which gives no row, and the screen
    // shows nothing of it. Cut short anywhere else, the failure stands.
    PageReader probe;
    ReadOptions tolerant = options;
    tolerant.tolerant = true;
    Page page;
    if (probe.tryOpen(path, tolerant) == GIF_OK && probe.pageCount() == 1 &&
        probe.tryRead(1, page) != GIF_OK) {
      s.pages = std::move(probe);
      s.onlyPageEmpty = true;
      status = GIF_OK;
    }
  }
  if (status != GIF_OK) return status;
  // The canvas is the screen, whatever size the pages claim.
  const int width = s.pages.file().screenWidth, height = s.pages.file().screenHeight;
  if (!withinBudget(uint32_t(width), uint32_t(height), s.maxPixels)) return kErrorTooLarge;
  try {
    s.canvas = {width, height, std::vector<uint8_t>(size_t(width) * size_t(height) * 4, 0)};
  } catch (const std::bad_alloc&) {
    s.canvas = RgbaImage{};
    return GIF_E_NOMEM;
  }
  return GIF_OK;
} catch (const std::bad_alloc&) {
  return GIF_E_NOMEM;
}

int32_t FrameReader::tryRedrawTolerant(RgbaImage& frame, Page* pageOut, bool pageIndices) {
  if (!state_ || !state_->pageFailed) return GIF_E_NULLARG;  // only after a next that failed
  state_->failed = GIF_OK;
  try {
    return drawNext(frame, pageOut, pageIndices, true);
  } catch (const std::bad_alloc&) {
    return GIF_E_NOMEM;
  }
}

int32_t FrameReader::stopPosition() const { return state_ ? state_->pages.stopPosition() : 0; }

// One page drawn onto the canvas row by row, each index through a table
// of its colour made once for the page from the load's bitmap.
namespace {

struct Drawing {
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
  // The palette is the load's (PaletteEntry) or the page's (Rgb).
  template <class Colour>
  void begin(const Colour* palette, int colorCount, std::optional<int> transparentIndex,
             int pageLeft, int pageTop, int pageWidth, int pageHeight) {
    transparent = transparentIndex ? *transparentIndex : -1;
    const int count = std::clamp(colorCount, 0, 256);
    if (!table.valid || table.palette.size() != size_t(count) ||
        !std::equal(palette, palette + count, table.palette.begin(),
                    [](const Colour& a, const Rgb& b) {
                      return a.red == b.red && a.green == b.green && a.blue == b.blue;
                    })) {
      table.valid = false;
      table.palette.clear();
      for (int i = 0; i < count; ++i)
        table.palette.push_back({palette[i].red, palette[i].green, palette[i].blue});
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

  // The same for a page whose colours were made beforehand (`colours`,
  // 4 bytes per pixel of the row): the runs between its transparent
  // pixels are copied whole.
  void drawColours(int y, const uint8_t* row, const uint8_t* colours) {
    if (y < 0 || y >= height || rowsDrawn[size_t(y)]) return;
    rowsDrawn[size_t(y)] = 1;
    if (y < y0 || y >= y1 || x0 >= x1) return;
    touched = true;
    uint8_t* out = at(left + x0, top + y);
    if (transparent < 0) {
      std::memcpy(out, colours + size_t(x0) * 4, size_t(x1 - x0) * 4);
      return;
    }
    for (int x = x0; x < x1;) {
      if (row[x] == transparent) {
        ++x;
        continue;
      }
      const int from = x;
      while (x < x1 && row[x] != transparent) ++x;
      std::memcpy(out + size_t(from - x0) * 4, colours + size_t(from) * 4, size_t(x - from) * 4);
    }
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

}  // namespace

int FrameReader::frameCount() const { return state_ ? std::max(state_->pages.pageCount(), 1) : 0; }
int FrameReader::screenWidth() const { return file().screenWidth; }
int FrameReader::screenHeight() const { return file().screenHeight; }
int FrameReader::nextPage() const { return state_ ? state_->next : 1; }

const FileInfo& FrameReader::file() const {
  static const FileInfo none;
  return state_ ? state_->pages.file() : none;
}

int32_t FrameReader::tryNext(RgbaImage& frame, Page* pageOut, bool pageIndices) {
  if (!state_) return GIF_E_NULLARG;
  if (state_->failed != GIF_OK) return state_->failed;
  // The copies of the canvas may fail to allocate like any buffer.
  try {
    return drawNext(frame, pageOut, pageIndices);
  } catch (const std::bad_alloc&) {
    return GIF_E_NOMEM;
  }
}

int32_t FrameReader::tryReadInto(uint8_t* pixels, size_t size) {
  if (!state_) return GIF_E_NULLARG;
  if (state_->failed != GIF_OK) return state_->failed;
  State& s = *state_;
  if (s.next > frameCount()) return GIF_E_NOPAGE;
  const size_t frameBytes = s.canvas.pixels.size();
  const int count = frameCount() - s.next + 1;
  if ((!pixels && size > 0) || size != frameBytes * size_t(count)) return GIF_E_NULLARG;
  if (frameBytes == 0) {
    // Frames of no pixels: the reader goes through them all the same.
    int32_t status = GIF_OK;
    RgbaImage frame;
    while (status == GIF_OK && s.next <= frameCount()) status = tryNext(frame);
    return status;
  }
  // No worker writes into the caller's memory once this returns: the
  // pool that was told of it goes (the frames are read, or the reader
  // goes on alone from a page that failed).
  struct Done {
    State& s;
    ~Done() {
      if (s.intoAll) s.pool.reset();
      s.into = s.intoAll = nullptr;
    }
  } done{s};
  if (!s.poolTried) s.intoAll = pixels, s.intoFirst = s.next, s.intoCount = count;
  RgbaImage unused;
  for (int i = 0; i < count; ++i) {
    s.into = pixels + size_t(i) * frameBytes;
    int32_t status;
    try {
      status = drawNext(unused, nullptr, false);
    } catch (const std::bad_alloc&) {
      status = GIF_E_NOMEM;
    }
    if (status != GIF_OK) return status;
  }
  return GIF_OK;
}

int32_t FrameReader::tryNextInto(uint8_t* pixels, size_t size, Page* pageOut, bool pageIndices) {
  if (!state_) return GIF_E_NULLARG;
  if (state_->failed != GIF_OK) return state_->failed;
  State& s = *state_;
  if (s.next > frameCount()) return GIF_E_NOPAGE;
  if ((!pixels && size > 0) || size != s.canvas.pixels.size()) return GIF_E_NULLARG;
  struct Into {
    State& s;
    ~Into() { s.into = nullptr; }
  } reset{s};
  s.into = pixels;
  RgbaImage unused;
  try {
    return drawNext(unused, pageOut, pageIndices);
  } catch (const std::bad_alloc&) {
    return GIF_E_NOMEM;
  }
}

bool FrameReader::next(Frame& out) { return next(out, true); }

bool FrameReader::next(Frame& out, bool withPageIndices) {
  if (!state_ || state_->next > frameCount()) return false;
  const int number = state_->next;
  out.image.width = out.image.height = 0;
  check(tryNext(out.image, &out.page, withPageIndices), state_->path, pageText(number));
  out.number = number;
  return true;
}

namespace {

// A page that the frame reader loads: one with pixels, as described.
bool hasPixels(const PageInfo& page) { return page.width > 0 && page.height > 0; }

// Starts the decode pool on the pages with pixels from the next one on,
// when the options and the pages make it worth it. Memory it cannot get
// leaves the pages to the reader.
void startPool(FrameReader::State& s) try {
  s.poolTried = true;
  if (s.threads == 1 || s.onlyPageEmpty) return;
  std::vector<DecodeJob> jobs;
  const std::vector<PageInfo>& pages = s.pages.file().pages;
  for (size_t i = size_t(s.next - 1); i < pages.size(); ++i)
    if (hasPixels(pages[i]))
      jobs.push_back({pages[i].page, uint64_t(pages[i].width) * uint64_t(pages[i].height)});
  const int workers =
      poolWorkers(s.threads, jobs, uint64_t(s.canvas.width) * uint64_t(s.canvas.height));
  if (workers < 2) return;
  // A frame that goes to the caller's memory one at a time is copied
  // there from the screen: the workers make no copies of their own. All
  // of them into one buffer, they write those they make whole there.
  FrameCopies copies;
  if (!s.into || s.intoAll) copies = {s.canvas.width, s.canvas.height};
  if (s.intoAll)
    copies.into = s.intoAll, copies.firstPage = s.intoFirst, copies.count = s.intoCount;
  s.pool =
      DecodePool::start(s.path, s.tolerant, s.maxPixels, std::move(jobs), workers, true, copies);
  s.poolJob = 0;
} catch (const std::bad_alloc&) {
  s.pool.reset();
}

}  // namespace

int32_t FrameReader::drawNext(RgbaImage& frame, Page* pageOut, bool pageIndices, bool again) {
  State& s = *state_;
  if (s.next > frameCount()) return GIF_E_NOPAGE;
  // After the last frame the canvas is handed over rather than copied, and
  // nothing is disposed of: no frame follows.
  const bool last = s.next + 1 > frameCount();
  // The frame's buffer is made before the page is drawn, so that a page
  // on the canvas always reaches its frame.
  if (!last && !s.into) frame.pixels.reserve(s.canvas.pixels.size());

  Page page;
  Drawing drawing{s.canvas, s.saved, s.rowsDrawn, s.colours, false, again && s.begun};
  s.begun = false;
  s.pageFailed = false;
  const PageInfo* described =
      s.next <= s.pages.pageCount() ? &s.pages.file().pages[size_t(s.next - 1)] : nullptr;
  const bool loads = described && hasPixels(*described) && !s.onlyPageEmpty;
  // A page decoded by the pool comes whole, its indices in `page`; one that
  // did not come clean (damaged, or a worker that failed) is read again
  // here, as it would be without the pool, and so is every page after it.
  bool fromPool = false;
  bool handedOver = false;         // `frame` (or the caller's memory) holds the frame already
  uint8_t* frameAt = nullptr;      // where a worker wrote the frame, if it did
  std::vector<uint8_t> colours;    // the pool's page in its colours, when made
  std::vector<uint8_t> madeFrame;  // the same as the frame, when made
  if (loads && !again && !s.poolTried) startPool(s);
  if (loads && !again && s.pool) {
    DecodedPage decoded;
    if (s.pool->pageOf(s.poolJob) == s.next) s.pool->take(s.poolJob, decoded);
    if (decoded.clean() && s.pool->pageOf(s.poolJob) == s.next &&
        decoded.page.indices.size() ==
            size_t(decoded.page.width) * size_t(std::max(decoded.page.height, 0))) {
      ++s.poolJob;
      page = std::move(decoded.page);
      colours = std::move(decoded.rgba);
      madeFrame = std::move(decoded.frame);
      frameAt = decoded.frameAt;
      fromPool = true;
      // Nothing is on the canvas yet: a failure to make the drawing's
      // buffers leaves the page to be read again, without the pool.
      try {
        drawing.keepForRestore = page.disposal == 3 && !last;
        drawing.begin(page.palette.data(), int(page.palette.size()), page.transparentIndex,
                      page.left, page.top, page.width, page.height);
      } catch (const std::bad_alloc&) {
        s.pool.reset();
        throw;
      }
    } else {
      s.pool.reset();
    }
  }
  if (loads && !fromPool) {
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
    const int32_t status = s.pages.tryRead(s.next, page, options, hook);
    // Drawn again, the page stands as far as it could be read.
    if (status != GIF_OK && !again) {
      if (drawing.touched) s.failed = status;
      s.begun = drawing.ready;
      s.pageFailed = true;
      return status;
    }
  }
  // Otherwise the page has no pixels to load, draw or dispose of, and
  // stands as an empty image.
  ++s.next;

  if (page.width > 0 && page.height > 0) {
    if (!drawing.ready) {
      drawing.keepForRestore = page.disposal == 3 && !last;
      drawing.begin(page.palette.data(), int(page.palette.size()), page.transparentIndex, page.left,
                    page.top, page.width, page.height);
    }
    if (fromPool) {
      const size_t w = size_t(page.width);
      if (!colours.empty() && colours.size() == s.canvas.pixels.size() && page.left == 0 &&
          page.top == 0 && page.width == s.canvas.width && page.height == s.canvas.height &&
          !page.transparentIndex && !drawing.keepForRestore) {
        // An opaque page that covers the screen is the screen: its colours
        // take the canvas's place, and the old canvas goes back to the pool.
        std::swap(s.canvas.pixels, colours);
        std::fill(s.rowsDrawn.begin(), s.rowsDrawn.end(), uint8_t(1));
        drawing.touched = true;
        if (madeFrame.size() == s.canvas.pixels.size() && !last && !s.into) {
          // The worker made the frame as well: it is handed over as it
          // is, and the caller's old buffer goes back to the pool.
          std::swap(frame.pixels, madeFrame);
          frame.width = s.canvas.width;
          frame.height = s.canvas.height;
          handedOver = true;
        } else if (s.into && frameAt == s.into) {
          handedOver = true;  // the worker wrote the frame where it goes
        }
      }
      for (int y = 0; y < drawing.height; ++y) {
        const uint8_t* row = page.indices.data() + size_t(y) * w;
        if (colours.empty())
          drawing.draw(y, row);
        else
          drawing.drawColours(y, row, colours.data() + size_t(y) * w * 4);
      }
      if (s.pool) {
        s.pool->recycle(std::move(colours));
        s.pool->recycle(std::move(madeFrame));
        if (!(pageOut && pageIndices)) s.pool->recycle(std::move(page.indices));
      }
      if (!(pageOut && pageIndices)) page.indices = {};
    }
    // Rows a tolerated failure left out are drawn as index 0.
    std::vector<uint8_t> zeros;
    for (int y = 0; y < drawing.height; ++y) {
      if (s.rowsDrawn[size_t(y)]) continue;
      if (zeros.empty()) zeros.assign(size_t(drawing.width), 0);
      drawing.draw(y, zeros.data());
    }
  }

  if (handedOver) {
    // The frame is the worker's copy of the screen.
  } else if (s.into) {
    if (!s.canvas.pixels.empty())
      std::memcpy(s.into, s.canvas.pixels.data(), s.canvas.pixels.size());
  } else if (last) {
    frame = std::move(s.canvas);
    s.canvas = RgbaImage{};
  } else {
    frame.width = s.canvas.width;
    frame.height = s.canvas.height;
    frame.pixels.assign(s.canvas.pixels.begin(), s.canvas.pixels.end());
  }

  if (!last && drawing.ready && drawing.x0 < drawing.x1 && drawing.y0 < drawing.y1) {
    const size_t span = size_t(drawing.x1 - drawing.x0) * 4;
    for (int y = drawing.y0; y < drawing.y1; ++y) {
      uint8_t* row = drawing.at(drawing.left + drawing.x0, drawing.top + y);
      if (page.disposal == 2)
        std::memset(row, 0, span);
      else if (page.disposal == 3)
        std::memcpy(row, &s.saved[span * size_t(y - drawing.y0)], span);
    }
  }
  if (pageOut) *pageOut = std::move(page);
  return GIF_OK;
}

}  // namespace pellgif
