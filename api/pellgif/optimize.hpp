// Lossless animation optimizer. It takes the frames of an animation as a
// browser shows them (coalesced on the logical screen) and plans pages
// that reproduce exactly those frames with fewer bytes: each page cropped
// to what changed, unchanged pixels made transparent where that encodes
// shorter, each page's disposal picked for the page after it, one shared
// colour table when the colours fit. Sizes are measured, not guessed: a
// size-only run of the filter's own encoder gives the bytes a save writes.
//
// Everything here is a pure function over frames; writing the plan goes
// through the host's page writer (writeOptimized).
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "pellgif.hpp"

namespace pellgif {

// One pixel of a coalesced frame: red | green << 8 | blue << 16 |
// alpha << 24, with alpha 255 for every opaque pixel and the whole value 0
// where the screen is transparent.
using Pixel = uint32_t;

// The pixel of RGBA bytes: alpha 0 is transparent, any other alpha opaque.
Pixel pixelOf(const uint8_t* rgba);

struct Animation {
  int width = 0;  // the logical screen
  int height = 0;
  std::optional<uint16_t> loop;                      // looping block, when the input has one
  std::vector<int> delays;                           // milliseconds, per frame
  std::vector<bool> userInput;                       // per frame
  std::vector<std::optional<std::string>> comments;  // the comment in effect at each frame
  // The frames row by row, top-down: rows[frame * height + y] is where row
  // y of the frame starts in `pool` (width pixels). A row equal to the
  // same row of the frame before is stored once, so that a mostly still
  // animation takes little memory however many frames it has.
  std::vector<size_t> rows;
  std::vector<Pixel> pool;

  size_t frameCount() const { return delays.size(); }
  const Pixel* row(size_t frame, int y) const {
    return pool.data() + rows[frame * size_t(height) + size_t(y)];
  }
  // Frame `frame` whole, width * height pixels.
  void copyFrame(size_t frame, Pixel* out) const;
  std::vector<Pixel> frame(size_t frame) const;
};

// Appends a coalesced frame (of the animation's size) with its timing.
void addFrame(Animation& animation, const RgbaImage& frame, int delay, bool userInput = false,
              std::optional<std::string> comment = std::nullopt);
// The same for a frame of width * height pixels.
void addPixels(Animation& animation, const std::vector<Pixel>& frame, int delay,
               bool userInput = false, std::optional<std::string> comment = std::nullopt);

// Draws `pages` one after the other on a transparent screen of the given
// size, each disposed of as it asks, and adds every resulting frame.
void addCoalescedPages(Animation& animation, const std::vector<Page>& pages);

struct OptimizeOptions {
  int level = 2;  // 1 to 3
  // Threads the plans are made on: the frames are planned ahead on them,
  // and the whole-file plans (tables, depth, transparent slot) side by
  // side. The result is the same for any number.
  int threads = 1;
  // Lossiness on gifsicle's --lossy scale (0: lossless; 20 light, 80
  // usual, 200 strong): after planning, each page's pixels may take
  // another colour of its table, or show what is below them, within an
  // error that grows with it (a Euclidean RGB distance of 2.9 * sqrt(lossy)),
  // measured against the frames given, so that errors do not pile up.
  int lossy = 0;
  // Called after each frame is planned with the number planned so far.
  std::function<void(int done, int total)> progress;
  // tryOptimizeFeed at levels 1 and 2: an animation whose frames take at
  // most this many bytes held (rows equal to the frame before once) is
  // held and read once; a larger one is streamed.
  size_t holdBytes = size_t(8) << 20;
};

struct OptimizedAnimation {
  int width = 0;
  int height = 0;
  std::optional<uint16_t> loop;
  int depth = 8;             // bits per pixel of the global table, the largest page depth
  std::vector<int> depths;   // bits per pixel of each page (local tables may differ)
  bool globalTable = false;  // page 1's palette is the file's global table, shared by all
  // Else, when not empty: the file's global table, which the pages whose
  // palette equals it use instead of a table of their own.
  std::vector<Rgb> sharedTable;
  std::vector<Page> pages;
  std::vector<std::optional<std::string>> comments;  // written before each page (none: nothing)
  size_t bytes = 0;        // size of the file writeOptimized makes (without interlace)
  bool interlace = false;  // write the pages interlaced: the same pixels, other sizes
  // Per page: written with the filter's flexible LZW encoder, where that
  // is shorter (level 3); `bytes` counts the sizes so written.
  std::vector<bool> flexibleLzw;
  // Pages written at the smallest LZW code size that holds their indices
  // (SaveOptions::smallCodeSize), as optimizeAnimation plans and counts
  // them.
  bool smallCodeSize = false;
};

// Plans the pages. False with `error` when the frames cannot be written
// losslessly (a frame of more than 256 colours where it changes) or the
// animation is malformed.
[[nodiscard]] bool optimizeAnimation(const Animation& animation, const OptimizeOptions& options,
                                     OptimizedAnimation& out, std::string& error);

// Writes the plan to `path` as a new GIF through the filter; GIF_OK or the
// filter's status, with `failedPage` (from 1) set on a failure.
[[nodiscard]] int32_t writeOptimized(const std::filesystem::path& path,
                                     const OptimizedAnimation& plan, int* failedPage = nullptr);

// Reads every frame of the GIF `path` as a browser shows it (coalesced on
// the logical screen), with each page's delay, user-input flag and the
// comment in effect, the loop count into `out`, and the file's closing
// comment into `closing` when given. GIF_OK or the reader's status
// (kErrorTooLarge past `maxPixels` per frame, as ReadOptions::maxPixels;
// 0 lifts the limit), its pages decoded on `threads` threads as
// ReadOptions::threads.
[[nodiscard]] int32_t tryReadAnimation(const std::filesystem::path& path, Animation& out,
                                       std::optional<std::string>* closing = nullptr,
                                       uint64_t maxPixels = kDefaultMaxPixels, int threads = 0);

// Optimizes the GIF `input` into a new GIF file `output` (replaced when it
// is there; it must not be `input`): the same frames, delays, loop count,
// comments and closing comment. When no plan is smaller than `input`,
// `output` is a copy of it. GIF_OK, or a status with `error` said:
// the reader's or the filter's, kErrorTooLarge, or GIF_E_FORMAT for frames
// the optimizer cannot write (a frame that changes in more than 256
// colours at once).
[[nodiscard]] int32_t tryOptimizeFile(const std::filesystem::path& input,
                                      const std::filesystem::path& output,
                                      const OptimizeOptions& options = {},
                                      std::string* error = nullptr);

// The optimizer standing in for the frame pipeline's planner: a FrameSink
// whose add() gathers the frames (the first one sets the screen; rows
// equal to the frame before are held once) and whose finish() optimizes
// them as a whole and writes `path` (a new file, replaced when it is
// there). add() gives GIF_E_FORMAT for a frame of another size than the
// first or a negative delay; finish() GIF_E_FORMAT for no frames or
// frames the optimizer cannot write (`error`, when given, says why), or
// the filter's status.
struct FrameSink;  // pipeline.hpp
FrameSink optimizingSink(const std::filesystem::path& path, const OptimizeOptions& options = {},
                         std::optional<uint16_t> loop = std::nullopt, std::string* error = nullptr);

// A source of coalesced frames that can be read again from the first.
// The optimizer at levels 1 and 2 goes through it two or three times
// instead of holding the frames.
struct FrameIn;  // pipeline.hpp
struct FrameFeed {
  // Back to before the first frame; called before every pass. GIF_OK or
  // the source's status.
  std::function<int32_t()> rewind;
  // The next frame (the whole screen, every frame of the first one's
  // size, with its delay, user-input flag and the comment in effect), or
  // `done` set past the last one. Every pass must give the same frames.
  std::function<int32_t(FrameIn& frame, bool& done)> next;
};

// Optimizes the frames of `feed` into a new GIF file `path` (replaced
// when it is there), with the loop count given: the same bytes that
// optimizeAnimation and writeOptimized make of the whole animation. At
// levels 1 and 2 it holds a few frames, one page and the tables at a
// time, whatever the number of frames: one pass reads the frames for the
// whole-file choices (the colours of a global table), one plans the
// pages and writes them; a plan of local tables keeps its pages in an
// unnamed temporary file (in $TMPDIR, else /tmp) until the table they
// may share is chosen, and level 1 may plan a second depth into a
// temporary file beside `path` (OptimizeOptions::holdBytes: a small
// animation is held and read once). Level 3 holds the frames (rows equal to
// the frame before held once), as optimizingSink does. `bytes`, when
// given, gets the size of the file written. GIF_OK, or a status with
// `error` said: the feed's, GIF_E_FORMAT for no frames, frames of another
// size than the first, a negative delay or frames the optimizer cannot
// write, GIF_E_NOMEM, or the filter's. With `largest` (0: none), a plan
// whose size is known before it is written to be larger than `largest`
// bytes (one held whole, or of local tables at level 2 and lossless) is
// not written: no file is made and `bytes` gets the plan's size, for a
// caller that then keeps what it has.
[[nodiscard]] int32_t tryOptimizeFeed(const FrameFeed& feed, const std::filesystem::path& path,
                                      const OptimizeOptions& options = {},
                                      std::optional<uint16_t> loop = std::nullopt,
                                      std::string* error = nullptr, uint64_t* bytes = nullptr,
                                      uint64_t largest = 0);

}  // namespace pellgif
