// The FRAMEs of create and add, read one page at a time. Every FRAME is
// surveyed first (a PNG's header, a GIF's description: sizes, page
// counts, comments, loop count), which gives the screen and whatever else
// must be known before the first page is written; the pages are then read
// in order, as often as a job needs to see them, and never all held at
// once.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cli/frames.h"
#include "cli/job_pool.h"
#include "cli/transform_args.h"
#include "image/quantize.h"
#include "pellgif/pellgif.hpp"

namespace pellgif_tool {

// Where a page stands and what screen it needs, known before it is read:
// after a new size, for pages read as RGBA.
struct PageShape {
  int readWidth = 0;  // as read, before a new size
  int readHeight = 0;
  int left = 0;
  int top = 0;
  int width = 0;
  int height = 0;
  NewPage::Extent extent;
};

struct FrameInput {
  std::string name;  // as given, for messages
  std::string path;  // where it can be opened again and again
  bool gif = false;
  size_t firstPage = 0;  // its first page among all pages
  size_t pages = 0;
  // For a GIF read as a browser shows it: the disposal its frames get (2
  // when any frame has a transparent pixel, else 1), when the survey was
  // asked for it.
  int coalescedDisposal = 1;
};

struct SurveyOptions {
  bool coalesce = false;  // GIF frames give their coalesced frames, not their pages as stored
  SizeAndColours sizing;  // the new size of every page read as RGBA
  uint64_t maxPixels = pellgif::kDefaultMaxPixels;
  bool coalescedDisposal = false;  // find FrameInput::coalescedDisposal
  bool gifSettings = false;        // find the loop count and comments of the GIF frames
};

struct FrameList {
  SurveyOptions options;
  std::vector<FrameInput> inputs;
  std::vector<PageShape> shapes;  // of every page, in order
  // With SurveyOptions::gifSettings: a GIF frame was given; the loop
  // count of the first one; the comment each page shows in its GIF.
  bool fromGif = false;
  std::optional<uint16_t> loop;
  std::vector<std::optional<std::string>> comments;

  size_t pageCount() const { return shapes.size(); }
  // True when a GIF frame gives its pages as stored.
  bool anyStored() const;
};

// Surveys the FRAMEs `names`; false after a message (the failures a
// reading of the frames would meet first: an input that cannot be opened,
// a PNG header, a GIF's description, a size over the budget).
[[nodiscard]] bool surveyFrames(const std::vector<std::string>& names, const SurveyOptions& options,
                                FrameList& out);

// The pages of a surveyed list in order, each a NewPage as create and add
// take them: a GIF page as stored (its depth and interlacing as stored),
// or RGBA pixels (a PNG, or a GIF's coalesced frame) resized as the survey
// says. Every page is checked against its shape in the survey.
class FrameStream {
 public:
  // `storedAsPixels`: GIF pages as stored come as their RGBA pixels
  // instead, still with their fields (for one palette over every page).
  // `skipStored`: pages as stored are passed over unread.
  FrameStream(const FrameList& list, bool storedAsPixels = false, bool skipStored = false);
  ~FrameStream();
  FrameStream(const FrameStream&) = delete;
  FrameStream& operator=(const FrameStream&) = delete;

  // The next page into `out`: 1, 0 after the last, or -1 after a message.
  // With `deferPng`, a PNG page comes without its pixels (deferred() then
  // says so), for loadPng() to read, on another thread if need be.
  int next(NewPage& out, bool deferPng = false);
  // Of the page next() gave last: its number from 1, its FRAME, its shape,
  // and whether its pixels are still to be read.
  size_t lastPage() const { return last_; }
  const FrameInput& lastInput() const { return list_.inputs[lastInput_]; }
  const PageShape& lastShape() const { return list_.shapes[last_ - 1]; }
  bool deferred() const { return deferred_; }
  const FrameList& list() const { return list_; }

  struct Open;

 private:
  const FrameList& list_;
  bool storedAsPixels_;
  bool skipStored_;
  size_t input_ = 0;
  size_t page_ = 0;     // pages given or passed over, over all inputs
  size_t inInput_ = 0;  // of the current input
  size_t last_ = 0;
  size_t lastInput_ = 0;
  bool deferred_ = false;
  std::unique_ptr<Open> open_;
};

// The pixels of the PNG page of `in` with `shape`, resized as `options`
// say, into `out` (which has the rest of the page); false with `error`.
// Safe to call from several threads at once.
[[nodiscard]] bool loadPng(const FrameInput& in, const PageShape& shape,
                           const SurveyOptions& options, NewPage& out, std::string& error);

// A page from a FrameStream with, for a page of RGBA pixels, those pixels
// indexed.
struct IndexedPage {
  NewPage page;
  size_t number = 0;  // from 1, among the pages of the list
  std::optional<IndexedFrame> frame;
};

// What PageIndexer does with a page of RGBA pixels.
enum class IndexMode {
  Index,      // IndexedPage::frame always
  Quantised,  // IndexedPage::frame only where the colours do not fit and were quantised
  Read,       // never: the pages only read
};

// The pages of a stream indexed a few at a time: each page of RGBA pixels
// by itself with at most `maxColors` colours, or every page onto `shared`
// (finished), one after the other on the calling thread. PNG frames are
// read, resized and indexed on a pool of `threads` threads, a window of
// one page more than there are threads ahead of the page taken, while the
// caller works on the page it took.
class PageIndexer {
 public:
  PageIndexer(FrameStream& stream, int threads, int maxColors, SharedPalette* shared = nullptr,
              IndexMode mode = IndexMode::Index);
  ~PageIndexer();
  PageIndexer(const PageIndexer&) = delete;
  PageIndexer& operator=(const PageIndexer&) = delete;
  // The next page in order: 1, 0 after the last, -1 after a message.
  int next(IndexedPage& out);
  // The pages (from 1) that lost colours so far, and the most colours one
  // of them had.
  const std::vector<int>& quantised() const { return quantised_; }
  int mostColours() const { return mostColours_; }

  struct Slot;

 private:
  void submitNext();

  FrameStream& stream_;
  int maxColors_;
  SharedPalette* shared_;
  IndexMode mode_;
  size_t window_;
  std::deque<std::unique_ptr<Slot>> ahead_;
  bool ended_ = false;
  bool failed_ = false;
  std::vector<int> quantised_;
  int mostColours_ = 0;
  // Last, so that it goes first, waiting for the jobs that fill the slots.
  std::unique_ptr<JobPool> pool_;
};

// Runs every page of a list once through `shared` (twice when its colours
// do not fit exactly) and finishes it; false after a message.
[[nodiscard]] bool gatherPalette(const FrameList& list, bool storedAsPixels, int threads,
                                 SharedPalette& shared);

// The page of an indexed page, as create and add write it: `frame`'s
// indices and palette with `options`' fields, and the position, user-input
// flag and (for a GIF page) delay and disposal the page came with; a GIF
// page as stored keeps its own fields but for the delay and disposal the
// options set. Its depth follows its colours.
void finishPage(IndexedPage& page, const PageOptions& options);

}  // namespace pellgif_tool
