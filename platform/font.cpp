// The built-in fixed-pitch font of the drawing surface. Glyph shapes come
// from two drawn masters (font_glyphs.inc), 8x8 and 8x16; a font of any
// cell takes the master nearer its height and scales it to the cell.
// Measuring, placing and clipping glyphs is the drawing operations' work
// (gdi.cpp); this module only creates fonts and rasterises one glyph.
#include <array>
#include <cstring>
#include <new>

#include "surface.h"

namespace pellgdi {
namespace {

template <int Rows>
struct MasterGlyph {
  uint16_t code;
  char rows[Rows * 8 + 1];  // Rows strings of 8, '#' ink, '.' none
};

#include "font_glyphs.inc"

constexpr int kMasterWidth = 8;
constexpr int kGlyphCount = (0x7E - 0x20 + 1) + (0xF7 - 0xA0 + 1);
// Cells at least this high scale the 8x16 master, smaller ones the 8x8.
constexpr int32_t kTallMasterFrom = 14;
// Cells are at most this size in either direction (cell sizes are bytes
// in a text page); larger requests are cut down to it.
constexpr int32_t kMaxCell = 255;
constexpr int32_t kDefaultHeight = 16;

// Position of a covered character in the masters, or -1.
constexpr int glyphIndex(uint32_t ch) {
  if (ch >= 0x20 && ch <= 0x7E) return int(ch - 0x20);
  if (ch >= 0xA0 && ch <= 0xF7) return int(ch - 0xA0) + (0x7E - 0x20 + 1);
  return -1;
}

// One master as bit rows (bit 7 the leftmost pixel), checked while the
// program is compiled: every covered character once, in code order, and
// every row exactly 8 pixels of '#' or '.'.
template <int Rows, size_t N>
constexpr std::array<std::array<uint8_t, Rows>, kGlyphCount> packMaster(
    const MasterGlyph<Rows> (&glyphs)[N]) {
  static_assert(N == kGlyphCount, "a master covers every character once");
  std::array<std::array<uint8_t, Rows>, kGlyphCount> bits{};
  for (size_t g = 0; g < N; ++g) {
    if (glyphIndex(glyphs[g].code) != int(g)) throw "glyph out of code order";
    for (int r = 0; r < Rows; ++r) {
      uint8_t row = 0;
      for (int c = 0; c < kMasterWidth; ++c) {
        const char p = glyphs[g].rows[r * kMasterWidth + c];
        if (p != '#' && p != '.') throw "glyph row is not 8 pixels of '#' and '.'";
        if (p == '#') row |= uint8_t(0x80 >> c);
      }
      bits[g][size_t(r)] = row;
    }
  }
  return bits;
}

constexpr auto kBits8 = packMaster(kGlyphs8);
constexpr auto kBits16 = packMaster(kGlyphs16);

// Source span [first, last) of master pixels behind target pixel `t` of
// `target` along an axis of `master` pixels. Enlarging takes the pixel
// under the target's centre; shrinking takes every pixel the target
// covers, so that one-pixel strokes and gaps between close strokes are
// not dropped at small cells (strokes win over gaps).
struct Span {
  int first;
  int last;
};
Span sourceSpan(int t, int target, int master) {
  if (target >= master) {
    const int s = int((int64_t(2 * t + 1) * master) / (2 * int64_t(target)));
    return {s, s + 1};
  }
  const int first = int(int64_t(t) * master / target);
  const int last = int(int64_t(t + 1) * master / target);
  return {first, last > first ? last : first + 1};
}

template <size_t Rows>
void scaleGlyph(const std::array<uint8_t, Rows>& glyph, int32_t width, int32_t height,
                uint8_t* ink) {
  for (int32_t y = 0; y < height; ++y) {
    const Span rows = sourceSpan(y, height, int(Rows));
    uint8_t bits = 0;  // the covered master rows merged
    for (int r = rows.first; r < rows.last; ++r) bits |= glyph[size_t(r)];
    if (!bits) continue;
    uint8_t* out = ink + size_t(y) * size_t(width);
    for (int32_t x = 0; x < width; ++x) {
      const Span cols = sourceSpan(x, width, kMasterWidth);
      // Mask of master columns first..last-1, column 0 the top bit.
      const uint8_t mask = uint8_t((0xFFu >> cols.first) & ~(0xFFu >> cols.last));
      out[x] = (bits & mask) ? 1 : 0;
    }
  }
}

int32_t clampCell(int32_t v) { return v > kMaxCell ? kMaxCell : v; }

}  // namespace

Font* newFixedFont(int32_t cellHeight, int32_t cellWidth) {
  Font* f = new (std::nothrow) Font;
  if (!f) return nullptr;
  // No height asks for the usual 16-pixel cell; no width for a cell about
  // half as wide as it is high, the shape the masters are drawn in.
  f->cellHeight = clampCell(cellHeight > 0 ? cellHeight : kDefaultHeight);
  f->cellWidth = clampCell(cellWidth > 0 ? cellWidth : (f->cellHeight + 1) / 2);
  return f;
}

void rasterizeGlyph(const Font& font, uint32_t ch, uint8_t* ink) {
  const int32_t width = font.cellWidth;
  const int32_t height = font.cellHeight;
  if (width <= 0 || height <= 0) return;
  std::memset(ink, 0, size_t(width) * size_t(height));
  const int g = glyphIndex(ch);
  if (g < 0) return;  // not in the face: blank
  if (height >= kTallMasterFrom)
    scaleGlyph(kBits16[size_t(g)], width, height, ink);
  else
    scaleGlyph(kBits8[size_t(g)], width, height, ink);
}

}  // namespace pellgdi
