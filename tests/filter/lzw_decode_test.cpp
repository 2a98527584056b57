// Tests of the LZW decoder: the code stream rules case by case, and the
// fast decoder against a plain pixel-by-pixel reference decoder (kept
// below) on random, corrupt and real streams.
#include "lzw_decode.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "gif_builder.h"
#include "kernel.h"
#include "test_util.h"
#include "walker.h"

namespace pellgif::test {
namespace {

// ---- The reference decoder -----------------------------------------------
// A straightforward transcription of the decoding algorithm, one pixel per
// step through the stack, reading from bytes in memory, with the rules
// the decoder adds: a code without an entry (m = 12) and a full stack end
// the call with GIF_E_LZW, Clear codes in a row all reset the table, and
// the End code sets the pixels of the line it leaves unwritten to 0.
struct RefDecoder {
  const Bytes* data = nullptr;
  size_t pos = 0;
  int codeSize = 0, minCodeSize = 0, nextCode = 0, codeLimit = 0, firstPixel = 0, prevCode = 0;
  int clearCode = 0, endCode = 0;
  uint8_t buf[280] = {};
  int bitPos = 0, bitCount = 0, outOfData = 0, byteCount = 2, terminatorSeen = 0, startOfRun = 1;
  struct Entry {
    int prefix, suffix;
  };
  std::vector<Entry> table = std::vector<Entry>(4096, Entry{0, 0});
  std::vector<int32_t> stack = std::vector<int32_t>(16384);
  size_t top = 0;

  RefDecoder(const Bytes& bytes, int m) : data(&bytes) {
    codeSize = m + 1;
    minCodeSize = m;
    clearCode = 1 << m;
    endCode = clearCode + 1;
    codeLimit = 2 * clearCode;
    nextCode = clearCode + 2;
    for (int c = 0; c < clearCode && c < 4096; ++c) table[size_t(c)] = {0, c};
  }
  int readByte() { return pos < data->size() ? (*data)[pos++] : -1; }
  int readBlock(uint8_t* to) {
    if (terminatorSeen) return 0;
    int n = readByte();
    if (n < 0) return GIF_E_READ;
    if (n == 0) {
      terminatorSeen = 1;
      return 0;
    }
    for (int i = 0; i < n; ++i) {
      int b = readByte();
      if (b < 0) return GIF_E_READ;
      to[i] = uint8_t(b);
    }
    return n;
  }
  int fill() {
    buf[0] = buf[byteCount - 2];
    buf[1] = buf[byteCount - 1];
    int n = readBlock(buf + 2);
    if (n < 0) n = 0;
    if (n == 0) outOfData = 1;
    bitPos = bitPos + 16 - bitCount;
    byteCount = n + 2;
    bitCount = 8 * byteCount;
    if (bitPos + codeSize < bitCount) return 1;
    if (n == 0) return GIF_E_READ;
    int k = readBlock(buf + byteCount);
    if (k <= 0) return GIF_E_READ;
    byteCount += k;
    bitCount += 8 * k;
    return 1;
  }
  int readCode() {
    if (bitPos + codeSize >= bitCount) {
      if (fill() != 1 && bitPos + codeSize > bitCount) return GIF_E_READ;
    }
    int b = bitPos / 8;
    uint32_t v = buf[b];
    if (bitPos % 8 + codeSize > 8) v |= uint32_t(buf[b + 1]) << 8;
    if (bitPos % 8 + codeSize > 16) v |= uint32_t(buf[b + 2]) << 16;
    int code = int((v >> (bitPos % 8)) & ((1u << codeSize) - 1));
    bitPos += codeSize;
    return code;
  }
  int readRunStart() {
    if (outOfData && bitPos >= bitCount) return GIF_E_FORMAT;
    return readCode();
  }
  bool push(int v) {
    if (top >= stack.size()) return false;
    stack[top++] = v;
    return true;
  }
  int decodeLine(uint8_t* line, int count) {
    for (int i = 0; i < count; ++i) {
      if (top > 0) {
        line[i] = uint8_t(stack[--top]);
        continue;
      }
      int code = readCode();
      if (code < 0) return GIF_E_READ;
      if (code == clearCode || startOfRun) {
        for (int c = 0; c < clearCode && c < 4096; ++c) table[size_t(c)].suffix = c;
        codeSize = minCodeSize + 1;
        codeLimit = 2 * clearCode;
        nextCode = clearCode + 2;
        top = 0;
        int first = code;
        if (!(startOfRun && code != clearCode)) {
          do {
            first = readRunStart();
            if (first < 0) return first;
          } while (first == clearCode);
        }
        firstPixel = prevCode = first;
        line[i] = uint8_t(first);
        startOfRun = 0;
        continue;
      }
      if (code == endCode) {
        for (int j = i; j < count; ++j) line[j] = 0;
        if (terminatorSeen) return 0;
        uint8_t scratch[255];
        for (;;) {
          int n = readBlock(scratch);
          if (n < 0) return GIF_E_READ;
          if (n == 0) return 0;
        }
      }
      int incoming = code, k = code;
      if (code >= nextCode) {
        if (!push(firstPixel)) return GIF_E_LZW;
        incoming = nextCode;
        k = prevCode;
      }
      while (k >= clearCode) {
        if (k >= 4096 || !push(table[size_t(k)].suffix)) return GIF_E_LZW;
        k = table[size_t(k)].prefix;
      }
      firstPixel = table[size_t(k)].suffix;
      if (!push(firstPixel)) return GIF_E_LZW;
      if (nextCode < 4096) {
        table[size_t(nextCode)] = {prevCode, firstPixel};
        ++nextCode;
        if (nextCode >= codeLimit && codeLimit < 4096) {
          ++codeSize;
          codeLimit *= 2;
        }
      }
      prevCode = incoming;
      line[i] = uint8_t(stack[--top]);
    }
    return 0;
  }
};

// ---- The library decoder over a cursor of sub-blocks ---------------------
// The decoder takes its bytes from a block cursor: over the bytes in
// memory, or over a file that holds them.
class CursorDecoder {
 public:
  // `data`: the data sub-blocks (and terminator) as they follow the
  // minimum code size byte.
  // `kept`, when given, are tables left by earlier images with the count
  // of roots they hold, as a caller that keeps them hands them over.
  // `slack`: bytes past each line the decoder may write.
  CursorDecoder(const Bytes& data, int m, LzwDecodeTables* kept = nullptr,
                int32_t* rootsHeld = nullptr, int32_t slack = 0, bool viaFile = false)
      : data_(data), tables_(kept ? kept : own_.get()) {
    if (viaFile) {
      file_ = std::make_unique<TempFile>(data_);
      handle_ = kernOpenFile(file_->name(), KERN_OPEN_READ, KERN_PERM_READ);
      in_ = std::make_unique<BlockCursor>(handle_);
    } else {
      in_ = std::make_unique<BlockCursor>(data_.data(), int64_t(data_.size()));
    }
    // Fresh tables are full of junk: nothing of it may show.
    if (!kept) std::memset(tables_, 0xA5, sizeof(LzwDecodeTables));
    EXPECT_EQ(lzwInitDecoder(decoder_.get(), m, tables_, rootsHeld), 0);
    decoder_->lineSlack = slack;
  }
  ~CursorDecoder() {
    in_.reset();
    if (handle_ != -1) kernCloseFile(handle_);
  }
  int32_t line(uint8_t* out, int32_t count) {
    return lzwDecodeLine(decoder_.get(), tables_, *in_, out, count);
  }
  LzwDecoder& state() { return *decoder_; }
  // The next byte the decoder would take.
  int32_t position() const { return in_->position(); }

 private:
  Bytes data_;
  std::unique_ptr<TempFile> file_;
  int32_t handle_ = -1;
  std::unique_ptr<BlockCursor> in_;
  std::unique_ptr<LzwDecoder> decoder_ = std::make_unique<LzwDecoder>();
  std::unique_ptr<LzwDecodeTables> own_ = std::make_unique<LzwDecodeTables>();
  LzwDecodeTables* tables_;
};

// The sub-blocks of `codes` packed at the decoder's widths.
Bytes codeBlocks(int m, const std::vector<int>& codes, int chunk = 255, bool terminate = true) {
  Bytes b = GifBuilder().lzwCodes(m, codes, chunk, terminate).bytes();
  b.erase(b.begin());  // the minimum code size byte
  return b;
}

constexpr uint8_t kUnwritten = 0xEE;

// Decodes lines of `width` until `lines` are done or a call fails; every
// line starts as kUnwritten. Returns the statuses and the lines.
struct Decoded {
  std::vector<int32_t> statuses;
  std::vector<Bytes> lines;
};
Decoded decodeFile(const Bytes& data, int m, const std::vector<int>& widths) {
  CursorDecoder dec(data, m);
  Decoded out;
  for (int w : widths) {
    Bytes line(size_t(std::max(w, 1)), kUnwritten);
    int32_t s = dec.line(line.data(), w);
    out.statuses.push_back(s);
    out.lines.push_back(line);
    if (s < 0) break;
  }
  return out;
}
// Decodes the same lines with both decoders, one line at a time, and
// stops at the first difference or failure. The pixels of a call that
// fails are no result (the line is not handed on), so only the status of
// that call is compared.
// Decodes `data` line by line beside the reference. With `slack`, the
// bytes past each line may only have been set to 0, and none beyond them.
void expectSameAsReference(const Bytes& data, int m, const std::vector<int>& widths,
                           LzwDecodeTables* kept = nullptr, int32_t* rootsHeld = nullptr,
                           int32_t slack = 0, bool viaFile = false) {
  auto ref = std::make_unique<RefDecoder>(data, m);
  CursorDecoder dec(data, m, kept, rootsHeld, slack, viaFile);
  for (size_t i = 0; i < widths.size(); ++i) {
    Bytes want(size_t(std::max(widths[i], 1) + slack), kUnwritten), got = want;
    int32_t wantStatus = ref->decodeLine(want.data(), widths[i]);
    int32_t gotStatus = dec.line(got.data(), widths[i]);
    ASSERT_EQ(statusName(gotStatus), statusName(wantStatus)) << "line " << i;
    if (wantStatus < 0) return;
    for (size_t k = size_t(std::max(widths[i], 0)); k < got.size(); ++k) {
      ASSERT_TRUE(got[k] == kUnwritten || (got[k] == 0 && k < size_t(widths[i] + slack)))
          << "line " << i << " byte " << k << " past the line: " << int(got[k]);
      got[k] = kUnwritten;
    }
    if (got != want) {
      const size_t x =
          size_t(std::mismatch(got.begin(), got.end(), want.begin()).first - got.begin());
      FAIL() << "line " << i << " pixel " << x << ": got " << int(got[x]) << ", want "
             << int(want[x]);
    }
    if (wantStatus < 0) return;
  }
}

// ---- Code stream rules ----------------------------------------------------

struct StreamCase {
  const char* name;
  int m;
  Bytes data;                     // sub-blocks after the minimum code size
  std::vector<int> widths;        // pixel count of each call
  std::vector<int32_t> statuses;  // result of each call
  std::vector<Bytes> lines;       // pixels of each call (kUnwritten: untouched)
};

constexpr uint8_t U = kUnwritten;

TEST(LzwDecode, CodeStreamRules) {
  // m = 2: Clear 4, End 5, first free code 6, width 3 until code 7 is
  // defined, 4 until code 15.
  std::vector<int> growth{4, 0, 1, 2, 3, 0, 1, 2, 3, 0, 1, 2, 3, 8, 9, 10, 11, 12, 13, 5};
  // Roots r0 .. r11 define 6 + j = (r_j, r_j+1); codes 8 .. 13 then come
  // at 5 bits and decode to two pixels each.
  Bytes growthPixels{0, 1, 2, 3, 0, 1, 2, 3, 0, 1, 2, 3, 2, 3, 3, 0, 0, 1, 1, 2, 2, 3, 3, 0};
  const StreamCase cases[] = {
      {"with a leading Clear",
       8,
       codeBlocks(8, {256, 7, 8, 258, 260, 257}),
       {7},
       {0},
       {{7, 8, 7, 8, 7, 8, 7}}},
      {"without a leading Clear",
       8,
       codeBlocks(8, {7, 8, 258, 260, 257}),
       {7},
       {0},
       {{7, 8, 7, 8, 7, 8, 7}}},
      {"width growth at m = 2", 2, codeBlocks(2, growth), {24}, {0}, {growthPixels}},
      {"code equal to the next free code",
       2,
       codeBlocks(2, {4, 1, 6, 5}),
       {4},
       {0},
       {{1, 1, 1, 0}}},
      {"code above the next free code decodes as the next",
       2,
       codeBlocks(2, {4, 1, 7, 5}),
       {4},
       {0},
       {{1, 1, 1, 0}}},
      {"one-byte sub-blocks", 2, codeBlocks(2, growth, 1), {24}, {0}, {growthPixels}},
      {"string longer than the rest of the line",
       2,
       codeBlocks(2, {4, 1, 2, 6, 8, 5}),
       {3, 3, 3},
       {0, 0, 0},
       {{1, 2, 1}, {2, 1, 2}, {1, 0, 0}}},
      {"End code mid-line sets the rest to 0, later reads fail",
       2,
       codeBlocks(2, {4, 1, 2, 5}),
       {4, 4},
       {0, GIF_E_READ},
       {{1, 2, 0, 0}, {U, U, U, U}}},
      // The End code in the second line, after a string that filled the
      // first: its rest is 0 too, not what the line held before.
      {"End code in a later line",
       2,
       codeBlocks(2, {4, 3, 3, 3, 3, 2, 5}),
       {4, 4},
       {0, 0},
       {{3, 3, 3, 3}, {2, 0, 0, 0}}},
      {"End code as the first code is a pixel", 2, codeBlocks(2, {5, 1, 5}), {2}, {0}, {{5, 1}}},
      {"Clear codes in a row", 2, codeBlocks(2, {4, 4, 4, 1, 6, 5}), {5}, {0}, {{1, 1, 1, 0, 0}}},
      // The End code as a run's first code is a pixel; entry 6 = (5, 1)
      // then walks through entry 5, which no code ever defines: (0, 0).
      {"End code after Clear is a pixel",
       2,
       codeBlocks(2, {4, 5, 1, 6, 5}),
       {5},
       {0},
       {{5, 1, 0, 0, 1}}},
      {"terminator alone", 8, Bytes{0}, {4}, {GIF_E_READ}, {{U, U, U, U}}},
      {"empty file", 8, Bytes{}, {4}, {GIF_E_READ}, {{U, U, U, U}}},
      // Four 3-bit codes and one 4-bit code fill the 2 data bytes exactly:
      // the last code is taken although the fill before it fails.
      {"code ending at the last bit is taken",
       2,
       codeBlocks(2, {4, 1, 2, 3, 1}, 255, false),
       {4, 1},
       {0, GIF_E_READ},
       {{1, 2, 3, 1}, {U}}},
      {"truncated inside a sub-block", 2, Bytes{3, 0x0C, 0x05}, {8}, {GIF_E_READ}, {{}}},
      // The same 16 bits ending with a Clear code: its run start finds no
      // bit left after the data ended.
      {"Clear as the last code of the data",
       2,
       codeBlocks(2, {4, 1, 2, 3, 4}),
       {5},
       {GIF_E_FORMAT},
       {{}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Decoded got = decodeFile(c.data, c.m, c.widths);
    ASSERT_EQ(got.statuses.size(), c.statuses.size());
    for (size_t i = 0; i < c.statuses.size(); ++i) {
      EXPECT_EQ(statusName(got.statuses[i]), statusName(c.statuses[i])) << "call " << i;
      if (c.statuses[i] == 0) {
        EXPECT_EQ(got.lines[i], c.lines[i]) << "call " << i;
      }
    }
    expectSameAsReference(c.data, c.m, c.widths);
  }
}

TEST(LzwDecode, PixelCountZeroReadsNothing) {
  CursorDecoder dec(codeBlocks(8, {256, 1, 257}), 8);
  uint8_t px = U;
  EXPECT_EQ(dec.line(&px, 0), 0);
  EXPECT_EQ(dec.position(), 0);
  EXPECT_EQ(px, U);
}

TEST(LzwDecode, EndCodeReadsThroughTheTerminator) {
  // End, then extra data in two more sub-blocks, the terminator and a
  // byte that must not be read.
  Bytes data = codeBlocks(2, {4, 1, 5}, 255, false);
  data.insert(data.end(), {2, 0xAA, 0xBB, 1, 0xCC, 0, 0x3B});
  CursorDecoder dec(data, 2);
  Bytes line(4, U);
  EXPECT_EQ(dec.line(line.data(), 4), 0);
  EXPECT_EQ(dec.state().terminatorSeen, 1);
  EXPECT_EQ(dec.position(), int32_t(data.size()) - 1);
  EXPECT_EQ(line, (Bytes{1, 0, 0, 0}));
}

TEST(LzwDecode, DeferredClearKeepsTheFullTable) {
  // Roots r0, r1, ... each define (r_i, r_{i+1}) as code 258 + i, until
  // code 4095; then codes go on at 12 bits with the table unchanged.
  std::mt19937 rng(7);
  std::vector<int> codes{256};
  std::vector<uint8_t> roots;
  for (int i = 0; i < 3839 + 10; ++i) roots.push_back(uint8_t(rng()));
  for (uint8_t r : roots) codes.push_back(r);
  codes.insert(codes.end(), {300, 4095, 258, 257});
  Bytes want(roots.begin(), roots.end());
  for (int code : {300, 4095, 258}) {
    want.push_back(roots[size_t(code - 258)]);
    want.push_back(roots[size_t(code - 258 + 1)]);
  }
  Decoded got = decodeFile(codeBlocks(8, codes), 8, {int(want.size())});
  ASSERT_EQ(got.statuses, std::vector<int32_t>{0});
  EXPECT_EQ(got.lines[0], want);
}

TEST(LzwDecode, CorruptStreamsFailWithoutLeavingTheTable) {
  // A run that starts with code 7 reuses the stale entry 7 of the first
  // run, and the next two definitions make 6 and 7 point at each other.
  const struct {
    const char* name;
    int m;
    std::vector<int> codes;
    int32_t want;
  } cases[] = {
      {"looping table", 2, {4, 0, 1, 2, 3, 4, 7, 6, 7, 6}, GIF_E_LZW},
      // m = 12: Clear 4096, End 4097; 4098 and up have no entry. A run
      // that starts at 4100 makes the next high code expand it.
      {"m = 12 code without an entry", 12, {4096, 4100, 5000, 4097}, GIF_E_LZW},
      {"m = 12 next free code expanded", 12, {4096, 1, 4098, 4098, 4097}, GIF_E_LZW},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes data = codeBlocks(c.m, c.codes);
    Decoded got = decodeFile(data, c.m, {64});
    EXPECT_EQ(statusName(got.statuses.back()), statusName(c.want));
    expectSameAsReference(data, c.m, {64});
  }
}

TEST(LzwDecode, MinCodeSizeTwelveDecodesRoots) {
  // 13-bit codes; every code below 4096 is a root (low 8 bits written).
  Bytes data = codeBlocks(12, {4096, 300, 4095, 4096, 7, 4097});
  Decoded got = decodeFile(data, 12, {4});
  ASSERT_EQ(got.statuses, std::vector<int32_t>{0});
  EXPECT_EQ(got.lines[0], (Bytes{300 & 255, 4095 & 255, 7, 0}));
}

// ---- Fast decoder against the reference ------------------------------------

// Codes that a decoder reads at its widths: mostly valid, with Clear and
// End codes and out-of-range codes mixed in when `corrupt`. With
// `longStrings` most codes are the latest ones defined (or the one being
// defined), so strings grow to hundreds or thousands of pixels as in flat
// and 1-bit images.
std::vector<int> randomCodes(std::mt19937& rng, int m, size_t n, bool corrupt,
                             bool longStrings = false) {
  std::vector<int> codes;
  const int clear = 1 << m;
  int width = m + 1, next = clear + 2;
  bool runStart = true;
  if (rng() % 4) codes.push_back(clear);
  while (codes.size() < n) {
    int code;
    uint32_t pick = rng() % 100;
    int limit = 1 << width;
    if (corrupt && pick < 3)
      code = clear;
    else if (corrupt && pick < 4)
      code = clear + 1;
    else if (corrupt && pick < 10)
      code = int(rng() % uint32_t(limit));
    else if (runStart || (!longStrings && pick < 50) || (longStrings && pick < 15))
      code = int(rng() % uint32_t(clear));
    else if (longStrings && next < 4096)
      code = std::max(clear + 2, next - int(rng() % 3));
    else
      code = clear + 2 + int(rng() % uint32_t(std::max(1, next - clear - 1)));
    if (code == clear + 1 && !corrupt) code = 0;
    codes.push_back(code);
    if (code == clear) {
      width = m + 1;
      next = clear + 2;
      runStart = true;
    } else if (runStart) {
      runStart = false;
    } else if (next < 4096) {
      ++next;
      if (next >= (1 << width) && width < 12) ++width;
    }
  }
  return codes;
}

TEST(LzwDecode, MatchesReferenceOnRandomStreams) {
  std::mt19937 rng(20240607);
  for (int round = 0; round < 400; ++round) {
    int m = round % 13;  // every minimum code size, with short and long strings
    bool corrupt = rng() % 2;
    bool longStrings = round % 26 >= 13;
    size_t n = 1 + rng() % 6000;
    std::vector<int> codes = randomCodes(rng, m, n, corrupt, longStrings);
    if (rng() % 2) codes.push_back((1 << m) + 1);
    int chunk = rng() % 4 == 0 ? 1 + int(rng() % 4) : 255;
    Bytes data = codeBlocks(m, codes, chunk, rng() % 8 != 0);
    // Some streams are cut short, mostly inside a sub-block.
    if (rng() % 5 == 0 && !data.empty()) data.resize(rng() % data.size());
    std::vector<int> widths;
    int w = 1 + int(rng() % 700);
    for (int i = 0; i < 40; ++i) widths.push_back(rng() % 10 == 0 ? int(rng() % 5000) : w);
    SCOPED_TRACE("round " + std::to_string(round) + " m " + std::to_string(m));
    expectSameAsReference(data, m, widths);
    if (HasFatalFailure()) return;
    // The same bytes read from a file through the cursor.
    if (round % 4 == 0) expectSameAsReference(data, m, widths, nullptr, nullptr, 0, true);
    if (HasFatalFailure()) return;
  }
}

// A caller that keeps the tables from image to image, with the count of
// roots they hold, and lets the decoder write past each line: random
// streams at minimum code sizes in random order (a smaller one leaves
// fewer roots, a larger one must write the rest), on one block of tables.
TEST(LzwDecode, MatchesReferenceWithKeptTablesAndSlack) {
  std::mt19937 rng(20261224);
  auto tables = std::make_unique<LzwDecodeTables>();
  std::memset(tables.get(), 0xA5, sizeof(LzwDecodeTables));
  int32_t rootsHeld = 0;
  for (int round = 0; round < 200; ++round) {
    const int m = int(rng() % 13);
    const bool corrupt = rng() % 4 == 0;
    std::vector<int> codes = randomCodes(rng, m, 1 + rng() % 3000, corrupt, rng() % 2);
    codes.push_back((1 << m) + 1);
    Bytes data = codeBlocks(m, codes);
    // Narrow lines, where most strings end near a line's end.
    const int w = 1 + int(rng() % 40);
    std::vector<int> widths(60, w);
    const int32_t slack = rng() % 3 == 0 ? 0 : 8;
    SCOPED_TRACE("round " + std::to_string(round) + " m " + std::to_string(m) + " slack " +
                 std::to_string(slack));
    expectSameAsReference(data, m, widths, tables.get(), &rootsHeld, slack);
    if (HasFatalFailure()) return;
  }
}

// The image data (sub-blocks after the minimum code size byte) of every
// image of a GIF file, with the image's width and height. Stops quietly
// at the first thing it cannot parse.
struct ImageData {
  int m;
  int width, height;
  Bytes data;
};
std::vector<ImageData> imagesOf(const Bytes& f) {
  std::vector<ImageData> out;
  size_t p = 13;
  if (f.size() < 13 || f[0] != 'G') return out;
  if (f[10] & 0x80) p += size_t(3) << ((f[10] & 7) + 1);
  auto skipBlocks = [&](size_t q) {
    while (q < f.size() && f[q] != 0) q += size_t(f[q]) + 1;
    return q + 1;
  };
  while (p < f.size()) {
    uint8_t b = f[p];
    if (b == 0x21 && p + 1 < f.size()) {
      p = skipBlocks(p + 2);
    } else if (b == 0x2C && p + 10 < f.size()) {
      int w = f[p + 5] | f[p + 6] << 8, h = f[p + 7] | f[p + 8] << 8;
      uint8_t flags = f[p + 9];
      p += 10;
      if (flags & 0x80) p += size_t(3) << ((flags & 7) + 1);
      if (p >= f.size()) break;
      int m = f[p];
      size_t end = std::min(skipBlocks(p + 1), f.size());
      out.push_back({m, w, h, Bytes(f.begin() + long(p + 1), f.begin() + long(end))});
      p = end;
    } else {
      break;
    }
  }
  return out;
}

TEST(LzwDecode, MatchesReferenceOnTheCorpus) {
  auto files = corpusFiles();
  if (files.empty()) GTEST_SKIP() << "no corpus";
  for (const auto& path : files) {
    Bytes bytes = readFileBytes(path);
    int index = 0;
    for (const ImageData& img : imagesOf(bytes)) {
      if (img.m > 12 || img.width == 0) continue;
      SCOPED_TRACE(path.string() + " image " + std::to_string(index++));
      std::vector<int> widths(size_t(std::min(img.height, 4096)), img.width);
      expectSameAsReference(img.data, img.m, widths);
      if (HasFatalFailure()) return;
    }
  }
}

}  // namespace
}  // namespace pellgif::test
