// Packing rows and finding a page's depth a word at a time give what the
// pixel-by-pixel rules give, at every depth and for row lengths on both
// sides of the 8-pixel groups.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "inner.h"

namespace {

// The pixel-by-pixel packing: each index's low `depth` bits, high bit
// first, the last byte's bits past the last pixel 0.
std::vector<uint8_t> packByBits(const std::vector<uint8_t>& indices, int depth) {
  std::vector<uint8_t> out(size_t(pellgif::packedRowBytes(int(indices.size()), depth)), 0);
  size_t bit = 0;
  for (uint8_t index : indices)
    for (int b = depth; b-- > 0; ++bit)
      if ((index >> b) & 1) out[bit / 8] |= uint8_t(0x80 >> (bit % 8));
  return out;
}

TEST(ApiRowWords, PackGivesThePixelByPixelBytes) {
  std::mt19937 rng(7);
  for (int depth = 1; depth <= 7; ++depth) {
    for (int width : {1, 7, 8, 9, 15, 16, 17, 31, 40, 63, 64, 65}) {
      SCOPED_TRACE("depth " + std::to_string(depth) + ", width " + std::to_string(width));
      std::vector<uint8_t> indices(static_cast<size_t>(width), 0);
      for (auto& v : indices) v = uint8_t(rng());  // high bits beyond the depth are dropped
      const std::vector<uint8_t> want = packByBits(indices, depth);
      std::vector<uint8_t> out(want.size() + 4, 0xEE);
      pellgif::packRow(indices.data(), width, depth, out.data());
      EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.begin() + long(want.size())), want);
      for (size_t i = want.size(); i < out.size(); ++i) EXPECT_EQ(out[i], 0xEE) << "past the row";
    }
  }
}

TEST(ApiRowWords, DepthIsTheLargestIndexsDepth) {
  struct Case {
    const char* name;
    int paletteSize;
    std::vector<uint8_t> indices;
    int depth;
  };
  std::vector<uint8_t> tailHigh(23, 1);
  tailHigh.back() = 200;  // the highest index past the last whole word
  std::vector<uint8_t> wordHigh(16, 2);
  wordHigh[5] = 64;
  std::vector<uint8_t> spread = {1, 2, 4, 8, 16, 3, 5, 6, 7, 9};  // OR 31, max 16
  const Case cases[] = {
      {"no indices", 2, {}, 1},
      {"all 0", 1, std::vector<uint8_t>(40, 0), 1},
      {"index past the last word", 2, tailHigh, 8},
      {"index inside a word", 2, wordHigh, 7},
      {"bits spread over indices", 2, spread, 5},
      {"palette larger than the indices", 100, {1, 2, 3}, 7},
      {"index 255", 1, {0, 0, 0, 0, 0, 0, 0, 0, 255}, 8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    pellgif::Page image;
    image.palette.resize(size_t(c.paletteSize));
    image.indices = c.indices;
    EXPECT_EQ(pellgif::depthFor(image), c.depth);
  }
}

}  // namespace
