// The LZW decoder of GIF image data: turns the code stream that follows an
// image's minimum code size byte into 8-bit colour indices, one line at a
// time. It reads the data sub-blocks straight from the open file and keeps
// unread bits and the decoded pixels that did not fit into a line for the
// next call. The load driver allocates the code table and the pixel stack,
// checks the minimum code size and skips whatever data is left after the
// last line.
//
// Code stream: codes packed least significant bit first across the data
// sub-blocks; roots 0 .. 2^m - 1, Clear 2^m, End 2^m + 1, first defined
// code 2^m + 2; width m + 1 after every Clear, growing by one bit when
// the next free code reaches 2^width, up to 12 bits; at most 4096 codes.
#pragma once

#include <cstdint>

namespace pellgif {

// One code of the table. A root c is prefix 0, suffix c.
struct LzwCodeEntry {
  int32_t prefix;  // code of the string without its last pixel
  int32_t suffix;  // last pixel of the string
};

inline constexpr int32_t kLzwMaxCodes = 4096;
inline constexpr int32_t kLzwMaxCodeSize = 12;  // largest minimum code size accepted
inline constexpr int32_t kLzwStackCapacity = 16384;
inline constexpr uint32_t kLzwTableBytes = kLzwMaxCodes * sizeof(LzwCodeEntry);  // 32768
inline constexpr uint32_t kLzwStackBytes = kLzwStackCapacity * sizeof(int32_t);  // 65536

// The decoding state of one image, kept by the load driver for one load.
struct LzwDecoder {
  int32_t codeSize;     // current code width in bits, m + 1 .. 12 (13 for m = 12)
  int32_t minCodeSize;  // m, 0 .. 12
  int32_t nextCode;     // next free code: clearCode + 2 .. 4096
  int32_t codeLimit;    // 2^codeSize
  int32_t firstPixel;   // first pixel of the string decoded last
  int32_t prevCode;     // the previous code
  int32_t* stackTop;    // next free slot of the pixel stack
  int32_t clearCode;    // 2^m
  int32_t endCode;      // 2^m + 1
  // Bytes 0 and 1: the last two bytes held before the latest fill; from
  // byte 2 on the data of the sub-block(s) read by the latest fill. At
  // most 258 bytes are in use; the rest is slack for wide loads.
  uint8_t codeBuffer[280];
  int32_t bitPos;          // bit of the next code in codeBuffer, 0 .. bitCount
  int32_t bitCount;        // valid bits in codeBuffer, 8 * byteCount
  int32_t outOfData;       // 1 once a fill found no further data
  int32_t byteCount;       // valid bytes in codeBuffer, 2 .. 258
  int32_t terminatorSeen;  // 1 once the block terminator has been read
  int32_t* stackEnd;       // one past the last slot of the pixel stack
  int32_t stackCapacity;   // slots of the pixel stack; set before lzwInitDecoder
  int32_t startOfRun;      // 1: the next code read begins a run

  // Working data of the fast decoder, not part of the stream state above.
  // A run whose first code is a root only ever refers to codes defined in
  // that run, so each code's string length is known when it is defined and
  // strings can be written straight into the line. A run that starts with
  // any other code is decoded pixel by pixel through the stack.
  int32_t runIsConsistent;              // 1: the current run started with a root
  uint16_t stringLength[kLzwMaxCodes];  // pixels of each code's string (consistent runs)
};

// Prepares `decoder` for one image with minimum code size `minCodeSize`
// (0 .. 12) and writes the roots into `table`. Returns 0.
int32_t lzwInitDecoder(LzwDecoder* decoder, int32_t minCodeSize, LzwCodeEntry* table,
                       int32_t* stack);
// Writes `pixelCount` colour indices to `line`, fewer when the End code
// comes first (the rest of the line keeps what it held). Returns 0, or
// GIF_E_READ, GIF_E_FORMAT or GIF_E_LZW.
int32_t lzwDecodeLine(LzwDecoder* decoder, LzwCodeEntry* table, int32_t file, int32_t* stack,
                      uint8_t* line, int32_t pixelCount);
// Reads one data sub-block to `destination` (room for 255 bytes): its
// length 1 .. 255, 0 for the terminator and for every call after it, or
// GIF_E_READ.
int32_t lzwReadBlock(LzwDecoder* decoder, int32_t file, uint8_t* destination);
// Refills codeBuffer. 1, or GIF_E_READ when the data does not complete the
// next code.
int32_t lzwFillBuffer(LzwDecoder* decoder, int32_t file);
// The first code of a run after a Clear code, or GIF_E_FORMAT / GIF_E_READ.
int32_t lzwReadRunStart(LzwDecoder* decoder, int32_t file);

}  // namespace pellgif
