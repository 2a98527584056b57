// Rows handed to fltSave one index per byte (GIF_OPT_INDEX_ROWS) against
// the same rows packed to the page's depth: the same file at every depth,
// sequential and interlaced, top-down and bottom-up, through both encoders
// and the smallest code size; indices beyond the code size are cut as
// packed rows of a deeper bitmap are, and giflib reads them back.
#include <gif_lib.h>
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "gif.h"
#include "test_util.h"

namespace pellgif::test {
namespace {

// Saves one generated image twice through fltSave, once as packed rows and once as one index per
// byte, and expects identical files. The save helper builds the request and passes a Host pointer
// as convertParam1. hostBegin uses it to describe the converted bitmap and palette, and hostRow to
// deliver rows from the indices in whichever form indexRows selects. A second test feeds indices
// too large for the depth and checks the result with giflib as well.
struct Host {
  int width = 0, height = 0, depth = 1;
  std::vector<uint8_t> indices;  // row-major, bitmap row order
  bool indexRows = false;        // hand rows as they are; else packed to the depth
  BitmapRecord converted{};
  PaletteInfo palette{};
};

int32_t hostBegin(BitmapRecord* bitmap, BitmapRecord** converted, int32_t bits, uint32_t*, int32_t,
                  int32_t, uintptr_t param1, uintptr_t, PaletteInfo** paletteInfo) {
  Host& h = *reinterpret_cast<Host*>(param1);
  h.converted = BitmapRecord{};
  h.converted.width = bitmap->width;
  h.converted.height = bitmap->height;
  h.converted.bitsPerPixel = bits;
  // Rounded up to whole bytes: 37 pixels at 3 bits are 111 bits, so 14 bytes. The value describes
  // packed rows even when indexRows is set.
  h.converted.bytesPerLine = (bitmap->width * bits + 7) / 8;
  h.palette = PaletteInfo{};
  for (int i = 0; i < 256; ++i)
    h.palette.palette[i] = {uint8_t(i), uint8_t(255 - i), uint8_t(i * 7), 0};
  h.palette.colorCount = 1 << bits;
  *converted = &h.converted;
  *paletteInfo = &h.palette;
  return 1;
}

int32_t hostRow(BitmapRecord*, BitmapRecord* converted, uint8_t* row, int32_t y, int32_t, uint32_t,
                uintptr_t param1, uintptr_t, PaletteInfo*) {
  const Host& h = *reinterpret_cast<Host*>(param1);
  const uint8_t* from = &h.indices[size_t(y) * size_t(h.width)];
  if (h.indexRows) {
    // Copies width bytes, which below depth 8 is more than bytesPerLine: 37 against 5 at depth 1.
    // The row buffer must therefore hold a byte per pixel.
    std::memcpy(row, from, size_t(h.width));
    return 1;
  }
  const int bits = converted->bitsPerPixel;
  // The loop below only sets bits, so leftovers in the buffer would otherwise show up as pixels.
  std::memset(row, 0, size_t(converted->bytesPerLine));
  for (int x = 0; x < h.width; ++x) {
    const unsigned v = from[x] & ((1u << bits) - 1);
    // Bits go in most significant first, and a pixel may straddle two bytes: at depth 3, x = 2
    // takes the last two bits of byte 0 and the first of byte 1.
    for (int b = 0; b < bits; ++b)
      if (v & (1u << (bits - 1 - b)))
        row[(x * bits + b) / 8] |= uint8_t(0x80 >> ((x * bits + b) % 8));
  }
  return 1;
}

int32_t hostEnd(BitmapRecord*, BitmapRecord**, uint32_t*, int32_t, PaletteInfo**) { return 1; }

int32_t save(const TempFile& file, Host& host, uint32_t optionFlags, bool bottomUp) {
  BitmapRecord source{};
  source.width = host.width;
  source.height = host.height;
  source.bitsPerPixel = 8;
  source.bytesPerLine = host.width;
  // Only the declared order changes; hostRow still takes row y straight from the indices.
  source.rowOrder = bottomUp ? KERN_ROWS_BOTTOM_UP : KERN_ROWS_TOP_DOWN;
  FileOptions options{};
  options.pageNumber = 1;
  options.flags = optionFlags | (host.indexRows ? GIF_OPT_INDEX_ROWS : 0);
  SaveRequest request{};
  request.fileName = file.name();
  request.bitmap = &source;
  request.bitsPerPixel = host.depth;
  request.convertParam1 = reinterpret_cast<uintptr_t>(&host);
  request.options = &options;
  request.saveBegin = hostBegin;
  request.saveGetRow = hostRow;
  request.saveEnd = hostEnd;
  return fltSave(&request);
}

// Indices with runs and noise, below 2^depth.
std::vector<uint8_t> image(int width, int height, int depth) {
  std::vector<uint8_t> out(size_t(width) * size_t(height));
  uint32_t seed = 12345u + uint32_t(depth);
  for (size_t i = 0; i < out.size(); ++i) {
    seed = seed * 1103515245u + 12345u;
    // Every third group of seven pixels is a run of one value (pixels 21 to 27 hold 3 before
    // masking); the other groups are noise from a fixed seed, so both saves and repeated runs see
    // the same image.
    out[i] = (i / 7) % 3 == 0 ? uint8_t(i / 7) : uint8_t(seed >> 16);
    out[i] &= uint8_t((1u << depth) - 1);
  }
  return out;
}

TEST(IndexRows, TheBytesOfPackedRows) {
  struct Case {
    const char* name;
    uint32_t flags;
    bool bottomUp;
  };
  const Case cases[] = {
      {"sequential", 0, false},
      {"interlaced", GIF_OPT_INTERLACE, false},
      {"bottom-up", 0, true},
      {"flexible", GIF_OPT_FLEXIBLE_LZW, false},
      {"flexible interlaced bottom-up", GIF_OPT_FLEXIBLE_LZW | GIF_OPT_INTERLACE, true},
      {"small code size", GIF_OPT_SMALL_CODE_SIZE, false},
      {"small code size, flexible", GIF_OPT_SMALL_CODE_SIZE | GIF_OPT_FLEXIBLE_LZW, false},
  };
  for (const Case& c : cases)
    for (int depth = 1; depth <= 8; ++depth) {
      SCOPED_TRACE(c.name);
      SCOPED_TRACE(depth);
      // indexRows starts false, so the first save is packed. Width 37 is odd, so packed rows end
      // inside a byte at every depth below 8.
      Host host{37, 23, depth, image(37, 23, depth)};
      TempFile packed, rows;
      ASSERT_EQ(save(packed, host, c.flags, c.bottomUp), GIF_OK);
      host.indexRows = true;
      ASSERT_EQ(save(rows, host, c.flags, c.bottomUp), GIF_OK);
      EXPECT_EQ(rows.read(), packed.read());
    }
  EXPECT_EQ(filterLiveCount(), 0);
  EXPECT_EQ(kernOpenFileCount(), 0);
}

TEST(IndexRows, IndicesBeyondTheCodeSizeAreCut) {
  for (int depth = 1; depth <= 7; ++depth) {
    SCOPED_TRACE(depth);
    // GIF's minimum code size is 2 even for two-colour images, so at depth 1 an index of 255 is
    // cut to 3, not 1.
    const int m = depth < 2 ? 2 : depth;
    // The indices span all 8 bits while the save declares only depth bits; depth 8 is left out of
    // the loop because a byte cannot exceed it.
    Host host{19, 11, depth, image(19, 11, 8), true};
    Host cut = host;
    for (uint8_t& v : cut.indices) v &= uint8_t((1u << m) - 1);
    TempFile wild, tame;
    ASSERT_EQ(save(wild, host, 0, false), GIF_OK);
    ASSERT_EQ(save(tame, cut, 0, false), GIF_OK);
    EXPECT_EQ(wild.read(), tame.read());
    int error = 0;
    GifFileType* gif = DGifOpenFileName(wild.path().c_str(), &error);
    ASSERT_NE(gif, nullptr);
    ASSERT_EQ(DGifSlurp(gif), GIF_OK);
    ASSERT_EQ(gif->ImageCount, 1);
    const SavedImage& s = gif->SavedImages[0];
    EXPECT_TRUE(std::equal(cut.indices.begin(), cut.indices.end(), s.RasterBits));
    DGifCloseFile(gif, &error);
  }
}

}  // namespace
}  // namespace pellgif::test
