// Transforms of frames and animations: crop, resize, colour reduction,
// a frame selection, reverse and a speed factor.
//
// The image functions work on one frame at a time (an RgbaImage, or an
// indexed Page as stored), so that a caller can stream an animation
// through them. transformFile() does the whole job on a GIF file: frames
// are read as a browser composites them, go through the steps one at a
// time in the order of TransformOptions, and are written as a new file
// with their delays (scaled by the speed), the loop count and the
// comments. Memory does not grow with the number of frames: reverse keeps
// the frames it has transformed as compressed one-page files in a
// temporary folder, not decoded.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "pellgif/pellgif.hpp"

namespace pellgif {

// A rectangle of an image or of the logical screen, from its top left.
struct Rect {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
  bool operator==(const Rect&) const = default;
};

// ---- crop -------------------------------------------------------------

// The pixels of `rect` (which must lie inside the image and not be empty:
// GIF_E_FORMAT otherwise).
RgbaImage cropImage(const RgbaImage& image, const Rect& rect);

// A stored page cropped to `rect` of the screen: the part of the page
// inside it, placed on the rectangle's own screen, with its indices,
// palette, transparency, delay and disposal kept, so that compositing
// the cropped pages gives the cropped frames exactly. A page wholly
// outside the rectangle becomes one transparent pixel that draws nothing
// (disposal 1). `page` must hold its indices.
Page cropPage(const Page& page, const Rect& rect);

// ---- resize -----------------------------------------------------------

enum class ResizeFilter {
  Auto,      // Lanczos-3
  Lanczos3,  // a = 3, the window widened by the factor when scaling down
  Mitchell,  // B = C = 1/3
  // The area average: exact (each output pixel the mean of its k x k
  // source pixels) for a whole factor k down, and the cheapest; softer
  // than Lanczos on sharp edges (text, line art).
  Box,
};

// `image` resampled to `width` x `height` (each at least 1, and within
// the default pixel budget: kErrorTooLarge otherwise) with a separable
// filter on premultiplied alpha, so that transparent pixels lend no colour
// to their neighbours. Alpha comes back as the filter gives it; see
// thresholdAlpha().
RgbaImage resizeImage(const RgbaImage& image, int width, int height,
                      ResizeFilter filter = ResizeFilter::Auto);

// The size a resize to `toWidth` x `toHeight` gives an image of `width` x
// `height`: a side given as 0 keeps the aspect (rounded, at least 1); both
// 0 keep the size.
struct Size {
  int width = 0;
  int height = 0;
  bool operator==(const Size&) const = default;
};
Size fitSize(int width, int height, int toWidth, int toHeight);
// The size scaled by `scale` (rounded, each side at least 1).
Size scaleSize(int width, int height, double scale);

// GIF pixels are opaque or transparent: alpha below `threshold` becomes 0
// (and the colour 0), any other 255.
void thresholdAlpha(RgbaImage& image, int threshold = 128);

// ---- colours ----------------------------------------------------------

// How an RGBA image becomes indexed: at most `colors` entries (2 to 256),
// the transparent slot among them when the image has a pixel of alpha 0
// (other alpha counts as opaque), with Floyd-Steinberg dithering when
// `dither`.
struct QuantizeOptions {
  int colors = 256;
  bool dither = false;
};

// The opaque colours of one or more images, counted for a palette.
// Exact while there are few, in bins of 5 bits per channel (with each
// bin's mean colour) beyond.
struct ColourCounts {
  struct Bin {
    uint64_t count = 0;
    uint64_t red = 0, green = 0, blue = 0;  // sums
  };
  std::vector<Bin> bins;                             // 32768 when counted
  std::vector<uint32_t> used;                        // bins with a count
  std::vector<std::pair<uint32_t, uint64_t>> exact;  // 0xRRGGBB and count, while few
  bool exactOverflow = false;                        // more distinct colours than `exact` keeps
  bool anyTransparent = false;
};
// Adds the pixels of `image` to `counts`.
void countColours(ColourCounts& counts, const RgbaImage& image);
// A palette of at most `colors` (1 to 256) opaque colours for what was
// counted: the colours themselves when they fit, else a variance-based
// median cut refined by k-means (least squares in RGB).
std::vector<Rgb> paletteFor(const ColourCounts& counts, int colors);

// `image` on `palette` (1 to 256 colours; one more slot when the image
// has transparent pixels, which makes the page's transparent index): each
// opaque pixel takes its nearest colour, or with `dither` the colour that
// diffuses the error onward (Floyd-Steinberg, serpentine). GIF_E_FORMAT
// when the palette leaves no slot for transparency.
Page remapImage(const RgbaImage& image, std::span<const Rgb> palette, bool dither = false);

// An indexed page for `image`: exact when its opaque colours fit in
// `options.colors` (transparent slot included), else the palette of
// paletteFor() and remapImage().
Page quantizeImage(const RgbaImage& image, const QuantizeOptions& options = {});

// ---- timing -------------------------------------------------------------

// A delay in milliseconds played `speed` times as fast (speed > 0),
// rounded to the nearest 10 ms the file stores, at most 655350; a delay
// above 0 stays at least 10 ms (browsers play 0 as slow as 100 ms).
int scaleDelay(int delay, double speed);

// ---- whole animations -----------------------------------------------------

// The steps of transformFile(), applied in this order.
struct TransformOptions {
  // The frames to keep, numbered from 1 as the file's pages are, in
  // increasing order without repeats; empty keeps every frame.
  std::vector<int> frames;
  // A rectangle of the screen to keep.
  std::optional<Rect> crop;
  // A new size for the (cropped) screen: width and height, one of them
  // with the other 0 to keep the aspect, or `scale` above 0.
  int width = 0;
  int height = 0;
  double scale = 0;
  ResizeFilter filter = ResizeFilter::Auto;
  // At most `colors` colours (2 to 256) in each frame, or in one table for
  // the whole animation with `sharedPalette`; 0 leaves the colours (a
  // frame of more than 256 after a resize is quantised to 256).
  int colors = 0;
  bool dither = false;
  bool sharedPalette = false;
  bool reverse = false;
  double speed = 1;  // delays divided by it
  ReadOptions read;  // of the input
  // Where reverse keeps its frames; empty: the system's temporary folder.
  std::filesystem::path temporaryFolder;
};

// Writes the frames of GIF `input`, transformed as `options` say, as the
// new GIF `output` (over any file of that name; `output` must not be
// `input`). Every frame keeps its delay (scaled by the speed) and the
// comment in effect at it; the file keeps its loop count and its closing
// comment. A crop alone (with a speed) works on the stored pages, so the
// indices and tables stay as they were.
void transformFile(const std::filesystem::path& input, const std::filesystem::path& output,
                   const TransformOptions& options);
// The same returning the status; `message`, when given, receives the
// reason of a failure in words ("the crop 0,0,500x20 reaches outside the
// screen of 400x300").
int32_t tryTransformFile(const std::filesystem::path& input, const std::filesystem::path& output,
                         const TransformOptions& options, std::string* message = nullptr);

}  // namespace pellgif
