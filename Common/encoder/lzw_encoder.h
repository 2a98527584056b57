// The LZW encoder's core: rows of one colour index per byte in, the code
// stream out as data sub-blocks of 254 bytes (the last one 1 to 254).
// The filter's save feeds it the host's rows and writes the sub-blocks to
// the file (lzw_encode.h); the animation optimizer runs the same code for
// sizes only, with nothing written, so that a planned page takes exactly
// the bytes its save writes. It takes no kernel service and allocates
// nothing: the caller owns the record and both tables.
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

#include "../lzw.h"

namespace pellgif {

inline constexpr int32_t kLzwHashSize = 5003;  // slots of hashTable
inline constexpr uint32_t kLzwHashTableBytes = kLzwHashSize * 4;
inline constexpr int32_t kLzwStringSlots = 16384;  // slots of the fast table, 4 per code
inline constexpr int32_t kLzwRunSlots = 16384;     // run strings: 64 per value at 8 bits

// The encoder's fast table of the strings of a run, zero-filled when new.
// The same table may serve any number of images after each other: the
// probing slots are emptied only where the last run placed strings.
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
// Full sub-blocks (length byte and data) gathered before one write.
inline constexpr int32_t kLzwOutputBlocks = 16;

// Where the framed sub-blocks go: `write` takes each batch of them (length
// bytes and data) and returns false when they could not all be written.
// Without `write` they are only counted.
struct LzwSink {
  bool (*write)(void* context, const uint8_t* bytes, uint32_t length);
  void* context;
};

// State of one image's encoding. The caller sets maxCodeSize, tableLimit,
// hashSize and sink and clears the rest; lzwEncodeRows sets every other
// field.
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
  // Data bytes of the image not yet handed to the sink, without the
  // sub-block framing: they go out as sub-blocks of kLzwBlockBytes (the
  // last one shorter) once kLzwOutputBlocks of them are gathered, and at
  // the end.
  int32_t pendingLength;  // 0 .. kLzwOutputBlocks * kLzwBlockBytes - 1 between codes
  uint8_t pendingData[kLzwOutputBlocks * kLzwBlockBytes + 8];
  int32_t writeFailed;  // 1 once the sink came up short
  LzwSink sink;
  uint64_t bytesOut;  // framed bytes handed to the sink (or counted) for the image
};

// The rows of one image in the order they are encoded, one colour index
// per byte, each below 2^m for the minimum code size m. The code stream
// runs on across row ends, so the rows may split the pixels anywhere: a
// caller may hand on several rows of the image as one.
struct LzwRowSource {
  int32_t rows;  // how many rows fetch gives, at least 1
  // Puts the next row at *row and its length (at least 1) at *width and
  // returns 1, or returns any other value to stop the image. Asked for
  // exactly `rows` rows unless it stops the image or the sink fails.
  int32_t (*fetch)(void* context, const uint8_t** row, int32_t* width);
  void* context;
};

// Encodes one image: its Clear code, its codes and its End code, to
// encoder->sink. `initCodeSize` is m + 1 for the minimum code size m
// (2..8). Returns 1, or the value fetch returned when it was not 1: the
// complete sub-blocks gathered so far go to the sink first and the rest
// is dropped (nothing at all when the first fetch stops the image). A
// sink that fails sets writeFailed and ends the image early.
[[nodiscard]] int32_t lzwEncodeRows(LzwEncoder* encoder, int32_t initCodeSize,
                                    const LzwRowSource& rows, int32_t* hashTable,
                                    LzwStringTable* strings);

// Appends one code at the current width, hands on the sub-blocks that
// fill up, adjusts the width, and for the End code hands on all it holds.
void lzwPutCodeToSink(LzwEncoder* encoder, int32_t code);

// ---- Sizes only ----------------------------------------------------------

inline constexpr int32_t kLzwMaxImageSide = 65535;  // the widest and tallest image of a file

// The encoder and tables of size-only runs, kept from image to image as a
// save's are; zero-filled when new (value-initialise it).
struct LzwMeasure {
  LzwEncoder encoder;
  LzwStringTable strings;
  int32_t hashTable[kLzwHashSize];
  uint8_t row[kLzwMaxImageSide];  // a row with indices beyond 2^m, cut as a save cuts them
};

// The bytes a save writes for an image of `width` x `height` colour
// indices (row by row, top-down, not interlaced) at minimum code size m:
// its data sub-blocks with their length bytes, without the block
// terminator. Indices of 2^m and above are cut to their low m bits, as a
// save does. -1 for a side outside 0..65535 or m outside 2..8; an image
// without pixels takes a Clear code and an End code.
[[nodiscard]] int64_t lzwMeasureImage(LzwMeasure* measure, const uint8_t* indices, int32_t width,
                                      int32_t height, int32_t minCodeSize);

// The same where each pixel marked in `free` may also be `alternative`:
// at each such pixel the value that lets the current string go on is
// taken and stored in `indices` (the alternative first, then the pixel's
// own value; a new string starts with the alternative), so that a save of
// `indices` afterwards writes the size returned. Indices are cut to their
// low m bits in place.
[[nodiscard]] int64_t lzwMeasureImageChoosing(LzwMeasure* measure, uint8_t* indices,
                                              const uint8_t* free, uint8_t alternative,
                                              int32_t width, int32_t height, int32_t minCodeSize);

}  // namespace pellgif
