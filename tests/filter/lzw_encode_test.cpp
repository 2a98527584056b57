// The LZW encoder on its own: exact code streams of small images, the
// row order it asks the host for (sequential, interlaced, bottom-up), the
// Clear code policy and sub-block sizes of a large random image checked by
// reading the codes back, a host that stops the image, and the bytes of
// images rich in runs and repeats against a plain encoder that searches
// the hashed string table for every pixel. The size-only runs the
// optimizer measures pages with: the bytes a save writes, and the choice
// between a pixel's value and an alternative against the plain encoder.
#include "lzw_encode.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "gif.h"
#include "gif_builder.h"
#include "test_util.h"

namespace pellgif::test {
namespace {

// An 8-bit index image served row by row; records the rows asked for.
struct RowSource {
  int width = 1, height = 1;
  std::vector<uint8_t> pixels;  // row-major, bitmap row order
  std::vector<int> asked;
  int failAt = -1;  // the nth call (from 0) returns 0
};

int32_t getRow(BitmapRecord*, BitmapRecord*, uint8_t* row, int32_t rowIndex, int32_t, uint32_t,
               uintptr_t param1, uintptr_t, PaletteInfo*) {
  auto& s = *reinterpret_cast<RowSource*>(param1);
  if (int(s.asked.size()) == s.failAt) return 0;
  s.asked.push_back(rowIndex);
  std::memcpy(row, &s.pixels[size_t(rowIndex) * size_t(s.width)], size_t(s.width));
  return 1;
}

struct Encoded {
  int32_t status;
  Bytes data;  // the sub-blocks as written
};

// Tables an encoder may be handed again and again, as a kept append does.
struct SharedTables {
  std::vector<int32_t> hash = std::vector<int32_t>(kLzwHashSize);
  std::unique_ptr<LzwStringTable> strings = std::make_unique<LzwStringTable>();  // zeroed
};

Encoded encode(RowSource& src, int minCodeSize, bool interlaced = false, bool bottomUp = false,
               SharedTables* shared = nullptr) {
  TempFile f;
  int32_t file = kernOpenFile(f.name(), KERN_OPEN_READWRITE, KERN_PERM_WRITE);
  EXPECT_NE(file, -1);
  BitmapRecord bitmap{};
  bitmap.width = src.width;
  bitmap.height = src.height;
  bitmap.bitsPerPixel = 8;
  bitmap.bytesPerLine = src.width;
  bitmap.rowOrder = bottomUp ? KERN_ROWS_BOTTOM_UP : KERN_ROWS_TOP_DOWN;
  FileOptions options{};
  options.flags = interlaced ? GIF_OPT_INTERLACE : 0;
  PaletteInfo palette{};
  SaveRequest request{};
  request.options = &options;
  request.saveGetRow = getRow;
  std::vector<uint8_t> row(size_t(src.width));
  // Tables left full of junk, as a block from an allocator may be.
  std::vector<int32_t> hash(kLzwHashSize, 0x5A5A5A5A);
  auto strings = std::make_unique<LzwStringTable>();
  std::memset(strings.get(), 0xA5, sizeof(LzwStringTable));
  LzwEncoder e{};
  e.maxCodeSize = kLzwMaxCodeSize;
  e.tableLimit = kLzwMaxCodes;
  e.hashSize = kLzwHashSize;
  Encoded out;
  out.status = lzwEncodeImage(&e, minCodeSize + 1, &request, file, &bitmap, &bitmap, row.data(), 0,
                              reinterpret_cast<uintptr_t>(&src), 0,
                              shared ? shared->hash.data() : hash.data(),
                              shared ? shared->strings.get() : strings.get(), &palette);
  kernCloseFile(file);
  out.data = f.read();
  return out;
}

// Reads the codes back as a decoder would: widths, and where Clears fall.
struct CodeReader {
  std::vector<int> codes;
  std::vector<int> nextAtClear;  // the next free code when each Clear after the first came
  std::vector<uint8_t> pixels;
};

CodeReader readCodes(const Bytes& data, int m) {
  CodeReader r;
  const int clear = 1 << m, end = clear + 1;
  int width = m + 1, next = clear + 2, prev = -1;
  std::vector<std::vector<uint8_t>> table(4096);
  for (int i = 0; i < clear; ++i) table[size_t(i)] = {uint8_t(i)};
  uint64_t bits = 0;
  int count = 0;
  for (uint8_t byte : data) {
    bits |= uint64_t(byte) << count;
    count += 8;
    while (count >= width) {
      const int code = int(bits & ((1u << width) - 1));
      bits >>= width;
      count -= width;
      r.codes.push_back(code);
      if (code == end) return r;
      if (code == clear) {
        if (r.codes.size() > 1) r.nextAtClear.push_back(next);
        width = m + 1;
        next = clear + 2;
        prev = -1;
        continue;
      }
      std::vector<uint8_t> s;
      if (code < next) {
        s = table[size_t(code)];
      } else {
        s = table[size_t(prev)];
        s.push_back(table[size_t(prev)][0]);
      }
      if (prev >= 0 && next < 4096) {
        table[size_t(next)] = table[size_t(prev)];
        table[size_t(next)].push_back(s[0]);
        ++next;
        if (next == (1 << width) && width < 12) ++width;
      }
      r.pixels.insert(r.pixels.end(), s.begin(), s.end());
      prev = code;
    }
  }
  return r;
}

TEST(LzwEncode, SmallImagesGiveExactBytes) {
  struct Case {
    const char* name;
    int width, height, m;
    std::vector<uint8_t> pixels;
    Bytes want;
  };
  const std::vector<Case> cases = {
      {"2 x 2 of colour 0", 2, 2, 2, {0, 0, 0, 0}, {0x02, 0x84, 0x51}},
      {"1 x 1 of colour 3", 1, 1, 2, {3}, {0x02, 0x5C, 0x01}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RowSource src{c.width, c.height, c.pixels, {}, -1};
    Encoded e = encode(src, c.m);
    EXPECT_EQ(e.status, GIF_OK);
    EXPECT_EQ(e.data, c.want);
  }
}

TEST(LzwEncode, RowOrder) {
  struct Case {
    const char* name;
    int height;
    bool interlaced, bottomUp;
    std::vector<int> rows;
  };
  const std::vector<Case> cases = {
      {"sequential", 3, false, false, {0, 1, 2}},
      {"bottom-up", 3, false, true, {2, 1, 0}},
      {"interlaced 10", 10, true, false, {0, 8, 4, 2, 6, 1, 3, 5, 7, 9}},
      {"interlaced 1", 1, true, false, {0}},
      {"interlaced 2", 2, true, false, {0, 1}},
      {"interlaced 5", 5, true, false, {0, 4, 2, 1, 3}},
      {"interlaced bottom-up 4", 4, true, true, {3, 1, 2, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RowSource src;
    src.width = 3;
    src.height = c.height;
    src.pixels.resize(size_t(3 * c.height));
    for (size_t i = 0; i < src.pixels.size(); ++i) src.pixels[i] = uint8_t(i % 4);
    Encoded e = encode(src, 2, c.interlaced, c.bottomUp);
    EXPECT_EQ(e.status, GIF_OK);
    EXPECT_EQ(src.asked, c.rows);
    // The stream holds the rows in the order they were fetched.
    Bytes data;
    for (size_t at = 0; at < e.data.size(); at += size_t(e.data[at]) + 1)
      data.insert(data.end(), e.data.begin() + long(at) + 1,
                  e.data.begin() + long(at) + 1 + e.data[at]);
    std::vector<uint8_t> want;
    for (int r : c.rows)
      want.insert(want.end(), src.pixels.begin() + 3 * r, src.pixels.begin() + 3 * r + 3);
    EXPECT_EQ(readCodes(data, 2).pixels, want);
  }
}

TEST(LzwEncode, RandomImageClearsOnlyWhenFullInFullSubBlocks) {
  for (int m : {8, 5, 2}) {
    SCOPED_TRACE(m);
    RowSource src;
    src.width = 301;
    src.height = 233;
    std::mt19937 rng{uint32_t(m)};
    src.pixels.resize(size_t(src.width * src.height));
    for (auto& p : src.pixels) p = uint8_t(rng() & ((1u << m) - 1));
    Encoded e = encode(src, m);
    ASSERT_EQ(e.status, GIF_OK);
    Bytes data;
    size_t at = 0;
    std::vector<int> sizes;
    while (at < e.data.size()) {
      sizes.push_back(e.data[at]);
      data.insert(data.end(), e.data.begin() + long(at) + 1,
                  e.data.begin() + long(at) + 1 + e.data[at]);
      at += size_t(e.data[at]) + 1;
    }
    ASSERT_EQ(at, e.data.size());
    for (size_t i = 0; i + 1 < sizes.size(); ++i) ASSERT_EQ(sizes[i], 254) << i;
    ASSERT_GE(sizes.back(), 1);
    const CodeReader r = readCodes(data, m);
    EXPECT_EQ(r.codes.front(), 1 << m);
    EXPECT_EQ(r.codes.back(), (1 << m) + 1);
    EXPECT_FALSE(r.nextAtClear.empty());
    for (int next : r.nextAtClear) EXPECT_EQ(next, 4096);
    EXPECT_EQ(r.pixels, src.pixels);
  }
}

// The encoding by the book, one hash search per pixel; the encoder's own
// shortcuts must give the same bytes. Counts the searches for key 0 (the
// run of two 0s) that failed after a new string had taken its slot, which
// drops that string from the table until the next Clear. With `free`, each
// pixel marked there may also be `alternative`: the alternative is taken
// when it goes on with the string, else the pixel's own value when that
// does, else a new string starts with the alternative.
struct PlainEncoding {
  Bytes data;  // the sub-blocks
  int keyZeroSearchedAfterDrop = 0;
  std::vector<uint8_t> pixels;  // as encoded, with the choices made
};

PlainEncoding plainEncode(std::vector<uint8_t> pixels, int m,
                          const std::vector<uint8_t>* free = nullptr, uint8_t alternative = 0) {
  PlainEncoding out;
  const int clear = 1 << m, end = clear + 1, hashSize = 5003;
  std::vector<int32_t> keys(size_t(hashSize), -1), codes(size_t(hashSize), 0);
  int width = m + 1, next = clear + 2, maxCode = (1 << width) - 1;
  bool clearPending = false;
  uint32_t bits = 0;
  int count = 0;
  Bytes block;
  bool dropped = false;  // key 0's slot was taken since the last Clear
  auto put = [&](int code) {
    bits |= uint32_t(code) << count;
    count += width;
    for (; count >= 8; count -= 8, bits >>= 8) {
      block.push_back(uint8_t(bits));
      if (block.size() == 254) {
        out.data.push_back(254);
        out.data.insert(out.data.end(), block.begin(), block.end());
        block.clear();
      }
    }
    if (next > maxCode || clearPending) {
      if (clearPending) {
        width = m + 1;
        clearPending = false;
      } else {
        ++width;
      }
      maxCode = width == 12 ? 4096 : (1 << width) - 1;
    }
  };
  // Whether prefix, c is in the table; `i` is its slot, or where the
  // search stopped.
  auto search = [&](int prefix, int c, int& i) {
    const int key = (c << 12) + prefix;
    i = (c << 4) ^ prefix;
    if (keys[size_t(i)] == key) return true;
    if (keys[size_t(i)] < 0) return false;
    const int step = i == 0 ? 1 : hashSize - i;
    for (;;) {
      i -= step;
      if (i < 0) i += hashSize;
      if (keys[size_t(i)] == key) return true;
      if (keys[size_t(i)] <= 0) return false;
    }
  };
  put(clear);
  if (free && (*free)[0]) pixels[0] = alternative;
  int prefix = pixels[0];
  for (size_t at = 1; at < pixels.size(); ++at) {
    int c = pixels[at];
    int i = 0;
    bool found = false;
    if (free && (*free)[at]) {
      int own = 0;
      if (search(prefix, alternative, i)) {
        found = true;
        pixels[at] = alternative;
      } else if (search(prefix, c, own)) {
        found = true;
        i = own;
      } else {
        c = pixels[at] = alternative;
      }
    } else {
      found = search(prefix, c, i);
    }
    const int key = (c << 12) + prefix;
    if (found) {
      prefix = codes[size_t(i)];
      continue;
    }
    if (key == 0 && dropped) ++out.keyZeroSearchedAfterDrop;
    put(prefix);
    prefix = c;
    if (next < 4096) {
      if (keys[size_t(i)] == 0) dropped = true;
      codes[size_t(i)] = next++;
      keys[size_t(i)] = key;
    } else {
      std::fill(keys.begin(), keys.end(), -1);
      dropped = false;
      next = clear + 2;
      clearPending = true;
      put(clear);
    }
  }
  put(prefix);
  put(end);
  if (count > 0) block.push_back(uint8_t(bits));
  if (!block.empty()) {
    out.data.push_back(uint8_t(block.size()));
    out.data.insert(out.data.end(), block.begin(), block.end());
  }
  out.pixels = std::move(pixels);
  return out;
}

TEST(LzwEncode, RunsAndRepeatsGiveThePlainEncodersBytes) {
  struct Case {
    const char* name;
    int width, height, m;
    std::function<uint8_t(int x, int y, std::mt19937& rng)> pixel;
    bool dropsKeyZero;  // the two 0s are dropped and searched for again
  };
  auto zerosAndNoise = [](uint32_t zeroTenths, uint32_t values) {
    return [=](int, int, std::mt19937& rng) {
      return rng() % 10 < zeroTenths ? 0 : int(rng() % values);
    };
  };
  const std::vector<Case> cases = {
      {"one colour 0, table filled", 997, 331, 8, [](int, int, std::mt19937&) { return 0; }, false},
      {"one colour 0 at 2 bits", 997, 331, 2, [](int, int, std::mt19937&) { return 0; }, false},
      {"bands of 8 colours", 640, 97, 8, [](int x, int, std::mt19937&) { return (x / 90) * 31; },
       false},
      {"runs across row ends", 13, 700, 4,
       [](int x, int y, std::mt19937&) { return ((y * 13 + x) / 300) % 16; }, false},
      {"dither, 2 values", 501, 203, 2, [](int x, int y, std::mt19937&) { return (x + y) & 1; },
       false},
      {"2 bits, random runs", 733, 211, 2,
       [](int x, int, std::mt19937& rng) { return x % 37 < 30 ? 0 : int(rng() % 4); }, false},
      {"8 bits, mostly 0 with noise", 811, 257, 8,
       [](int, int, std::mt19937& rng) { return rng() % 3 ? 0 : int(rng() % 40); }, false},
      {"8 bits, long runs of random length", 1201, 301, 8,
       [](int x, int y, std::mt19937& rng) {
         return (x / 150 + y / 7) % 3 ? int((x / 150) * 17 + (y / 7)) & 0xFF : int(rng() & 0xFF);
       },
       false},
      {"2 bits, 0 in 3 of 10 among noise", 500, 400, 2, zerosAndNoise(3, 4), true},
      {"2 bits, rows of 0s and 1s between rows of 1 to 3", 301, 400, 2,
       [](int, int y, std::mt19937& rng) {
         return y % 4 < 2 ? int(rng() % 2) : int(1 + rng() % 3);
       },
       true},
      {"8 bits, 0 in 2 of 10 among noise", 500, 400, 8, zerosAndNoise(2, 256), true},
      {"5 bits, runs and noise", 300, 300, 5,
       [](int x, int y, std::mt19937& rng) { return (x * y) % 11 < 8 ? 3 : int(rng() % 32); },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RowSource src;
    src.width = c.width;
    src.height = c.height;
    std::mt19937 rng{0};
    for (int y = 0; y < c.height; ++y)
      for (int x = 0; x < c.width; ++x) src.pixels.push_back(uint8_t(c.pixel(x, y, rng)));
    const PlainEncoding want = plainEncode(src.pixels, c.m);
    if (c.dropsKeyZero) {
      EXPECT_GT(want.keyZeroSearchedAfterDrop, 0);
    }
    Encoded e = encode(src, c.m);
    EXPECT_EQ(e.status, GIF_OK);
    EXPECT_EQ(e.data, want.data);
  }
}

TEST(LzwEncode, EveryDepthAndRowOrderGivesThePlainEncodersBytes) {
  // Random, photo-like (a smooth field with noise, few repeats) and flat
  // (large blocks of one value) images; the plain encoder gets the pixels
  // in the order the rows are fetched.
  const struct {
    const char* name;
    std::function<int(int x, int y, std::mt19937& rng)> pixel;
  } kinds[] = {
      {"random", [](int, int, std::mt19937& rng) { return int(rng() & 0xFF); }},
      {"photo-like",
       [](int x, int y, std::mt19937& rng) { return (x * 3 + y * 5) / 4 + int(rng() % 9); }},
      {"flat", [](int x, int y, std::mt19937&) { return (x / 37) * 7 + (y / 29) * 13; }},
  };
  const struct {
    const char* name;
    bool interlaced, bottomUp;
  } orders[] = {{"sequential", false, false},
                {"interlaced", true, false},
                {"bottom-up", false, true},
                {"interlaced bottom-up", true, true}};
  const int width = 173, height = 61;
  for (int m = 2; m <= 8; ++m) {
    for (const auto& kind : kinds) {
      RowSource src;
      src.width = width;
      src.height = height;
      std::mt19937 rng{uint32_t(m)};
      for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
          src.pixels.push_back(uint8_t(kind.pixel(x, y, rng) & ((1 << m) - 1)));
      for (const auto& order : orders) {
        SCOPED_TRACE(std::string(kind.name) + ", " + order.name + ", m " + std::to_string(m));
        src.asked.clear();
        Encoded e = encode(src, m, order.interlaced, order.bottomUp);
        ASSERT_EQ(e.status, GIF_OK);
        std::vector<uint8_t> fetched;
        for (int r : src.asked)
          fetched.insert(fetched.end(), src.pixels.begin() + r * width,
                         src.pixels.begin() + (r + 1) * width);
        ASSERT_EQ(fetched.size(), src.pixels.size());
        EXPECT_EQ(e.data, plainEncode(fetched, m).data);
      }
    }
  }
}

TEST(LzwEncode, TablesReusedAcrossImagesGiveThePlainEncodersBytes) {
  // One pair of tables serves images of every depth and size in turn:
  // small ones that place a few strings after large ones that filled the
  // table, the child table between probing runs, an image the host stops.
  // Whatever a run left behind must not reach the next one.
  SharedTables shared;
  std::mt19937 rng{7};
  const struct {
    int m, width, height;
    bool stop;
  } images[] = {{8, 300, 200, false}, {8, 8, 8, false},    {3, 64, 64, false}, {2, 90, 70, false},
                {8, 16, 4, false},    {5, 400, 90, false}, {4, 30, 5, false},  {8, 120, 80, true},
                {6, 33, 17, false},   {2, 5, 3, false},    {7, 64, 64, false}, {1, 50, 40, false},
                {8, 1, 1, false},     {8, 64, 64, false}};
  for (int round = 0; round < 3; ++round) {
    for (const auto& image : images) {
      SCOPED_TRACE("round " + std::to_string(round) + ", m " + std::to_string(image.m) + ", " +
                   std::to_string(image.width) + "x" + std::to_string(image.height));
      const int m = std::max(image.m, 2);
      RowSource src;
      src.width = image.width;
      src.height = image.height;
      // Random in the first round, runs of repeats in the later ones.
      for (int i = 0; i < image.width * image.height; ++i)
        src.pixels.push_back(uint8_t((round == 0       ? rng()
                                      : rng() % 5 == 0 ? rng()
                                                       : i / 7) &
                                     ((1u << image.m) - 1)));
      if (image.stop) src.failAt = image.height / 2;
      Encoded e = encode(src, m, false, false, &shared);
      if (image.stop) {
        EXPECT_EQ(e.status, 0);
        continue;
      }
      ASSERT_EQ(e.status, GIF_OK);
      EXPECT_EQ(e.data, plainEncode(src.pixels, m).data);
    }
  }
}

TEST(LzwEncode, HostStoppingTheImage) {
  RowSource src;
  src.width = 2000;
  src.height = 4;
  std::mt19937 rng(7);
  src.pixels.resize(8000);
  for (auto& p : src.pixels) p = uint8_t(rng());
  for (int failAt : {0, 2}) {
    SCOPED_TRACE(failAt);
    src.asked.clear();
    src.failAt = failAt;
    Encoded e = encode(src, 8);
    EXPECT_EQ(e.status, 0);
    if (failAt == 0) {
      EXPECT_TRUE(e.data.empty());  // not even the Clear code
    } else {
      // Only whole sub-blocks reach the file.
      EXPECT_EQ(e.data.size() % 255, 0u);
      EXPECT_FALSE(e.data.empty());
    }
  }
}

TEST(LzwEncode, FailedWriteIsReported) {
  RowSource src;
  src.width = 500;
  src.height = 20;
  std::mt19937 rng(3);
  src.pixels.resize(10000);
  for (auto& p : src.pixels) p = uint8_t(rng());
  FaultScope scope;
  kernFaultWriteLimit(300);
  EXPECT_EQ(encode(src, 8).status, GIF_E_WRITE);
}

// ---- Sizes only ----------------------------------------------------------

// Pixels of an image made by `pixel` (x, y, a generator), row by row.
std::vector<uint8_t> makePixels(int width, int height,
                                const std::function<int(int, int, std::mt19937&)>& pixel) {
  std::mt19937 rng{1};
  std::vector<uint8_t> pixels;
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) pixels.push_back(uint8_t(pixel(x, y, rng)));
  return pixels;
}

TEST(LzwMeasure, CountsTheBytesASaveWrites) {
  struct Case {
    const char* name;
    int width, height, m;
    std::function<int(int, int, std::mt19937&)> pixel;
  };
  auto zerosAndNoise = [](uint32_t zeroTenths, uint32_t values) {
    return [=](int, int, std::mt19937& rng) {
      return rng() % 10 < zeroTenths ? 0 : int(rng() % values);
    };
  };
  const std::vector<Case> cases = {
      {"1 x 1", 1, 1, 2, [](int, int, std::mt19937&) { return 3; }},
      {"one long row", 3000, 1, 8, [](int, int, std::mt19937& rng) { return int(rng() & 0xFF); }},
      {"one column", 1, 3000, 5, [](int, int, std::mt19937& rng) { return int(rng() & 31); }},
      {"8 bits, random, table filled", 301, 233, 8,
       [](int, int, std::mt19937& rng) { return int(rng() & 0xFF); }},
      {"bands of 8 colours", 640, 97, 8, [](int x, int, std::mt19937&) { return (x / 90) * 31; }},
      {"runs across row ends", 13, 700, 4,
       [](int x, int y, std::mt19937&) { return ((y * 13 + x) / 300) % 16; }},
      {"2 bits, dither", 501, 203, 2, [](int x, int y, std::mt19937&) { return (x + y) & 1; }},
      {"2 bits, 0 in 3 of 10 among noise", 500, 400, 2, zerosAndNoise(3, 4)},
      {"8 bits, 0 in 2 of 10 among noise", 500, 400, 8, zerosAndNoise(2, 256)},
      {"indices beyond 2^m, cut as a save cuts them", 200, 50, 3,
       [](int, int, std::mt19937& rng) { return int(rng() & 0xFF); }},
  };
  // One measure serves every image in turn, twice over, as the optimizer
  // keeps one: what an image leaves in the tables must not reach the next.
  auto measure = std::make_unique<LzwMeasure>();
  for (int round = 0; round < 2; ++round) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + ", round " + std::to_string(round));
      RowSource src;
      src.width = c.width;
      src.height = c.height;
      src.pixels = makePixels(c.width, c.height, c.pixel);
      const Encoded written = encode(src, c.m);
      ASSERT_EQ(written.status, GIF_OK);
      EXPECT_EQ(lzwMeasureImage(measure.get(), src.pixels.data(), c.width, c.height, c.m),
                int64_t(written.data.size()));
    }
  }
}

TEST(LzwMeasure, ImagesWithoutPixelsAndRefusedSizes) {
  auto measure = std::make_unique<LzwMeasure>();
  uint8_t pixel = 0, free = 1;
  // A Clear code and an End code: 6 bits at m = 2, 18 at m = 8, in one
  // sub-block.
  const struct {
    int width, height, m;
    int64_t bytes;
  } cases[] = {{0, 5, 2, 2},      {5, 0, 8, 4},  {-1, 1, 8, -1}, {65536, 1, 8, -1},
               {1, 70000, 8, -1}, {1, 1, 1, -1}, {1, 1, 9, -1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.width) + " x " + std::to_string(c.height) + ", m " +
                 std::to_string(c.m));
    EXPECT_EQ(lzwMeasureImage(measure.get(), &pixel, c.width, c.height, c.m), c.bytes);
    EXPECT_EQ(lzwMeasureImageChoosing(measure.get(), &pixel, &free, 0, c.width, c.height, c.m),
              c.bytes);
  }
}

TEST(LzwMeasure, ChoosingTakesWhatGoesOnWithTheString) {
  struct Case {
    const char* name;
    int width, height, m;
    uint8_t alternative;
    std::function<int(int, int, std::mt19937&)> pixel, free;
    bool dropsKeyZero;  // the two 0s are dropped and searched for again
  };
  const std::vector<Case> cases = {
      {"8 bits, a third free over noise", 300, 200, 8, 255,
       [](int, int, std::mt19937& rng) { return int(rng() % 40); },
       [](int, int, std::mt19937& rng) { return int(rng() % 3 == 0); }, false},
      {"8 bits, free blocks over bands", 400, 120, 8, 17,
       [](int x, int y, std::mt19937&) { return (x / 30 + y / 20) % 9; },
       [](int x, int y, std::mt19937&) { return int((x / 50 + y / 40) % 2); }, false},
      {"8 bits, alternative 0, 0 in 1 of 10 among noise", 500, 400, 8, 0,
       [](int, int, std::mt19937& rng) { return rng() % 10 < 1 ? 0 : int(rng() % 256); },
       [](int, int, std::mt19937& rng) { return int(rng() % 20 == 0); }, true},
      {"8 bits, alternative 1, 0 in 1 of 10 among noise", 500, 400, 8, 1,
       [](int, int, std::mt19937& rng) { return rng() % 10 < 1 ? 0 : int(rng() % 256); },
       [](int, int, std::mt19937& rng) { return int(rng() % 20 < 3); }, true},
      {"2 bits, alternative 0", 500, 400, 2, 0,
       [](int, int, std::mt19937& rng) { return rng() % 10 < 1 ? 0 : int(rng() % 4); },
       [](int, int, std::mt19937& rng) { return int(rng() % 20 == 0); }, true},
      {"4 bits, every pixel free", 90, 70, 4, 9,
       [](int x, int y, std::mt19937&) { return (x * y) % 16; },
       [](int, int, std::mt19937&) { return 1; }, false},
  };
  auto measure = std::make_unique<LzwMeasure>();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<uint8_t> pixels = makePixels(c.width, c.height, c.pixel);
    const std::vector<uint8_t> free = makePixels(c.width, c.height, c.free);
    const PlainEncoding want = plainEncode(pixels, c.m, &free, c.alternative);
    if (c.dropsKeyZero) {
      EXPECT_GT(want.keyZeroSearchedAfterDrop, 0);
    }
    std::vector<uint8_t> chosen = pixels;
    EXPECT_EQ(lzwMeasureImageChoosing(measure.get(), chosen.data(), free.data(), c.alternative,
                                      c.width, c.height, c.m),
              int64_t(want.data.size()));
    EXPECT_EQ(chosen, want.pixels);
    // A save of the pixels as chosen writes those bytes.
    RowSource src;
    src.width = c.width;
    src.height = c.height;
    src.pixels = chosen;
    EXPECT_EQ(encode(src, c.m).data, want.data);
  }
}

}  // namespace
}  // namespace pellgif::test
