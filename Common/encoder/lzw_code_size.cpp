// The smallest minimum code size of an image, and its size in bytes.
#include "lzw_code_size.h"

#include <algorithm>
#include <cstring>

namespace pellgif {

int32_t lzwSmallestCodeSize(const uint8_t* indices, uint64_t count, int32_t depth) {
  const int32_t full = std::clamp(depth, 2, 8);
  const uint8_t mask = uint8_t((1u << std::clamp(depth, 1, 8)) - 1);
  // The bits of every index ORed together need as many bits as the
  // largest index.
  uint8_t bits = 0;
  uint64_t i = 0;
  uint64_t wide = 0;
  for (; i + 8 <= count; i += 8) {
    uint64_t word;
    std::memcpy(&word, indices + i, 8);
    wide |= word;
  }
  for (int shift = 0; shift < 64; shift += 8) bits |= uint8_t(wide >> shift);
  for (; i < count; ++i) bits |= indices[i];
  bits &= mask;
  int32_t m = 2;
  while (m < full && (bits >> m) != 0) ++m;
  return m;
}

int64_t lzwMeasureImageSmallCode(LzwMeasure* measure, LzwFlexible* flexible, const uint8_t* indices,
                                 int32_t width, int32_t height, int32_t depth, int32_t* codeSize) {
  if (width < 0 || height < 0 || width > kLzwMaxImageSide || height > kLzwMaxImageSide ||
      depth < 1 || depth > 8)
    return -1;
  const int32_t m = lzwSmallestCodeSize(indices, uint64_t(width) * uint64_t(height), depth);
  if (codeSize) *codeSize = m;
  return flexible ? lzwMeasureImageFlexible(flexible, indices, width, height, m)
                  : lzwMeasureImage(measure, indices, width, height, m);
}

}  // namespace pellgif
