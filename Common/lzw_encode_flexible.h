// The flexible encoder of a saved page (GIF_OPT_FLEXIBLE_LZW): the host's
// rows are pulled in GIF row order as the plain encoder pulls them
// (lzw_encode.h), gathered into one block of one byte per pixel, and then
// encoded whole by the flexible encoder (encoder/lzw_flexible.h), whose
// lookahead and Clear trials read pixels ahead of the string at hand.
#pragma once

#include <cstdint>

#include "encoder/lzw_flexible.h"
#include "filter.h"

namespace pellgif {

// The bytes `stream` must hold for the flexible stream of an image of
// width x height pixels, whatever the pixels.
[[nodiscard]] uint64_t lzwFlexibleBufferBytes(int32_t width, int32_t height);

// Encodes one image as lzwEncodeImage does, with the same row order and
// the same results: GIF_OK, GIF_E_WRITE, or the value saveGetRow returned
// when that was not 1 (nothing of the image is written then, as the
// encoder only starts once every row is in). The flexible stream is built
// in `stream` (lzwFlexibleBufferBytes) and written when it is shorter
// than the plain stream of the same pixels; else the plain stream is
// written (the flexible encoder's trials are local choices that may lose
// a few bytes). `pixels` holds width x height bytes; `state` is the
// flexible encoder's record, `hashTable` and `strings` the plain one's.
[[nodiscard]] int32_t lzwEncodeImageFlexible(
    LzwFlexible* state, uint8_t* pixels, uint8_t* stream, uint64_t streamCapacity,
    int32_t minCodeSize, SaveRequest* request, int32_t file, BitmapRecord* source,
    BitmapRecord* converted, uint8_t* rowBuffer, uint32_t flags, uintptr_t convertParam1,
    uintptr_t convertParam2, PaletteInfo* paletteInfo, int32_t* hashTable, LzwStringTable* strings);

// The two halves of lzwEncodeImageFlexible, for a save that looks at the
// pixels before it writes the minimum code size. lzwGatherRows pulls the
// rows in GIF row order into `pixels` (width x height bytes), each index
// cut to the low `minCodeSize` bits; 1, or the value saveGetRow returned
// when that was not 1. lzwWriteGathered writes their stream at minimum
// code size m: with `state`, the shorter of the flexible stream (built in
// `stream`) and the plain one; with a null `state`, the plain one (no
// `stream` needed). GIF_OK or GIF_E_WRITE.
[[nodiscard]] int32_t lzwGatherRows(uint8_t* pixels, int32_t minCodeSize, SaveRequest* request,
                                    BitmapRecord* source, BitmapRecord* converted,
                                    uint8_t* rowBuffer, uint32_t flags, uintptr_t convertParam1,
                                    uintptr_t convertParam2, PaletteInfo* paletteInfo);
[[nodiscard]] int32_t lzwWriteGathered(LzwFlexible* state, const uint8_t* pixels, uint8_t* stream,
                                       uint64_t streamCapacity, int32_t minCodeSize, int32_t file,
                                       int32_t width, int32_t height, int32_t* hashTable,
                                       LzwStringTable* strings);

}  // namespace pellgif
