// The LZW decoder of GIF image data: turns the code stream that follows an
// image's minimum code size byte into 8-bit colour indices, one line at a
// time. Bytes in, indices out: it takes the data sub-blocks from a block
// cursor (blocks.h), which reads a file or holds bytes in memory, and
// keeps unread bits and the decoded pixels that did not fit into a line
// for the next call. The caller provides the tables (LzwDecodeTables),
// checks the minimum code size and skips whatever data is left after the
// last line.
//
// Tables kept from image to image: LzwDecodeTables may hold anything when
// lzwInitDecoder is called (fresh from an allocator, or left by an earlier
// image). Initialisation writes only the roots and reads nothing else, so
// a caller that decodes many pages can allocate the tables once and hand
// the same block to every lzwInitDecoder; nothing needs clearing between
// pages. Entries no code of the current image has defined read as
// prefix 0, suffix 0 (see LzwDecoder::definedEnd).
#pragma once

#include <cstdint>

#include "blocks.h"
#include "lzw.h"

namespace pellgif {

// Pixels the stack can hold. A walk through the table that does not loop
// visits each code at most once, so it pushes at most 4097 pixels plus the
// first pixel of a code not yet defined; only a looping (corrupt) table
// pushes more, and it fails with GIF_E_LZW whatever the capacity.
inline constexpr int32_t kLzwStackCapacity = kLzwMaxCodes + 8;
// The longest string a consistent run writes in one piece, plus the room
// its last 8-byte copy may run over.
inline constexpr int32_t kLzwSpillBytes = kLzwMaxCodes + 8;

// The decoder's tables, one block the caller owns.
struct LzwDecodeTables {
  // Strings of the run being decoded, cut into 8-pixel chunks from their
  // start, for the runs that begin with a root (see lzw_decode.cpp).
  uint64_t lastChunk[kLzwMaxCodes];  // the string's last 1 .. 8 pixels, first in the low byte
  uint16_t length[kLzwMaxCodes];     // pixels of the string, 1 .. 4096
  uint16_t link[kLzwMaxCodes];       // code of the string without its last chunk
  uint8_t first[kLzwMaxCodes];       // the string's first pixel
  // Every code as its prefix and last pixel: what a run that does not
  // begin with a root walks through. A root c is prefix 0, suffix c.
  uint16_t prefix[kLzwMaxCodes];
  uint8_t suffix[kLzwMaxCodes];
  uint8_t stack[kLzwStackCapacity];  // pixels of a walk, last pixel first
  uint8_t spill[kLzwSpillBytes];     // the rest of a string that ran past the line
};
inline constexpr uint32_t kLzwDecodeTablesBytes = sizeof(LzwDecodeTables);

// The decoding state of one image, kept by the caller for one image.
struct LzwDecoder {
  int32_t codeSize;     // current code width in bits, m + 1 .. 12 (13 for m = 12)
  int32_t minCodeSize;  // m, 0 .. 12
  int32_t nextCode;     // next free code: clearCode + 2 .. 4096
  int32_t codeLimit;    // 2^codeSize
  int32_t firstPixel;   // first pixel of the string decoded last
  int32_t prevCode;     // the previous code
  uint8_t* stackTop;    // next free slot of the pixel stack
  int32_t clearCode;    // 2^m
  int32_t endCode;      // 2^m + 1
  // Bytes 0 and 1: the last two bytes held before the latest fill; from
  // byte 2 on the data of the sub-block(s) read by the latest fill. At
  // most 258 bytes are in use; the rest is room for 8-byte loads.
  uint8_t codeBuffer[280];
  int32_t bitPos;          // bit of the next code in codeBuffer, 0 .. bitCount
  int32_t bitCount;        // valid bits in codeBuffer, 8 * byteCount
  int32_t outOfData;       // 1 once a fill found no further data
  int32_t byteCount;       // valid bytes in codeBuffer, 2 .. 258
  int32_t terminatorSeen;  // 1 once the block terminator has been read
  int32_t startOfRun;      // 1: the next code read begins a run

  int32_t runIsConsistent;  // 1: the current run began with a root
  // One past the highest code this image has defined: entries from here
  // up hold whatever the tables held before and read as prefix 0, suffix 0.
  int32_t definedEnd;
  int32_t spillPos, spillEnd;  // pixels of spill not yet written to a line
  // Bytes past a line's last pixel that the caller lets the decoder write
  // (0 from lzwInitDecoder). With 8 or more, a string that ends at or near
  // the line's end is written in place with its last 8-byte copy running
  // over, instead of through the spill; the bytes it writes there are 0.
  int32_t lineSlack;

  // 1: a sub-block that the data ends inside gives the bytes it has, so
  // that a page cut short decodes to its last byte (0 from
  // lzwInitDecoder: such a block is a failed read, and none of its bytes
  // is decoded).
  int32_t takeShortBlock;
  int32_t dataCut;      // 1 once a short block was taken: no further data
  int32_t endCodeSeen;  // 1 once the End code was read: later pixels are not the image's

  // Where the bytes of codeBuffer stand in the stream read: bytes 0 and 1
  // at carriedPos (-1 before the first fill), bytes 2 .. secondAt - 1 from
  // blockPos on, and a second sub-block's from secondPos on.
  int32_t carriedPos[2];
  int32_t blockPos, secondAt, secondPos;
  // Where the data ended: the terminator's position, or the first byte a
  // read could not get. -1 before either.
  int32_t dataEnd;
  // After a call that failed: the position of the first byte that could
  // not be read or decoded (where the data ended, or the byte holding the
  // first bit of a code that could not be expanded), and the pixels of
  // the line decoded before the failure (0 once the End code was read:
  // bits after it are no pixels of the image); the rest of the line is 0.
  int32_t stopPos;
  int32_t linePixels;
  uint8_t* lineStop;  // where the line of a call that failed stopped
  // 1 while the image's strings are long: more than 4 pixels for each
  // code defined in the last stretch decoded (1-bit and flat images).
  int32_t longStrings;
};

// Prepares `decoder` for one image with minimum code size `minCodeSize`
// (0 .. 12) over `tables`, whatever they hold: writes the roots, nothing
// else. Returns 0.
//
// `rootsHeld`, when given, says how many leading entries of `tables` hold
// their root values already (0 for tables of unknown content): the roots
// among them are not written again. It is set to what the tables hold
// once this image is decoded, which a caller that keeps the tables for
// the next image hands to its lzwInitDecoder. Decoding writes only codes
// above the End code, so the roots of an image stay as they are.
[[nodiscard]] int32_t lzwInitDecoder(LzwDecoder* decoder, int32_t minCodeSize,
                                     LzwDecodeTables* tables, int32_t* rootsHeld = nullptr);
// Writes `pixelCount` colour indices to `line`, taking the data from `in`,
// which stands at the first data sub-block before the first call. When
// the End code comes first, the rest of the line is set to 0. Returns 0,
// or GIF_E_READ, GIF_E_FORMAT or GIF_E_LZW (see stopPos and linePixels).
// Writes nothing beyond `line + pixelCount` but the zeros the decoder's
// lineSlack allows.
[[nodiscard]] int32_t lzwDecodeLine(LzwDecoder* decoder, LzwDecodeTables* tables, BlockCursor& in,
                                    uint8_t* line, int32_t pixelCount);
// Reads one data sub-block to `destination` (room for 256 bytes): its
// length 1 .. 255, 0 for the terminator and for every call after it, or
// GIF_E_READ.
[[nodiscard]] int32_t lzwReadBlock(LzwDecoder* decoder, BlockCursor& in, uint8_t* destination);
// Refills codeBuffer. 1, or GIF_E_READ when the data does not complete the
// next code.
[[nodiscard]] int32_t lzwFillBuffer(LzwDecoder* decoder, BlockCursor& in);
// The first code of a run after a Clear code, or GIF_E_FORMAT / GIF_E_READ.
[[nodiscard]] int32_t lzwReadRunStart(LzwDecoder* decoder, BlockCursor& in);

}  // namespace pellgif
