// Colour table rules of saving: table sizes for colour counts, palette
// comparison, colour values to indices, the global table choice of a new
// file and the local table choice of a page.
#include "colortable.h"

#include <gtest/gtest.h>

#include <vector>

#include "test_util.h"

namespace pellgif::test {
namespace {

TEST(ColorTable, BitsForColorCount) {
  // The result is the smallest b from 1 to 8 with 2^b at least the count: 128 colours fit in 7
  // bits, 129 need 8. Counts of 0 and below clamp to 1, counts over 256 to 8.
  const std::vector<std::pair<int, int>> cases = {{256, 8}, {129, 8}, {128, 7}, {65, 7}, {64, 6},
                                                  {17, 5},  {16, 4},  {5, 3},   {4, 2},  {3, 2},
                                                  {2, 1},   {1, 1},   {0, 1},   {-5, 1}, {1000, 8}};
  for (auto [count, bits] : cases) EXPECT_EQ(bitsForColorCount(count), bits) << count;
}

TEST(ColorTable, PalettesMatchIgnoresTheReservedByte) {
  PaletteEntry a[3] = {{1, 2, 3, 0}, {4, 5, 6, 9}, {7, 8, 9, 0}};
  // The first two entries differ only in the fourth byte; the third differs in a colour byte, 9
  // against 10, so only a comparison of all three entries fails.
  PaletteEntry b[3] = {{1, 2, 3, 7}, {4, 5, 6, 0}, {7, 8, 10, 0}};
  EXPECT_EQ(palettesMatch(a, b, 0), 1);
  EXPECT_EQ(palettesMatch(a, b, 2), 1);
  EXPECT_EQ(palettesMatch(a, b, 3), 0);
}

TEST(ColorTable, ColorToIndex) {
  // Entries hold blue, green, red, reserved, so index 1 is pure red. Index 3 is a near red that
  // must lose to the exact match.
  PaletteEntry p[4] = {{0, 0, 0, 0}, {0, 0, 255, 0}, {255, 255, 255, 0}, {0, 0, 250, 0}};
  EXPECT_EQ(colorToIndex(KERN_COLOR_INDEX(5), p, 4), 5);  // unchanged, no range check
  EXPECT_EQ(colorToIndex(0x000000FF, p, 4), 1);           // pure red, kind 0
  EXPECT_EQ(colorToIndex(0x00FFFFFF, p, 2), 1);           // only the first n entries count
}

TEST(ColorTable, GlobalTableChoice) {
  struct Case {
    const char* name;
    uint32_t flags;
    int colorCount, bits;
    int hasTable, globalBits;
    uint8_t screenFlags;
  };
  // With a table the page's bits decide alone; without one the larger of those bits and the bits
  // for the colour count wins, so 200 colours at 1 bit give 8. The screen flags hold bits - 1 in
  // both the low three bits and bits 4 to 6, plus 0x80 for a table: 4 bits without one give 0x33.
  const std::vector<Case> cases = {
      {"global table at 8 bits", GIF_OPT_GLOBAL_TABLE, 256, 8, 1, 8, 0xF7},
      {"global table at 1 bit", GIF_OPT_GLOBAL_TABLE, 200, 1, 1, 1, 0x80},
      {"none, 16 colours at 4 bits", 0, 16, 4, 0, 4, 0x33},
      {"none, 200 colours at 1 bit", 0, 200, 1, 0, 8, 0x77},
      {"none, 2 colours at 3 bits", 0, 2, 3, 0, 3, 0x22},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FileOptions options{};
    options.flags = c.flags;
    options.palette[0] = {9, 9, 9, 0};
    PaletteInfo page{};
    page.colorCount = c.colorCount;
    PaletteEntry global[256];
    // Filled with ones so that a copied table (9) and a cleared one (0) both differ from an
    // untouched array.
    std::fill(std::begin(global), std::end(global), PaletteEntry{1, 1, 1, 1});
    const GlobalTableChoice g = chooseGlobalTable(&options, &page, c.bits, global);
    EXPECT_EQ(g.hasTable, c.hasTable);
    EXPECT_EQ(g.globalBits, c.globalBits);
    EXPECT_EQ(g.screenFlags, c.screenFlags);
    EXPECT_EQ(g.backgroundIndex, 0);
    EXPECT_EQ(global[0].red, c.hasTable ? 9 : 0);
  }
}

TEST(ColorTable, PagePaletteCopiedAndBackgroundFound) {
  FileOptions options{};
  options.flags = GIF_OPT_GLOBAL_TABLE | GIF_OPT_PAGE_PALETTE | GIF_OPT_BACKGROUND;
  options.backgroundColor = 0x0000FF00;  // pure green, kind 0
  PaletteInfo page{};
  page.colorCount = 4;
  page.palette[2] = {0, 255, 0, 0};
  PaletteEntry global[256];
  // The page's palette is written back into the options as well as into the global table, and the
  // background is looked up among its colours.
  const GlobalTableChoice g = chooseGlobalTable(&options, &page, 2, global);
  EXPECT_EQ(options.palette[2].green, 255);
  EXPECT_EQ(global[2].green, 255);
  EXPECT_EQ(g.backgroundIndex, 2);
}

TEST(ColorTable, LocalTableChoice) {
  PaletteEntry global[256] = {};
  for (int i = 0; i < 256; ++i) global[i] = {uint8_t(i), 0, 0, 0};
  struct Case {
    const char* name;
    int colorCount, globalBits, hasGlobal;
    bool differ;
    // 0 means the page uses the global table; otherwise the bits of its own table.
    int want;
  };
  // Sharing needs exactly 1 << globalBits colours: 9 matching colours still get a 4-bit table,
  // because the global one has 16.
  const std::vector<Case> cases = {
      {"same size and colours share the table", 16, 4, 1, false, 0},
      {"a colour differs", 16, 4, 1, true, 4},
      {"fewer colours than the table", 9, 4, 1, false, 4},
      {"no global table in the file", 16, 4, 0, false, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PaletteInfo page{};
    page.colorCount = c.colorCount;
    for (int i = 0; i < 256; ++i) page.palette[i] = global[i];
    if (c.differ) page.palette[3].green = 1;
    EXPECT_EQ(localTableBits(&page, global, c.globalBits, c.hasGlobal), c.want);
  }
  // An all-black page in a file without a global table still gets one.
  PaletteInfo black{};
  black.colorCount = 2;
  PaletteEntry zero[256] = {};
  // The palettes are equal here, so only the missing global table can force the local one.
  EXPECT_EQ(localTableBits(&black, zero, 1, 0), 1);
}

TEST(ColorTable, WriteColorTable) {
  TempFile f;
  const int32_t file = kernOpenFile(f.name(), KERN_OPEN_READWRITE, KERN_PERM_WRITE);
  ASSERT_NE(file, -1);
  PaletteEntry p[2] = {{3, 2, 1, 9}, {6, 5, 4, 9}};
  EXPECT_EQ(writeColorTable(file, p, 2), GIF_OK);
  {
    FaultScope scope;
    kernFaultWriteLimit(2);  // counted from the reset
    EXPECT_EQ(writeColorTable(file, p, 2), GIF_E_WRITE);
  }
  kernCloseFile(file);
  // Each entry goes out as red, green, blue without its reserved byte. The last two bytes are what
  // the failed call wrote before reaching its limit.
  EXPECT_EQ(f.read(), (std::vector<uint8_t>{1, 2, 3, 4, 5, 6, 1, 2}));
}

}  // namespace
}  // namespace pellgif::test
