// The LZW decoder of GIF image data (see lzw_decode.h for the code stream).
//
// Two decoding paths give the same pixels, statuses and file reads:
// - Consistent runs (the first code after a Clear is a root) go through a
//   fast loop that keeps the bit reader in locals and writes each code's
//   whole string straight into the line, walking the prefix chain from
//   the string's last pixel back to its first. Only the part of a string
//   that does not fit into the line is pushed onto the pixel stack.
// - Any other run (its first code is the End code or a code not yet
//   defined) may reach stale entries of earlier runs and even loop, so
//   it is decoded code by code through the stack, whose size bounds every
//   walk.
// Codes are read only when the stack is empty and a line position is
// waiting, so both paths read the same codes at the same moments.
#include "lzw_decode.h"

#include <bit>
#include <cstring>

#include "filter.h"

namespace pellgif {
namespace {

// Strings of a consistent run are at most 4096 pixels; the spill of one
// that does not fit into the line must fit the stack.
constexpr int32_t kFastPathMinStack = kLzwMaxCodes + 1;

// The codeSize bits at bitPos, least significant first. Callers make sure
// the bits are held; the 4-byte load stays inside codeBuffer because
// bitPos / 8 is at most 258.
inline int32_t peekCode(const uint8_t* buffer, int32_t bitPos, uint32_t mask) {
  uint32_t raw;
  std::memcpy(&raw, buffer + (bitPos >> 3), 4);
  if constexpr (std::endian::native == std::endian::big) raw = __builtin_bswap32(raw);
  return int32_t((raw >> (bitPos & 7)) & mask);
}

inline uint32_t codeMask(int32_t codeSize) { return (1u << codeSize) - 1; }

// Reads one code: fills first when the code would reach or pass the end
// of the bits held; a code that ends exactly at the last valid bit is
// still taken after a failed fill. The code, or GIF_E_READ.
int32_t readCode(LzwDecoder* d, int32_t file) {
  if (d->bitPos + d->codeSize >= d->bitCount) {
    int32_t filled = lzwFillBuffer(d, file);
    if (filled != 1 && d->bitPos + d->codeSize > d->bitCount) return GIF_E_READ;
  }
  int32_t code = peekCode(d->codeBuffer, d->bitPos, codeMask(d->codeSize));
  d->bitPos += d->codeSize;
  return code;
}

// Defines the next free code as (prefix, suffix) and widens the codes when
// the next free code reaches 2^codeSize. Nothing is defined once the
// table holds 4096 codes.
inline void defineCode(LzwCodeEntry* table, uint16_t* lengths, int32_t& nextCode,
                       int32_t& codeLimit, int32_t& codeSize, int32_t prefix, int32_t suffix,
                       bool trackLength) {
  if (nextCode >= kLzwMaxCodes) return;
  table[nextCode].prefix = prefix;
  table[nextCode].suffix = suffix;
  if (trackLength) lengths[nextCode] = uint16_t(lengths[prefix] + 1);
  ++nextCode;
  if (nextCode >= codeLimit && codeLimit < kLzwMaxCodes) {
    ++codeSize;
    codeLimit <<= 1;
  }
}

// Reads and discards the sub-blocks after the End code, through the
// terminator. Ends at the terminator or at the first short read.
int32_t skipAfterEnd(LzwDecoder* d, int32_t file) {
  uint8_t scratch[255];
  for (;;) {
    int32_t n = lzwReadBlock(d, file, scratch);
    if (n < 0) return GIF_E_READ;
    if (n == 0) return 0;
  }
}

// Writes the string of `length` pixels whose last `steps` + 1 pixels come
// from the prefix chain starting at `code` (and, when `extra` >= 0, whose
// very last pixel is `extra`) into `out`; the part beyond `room` pixels
// goes onto the stack so that it pops in order. Returns the string's
// first pixel. The chain of a consistent run has exactly length - 1 (or
// length - 2 with `extra`) non-root links, so the walk is counted, not
// searched.
inline int32_t writeString(const LzwCodeEntry* table, int32_t code, int32_t length, int32_t extra,
                           uint8_t* out, int32_t room, int32_t*& top) {
  int32_t i = length - 1;  // string index of the pixel produced next, last pixel first
  int32_t k = code;
  if (length > room) {
    if (extra >= 0) {
      *top++ = extra;
      --i;
    }
    for (; i >= room; --i) {
      LzwCodeEntry e = table[k];
      *top++ = e.suffix;
      k = e.prefix;
    }
  } else if (extra >= 0) {
    out[i--] = uint8_t(extra);
  }
  uint8_t* dst = out + i;
  for (; i > 0; --i) {
    LzwCodeEntry e = table[k];
    *dst-- = uint8_t(e.suffix);
    k = e.prefix;
  }
  int32_t first = table[k].suffix;
  *dst = uint8_t(first);
  return first;
}

// Decodes codes of a consistent run into [out, end) until the line is
// full or a Clear or End code has been read; that code is left in
// *special (-1 when the line filled). Returns 0 or GIF_E_READ.
int32_t decodeConsistent(LzwDecoder* d, LzwCodeEntry* table, int32_t file, int32_t* stack,
                         uint8_t*& outRef, uint8_t* end, int32_t* special) {
  uint8_t* out = outRef;
  int32_t bitPos = d->bitPos;
  int32_t bitCount = d->bitCount;
  int32_t codeSize = d->codeSize;
  int32_t nextCode = d->nextCode;
  int32_t codeLimit = d->codeLimit;
  int32_t prevCode = d->prevCode;
  int32_t firstPixel = d->firstPixel;
  const int32_t clearCode = d->clearCode;
  const int32_t endCode = d->endCode;
  uint16_t* lengths = d->stringLength;
  const uint8_t* buffer = d->codeBuffer;
  int32_t status = 0;
  *special = -1;

  // Each pass reads one code; the loop ends when the line is full, at a
  // Clear or End code, or when the data runs out.
  while (out < end) {
    if (bitPos + codeSize >= bitCount) {
      d->bitPos = bitPos;
      d->codeSize = codeSize;
      int32_t filled = lzwFillBuffer(d, file);
      bitPos = d->bitPos;
      bitCount = d->bitCount;
      if (filled != 1 && bitPos + codeSize > bitCount) {
        status = GIF_E_READ;
        break;
      }
    }
    int32_t code = peekCode(buffer, bitPos, codeMask(codeSize));
    bitPos += codeSize;

    int32_t incoming = code;
    if (code < clearCode) {
      // A root: its entry's suffix is the code itself.
      firstPixel = code;
      *out++ = uint8_t(code);
    } else if (code == clearCode || code == endCode) {
      *special = code;
      break;
    } else {
      int32_t room = int32_t(end - out);
      int32_t* top = stack;
      int32_t length;
      if (code < nextCode) {
        length = lengths[code];
        firstPixel = writeString(table, code, length, -1, out, room, top);
      } else {
        // The code being defined (or, in a corrupt stream, any higher
        // code): the previous string followed by its own first pixel.
        // Codes are at most 12 bits wide here, so nextCode is below 4096.
        length = lengths[prevCode] + 1;
        incoming = nextCode;
        firstPixel = writeString(table, prevCode, length, firstPixel, out, room, top);
      }
      if (length > room) {
        d->stackTop = top;
        out = end;
      } else {
        out += length;
      }
    }
    defineCode(table, lengths, nextCode, codeLimit, codeSize, prevCode, firstPixel, true);
    prevCode = incoming;
  }

  d->bitPos = bitPos;
  d->codeSize = codeSize;
  d->nextCode = nextCode;
  d->codeLimit = codeLimit;
  d->prevCode = prevCode;
  d->firstPixel = firstPixel;
  outRef = out;
  return status;
}

// Expands one code of an inconsistent run onto the empty stack, exactly as
// the pixel-by-pixel algorithm does. Every walk ends at a root, at a code
// that has no table entry (only with m = 12, whose Clear code is 4096) or
// at the end of the stack: GIF_E_LZW for the last two.
int32_t expandSlow(LzwDecoder* d, LzwCodeEntry* table, int32_t code) {
  int32_t* top = d->stackTop;
  int32_t incoming = code;
  int32_t k = code;
  if (code >= d->nextCode) {
    if (top >= d->stackEnd) return GIF_E_LZW;
    *top++ = d->firstPixel;
    incoming = d->nextCode;
    k = d->prevCode;
  }
  // Unsigned compares send a negative prefix (only a table the caller did
  // not clear could hold one) to the GIF_E_LZW branch as well.
  while (uint32_t(k) >= uint32_t(d->clearCode)) {
    if (uint32_t(k) >= uint32_t(kLzwMaxCodes) || top >= d->stackEnd) {
      d->stackTop = top;
      return GIF_E_LZW;
    }
    *top++ = table[k].suffix;
    k = table[k].prefix;
  }
  if (top >= d->stackEnd) {
    d->stackTop = top;
    return GIF_E_LZW;
  }
  d->firstPixel = table[k].suffix;
  *top++ = d->firstPixel;
  d->stackTop = top;
  defineCode(table, d->stringLength, d->nextCode, d->codeLimit, d->codeSize, d->prevCode,
             d->firstPixel, false);
  d->prevCode = incoming;
  return 0;
}

}  // namespace

int32_t lzwInitDecoder(LzwDecoder* d, int32_t minCodeSize, LzwCodeEntry* table, int32_t* stack) {
  d->minCodeSize = minCodeSize;
  d->codeSize = minCodeSize + 1;
  d->clearCode = 1 << minCodeSize;
  d->endCode = d->clearCode + 1;
  d->codeLimit = 2 * d->clearCode;
  d->nextCode = d->clearCode + 2;
  d->firstPixel = 0;
  d->prevCode = 0;
  std::memset(d->codeBuffer, 0, sizeof d->codeBuffer);
  d->bitPos = 0;
  d->bitCount = 0;
  d->byteCount = 2;
  d->outOfData = 0;
  d->terminatorSeen = 0;
  d->startOfRun = 1;
  d->runIsConsistent = 0;
  const int32_t roots = d->clearCode < kLzwMaxCodes ? d->clearCode : kLzwMaxCodes;
  for (int32_t c = 0; c < roots; ++c) {
    table[c].prefix = 0;
    table[c].suffix = c;
    d->stringLength[c] = 1;
  }
  d->stackTop = stack;
  d->stackEnd = stack + d->stackCapacity;
  return 0;
}

int32_t lzwReadBlock(LzwDecoder* d, int32_t file, uint8_t* destination) {
  if (d->terminatorSeen) return 0;
  int32_t length = readByte(file);
  if (length < 0) return GIF_E_READ;
  if (length == 0) {
    d->terminatorSeen = 1;
    return 0;
  }
  if (!readExact(file, destination, uint32_t(length))) return GIF_E_READ;
  return length;
}

int32_t lzwFillBuffer(LzwDecoder* d, int32_t file) {
  // Carry the last two bytes, so that bitPos keeps pointing at the same
  // unread bits (fewer than 16 of them are ever left).
  d->codeBuffer[0] = d->codeBuffer[d->byteCount - 2];
  d->codeBuffer[1] = d->codeBuffer[d->byteCount - 1];
  int32_t n = lzwReadBlock(d, file, d->codeBuffer + 2);
  if (n < 0) n = 0;  // a failed read adds no data
  if (n == 0) d->outOfData = 1;
  d->bitPos = d->bitPos + 16 - d->bitCount;
  d->byteCount = n + 2;
  d->bitCount = 8 * d->byteCount;
  if (d->bitPos + d->codeSize < d->bitCount) return 1;
  if (n == 0) return GIF_E_READ;
  // Only a one-byte sub-block can leave the code incomplete: take the
  // next one behind it (at most 3 + 255 bytes in use).
  int32_t k = lzwReadBlock(d, file, d->codeBuffer + d->byteCount);
  if (k <= 0) return GIF_E_READ;
  d->byteCount += k;
  d->bitCount += 8 * k;
  return 1;
}

int32_t lzwReadRunStart(LzwDecoder* d, int32_t file) {
  if (d->outOfData && d->bitPos >= d->bitCount) return GIF_E_FORMAT;
  return readCode(d, file);
}

int32_t lzwDecodeLine(LzwDecoder* d, LzwCodeEntry* table, int32_t file, int32_t* stack,
                      uint8_t* line, int32_t pixelCount) {
  if (pixelCount <= 0) return 0;
  uint8_t* out = line;
  uint8_t* const end = line + pixelCount;
  // Each pass first drains the stack into the line, then reads one code
  // (the fast loop reads many); the loop ends when the line is full, at
  // an End code or at a failure.
  for (;;) {
    int32_t* top = d->stackTop;
    while (top > stack && out < end) *out++ = uint8_t(*--top);
    d->stackTop = top;
    if (out == end) return 0;

    int32_t code;
    if (d->runIsConsistent && !d->startOfRun) {
      int32_t status = decodeConsistent(d, table, file, stack, out, end, &code);
      if (status < 0) return status;
      if (code < 0) continue;  // the line is full (or its tail is on the stack)
    } else {
      code = readCode(d, file);
      if (code < 0) return GIF_E_READ;
    }

    if (code == d->clearCode || d->startOfRun) {
      // A new run. Root entries are never redefined (definitions start at
      // clearCode + 2), so only the counters are reset.
      d->codeSize = d->minCodeSize + 1;
      d->codeLimit = 2 * d->clearCode;
      d->nextCode = d->clearCode + 2;
      d->stackTop = stack;
      int32_t first = code;
      if (!d->startOfRun || code == d->clearCode) {
        // Clear codes in a row all reset the table (valid streams use
        // them); each pass consumes a code, so the loop ends with the data.
        do {
          first = lzwReadRunStart(d, file);
          if (first < 0) return first;
        } while (first == d->clearCode);
      }
      // Whatever else its value (the End code, a code not yet defined),
      // the run's first code is a pixel and defines nothing.
      d->firstPixel = d->prevCode = first;
      *out++ = uint8_t(first);
      d->startOfRun = 0;
      d->runIsConsistent = first < d->clearCode && d->minCodeSize < kLzwMaxCodeSize &&
                           d->stackCapacity >= kFastPathMinStack;
      continue;
    }
    if (code == d->endCode) {
      if (d->terminatorSeen) return 0;
      return skipAfterEnd(d, file);
    }
    int32_t status = expandSlow(d, table, code);
    if (status < 0) return status;
  }
}

}  // namespace pellgif
