// The flexible LZW encoder: the same GIF code stream as the plain encoder
// (lzw_encoder.h: codes packed least significant bit first, the same
// width rules, sub-blocks of 254 bytes, a Clear code first and the End
// code last), with two choices of its own that make the stream shorter.
//
// Flexible parsing. At each string the encoder knows the longest string
// of the table at hand (length L). It also tries the shorter strings of
// lengths L - 1 down to L - lookahead (kLzwFlexibleLookahead unless the
// caller sets another), and for each one the longest string that would
// follow it; it takes a shorter string only when that string and the one
// after it together cover more pixels than the longest string and the one
// after it. Every decoder defines a code after every code, so a shorter
// string taken while the table fills defines a string the table already
// holds: the code is spent, and nothing is looked up by it.
//
// Flexible Clear. When all 4096 codes are defined the encoder may go on
// with the full table (no Clear), as deferred-clear encoders do: every
// decoder keeps reading 12-bit codes with the table as it is until a
// Clear comes. Code 4095 is defined but never sent, as a precaution: a
// decoder whose next free code stops at 4095 once the table is full would
// read it as the code about to be defined (giflib 5.2, Pillow and
// ImageMagick read it right; it costs one string per table).
//
// Trials. At the image's start and whenever the table is full, the
// encoder encodes the pixels ahead in up to three ways and keeps the one
// of fewest bits per pixel: a fresh table (after a Clear) until it is
// full, parsed with the lookahead; the same without the lookahead while
// the table fills (where spent codes cost more than shorter strings
// gain); and the full table as it is over the pixels the fresh tables
// took, at most kLzwFlexibleTrialCodes codes.
//
// Budget: per string at most `lookahead` extra walks through the table
// from the next pixels (the first of them walked beside the longest
// string's follower, so that the two chains of lookups overlap their
// waits on the table); each pixel is encoded two or three times (the
// trials). Measured (bench_flexible, and instruction counts under
// callgrind): the flexible encoder alone takes 2.5 to 6.7 times the plain
// encoder's instructions on the bench corpus and on fire.gif and
// welcome2.gif (6.7 on 1-bit pages, where the plain encoder takes two
// pixels a step); with the plain run that lzwMeasureImageFlexible and a
// flexible save add, 3.5 to 7.7 times, and 2.9 to 6.8 times its time.
// Nothing is allocated: the caller owns the state record (about 520 KB).
#pragma once

#include <cstdint>

#include "lzw_encoder.h"

namespace pellgif {

inline constexpr int32_t kLzwFlexibleLookahead = 1;      // shorter strings tried per string
inline constexpr int32_t kLzwFlexibleTrialCodes = 8192;  // codes of the full table's trial
inline constexpr int32_t kLzwFlexibleRetry = 4;          // trials between two of both ways to parse
inline constexpr int32_t kLzwFlexibleSlots = 16384;      // hash slots of one string table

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
  LzwFlexibleTable tables[3];
  // The two trials' codes, each code | length << 12.
  uint32_t fullCodes[kLzwFlexibleTrialCodes];
  uint32_t freshCodes[2][kLzwMaxCodes];
  uint8_t pending[kLzwOutputBlocks * kLzwBlockBytes + 16];
  LzwCodeTrace trace;
  // Shorter strings tried per string: 0 for kLzwFlexibleLookahead, -1 for
  // none (the longest string is always taken); kept.
  int32_t lookahead;
  LzwMeasure plain;  // the plain encoder's size-only run, for lzwMeasureImageFlexible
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

// The bytes a flexible save (GIF_OPT_FLEXIBLE_LZW) writes for an image of
// `width` x `height` colour indices at minimum code size m, rows in the
// order they are encoded (top-down; for an interlaced page, the rows in
// pass order): as lzwMeasureImage, the fewer of the flexible stream's and
// the plain stream's, since a flexible save writes the shorter one (the
// flexible encoder's trials are local choices that may lose a few bytes).
// A save uses the default lookahead: with state->lookahead other than 0
// the size is that of the stream the setting gives, not of the save's.
// -1 for a side outside 0..65535 or m outside 2..8.
[[nodiscard]] int64_t lzwMeasureImageFlexible(LzwFlexible* state, const uint8_t* indices,
                                              int32_t width, int32_t height, int32_t minCodeSize);

}  // namespace pellgif
