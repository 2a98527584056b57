// The LZW encoder of a saved page: pulls the rows from the host through
// saveGetRow, expands each one in place to one colour index per byte with
// kernConvertRow, feeds the pixels in GIF row order (top to bottom, or the
// four interlace passes; bottom-up source bitmaps read from their last
// row) into a hashed string table, and writes the code stream as data
// sub-blocks of 254 bytes (the last one 1 to 254). The save driver writes
// the minimum code size byte before and the block terminator after, and
// owns every buffer the encoder uses.
//
// Code stream: codes packed least significant bit first; Clear 2^m, End
// 2^m + 1, first free code 2^m + 2; width m + 1 after each Clear, one bit
// more once the next free code passes 2^width - 1, at most 12 bits. A
// Clear code is written at the start and then only when all 4096 codes are
// defined.
#pragma once

#include <cstdint>

#include "filter.h"
#include "lzw.h"

namespace pellgif {

inline constexpr int32_t kLzwHashSize = 5003;  // slots of the hash table and the code table
inline constexpr uint32_t kLzwHashTableBytes = kLzwHashSize * 4;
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
  uint32_t bitBuffer;      // code bits not yet put out as bytes; oldest is bit 0
  int32_t bitBufferCount;  // valid bits in bitBuffer: 0..7 between codes
  int32_t blockLength;     // data bytes of the sub-block being gathered: 0..253
  // Sub-blocks not yet written, each a length byte and its data: the
  // finished ones (0..kLzwOutputBlocks - 1 between codes) and, after them,
  // the one being gathered, whose data starts one byte past outputLength.
  int32_t outputLength;  // bytes of the finished sub-blocks in outputData
  uint8_t outputData[kLzwOutputBlocks * (kLzwBlockBytes + 1)];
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
int32_t lzwEncodeImage(LzwEncoder* encoder, int32_t initCodeSize, SaveRequest* request,
                       int32_t file, BitmapRecord* source, BitmapRecord* converted,
                       uint8_t* rowBuffer, uint32_t flags, uintptr_t convertParam1,
                       uintptr_t convertParam2, int32_t* hashTable, int32_t* codeTable,
                       PaletteInfo* paletteInfo);

// Appends one code at the current width, writes the sub-blocks that fill
// up, adjusts the width, and for the End code writes out all it holds.
void lzwPutCode(LzwEncoder* encoder, int32_t file, int32_t code);

// Moves a GIF row and interlace pass (0..3) on to the next row of the
// interlaced order; the row ends at or beyond `height` when none is left.
void advanceInterlaceRow(int32_t* row, int32_t* pass, int32_t height);

}  // namespace pellgif
