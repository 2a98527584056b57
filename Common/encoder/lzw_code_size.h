// The smallest minimum code size of an image: the code size a save with
// GIF_OPT_SMALL_CODE_SIZE writes, and the sizes a planner measures for it.
// Decoders take the code stream's width from that byte alone, so a page
// whose indices all lie below 2^m for an m under its table's depth reads
// back the same with the smaller code size, in fewer bits.
#pragma once

#include <cstdint>

#include "lzw_encoder.h"
#include "lzw_flexible.h"

namespace pellgif {

// The smallest m of 2..depth (depth taken as at least 2, at most 8) with
// every one of the `count` indices, cut to the low `depth` bits as a save
// cuts them, below 2^m.
[[nodiscard]] int32_t lzwSmallestCodeSize(const uint8_t* indices, uint64_t count, int32_t depth);

// The bytes a save with GIF_OPT_SMALL_CODE_SIZE writes for an image of
// `width` x `height` indices at `depth` bits (rows in the order they are
// encoded), as lzwMeasureImage counts them (data sub-blocks with their
// length bytes, no block terminator): at the smallest code size, through
// the plain encoder, or with `flexible` (not null: GIF_OPT_FLEXIBLE_LZW as
// well) the fewer of the flexible and the plain stream. The code size
// goes to *codeSize when that is not null. -1 for a side outside 0..65535
// or a depth outside 1..8.
[[nodiscard]] int64_t lzwMeasureImageSmallCode(LzwMeasure* measure, LzwFlexible* flexible,
                                               const uint8_t* indices, int32_t width,
                                               int32_t height, int32_t depth, int32_t* codeSize);

}  // namespace pellgif
