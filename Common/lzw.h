// Constants of the GIF LZW code stream, shared by the decoder and the
// encoder.
//
// Codes are packed least significant bit first across the data
// sub-blocks. With minimum code size m: roots 0 .. 2^m - 1, Clear 2^m,
// End 2^m + 1, first defined code 2^m + 2; the width is m + 1 bits after
// every Clear and grows by one bit when the next free code reaches
// 2^width, up to 12 bits; at most 4096 codes are defined.
#pragma once

#include <cstdint>

namespace pellgif {

inline constexpr int32_t kLzwMaxCodes = 4096;         // codes 0 .. 4095
inline constexpr int32_t kLzwMaxCodeSize = 12;        // widest code, bits
inline constexpr int32_t kLzwMaxMinCodeSize = 12;     // largest minimum code size a load accepts
inline constexpr int32_t kLzwMaxSubBlockBytes = 255;  // data bytes of one sub-block

}  // namespace pellgif
