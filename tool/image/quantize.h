// Turns RGBA frames into indexed pages of at most N colours. Frames whose
// colours fit are kept exact; others are quantised with libimagequant when
// the tool is built with it. Alpha 0 is the transparent colour (given the
// last index); any other alpha counts as opaque.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "image/png_io.h"
#include "pellgif/pellgif.hpp"

namespace pellgif_tool {

struct IndexedFrame {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> indices;
  std::vector<pellgif::Rgb> palette;  // the colours in use, transparent slot included
  std::optional<int> transparentIndex;
  bool exact = true;     // every opaque pixel kept its colour
  int sourceColors = 0;  // distinct opaque colours of the frame(s)
};

// Indexes `frames` with at most `maxColors` (2 to 256) colours each, or one
// palette for all of them when `shared`. False with `error` when a frame
// needs quantising and this build cannot.
[[nodiscard]] bool indexFrames(const std::vector<RgbaImage>& frames, int maxColors, bool shared,
                               std::vector<IndexedFrame>& out, std::string& error);

// Indexes each of `frames` by itself, as indexFrames does without
// `shared`, with the frames spread over a pool of at most `threads`
// threads (one frame at a time per thread, never more threads than
// frames). The results stand in `out` in the order of `frames`, whatever
// order they were made in. `done`, when given, is called once per frame
// as it is finished, never from two threads at once. On a failure the
// first error wins and the frames not yet started are left alone.
[[nodiscard]] bool indexFramesInPool(const std::vector<const RgbaImage*>& frames, int maxColors,
                                     int threads, std::vector<IndexedFrame>& out,
                                     std::string& error,
                                     const std::function<void(int finished)>& done = {});

// One palette for frames seen one at a time instead of held together,
// the same as indexFrames() with `shared` gives: every frame goes to
// addExact() in order; when exactFits() is then false, every frame goes
// to addHistogram() in order as well; then finish(), and index() gives
// each frame (in order again) as indexFrames() would.
class SharedPalette {
 public:
  explicit SharedPalette(int maxColors);
  ~SharedPalette();
  SharedPalette(const SharedPalette&) = delete;
  SharedPalette& operator=(const SharedPalette&) = delete;

  // False once the frames' colours no longer fit exactly (the frames after
  // need not be given).
  bool addExact(const RgbaImage& frame);
  // After every frame was given to addExact(): they fit exactly.
  bool exactFits() const;
  void addHistogram(const RgbaImage& frame);
  // False with `error` when the frames need quantising and this build
  // cannot.
  [[nodiscard]] bool finish(std::string& error);
  // False with `error` when quantising fails, or when the frame shows a
  // colour that the frames given before did not have.
  [[nodiscard]] bool index(const RgbaImage& frame, IndexedFrame& out, std::string& error);
  // After finish(): when the colours fit exactly, those colours (the
  // palette of every frame without its transparent slot) into `out`.
  bool exactColours(std::vector<pellgif::Rgb>& out) const;

  struct State;

 private:
  std::unique_ptr<State> state_;
};

// True when indexFrames() keeps every colour of `frame` by itself (its
// opaque colours and transparency fit in `maxColors`).
bool fitsColours(const RgbaImage& frame, int maxColors);

// The entries of the palette indexFrames() gives `frame` by itself (its
// transparent slot included, at least 1), counted without indexing it when
// its colours fit; 0 with `error`.
int paletteSize(const RgbaImage& frame, int maxColors, std::string& error);

// The number of cores this process may run on (its CPU affinity), at
// least 1: the largest useful pool.
int usableCores();

// True when quantising is available in this build.
bool canQuantize();

}  // namespace pellgif_tool
