// libFuzzer target for the LZW decoder alone, on bytes in memory: no file
// and no kernel. Each input is a minimum code size, a line width, a few
// option bits and the image data (sub-blocks) that follows:
//   byte 0      minimum code size (mod 13)
//   byte 1, 2   line width - 1: byte 1 and the low 4 bits of byte 2 (1 .. 4096)
//   byte 2      bit 4: the decoder may write 8 bytes past a line
//               bit 5: a sub-block cut short gives the bytes it has
//   the rest    the data sub-blocks
// Lines are decoded until one fails or 4096 have come. It checks what
// every input must keep: nothing written past a line but the zeros the
// slack allows; after a failure the pixels decoded are at most the line,
// the rest of the line is 0, and the stop lies inside the data; the
// cursor never passes the data's end; and with the cut block taken, the
// lines decoded whole without it come out the same.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "lzw_decode.h"

namespace {

using namespace pellgif;

// A violation names itself and aborts, so that libFuzzer keeps the input.
#define require(ok)                                \
  do {                                             \
    if (!(ok)) {                                   \
      std::fprintf(stderr, "violated: %s\n", #ok); \
      std::abort();                                \
    }                                              \
  } while (0)

struct Run {
  std::vector<std::vector<uint8_t>> lines;
  int32_t status = 0;
};

Run decode(const uint8_t* data, size_t size, int m, int width, bool slack, bool takeShort) {
  Run out;
  auto tables = std::make_unique<LzwDecodeTables>();
  std::memset(tables.get(), 0xA5, sizeof(LzwDecodeTables));
  BlockCursor in(data, int64_t(size));
  LzwDecoder d;
  require(lzwInitDecoder(&d, m, tables.get()) == 0);
  d.lineSlack = slack ? 8 : 0;
  d.takeShortBlock = takeShort ? 1 : 0;
  constexpr uint8_t kGuard = 0xEE;
  for (int row = 0; row < 4096; ++row) {
    std::vector<uint8_t> line(size_t(width) + 16, kGuard);
    const int32_t status = lzwDecodeLine(&d, tables.get(), in, line.data(), width);
    require(in.position() <= int32_t(size));
    for (size_t k = size_t(width); k < line.size(); ++k)
      require(line[k] == kGuard || (slack && k < size_t(width) + 8 && line[k] == 0));
    line.resize(size_t(width));
    if (status < 0) {
      require(status == GIF_E_READ || status == GIF_E_FORMAT || status == GIF_E_LZW);
      require(d.linePixels >= 0 && d.linePixels <= width);
      for (int k = d.linePixels; k < width; ++k) require(line[size_t(k)] == 0);
      require(d.stopPos >= -1 && d.stopPos <= int32_t(size));
      out.status = status;
      return out;
    }
    require(status == 0);
    out.lines.push_back(std::move(line));
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  const int m = data[0] % 13;
  const int width = 1 + (data[1] | (data[2] & 0x0F) << 8);
  const bool slack = data[2] & 0x10;
  const bool takeShort = data[2] & 0x20;
  const uint8_t* blocks = data + 3;
  const size_t n = size - 3;
  const Run plain = decode(blocks, n, m, width, slack, false);
  if (takeShort) {
    const Run taken = decode(blocks, n, m, width, slack, true);
    // Taking the bytes of a cut block adds lines at the end, never changes one.
    require(taken.lines.size() >= plain.lines.size());
    for (size_t i = 0; i < plain.lines.size(); ++i) require(taken.lines[i] == plain.lines[i]);
  }
  return 0;
}
