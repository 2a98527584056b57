// kernConvertRow at every depth on row widths around its 8-pixel groups
// and whole source bytes: each pixel read back by bit position, and the
// bytes of the buffer past the row left alone.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "kernel.h"

namespace pellgif::test {
namespace {

TEST(ConvertRow, EveryDepthAndWidthExpandsInPlace) {
  constexpr uint8_t kGuard = 0xA5;
  constexpr size_t kGuardBytes = 8;
  for (int bits = 1; bits <= 7; ++bits) {
    for (int pixels : {1, 2, 3, 4, 5, 7, 8, 9, 15, 16, 17, 23, 24, 25, 63, 64, 65, 1001, 2000}) {
      SCOPED_TRACE(std::to_string(bits) + " bits, " + std::to_string(pixels) + " px");
      std::mt19937 rng(uint32_t(bits * 7919 + pixels));
      std::vector<uint8_t> buffer(size_t(pixels) + kGuardBytes, kGuard);
      const size_t packedBytes = (size_t(pixels) * size_t(bits) + 7) / 8;
      for (size_t i = 0; i < packedBytes; ++i) buffer[i] = uint8_t(rng());
      // Pixel i is the `bits` bits from bit i * bits on, most significant
      // first; the bits of the last byte past the row are noise too.
      std::vector<uint8_t> want(static_cast<size_t>(pixels));
      for (size_t i = 0; i < want.size(); ++i)
        for (int k = 0; k < bits; ++k) {
          const size_t bit = i * size_t(bits) + size_t(k);
          want[i] = uint8_t((want[i] << 1) | ((buffer[bit / 8] >> (7 - bit % 8)) & 1));
        }
      ASSERT_EQ(kernConvertRow(buffer.data(), pixels, bits, 8, 1, 1, nullptr, nullptr), 1);
      EXPECT_EQ(std::vector<uint8_t>(buffer.begin(), buffer.begin() + pixels), want);
      EXPECT_EQ(std::vector<uint8_t>(buffer.begin() + pixels, buffer.end()),
                std::vector<uint8_t>(kGuardBytes, kGuard));
    }
  }
}

}  // namespace
}  // namespace pellgif::test
