// Tests of the load driver (fltLoad): palettes, Graphic Control fields,
// row order and flags, packing, callback results, the cached state, the
// unusual bitmaps and streams it must survive, and every failure path
// with the release of what it took.
#include "load.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "gif_builder.h"
#include "kernel.h"
#include "kernel_testing.h"
#include "state.h"
#include "test_util.h"
#include "walker.h"

namespace pellgif::test {
namespace {

struct Row {
  int32_t flags;
  int32_t index;
  Bytes bytes;  // the packed pixels
  Bytes line;   // bytesPerLine bytes, padding included
};

// One fltLoad call with its records, collecting the rows it delivers.
struct Loader {
  FileInfoRecord info{};
  FileOptions options{};
  FileContext context{};
  BitmapRecord bitmap{};
  LoadRequest rq{};
  std::vector<Row> rows;
  // Result of the row callback for the nth call (from 0); 1 by default.
  std::function<int32_t(size_t)> answer;

  Loader(int width, int height, int bitsPerPixel = 8) {
    bitmap.width = width;
    bitmap.height = height;
    bitmap.bitsPerPixel = bitsPerPixel;
    bitmap.bytesPerLine = (width * bitsPerPixel + 31) / 32 * 4;
  }
  static int32_t onRow(FileInfoRecord*, BitmapRecord* bm, uint8_t* row, int32_t flags,
                       int32_t index, int32_t count, uintptr_t userData) {
    auto* self = reinterpret_cast<Loader*>(userData);
    EXPECT_EQ(count, 1);
    int bits = bm->bitsPerPixel <= 7 ? bm->bitsPerPixel : 8;
    size_t bytes = size_t((bm->width * bits + 7) / 8);
    self->rows.push_back(
        {flags, index, Bytes(row, row + bytes), Bytes(row, row + std::max(bm->bytesPerLine, 0))});
    return self->answer ? self->answer(self->rows.size() - 1) : 1;
  }
  // Loads `page`; with `withContext` the request carries the context
  // (whose cached state, if any, is used), else a null context.
  int32_t load(const TempFile& f, int page = 1, uint32_t flags = 0, bool anyRowOrder = false,
               bool withContext = true) {
    options.pageNumber = page;
    options.flags = flags;
    context.pageNumber = page;
    rq.fileName = f.name();
    rq.bitmap = &bitmap;
    rq.rowCallback = &Loader::onRow;
    rq.userData = reinterpret_cast<uintptr_t>(this);
    rq.anyRowOrder = anyRowOrder ? 1 : 0;
    rq.info = &info;
    rq.context = withContext ? &context : nullptr;
    rq.options = &options;
    return fltLoad(&rq);
  }
  // fltInfo for `page` with this loader's context, as a host does first.
  int32_t describe(const TempFile& f, int page) {
    int32_t file = kernOpenFile(f.name(), KERN_OPEN_READ, KERN_PERM_READ);
    options.pageNumber = page;
    context.pageNumber = page;
    InfoRequest ir{file, &info, &context, &options};
    int32_t status = fltInfo(&ir);
    context.lastInfo = &info;
    kernCloseFile(file);
    return status;
  }
  GifFileState* state() const { return walkStateOf(&context); }
  void freeState() {
    fltFreeData(context.filterData, 0);
    context.filterData = nullptr;
  }
  std::vector<int32_t> indices() const {
    std::vector<int32_t> out;
    for (const Row& r : rows) out.push_back(r.index);
    return out;
  }
  std::vector<int32_t> flagList() const {
    std::vector<int32_t> out;
    for (const Row& r : rows) out.push_back(r.flags);
    return out;
  }
};

// Nothing of the filter left allocated and no file left open.
void expectReleased(int32_t openBefore) {
  EXPECT_EQ(filterLiveCount(), 0);
  EXPECT_EQ(kernOpenFileCount(), openBefore);
}

// Rows of an interlaced image in the order the file holds them.
std::vector<int> passOrder(int height) {
  std::vector<int> order;
  const int start[] = {0, 4, 2, 1}, step[] = {8, 8, 4, 2};
  for (int p = 0; p < 4; ++p)
    for (int r = start[p]; r < height; r += step[p]) order.push_back(r);
  return order;
}

// A width x height image whose row r holds the index r (mod 4) + 1 in
// every pixel; interlaced rows are stored in pass order. 8-entry global
// table.
Bytes rowValueGif(int width, int height, bool interlaced, int chunk = 255) {
  std::vector<uint8_t> pixels;
  std::vector<int> order;
  for (int r = 0; r < height; ++r) order.push_back(r);
  if (interlaced) order = passOrder(height);
  for (int r : order)
    for (int x = 0; x < width; ++x) pixels.push_back(uint8_t(r % 4 + 1));
  return GifBuilder()
      .header()
      .screen(uint16_t(width), uint16_t(height), 0x82)
      .colorTable(3)
      .image(0, 0, uint16_t(width), uint16_t(height), interlaced ? 0x40 : 0)
      .lzwPixels(3, pixels, chunk)
      .trailer()
      .bytes();
}

uint32_t rgbOf(const PaletteEntry& e) {
  return uint32_t(e.red) << 16 | uint32_t(e.green) << 8 | e.blue;
}

TEST(Load, NullAndMissing) {
  EXPECT_EQ(fltLoad(nullptr), GIF_E_NULLARG);
  TempFile f(rowValueGif(2, 2, false));
  Loader l(2, 2);
  l.options.pageNumber = 1;
  LoadRequest rq{f.name(), nullptr, &Loader::onRow, 0, 0, &l.info, nullptr, &l.options};
  EXPECT_EQ(fltLoad(&rq), GIF_E_NULLARG);
  std::filesystem::remove(f.path());
  int32_t open = kernOpenFileCount();
  EXPECT_EQ(statusName(l.load(f)), statusName(GIF_E_OPEN));
  expectReleased(open);
}

TEST(Load, Palettes) {
  const std::vector<uint32_t> local{0x102030, 0x405060, 0x708090, 0xA0B0C0};
  const struct {
    const char* name;
    Bytes gif;
    int bitsPerPixel;
    std::vector<uint32_t> want;  // every entry of the page's palette
  } cases[] = {
      {"local table over a global one",
       GifBuilder()
           .header()
           .screen(2, 1, 0x80)
           .colorTable(1)
           .image(0, 0, 2, 1, 0x81)
           .colorTable(local)
           .lzwPixels(2, {3, 1})
           .trailer()
           .bytes(),
       8, local},
      {"global table",
       GifBuilder()
           .header()
           .screen(2, 1, 0x80)
           .colorTable({0xFF0000, 0x00FF00})
           .image(0, 0, 2, 1)
           .lzwPixels(2, {0, 1})
           .trailer()
           .bytes(),
       8,
       {0xFF0000, 0x00FF00}},
      {"grey ramp at depth 1",
       GifBuilder().header().screen(2, 1).image(0, 0, 2, 1).lzwPixels(2, {0, 1}).trailer().bytes(),
       1,
       {0x000000, 0xFFFFFF}},
      {"grey ramp at depth 2",
       GifBuilder().header().screen(2, 1).image(0, 0, 2, 1).lzwPixels(2, {0, 1}).trailer().bytes(),
       2,
       {0x000000, 0x555555, 0xAAAAAA, 0xFFFFFF}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempFile f(c.gif);
    Loader l(2, 1, c.bitsPerPixel);
    for (auto& e : l.bitmap.palette) e = PaletteEntry{9, 9, 9, 9};
    ASSERT_EQ(statusName(l.load(f)), statusName(GIF_OK));
    ASSERT_EQ(l.bitmap.colorCount, int32_t(c.want.size()));
    for (size_t i = 0; i < c.want.size(); ++i) {
      EXPECT_EQ(rgbOf(l.bitmap.palette[i]), c.want[i]) << "entry " << i;
      EXPECT_EQ(l.bitmap.palette[i].reserved, 0) << "entry " << i;
    }
  }
  // Depth 8 without a table: 256 greys.
  TempFile f(
      GifBuilder().header().screen(1, 1).image(0, 0, 1, 1).lzwPixels(8, {200}).trailer().bytes());
  Loader l(1, 1, 8);
  ASSERT_EQ(l.load(f), GIF_OK);
  EXPECT_EQ(l.bitmap.colorCount, 256);
  EXPECT_EQ(rgbOf(l.bitmap.palette[1]), 0x010101u);
  EXPECT_EQ(rgbOf(l.bitmap.palette[255]), 0xFFFFFFu);
}

TEST(Load, GraphicControlFields) {
  const uint32_t kOther = 0x01;  // a bitmap flag the load must not touch
  const struct {
    const char* name;
    bool hasGce;
    uint8_t packed;
    uint16_t delay;
    uint8_t transparent;
    uint32_t wantFlags;
    ColorValue wantTransparent;
    int32_t wantDelay, wantDisposal;
  } cases[] = {
      {"delay and disposal", true, 2 << 2, 7, 3, kOther, KERN_COLOR_INDEX(3), 70, 2},
      {"transparent index in the table", true, 0x01, 0, 3, kOther | 0x80, KERN_COLOR_INDEX(3), 0,
       0},
      {"transparent index beyond the table stays", true, 0x01, 0, 9, kOther | 0x80,
       KERN_COLOR_INDEX(9), 0, 0},
      {"transparent index just past the table stays", true, 0x01, 0, 2, kOther | 0x80,
       KERN_COLOR_INDEX(2), 0, 0},
      {"user input and disposal 7", true, 0x02 | 7 << 2, 65535, 0, kOther | 0x40,
       KERN_COLOR_INDEX(0), 655350, 7},
      {"no Graphic Control keeps the caller's fields", false, 0, 0, 0, kOther | 0xC0,
       KERN_COLOR_INDEX(5), 123, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    GifBuilder b;
    b.header().screen(2, 1, 0x81).colorTable(2);
    if (c.hasGce) b.gce(c.packed, c.delay, c.transparent);
    b.image(0xFFFE, 5, 2, 1).lzwPixels(2, {1, 2}).trailer();
    TempFile f(b.bytes());
    Loader l(2, 1);
    l.bitmap.flags = kOther | 0xC0;
    l.bitmap.transparentColor = KERN_COLOR_INDEX(5);
    l.bitmap.delay = 123;
    l.bitmap.disposal = 3;
    ASSERT_EQ(statusName(l.load(f)), statusName(GIF_OK));
    EXPECT_EQ(l.bitmap.flags, c.wantFlags);
    EXPECT_EQ(l.bitmap.transparentColor, c.wantTransparent);
    EXPECT_EQ(l.bitmap.delay, c.wantDelay);
    EXPECT_EQ(l.bitmap.disposal, c.wantDisposal);
    EXPECT_EQ(l.bitmap.left, 0xFFFE);  // positions are unsigned
    EXPECT_EQ(l.bitmap.top, 5);
    EXPECT_EQ(l.bitmap.rowOrder, 1);
    EXPECT_EQ(l.bitmap.orderFlags, 0);
  }
  // A Graphic Control block whose size is not 4, and one cut short.
  // A Graphic Control block whose size is not 4 (the walker skips it).
  TempFile f(GifBuilder()
                 .header()
                 .screen(2, 1, 0x81)
                 .colorTable(2)
                 .raw({0x21, 0xF9, 5, 0, 0, 0, 0, 0, 0})
                 .image(0, 0, 2, 1)
                 .lzwPixels(2, {1, 2})
                 .trailer()
                 .bytes());
  Loader l(2, 1);
  ASSERT_EQ(l.describe(f, 1), GIF_OK);
  int32_t open = kernOpenFileCount();
  EXPECT_EQ(statusName(l.load(f)), statusName(GIF_E_FORMAT));
  EXPECT_TRUE(l.rows.empty());
  l.freeState();
  expectReleased(open);
}

TEST(Load, RowOrderAndFlags) {
  const struct {
    const char* name;
    int height;
    bool interlaced, anyRowOrder;
    std::vector<int32_t> wantRows;
  } cases[] = {
      {"sequential", 3, false, false, {0, 1, 2}},
      {"sequential, one row", 1, false, false, {0}},
      {"interlaced of height 3 skips pass 2", 3, true, true, {0, 2, 1}},
      {"interlaced of height 1", 1, true, true, {0}},
      {"interlaced in pass order", 10, true, true, {0, 8, 4, 2, 6, 1, 3, 5, 7, 9}},
      {"interlaced replayed top to bottom", 10, true, false, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}},
      {"interlaced of height 3 replayed", 3, true, false, {0, 1, 2}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempFile f(rowValueGif(3, c.height, c.interlaced));
    Loader l(3, c.height);
    int32_t open = kernOpenFileCount();
    ASSERT_EQ(statusName(l.load(f, 1, 0, c.anyRowOrder)), statusName(GIF_OK));
    ASSERT_EQ(l.indices(), c.wantRows);
    for (size_t i = 0; i < l.rows.size(); ++i) {
      const Row& r = l.rows[i];
      int32_t want = 3 | (r.index == 0 ? 4 : 0) | (i + 1 == l.rows.size() ? 8 : 0);
      EXPECT_EQ(r.flags, want) << "row " << r.index;
      EXPECT_EQ(r.bytes, Bytes(3, uint8_t(r.index % 4 + 1))) << "row " << r.index;
    }
    EXPECT_EQ(l.bitmap.pixels, nullptr);  // the storage is released
    expectReleased(open);
  }
}

// Packs indices MSB first at `bits`, zero bits after the last pixel.
Bytes packed(const std::vector<uint8_t>& indices, int bits) {
  if (bits == 8) return Bytes(indices.begin(), indices.end());
  Bytes out(size_t((indices.size() * size_t(bits) + 7) / 8), 0);
  for (size_t i = 0; i < indices.size(); ++i)
    for (int b = 0; b < bits; ++b)
      if (indices[i] >> (bits - 1 - b) & 1) {
        size_t at = i * size_t(bits) + size_t(b);
        out[at / 8] |= uint8_t(0x80 >> (at % 8));
      }
  return out;
}

TEST(Load, PacksRowsToTheBitmapDepth) {
  // Row 0 holds every index with all bits set, row 1 indices 0 .. 12: the
  // bits of row 0 must not show through in row 1.
  std::vector<uint8_t> row0(13, 255), row1;
  for (uint8_t i = 0; i < 13; ++i) row1.push_back(uint8_t(i * 37));
  std::vector<uint8_t> pixels = row0;
  pixels.insert(pixels.end(), row1.begin(), row1.end());
  TempFile f(GifBuilder()
                 .header()
                 .screen(13, 2, 0x87)
                 .colorTable(8)
                 .image(0, 0, 13, 2)
                 .lzwPixels(8, pixels)
                 .trailer()
                 .bytes());
  for (int bits = 1; bits <= 8; ++bits) {
    SCOPED_TRACE("depth " + std::to_string(bits));
    Loader l(13, 2, bits);
    ASSERT_EQ(l.load(f), GIF_OK);
    ASSERT_EQ(l.rows.size(), 2u);
    std::vector<uint8_t> masked0, masked1;
    for (uint8_t v : row0) masked0.push_back(uint8_t(v & ((1 << bits) - 1)));
    for (uint8_t v : row1) masked1.push_back(uint8_t(v & ((1 << bits) - 1)));
    EXPECT_EQ(l.rows[0].bytes, packed(masked0, bits));
    EXPECT_EQ(l.rows[1].bytes, packed(masked1, bits));
  }
  // The examples: at depth 1, 1 0 1 in the three high bits; at depth 3
  // the third pixel runs from byte 0's two low bits into byte 1's top bit.
  Bytes line{1, 0, 1};
  packLine(line.data(), 3, 1);
  EXPECT_EQ(line[0], 0xA0);
  line = {1, 2, 3};
  packLine(line.data(), 3, 3);
  EXPECT_EQ(Bytes(line.begin(), line.begin() + 2), (Bytes{0x29, 0x80}));
}

TEST(Load, CallbackResults) {
  const struct {
    const char* name;
    bool interlaced;
    uint32_t flags;
    size_t stopAt;   // call that answers `result`
    int32_t result;  // the others answer 1
    int32_t want;
    size_t wantCalls;
    bool anyRowOrder = true;  // false: rows collected, then replayed in order
  } cases[] = {
      {"sequential, 2 stops", false, 0, 5, 2, 2, 6},
      {"sequential, 2 stops, tolerant", false, GIF_OPT_TOLERANT, 5, 2, GIF_OK, 6},
      {"interlaced, 2 goes on", true, 0, 3, 2, GIF_OK, 10},
      {"interlaced, 2 on the last row", true, 0, 9, 2, 2, 10},
      {"other result stops", false, 0, 2, -5, -5, 3},
      {"other result, tolerant", false, GIF_OPT_TOLERANT, 2, -5, GIF_OK, 3},
      {"stop at the first row, tolerant: no row placed", false, GIF_OPT_TOLERANT, 0, 0, 0, 1},
      {"interlaced stop at the first row", true, 0, 0, 7, 7, 1},
      // The replay stops at the first answer other than 1, 2 included.
      {"replay, 0 stops", true, 0, 2, 0, 0, 3, false},
      {"replay, 2 stops", true, 0, 2, 2, 2, 3, false},
      {"replay, stop, tolerant", true, GIF_OPT_TOLERANT, 2, 0, GIF_OK, 3, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempFile f(rowValueGif(4, 10, c.interlaced));
    Loader l(4, 10);
    l.answer = [&](size_t n) { return n == c.stopAt ? c.result : 1; };
    int32_t open = kernOpenFileCount();
    ASSERT_EQ(l.describe(f, 1), GIF_OK);
    EXPECT_EQ(statusName(l.load(f, 1, c.flags, c.anyRowOrder)), statusName(c.want));
    EXPECT_EQ(l.rows.size(), c.wantCalls);
    EXPECT_EQ(l.context.filterData, nullptr);
    expectReleased(open);
  }
}

TEST(Load, CachedStateAndTextPages) {
  // Page 1 a text page, pages 2 and 3 images of different sizes.
  GifBuilder b;
  b.header().screen(16, 8, 0x81).colorTable(2).plainText(0, 0, 16, 8, 8, 8, 1, 0, "Hi");
  const int32_t textEnd = int32_t(b.size());
  b.image(0, 0, 2, 1).lzwPixels(2, {1, 2}).image(0, 0, 3, 1).lzwPixels(2, {3, 2, 1}).trailer();
  TempFile f(b.bytes());
  int32_t open = kernOpenFileCount();

  {  // A text page keeps the state, with the end of the text recorded.
    Loader l(16, 8, 1);
    ASSERT_EQ(l.describe(f, 1), GIF_OK);
    GifFileState* cached = l.state();
    ASSERT_EQ(statusName(l.load(f, 1)), statusName(GIF_OK));
    EXPECT_EQ(l.rows.size(), 8u);
    ASSERT_EQ(l.state(), cached);
    EXPECT_EQ(l.state()->isTextPage, 1);
    EXPECT_EQ(l.state()->pageEndPos, textEnd);
    // The next page is found from there and loading it frees the state.
    Loader next(2, 1);
    next.context = l.context;
    ASSERT_EQ(next.describe(f, 2), GIF_OK);
    ASSERT_EQ(statusName(next.load(f, 2)), statusName(GIF_OK));
    EXPECT_EQ(next.rows.at(0).bytes, (Bytes{1, 2}));
    EXPECT_EQ(next.context.filterData, nullptr);
    expectReleased(open);
  }
  {  // A text page whose delivery stopped keeps pageEndPos at 0.
    Loader l(16, 8, 1);
    l.answer = [](size_t) { return 0; };
    ASSERT_EQ(l.describe(f, 1), GIF_OK);
    EXPECT_EQ(l.load(f, 1), 0);
    ASSERT_NE(l.state(), nullptr);
    EXPECT_EQ(l.state()->pageEndPos, 0);
    l.freeState();
    expectReleased(open);
  }
  {  // The tolerant option plays no part in a text page: a stop is a stop.
    Loader l(16, 8, 1);
    l.answer = [](size_t n) { return n == 2 ? 0 : 1; };
    ASSERT_EQ(l.describe(f, 1), GIF_OK);
    EXPECT_EQ(l.load(f, 1, GIF_OPT_TOLERANT), 0);
    EXPECT_EQ(l.rows.size(), 3u);
    l.freeState();
    expectReleased(open);
  }
  {  // A state cached at another page is not used: the load walks.
    Loader l(3, 1);
    ASSERT_EQ(l.describe(f, 2), GIF_OK);
    ASSERT_EQ(statusName(l.load(f, 3)), statusName(GIF_OK));
    EXPECT_EQ(l.rows.at(0).bytes, (Bytes{3, 2, 1}));
    EXPECT_EQ(l.info.pageNumber, 3);
    EXPECT_EQ(l.context.filterData, nullptr);
    expectReleased(open);
  }
  {  // Without a cached state the load walks and keeps a text page's state
     // with lastInfo pointing at the record the walk wrote.
    Loader l(16, 8, 1);
    ASSERT_EQ(statusName(l.load(f, 1)), statusName(GIF_OK));
    ASSERT_NE(l.state(), nullptr);
    EXPECT_EQ(l.context.lastInfo, &l.info);
    l.freeState();
    expectReleased(open);
  }
  for (int page : {1, 3}) {  // A null context: nothing kept.
    SCOPED_TRACE("null context, page " + std::to_string(page));
    Loader l(page == 1 ? 16 : 3, page == 1 ? 8 : 1, page == 1 ? 1 : 8);
    ASSERT_EQ(statusName(l.load(f, page, 0, false, false)), statusName(GIF_OK));
    EXPECT_EQ(l.rows.size(), page == 1 ? 8u : 1u);
    expectReleased(open);
  }
}

TEST(Load, UnusualBitmapsAndStreams) {
  // 3 x 3 image whose End code comes after 4 pixels; 3 x 1 after 2.
  Bytes early = GifBuilder()
                    .header()
                    .screen(3, 3, 0x81)
                    .colorTable(2)
                    .image(0, 0, 3, 3)
                    .lzwCodes(2, {4, 1, 2, 3, 1, 5})
                    .trailer()
                    .bytes();
  Bytes earlyFirst = GifBuilder()
                         .header()
                         .screen(3, 1, 0x81)
                         .colorTable(2)
                         .image(0, 0, 3, 1)
                         .lzwCodes(2, {4, 1, 2, 5})
                         .trailer()
                         .bytes();
  Bytes plain = rowValueGif(2, 4, false);
  Bytes noTable =
      GifBuilder().header().screen(2, 1).image(0, 0, 2, 1).lzwPixels(2, {1, 2}).trailer().bytes();
  Bytes interlaced = rowValueGif(2, 4, true);
  Bytes minCode13 = GifBuilder()
                        .header()
                        .screen(2, 1, 0x81)
                        .colorTable(2)
                        .image(0, 0, 2, 1, 0x40)
                        .lzwCodes(13, {})
                        .trailer()
                        .bytes();
  Bytes minCode12 = GifBuilder()
                        .header()
                        .screen(2, 1)
                        .image(0, 0, 2, 1)
                        .lzwCodes(12, {4096, 7, 4095, 4097})
                        .trailer()
                        .bytes();
  const struct {
    const char* name;
    const Bytes* gif;
    int width, height, bits, bytesPerLine;  // bytesPerLine 0: computed
    bool anyRowOrder;
    uint32_t flags;
    int32_t want;
    std::vector<Bytes> wantRows;  // empty: not compared
    size_t wantCount;
  } cases[] = {
      {"depth 0", &plain, 2, 4, 0, 4, false, 0, GIF_E_FORMAT, {}, 0},
      {"depth 9: one byte per pixel",
       &plain,
       2,
       4,
       9,
       4,
       false,
       0,
       GIF_OK,
       {{1, 1}, {2, 2}, {3, 3}, {4, 4}},
       4},
      {"depth 32: one byte per pixel",
       &plain,
       2,
       4,
       32,
       8,
       false,
       0,
       GIF_OK,
       {{1, 1}, {2, 2}, {3, 3}, {4, 4}},
       4},
      {"depth 33", &plain, 2, 4, 33, 8, false, 0, GIF_E_FORMAT, {}, 0},
      {"depth 9 needs a colour table", &noTable, 2, 1, 9, 4, false, 0, GIF_E_FORMAT, {}, 0},
      {"height beyond any page", &plain, 2, 70000, 8, 4, false, 0, GIF_E_FORMAT, {}, 0},
      {"negative width", &plain, -1, 4, 8, 4, false, 0, GIF_E_FORMAT, {}, 0},
      {"width beyond any page", &plain, 70000, 4, 8, 70000, false, 0, GIF_E_FORMAT, {}, 0},
      {"negative height", &plain, 2, -3, 8, 4, false, 0, GIF_E_FORMAT, {}, 0},
      {"height 0 gets no rows", &plain, 2, 0, 8, 4, false, 0, GIF_OK, {}, 0},
      {"interlaced height 0", &interlaced, 2, 0, 8, 4, false, 0, GIF_OK, {}, 0},
      {"wider than the page", &plain, 5, 1, 8, 8, false, 0, GIF_OK, {{1, 1, 2, 2, 3}}, 1},
      {"stored rows wider than the line buffer",
       &interlaced,
       2,
       4,
       8,
       4096,
       false,
       0,
       GIF_OK,
       {{1, 1}, {2, 2}, {3, 3}, {4, 4}},
       4},
      {"stored rows narrower than a row",
       &interlaced,
       2,
       4,
       8,
       1,
       false,
       0,
       GIF_OK,
       {{1, 0}, {2, 0}, {3, 0}, {4, 0}},
       4},
      {"data ends in row 1", &early, 3, 3, 8, 4, false, 0, GIF_E_READ, {{1, 2, 3}, {1, 0, 0}}, 2},
      {"data ends in row 1, tolerant", &early, 3, 3, 8, 4, false, GIF_OPT_TOLERANT, GIF_OK, {}, 2},
      {"data ends in the first row: zeros",
       &earlyFirst,
       3,
       1,
       8,
       4,
       false,
       0,
       GIF_OK,
       {{1, 2, 0}},
       1},
      {"minimum code size 13", &minCode13, 2, 1, 8, 4, false, 0, GIF_E_FORMAT, {}, 0},
      {"minimum code size 12", &minCode12, 2, 1, 8, 4, false, 0, GIF_OK, {{7, 255}}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempFile f(*c.gif);
    Loader l(c.width, c.height, c.bits);
    l.bitmap.bytesPerLine = c.bytesPerLine;
    int32_t open = kernOpenFileCount();
    ASSERT_EQ(l.describe(f, 1), GIF_OK);
    EXPECT_EQ(statusName(l.load(f, 1, c.flags, c.anyRowOrder)), statusName(c.want));
    EXPECT_EQ(l.rows.size(), c.wantCount);
    for (size_t i = 0; i < c.wantRows.size() && i < l.rows.size(); ++i)
      EXPECT_EQ(l.rows[i].bytes, c.wantRows[i]) << "row " << i;
    EXPECT_EQ(l.bitmap.pixels, nullptr);
    l.freeState();  // a failure before the decode keeps it
    expectReleased(open);
  }
}

TEST(Load, EarlyEndAndPaddingGiveZeros) {
  // A 4 x 2 page, minimum code size 2, codes Clear 3 3 3 3 2 End: row 1
  // gets one pixel and then the data ends.
  const Bytes early4x2 = fromHex(
      "47494638396104000200A20000000000FFFFFFFF000000FF000000FFFFFF0000FFFFFF00FF2C00000000040002"
      "00000203DC3652003B");
  // The same at 16 x 2 for 1 bit per pixel: the packing of row 0 leaves
  // its own leftovers in the line buffer.
  std::vector<int> codes{4};
  codes.insert(codes.end(), 16, 3);
  codes.insert(codes.end(), {1, 5});
  const Bytes early16x2 = GifBuilder()
                              .header()
                              .screen(16, 2, 0x81)
                              .colorTable(2)
                              .image(0, 0, 16, 2)
                              .lzwCodes(2, codes)
                              .trailer()
                              .bytes();
  // Rows of 5 pixels in 8-byte rows: 3 index bytes per pixel below 8 bits
  // would show in the padding.
  const Bytes wide = rowValueGif(5, 2, false);
  const struct {
    const char* name;
    const Bytes* gif;
    int width, bits, bytesPerLine;
    std::vector<Bytes> wantLines;  // bytesPerLine bytes each
  } cases[] = {
      {"8 bits", &early4x2, 4, 8, 4, {{3, 3, 3, 3}, {2, 0, 0, 0}}},
      {"4 bits", &early4x2, 4, 4, 4, {{0x33, 0x33, 0, 0}, {0x20, 0, 0, 0}}},
      {"1 bit", &early16x2, 16, 1, 4, {{0xFF, 0xFF, 0, 0}, {0x80, 0, 0, 0}}},
      {"padding at 1 bit", &wide, 5, 1, 8, {{0xF8, 0, 0, 0, 0, 0, 0, 0}, {0, 0, 0, 0, 0, 0, 0, 0}}},
      {"padding at 3 bits",
       &wide,
       5,
       3,
       8,
       {{0x24, 0x92, 0, 0, 0, 0, 0, 0}, {0x49, 0x24, 0, 0, 0, 0, 0, 0}}},
      {"padding at 8 bits", &wide, 5, 8, 8, {{1, 1, 1, 1, 1, 0, 0, 0}, {2, 2, 2, 2, 2, 0, 0, 0}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (bool anyRowOrder : {false, true}) {
      TempFile f(*c.gif);
      Loader l(c.width, 2, c.bits);
      l.bitmap.bytesPerLine = c.bytesPerLine;
      ASSERT_EQ(statusName(l.load(f, 1, 0, anyRowOrder)), statusName(GIF_OK));
      ASSERT_EQ(l.rows.size(), c.wantLines.size());
      for (size_t i = 0; i < l.rows.size(); ++i) EXPECT_EQ(l.rows[i].line, c.wantLines[i]) << i;
    }
  }
}

TEST(Load, PagesWithoutColumns) {
  // Width 0: an interlaced page collected for a host that wants rows in
  // order needs no storage; every page gives its empty rows top to bottom.
  for (bool interlaced : {false, true}) {
    for (bool anyRowOrder : {false, true}) {
      SCOPED_TRACE(std::string(interlaced ? "interlaced" : "sequential") +
                   (anyRowOrder ? ", any row order" : ""));
      TempFile f(GifBuilder()
                     .header()
                     .screen(0, 3, 0x81)
                     .colorTable(2)
                     .image(0, 0, 0, 3, interlaced ? 0x40 : 0)
                     .lzwCodes(2, {4, 5})
                     .trailer()
                     .bytes());
      Loader l(0, 3, 8);
      l.bitmap.bytesPerLine = 0;
      int32_t open = kernOpenFileCount();
      ASSERT_EQ(l.describe(f, 1), GIF_OK);
      EXPECT_EQ(statusName(l.load(f, 1, 0, anyRowOrder)), statusName(GIF_OK));
      EXPECT_EQ(l.indices(), (std::vector<int32_t>{0, 1, 2}));
      EXPECT_EQ(l.bitmap.pixels, nullptr);
      expectReleased(open);
    }
  }
}

TEST(Load, ToleratedWalkFailureIsNoSuccess) {
  // Page 2 is cut off inside its descriptor; the tolerant walk finds no
  // page and leaves no state.
  Bytes gif = rowValueGif(2, 2, false);
  gif.pop_back();  // the trailer
  gif.insert(gif.end(), {0x2C, 0, 0, 0});
  TempFile f(gif);
  for (bool withContext : {true, false}) {
    SCOPED_TRACE(withContext ? "context" : "null context");
    Loader l(2, 2);
    int32_t open = kernOpenFileCount();
    EXPECT_EQ(statusName(l.load(f, 2, GIF_OPT_TOLERANT, false, withContext)),
              statusName(GIF_E_READ));
    EXPECT_TRUE(l.rows.empty());
    EXPECT_EQ(l.context.filterData, nullptr);
    expectReleased(open);
  }
}

// ---- Failure paths ---------------------------------------------------------

struct FailureFixture {
  const char* name;
  Bytes gif;
  int width, height, bits;
  bool anyRowOrder;
  bool textPage;
};

std::vector<FailureFixture> failureFixtures() {
  return {
      {"sequential", rowValueGif(5, 6, false, 3), 5, 6, 8, false, false},
      {"interlaced, replayed", rowValueGif(5, 6, true, 3), 5, 6, 4, false, false},
      {"text page",
       GifBuilder()
           .header()
           .screen(16, 8, 0x81)
           .colorTable(2)
           .gce(1, 3, 0)
           .plainText(0, 0, 16, 8, 8, 8, 1, 0, "Hi", 1)
           .trailer()
           .bytes(),
       16, 8, 1, false, true},
  };
}

// Loads with a context (cached by fltInfo first when `describeFirst`),
// with the fault that `arm` sets reaching the load only, and checks what
// must hold whatever the status: no file open, no bitmap storage, and
// nothing allocated but a kept state, which is then freed.
int32_t loadAndRelease(const FailureFixture& fx, const TempFile& f, bool describeFirst,
                       const std::function<void()>& arm, std::vector<Row>* rows = nullptr,
                       int64_t* allocations = nullptr) {
  Loader l(fx.width, fx.height, fx.bits);
  int32_t open = kernOpenFileCount();
  if (describeFirst) {
    EXPECT_EQ(l.describe(f, 1), GIF_OK);
  }
  int32_t status;
  {
    FaultScope scope;
    arm();
    status = l.load(f, 1, 0, fx.anyRowOrder);
    if (allocations) *allocations = kernCounters().allocations;
  }
  if (status == GIF_OK) {
    EXPECT_EQ(l.context.filterData != nullptr, fx.textPage);
  }
  EXPECT_EQ(l.bitmap.pixels, nullptr);
  l.freeState();
  EXPECT_EQ(filterLiveCount(), 0);
  EXPECT_EQ(kernOpenFileCount(), open);
  if (rows) *rows = l.rows;
  return status;
}

// A page behind 100 KB of comment, so that a walk to it reads past the
// walker's first small read into its large block, and of 8-bit noise, so
// that its data takes many reads too.
FailureFixture farPageFixture() {
  std::vector<uint8_t> pixels(64 * 48);
  uint32_t x = 7;
  for (auto& v : pixels) {
    x = x * 1103515245u + 12345u;
    v = uint8_t(x >> 24);
  }
  return {"behind a long comment",
          GifBuilder()
              .header()
              .screen(64, 48, 0x87)
              .colorTable(8)
              .comment(std::string(100000, 'c'))
              .image(0, 0, 64, 48, 0x40)
              .lzwPixels(8, pixels)
              .trailer()
              .bytes(),
          64,
          48,
          8,
          false,
          false};
}

TEST(Load, EveryAllocationFailure) {
  std::vector<FailureFixture> fixtures = failureFixtures();
  fixtures.push_back(farPageFixture());
  for (const auto& fx : fixtures) {
    TempFile f(fx.gif);
    for (bool describeFirst : {true, false}) {
      SCOPED_TRACE(std::string(fx.name) + (describeFirst ? ", cached" : ", walked"));
      std::vector<Row> clean;
      int64_t allocations = 0;
      ASSERT_EQ(loadAndRelease(
                    fx, f, describeFirst, [&] {}, &clean, &allocations),
                GIF_OK);
      // Every allocation of a clean load fails in turn. A failure the load
      // can do without (the walker's large block) still gives the clean
      // rows; any other gives GIF_E_NOMEM.
      int recovered = 0;
      for (int64_t n = 1; n <= allocations; ++n) {
        SCOPED_TRACE("allocation " + std::to_string(n));
        std::vector<Row> rows;
        const int32_t status = loadAndRelease(
            fx, f, describeFirst, [n] { kernFaultAllocation(n); }, &rows);
        if (status == GIF_OK) {
          ++recovered;
          ASSERT_EQ(rows.size(), clean.size());
          for (size_t i = 0; i < rows.size(); ++i) ASSERT_EQ(rows[i].bytes, clean[i].bytes);
        } else {
          ASSERT_EQ(statusName(status), statusName(GIF_E_NOMEM));
        }
      }
      // The walk to the far page needs the large block, and does without.
      if (&fx == &fixtures.back() && !describeFirst) {
        EXPECT_GE(recovered, 1);
      }
    }
  }
}

TEST(Load, OpenFailure) {
  for (const auto& fx : failureFixtures()) {
    SCOPED_TRACE(fx.name);
    TempFile f(fx.gif);
    EXPECT_EQ(statusName(loadAndRelease(fx, f, true, [] { kernFaultOpen(1); })),
              statusName(GIF_E_OPEN));
  }
}

TEST(Load, ShortReadsAtEveryByteCount) {
  for (const auto& fx : failureFixtures()) {
    TempFile f(fx.gif);
    std::vector<Row> full;
    ASSERT_EQ(loadAndRelease(
                  fx, f, false, [] {}, &full),
              GIF_OK);
    for (bool describeFirst : {true, false}) {
      for (int64_t n = 0; n <= int64_t(fx.gif.size()); ++n) {
        SCOPED_TRACE(std::string(fx.name) + (describeFirst ? ", cached, " : ", walked, ") +
                     std::to_string(n) + " bytes");
        std::vector<Row> rows;
        int32_t status = loadAndRelease(
            fx, f, describeFirst, [n] { kernFaultReadLimit(n); }, &rows);
        if (status == GIF_OK) {
          // Only bytes after the page (the trailer) may be missing.
          ASSERT_EQ(rows.size(), full.size());
        } else {
          EXPECT_TRUE(status == GIF_E_READ || status == GIF_E_FORMAT) << statusName(status);
        }
        // Rows handed on before the cut are the file's own.
        ASSERT_LE(rows.size(), full.size());
        for (size_t i = 0; i < rows.size(); ++i) EXPECT_EQ(rows[i].bytes, full[i].bytes);
      }
    }
  }
}

}  // namespace
}  // namespace pellgif::test
