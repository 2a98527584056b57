// libFuzzer target for the flexible LZW encoder and the lossy indices, on
// pixels in memory. Each input is:
//   byte 0      minimum code size 2 + (byte 0 mod 7)
//   byte 1      shorter strings tried per string: (byte 1 mod 6) - 1
//   byte 2      lossiness (0 .. 255); bit 0 of byte 1 also gives the lossy
//               page a transparent index
//   the rest    the pixels, cut to the low m bits, repeated to at least
//               4096 times the input's length in pixels (so that tables fill)
// It checks that the flexible stream decodes, with the filter's decoder, to
// the pixels; that its size is what the size-only run counts; and that
// every lossy index stays within the allowed error of its target (or no
// further than its own) and is the transparent index only where allowed.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "encoder/lzw_flexible.h"
#include "encoder/lzw_lossy.h"
#include "lzw_decode.h"

namespace {

using namespace pellgif;

#define require(ok)                                \
  do {                                             \
    if (!(ok)) {                                   \
      std::fprintf(stderr, "violated: %s\n", #ok); \
      std::abort();                                \
    }                                              \
  } while (0)

bool collect(void* context, const uint8_t* bytes, uint32_t length) {
  auto& out = *static_cast<std::vector<uint8_t>*>(context);
  out.insert(out.end(), bytes, bytes + length);
  return true;
}

int squared(const uint8_t* a, const uint8_t* b) {
  int e = 0;
  for (int k = 0; k < 3; ++k) e += (int(a[k]) - b[k]) * (int(a[k]) - b[k]);
  return e;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4) return 0;
  const int m = 2 + data[0] % 7;
  const uint8_t mask = uint8_t((1 << m) - 1);
  std::vector<uint8_t> pixels;
  const size_t given = size - 3;
  const size_t count = given < 64 ? given * 64 : given;
  for (size_t i = 0; i < count; ++i) pixels.push_back(data[3 + i % given] & mask);

  static auto state = std::make_unique<LzwFlexible>();
  state->lookahead = int32_t(data[1] % 6) - 1;
  std::vector<uint8_t> stream;
  const int64_t bytes =
      lzwFlexibleEncode(state.get(), pixels.data(), pixels.size(), m, {collect, &stream});
  require(bytes == int64_t(stream.size()));
  const int64_t counted =
      lzwFlexibleEncode(state.get(), pixels.data(), pixels.size(), m, {nullptr, nullptr});
  require(counted == bytes);
  stream.push_back(0);  // the block terminator

  static auto tables = std::make_unique<LzwDecodeTables>();
  LzwDecoder decoder;
  require(lzwInitDecoder(&decoder, m, tables.get()) == 0);
  BlockCursor in(stream.data(), int64_t(stream.size()));
  std::vector<uint8_t> decoded(pixels.size() + 16);
  require(lzwDecodeLine(&decoder, tables.get(), in, decoded.data(), int32_t(pixels.size())) == 0);
  decoded.resize(pixels.size());
  require(decoded == pixels);

  // Lossy: the pixels as one row, a palette of 2^m colours drawn from the
  // input, targets near each pixel's own colour.
  const int colors = 1 << m;
  std::vector<uint8_t> palette(size_t(colors) * 3), target(pixels.size() * 4);
  for (int c = 0; c < colors * 3; ++c)
    palette[size_t(c)] = data[3 + size_t(c) % given] ^ uint8_t(c * 29);
  for (size_t i = 0; i < pixels.size(); ++i) {
    for (int k = 0; k < 3; ++k)
      target[i * 4 + size_t(k)] =
          uint8_t(palette[size_t(pixels[i]) * 3 + size_t(k)] + (i * 7 + size_t(k)) % 5);
    target[i * 4 + 3] = (i % 11 == 0 && (data[1] & 1)) ? 0 : 255;
  }
  const int32_t transparent = (data[1] & 1) ? colors - 1 : -1;
  if (transparent >= 0)
    for (size_t i = 0; i < pixels.size(); ++i)
      if (target[i * 4 + 3] == 0) pixels[i] = uint8_t(transparent);
  const int width = int(std::min<size_t>(pixels.size(), 65535));
  const int height = int(pixels.size() / size_t(width));
  static auto lossy = std::make_unique<LzwLossy>();
  const LzwLossyPage page{pixels.data(), width,       height,        m,      palette.data(),
                          colors,        transparent, target.data(), nullptr};
  std::vector<uint8_t> out(size_t(width) * size_t(height));
  require(lzwLossyIndices(lossy.get(), page, data[2], out.data()) == 1);
  const int allowed = lzwLossyAllowedError(data[2]);
  for (size_t i = 0; i < out.size(); ++i) {
    if (out[i] == pixels[i]) continue;
    require(data[2] > 0);
    require(out[i] != transparent && target[i * 4 + 3] >= 128);
    const int e = squared(&palette[size_t(out[i]) * 3], &target[i * 4]);
    const int own = squared(&palette[size_t(pixels[i]) * 3], &target[i * 4]);
    require(e <= std::max(allowed * allowed, own));
  }
  return 0;
}
