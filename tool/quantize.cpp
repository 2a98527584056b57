// Palettes for frames: an exact palette when the distinct opaque colours
// fit, otherwise libimagequant's palette from a histogram of the opaque
// colours (so that the transparent slot never costs a colour) and its
// dithered remapping; transparent pixels then take the slot after the
// colours.
#include "quantize.h"

#include <algorithm>
#include <unordered_map>

#ifndef PELLGIF_HAVE_IMAGEQUANT
// A build that leaves the macro undefined gets 0 and needs no libimagequant header; frames whose
// colours fit are still indexed, and only those needing real quantising fail.
#define PELLGIF_HAVE_IMAGEQUANT 0
#endif
#if PELLGIF_HAVE_IMAGEQUANT
#include <libimagequant.h>
#endif

namespace pellgif_tool {
namespace {

// Packs red, green and blue as 0xRRGGBB, so 255, 128, 0 becomes 0xFF8000. Alpha is dropped: pixels
// that differ only in non-zero alpha count as one colour.
uint32_t rgbAt(const RgbaImage& image, size_t pixel) {
  const uint8_t* p = &image.pixels[pixel * 4];
  return uint32_t(p[0]) << 16 | uint32_t(p[1]) << 8 | p[2];
}
// Only alpha 0 is transparent; 1 to 255 counts as opaque throughout.
bool transparentAt(const RgbaImage& image, size_t pixel) {
  return image.pixels[pixel * 4 + 3] == 0;
}

pellhost::Rgb toRgb(uint32_t rgb) { return {uint8_t(rgb >> 16), uint8_t(rgb >> 8), uint8_t(rgb)}; }

using Histogram = std::unordered_map<uint32_t, uint32_t>;

// Adds to what the arguments already hold and never clears them, so a group of images can share
// one histogram and one flag.
void addToHistogram(const RgbaImage& image, Histogram& histogram, bool& anyTransparent) {
  const size_t pixels = size_t(image.width) * size_t(image.height);
  for (size_t i = 0; i < pixels; ++i) {
    if (transparentAt(image, i)) {
      anyTransparent = true;
      continue;
    }
    uint32_t& count = histogram[rgbAt(image, i)];
    // The count sticks at its maximum, since wrapping to 0 would make a very common colour look
    // rare.
    if (count < UINT32_MAX) ++count;
  }
}

// Colours in order of first appearance, so that a frame indexes the same
// way every time.
std::vector<uint32_t> colorsInOrder(const std::vector<const RgbaImage*>& images) {
  std::unordered_map<uint32_t, int> seen;
  std::vector<uint32_t> order;
  for (const RgbaImage* image : images) {
    const size_t pixels = size_t(image->width) * size_t(image->height);
    for (size_t i = 0; i < pixels; ++i) {
      if (transparentAt(*image, i)) continue;
      // emplace reports true only for a colour not met before, so pixels red, blue, red give the
      // order red, blue.
      if (seen.emplace(rgbAt(*image, i), int(order.size())).second)
        order.push_back(rgbAt(*image, i));
    }
  }
  return order;
}

// `colors` must hold every opaque colour of the image, as a missing one would silently map to
// index 0, and `withTransparent` must be true if any pixel is transparent. Colours and transparent
// slot together must stay within 256 for the byte indices. Three colours plus transparency give
// indices 0 to 2, slot 3 and a palette of four.
void indexExact(const RgbaImage& image, const std::vector<uint32_t>& colors, bool withTransparent,
                IndexedFrame& out) {
  std::unordered_map<uint32_t, uint8_t> index;
  for (size_t i = 0; i < colors.size(); ++i) index.emplace(colors[i], uint8_t(i));
  out.width = image.width;
  out.height = image.height;
  out.palette.clear();
  for (uint32_t c : colors) out.palette.push_back(toRgb(c));
  if (withTransparent) {
    out.transparentIndex = int(colors.size());
    out.palette.push_back({0, 0, 0});
  }
  const size_t pixels = size_t(image.width) * size_t(image.height);
  out.indices.assign(pixels, 0);
  for (size_t i = 0; i < pixels; ++i)
    out.indices[i] =
        transparentAt(image, i) ? uint8_t(*out.transparentIndex) : index[rgbAt(image, i)];
  out.exact = true;
}

#if PELLGIF_HAVE_IMAGEQUANT
// Owns the libimagequant objects of one quantisation.
struct Liq {
  // Null if creation fails, which indexGroup() checks before use. Copying is deleted because two
  // owners would destroy the same objects twice.
  liq_attr* attr = liq_attr_create();
  liq_histogram* histogram = nullptr;
  liq_result* result = nullptr;
  Liq() = default;
  Liq(const Liq&) = delete;
  Liq& operator=(const Liq&) = delete;
  ~Liq() {
    if (result) liq_result_destroy(result);
    if (histogram) liq_histogram_destroy(histogram);
    if (attr) liq_attr_destroy(attr);
  }
};

// Works from the result already in `liq`, so the frames of a group reuse one quantisation.
bool remap(Liq& liq, const RgbaImage& image, bool withTransparent, IndexedFrame& out,
           std::string& error) {
  // Every pixel opaque for the remapping; transparent ones are set after.
  std::vector<uint8_t> opaque = image.pixels;
  // Alpha sits at bytes 3, 7, 11 and so on. Setting it to 255 matches the histogram entries, which
  // are also fully opaque.
  for (size_t i = 3; i < opaque.size(); i += 4) opaque[i] = 255;
  liq_image* input = liq_image_create_rgba(liq.attr, opaque.data(), image.width, image.height, 0);
  if (!input) {
    error = "cannot prepare the frame for quantising";
    return false;
  }
  const size_t pixels = size_t(image.width) * size_t(image.height);
  out.indices.assign(pixels, 0);
  liq_set_dithering_level(liq.result, 1.0f);
  liq_error status = liq_write_remapped_image(liq.result, input, out.indices.data(), pixels);
  // Destroyed before the status check so that both outcomes release it; `opaque` must outlive it,
  // as the image refers to that buffer.
  liq_image_destroy(input);
  if (status != LIQ_OK) {
    error = "quantising failed (libimagequant error " + std::to_string(int(status)) + ")";
    return false;
  }
  // Read after remapping, because libimagequant may still refine the palette while it writes a
  // dithered image.
  const liq_palette* palette = liq_get_palette(liq.result);
  out.width = image.width;
  out.height = image.height;
  out.palette.clear();
  for (unsigned i = 0; i < palette->count; ++i)
    out.palette.push_back({palette->entries[i].r, palette->entries[i].g, palette->entries[i].b});
  if (withTransparent) {
    // The quantiser was limited to one colour fewer than the maximum, so with 256 this slot is at
    // most 255 and fits a byte.
    out.transparentIndex = int(out.palette.size());
    out.palette.push_back({0, 0, 0});
    for (size_t i = 0; i < pixels; ++i)
      if (transparentAt(image, i)) out.indices[i] = uint8_t(*out.transparentIndex);
  }
  out.exact = false;
  return true;
}
#endif

// The most frequent colour: the palette when only one opaque colour fits.
uint32_t commonest(const Histogram& histogram) {
  // Equal counts go to the smaller colour value; the map's iteration order is unspecified and must
  // not decide the result.
  uint32_t best = 0, bestCount = 0;
  for (auto [color, count] : histogram)
    if (count > bestCount || (count == bestCount && color < best)) best = color, bestCount = count;
  return best;
}

// Treats the images as one group with a common histogram and appends one frame per image to `out`,
// in order.
bool indexGroup(const std::vector<const RgbaImage*>& images, int maxColors,
                std::vector<IndexedFrame>& out, std::string& error) {
  Histogram histogram;
  bool anyTransparent = false;
  for (const RgbaImage* image : images) addToHistogram(*image, histogram, anyTransparent);
  // One transparent pixel in any image costs the whole group a slot: 256 becomes 255 opaque
  // colours.
  const int opaqueLimit = maxColors - (anyTransparent ? 1 : 0);
  const int sourceColors = int(histogram.size());
  if (sourceColors <= opaqueLimit) {
    std::vector<uint32_t> colors = colorsInOrder(images);
    for (const RgbaImage* image : images) {
      IndexedFrame frame;
      indexExact(*image, colors, anyTransparent, frame);
      frame.sourceColors = sourceColors;
      out.push_back(std::move(frame));
    }
    return true;
  }
  // With `maxColors` at least 2, this means a limit of 2 and some transparency, leaving one opaque
  // colour. libimagequant accepts no maximum below 2, so every opaque pixel takes the commonest
  // colour at index 0.
  if (opaqueLimit < 2) {
    std::vector<uint32_t> colors{commonest(histogram)};
    for (const RgbaImage* image : images) {
      IndexedFrame frame;
      frame.width = image->width;
      frame.height = image->height;
      frame.palette = {toRgb(colors[0]), {0, 0, 0}};
      frame.transparentIndex = 1;
      const size_t pixels = size_t(image->width) * size_t(image->height);
      frame.indices.assign(pixels, 0);
      for (size_t i = 0; i < pixels; ++i) frame.indices[i] = transparentAt(*image, i) ? 1 : 0;
      frame.exact = false;
      frame.sourceColors = sourceColors;
      out.push_back(std::move(frame));
    }
    return true;
  }
#if PELLGIF_HAVE_IMAGEQUANT
  Liq liq;
  if (!liq.attr || liq_set_max_colors(liq.attr, opaqueLimit) != LIQ_OK) {
    error = "cannot set up quantising";
    return false;
  }
  liq.histogram = liq_histogram_create(liq.attr);
  if (!liq.histogram) {
    error = "cannot set up quantising";
    return false;
  }
  std::vector<liq_histogram_entry> entries;
  entries.reserve(histogram.size());
  for (auto [color, count] : histogram)
    entries.push_back({{uint8_t(color >> 16), uint8_t(color >> 8), uint8_t(color), 255}, count});
  // The final 0 selects libimagequant's default gamma.
  if (liq_histogram_add_colors(liq.histogram, liq.attr, entries.data(), int(entries.size()), 0) !=
          LIQ_OK ||
      liq_histogram_quantize(liq.histogram, liq.attr, &liq.result) != LIQ_OK) {
    error = "quantising failed";
    return false;
  }
  for (const RgbaImage* image : images) {
    IndexedFrame frame;
    // Frames finished before a failure stay in `out`, so its contents count only when the result
    // is true.
    if (!remap(liq, *image, anyTransparent, frame, error)) return false;
    frame.sourceColors = sourceColors;
    out.push_back(std::move(frame));
  }
  return true;
#else
  error = "the frame has " + std::to_string(sourceColors) + " colours, more than a GIF page of " +
          std::to_string(maxColors) +
          " colours holds, and this build of pellgif has no quantiser (libimagequant)";
  return false;
#endif
}

}  // namespace

// False does not rule out indexFrames(), which still succeeds for frames that need no quantiser.
bool canQuantize() { return PELLGIF_HAVE_IMAGEQUANT != 0; }

bool indexFrames(const std::vector<RgbaImage>& frames, int maxColors, bool shared,
                 std::vector<IndexedFrame>& out, std::string& error) {
  out.clear();
  // The lower bound leaves at least one opaque colour beside a transparent slot; the upper one
  // keeps indices within a byte.
  maxColors = std::clamp(maxColors, 2, 256);
  try {
    // Shared frames form a single group, so their colours compete for the same slots; otherwise
    // each frame is a group of its own with its own palette.
    if (shared) {
      std::vector<const RgbaImage*> all;
      for (const RgbaImage& frame : frames) all.push_back(&frame);
      return indexGroup(all, maxColors, out, error);
    }
    for (const RgbaImage& frame : frames)
      if (!indexGroup({&frame}, maxColors, out, error)) return false;
  } catch (const std::bad_alloc&) {
    error = "not enough memory to index the frames";
    return false;
  }
  return true;
}

}  // namespace pellgif_tool
