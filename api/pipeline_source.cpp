// A GIF's coalesced frames as the pipeline's frames: FrameReader draws
// each page on the screen; the comments in effect come from one describe
// of the file's comments made when it is opened.
#include <new>

#include "inner.h"
#include "pellgif/pipeline.hpp"

namespace pellgif {

// The reader's description, the options and one scratch page live together, so replacing state_
// swaps or drops a whole source at once.
struct GifFrameSource::State {
  FrameReader reader;
  FileInfo file;  // the reader's description, with the comments when asked for
  FrameSourceOptions options;
  // Scratch page shared by tryNext and tryRedrawTolerant; each frame copies it out only when
  // withPages is set.
  Page page;
};

// Defaulted here, below State, because destroying or moving the pointer to it needs the complete
// type.
GifFrameSource::GifFrameSource() = default;
GifFrameSource::~GifFrameSource() = default;
GifFrameSource::GifFrameSource(GifFrameSource&&) noexcept = default;
GifFrameSource& GifFrameSource::operator=(GifFrameSource&&) noexcept = default;

// The new state is installed even when the status is a failure, so file() and stopPosition() can
// still report on it. Running out of memory instead leaves the source closed, since the old state
// is dropped first.
int32_t GifFrameSource::tryOpen(const std::filesystem::path& path,
                                const FrameSourceOptions& options) try {
  state_.reset();
  auto state = std::make_unique<State>();
  state->options = options;
  int32_t status = state->reader.tryOpen(path, options.read);
  state->file = state->reader.file();
  if (status == GIF_OK && options.withComments) {
    FileInfo described;
    DescribeOptions describeOptions;
    describeOptions.tolerant = options.read.tolerant;
    // Only comments are taken from this description, so the extra load per page is skipped.
    describeOptions.withLoadFields = false;
    int32_t commented = tryDescribe(path, described, describeOptions);
    // A damaged file the reader opened partly has its comments up to the
    // damage.
    if (commented != GIF_OK && !(options.read.partial && described.damage)) status = commented;
    // A description cut short by damage may list fewer pages than the reader, so the shorter list
    // bounds the copy.
    for (size_t k = 0; k < state->file.pages.size() && k < described.pages.size(); ++k)
      state->file.pages[k].comment = described.pages[k].comment;
    state->file.closingComment = described.closingComment;
  }
  state_ = std::move(state);
  return status;
} catch (const std::bad_alloc&) {
  return GIF_E_NOMEM;
}

// The reference into an open source lasts only until the next tryOpen, a move or destruction.
const FileInfo& GifFrameSource::file() const {
  static const FileInfo none;
  return state_ ? state_->file : none;
}

int GifFrameSource::frameCount() const { return state_ ? state_->reader.frameCount() : 0; }
int GifFrameSource::nextFrame() const { return state_ ? state_->reader.nextPage() : 1; }
int32_t GifFrameSource::stopPosition() const { return state_ ? state_->reader.stopPosition() : 0; }

namespace {

// Page numbers start at 1, so frame 3 takes the comment of pages[2]; a number outside the list
// leaves the comment empty.
void fillFrame(const GifFrameSource::State& s, int number, const Page& page, FrameIn& out) {
  // A negative delay becomes 0.
  out.delay = std::max(page.delay, 0);
  out.userInput = page.userInput;
  out.comment.reset();
  if (number >= 1 && size_t(number) <= s.file.pages.size())
    out.comment = s.file.pages[size_t(number - 1)].comment;
  if (s.options.withPages)
    out.page = page;
  else
    out.page.reset();
}

}  // namespace

int32_t GifFrameSource::tryNext(FrameIn& out) try {
  if (!state_) return GIF_E_NULLARG;
  State& s = *state_;
  // Taken before the read, which may move the reader on to another page.
  const int number = s.reader.nextPage();
  const int32_t status = s.reader.tryNext(out.image, &s.page, s.options.withPages);
  if (status != GIF_OK) return status;
  fillFrame(s, number, s.page, out);
  return GIF_OK;
} catch (const std::bad_alloc&) {
  return GIF_E_NOMEM;
}

int32_t GifFrameSource::tryRedrawTolerant(FrameIn& out) try {
  if (!state_) return GIF_E_NULLARG;
  State& s = *state_;
  const int number = s.reader.nextPage();
  const int32_t status = s.reader.tryRedrawTolerant(out.image, &s.page, s.options.withPages);
  // On failure the delay, comment and page in out keep their earlier values, as in tryNext.
  if (status != GIF_OK) return status;
  fillFrame(s, number, s.page, out);
  return GIF_OK;
} catch (const std::bad_alloc&) {
  return GIF_E_NOMEM;
}

}  // namespace pellgif
