// Placeholder face: every glyph blank until the built-in font lands.
#include <cstring>
#include <new>

#include "surface.h"

namespace pellgdi {

Font* newFixedFont(int32_t cellHeight, int32_t cellWidth) {
  Font* f = new (std::nothrow) Font;
  if (!f) return nullptr;
  f->cellHeight = cellHeight > 0 ? cellHeight : 16;
  f->cellWidth = cellWidth > 0 ? cellWidth : (f->cellHeight + 1) / 2;
  return f;
}

void rasterizeGlyph(const Font& font, uint32_t, uint8_t* ink) {
  std::memset(ink, 0, size_t(font.cellWidth) * size_t(font.cellHeight));
}

}  // namespace pellgdi
