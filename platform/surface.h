// Internal records of the drawing surface: every object starts with its
// kind, so that SelectObject and the deleters can tell them apart.
#pragma once

#include <cstdint>
#include <vector>

#include "kernel.h"

namespace pellgdi {

enum class Kind : int32_t { Bitmap = 0x424D4150, Font = 0x464F4E54, Context = 0x43545854 };

struct Font {
  Kind kind = Kind::Font;
  int32_t cellWidth;   // advance and glyph width in pixels, at least 1
  int32_t cellHeight;  // glyph height in pixels, at least 1
};

// Creates a fixed-pitch font of the built-in face scaled to the cell; a
// height or width of 0 or below is replaced as the platform would (see
// font.cpp). Null when no memory.
Font* newFixedFont(int32_t cellHeight, int32_t cellWidth);
// Rasterises `ch` (a Unicode code point) at the font's cell into `ink`,
// cellWidth * cellHeight bytes, row-major, 1 where the glyph covers the
// pixel. Characters the face lacks come out blank.
void rasterizeGlyph(const Font& font, uint32_t ch, uint8_t* ink);

}  // namespace pellgdi
