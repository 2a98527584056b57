// The built-in fixed-pitch font, seen through the drawing surface the way
// the text renderer uses it: coverage of the character set, glyphs that
// fit and fill their cell, and the cell a font request gets.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "gdi.h"
#include "kernel.h"

namespace pellgif::test {
namespace {

constexpr char kHere[] = "tests/filter/font_test.cpp";

std::vector<uint32_t> coveredCharacters() {
  std::vector<uint32_t> out;
  for (uint32_t c = 0x20; c <= 0x7E; ++c) out.push_back(c);
  for (uint32_t c = 0xA0; c <= 0xF7; ++c) out.push_back(c);
  return out;
}

// A font of the asked cell on a bitmap of 3 x 3 of its cells.
struct GlyphBench {
  GlyphBench(int32_t height, int32_t width) {
    font = kernCreateFont(height, width, 0, 0, 400, 0, 0, 0, 255, 0, 0, 0, 1, nullptr, kHere,
                          __LINE__);
    screen = kernCreateDC("DISPLAY", nullptr, nullptr, nullptr, kHere, __LINE__);
    dc = kernCreateCompatibleDC(screen, kHere, __LINE__);
    oldFont = SelectObject(dc, font);
    KernRect cell = measure(' ');
    cellWidth = cell.right - cell.left;
    cellHeight = cell.bottom - cell.top;
    bitmap = kernCreateBitmap(3 * cellWidth, 3 * cellHeight, 1, 1, nullptr, kHere, __LINE__);
    oldBitmap = SelectObject(dc, bitmap);
    SetTextColor(dc, 0xFFFFFF);
    SetBkMode(dc, GDI_BK_TRANSPARENT);
    SetTextAlign(dc, GDI_TA_TOP_LEFT);
  }
  ~GlyphBench() {
    SelectObject(dc, oldBitmap);
    SelectObject(dc, oldFont);
    kernDeleteDC(dc, kHere, __LINE__);
    kernDeleteDC(screen, kHere, __LINE__);
    kernDeleteObject(font, kHere, __LINE__);
    kernDeleteObject(bitmap, kHere, __LINE__);
  }
  GlyphBench(const GlyphBench&) = delete;
  GlyphBench& operator=(const GlyphBench&) = delete;

  KernRect measure(uint32_t ch) {
    const uint16_t text[2] = {uint16_t(ch), 0};
    KernRect r;
    SetRect(&r, 0, 0, 1, 1);
    DrawTextW(dc, text, 1, &r, GDI_DT_CALCRECT);
    return r;
  }

  // The whole bitmap after drawing `ch` at the middle cell, as rows of
  // 0/1 pixels; the glyph's measured rectangle goes to `rect`.
  std::vector<std::string> draw(uint32_t ch, KernRect* rect) {
    const int32_t w = 3 * cellWidth, h = 3 * cellHeight;
    PatBlt(dc, 0, 0, w, h, GDI_ROP_BLACKNESS);
    const uint16_t text[2] = {uint16_t(ch), 0};
    SetRect(rect, cellWidth, cellHeight, cellWidth + 1, cellHeight + 1);
    DrawTextW(dc, text, 1, rect, GDI_DT_CALCRECT);
    DrawTextW(dc, text, 1, rect, 0);
    const int32_t stride = 2 * ((w + 15) / 16);
    std::vector<uint8_t> bits(size_t(stride * h));
    GetBitmapBits(bitmap, int32_t(bits.size()), bits.data());
    std::vector<std::string> rows(size_t(h), std::string(size_t(w), '.'));
    for (int32_t y = 0; y < h; ++y)
      for (int32_t x = 0; x < w; ++x)
        if ((bits[size_t(y * stride + x / 8)] >> (7 - x % 8)) & 1) rows[size_t(y)][size_t(x)] = '#';
    return rows;
  }

  // Only the middle cell of a drawing, after checking that nothing lies
  // outside it.
  std::vector<std::string> glyph(uint32_t ch) {
    KernRect rect;
    const auto rows = draw(ch, &rect);
    EXPECT_EQ(rect.left, cellWidth);
    EXPECT_EQ(rect.top, cellHeight);
    EXPECT_EQ(rect.right, 2 * cellWidth) << "a glyph is one cell wide";
    EXPECT_EQ(rect.bottom, 2 * cellHeight) << "a glyph is one cell high";
    std::vector<std::string> cell;
    for (int32_t y = 0; y < int32_t(rows.size()); ++y) {
      const bool mid = y >= cellHeight && y < 2 * cellHeight;
      for (int32_t x = 0; x < int32_t(rows[size_t(y)].size()); ++x) {
        if (!mid || x < cellWidth || x >= 2 * cellWidth) {
          EXPECT_EQ(rows[size_t(y)][size_t(x)], '.') << "ink outside the cell at " << x << "," << y;
        }
      }
      if (mid) cell.push_back(rows[size_t(y)].substr(size_t(cellWidth), size_t(cellWidth)));
    }
    return cell;
  }

  KernObject font = nullptr, bitmap = nullptr, oldFont = nullptr, oldBitmap = nullptr;
  KernContext screen = nullptr, dc = nullptr;
  int32_t cellWidth = 0, cellHeight = 0;
};

bool hasInk(const std::vector<std::string>& cell) {
  for (const auto& row : cell)
    if (row.find('#') != std::string::npos) return true;
  return false;
}

std::string picture(const std::vector<std::string>& cell) {
  std::string s;
  for (const auto& row : cell) s += row + "\n";
  return s;
}

TEST(Font, EveryCoveredCharacterHasInkInItsCell) {
  struct Cell {
    int32_t width, height;
  };
  // The usual cells, cells smaller than the masters, odd and large ones.
  for (Cell c : {Cell{8, 8}, Cell{8, 16}, Cell{12, 24}, Cell{6, 12}, Cell{5, 7}, Cell{4, 4},
                 Cell{1, 1}, Cell{10, 14}, Cell{32, 64}}) {
    SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
    GlyphBench bench(c.height, c.width);
    ASSERT_EQ(bench.cellWidth, c.width);
    ASSERT_EQ(bench.cellHeight, c.height);
    for (uint32_t ch : coveredCharacters()) {
      SCOPED_TRACE("U+" + std::to_string(ch));
      const auto cell = bench.glyph(ch);
      EXPECT_EQ(hasInk(cell), ch != 0x20 && ch != 0xA0) << picture(cell);
    }
  }
}

TEST(Font, GlyphsAreDistinctAndKeepApartAtTheMasterCells) {
  for (int32_t height : {8, 16}) {
    SCOPED_TRACE("8x" + std::to_string(height));
    GlyphBench bench(height, 8);
    std::map<std::vector<std::string>, uint32_t> seen;
    for (uint32_t ch : coveredCharacters()) {
      SCOPED_TRACE("U+" + std::to_string(ch));
      const auto cell = bench.glyph(ch);
      // The last column stays clear so that neighbours do not touch; only
      // the low line joins up with the next one.
      if (ch != '_') {
        for (const auto& row : cell) EXPECT_EQ(row.back(), '.') << picture(cell);
      }
      // Every character looks different, except the soft hyphen, shown as
      // a hyphen, and the two spaces.
      const auto [it, fresh] = seen.emplace(cell, ch);
      if (!fresh) {
        const bool alias = (it->second == '-' && ch == 0xAD) || (it->second == ' ' && ch == 0xA0);
        EXPECT_TRUE(alias) << "looks like U+" << it->second << "\n" << picture(cell);
      }
    }
  }
}

TEST(Font, CharactersOutsideTheFaceAreBlank) {
  GlyphBench bench(16, 8);
  for (uint32_t ch : {0x00u, 0x1Fu, 0x7Fu, 0x80u, 0x9Fu, 0xF8u, 0xFFu, 0x100u, 0x2603u}) {
    SCOPED_TRACE("U+" + std::to_string(ch));
    EXPECT_FALSE(hasInk(bench.glyph(ch)));
  }
}

TEST(Font, RequestedCellWithDefaultsAndLimits) {
  struct Case {
    const char* name;
    int32_t height, width;
    int32_t wantHeight, wantWidth;
  };
  const Case cases[] = {
      {"as asked", 16, 8, 16, 8},
      {"no height or width", 0, 0, 16, 8},
      {"no width: half the height", 24, 0, 24, 12},
      {"no width, odd height", 7, 0, 7, 4},
      {"negative sizes", -5, -3, 16, 8},
      {"wide cell", 8, 20, 8, 20},
      {"beyond the largest cell", 1000, 300, 255, 255},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GlyphBench bench(c.height, c.width);
    EXPECT_EQ(bench.cellHeight, c.wantHeight);
    EXPECT_EQ(bench.cellWidth, c.wantWidth);
  }
}

}  // namespace
}  // namespace pellgif::test
