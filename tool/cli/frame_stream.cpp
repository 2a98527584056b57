/*
 * Turns a list of GIF and PNG inputs into a sequence of pages, in two passes. surveyFrames first
 * records the shape of each page and the settings a GIF brings; FrameStream then reads the pages
 * in the same order and refuses an input whose shape no longer agrees with the survey. PageIndexer
 * reads ahead through a stream and lets a job pool decode PNGs and index pixels, yet hands the
 * pages out in order. gatherPalette runs over the frames before that when they are to share a
 * palette, and finishPage turns an indexed result into a page ready to be stored.
 */
#include "cli/frame_stream.h"

#include <algorithm>
#include <new>

#include "cli/budget.h"
#include "cli/input.h"
#include "cli/messages.h"
#include "image/png_io.h"
#include "pellgif/transform.hpp"

namespace pellgif_tool {

namespace {

constexpr int kMaxSide = 65535;  // what a GIF screen holds

bool anyTransparent(const pellgif::RgbaImage& image) {
  // Alpha is the fourth byte of each pixel. Only a value of 0 counts, so a partly transparent
  // pixel does not.
  for (size_t i = 3; i < image.pixels.size(); i += 4)
    if (image.pixels[i] == 0) return true;
  return false;
}

// "NAME: what went wrong", with the budget's own message for a page or
// screen over it.
void failReading(const std::string& name, const std::string& where, int32_t status,
                 const pellgif::FileInfo& d, uint64_t maxPixels) {
  // The status does not say which image was too large, so the screen and then the pages are
  // measured again; the first page over the budget ends the search.
  if (status == pellgif::kErrorTooLarge) {
    checkBudget(name + ": the logical screen", uint32_t(d.screenWidth), uint32_t(d.screenHeight),
                maxPixels);
    for (const pellgif::PageInfo& p : d.pages)
      if (!checkBudget(name + ": page " + std::to_string(p.page), uint32_t(p.width),
                       uint32_t(p.height), maxPixels))
        return;
    return;
  }
  // create and add take no damaged frame: they have no --tolerant.
  fail(name + where + ": " + (where.empty() ? readFailure(d, status) : describeStatus(status)));
}

pellgif::ReadOptions readOptions(uint64_t maxPixels, int threads = 0) {
  pellgif::ReadOptions read;
  read.maxPixels = maxPixels;
  read.threads = threads;
  return read;
}

// The shape of a page of RGBA pixels of `width` x `height`, at the top
// left, resized as `sizing` says; false after a message.
bool pixelShape(const std::string& source, int width, int height, const SizeAndColours& sizing,
                PageShape& out) {
  // The read size stays that of the source even when the page is resized, because the later pass
  // compares it with what it reads. A 200x100 source scaled to 100x50 keeps 200x100 as its read
  // size and gets 100x50 as its size and extent.
  out = PageShape{width, height, 0, 0, width, height, {width, height}};
  if (!sizing.resize()) return true;
  try {
    const pellgif::Size size = sizing.scale > 0
                                   ? pellgif::scaleSize(width, height, sizing.scale)
                                   : pellgif::fitSize(width, height, sizing.width, sizing.height);
    if (size.width > kMaxSide || size.height > kMaxSide) {
      fail(source + ": resized to " + std::to_string(size.width) + "x" +
           std::to_string(size.height) + ", beyond what a GIF screen holds");
      return false;
    }
    out.width = size.width;
    out.height = size.height;
    out.extent = {size.width, size.height};
  } catch (const pellgif::Error& e) {
    fail(e.what());
    return false;
  }
  return true;
}

// A GIF frame's pages (as stored, or coalesced) into the list.
bool surveyGif(FrameInput& in, const SurveyOptions& options, FrameList& out) {
  const uint64_t maxPixels = options.maxPixels;
  pellgif::FileInfo described;
  bool haveDescription = false;
  if (!options.coalesce) {
    pellgif::PageReader reader;
    int32_t status = reader.tryOpen(in.path, readOptions(maxPixels, 1));
    if (status != GIF_OK) {
      failReading(in.name, "", status, reader.file(), maxPixels);
      return false;
    }
    in.pages = size_t(reader.pageCount());
    // Where each page stands: a load of each page stopped at its first row.
    pellgif::DescribeOptions describe;
    describe.withComments = options.gifSettings;
    status = pellgif::tryDescribe(in.path, described, describe);
    // The file has been opened twice by now; a different page count would make the shapes disagree
    // with in.pages, so it counts as a failure.
    if (status != GIF_OK || described.pages.size() != in.pages) {
      failReading(in.name, "", status == GIF_OK ? GIF_E_FORMAT : status, described, maxPixels);
      return false;
    }
    haveDescription = options.gifSettings;
    for (const pellgif::PageInfo& p : described.pages) {
      PageShape shape{p.width, p.height, p.left, p.top, p.width, p.height, {}};
      // A page may reach past the logical screen: on a screen 100 wide, a page 20 wide at left 90
      // needs an extent of 110.
      shape.extent = {std::max(described.screenWidth, p.left + p.width),
                      std::max(described.screenHeight, p.top + p.height)};
      out.shapes.push_back(shape);
    }
  } else {
    pellgif::FrameReader frames;
    int32_t status = frames.tryOpen(in.path, readOptions(maxPixels, 1));
    if (status != GIF_OK) {
      failReading(in.name, "", status, frames.file(), maxPixels);
      return false;
    }
    in.pages = size_t(frames.frameCount());
    PageShape shape;
    if (in.pages > 0 &&
        !pixelShape(in.name, frames.screenWidth(), frames.screenHeight(), options.sizing, shape))
      return false;
    // Coalesced frames all cover the screen, so one shape serves for each of them.
    out.shapes.insert(out.shapes.end(), in.pages, shape);
    if (options.coalescedDisposal) {
      // Where a frame has transparent pixels, the frame before it must be
      // cleared away first (2); frames that cover every pixel can simply
      // stand over each other (1).
      pellgif::RgbaImage frame;
      // This decodes frames, so it is done only on request, and it stops at the first frame with a
      // transparent pixel, since one is enough to decide for the whole input.
      for (int k = 1; k <= frames.frameCount(); ++k) {
        status = frames.tryNext(frame, nullptr, false);
        if (status != GIF_OK) {
          failReading(in.name, ": frame " + std::to_string(k), status, frames.file(), maxPixels);
          return false;
        }
        if (anyTransparent(frame)) {
          in.coalescedDisposal = 2;
          break;
        }
      }
    }
  }
  if (!options.gifSettings) return true;
  // What the GIF brings of its file: the loop count of the first GIF
  // frame, and the comment each of its pages shows.
  out.comments.resize(out.shapes.size());
  if (!haveDescription) {
    pellgif::DescribeOptions describe;
    describe.withLoadFields = false;
    // The frames themselves can be read, so a failed description is not an error here: the
    // comments stay empty and the loop count is left as it was.
    if (pellgif::tryDescribe(in.path, described, describe) != GIF_OK) return true;
  }
  // fromGif is still false only until a GIF has been described, so later GIFs add their comments
  // but cannot change the loop count.
  if (!out.fromGif && described.loopCount) out.loop = uint16_t(*described.loopCount);
  out.fromGif = true;
  if (described.pages.size() == in.pages)
    for (size_t k = 0; k < in.pages; ++k)
      out.comments[in.firstPage + k] = described.pages[k].comment;
  return true;
}

bool sameShape(const PageShape& shape, int left, int top, int width, int height) {
  return shape.left == left && shape.top == top && shape.readWidth == width &&
         shape.readHeight == height;
}

}  // namespace

// Coalesced frames are handed on as pixels, so only pages read as they stand in the file count. An
// input without pages does not.
bool FrameList::anyStored() const {
  if (options.coalesce) return false;
  for (const FrameInput& in : inputs)
    if (in.gif && in.pages > 0) return true;
  return false;
}

// Starts from an empty list and adds the inputs in the order of their names. firstPage is taken
// before an input adds its shapes, so it is the index of that input's first page in the whole
// list. After a failure `out` holds only part of the inputs and must not be used.
bool surveyFrames(const std::vector<std::string>& names, const SurveyOptions& options,
                  FrameList& out) {
  out = FrameList{};
  out.options = options;
  for (const std::string& name : names) {
    FrameInput in;
    in.name = name;
    in.firstPage = out.shapes.size();
    if (!openInput(name, in.path)) return false;
    try {
      if (looksLikeGif(in.path)) {
        in.gif = true;
        if (!surveyGif(in, options, out)) return false;
      } else {
        int width = 0, height = 0;
        std::string error;
        if (!readPngSize(in.path, width, height, error, options.maxPixels)) {
          fail("cannot read " + in.path + " as PNG: " + error);
          return false;
        }
        PageShape shape;
        if (!pixelShape(in.name, width, height, options.sizing, shape)) return false;
        out.shapes.push_back(shape);
        // A PNG brings no comment but still takes an entry; otherwise the comments of a GIF after
        // it would land on the wrong pages.
        if (options.gifSettings) out.comments.resize(out.shapes.size());
        in.pages = 1;
      }
      out.inputs.push_back(std::move(in));
    } catch (const std::bad_alloc&) {
      fail("not enough memory to read " + in.path);
      return false;
    }
  }
  return true;
}

// The reader of the GIF input being read.
struct FrameStream::Open {
  pellgif::PageReader pages;
  pellgif::FrameReader frames;
};

FrameStream::FrameStream(const FrameList& list, bool storedAsPixels, bool skipStored)
    : list_(list), storedAsPixels_(storedAsPixels), skipStored_(skipStored) {}

FrameStream::~FrameStream() = default;

// Gives its error back instead of printing it, because it also runs in jobs of the pool; the
// caller of PageIndexer::next then sees the message when the page's turn comes. Running out of
// memory is left to the callers to catch.
bool loadPng(const FrameInput& in, const PageShape& shape, const SurveyOptions& options,
             NewPage& out, std::string& error) {
  std::string why;
  if (!readPng(in.path, out.pixels, why, options.maxPixels)) {
    error = "cannot read " + in.path + " as PNG: " + why;
    return false;
  }
  // The survey recorded the size before any resizing, so the comparison must come before the
  // resize below.
  if (!sameShape(shape, 0, 0, out.pixels.width, out.pixels.height)) {
    error = in.name + " changed while it was read";
    return false;
  }
  out.extent = {out.pixels.width, out.pixels.height};
  if (options.sizing.resize()) {
    try {
      out.pixels = pellgif::resizeImage(out.pixels, shape.width, shape.height);
    } catch (const pellgif::Error& e) {
      error = e.what();
      return false;
    }
    // A GIF pixel is either transparent or opaque, while resizing can blend alpha values at the
    // edges.
    pellgif::thresholdAlpha(out.pixels);
    out.extent = {shape.width, shape.height};
  }
  return true;
}

// Gives 1 with a page in `out`, 0 at the end and -1 after a message. input_ and inInput_ locate
// the page within its input, while page_ counts over the whole list and indexes the shapes, so
// they must advance together. With `deferPng` a PNG comes back with its source name only, and the
// caller has to run loadPng on it.
int FrameStream::next(NewPage& out, bool deferPng) {
  const SurveyOptions& options = list_.options;
  const uint64_t maxPixels = options.maxPixels;
  for (;;) {
    if (input_ == list_.inputs.size()) return 0;
    const FrameInput& in = list_.inputs[input_];
    // Also passes over an input without pages. The reader is dropped here so that the next GIF
    // opens one of its own.
    if (inInput_ == in.pages) {
      open_.reset();
      ++input_;
      inInput_ = 0;
      continue;
    }
    const bool stored = in.gif && !options.coalesce;
    if (stored && skipStored_) {
      ++inInput_;
      // A skipped page still counts, so that the shapes and the page numbers after it stay right.
      ++page_;
      continue;
    }
    const PageShape& shape = list_.shapes[page_];
    deferred_ = false;
    lastInput_ = input_;
    try {
      NewPage p;
      p.source = in.name;
      if (!in.gif && deferPng) {
        deferred_ = true;
        out = std::move(p);
        ++inInput_;
        // Numbers from 1: the page at index 0 of the shapes is reported as page 1.
        last_ = ++page_;
        return 1;
      }
      if (!in.gif) {
        std::string error;
        if (!loadPng(in, shape, options, p, error)) {
          fail(error);
          return -1;
        }
      } else if (stored) {
        if (!open_) {
          open_ = std::make_unique<Open>();
          const int32_t status = open_->pages.tryOpen(in.path, readOptions(maxPixels));
          if (status != GIF_OK) {
            failReading(in.name, "", status, open_->pages.file(), maxPixels);
            return -1;
          }
        }
        const int page = int(inInput_ + 1);
        const pellgif::PageInfo& info = open_->pages.file().pages[size_t(page - 1)];
        p.stored = p.asStored = p.fromGif = true;
        const int32_t status = open_->pages.tryRead(page, p.image);
        if (status != GIF_OK) {
          failReading(in.name, ": page " + std::to_string(page), status, open_->pages.file(),
                      maxPixels);
          return -1;
        }
        // The page's own depth keeps its colour table whole; only indices
        // beyond the table could ask for more.
        p.depth = std::max(info.bitsPerPixel, pellgif::depthFor(p.image));
        p.interlaced = info.interlaced;
        p.extent = shape.extent;
        if (!sameShape(shape, p.image.left, p.image.top, p.image.width, p.image.height)) {
          fail(in.name + " changed while it was read");
          return -1;
        }
        if (storedAsPixels_) {
          p.pixels = pellgif::toRgba(p.image);
          // The pixels replace the indices, whose memory is given back; position, delay and the
          // other fields stay in p.image for finishPage.
          p.image.indices = {};
          p.stored = p.asStored = false;
        }
      } else {
        if (!open_) {
          open_ = std::make_unique<Open>();
          const int32_t status = open_->frames.tryOpen(in.path, readOptions(maxPixels));
          if (status != GIF_OK) {
            failReading(in.name, "", status, open_->frames.file(), maxPixels);
            return -1;
          }
        }
        p.fromGif = true;
        pellgif::Page page;
        const int32_t status = open_->frames.tryNext(p.pixels, &page, false);  // its fields only
        if (status != GIF_OK) {
          failReading(in.name, ": frame " + std::to_string(inInput_ + 1), status,
                      open_->frames.file(), maxPixels);
          return -1;
        }
        p.image.delay = page.delay;
        p.image.userInput = page.userInput;
        // The disposal chosen by the survey replaces the stored one, which applied to the frame
        // before it was coalesced.
        p.image.disposal = in.coalescedDisposal;
      }
      if (in.gif && !stored) {
        // PNGs were checked and resized by loadPng and stored pages keep their size, so only
        // coalesced frames are left to handle here.
        if (!sameShape(shape, 0, 0, p.pixels.width, p.pixels.height)) {
          fail(in.name + " changed while it was read");
          return -1;
        }
        p.extent = {p.pixels.width, p.pixels.height};
        if (options.sizing.resize()) {
          p.pixels = pellgif::resizeImage(p.pixels, shape.width, shape.height);
          pellgif::thresholdAlpha(p.pixels);
          p.extent = {shape.width, shape.height};
        }
      }
      // `out` is assigned only once the page is complete; the failures above leave it as it was.
      out = std::move(p);
    } catch (const pellgif::Error& e) {
      fail(e.what());
      return -1;
    } catch (const std::bad_alloc&) {
      fail("not enough memory to read " + in.path);
      return -1;
    }
    ++inInput_;
    last_ = ++page_;
    return 1;
  }
}

// A page on its way: read (a PNG's pixels) and indexed by a job of the
// pool, or what went wrong.
struct PageIndexer::Slot {
  IndexedPage page;
  size_t job = 0;
  bool failed = false;
  std::string error;
};

// A shared palette forces IndexMode::Read, so the jobs only load pixels and next() does the
// indexing. The window is one page more than the threads, so 4 threads keep up to 5 pages under
// way; a single thread keeps 1, which holds memory down.
PageIndexer::PageIndexer(FrameStream& stream, int threads, int maxColors, SharedPalette* shared,
                         IndexMode mode)
    : stream_(stream),
      maxColors_(maxColors),
      shared_(shared),
      mode_(shared ? IndexMode::Read : mode),
      window_(threads > 1 ? size_t(threads) + 1 : 1),
      pool_(std::make_unique<JobPool>(threads)) {}

PageIndexer::~PageIndexer() = default;

// Takes one page from the stream on the caller's thread and leaves the costly part to the pool.
// The end or a failure of the stream only sets a flag, since pages submitted earlier are still to
// be handed out.
void PageIndexer::submitNext() {
  auto slot = std::make_unique<Slot>();
  const int got = stream_.next(slot->page.page, true);
  if (got <= 0) {
    (got < 0 ? failed_ : ended_) = true;
    return;
  }
  slot->page.number = stream_.lastPage();
  const FrameInput* png = stream_.deferred() ? &stream_.lastInput() : nullptr;
  const PageShape* shape = &stream_.lastShape();
  const SurveyOptions* options = &stream_.list().options;
  Slot* s = slot.get();
  // The slot is on the heap, so `s` stays valid when the pointer that owns it moves into the
  // queue. The job also holds pointers to the input, the shape and the options, so the frame list
  // must not change while jobs run.
  ahead_.push_back(std::move(slot));
  const IndexMode mode = mode_;
  const int maxColors = maxColors_;
  s->job = pool_->submit([s, png, shape, options, mode, maxColors] {
    try {
      NewPage& page = s->page.page;
      if (png && !loadPng(*png, *shape, *options, page, s->error)) {
        s->failed = true;
        return;
      }
      // A stored page already has its indices, and in Read mode the pixels are all that is wanted;
      // the slot then goes on without a frame.
      if (mode == IndexMode::Read || page.stored) return;
      // Counting the colours is enough to know that a page keeps them.
      if (mode == IndexMode::Quantised && fitsColours(page.pixels, maxColors)) return;
      std::vector<IndexedFrame> indexed;
      // One thread for this page, as the pool already works on several pages side by side.
      if (!indexFramesInPool({&page.pixels}, maxColors, 1, indexed, s->error)) {
        s->failed = true;
        return;
      }
      s->page.frame = std::move(indexed[0]);
    } catch (const std::bad_alloc&) {
      s->error = "not enough memory to read and index the frames";
      s->failed = true;
    }
  });
}

// Waits for the oldest page only, which keeps the order of the stream whichever job ends first.
// When the stream fails while reading ahead, the good pages before the failure are still given
// out, and -1 follows once the queue is empty.
int PageIndexer::next(IndexedPage& out) {
  try {
    while (!ended_ && !failed_ && ahead_.size() < window_) submitNext();
    if (ahead_.empty()) return failed_ ? -1 : 0;
    Slot& slot = *ahead_.front();
    pool_->wait(slot.job);
    if (slot.failed) {
      fail(slot.error);
      failed_ = true;
      pool_.reset();  // the jobs given finish before their slots go
      ahead_.clear();
      return -1;
    }
    out = std::move(slot.page);
    ahead_.pop_front();
    // Done here rather than in a job, so the shared palette is used by one thread at a time and in
    // page order.
    if (shared_ && !out.page.stored) {
      IndexedFrame frame;
      std::string error;
      if (!shared_->index(out.page.pixels, frame, error)) {
        fail(error);
        failed_ = true;
        return -1;
      }
      out.frame = std::move(frame);
    }
    // The pool goes on with the pages after it while the caller works.
    while (!ended_ && !failed_ && ahead_.size() < window_) submitNext();
  } catch (const std::bad_alloc&) {
    fail("not enough memory to index the frames");
    failed_ = true;
    return -1;
  }
  // Notes the pages whose colours were reduced, and the largest colour count among them.
  if (out.frame && !out.frame->exact) {
    quantised_.push_back(int(out.number));
    mostColours_ = std::max(mostColours_, out.frame->sourceColors);
  }
  return 1;
}

// Tries first to collect the exact colours, and stops reading at the first page that no longer
// fits. Only then are the frames read again from the start for a histogram, which needs a new
// stream and indexer. Stored pages keep their own colours, so the stream skips them unless they
// are to be treated as pixels. finish() must come last, after all colours are in.
bool gatherPalette(const FrameList& list, bool storedAsPixels, int threads, SharedPalette& shared) {
  try {
    IndexedPage page;
    int got = 0;
    {
      FrameStream pages(list, storedAsPixels, !storedAsPixels);
      PageIndexer read(pages, threads, 256, nullptr, IndexMode::Read);
      while ((got = read.next(page)) == 1)
        if (!page.page.stored && !shared.addExact(page.page.pixels)) break;
      if (got < 0) return false;
    }
    if (!shared.exactFits()) {
      FrameStream pages(list, storedAsPixels, !storedAsPixels);
      PageIndexer read(pages, threads, 256, nullptr, IndexMode::Read);
      while ((got = read.next(page)) == 1)
        if (!page.page.stored) shared.addHistogram(page.page.pixels);
      if (got < 0) return false;
    }
    std::string error;
    if (!shared.finish(error)) {
      fail(error);
      return false;
    }
  } catch (const std::bad_alloc&) {
    fail("not enough memory to index the frames");
    return false;
  }
  return true;
}

// An indexed frame knows nothing of the page's place, so position and user input are carried over
// from the old image, and for a GIF its delay and disposal too. A page that has neither stored
// indices nor a frame keeps its pixels for the caller to deal with.
void finishPage(IndexedPage& indexed, const PageOptions& options) {
  NewPage& p = indexed.page;
  if (!p.stored && indexed.frame) {
    const IndexedFrame& frame = *indexed.frame;
    pellgif::Page image = toPage(frame, options);
    image.left = p.image.left;
    image.top = p.image.top;
    image.userInput = p.image.userInput;
    if (p.fromGif) {
      image.delay = p.image.delay;
      image.disposal = p.image.disposal;
    }
    p.image = std::move(image);
    p.depth = pellgif::bitsForCount(colorsOf(frame));
    // The pixels are no longer needed once the indices exist; freeing them keeps a long list of
    // pages small.
    p.pixels = pellgif::RgbaImage{};
    p.stored = true;
    indexed.frame.reset();
  }
  // Last, so that a delay or disposal set in the options wins over what the GIF brought, for pages
  // stored as they were as well as for those indexed above.
  if (p.fromGif && options.delaySet) p.image.delay = options.delay;
  if (p.fromGif && options.disposalSet) p.image.disposal = options.disposal;
}

}  // namespace pellgif_tool
