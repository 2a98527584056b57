// The LZW encoder of a saved page: pulls the rows from the host through
// saveGetRow, expands each one in place to one colour index per byte with
// kernConvertRow, and hands them in GIF row order (top to bottom, or the
// four interlace passes; bottom-up source bitmaps read from their last
// row) to the encoder's core (encoder/lzw_encoder.h), which writes the
// code stream to the file as data sub-blocks of 254 bytes (the last one 1
// to 254). The save driver writes the minimum code size byte before and
// the block terminator after, and owns every buffer the encoder uses.
#pragma once

#include <cstdint>

#include "encoder/lzw_encoder.h"
#include "filter.h"

namespace pellgif {

// Encodes one image. `initCodeSize` is m + 1 for the minimum code size m
// (2..8) just written. Rows are asked of request->saveGetRow as bitmap
// rows of `source` (its width and height; rowOrder 4 = bottom-up);
// `converted` gives the width and depth kernConvertRow expands.
// `rowBuffer` holds one row at the converted depth and one byte per
// pixel. Returns GIF_OK, GIF_E_WRITE when the image data could not be
// written, or the value saveGetRow returned when it was not 1 (complete
// sub-blocks gathered so far are written first; the rest is dropped).
[[nodiscard]] int32_t lzwEncodeImage(LzwEncoder* encoder, int32_t initCodeSize,
                                     SaveRequest* request, int32_t file, BitmapRecord* source,
                                     BitmapRecord* converted, uint8_t* rowBuffer, uint32_t flags,
                                     uintptr_t convertParam1, uintptr_t convertParam2,
                                     int32_t* hashTable, LzwStringTable* strings,
                                     PaletteInfo* paletteInfo);

// Appends one code at the current width, writes the sub-blocks that fill
// up, adjusts the width, and for the End code writes out all it holds.
void lzwPutCode(LzwEncoder* encoder, int32_t file, int32_t code);

// Moves a GIF row and interlace pass (0..3) on to the next row of the
// interlaced order; the row ends at or beyond `height` when none is left.
void advanceInterlaceRow(int32_t* row, int32_t* pass, int32_t height);

}  // namespace pellgif
