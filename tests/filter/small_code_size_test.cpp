// fltSave with GIF_OPT_SMALL_CODE_SIZE: pages whose indices lie low in a
// larger table are coded from the smallest code size that holds them, and
// giflib, Pillow and the filter read them back to the same indices at
// every depth and code size, plain and flexible, interlaced or not; pages
// that need their whole depth, and every save without the flag, keep
// their bytes; a stopped host, refused allocations and the kept append
// behave as without the flag.
#include <gif_lib.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "encoder/lzw_code_size.h"
#include "gif.h"
#include "gif_builder.h"
#include "pellgif/pellgif.hpp"
#include "test_util.h"

namespace pellgif::test {
namespace {

using Pixels = std::vector<uint8_t>;

// A page of `width` x `height` indices whose largest is 2^used - 1
// (0 for used = 0), of one of three kinds: noise, smooth with noise, flat
// areas.
Pixels makePixels(int kind, int used, int width, int height, uint32_t seed) {
  std::mt19937 rng(seed);
  const int values = 1 << used;
  Pixels out(size_t(width) * size_t(height));
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      int v = 0;
      if (kind == 0) v = int(rng() % uint32_t(values));
      if (kind == 1) v = ((x * 3 + y * 2) / 7 + int(rng() % 3)) % values;
      if (kind == 2) v = ((x / 13) * 5 + (y / 11) * 3) % values;
      out[size_t(y) * size_t(width) + size_t(x)] = uint8_t(v);
    }
  out[out.size() / 2] = uint8_t(values - 1);  // the largest index is there
  return out;
}

struct Host {
  Pixels pixels;  // the bitmap's rows, top-down
  int width = 0, height = 0;
  int bits = 8;
  int failAt = -1;  // the nth saveGetRow call returns 0
  int calls = 0;
  BitmapRecord converted{};
  PaletteInfo palette{};
};

int32_t hostBegin(BitmapRecord* bitmap, BitmapRecord** converted, int32_t bits, uint32_t*, int32_t,
                  int32_t, uintptr_t param, uintptr_t, PaletteInfo** palette) {
  Host& h = *reinterpret_cast<Host*>(param);
  h.converted = BitmapRecord{};
  h.converted.width = bitmap->width;
  h.converted.height = bitmap->height;
  h.converted.bitsPerPixel = bits;
  h.converted.bytesPerLine = bitmap->width;
  h.palette = PaletteInfo{};
  for (int i = 0; i < 256; ++i)
    h.palette.palette[i] = {uint8_t(i * 151), uint8_t(i * 91), uint8_t(i * 37), 0};
  h.palette.colorCount = 1 << bits;
  *converted = &h.converted;
  *palette = &h.palette;
  return 1;
}

int32_t hostRow(BitmapRecord*, BitmapRecord* converted, uint8_t* row, int32_t index, int32_t,
                uint32_t, uintptr_t param, uintptr_t, PaletteInfo*) {
  Host& h = *reinterpret_cast<Host*>(param);
  if (h.calls++ == h.failAt) return 0;
  // Packed MSB-first at the converted depth, as a host hands rows over.
  const int bits = converted->bitsPerPixel;
  std::memset(row, 0, size_t(h.width));
  // Bit by bit, so that depths that do not divide 8 pack across bytes.
  for (int x = 0; x < h.width; ++x) {
    const int v = h.pixels[size_t(index) * size_t(h.width) + size_t(x)];
    for (int b = 0; b < bits; ++b) {
      const int bit = x * bits + b;
      if ((v >> (bits - 1 - b)) & 1) row[bit / 8] |= uint8_t(0x80 >> (bit % 8));
    }
  }
  return 1;
}

int32_t hostEnd(BitmapRecord*, BitmapRecord**, uint32_t*, int32_t, PaletteInfo**) { return 1; }

int32_t saveWith(Host& h, const TempFile& file, uint32_t optionFlags, uint32_t saveFlags = 0,
                 FileContext* context = nullptr) {
  h.calls = 0;
  BitmapRecord bitmap{};
  bitmap.width = h.width;
  bitmap.height = h.height;
  bitmap.bitsPerPixel = 8;
  bitmap.bytesPerLine = h.width;
  bitmap.rowOrder = KERN_ROWS_TOP_DOWN;
  FileOptions options{};
  options.flags = optionFlags;
  SaveRequest request{};
  request.fileName = file.name();
  request.bitmap = &bitmap;
  request.bitsPerPixel = h.bits;
  request.flags = saveFlags;
  request.convertParam1 = reinterpret_cast<uintptr_t>(&h);
  request.options = &options;
  request.saveBegin = hostBegin;
  request.saveEnd = hostEnd;
  request.saveGetRow = hostRow;
  request.context = context;
  return fltSave(&request);
}

// Where the last image's minimum code size byte stands in a file of
// pages as fltSave writes them; 0 when the blocks cannot be followed.
size_t lastCodeSizeAt(const Bytes& gif) {
  if (gif.size() < 13) return 0;
  size_t at = 13 + ((gif[10] & 0x80) ? 3u << ((gif[10] & 7) + 1) : 0);
  size_t found = 0;
  while (at < gif.size() && gif[at] != 0x3B) {
    if (gif[at] == 0x2C) {
      if (at + 10 > gif.size()) return 0;
      const uint8_t packed = gif[at + 9];
      at += 10 + ((packed & 0x80) ? 3u << ((packed & 7) + 1) : 0);
      found = at++;
    } else if (gif[at] == 0x21) {
      at += 2;
    } else {
      return 0;
    }
    while (at < gif.size() && gif[at] != 0) at += gif[at] + 1u;
    ++at;
  }
  return found;
}

struct MemoryGif {
  const Bytes* bytes;
  size_t at = 0;
};

int readMemory(GifFileType* gif, GifByteType* to, int n) {
  auto& m = *static_cast<MemoryGif*>(gif->UserData);
  const size_t take = std::min(size_t(n), m.bytes->size() - m.at);
  std::memcpy(to, m.bytes->data() + m.at, take);
  m.at += take;
  return int(take);
}

// giflib's reading of every image's indices (top-down), one after the
// other; empty when it fails.
Pixels giflibIndices(const Bytes& gif) {
  MemoryGif memory{&gif};
  int error = 0;
  GifFileType* g = DGifOpen(&memory, readMemory, &error);
  if (!g) return {};
  Pixels out;
  if (DGifSlurp(g) == GIF_OK)
    for (int i = 0; i < g->ImageCount; ++i) {
      const SavedImage& image = g->SavedImages[i];
      out.insert(out.end(), image.RasterBits,
                 image.RasterBits + size_t(image.ImageDesc.Width) * size_t(image.ImageDesc.Height));
    }
  DGifCloseFile(g, &error);
  return out;
}

Pixels filterIndices(const Bytes& gif) {
  TempFile file(gif);
  try {
    return pellgif::readPage(file.path(), 1).indices;
  } catch (const std::exception&) {
    return {};
  }
}

std::string runCapture(const std::string& command) {
  std::string out;
  if (FILE* pipe = popen(command.c_str(), "r")) {
    char buffer[65536];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
    if (pclose(pipe) != 0) out.clear();
  }
  return out;
}

bool havePillow() { return !runCapture("/usr/bin/python3 -c 'import PIL' && echo y").empty(); }

// Pillow's reading of each file's first image as indices, concatenated,
// from one run of Python.
Pixels pillowIndices(const std::vector<std::filesystem::path>& paths) {
  std::string command =
      "/usr/bin/python3 -c \"import sys; from PIL import Image; "
      "[sys.stdout.buffer.write(Image.open(p).tobytes()) for p in sys.argv[1:]]\"";
  for (const auto& p : paths) command += " '" + p.string() + "'";
  const std::string out = runCapture(command + " 2>/dev/null");
  return Pixels(out.begin(), out.end());
}

// The rows of an image in interlaced order.
Pixels interlacedOrder(const Pixels& pixels, int width, int height) {
  Pixels out;
  const int starts[4] = {0, 4, 2, 1}, steps[4] = {8, 8, 4, 2};
  for (int pass = 0; pass < 4; ++pass)
    for (int y = starts[pass]; y < height; y += steps[pass])
      out.insert(out.end(), pixels.begin() + long(y) * width, pixels.begin() + long(y + 1) * width);
  return out;
}

TEST(SmallCodeSize, SmallestCodeSizeOfIndices) {
  struct Case {
    Pixels indices;
    int depth, expected;
  };
  const Case cases[] = {
      {{}, 8, 2},
      {{0, 0, 0}, 8, 2},
      {{1}, 1, 2},
      {{3, 2}, 8, 2},
      {{4}, 8, 3},
      {{0, 0, 0, 0, 0, 0, 0, 0, 0, 63}, 8, 6},
      {{64, 0, 0, 0, 0, 0, 0, 0, 0}, 8, 7},
      {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 255}, 8, 8},
      {{200}, 6, 4},  // cut to the low 6 bits, as a save cuts it: 8
      {{255}, 3, 3},
      {{255}, 12, 8},  // depths beyond 8 are taken as 8
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.indices) + " at depth " + std::to_string(c.depth));
    EXPECT_EQ(lzwSmallestCodeSize(c.indices.data(), c.indices.size(), c.depth), c.expected);
  }
}

// Every depth 1..8, every largest index 1..depth bits, three kinds of
// pixels, both row orders, plain and flexible: the code size written is
// the smallest that holds the indices, the data is what the planner's
// measure says, giflib and the filter read the indices back (Pillow too,
// all at once at the end), and a page whose largest index needs its whole
// depth is written exactly as without the flag.
TEST(SmallCodeSize, EveryDecoderReadsTheIndicesAtEveryDepthAndCodeSize) {
  constexpr int kWidth = 97, kHeight = 61;
  auto measure = std::make_unique<LzwMeasure>();
  auto flexible = std::make_unique<LzwFlexible>();
  std::vector<std::unique_ptr<TempFile>> forPillow;
  Pixels pillowExpected;
  int smaller = 0;
  for (int depth = 1; depth <= 8; ++depth)
    for (int used = 1; used <= depth; ++used)
      for (int kind = 0; kind < 3; ++kind)
        for (uint32_t options : {0u, uint32_t(GIF_OPT_INTERLACE), uint32_t(GIF_OPT_FLEXIBLE_LZW),
                                 uint32_t(GIF_OPT_INTERLACE | GIF_OPT_FLEXIBLE_LZW)}) {
          SCOPED_TRACE("depth " + std::to_string(depth) + ", indices of " + std::to_string(used) +
                       " bits, kind " + std::to_string(kind) + ", options " +
                       std::to_string(options));
          Host h;
          h.width = kWidth;
          h.height = kHeight;
          h.bits = depth;
          h.pixels = makePixels(kind, used, kWidth, kHeight, uint32_t(depth * 31 + used));
          const int live = filterLiveCount();
          TempFile flagged, unflagged;
          ASSERT_EQ(saveWith(h, flagged, options | GIF_OPT_SMALL_CODE_SIZE), GIF_OK);
          ASSERT_EQ(saveWith(h, unflagged, options), GIF_OK);
          EXPECT_EQ(filterLiveCount(), live);
          const Bytes small = flagged.read(), full = unflagged.read();
          const size_t at = lastCodeSizeAt(small);
          ASSERT_GT(at, 0u);
          const int expected = std::max(used, 2);
          EXPECT_EQ(small[at], expected);
          EXPECT_EQ(full[at], std::max(depth, 2));
          // Everything before the code size is as without the flag.
          EXPECT_EQ(Bytes(small.begin(), small.begin() + long(at)),
                    Bytes(full.begin(), full.begin() + long(at)));
          if (expected == std::max(depth, 2)) {
            EXPECT_EQ(small, full);
          }
          if (small.size() < full.size()) ++smaller;
          // The planner's measure counts the data the save wrote.
          const Pixels order =
              (options & GIF_OPT_INTERLACE) ? interlacedOrder(h.pixels, kWidth, kHeight) : h.pixels;
          int32_t codeSize = 0;
          const int64_t data = lzwMeasureImageSmallCode(
              measure.get(), (options & GIF_OPT_FLEXIBLE_LZW) ? flexible.get() : nullptr,
              order.data(), kWidth, kHeight, depth, &codeSize);
          EXPECT_EQ(codeSize, expected);
          EXPECT_EQ(data, int64_t(small.size() - at - 1 - 2));
          EXPECT_EQ(giflibIndices(small), h.pixels);
          EXPECT_EQ(filterIndices(small), h.pixels);
          if (kind == 1 && !(options & GIF_OPT_FLEXIBLE_LZW)) {
            forPillow.push_back(std::make_unique<TempFile>(small));
            pillowExpected.insert(pillowExpected.end(), h.pixels.begin(), h.pixels.end());
          }
        }
  EXPECT_GT(smaller, 0);
  if (!havePillow()) GTEST_SKIP() << "Pillow is not installed";
  std::vector<std::filesystem::path> paths;
  for (const auto& f : forPillow) paths.push_back(f->path());
  EXPECT_EQ(pillowIndices(paths), pillowExpected);
}

// Pages appended with the kept append under the flag or without it, in a
// mix: the same bytes as appends one by one, nothing held afterwards, and
// the file reads back page by page.
TEST(SmallCodeSize, KeptAppendGivesTheBytesOfAppendsOneByOne) {
  const uint32_t flags[] = {GIF_OPT_SMALL_CODE_SIZE, 0,
                            GIF_OPT_SMALL_CODE_SIZE | GIF_OPT_FLEXIBLE_LZW, GIF_OPT_SMALL_CODE_SIZE,
                            GIF_OPT_FLEXIBLE_LZW};
  const int live = filterLiveCount();
  TempFile kept, alone;
  FileContext context{};
  Pixels all;
  for (int page = 0; page < 5; ++page) {
    SCOPED_TRACE(page);
    Host h;
    h.width = 80;
    h.height = 50;
    h.pixels = makePixels(page % 3, 3 + page, 80, 50, uint32_t(page));
    all.insert(all.end(), h.pixels.begin(), h.pixels.end());
    const uint32_t append = page > 0 ? GIF_SAVE_APPEND : 0;
    ASSERT_EQ(saveWith(h, kept, flags[page] | GIF_OPT_KEEP_APPEND, append, &context), GIF_OK);
    ASSERT_EQ(saveWith(h, alone, flags[page], append), GIF_OK);
  }
  fltFreeData(context.filterData, 0);
  EXPECT_EQ(filterLiveCount(), live);
  const Bytes bytes = kept.read();
  EXPECT_EQ(bytes, alone.read());
  EXPECT_EQ(giflibIndices(bytes), all);
}

// A host that stops the image: the page's own code size and no data, as
// without the flag's gathering; refused allocations leave the file as it
// was; short writes fail; nothing is held after any of them.
TEST(SmallCodeSize, StoppedHostsFailedAllocationsAndWritesLeaveNothingBehind) {
  Host h;
  h.width = 64;
  h.height = 64;
  h.pixels = makePixels(1, 5, 64, 64, 3);
  {
    h.failAt = 10;
    TempFile file;
    const int live = filterLiveCount();
    EXPECT_EQ(saveWith(h, file, GIF_OPT_SMALL_CODE_SIZE), 0);
    EXPECT_EQ(filterLiveCount(), live);
    const Bytes written = file.read();
    ASSERT_GE(written.size(), 3u);
    EXPECT_EQ(written[written.size() - 3], 8);
    EXPECT_EQ(Bytes(written.end() - 2, written.end()), (Bytes{0x00, 0x3B}));
    h.failAt = -1;
  }
  TempFile first;
  ASSERT_EQ(saveWith(h, first, 0), GIF_OK);
  const Bytes old = first.read();
  for (uint32_t options : {uint32_t(GIF_OPT_SMALL_CODE_SIZE),
                           uint32_t(GIF_OPT_SMALL_CODE_SIZE | GIF_OPT_FLEXIBLE_LZW)})
    for (uint32_t saveFlags : {0u, uint32_t(GIF_SAVE_APPEND)}) {
      SCOPED_TRACE(std::string(saveFlags ? "append" : "new") +
                   (options & GIF_OPT_FLEXIBLE_LZW ? ", flexible" : ""));
      const int live = filterLiveCount();
      for (int64_t n = 1;; ++n) {
        SCOPED_TRACE(n);
        TempFile file(old);
        int32_t status;
        {
          FaultScope faults;
          kernFaultAllocation(n);
          status = saveWith(h, file, options, saveFlags);
        }
        EXPECT_EQ(filterLiveCount(), live);
        EXPECT_EQ(kernOpenFileCount(), 0);
        if (status == GIF_OK) break;
        EXPECT_EQ(status, GIF_E_NOMEM);
        EXPECT_EQ(file.read(), old);
      }
      for (int64_t limit = 0; limit < int64_t(old.size()) * 2; limit += 61) {
        SCOPED_TRACE(limit);
        TempFile file(old);
        int32_t status;
        {
          FaultScope faults;
          kernFaultWriteLimit(limit);
          status = saveWith(h, file, options, saveFlags);
        }
        EXPECT_EQ(filterLiveCount(), live);
        EXPECT_EQ(kernOpenFileCount(), 0);
        if (status != GIF_OK) {
          EXPECT_EQ(status, GIF_E_WRITE);
        }
      }
    }
}

// The C++ layer's option: the same file as the filter's flag.
TEST(SmallCodeSize, SaveOptionsAskForIt) {
  Page page;
  page.width = 40;
  page.height = 30;
  page.indices = makePixels(2, 4, 40, 30, 9);
  for (int i = 0; i < 256; ++i)
    page.palette.push_back({uint8_t(i), uint8_t(i * 3), uint8_t(i * 7)});
  TempFile small, full;
  SaveOptions options;
  options.bitsPerPixel = 8;
  ASSERT_EQ(trySavePage(full.path(), page, options), GIF_OK);
  options.smallCodeSize = true;
  ASSERT_EQ(trySavePage(small.path(), page, options), GIF_OK);
  const Bytes bytes = small.read();
  const size_t at = lastCodeSizeAt(bytes);
  ASSERT_GT(at, 0u);
  EXPECT_EQ(bytes[at], 4);
  EXPECT_EQ(full.read()[at], 8);
  EXPECT_LT(bytes.size(), full.read().size());
  EXPECT_EQ(readPage(small.path(), 1).indices, page.indices);
}

}  // namespace
}  // namespace pellgif::test
