// Plain Text Extension pages: the 12-byte header, the reader of a run of
// data sub-blocks, and the renderer that draws the text into a one-bit
// surface and delivers it row by row at the bitmap's depth.
#pragma once

#include <cstdint>

#include "blocks.h"
#include "filter.h"

namespace pellgif {

// The data block of a Plain Text Extension (after 0x21 0x01 0x0C).
struct PlainTextHeader {
  uint16_t gridLeft;        // +0
  uint16_t gridTop;         // +2
  uint16_t gridWidth;       // +4, pixels
  uint16_t gridHeight;      // +6, pixels
  uint8_t cellWidth;        // +8
  uint8_t cellHeight;       // +9
  uint8_t foregroundIndex;  // +10
  uint8_t backgroundIndex;  // +11
};

PlainTextHeader plainTextHeaderFromBytes(const uint8_t bytes[12]);

// Reads a Plain Text Extension's size byte (must be 12) and its 12-byte
// header, just after the label 0x01; `bytes` (may be null) receives the
// header as read. The text sub-blocks are not read. GIF_OK, GIF_E_READ or
// GIF_E_FORMAT.
[[nodiscard]] int32_t readPlainTextHeader(BlockCursor& in, PlainTextHeader* header,
                                          uint8_t* bytes = nullptr);

// Reads sub-blocks through the zero-length block. With `data`, gathers
// their bytes into one kernAlloc block (null when there were none) that
// the caller frees with kernFree; without, skips them. `length` receives
// the total. Nothing is stored on failure. GIF_OK, GIF_E_READ, GIF_E_NOMEM.
[[nodiscard]] int32_t readSubBlocks(BlockCursor& in, uint8_t** data, uint32_t* length);

// Draws and delivers a text page; `in` stands at the text's first
// sub-block. On success it stands after the zero-length block.
[[nodiscard]] int32_t renderPlainText(LoadRequest* request, BlockCursor& in,
                                      const PlainTextHeader* header);

}  // namespace pellgif
