// The flexible LZW encoder: the same GIF code stream as the plain encoder
// (lzw_encoder.h: codes packed least significant bit first, the same
// width rules, sub-blocks of 254 bytes, a Clear code first and the End
// code last), with two choices of its own that make the stream shorter.
//
// Flexible parsing. At each string the encoder knows the longest string
// of the table at hand (length L). It also tries each of the shorter
// strings of lengths L - 1 down to L - kLzwFlexibleLookahead, and for each
// one the longest string that would follow it; it takes a shorter string
// only when that string and the one after it together cover more pixels
// than the longest string and the one after it. Every decoder defines a
// code after every code, so a shorter string defines a string the table
// already holds: the code is spent, and nothing is looked up by it.
//
// Flexible Clear. When all 4096 codes are defined the encoder goes on
// with the full table (no Clear), as deferred-clear encoders do: every
// decoder keeps reading 12-bit codes with the table as it is until a
// Clear comes. Every kLzwFlexibleWindow pixels while the table is full,
// it encodes the next window both ways, with the full table and after a
// Clear with a fresh one, and keeps the one that takes fewer bits per
// pixel. Code 4095 is never sent: giflib reads that code, once the table
// is full, as the code about to be defined.
//
// Budget: per string, at most kLzwFlexibleLookahead extra walks through
// the table from the next pixels; while the table is full each pixel is
// encoded twice (the two trials of its window). Nothing is allocated:
// the caller owns the state record (about 200 KB).
#pragma once

#include <cstdint>

#include "lzw_encoder.h"

namespace pellgif {

inline constexpr int32_t kLzwFlexibleLookahead = 2;  // shorter strings tried per string
inline constexpr int32_t kLzwFlexibleWindow = 8192;  // pixels per Clear trial
inline constexpr int32_t kLzwFlexibleSlots = 16384;  // hash slots of one string table

// One string table: strings (prefix code, pixel) found by open
// addressing; the prefix of each code defined.
struct LzwFlexibleTable {
  uint32_t slots[kLzwFlexibleSlots];   // (prefix << 8 | pixel) << 12 | code; 0 for an empty slot
  uint16_t parent[kLzwMaxCodes];       // prefix code of each code placed
  uint16_t placedSlots[kLzwMaxCodes];  // the slots filled since the last reset
  int32_t placedCount;
  int32_t ready;  // 1 once the slots are known to hold only the strings placed
};

// Where each code of a stream came from, for tests and tools that look at
// the encoder's choices: `code` is called for every code written, with
// the first pixel it covers and how many (0 for Clear and End).
struct LzwCodeTrace {
  void (*code)(void* context, int32_t code, int64_t first, int32_t length);
  void* context;
};

// The state of flexible encodings, reused from image to image;
// zero-filled when new (value-initialise it). `trace` may be set by the
// caller and is kept; everything else belongs to the encoder.
struct LzwFlexible {
  LzwFlexibleTable tables[2];
  // The two trials' codes of a window, each code | length << 12.
  uint32_t trialCodes[2][kLzwFlexibleWindow + 8];
  uint8_t pending[kLzwOutputBlocks * kLzwBlockBytes + 16];
  LzwCodeTrace trace;
};

// Encodes `count` pixels in the order they are stored (GIF row order:
// rows after each other, interlaced rows in pass order), each cut to its
// low m bits, at minimum code size m (2..8): Clear, codes, End, as data
// sub-blocks of 254 bytes (the last one shorter) with their length bytes,
// without the block terminator. The bytes go to `sink`, in batches of up
// to kLzwOutputBlocks sub-blocks; without sink.write they are only
// counted. Returns the number of bytes, -1 for m outside 2..8 or a null
// state, and -2 when the sink came up short (the image then ends there).
[[nodiscard]] int64_t lzwFlexibleEncode(LzwFlexible* state, const uint8_t* pixels, uint64_t count,
                                        int32_t minCodeSize, const LzwSink& sink);

// The bytes a flexible save writes for an image of `width` x `height`
// colour indices (row by row, top-down, not interlaced) at minimum code
// size m: as lzwMeasureImage, with the flexible encoder. -1 for a side
// outside 0..65535 or m outside 2..8.
[[nodiscard]] int64_t lzwMeasureImageFlexible(LzwFlexible* state, const uint8_t* indices,
                                              int32_t width, int32_t height, int32_t minCodeSize);

}  // namespace pellgif
