// Tests of the drawing surface: object selection, clearing, measuring and
// drawing text with placement and clipping, reading the bits back, and
// handles that are null, unknown or already deleted.
//
// The glyph shapes belong to the built-in face; the drawing tests take a
// character's ink from a drawing of it alone (the "mask") and check where
// and how it lands elsewhere. Opaque drawing over a white surface shows the
// whole glyph cell, so placement and clipping are tested even for a glyph
// without ink.
#include "gdi.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "kernel.h"
#include "kernel_testing.h"

namespace pellgif::test {
namespace {

constexpr char kHere[] = "tests/filter/gdi_test.cpp";
constexpr uint32_t kWhiteness = 0xFF0062u;
constexpr int32_t kOpaque = 2;

KernObject makeFont(int32_t cellHeight, int32_t cellWidth) {
  return kernCreateFont(cellHeight, cellWidth, 0, 0, 400, 0, 0, 0, 255, 0, 0, 0, 1, nullptr, kHere,
                        __LINE__);
}

// A memory context drawing into a monochrome bitmap with a font, set up
// the way the text renderer does it, and torn down in the same order.
struct Surface {
  Surface(int32_t w, int32_t h, int32_t cellHeight, int32_t cellWidth) : width(w), height(h) {
    bitmap = kernCreateBitmap(w, h, 1, 1, nullptr, kHere, __LINE__);
    font = makeFont(cellHeight, cellWidth);
    screen = kernCreateDC("DISPLAY", nullptr, nullptr, nullptr, kHere, __LINE__);
    dc = kernCreateCompatibleDC(screen, kHere, __LINE__);
    oldBitmap = SelectObject(dc, bitmap);
    oldFont = SelectObject(dc, font);
    SetTextColor(dc, 0xFFFFFF);
    SetBkMode(dc, GDI_BK_TRANSPARENT);
    SetTextAlign(dc, GDI_TA_TOP_LEFT);
    PatBlt(dc, 0, 0, w, h, GDI_ROP_BLACKNESS);
  }
  ~Surface() {
    SelectObject(dc, oldBitmap);
    SelectObject(dc, oldFont);
    kernDeleteDC(dc, kHere, __LINE__);
    kernDeleteDC(screen, kHere, __LINE__);
    kernDeleteObject(font, kHere, __LINE__);
    kernDeleteObject(bitmap, kHere, __LINE__);
  }
  Surface(const Surface&) = delete;
  Surface& operator=(const Surface&) = delete;

  int32_t stride() const { return 2 * ((width + 15) / 16); }
  std::vector<uint8_t> bits() const {
    std::vector<uint8_t> b(size_t(stride() * height), 0xEE);
    EXPECT_EQ(GetBitmapBits(bitmap, int32_t(b.size()), b.data()), int32_t(b.size()));
    return b;
  }
  // Pixels as rows of '#' (set) and '.' (clear), for readable failures.
  std::vector<std::string> picture() const {
    auto b = bits();
    std::vector<std::string> rows;
    for (int32_t y = 0; y < height; ++y) {
      std::string row;
      for (int32_t x = 0; x < width; ++x)
        row += (b[size_t(y * stride() + x / 8)] & (0x80 >> (x % 8))) ? '#' : '.';
      rows.push_back(row);
    }
    return rows;
  }
  int32_t draw(const std::u16string& text, KernRect r, uint32_t format = 0) {
    return DrawTextW(dc, reinterpret_cast<const uint16_t*>(text.data()), int32_t(text.size()), &r,
                     format);
  }

  int32_t width, height;
  KernObject bitmap, font, oldBitmap, oldFont;
  KernContext screen, dc;
};

// The ink of one character of the face at a cell, as a picture.
std::vector<std::string> mask(char16_t ch, int32_t cellHeight, int32_t cellWidth) {
  Surface s(cellWidth, cellHeight, cellHeight, cellWidth);
  s.draw(std::u16string(1, ch), {0, 0, cellWidth, cellHeight});
  return s.picture();
}

// What a surface filled with `fill` shows after `ch` is drawn at (x, y)
// with the clip rectangle `clip`, opaque or not, in white ink.
std::vector<std::string> expected(const std::vector<std::string>& glyph, int32_t w, int32_t h,
                                  char fill, int32_t x, int32_t y, KernRect clip, bool opaque) {
  std::vector<std::string> rows(size_t(h), std::string(size_t(w), fill));
  const int32_t ch = int32_t(glyph.size()), cw = int32_t(glyph[0].size());
  for (int32_t gy = 0; gy < ch; ++gy)
    for (int32_t gx = 0; gx < cw; ++gx) {
      int32_t px = x + gx, py = y + gy;
      if (px < 0 || py < 0 || px >= w || py >= h) continue;
      if (px < clip.left || px >= clip.right || py < clip.top || py >= clip.bottom) continue;
      bool ink = glyph[size_t(gy)][size_t(gx)] == '#';
      if (ink)
        rows[size_t(py)][size_t(px)] = '#';
      else if (opaque)
        rows[size_t(py)][size_t(px)] = '.';
    }
  return rows;
}

TEST(Gdi, SelectReturnsTheObjectOfTheSameKindItReplaces) {
  KernObject b1 = kernCreateBitmap(8, 8, 1, 1, nullptr, kHere, __LINE__);
  KernObject b2 = kernCreateBitmap(8, 8, 1, 1, nullptr, kHere, __LINE__);
  KernObject f1 = makeFont(8, 4), f2 = makeFont(8, 4);
  KernContext screen = kernCreateDC("DISPLAY", nullptr, nullptr, nullptr, kHere, __LINE__);
  KernContext dc = kernCreateCompatibleDC(screen, kHere, __LINE__);
  ASSERT_TRUE(b1 && b2 && f1 && f2 && screen && dc);

  EXPECT_EQ(SelectObject(dc, b1), nullptr);
  EXPECT_EQ(SelectObject(dc, f1), nullptr);
  EXPECT_EQ(SelectObject(dc, b2), b1);
  EXPECT_EQ(SelectObject(dc, f2), f1);
  EXPECT_EQ(SelectObject(dc, b1), b2);
  int local = 0;
  EXPECT_EQ(SelectObject(dc, &local), nullptr);  // unknown: nothing changes
  EXPECT_EQ(SelectObject(dc, screen), nullptr);  // a context is no object
  EXPECT_EQ(SelectObject(dc, nullptr), nullptr);
  EXPECT_EQ(SelectObject(screen, b2), nullptr);  // nothing draws on the screen
  EXPECT_EQ(SelectObject(dc, b2), b1);

  // Deleting a selected object deselects it: the context draws nothing
  // and stays usable.
  kernDeleteObject(b2, kHere, __LINE__);
  EXPECT_EQ(PatBlt(dc, 0, 0, 8, 8, GDI_ROP_BLACKNESS), 0);
  EXPECT_EQ(SelectObject(dc, b1), nullptr);
  EXPECT_EQ(PatBlt(dc, 0, 0, 8, 8, GDI_ROP_BLACKNESS), 1);

  // Deletes through the wrong call do nothing.
  kernDeleteObject(dc, kHere, __LINE__);
  kernDeleteDC(b1, kHere, __LINE__);
  EXPECT_EQ(PatBlt(dc, 0, 0, 8, 8, GDI_ROP_BLACKNESS), 1);

  kernDeleteDC(dc, kHere, __LINE__);
  kernDeleteDC(screen, kHere, __LINE__);
  kernDeleteObject(f1, kHere, __LINE__);
  kernDeleteObject(f2, kHere, __LINE__);
  kernDeleteObject(b1, kHere, __LINE__);
  EXPECT_EQ(kernLiveCount(kHere, 0), 0);
  kernDeleteObject(b1, kHere, __LINE__);  // twice: nothing happens
}

TEST(Gdi, PatBltClearsTheRectangleClippedToTheBitmap) {
  struct Case {
    const char* name;
    int32_t x, y, w, h;
  } cases[] = {
      {"inside", 2, 1, 5, 2},
      {"whole", 0, 0, 20, 5},
      {"over the top left", -3, -2, 6, 4},
      {"over the bottom right", 15, 3, 40, 40},
      {"negative extents", 6, 4, -4, -2},
      {"outside", 30, 0, 5, 5},
      {"empty", 3, 3, 0, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Surface s(20, 5, 8, 4);
    ASSERT_EQ(PatBlt(s.dc, 0, 0, 20, 5, kWhiteness), 1);
    EXPECT_EQ(PatBlt(s.dc, c.x, c.y, c.w, c.h, GDI_ROP_BLACKNESS), 1);
    int32_t x0 = std::min(c.x, c.x + c.w), x1 = std::max(c.x, c.x + c.w);
    int32_t y0 = std::min(c.y, c.y + c.h), y1 = std::max(c.y, c.y + c.h);
    std::vector<std::string> want(5, std::string(20, '#'));
    for (int32_t y = std::max(y0, 0); y < std::min(y1, 5); ++y)
      for (int32_t x = std::max(x0, 0); x < std::min(x1, 20); ++x) want[size_t(y)][size_t(x)] = '.';
    EXPECT_EQ(s.picture(), want);
    // Row padding beyond the width stays clear.
    auto bits = s.bits();
    for (int32_t y = 0; y < 5; ++y) EXPECT_EQ(bits[size_t(y * 4 + 2)] & 0x0F, 0);
  }
  Surface s(20, 5, 8, 4);
  EXPECT_EQ(PatBlt(s.dc, 0, 0, 20, 5, 0x123456), 0);  // unknown operation
}

TEST(Gdi, MeasureKeepsTheCornerAndSpansTheCells) {
  Surface s(64, 32, 16, 8);
  auto before = s.bits();
  KernRect r;
  ASSERT_EQ(SetRect(&r, 3, 4, 4, 5), 1);
  EXPECT_EQ(DrawTextW(s.dc, reinterpret_cast<const uint16_t*>(u"A"), 1, &r, GDI_DT_CALCRECT), 16);
  EXPECT_EQ(r.left, 3);
  EXPECT_EQ(r.top, 4);
  EXPECT_EQ(r.right, 3 + 8);
  EXPECT_EQ(r.bottom, 4 + 16);
  SetRect(&r, -5, 2, 0, 0);
  EXPECT_EQ(DrawTextW(s.dc, reinterpret_cast<const uint16_t*>(u"abc"), 3, &r, GDI_DT_CALCRECT), 16);
  EXPECT_EQ(r.right, -5 + 24);
  SetRect(&r, 0, 0, 1, 1);
  EXPECT_EQ(DrawTextW(s.dc, reinterpret_cast<const uint16_t*>(u"xy"), -1, &r, GDI_DT_CALCRECT), 16);
  EXPECT_EQ(r.right, 16);  // -1: up to the zero character
  EXPECT_EQ(s.bits(), before);
  EXPECT_EQ(SetRect(nullptr, 0, 0, 1, 1), 0);
}

TEST(Gdi, DrawPutsTheGlyphAtTheCornerClippedToRectangleAndBitmap) {
  constexpr int32_t kW = 20, kH = 12, kCh = 7, kCw = 5;
  const auto glyph = mask(u'A', kCh, kCw);
  // The rectangle's top-left corner places the glyph; its right and
  // bottom edges, and the bitmap, clip it.
  struct Case {
    const char* name;
    KernRect rect;
    bool opaque;
  } cases[] = {
      {"inside", {3, 2, 3 + kCw, 2 + kCh}, false},
      {"inside, opaque", {3, 2, 3 + kCw, 2 + kCh}, true},
      {"clipped by the rectangle", {3, 2, 5, 4}, true},
      {"rectangle larger than the cell", {3, 2, kW, kH}, true},
      {"off the top left", {-2, -3, -2 + kCw, -3 + kCh}, true},
      {"off the bottom right", {kW - 2, kH - 3, kW + 10, kH + 10}, true},
      {"wholly outside", {kW + 4, 0, kW + 20, kH}, true},
      {"empty rectangle", {3, 2, 3, 2}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Surface s(kW, kH, kCh, kCw);
    if (c.opaque) {
      SetBkMode(s.dc, kOpaque);
      PatBlt(s.dc, 0, 0, kW, kH, kWhiteness);
    }
    EXPECT_EQ(s.draw(u"A", c.rect), kCh);
    EXPECT_EQ(s.picture(), expected(glyph, kW, kH, c.opaque ? '#' : '.', c.rect.left, c.rect.top,
                                    c.rect, c.opaque));
  }
}

TEST(Gdi, MeasureThenDrawShowsTheWholeGlyphAtItsCell) {
  // The renderer's sequence: a one-pixel rectangle at the cell, measured,
  // then drawn; characters advance one cell each.
  constexpr int32_t kCh = 8, kCw = 6;
  const auto a = mask(u'A', kCh, kCw), b = mask(u'b', kCh, kCw);
  Surface s(3 * kCw, kCh, kCh, kCw);
  for (int i = 0; i < 2; ++i) {
    KernRect r;
    SetRect(&r, i * 2 * kCw, 0, i * 2 * kCw + 1, 1);
    const uint16_t one[2] = {uint16_t(i ? 'b' : 'A'), 0};
    EXPECT_EQ(DrawTextW(s.dc, one, 1, &r, GDI_DT_CALCRECT), kCh);
    EXPECT_EQ(DrawTextW(s.dc, one, 1, &r, 0), kCh);
  }
  std::vector<std::string> want(size_t(kCh), std::string(size_t(3 * kCw), '.'));
  for (int32_t y = 0; y < kCh; ++y) {
    want[size_t(y)].replace(0, size_t(kCw), a[size_t(y)]);
    want[size_t(y)].replace(size_t(2 * kCw), size_t(kCw), b[size_t(y)]);
  }
  EXPECT_EQ(s.picture(), want);

  // Several characters in one call go one cell apart.
  Surface t(3 * kCw, kCh, kCh, kCw);
  SetBkMode(t.dc, kOpaque);
  PatBlt(t.dc, 0, 0, 3 * kCw, kCh, kWhiteness);
  EXPECT_EQ(t.draw(u"A\u00A0b", {0, 0, 3 * kCw, kCh}), kCh);
  auto blank = mask(u'\u00A0', kCh, kCw);
  for (int32_t y = 0; y < kCh; ++y)
    want[size_t(y)].replace(size_t(kCw), size_t(kCw), blank[size_t(y)]);
  EXPECT_EQ(t.picture(), want);
}

TEST(Gdi, InkColourAndBackgroundModeDecideWhichBitsChange) {
  constexpr int32_t kCh = 9, kCw = 6;
  const auto glyph = mask(u'W', kCh, kCw);
  Surface s(kCw, kCh, kCh, kCw);
  PatBlt(s.dc, 0, 0, kCw, kCh, kWhiteness);
  EXPECT_EQ(SetTextColor(s.dc, 0), 0xFFFFFFu);  // black ink clears bits
  s.draw(u"W", {0, 0, kCw, kCh});
  auto want = glyph;
  for (auto& row : want)
    for (auto& px : row) px = px == '#' ? '.' : '#';
  EXPECT_EQ(s.picture(), want);

  EXPECT_EQ(SetBkMode(s.dc, kOpaque), GDI_BK_TRANSPARENT);
  EXPECT_EQ(SetBkMode(s.dc, 7), 0);  // unknown mode: refused
  EXPECT_EQ(SetTextAlign(s.dc, 6), 0xFFFFFFFFu);
  EXPECT_EQ(SetTextAlign(s.dc, GDI_TA_TOP_LEFT), GDI_TA_TOP_LEFT);
  PatBlt(s.dc, 0, 0, kCw, kCh, GDI_ROP_BLACKNESS);
  s.draw(u"W", {0, 0, kCw, kCh});  // opaque black ink: background set
  EXPECT_EQ(s.picture(), want);
}

TEST(Gdi, TextWithoutFontOrBitmapDrawsNothing) {
  KernObject bitmap = kernCreateBitmap(16, 8, 1, 1, nullptr, kHere, __LINE__);
  KernContext dc = kernCreateCompatibleDC(nullptr, kHere, __LINE__);
  ASSERT_TRUE(bitmap && dc);
  KernRect r{0, 0, 16, 8};
  const uint16_t text[] = {'A', 0};
  EXPECT_EQ(DrawTextW(dc, text, 1, &r, 0), 0);  // neither
  SelectObject(dc, bitmap);
  PatBlt(dc, 0, 0, 16, 8, kWhiteness);
  SetBkMode(dc, kOpaque);
  EXPECT_EQ(DrawTextW(dc, text, 1, &r, 0), 0);  // no font
  EXPECT_EQ(DrawTextW(dc, text, 1, &r, GDI_DT_CALCRECT), 0);
  EXPECT_EQ(r.right, 16);
  std::vector<uint8_t> bits(16, 0);
  EXPECT_EQ(GetBitmapBits(bitmap, 100, bits.data()), 16);  // at most the bitmap
  EXPECT_EQ(bits, std::vector<uint8_t>(16, 0xFF));
  EXPECT_EQ(GetBitmapBits(bitmap, 3, bits.data()), 3);
  kernDeleteDC(dc, kHere, __LINE__);
  kernDeleteObject(bitmap, kHere, __LINE__);
}

TEST(Gdi, NullUnknownAndDeletedHandlesAreRefused) {
  int local = 0;
  void* unknown = &local;
  KernRect r{0, 0, 1, 1};
  const uint16_t text[] = {'A', 0};
  uint8_t bits[4];
  for (void* h : {static_cast<void*>(nullptr), unknown}) {
    EXPECT_EQ(SelectObject(h, h), nullptr);
    EXPECT_EQ(SetTextColor(h, 0), 0xFFFFFFFFu);
    EXPECT_EQ(SetBkMode(h, 1), 0);
    EXPECT_EQ(SetTextAlign(h, 0), 0xFFFFFFFFu);
    EXPECT_EQ(PatBlt(h, 0, 0, 1, 1, GDI_ROP_BLACKNESS), 0);
    EXPECT_EQ(DrawTextW(h, text, 1, &r, 0), 0);
    EXPECT_EQ(GetBitmapBits(h, 4, bits), 0);
    kernDeleteObject(h, kHere, __LINE__);
    kernDeleteDC(h, kHere, __LINE__);
  }
  EXPECT_EQ(kernCreateCompatibleDC(unknown, kHere, __LINE__), nullptr);
  EXPECT_EQ(kernCreateDC("PRINTER", nullptr, nullptr, nullptr, kHere, __LINE__), nullptr);
  EXPECT_EQ(kernCreateDC(nullptr, nullptr, nullptr, nullptr, kHere, __LINE__), nullptr);
  EXPECT_EQ(kernCreateBitmap(8, 8, 1, 8, nullptr, kHere, __LINE__), nullptr);
  EXPECT_EQ(kernCreateBitmap(-1, 8, 1, 1, nullptr, kHere, __LINE__), nullptr);
  KernObject gone = kernCreateBitmap(8, 8, 1, 1, nullptr, kHere, __LINE__);
  kernDeleteObject(gone, kHere, __LINE__);
  EXPECT_EQ(GetBitmapBits(gone, 4, bits), 0);
  EXPECT_EQ(kernLiveCount(kHere, 0), 0);
}

}  // namespace
}  // namespace pellgif::test
