// Damaged files: where reading stopped (FileContext.stopPosition, with
// GIF_CONTEXT_STOP_POSITION), and what a tolerant load of a page cut short hands on:
// every pixel its data holds, to the last byte, checked against giflib
// on the same cut-short bytes.
#include <gif_lib.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "gif_builder.h"
#include "kernel.h"
#include "lzw_decode.h"
#include "test_util.h"

namespace pellgif::test {
namespace {

// What one fltInfo and fltLoad of a page through a fresh context gave.
struct Outcome {
  int32_t infoStatus = 0;
  int32_t loadStatus = 0;
  int32_t stopAfterInfo = -1;
  int32_t stopAfterLoad = -1;
  std::vector<Bytes> rows;  // in the order delivered, as row index, then pixels
  std::vector<int32_t> rowIndices;
};

int32_t takeRow(FileInfoRecord*, BitmapRecord* bm, uint8_t* row, int32_t, int32_t index, int32_t,
                uintptr_t user) {
  auto* o = reinterpret_cast<Outcome*>(user);
  o->rowIndices.push_back(index);
  o->rows.emplace_back(row, row + bm->width);
  return 1;
}

constexpr int32_t kUntouched = 777;

// Describes and loads `page` of `bytes` at 8 bits per pixel through one
// context with `contextFlags`; the bitmap has the page's size, or
// `width` x `height` when the page cannot be described.
Outcome run(const Bytes& bytes, int page, uint32_t contextFlags, uint32_t optionFlags = 0,
            bool anyRowOrder = true, int width = 16, int height = 16) {
  Outcome o;
  TempFile tmp(bytes);
  FileContext context{};
  context.flags = contextFlags;
  context.pageNumber = page;
  context.stopPosition = kUntouched;
  FileOptions options{};
  options.pageNumber = page;
  options.flags = optionFlags;
  FileInfoRecord info{};
  const int32_t file = kernOpenFile(tmp.name(), KERN_OPEN_READ, KERN_PERM_READ);
  EXPECT_NE(file, -1);
  InfoRequest ir{file, &info, &context, &options};
  o.infoStatus = fltInfo(&ir);
  kernCloseFile(file);
  o.stopAfterInfo = context.stopPosition;
  context.lastInfo = &info;
  if (o.infoStatus == GIF_OK && info.pageNumber == page) width = info.width, height = info.height;
  BitmapRecord bitmap{};
  bitmap.width = width;
  bitmap.height = height;
  bitmap.bitsPerPixel = 8;
  bitmap.bytesPerLine = (width + 3) / 4 * 4;
  context.stopPosition = kUntouched;
  LoadRequest rq{tmp.name(),          &bitmap, takeRow,  reinterpret_cast<uintptr_t>(&o),
                 anyRowOrder ? 1 : 0, &info,   &context, &options};
  o.loadStatus = fltLoad(&rq);
  o.stopAfterLoad = context.stopPosition;
  fltFreeData(context.filterData, 0);
  return o;
}

// A w x h page of varied pixels (4 colours).
std::vector<uint8_t> pixelsOf(int w, int h, int seed) {
  std::vector<uint8_t> p(size_t(w * h));
  for (size_t i = 0; i < p.size(); ++i) p[i] = uint8_t((i * i + size_t(seed) * 7 + i / 5) % 4);
  return p;
}

struct TwoPages {
  Bytes bytes;
  size_t page2Data = 0;  // the first data sub-block's size byte of page 2
  size_t page2End = 0;   // the byte after page 2's terminator
};

TwoPages twoPages(int chunk = 255) {
  TwoPages t;
  GifBuilder b;
  b.header().screen(16, 12, 0x81).colorTable(2);
  b.gce(0, 5, 0).image(0, 0, 16, 12).lzwPixels(2, pixelsOf(16, 12, 1), chunk);
  b.gce(0, 5, 0).image(0, 0, 16, 12);
  t.page2Data = b.size() + 1;  // after the minimum code size byte
  b.lzwPixels(2, pixelsOf(16, 12, 2), chunk);
  t.page2End = b.size();
  b.trailer();
  t.bytes = b.bytes();
  return t;
}

Bytes cut(const Bytes& b, size_t n) { return Bytes(b.begin(), b.begin() + long(n)); }

TEST(Damaged, StopPositionSaysWhereReadingStopped) {
  const TwoPages two = twoPages();
  // Page 2 cut inside its data.
  const Bytes cutInData = cut(two.bytes, two.page2Data + 9);
  // Page 2's descriptor cut short.
  const Bytes cutInDescriptor = cut(two.bytes, two.page2Data - 5);
  // A byte that opens no block after page 1.
  // (Page 2 begins with its Graphic Control Extension, 8 bytes, then its
  // descriptor, 10, and the minimum code size.)
  Bytes badIntroducer = cut(two.bytes, two.page2Data - 1 - 10 - 8);
  const size_t badAt = badIntroducer.size();
  badIntroducer.push_back(0x77);
  badIntroducer.push_back(0x3B);
  // Page 2's data ends at its terminator before the image is complete.
  GifBuilder early;
  early.header().screen(16, 12, 0x81).colorTable(2).image(0, 0, 16, 12);
  std::vector<int> codes = lzwEncode(2, pixelsOf(16, 12, 3));
  codes.resize(codes.size() / 2);  // no End code: the data runs out
  early.lzwCodes(2, codes);
  const size_t terminatorAt = early.size() - 1;
  early.trailer();
  // m = 12: code 5000 makes the walk reach code 4100, which has no entry.
  // Codes are 13 bits: the third code starts at bit 26, in data byte 3.
  GifBuilder lzw;
  lzw.header().screen(4, 4, 0x81).colorTable(2).image(0, 0, 4, 4);
  const size_t lzwData = lzw.size() + 2;  // after the minimum code size and the size byte
  lzw.lzwCodes(12, {4096, 4100, 5000, 4097}).trailer();
  // A minimum code size of 13.
  GifBuilder m13;
  m13.header().screen(2, 2, 0x81).colorTable(2).image(0, 0, 2, 2);
  const size_t m13At = m13.size();
  m13.lzwCodes(2, {4, 1, 5}).trailer();
  Bytes minCode13 = m13.bytes();
  minCode13[m13At] = 13;

  const struct {
    const char* name;
    const Bytes* bytes;
    int page;
    int32_t info, load;
    int32_t stopInfo, stopLoad;    // -2: the file's length
    int32_t countInfo, countStop;  // fltInfo with a page count: it walks the whole file
  } cases[] = {
      {"whole file", &two.bytes, 2, GIF_OK, GIF_OK, 0, 0, GIF_OK, 0},
      {"cut inside page 2's data", &cutInData, 2, GIF_OK, GIF_E_READ, 0, -2, GIF_E_READ, -2},
      {"cut inside page 2's descriptor", &cutInDescriptor, 2, GIF_E_READ, GIF_E_READ, -2, -2,
       GIF_E_READ, -2},
      {"a byte that opens no block", &badIntroducer, 2, GIF_E_FORMAT, GIF_E_FORMAT, int32_t(badAt),
       int32_t(badAt), GIF_E_FORMAT, int32_t(badAt)},
      {"data ends at its terminator", &early.bytes(), 1, GIF_OK, GIF_E_READ, 0,
       int32_t(terminatorAt), GIF_OK, 0},
      {"an LZW code without an entry", &lzw.bytes(), 1, GIF_OK, GIF_E_LZW, 0, int32_t(lzwData + 3),
       GIF_OK, 0},
      {"minimum code size 13", &minCode13, 1, GIF_OK, GIF_E_FORMAT, 0, int32_t(m13At), GIF_OK, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int32_t length = int32_t(c.bytes->size());
    const auto want = [&](int32_t w) { return w == -2 ? length : w; };
    constexpr uint32_t kStop = GIF_CONTEXT_STOP_POSITION;
    // With and without a kept state.
    for (uint32_t keep : {GIF_CONTEXT_KEEP_STATE, 0u}) {
      SCOPED_TRACE(keep ? "kept state" : "no kept state");
      Outcome o = run(*c.bytes, c.page, kStop | keep);
      EXPECT_EQ(statusName(o.infoStatus), statusName(c.info));
      EXPECT_EQ(statusName(o.loadStatus), statusName(c.load));
      EXPECT_EQ(o.stopAfterInfo, want(c.stopInfo));
      EXPECT_EQ(o.stopAfterLoad, want(c.stopLoad));
    }
    // With a page count the walk to the end meets the damage as well.
    Outcome counted = run(*c.bytes, c.page, kStop | GIF_CONTEXT_COUNT_PAGES);
    EXPECT_EQ(statusName(counted.infoStatus), statusName(c.countInfo));
    EXPECT_EQ(counted.stopAfterInfo, want(c.countStop));
    // A host that does not ask gets the same statuses and rows, and its
    // record is not written past its old end, whether it keeps the state
    // (as hosts built before stopPosition do) or not.
    const Outcome asked = run(*c.bytes, c.page, kStop);
    for (uint32_t flags : {0u, GIF_CONTEXT_KEEP_STATE}) {
      Outcome plain = run(*c.bytes, c.page, flags);
      EXPECT_EQ(statusName(plain.infoStatus), statusName(c.info));
      EXPECT_EQ(statusName(plain.loadStatus), statusName(c.load));
      EXPECT_EQ(plain.stopAfterInfo, kUntouched);
      EXPECT_EQ(plain.stopAfterLoad, kUntouched);
      EXPECT_EQ(plain.rows, asked.rows);
    }
  }
}

// A tolerant load that the damage cuts short still says where.
TEST(Damaged, TolerantLoadNotesTheStop) {
  const TwoPages two = twoPages();
  const Bytes cutInData = cut(two.bytes, two.page2Data + 9);
  Outcome o =
      run(cutInData, 2, GIF_CONTEXT_KEEP_STATE | GIF_CONTEXT_STOP_POSITION, GIF_OPT_TOLERANT);
  EXPECT_EQ(statusName(o.loadStatus), statusName(GIF_OK));
  EXPECT_EQ(o.stopAfterLoad, int32_t(cutInData.size()));
  EXPECT_FALSE(o.rows.empty());
  // The page count stops at the damage: fltInfo of page 1 succeeds under
  // the tolerant option and says where the count stopped.
  Outcome first = run(cutInData, 1,
                      GIF_CONTEXT_KEEP_STATE | GIF_CONTEXT_STOP_POSITION | GIF_CONTEXT_COUNT_PAGES,
                      GIF_OPT_TOLERANT);
  EXPECT_EQ(statusName(first.infoStatus), statusName(GIF_OK));
  EXPECT_EQ(first.stopAfterInfo, int32_t(cutInData.size()));
  EXPECT_EQ(statusName(first.loadStatus), statusName(GIF_OK));
  EXPECT_EQ(first.stopAfterLoad, 0);
}

// ---- Cut-short pages against giflib -------------------------------------

// giflib's rows of the first image of `bytes`, line by line: the rows it
// completes, then the pixels it wrote to the line it failed in.
struct PeerRows {
  std::vector<Bytes> rows;
  Bytes partial;  // the leading pixels of the line giflib failed in
};

struct Reader {
  const Bytes* bytes;
  size_t at = 0;
};

int readMemory(GifFileType* g, GifByteType* to, int n) {
  auto* r = static_cast<Reader*>(g->UserData);
  const size_t k = std::min(size_t(n), r->bytes->size() - r->at);
  std::memcpy(to, r->bytes->data() + r->at, k);
  r->at += k;
  return int(k);
}

// Decodes with every line prefilled with `fill`.
PeerRows giflibRows(const Bytes& bytes, uint8_t fill) {
  PeerRows out;
  Reader r{&bytes};
  int error = 0;
  GifFileType* g = DGifOpen(&r, readMemory, &error);
  if (!g) return out;
  for (;;) {
    GifRecordType type;
    if (DGifGetRecordType(g, &type) == GIF_ERROR) break;
    if (type == IMAGE_DESC_RECORD_TYPE) {
      if (DGifGetImageDesc(g) == GIF_ERROR) break;
      for (int y = 0; y < g->Image.Height; ++y) {
        Bytes line(size_t(g->Image.Width), fill);
        if (DGifGetLine(g, line.data(), g->Image.Width) == GIF_ERROR) {
          out.partial = line;
          break;
        }
        out.rows.push_back(line);
      }
      break;
    }
    if (type != EXTENSION_RECORD_TYPE) break;
    int code = 0;
    GifByteType* ext = nullptr;
    if (DGifGetExtension(g, &code, &ext) == GIF_ERROR) break;
    while (ext && DGifGetExtensionNext(g, &ext) != GIF_ERROR) {
    }
  }
  DGifCloseFile(g, &error);
  return out;
}

// The pixels giflib wrote to its failed line: where two runs with
// different fills agree, up to the first place they do not.
PeerRows giflibCutRows(const Bytes& bytes) {
  PeerRows a = giflibRows(bytes, 0x00), b = giflibRows(bytes, 0xFF);
  size_t n = 0;
  while (n < a.partial.size() && n < b.partial.size() && a.partial[n] == b.partial[n]) ++n;
  a.partial.resize(n);
  return a;
}

// Cuts the first image's data at bytes from `first` to `end` and loads
// the page tolerantly. Every line handed on is the whole image's (`full`,
// as giflib decodes the file uncut) up to the last one, which holds a
// leading part of its row and 0 after it; they hold at least the pixels
// giflib decodes from the same cut bytes, which reads whole sub-blocks
// only. At a cut right after a sub-block (`boundaries`) both have the
// same bytes to decode and agree pixel for pixel. The load says where it
// stopped.
void checkCuts(const Bytes& whole, const std::vector<Bytes>& full, size_t first, size_t end,
               const std::vector<size_t>& boundaries, int step = 1) {
  const int width = int(full[0].size()), height = int(full.size());
  for (size_t n = first; n < end; n += size_t(step)) {
    SCOPED_TRACE("cut at " + std::to_string(n));
    const Bytes bytes = cut(whole, n);
    const PeerRows peer = giflibCutRows(bytes);
    Outcome o = run(bytes, 1, GIF_CONTEXT_KEEP_STATE | GIF_CONTEXT_STOP_POSITION, GIF_OPT_TOLERANT,
                    true, width, height);
    ASSERT_LE(o.rows.size(), full.size());
    size_t ours = 0;  // pixels decoded: all but the zeros after the last one decoded
    for (size_t r = 0; r < o.rows.size(); ++r) {
      const Bytes& row = o.rows[r];
      size_t k = 0;
      while (k < row.size() && row[k] == full[r][k]) ++k;
      if (r + 1 < o.rows.size()) {
        ASSERT_EQ(k, row.size()) << "row " << r;
      } else {
        ASSERT_TRUE(std::all_of(row.begin() + long(k), row.end(), [](uint8_t v) { return v == 0; }))
            << "row " << r << " pixel " << k;
      }
      ours += k;
    }
    const size_t theirs = peer.rows.size() * size_t(width) + peer.partial.size();
    EXPECT_GE(ours, theirs) << "pixels lost";
    if (std::find(boundaries.begin(), boundaries.end(), n) != boundaries.end()) {
      // Zeros giflib decoded at the end of its partial line count as its.
      size_t theirsRows = peer.rows.size() + (peer.partial.empty() ? 0 : 1);
      EXPECT_EQ(o.rows.size(), theirsRows);
      if (!peer.partial.empty() && o.rows.size() == theirsRows) {
        Bytes want = peer.partial;
        want.resize(size_t(width), 0);
        EXPECT_EQ(o.rows.back(), want);
      }
    }
    // A cut after the last pixel's code (in the End code or the
    // terminator) loses no pixel: the load read all it needed.
    const bool whole = ours == size_t(width) * size_t(height);
    EXPECT_EQ(o.stopAfterLoad, whole ? 0 : int32_t(n));
  }
}

TEST(Damaged, TolerantLoadDecodesToTheLastByte) {
  // 40 x 30 in sub-blocks of 7 bytes: many cuts inside a sub-block, many
  // between two.
  GifBuilder b;
  b.header().screen(40, 30, 0x81).colorTable(2).image(0, 0, 40, 30);
  const size_t data = b.size() + 1;
  const std::vector<uint8_t> pixels = pixelsOf(40, 30, 4);
  b.lzwPixels(2, pixels, 7);
  const size_t end = b.size() - 1;  // the terminator stays out
  b.trailer();
  std::vector<size_t> boundaries;
  for (size_t p = data + 8; p < end; p += 8) boundaries.push_back(p);
  std::vector<Bytes> full;
  for (int r = 0; r < 30; ++r)
    full.emplace_back(pixels.begin() + r * 40, pixels.begin() + r * 40 + 40);
  checkCuts(b.bytes(), full, data, end, boundaries);
}

TEST(Damaged, TolerantLoadOfCutCorpusFiles) {
  auto files = corpusFiles();
  if (files.empty()) GTEST_SKIP() << "no corpus";
  int checked = 0;
  for (const auto& path : files) {
    const Bytes whole = readFileBytes(path);
    if (whole.size() < 14 || whole[0] != 'G') continue;
    // The first image, sequential, with its data's sub-blocks.
    size_t p = 13;
    if (whole[10] & 0x80) p += size_t(3) << ((whole[10] & 7) + 1);
    while (p + 1 < whole.size() && whole[p] == 0x21) {
      p += 2;
      while (p < whole.size() && whole[p] != 0) p += size_t(whole[p]) + 1;
      ++p;
    }
    if (p + 10 >= whole.size() || whole[p] != 0x2C) continue;
    const int width = whole[p + 5] | whole[p + 6] << 8, height = whole[p + 7] | whole[p + 8] << 8;
    const uint8_t flags = whole[p + 9];
    if ((flags & 0x40) || width == 0 || height == 0 || width > 2000 || height > 2000) continue;
    p += 10;
    if (flags & 0x80) p += size_t(3) << ((flags & 7) + 1);
    const size_t data = p + 1;
    std::vector<size_t> boundaries;
    size_t q = data;
    while (q < whole.size() && whole[q] != 0) {
      q += size_t(whole[q]) + 1;
      boundaries.push_back(q);
    }
    if (q >= whole.size() || q - data < 40) continue;
    // Only pages that giflib and the load decode whole when uncut.
    const PeerRows uncut = giflibRows(whole, 0);
    if (uncut.rows.size() != size_t(height)) continue;
    Outcome o =
        run(whole, 1, GIF_CONTEXT_KEEP_STATE | GIF_CONTEXT_STOP_POSITION, 0, true, width, height);
    if (o.loadStatus != GIF_OK || o.rows != uncut.rows) continue;
    SCOPED_TRACE(path.filename().string());
    // About 40 cuts spread over the data, and every sub-block boundary.
    checkCuts(whole, uncut.rows, data, q, boundaries, int(std::max<size_t>(1, (q - data) / 40)));
    for (size_t n : boundaries) {
      if (n >= q || HasFailure()) break;
      checkCuts(whole, uncut.rows, n, n + 1, boundaries);
    }
    if (HasFailure()) return;
    if (++checked == 12) break;
  }
  EXPECT_GT(checked, 0);
}

// An interlaced page for a host that takes rows top to bottom: a tolerant
// load of it cut short hands on every row, those the data did not reach 0.
TEST(Damaged, TolerantInterlacedPageHandsOnItsRows) {
  const int w = 16, h = 16;
  const std::vector<uint8_t> pixels = pixelsOf(w, h, 5);
  // The rows in the order an interlaced file holds them.
  std::vector<int> order;
  for (int pass = 0, start[] = {0, 4, 2, 1}, stepOf[] = {8, 8, 4, 2}; pass < 4; ++pass)
    for (int r = start[pass]; r < h; r += stepOf[pass]) order.push_back(r);
  std::vector<uint8_t> filed;
  for (int r : order) filed.insert(filed.end(), pixels.begin() + r * w, pixels.begin() + r * w + w);
  GifBuilder b;
  b.header().screen(w, h, 0x81).colorTable(2).image(0, 0, w, h, 0x40);
  const size_t data = b.size() + 1;
  b.lzwPixels(2, filed, 255).trailer();
  const Bytes bytes = cut(b.bytes(), data + 30);
  Outcome sequentialHost =
      run(bytes, 1, GIF_CONTEXT_KEEP_STATE | GIF_CONTEXT_STOP_POSITION, GIF_OPT_TOLERANT, false);
  Outcome anyOrderHost =
      run(bytes, 1, GIF_CONTEXT_KEEP_STATE | GIF_CONTEXT_STOP_POSITION, GIF_OPT_TOLERANT, true);
  EXPECT_EQ(statusName(sequentialHost.loadStatus), statusName(GIF_OK));
  ASSERT_EQ(sequentialHost.rows.size(), size_t(h));
  ASSERT_LT(anyOrderHost.rows.size(), size_t(h));
  // The rows in pass order, with the last one partly decoded.
  Bytes zero(size_t(w), 0);
  std::vector<Bytes> want(size_t(h), zero);
  for (size_t i = 0; i < anyOrderHost.rows.size(); ++i)
    want[size_t(anyOrderHost.rowIndices[i])] = anyOrderHost.rows[i];
  for (int r = 0; r < h; ++r) {
    EXPECT_EQ(sequentialHost.rowIndices[size_t(r)], r);
    EXPECT_EQ(sequentialHost.rows[size_t(r)], want[size_t(r)]) << "row " << r;
  }
  // Without the tolerant option the load fails and hands on no row.
  Outcome strict = run(bytes, 1, GIF_CONTEXT_KEEP_STATE | GIF_CONTEXT_STOP_POSITION, 0, false);
  EXPECT_EQ(statusName(strict.loadStatus), statusName(GIF_E_READ));
  EXPECT_TRUE(strict.rows.empty());
  EXPECT_EQ(strict.stopAfterLoad, int32_t(bytes.size()));
}

// ---- The decoder on bytes in memory ---------------------------------------

// A sub-block that the data ends inside: by default a failed read that
// decodes none of its bytes, with takeShortBlock its bytes are the last.
TEST(Damaged, DecoderTakesAShortBlockOnlyWhenAsked) {
  const std::vector<uint8_t> pixels = pixelsOf(64, 1, 6);
  Bytes data = GifBuilder().lzwPixels(2, pixels, 255).bytes();
  data.erase(data.begin());  // the minimum code size byte
  const Bytes cutData = cut(data, data.size() / 2);
  auto tables = std::make_unique<LzwDecodeTables>();
  for (int take : {0, 1}) {
    SCOPED_TRACE(take ? "taking the short block" : "default");
    BlockCursor in(cutData.data(), int64_t(cutData.size()));
    LzwDecoder d;
    ASSERT_EQ(lzwInitDecoder(&d, 2, tables.get()), 0);
    d.takeShortBlock = take;
    Bytes line(64, 0xEE);
    EXPECT_EQ(statusName(lzwDecodeLine(&d, tables.get(), in, line.data(), 64)),
              statusName(GIF_E_READ));
    EXPECT_EQ(d.stopPos, int32_t(cutData.size()));
    if (!take) {
      EXPECT_EQ(d.linePixels, 0);
    } else {
      EXPECT_GT(d.linePixels, 0);
      EXPECT_LT(d.linePixels, 64);
      EXPECT_TRUE(std::equal(line.begin(), line.begin() + d.linePixels, pixels.begin()));
    }
    EXPECT_TRUE(
        std::all_of(line.begin() + d.linePixels, line.end(), [](uint8_t v) { return v == 0; }));
  }
}

}  // namespace
}  // namespace pellgif::test
