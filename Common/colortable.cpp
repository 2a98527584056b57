// Colour tables of a saved page; see colortable.h.
#include "colortable.h"

#include <cstring>

namespace pellgif {

int32_t writeColorTable(int32_t file, const PaletteEntry* palette, int32_t n) {
  // Clamping keeps the highest index written, 3 * n - 1, inside rgb's 768 bytes.
  if (n < 0) n = 0;
  if (n > 256) n = 256;
  uint8_t rgb[768];
  for (int32_t i = 0; i < n; ++i) {
    rgb[3 * i] = palette[i].red;
    rgb[3 * i + 1] = palette[i].green;
    rgb[3 * i + 2] = palette[i].blue;
  }
  return writeExact(file, rgb, uint32_t(3 * n)) ? GIF_OK : GIF_E_WRITE;
}

int32_t bitsForColorCount(int32_t count) {
  // A count of 5 steps bits from 1 to 3, as 8 is the first power to reach it; counts above 256
  // stop at 8.
  int32_t bits = 1;
  while (bits < 8 && (1 << bits) < count) ++bits;
  return bits;
}

int32_t palettesMatch(const PaletteEntry* pagePalette, const PaletteEntry* globalPalette,
                      int32_t n) {
  // The reserved byte is not compared, and an n of 0 or less counts as a match.
  for (int32_t i = 0; i < n; ++i) {
    const PaletteEntry& a = pagePalette[i];
    const PaletteEntry& b = globalPalette[i];
    if (a.red != b.red || a.green != b.green || a.blue != b.blue) return 0;
  }
  return 1;
}

int32_t colorToIndex(ColorValue color, const PaletteEntry* palette, int32_t n) {
  // Colour value bytes, little-endian: red, green, blue, kind.
  const uint8_t red = uint8_t(color);
  const uint8_t green = uint8_t(color >> 8);
  const uint8_t blue = uint8_t(color >> 16);
  const uint8_t kind = uint8_t(color >> 24);
  // The index is returned without a check against n: 0x01000005 gives 5 even for a palette of two
  // entries.
  if (kind == 1) return red;
  return kernPaletteOp(palette, n, red, green, blue) & 0xFF;
}

GlobalTableChoice chooseGlobalTable(FileOptions* options, const PaletteInfo* page,
                                    int32_t bitsPerPixel, PaletteEntry* globalPalette) {
  GlobalTableChoice choice{};
  const uint32_t flags = options->flags;
  if (flags & GIF_OPT_GLOBAL_TABLE) {
    // This changes the caller's options, and must come before the copy below and the background
    // lookup, which both read options->palette.
    if (flags & GIF_OPT_PAGE_PALETTE)
      std::memcpy(options->palette, page->palette, sizeof options->palette);
    choice.hasTable = 1;
    choice.globalBits = bitsPerPixel;
    std::memcpy(globalPalette, options->palette, 256 * sizeof(PaletteEntry));
  } else {
    // With no table the descriptor still states a depth, the larger of the two: 200 colours at 4
    // bits per pixel give 8.
    const int32_t need = bitsForColorCount(page->colorCount);
    choice.globalBits = need > bitsPerPixel ? need : bitsPerPixel;
    std::memset(globalPalette, 0, 256 * sizeof(PaletteEntry));
  }
  // Packed byte: table flag 0x80, colour resolution in bits 4-6 and the
  // table size in bits 0-2 both globalBits - 1, sort flag clear.
  const uint8_t size = uint8_t(choice.globalBits - 1);
  // Eight bits with a table give 0x80 | 0x70 | 0x07 = 0xF7, without one 0x77.
  choice.screenFlags = uint8_t((choice.hasTable ? 0x80 : 0) | (size << 4) | size);
  if (flags & GIF_OPT_BACKGROUND) {
    // Without a table globalPalette is all zero, so the nearest colour is sought in the page's own
    // palette.
    const PaletteEntry* palette = choice.hasTable ? options->palette : page->palette;
    choice.backgroundIndex =
        uint8_t(colorToIndex(options->backgroundColor, palette, 1 << bitsPerPixel));
  }
  return choice;
}

int32_t localTableBits(const PaletteInfo* page, const PaletteEntry* globalPalette,
                       int32_t globalBits, int32_t fileHasGlobalTable) {
  const int32_t count = page->colorCount;
  // The range test guards the shift and, with the count test, keeps palettesMatch within 256
  // entries. Ten colours against a 16-entry table get a local table of 4 bits, even if those ten
  // agree.
  if (fileHasGlobalTable && globalBits >= 1 && globalBits <= 8 && count == (1 << globalBits) &&
      palettesMatch(page->palette, globalPalette, count))
    return 0;
  return bitsForColorCount(count);
}

}  // namespace pellgif
