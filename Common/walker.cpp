// Placeholder until the stream walker lands.
#include "walker.h"
namespace pellgif {
int32_t walkStream(int32_t, FileOptions*, FileInfoRecord*, FileContext*) { return GIF_E_FORMAT; }
int32_t skipSubBlocks(int32_t) { return GIF_E_READ; }
int32_t readLoopSubBlock(int32_t, uint8_t*) { return GIF_E_READ; }
int32_t colorTableToPalette(const uint8_t*, int32_t, PaletteEntry*) { return GIF_OK; }
}  // namespace pellgif
