// Lossy LZW indices: a page's indices changed, within an allowed colour
// error, so that LZW takes fewer codes for them. The routine runs the LZW
// string table over the page as an encoder would, and where the string at
// hand cannot go on with a pixel's own index, it goes on with another
// index of the table whose colour is close enough to the colour the pixel
// should show. What comes out is only indices: they are written by an
// ordinary save (plain or flexible), so nothing lossy happens in a save.
//
// Errors are measured against the colours the pixels should show (the
// original frame), never against an earlier lossy page, so they do not
// pile up from frame to frame.
//
// The lossiness N is on gifsicle's --lossy scale (larger N, smaller file,
// more noise): a pixel may take any colour within a Euclidean RGB distance
// of lzwLossyAllowedError(N) = 2.9 * sqrt(N), rounded, of its target (13
// at N = 20, 26 at N = 80, 41 at N = 200), or one no further from it than
// its own index's colour is. N = 0 leaves every index as it is.
//
// The search: at each string, the strings of the table that go on over
// pixels that fit are searched depth first (own indices first),
// kLzwLossySearch strings tried besides the lossless one. Of those, the
// one of least cost per pixel is kept: its code's bits plus
// lzwLossyErrorWeight(N) times the squared error it adds over the pixels'
// own indices, divided by its length. So a long string that adds little
// error wins, and a colour far off is taken only where it buys much. Then
// one string of lookahead: a string up to kLzwLossyCuts pixels shorter is
// taken when the string after it reaches further than the one after the
// full string.
// Against a cap alone (the longest string within the error), that gives
// about 10% fewer bytes at the same PSNR on noisy animations.
#pragma once

#include <cstdint>

#include "../lzw.h"

namespace pellgif {

inline constexpr int32_t kLzwLossySlots = 16384;  // hash slots of the string table
inline constexpr int32_t kLzwLossySearch = 48;    // strings tried per string
inline constexpr int32_t kLzwLossyCuts = 3;       // shorter strings weighed by the lookahead

// The string table of lossy runs, kept from page to page; zero-filled
// when new (value-initialise it).
struct LzwLossy {
  uint32_t slots[kLzwLossySlots];      // (prefix << 8 | pixel) << 12 | code; 0 for an empty slot
  uint16_t firstChild[kLzwMaxCodes];   // a code's first longer string (0: none)
  uint16_t nextSibling[kLzwMaxCodes];  // the next string of the same prefix (0: none)
  uint8_t suffix[kLzwMaxCodes];        // each code's last pixel
  uint16_t placedSlots[kLzwMaxCodes];
  // The search: the string tried and the best one found, code by code,
  // and where each code's children go on.
  uint16_t stack[kLzwMaxCodes + 1], best[kLzwMaxCodes + 1], nextChild[kLzwMaxCodes + 1];
  uint16_t after[kLzwMaxCodes + 1];  // the lookahead's string
  uint8_t phase[kLzwMaxCodes + 1];   // 0: own index not tried, 1: the others, 2: spent
  // The error the string tried adds over what its pixels' own indices
  // show, summed.
  int64_t excess[kLzwMaxCodes + 1];
  int32_t placedCount;
  int32_t ready;
};

// One page, as the lossy routine reads it.
struct LzwLossyPage {
  const uint8_t* indices;  // width x height, top-down (the order they are encoded in)
  int32_t width, height;
  int32_t minCodeSize;     // 2..8: indices are cut to their low m bits
  const uint8_t* palette;  // colorCount RGB triples
  int32_t colorCount;      // 0..256; indices at or beyond it are only kept, never taken
  int32_t transparent;     // the transparent index, or -1
  // What each pixel should show, RGBA, width x height: alpha 128 and above
  // the colour (RGB), below 128 nothing (the pixel must stay transparent).
  const uint8_t* target;
  // What the transparent index shows at each pixel, RGBA (the frame below
  // it), or null when it shows nothing anywhere. A pixel whose target is
  // that colour (within the error) may become transparent.
  const uint8_t* below;
};

// The largest Euclidean RGB distance a pixel may move at lossiness N.
[[nodiscard]] int32_t lzwLossyAllowedError(int32_t lossy);

// The weight of added error against bits at lossiness N: a string's cost
// is its code's bits and this weight times the squared error it adds over
// its pixels' own indices; the string of least cost per pixel is taken.
[[nodiscard]] double lzwLossyErrorWeight(int32_t lossy);

// Writes the page's new indices to `out` (width x height bytes, may be
// the page's own indices). Returns 1, or -1 for an unusable page (a side
// outside 0..65535, m outside 2..8, a colour count outside 0..256, null
// pointers where pixels are), with `out` untouched.
[[nodiscard]] int32_t lzwLossyIndices(LzwLossy* state, const LzwLossyPage& page, int32_t lossy,
                                      uint8_t* out);

}  // namespace pellgif
