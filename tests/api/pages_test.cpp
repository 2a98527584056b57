// Tests of what the C++ library adds around the filter, at its try level: packing and unpacking
// rows at depths 1 to 8, collecting rows by index in either order, describing every page through
// one context without leaving state behind, and the save callbacks' conversion to the requested
// depth (read back with giflib).
#include <gif_lib.h>
#include <gtest/gtest.h>

#include <numeric>

#include "gif_builder.h"
#include "giflib_file.h"
#include "inner.h"
#include "test_util.h"

namespace {

using pellgif::test::Bytes;
using pellgif::test::GifBuilder;
using pellgif::test::GiflibFile;
using pellgif::test::statusName;
using pellgif::test::TempFile;

// Splits packed 0xRRGGBB values into red, green and blue, so 0x0A0A0A becomes {10, 10, 10}. Bits
// above the low 24 are dropped by the casts.
std::vector<pellgif::Rgb> palette(std::initializer_list<uint32_t> rgb) {
  std::vector<pellgif::Rgb> out;
  for (uint32_t c : rgb) out.push_back({uint8_t(c >> 16), uint8_t(c >> 8), uint8_t(c)});
  return out;
}

// A palette of `count` distinct colours.
std::vector<pellgif::Rgb> rampPalette(int count) {
  std::vector<pellgif::Rgb> out;
  // Red wraps past 255 (entry 37 has 259, stored as 3), but blue holds i itself, which keeps the
  // entries distinct up to 256 of them.
  for (int i = 0; i < count; ++i) out.push_back({uint8_t(i * 7), uint8_t(255 - i), uint8_t(i)});
  return out;
}

// Packs each row, compares the bytes, then unpacks those bytes and compares the pixels with the
// input. Pixels go in from the high bit down, and a last byte that is not full ends in zero bits.
TEST(ApiRows, PackAtEveryDepth) {
  struct Case {
    int depth;
    std::vector<uint8_t> indices;
    Bytes packed;
  };
  // At depth 2 the row 3, 0, 1, 2, 3 is 11 00 01 10 | 11, hence 0xC6 and 0xC0. At depth 3 the row
  // 1, 2, 3 is 001 010 011, cut after eight bits into 0x29 and 0x80.
  const Case cases[] = {
      {1, {1, 0, 1}, {0xA0}},
      {1, {3, 2, 1, 0, 1, 1, 1, 1, 1}, {0xAF, 0x80}},  // masked to one bit
      {2, {3, 0, 1, 2, 3}, {0xC6, 0xC0}},
      {2, {1, 2, 3, 0}, {0x6C}},     // whole bytes, nothing after
      {3, {1, 2, 3}, {0x29, 0x80}},  // the third pixel straddles bytes 0 and 1
      {4, {0xA, 0x5, 0xF}, {0xA5, 0xF0}},
      {5, {31, 1}, {0xF8, 0x40}},
      {6, {0x3F, 0x01, 0x20}, {0xFC, 0x18, 0x00}},
      {7, {0x7F, 0x00, 0x55}, {0xFE, 0x02, 0xA8}},
      {8, {200, 7, 0}, {200, 7, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("depth " + std::to_string(c.depth));
    const int width = int(c.indices.size());
    // The size is rounded up to whole bytes: five pixels of 2 bits are 10 bits and take 2 bytes.
    // This must stop the test on a mismatch, because the buffer below has the expected size and
    // packRow is not told its length.
    ASSERT_EQ(pellgif::packedRowBytes(width, c.depth), int(c.packed.size()));
    // The 0xEE fill shows whether packRow also clears the padding: setting the pixel bits alone
    // would leave stale ones in the last byte.
    Bytes out(c.packed.size(), 0xEE);
    pellgif::packRow(c.indices.data(), width, c.depth, out.data());
    EXPECT_EQ(out, c.packed);
    std::vector<uint8_t> back(c.indices.size());
    pellgif::unpackRow(out.data(), width, c.depth, back.data());
    // Bits above the depth are lost in packing, so the masked input is what must come back: at
    // depth 1 index 3 returns as 1 and index 2 as 0.
    for (int i = 0; i < width; ++i) EXPECT_EQ(back[i], c.indices[i] & ((1 << c.depth) - 1)) << i;
  }
}

TEST(ApiRows, DepthForCounts) {
  // The result is the fewest bits that can number that many colours, with 1 as the floor: counts 0
  // and 1 still take one bit, 4 fits in 2 bits, 5 needs 3.
  const std::pair<int, int> cases[] = {{0, 1},  {1, 1},  {2, 1},   {3, 2},   {4, 2},  {5, 3},
                                       {16, 4}, {17, 5}, {128, 7}, {129, 8}, {256, 8}};
  for (auto [count, bits] : cases) EXPECT_EQ(pellgif::bitsForCount(count), bits) << count;
  pellgif::Page image;
  // Two palette entries alone would do with one bit; index 5 needs six values, which takes 3 bits.
  image.palette.resize(2);
  image.indices = {0, 1, 5};
  EXPECT_EQ(pellgif::depthFor(image), 3) << "the largest index decides";
  // Pixel and palette are now content with one bit, so transparentIndex alone decides: index 9
  // needs ten values, which takes 4 bits.
  image.indices = {0};
  image.transparentIndex = 9;
  EXPECT_EQ(pellgif::depthFor(image), 4) << "the transparent index must fit";
}

TEST(ApiPaths, WidenTakesUtf8Only) {
  std::wstring wide;
  ASSERT_TRUE(pellgif::widenPath("/tmp/caf\xc3\xa9-\xf0\x9f\x98\x80.gif", wide));
  EXPECT_EQ(wide, L"/tmp/caf\u00e9-\U0001F600.gif");
  // In turn: a byte UTF-8 never uses, a two-byte sequence cut after its lead byte, an overlong
  // form of the slash, and an encoded surrogate (U+D800).
  for (const char* bad : {"/tmp/\xff.gif", "/tmp/\xc3", "/tmp/\xc0\xaf", "/tmp/\xed\xa0\x80"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(pellgif::widenPath(bad, wide));
  }
  pellgif::Page image;
  // At the try level a path with such a byte ends in the same status as a file that cannot be
  // opened.
  EXPECT_EQ(pellgif::tryReadPage("/tmp/\xff.gif", 1, image), GIF_E_OPEN);
}

// A 1 x 10 interlaced image whose row r holds the index r; the file
// stores the rows in pass order.
Bytes interlacedColumn() {
  std::vector<uint8_t> stored;
  // Interlace passes over ten rows: every eighth from 0 (0, 8), every eighth from 4 (4), every
  // fourth from 2 (2, 6), every second from 1 (1, 3, 5, 7, 9).
  for (int row : {0, 8, 4, 2, 6, 1, 3, 5, 7, 9}) stored.push_back(uint8_t(row));
  // In the screen byte 0x83 the high bit announces a global table and the low bits, 3, give it
  // 2^(3+1) = 16 colours. The 0x40 in the image byte marks it interlaced; without it the stored
  // order would be read as top to bottom.
  return GifBuilder()
      .header()
      .screen(1, 10, 0x83)
      .colorTable(4)
      .image(0, 0, 1, 10, 0x40)
      .lzwPixels(4, stored)
      .trailer()
      .bytes();
}

// Reads the same interlaced file with rows delivered from top to bottom and then as stored. The
// callback sees a different order each time, but the collected indices must agree, since a row
// belongs at its row number and not at its place of arrival.
TEST(ApiLoad, CollectsRowsByIndexInEitherOrder) {
  TempFile file(interlacedColumn());
  struct Case {
    bool anyRowOrder;
    std::vector<int> order;
  };
  const Case cases[] = {{false, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}},
                        {true, {0, 8, 4, 2, 6, 1, 3, 5, 7, 9}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.anyRowOrder ? "any row order" : "top to bottom");
    std::vector<int> order, flags;
    pellgif::Page image;
    pellgif::LoadOptions options;
    options.anyRowOrder = c.anyRowOrder;
    // The callback watches the rows while the same call fills the page, so one read checks both.
    // Returning 1 lets the read go on: ten calls are expected below.
    int32_t status =
        pellgif::tryReadPage(file.path(), 1, image, options, [&](const pellgif::RowEvent& row) {
          order.push_back(row.rowIndex);
          flags.push_back(row.rowFlags);
          return 1;
        });
    ASSERT_EQ(status, GIF_OK) << statusName(status);
    EXPECT_EQ(order, c.order);
    ASSERT_EQ(flags.size(), 10u);
    // Only the named bit is tested, so other flags may be set beside it. Row 0 comes first and row
    // 9 last in both orders.
    EXPECT_EQ(flags.front() & GIF_ROW_FIRST, GIF_ROW_FIRST);
    EXPECT_EQ(flags.back() & GIF_ROW_LAST, GIF_ROW_LAST);
    // Row r holds index r, so rows in their right places read 0 to 9; rows appended as they arrive
    // would read 0, 8, 4 and so on in the second case.
    std::vector<uint8_t> want(10);
    std::iota(want.begin(), want.end(), 0);
    EXPECT_EQ(image.indices, want);
    EXPECT_EQ(image.palette.size(), 16u);
  }
  // Both counters must be back at zero after the reads; a filter context or file left open would
  // show here.
  EXPECT_EQ(pellgif::test::filterLiveCount(), 0);
  EXPECT_EQ(kernOpenFileCount(), 0);
}

TEST(ApiLoad, UnpacksRowsAtEveryDepth) {
  // 13 pixels: rows end inside a byte at every depth below 8.
  std::vector<uint8_t> pixels;
  // The values repeat 0, 1, 0, and 13 is no multiple of three, so the second row starts 1, 0, 0
  // and differs from the first: a repeated or swapped row is noticed. They stay below 2 so that
  // depth 1 can hold them.
  for (int i = 0; i < 26; ++i) pixels.push_back(uint8_t((i * 5 + i / 3) % 2));
  TempFile file(GifBuilder()
                    .header()
                    .screen(13, 2, 0x80)
                    .colorTable({0x000000, 0xFFFFFF})
                    .image(0, 0, 13, 2)
                    .lzwPixels(2, pixels)
                    .trailer()
                    .bytes());
  for (int depth = 1; depth <= 8; ++depth) {
    SCOPED_TRACE("depth " + std::to_string(depth));
    pellgif::Page image;
    pellgif::LoadOptions options;
    // Whatever depth the rows are asked for, the page must come out with one index per byte and
    // the same values.
    options.bitsPerPixel = depth;
    int32_t status = pellgif::tryReadPage(file.path(), 1, image, options);
    ASSERT_EQ(status, GIF_OK) << statusName(status);
    EXPECT_EQ(image.indices, pixels);
  }
  pellgif::Page image;
  pellgif::LoadOptions options;
  // One more than the deepest allowed value. The call after it uses default options again, so the
  // missing page 2 is the one thing left to refuse.
  options.bitsPerPixel = 9;
  EXPECT_EQ(pellgif::tryReadPage(file.path(), 1, image, options), GIF_E_BPP);
  EXPECT_EQ(pellgif::tryReadPage(file.path(), 2, image), GIF_E_NOPAGE);
}

TEST(ApiDescribe, ReportsEveryPageAndLeavesNothingBehind) {
  // Image, image with transparency, a text page, an image after it.
  TempFile file(GifBuilder()
                    .header()
                    .screen(8, 6, 0x81, 2)
                    .colorTable(2)
                    .loop(5)
                    .comment("first")
                    .image(0, 0, 2, 2)
                    .lzwPixels(2, {0, 1, 1, 0})
                    .gce(0x08 | 0x02 | 0x01, 7, 3)
                    .image(3, 1, 2, 1, 0x40)
                    .lzwPixels(2, {3, 2})
                    .comment("second")
                    .plainText(0, 0, 8, 8, 8, 8, 1, 0, "A")
                    .image(1, 1, 1, 1)
                    .lzwPixels(2, {1})
                    .trailer()
                    .bytes());
  pellgif::FileInfo d;
  int32_t status = pellgif::tryDescribe(file.path(), d);
  ASSERT_EQ(status, GIF_OK) << statusName(status);
  // Three images and one text block make four pages, since a text block is numbered like an image.
  EXPECT_EQ(d.pageCount(), 4);
  EXPECT_EQ(d.screenWidth, 8);
  EXPECT_EQ(d.screenHeight, 6);
  EXPECT_EQ(d.loopCount, 5);
  EXPECT_TRUE(d.hasGlobalPalette);
  EXPECT_EQ(d.backgroundIndex, 2);
  // The screen byte 0x81 declares 2^(1+1) = 4 colours, yet 256 entries are reported, so the size
  // of this vector does not tell the size of the file's table.
  ASSERT_EQ(d.globalPalette.size(), 256u);
  EXPECT_EQ(d.globalPalette[1], (pellgif::Rgb{37, 91, 151}));
  ASSERT_EQ(d.pages.size(), 4u);
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(d.pages[i].page, i + 1);
    EXPECT_EQ(d.pages[i].totalPages, 4);
  }
  EXPECT_EQ(d.pages[0].compression, "LZW-NonInterlaced");
  EXPECT_FALSE(d.pages[0].transparentIndex);
  EXPECT_EQ(d.pages[0].comment, "first");
  // The control byte 0x08 | 0x02 | 0x01 reads as disposal 2 (stored from bit 2 up), user input on
  // and transparency on. The delay is stored in hundredths of a second, so 7 is reported as 70
  // milliseconds.
  const pellgif::PageInfo& second = d.pages[1];
  EXPECT_TRUE(second.interlaced);
  EXPECT_EQ(second.compression, "LZW-Interlaced");
  EXPECT_EQ(second.left, 3);
  EXPECT_EQ(second.top, 1);
  EXPECT_EQ(second.delay, 70);
  EXPECT_EQ(second.disposal, 2);
  EXPECT_EQ(second.transparentIndex, 3);
  EXPECT_TRUE(second.userInput);
  // No comment stands between the first two images, so the earlier one still holds for page 2;
  // "second" takes over at the text page.
  EXPECT_EQ(second.comment, "first");
  EXPECT_TRUE(d.pages[2].text);
  // A text page has no LZW data, so its compression name lacks that part.
  EXPECT_EQ(d.pages[2].compression, "NonInterlaced");
  EXPECT_EQ(d.pages[2].comment, "second");
  EXPECT_EQ(d.pages[3].left, 1);
  EXPECT_EQ(pellgif::test::filterLiveCount(), 0);
  EXPECT_EQ(kernOpenFileCount(), 0);
}

TEST(ApiDescribe, EveryPageGetsItsOwnComment) {
  // An empty comment before the last page hides the earlier one from the
  // last page only: the pages before it keep "first", so the last page's
  // comment tells nothing about the others.
  TempFile file(GifBuilder()
                    .header()
                    .screen(1, 1)
                    .comment("first")
                    .image(0, 0, 1, 1)
                    .lzwPixels(2, {0})
                    .image(0, 0, 1, 1)
                    .lzwPixels(2, {0})
                    .comment("")
                    .image(0, 0, 1, 1)
                    .lzwPixels(2, {0})
                    .comment("after the last page")
                    .trailer()
                    .bytes());
  pellgif::FileInfo d;
  ASSERT_EQ(pellgif::tryDescribe(file.path(), d), GIF_OK);
  ASSERT_EQ(d.pages.size(), 3u);
  EXPECT_EQ(d.pages[0].comment, "first");
  EXPECT_EQ(d.pages[1].comment, "first");
  // An empty comment gives no value rather than an empty string, and the comment behind the last
  // image belongs to no page.
  EXPECT_FALSE(d.pages[2].comment);
}

TEST(ApiDescribe, FailuresComeBackAsStatus) {
  struct Case {
    const char* name;
    Bytes bytes;
    int32_t want;
  };
  // The first has 14 bytes, more than the 13 of signature and screen descriptor, so it fails on
  // its content and not for being short. The second ends right after the image descriptor, before
  // any pixel data.
  const Case cases[] = {
      {"not a GIF", Bytes{'P', 'N', 'G', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, GIF_E_FORMAT},
      {"cut short", GifBuilder().header().screen(1, 1).image(0, 0, 1, 1).bytes(), GIF_E_READ},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempFile file(c.bytes);
    pellgif::FileInfo d;
    EXPECT_EQ(statusName(pellgif::tryDescribe(file.path(), d)), statusName(c.want));
    // Checked after each failure, because an early way out is where a context or an open file
    // could be left behind.
    EXPECT_EQ(pellgif::test::filterLiveCount(), 0);
    EXPECT_EQ(kernOpenFileCount(), 0);
  }
  pellgif::FileInfo d;
  EXPECT_EQ(pellgif::tryDescribe("/nonexistent/none.gif", d), GIF_E_OPEN);
}

// Saves one image per depth and reads it with giflib, a separate decoder, so an error made alike
// in the library's packing and unpacking cannot cancel itself out.
TEST(ApiSave, ConvertsToTheRequestedDepth) {
  for (int depth = 1; depth <= 8; ++depth) {
    SCOPED_TRACE("depth " + std::to_string(depth));
    const int colors = 1 << depth;
    pellgif::Page image;
    image.width = 11;
    image.height = 3;
    // 7 shares no factor with a power of two, so up to 32 colours each index occurs among the 33
    // pixels, and the remainder keeps them inside the palette. A row of 11 pixels ends inside a
    // byte at every depth below 8.
    for (int i = 0; i < 33; ++i) image.indices.push_back(uint8_t((i * 7) % colors));
    image.palette = rampPalette(colors);
    image.left = 2;
    image.top = 1;
    // 1230 milliseconds are stored as 123 hundredths of a second, the unit giflib reports below.
    image.delay = 1230;
    image.disposal = 3;
    image.transparentIndex = colors - 1;
    image.userInput = true;
    TempFile file;
    pellgif::SaveOptions options;
    options.bitsPerPixel = depth;
    options.screenWidth = 20;
    options.screenHeight = 10;
    int32_t status = pellgif::trySavePage(file.path(), image, options);
    ASSERT_EQ(status, GIF_OK) << statusName(status);

    GiflibFile gif(file.path());
    ASSERT_NE(gif.gif, nullptr);
    ASSERT_EQ(gif.gif->ImageCount, 1);
    EXPECT_EQ(gif.gif->SWidth, 20);
    const SavedImage& saved = gif.gif->SavedImages[0];
    EXPECT_EQ(saved.ImageDesc.Left, 2);
    EXPECT_EQ(saved.ImageDesc.Top, 1);
    ASSERT_EQ(saved.ImageDesc.Width * saved.ImageDesc.Height, 33);
    EXPECT_EQ(std::vector<uint8_t>(saved.RasterBits, saved.RasterBits + 33), image.indices);
    // The colours may sit in the image's own table or in the global one; the image's own counts
    // where it exists.
    const ColorMapObject* map =
        saved.ImageDesc.ColorMap ? saved.ImageDesc.ColorMap : gif.gif->SColorMap;
    ASSERT_NE(map, nullptr);
    ASSERT_GE(map->ColorCount, colors);
    for (int i = 0; i < colors; ++i) {
      EXPECT_EQ(map->Colors[i].Red, image.palette[i].red) << i;
      EXPECT_EQ(map->Colors[i].Green, image.palette[i].green) << i;
      EXPECT_EQ(map->Colors[i].Blue, image.palette[i].blue) << i;
    }
    GraphicsControlBlock gcb{};
    ASSERT_EQ(DGifSavedExtensionToGCB(gif.gif, 0, &gcb), GIF_OK);
    EXPECT_EQ(gcb.DelayTime, 123);
    EXPECT_EQ(gcb.DisposalMode, 3);
    EXPECT_EQ(gcb.TransparentColor, colors - 1);
    EXPECT_TRUE(gcb.UserInputFlag);
  }
}

TEST(ApiSave, MapsIndicesTheDepthCannotHoldToTheNearestColour) {
  pellgif::Page image;
  image.width = 4;
  image.height = 1;
  image.indices = {0, 1, 2, 3};
  // Only indices 0 and 1 fit in one bit. Index 2 (0x0A0A0A) is nearest to black and becomes 0,
  // index 3 (0xF0F0F0) is nearest to white and becomes 1.
  image.palette = palette({0x000000, 0xFFFFFF, 0x0A0A0A, 0xF0F0F0});
  TempFile file;
  pellgif::SaveOptions options;
  options.bitsPerPixel = 1;
  ASSERT_EQ(pellgif::trySavePage(file.path(), image, options), GIF_OK);
  GiflibFile gif(file.path());
  ASSERT_NE(gif.gif, nullptr);
  const SavedImage& saved = gif.gif->SavedImages[0];
  EXPECT_EQ(std::vector<uint8_t>(saved.RasterBits, saved.RasterBits + 4),
            (std::vector<uint8_t>{0, 1, 0, 1}));
}

TEST(ApiSave, TheTransparentIndexNeverTakesAnOpaqueColour) {
  struct Case {
    const char* name;
    int depth;
    std::vector<pellgif::Rgb> palette;
    std::vector<uint8_t> indices;
    int transparent;
    bool keepsIndicesTheDepthHolds;  // no slot had to be given up
  };
  // With four slots, the first case leaves slot 2 free for the transparent index 6; in the second
  // the pixels use all four, so two opaque colours must share one. In the third, 0xF0F0F0 is
  // nearest to white, but white is the transparent slot, so the pixel has to become 0. In the
  // fourth, index 5 has no palette entry and still must not become the transparent 0.
  const Case cases[] = {
      {"transparent index beyond the depth, a slot unused",
       2,
       rampPalette(8),
       {0, 1, 3, 4, 5, 6},
       6,
       true},
      {"transparent index beyond the depth, every slot used",
       2,
       rampPalette(8),
       {0, 1, 2, 3, 4, 5, 6, 7},
       7,
       false},
      {"transparent colour nearest to a pixel beyond the depth",
       1,
       palette({0x000000, 0xFFFFFF, 0xF0F0F0}),
       {0, 1, 2},
       1,
       true},
      {"transparent slot 0, pixels without a colour",
       1,
       palette({0x000000, 0xFFFFFF}),
       {0, 1, 5},
       0,
       true},
      {"a near-white transparent colour over a white pixel",
       1,
       palette({0x000000, 0xFFFFFF, 0x808080, 0xF0F0F0}),
       {0, 1, 2, 3},
       3,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    pellgif::Page image;
    image.width = int(c.indices.size());
    image.height = 1;
    image.indices = c.indices;
    image.palette = c.palette;
    image.transparentIndex = c.transparent;
    TempFile file;
    pellgif::SaveOptions options;
    options.bitsPerPixel = c.depth;
    ASSERT_EQ(pellgif::trySavePage(file.path(), image, options), GIF_OK);
    GiflibFile gif(file.path());
    ASSERT_NE(gif.gif, nullptr);
    GraphicsControlBlock gcb{};
    ASSERT_EQ(DGifSavedExtensionToGCB(gif.gif, 0, &gcb), GIF_OK);
    // giflib reports -1 when an image has no transparent colour, so this line catches transparency
    // that was lost, and the next an index too large for the depth.
    ASSERT_GE(gcb.TransparentColor, 0);
    ASSERT_LT(gcb.TransparentColor, 1 << c.depth);
    const uint8_t* saved = gif.gif->SavedImages[0].RasterBits;
    for (size_t i = 0; i < c.indices.size(); ++i) {
      SCOPED_TRACE("pixel " + std::to_string(i));
      // Comparing the two truth values checks both directions: a transparent pixel stays
      // transparent, and an opaque one does not become so.
      EXPECT_EQ(saved[i] == gcb.TransparentColor, c.indices[i] == c.transparent);
      if (c.keepsIndicesTheDepthHolds && c.indices[i] < (1 << c.depth)) {
        EXPECT_EQ(saved[i], c.indices[i]);
      }
    }
  }
}

TEST(ApiSave, AnAddedPageKeepsColoursTheFileDepthCannotHold) {
  pellgif::Page first;
  first.width = 2;
  first.height = 1;
  first.indices = {0, 1};
  first.palette = palette({0x000000, 0xFFFFFF});
  pellgif::Page second;
  second.width = 4;
  second.height = 1;
  second.indices = {0, 1, 2, 3};
  second.palette = palette({0x112233, 0x445566, 0x778899, 0xAABBCC});
  TempFile file;
  // Two colours make this a file of one bit per pixel; the four colours of the page added next
  // need two.
  ASSERT_EQ(pellgif::trySavePage(file.path(), first), GIF_OK);
  pellgif::SaveOptions append;
  append.append = true;
  ASSERT_EQ(pellgif::trySavePage(file.path(), second, append), GIF_OK);

  GiflibFile gif(file.path());
  ASSERT_NE(gif.gif, nullptr);
  ASSERT_EQ(gif.gif->ImageCount, 2);
  const SavedImage& saved = gif.gif->SavedImages[1];
  EXPECT_EQ(std::vector<uint8_t>(saved.RasterBits, saved.RasterBits + 4), second.indices);
  // The added page must bring a table of its own, since the first page's two colours cannot serve
  // indices 2 and 3.
  ASSERT_NE(saved.ImageDesc.ColorMap, nullptr);
  ASSERT_GE(saved.ImageDesc.ColorMap->ColorCount, 4);
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(saved.ImageDesc.ColorMap->Colors[i].Red, second.palette[i].red) << i;
    EXPECT_EQ(saved.ImageDesc.ColorMap->Colors[i].Blue, second.palette[i].blue) << i;
  }
}

TEST(ApiSave, AddedPagesTakeTheFileDepthAndShareItsPalette) {
  pellgif::Page first;
  first.width = 4;
  first.height = 4;
  for (int i = 0; i < 16; ++i) first.indices.push_back(uint8_t(i));
  first.palette = rampPalette(16);
  // The copy keeps the palette, which is what lets the added page use the global table.
  pellgif::Page second = first;
  second.indices.assign(16, 1);  // needs one bit alone
  TempFile file;
  pellgif::SaveOptions options;
  options.globalPalette = true;
  options.loop = 0;
  ASSERT_EQ(pellgif::trySavePage(file.path(), first, options), GIF_OK);
  pellgif::SaveOptions append;
  append.append = true;
  ASSERT_EQ(pellgif::trySavePage(file.path(), second, append), GIF_OK);

  GiflibFile gif(file.path());
  ASSERT_NE(gif.gif, nullptr);
  ASSERT_EQ(gif.gif->ImageCount, 2);
  ASSERT_NE(gif.gif->SColorMap, nullptr);
  EXPECT_EQ(gif.gif->SColorMap->ColorCount, 16);
  // A null map means that the image has no table of its own and takes its colours from the global
  // one.
  EXPECT_EQ(gif.gif->SavedImages[0].ImageDesc.ColorMap, nullptr);
  EXPECT_EQ(gif.gif->SavedImages[1].ImageDesc.ColorMap, nullptr);
  // Pixel 5 is 5 in the first page and 1 in the second, so a repeated first page would fail here.
  EXPECT_EQ(gif.gif->SavedImages[1].RasterBits[5], 1);
}

TEST(ApiSave, RefusesImagesTheFileCannotState) {
  pellgif::Page good;
  good.width = 2;
  good.height = 1;
  good.indices = {0, 1};
  good.palette = palette({0, 0xFFFFFF});
  struct Case {
    const char* name;
    void (*change)(pellgif::Page&);
  };
  // Each change breaks one rule of a valid page: "rows missing" claims 2 x 2 pixels with two
  // indices, 70000 is above the 65535 a 16-bit field can hold, and 300 colours exceed the 256 of a
  // table.
  const Case cases[] = {
      {"no width", [](pellgif::Page& i) { i.width = 0, i.indices.clear(); }},
      {"rows missing", [](pellgif::Page& i) { i.height = 2; }},
      {"left beyond 16 bits", [](pellgif::Page& i) { i.left = 70000; }},
      {"negative top", [](pellgif::Page& i) { i.top = -1; }},
      {"too many colours", [](pellgif::Page& i) { i.palette.resize(300); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    pellgif::Page image = good;
    c.change(image);
    // The file starts with known bytes to show that a refused page is turned down before the
    // target is overwritten.
    TempFile file({'k', 'e', 'e', 'p'});
    EXPECT_EQ(pellgif::trySavePage(file.path(), image), GIF_E_FORMAT);
    EXPECT_EQ(file.read(), (Bytes{'k', 'e', 'e', 'p'}));
  }
}

TEST(ApiComment, ReturnsTheBytesOrNone) {
  // The explicit length 4 keeps the bytes after the zero; without it the string would end at "a".
  const std::string withZero("a\0b\xff", 4);
  TempFile file(GifBuilder()
                    .header()
                    .screen(1, 1)
                    .image(0, 0, 1, 1)
                    .lzwPixels(2, {0})
                    .comment(withZero)
                    .image(0, 0, 1, 1)
                    .lzwPixels(2, {0})
                    .trailer()
                    .bytes());
  // Starts with a value so that the first call has to clear it: the comment lies behind the first
  // image and belongs to page 2.
  std::optional<std::string> text = "stale";
  ASSERT_EQ(pellgif::tryComment(file.path(), 1, text), GIF_OK);
  EXPECT_FALSE(text);
  ASSERT_EQ(pellgif::tryComment(file.path(), 2, text), GIF_OK);
  EXPECT_EQ(text, withZero);
  // The text still holds page 2's comment here, so a failed call must clear it too.
  EXPECT_EQ(pellgif::tryComment("/nonexistent/none.gif", 1, text), GIF_E_OPEN);
  EXPECT_FALSE(text);
}

}  // namespace
