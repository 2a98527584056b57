// The LZW encoder of a saved page: pulls the rows from the host through
// saveGetRow, expands each one in place to one colour index per byte with
// kernConvertRow, feeds the pixels in GIF row order (top to bottom, or the
// four interlace passes; bottom-up source bitmaps read from their last
// row) into a string table, and writes the code stream as data
// sub-blocks of 254 bytes (the last one 1 to 254). The save driver writes
// the minimum code size byte before and the block terminator after, and
// owns every buffer the encoder uses.
//
// Code stream (see lzw.h): the width grows one bit once the next free code
// passes 2^width - 1. A Clear code is written at the start and then only
// when all 4096 codes are defined.
//
// Which strings the table holds follows an open-addressing hash of 5003
// slots (hashTable), whose probe stops at a slot holding key 0 as if it
// were empty: a new string that lands there drops the string of two 0s
// until the next Clear. Strings are found and placed in a faster table of
// the same strings (LzwStringTable). The two 0s can be dropped only when
// a string whose home slot is theirs came before them in the run, so the
// hash is kept only from the point a run defines the two 0s after such a
// string; it then decides whether they are dropped.
#pragma once

#include <cstdint>

#include "filter.h"
#include "lzw.h"

namespace pellgif {

inline constexpr int32_t kLzwHashSize = 5003;  // slots of hashTable
inline constexpr uint32_t kLzwHashTableBytes = kLzwHashSize * 4;
inline constexpr int32_t kLzwStringSlots = 8192;  // slots of the fast table, 2 per code
inline constexpr int32_t kLzwRunSlots = 16384;    // run strings: 64 per value at 8 bits

// The encoder's fast table of the strings of a run, one block of the save
// driver, zero-filled when new. The same table may serve any number of
// images after each other: the probing slots are emptied only where the
// last run placed strings.
struct LzwStringTable {
  union {
    // Minimum code sizes 3 to 8: linear probing over (prefix << 8 | pixel)
    // << 12 | code, 0 for an empty slot.
    uint32_t slots[kLzwStringSlots];
    // Minimum code size 2: child[prefix * 4 + pixel] is the code of that
    // string, 0 when there is none.
    struct {
      uint16_t child[kLzwMaxCodes * 4];
      // pairChild[code * 4 + a * 2 + b] is the code of that string
      // followed by pixels a and b (each 0 or 1), 0 when there is none.
      uint16_t pairChild[kLzwMaxCodes * 4];
    };
  };
  uint32_t hashKey[kLzwMaxCodes];  // each code's hash key (pixel * 4096 + prefix), when needed
  // Strings of one pixel value repeated: runCode[c * (kLzwRunSlots / 2^m)
  // + j] is the code of c repeated j + 2 times, for j below runCount[c].
  uint16_t runCode[kLzwRunSlots];
  uint16_t runCount[256];
  // Probing: slotOfCode[code] is the slot holding that code's string.
  // Only slots of codes usedFirst..usedEnd - 1 may be non-zero, unless
  // slotsUnknown (the child table of the union was used last).
  uint16_t slotOfCode[kLzwMaxCodes];
  int32_t usedFirst, usedEnd;
  int32_t slotsUnknown;
};
inline constexpr uint32_t kLzwStringTableBytes = sizeof(LzwStringTable);
inline constexpr int32_t kLzwBlockBytes = 254;  // data bytes of a full sub-block
// Full sub-blocks (length byte and data) gathered before one file write.
inline constexpr int32_t kLzwOutputBlocks = 16;

// State of one image's encoding; lives in the save driver's frame. The
// driver sets maxCodeSize, tableLimit and hashSize and clears the rest;
// lzwEncodeImage sets every other field.
struct LzwEncoder {
  int32_t codeSize;        // current code width, bits: initCodeSize..maxCodeSize
  int32_t maxCodeSize;     // 12
  int32_t maxCode;         // 2^codeSize - 1, or tableLimit once codeSize is 12
  int32_t tableLimit;      // 4096
  int32_t hashSize;        // 5003
  int32_t nextCode;        // code of the next new string: clearCode + 2 .. 4096
  int32_t clearPending;    // 1: the next code is Clear; the width then resets
  int32_t initCodeSize;    // m + 1, 3..9
  int32_t clearCode;       // 2^m
  int32_t endCode;         // 2^m + 1
  uint64_t bitBuffer;      // code bits not yet stored as bytes; oldest is bit 0
  int32_t bitBufferCount;  // valid bits in bitBuffer: 0..7 between codes
  // Data bytes of the image not yet written, without the sub-block
  // framing: they go out as sub-blocks of kLzwBlockBytes (the last one
  // shorter) once kLzwOutputBlocks of them are gathered, and at the end.
  int32_t pendingLength;  // 0 .. kLzwOutputBlocks * kLzwBlockBytes - 1 between codes
  uint8_t pendingData[kLzwOutputBlocks * kLzwBlockBytes + 8];
  int32_t writeFailed;  // 1 once a write of the image data came up short
};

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
