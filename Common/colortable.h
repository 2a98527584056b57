// Colour tables of a saved page: palette entries (blue, green, red,
// reserved) turned into GIF colour table entries (red, green, blue), the
// table size a colour count needs, the comparison of a page's palette with
// the file's global table, colour values turned into palette indices, and
// the two decisions the save driver asks for: which global table a new
// file gets, and whether a page carries a local table. Writing the blocks
// that announce the tables is the save driver's.
#pragma once

#include <cstdint>

#include "filter.h"

namespace pellgif {

// Writes the first `n` (1 to 256) entries of `palette` as one colour table
// with one write. GIF_OK, or GIF_E_WRITE when fewer than 3n bytes went out.
[[nodiscard]] int32_t writeColorTable(int32_t file, const PaletteEntry* palette, int32_t n);

// The smallest b in 1..8 with 2^b >= count (counts of 2 or less give 1).
int32_t bitsForColorCount(int32_t count);

// 1 when the first `n` entries agree in red, green and blue, else 0.
int32_t palettesMatch(const PaletteEntry* pagePalette, const PaletteEntry* globalPalette,
                      int32_t n);

// A kind-1 colour value gives its first byte unchanged; any other kind the
// index of the nearest of the first `n` palette entries.
int32_t colorToIndex(ColorValue color, const PaletteEntry* palette, int32_t n);

// What a new file's logical screen descriptor announces.
struct GlobalTableChoice {
  int32_t hasTable;         // 1: a global table of 2^globalBits entries follows
  int32_t globalBits;       // 1..8: the size bits the descriptor states, plus 1
  uint8_t screenFlags;      // the descriptor's packed byte
  uint8_t backgroundIndex;  // the descriptor's background colour index
};

// Decides the global table of a new file at `bitsPerPixel` (1..8). Under
// GIF_OPT_PAGE_PALETTE (with GIF_OPT_GLOBAL_TABLE) the page's palette is
// first copied into options->palette. `globalPalette` (256 entries)
// receives the table the pages are compared with: options->palette, or
// all zero when no table is written.
GlobalTableChoice chooseGlobalTable(FileOptions* options, const PaletteInfo* page,
                                    int32_t bitsPerPixel, PaletteEntry* globalPalette);

// Size bits plus 1 (1..8) of the local table a page carries, or 0 when the
// page uses the file's global table: its colour count equals the table's
// 2^globalBits entries and its colours equal them. A file without a global
// table gives every page a local table, since a reader would otherwise
// colour the page with its own fallback palette.
int32_t localTableBits(const PaletteInfo* page, const PaletteEntry* globalPalette,
                       int32_t globalBits, int32_t fileHasGlobalTable);

}  // namespace pellgif
