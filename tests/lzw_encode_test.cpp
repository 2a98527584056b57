// The LZW encoder on its own: exact code streams of small images, the
// row order it asks the host for (sequential, interlaced, bottom-up), the
// Clear code policy and sub-block sizes of a large random image checked by
// reading the codes back, and a host that stops the image.
#include "lzw_encode.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "gif.h"
#include "gif_builder.h"
#include "test_util.h"

namespace pellgif::test {
namespace {

// An 8-bit index image served row by row; records the rows asked for.
struct RowSource {
  // `pixels` must hold `width` * `height` bytes, because getRow copies `width` bytes starting at
  // `rowIndex` * `width` without a check of its own.
  int width = 1, height = 1;
  std::vector<uint8_t> pixels;  // row-major, bitmap row order
  // Doubles as the count of rows served, which getRow compares with `failAt`, so a source used for
  // a second image has to clear it first.
  std::vector<int> asked;
  int failAt = -1;  // the nth call (from 0) returns 0
};

// The row callback the encoder calls through `saveGetRow`. The RowSource travels as an integer in
// `param1`, the slot where encode passes its address. Rows are looked up by bitmap index, so any
// interlacing or flipping must already be in the `rowIndex` the encoder asks for.
int32_t getRow(BitmapRecord*, BitmapRecord*, uint8_t* row, int32_t rowIndex, int32_t, uint32_t,
               uintptr_t param1, uintptr_t, PaletteInfo*) {
  auto& s = *reinterpret_cast<RowSource*>(param1);
  // A refused call is not recorded, so the count stays at `failAt` and a further call would be
  // refused too. With `failAt` 2, two rows are served and the third request gets 0; -1 never
  // matches a count.
  if (int(s.asked.size()) == s.failAt) return 0;
  s.asked.push_back(rowIndex);
  std::memcpy(row, &s.pixels[size_t(rowIndex) * size_t(s.width)], size_t(s.width));
  return 1;
}

struct Encoded {
  int32_t status;
  Bytes data;  // the sub-blocks as written
};

// Runs the encoder over `src` into a fresh temporary file and returns its status with the bytes
// written. The bitmap has no row padding: `bytesPerLine` equals `width`, which is also the size of
// the row buffer.
Encoded encode(RowSource& src, int minCodeSize, bool interlaced = false, bool bottomUp = false) {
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
  std::vector<int32_t> hash(kLzwHashSize), codes(kLzwHashSize);
  LzwEncoder e{};
  e.maxCodeSize = kLzwMaxCodeSize;
  e.tableLimit = kLzwTableLimit;
  e.hashSize = kLzwHashSize;
  Encoded out;
  // The encoder takes the width of the first codes, one bit more than the minimum code size: 3
  // bits for m = 2, the same width readCodes starts from.
  out.status =
      lzwEncodeImage(&e, minCodeSize + 1, &request, file, &bitmap, &bitmap, row.data(), 0,
                     reinterpret_cast<uintptr_t>(&src), 0, hash.data(), codes.data(), &palette);
  // Closed before the file is read back, since TempFile reads it through a stream of its own.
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

// Takes bare code bytes, with the sub-block lengths already stripped. Codes are unpacked from the
// low bits up, and the table is rebuilt one entry behind the encoder. Without an End code it
// returns whatever was read, so a caller that cares checks `codes.back()`.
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
        // The Clear that opens the stream is left out, as it says nothing about how full the table
        // was.
        if (r.codes.size() > 1) r.nextAtClear.push_back(next);
        width = m + 1;
        next = clear + 2;
        // The first code after a Clear has no predecessor, so it defines no entry.
        prev = -1;
        continue;
      }
      std::vector<uint8_t> s;
      if (code < next) {
        s = table[size_t(code)];
      } else {
        // The code is the very entry about to be defined: the previous string plus its own first
        // index. Four pixels of colour 0 reach this at once, with 0 followed by 6 while `next` is
        // still 6, which gives {0, 0}.
        s = table[size_t(prev)];
        s.push_back(table[size_t(prev)][0]);
      }
      // Once all 4096 entries exist, codes are still read, at 12 bits, but nothing more is defined
      // until a Clear.
      if (prev >= 0 && next < 4096) {
        table[size_t(next)] = table[size_t(prev)];
        table[size_t(next)].push_back(s[0]);
        ++next;
        // The width grows as soon as the next free code no longer fits: for m = 2, defining entry
        // 7 makes `next` 8 and the following code is 4 bits wide.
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
  // The first stream is 4, 0, 6, 0 in 3 bits each, then End (5) in 4 bits: 16 bits, low bits
  // first, make 0x84 0x51. The second is 4, 3, 5 in 3 bits each, 9 bits spilling into a second
  // byte. The leading 0x02 is the sub-block length; neither a code size byte nor a terminator is
  // expected here.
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
  // Interlacing takes rows 0, 8, ... then 4, 12, ... then 2, 6, ... then the odd ones. Bottom-up
  // mirrors that order: of 4 rows, 0, 2, 1, 3 become 3, 1, 2, 0.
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
    // Neighbouring rows differ, but the pattern repeats every 4 rows, so only `asked` tells row 0
    // from row 4.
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
    // The mask keeps indices below the Clear code, 1 << m. The fixed seed makes the same image on
    // each run.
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
    // Only the last sub-block may be shorter than 254 bytes.
    for (size_t i = 0; i + 1 < sizes.size(); ++i) ASSERT_EQ(sizes[i], 254) << i;
    ASSERT_GE(sizes.back(), 1);
    const CodeReader r = readCodes(data, m);
    EXPECT_EQ(r.codes.front(), 1 << m);
    EXPECT_EQ(r.codes.back(), (1 << m) + 1);
    EXPECT_FALSE(r.nextAtClear.empty());
    // A Clear sent while codes were still free would show a smaller number here.
    for (int next : r.nextAtClear) EXPECT_EQ(next, 4096);
    EXPECT_EQ(r.pixels, src.pixels);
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
    // The 0 returned by getRow comes back as the status.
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
  // Building the scope resets the faults, so the limit has to be set after it; its destructor
  // lifts the limit for later tests.
  FaultScope scope;
  kernFaultWriteLimit(300);
  EXPECT_EQ(encode(src, 8).status, GIF_E_WRITE);
}

}  // namespace
}  // namespace pellgif::test
