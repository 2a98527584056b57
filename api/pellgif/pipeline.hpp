// Frames in, an animation out: the frame pipeline of libpellgif++.
//
// A frame is what a browser shows: the whole logical screen in RGBA, with
// its delay. Frames come from a source (a GIF's coalesced frames, or RGBA
// images given one by one), and go to a writer that plans the pages for
// them: for each frame the page rectangle, the disposal of the page before,
// the transparent index and the colour table, chosen so that compositing
// the written pages gives back exactly the frames given, alpha included
// (alpha 0 is transparent, any other alpha opaque). Where the pixels a page
// must draw have more colours than a page can hold, they are quantised
// with indexRgba(): alpha stays exact, colours come within the
// quantiser's error.
//
// The writer holds only what one step needs (the screen as shown, the
// frame waiting for the next one, which decides its disposal), never the
// whole animation:
//
//   pellgif::AnimationWriter writer("out.gif", {.screenWidth = w, .screenHeight = h});
//   for (...) writer.add(frame);
//   writer.finish();
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "pellgif/pellgif.hpp"

namespace pellgif {

// ---- delays ---------------------------------------------------------------

// The largest delay a file stores: 65535 hundredths of a second.
inline constexpr int kMaxDelay = 655350;

// A delay in milliseconds as the file stores it: to the nearest 10 ms (5
// rounds up), at most kMaxDelay. GIF_OK, or GIF_E_FORMAT for a negative
// delay (`out` is then left alone). Every writer of the library rounds
// through this function.
int32_t tryRoundDelay(int64_t milliseconds, int& out);
// The same, throwing pellgif::Error (GIF_E_FORMAT) for a negative delay.
int roundDelay(int64_t milliseconds);

// ---- frames -----------------------------------------------------------------

// A rectangle of the screen, from its top left.
struct ScreenArea {
  int left = 0;
  int top = 0;
  int width = 0;
  int height = 0;
};

// One frame of an animation as a browser shows it.
struct FrameIn {
  // The whole logical screen after this frame is drawn, 8-bit RGBA rows
  // top-down; alpha 0 is transparent, any other alpha opaque. Its size is
  // the writer's screen.
  RgbaImage image;
  int delay = 0;  // milliseconds, rounded to 10 ms steps; negative is refused
  // The comment in effect at this frame; the writer writes a comment block
  // where the comment in effect changes.
  std::optional<std::string> comment;
  bool userInput = false;
  // The page as stored, when the frame comes from a GIF: its indices,
  // palette, position and transparency. Sources fill it on request; a
  // transform that keeps the page keeps it, any other drops it. The
  // writer takes the page's palette as a preference for the table of the
  // pixels it draws there (the image stays what is written).
  std::optional<Page> page;
  // Where this frame may differ from the frame added before it: outside
  // this area its pixels are that frame's. Unset, the writer compares the
  // whole screen; a source that knows (a transform that redrew part of the
  // frame) saves it that work. Ignored for the first frame.
  std::optional<ScreenArea> changed;
};

// ---- sources ----------------------------------------------------------------

struct FrameSourceOptions {
  ReadOptions read;  // tolerance, pixel budget, partial opening
  // Give each frame its page as stored (FrameIn::page).
  bool withPages = false;
  // Read the comment in effect at every frame, and the file's closing
  // comment (one describe of the file's comments up front).
  bool withComments = true;
};

// The coalesced frames of a GIF, one at a time, on FrameReader: each frame
// is the screen as a browser shows it after its page is drawn, with the
// page's delay, user-input flag and the comment in effect.
class GifFrameSource {
 public:
  GifFrameSource();
  ~GifFrameSource();
  GifFrameSource(GifFrameSource&&) noexcept;
  GifFrameSource& operator=(GifFrameSource&&) noexcept;

  // Opens `path` as FrameReader::tryOpen does with the options' `read`
  // (with `read.partial` a damaged file gives the frames before the
  // damage); GIF_OK or the failure.
  int32_t tryOpen(const std::filesystem::path& path, const FrameSourceOptions& options = {});
  // The file as described (screen, loop count, pages with their comments
  // when asked for, closing comment).
  const FileInfo& file() const;
  int frameCount() const;
  // The next frame into `out` (its image buffer reused): GIF_OK,
  // GIF_E_NOPAGE past the last frame, or the failure of the page.
  int32_t tryNext(FrameIn& out);
  // After tryNext() failed on a damaged page: that page read tolerantly as
  // far as it goes (FrameReader::tryRedrawTolerant).
  int32_t tryRedrawTolerant(FrameIn& out);
  int32_t stopPosition() const;
  // The number of the frame tryNext() gives next, from 1.
  int nextFrame() const;

  struct State;

 private:
  std::unique_ptr<State> state_;
};

// ---- the writer ---------------------------------------------------------------

// The pages of one frame as the planner decided them: what the writer
// writes, and what an optimizer standing in for the planner gives back.
struct PlannedPage {
  Page page;                     // position, size, indices, palette, delay, disposal, transparency
  int depth = 8;                 // bits per pixel it is written at
  bool usesGlobalTable = false;  // its palette is the file's global table
  std::optional<std::string> comment;  // written before it
  bool quantised = false;              // its colours were reduced
};

// Where frames go after the sources and transforms: an AnimationWriter, or
// anything that stands in for it (an optimizer that plans pages of its
// own for a window of frames). Plain functions: `add` takes each frame in
// order, `finish` writes what is left; both return GIF_OK or a status.
struct FrameSink {
  std::function<int32_t(const FrameIn&)> add;
  std::function<int32_t()> finish;
};

struct AnimationOptions {
  // The logical screen; both 0: the first frame's size. Every frame must
  // have the screen's size.
  int screenWidth = 0;
  int screenHeight = 0;
  std::optional<uint16_t> loop;        // a looping block; 0 loops forever
  std::optional<std::string> comment;  // before the first page, in place of its frame's
  bool interlace = false;
  // Colours one page may hold (2 to 256) before its pixels are quantised.
  int maxColors = 256;
  // Every page the whole screen, each standing by itself (every opaque
  // pixel drawn), instead of the rectangle of what changed.
  bool wholeFrames = false;
  // A table for the file's global table, in place of the first page's
  // colours: pages whose colours are all in it share it.
  std::vector<Rgb> globalTable;
  // Quantises the pixels of a page that has more colours than it can hold:
  // gives a page of the image's size whose palette has at most `maxColors`
  // entries, its transparent slot included, transparent exactly where
  // alpha is 0. Unset, or when what it gives is not such a page:
  // indexRgba().
  std::function<Page(const RgbaImage& pixels, int maxColors)> quantize;
};

// The planner and the writer: frames in, pages written as they are
// decided. A frame's page is written once the next frame is known (or at
// finish()), since the next frame decides how the page is disposed of.
class AnimationWriter {
 public:
  AnimationWriter();
  // Opens and throws pellgif::Error on a failure, as add() and finish() do.
  explicit AnimationWriter(const std::filesystem::path& path, const AnimationOptions& options = {});
  ~AnimationWriter();
  AnimationWriter(AnimationWriter&&) noexcept;
  AnimationWriter& operator=(AnimationWriter&&) noexcept;

  void add(const FrameIn& frame);
  void finish();

  // The try level: names the file (nothing is written before the first
  // page) ...
  int32_t tryOpen(const std::filesystem::path& path, const AnimationOptions& options = {});
  // ... takes each frame (GIF_E_FORMAT for a frame of another size than
  // the screen, a negative delay, or pixels missing) ...
  int32_t tryAdd(const FrameIn& frame);
  // ... and writes the last page. A writer that
  // was given no frame writes nothing and gives GIF_E_FORMAT; frames added
  // after it are refused (GIF_E_FORMAT).
  int32_t tryFinish();
  // Releases the file; tryOpen() may follow.
  void close();

  int framesAdded() const;
  int pagesWritten() const;
  // The frames (from 1) whose pixels were quantised, in order.
  const std::vector<int>& quantisedFrames() const;
  // The most opaque colours a quantised frame's page had to draw.
  int mostColoursQuantised() const;
  // Called with each page as it is written (for progress, or tests).
  void onPage(std::function<void(const PlannedPage&)> seen);

  struct State;

 private:
  std::unique_ptr<State> state_;
};

// A FrameSink on `writer` (which must outlive it).
FrameSink sinkOf(AnimationWriter& writer);

// Writes `frames` as a new animation through an AnimationWriter; throws
// pellgif::Error.
void writeFrames(const std::filesystem::path& path, std::span<const FrameIn> frames,
                 const AnimationOptions& options = {});

// Draws `page` (as stored) onto `screen` as a browser does: at its
// position, clipped to the screen, its transparent pixels left alone.
void drawPage(RgbaImage& screen, const Page& page);

}  // namespace pellgif
