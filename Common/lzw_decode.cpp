// The LZW decoder of GIF image data (see lzw.h for the code stream).
//
// Two decoding paths give the same pixels, statuses and file reads:
// - Consistent runs (the first code after a Clear is a root) only ever
//   refer to codes defined in the same run, so every string's length and
//   pixels are known when it is defined. Each string is kept as 8-pixel
//   chunks counted from its start: its last chunk (1 to 8 pixels), its
//   length, its first pixel and a link to the code of the string without
//   that last chunk. A string is then written with one 8-byte copy per
//   chunk, last chunk first. A new code shares every chunk of its prefix
//   string but the last one, so defining it is a few stores. The bit
//   reader keeps up to 64 bits in a register.
// - Any other run (its first code is the End code or a code not yet
//   defined) may reach stale entries of earlier runs and even loop, so
//   it is decoded code by code through the pixel stack, whose size
//   bounds every walk.
// Codes are read only when no decoded pixel is waiting and a line
// position is free, so both paths read the same codes at the same moments.
#include "lzw_decode.h"

#include <algorithm>
#include <bit>
#include <climits>
#include <cstring>

#include "filter.h"

namespace pellgif {
namespace {

inline uint64_t load64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap64(v);
  return v;
}

inline void store64(uint8_t* p, uint64_t v) {
  if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap64(v);
  std::memcpy(p, &v, 8);
}

inline uint32_t codeMask(int32_t codeSize) { return (1u << codeSize) - 1; }

// The codeSize bits at bitPos, least significant first. Callers make sure
// the bits are held; the 8-byte load stays inside codeBuffer because
// bitPos / 8 is at most 258.
inline int32_t peekCode(const uint8_t* buffer, int32_t bitPos, int32_t codeSize) {
  return int32_t((load64(buffer + (bitPos >> 3)) >> (bitPos & 7)) & codeMask(codeSize));
}

// Where byte `index` of codeBuffer stands in the stream, -1 when unknown.
inline int32_t bufferBytePosition(const LzwDecoder* d, int32_t index) {
  if (index < 2) return d->carriedPos[index];
  if (index < d->secondAt) return d->blockPos + (index - 2);
  return d->secondPos + (index - d->secondAt);
}

// Reads one code: fills first when the code would reach or pass the end
// of the bits held; a code that ends exactly at the last valid bit is
// still taken after a failed fill. The code, or GIF_E_READ.
int32_t readCode(LzwDecoder* d, BlockCursor& in) {
  if (d->bitPos + d->codeSize >= d->bitCount) {
    int32_t filled = lzwFillBuffer(d, in);
    if (filled != 1 && d->bitPos + d->codeSize > d->bitCount) return GIF_E_READ;
  }
  int32_t code = peekCode(d->codeBuffer, d->bitPos, d->codeSize);
  d->bitPos += d->codeSize;
  return code;
}

// Reads and discards the sub-blocks after the End code, through the
// terminator. Ends at the terminator or at the first short read.
int32_t skipAfterEnd(LzwDecoder* d, BlockCursor& in) {
  uint8_t scratch[kLzwMaxSubBlockBytes + 1];
  for (;;) {
    int32_t n = lzwReadBlock(d, in, scratch);
    if (n < 0) return GIF_E_READ;
    if (n == 0) return 0;
  }
}

// Writes the string of `code` at `dst`, last chunk first. The copy of the
// last chunk may write up to 7 bytes past the string's end. Ends after the
// chunk at offset 0: each link is 8 pixels shorter.
inline void writeChunks(const LzwDecodeTables& t, int32_t code, uint8_t* dst) {
  uint32_t pos = (uint32_t(t.length[code]) - 1) & ~7u;
  for (;;) {
    store64(dst + pos, t.lastChunk[code]);
    if (pos == 0) return;
    code = t.link[code];
    pos -= 8;
  }
}

// Defines `code` as the string of `prev` followed by `pixel`, in the chunk
// store and in the prefix table. kLong (long strings): whether the pixel
// starts a new chunk follows their irregular lengths, and is chosen by
// masks rather than a branch that would often be mispredicted; short
// strings (photographs) seldom start one, and there the branch costs less.
template <bool kLong>
inline void defineChunked(LzwDecodeTables& t, int32_t code, int32_t prev, uint32_t pixel) {
  const uint32_t length = t.length[prev];
  const uint32_t offset = length & 7;  // where the pixel goes in the last chunk; 0: a new chunk
  t.length[code] = uint16_t(length + 1);
  t.first[code] = t.first[prev];
  if constexpr (kLong) {
    const uint64_t sameChunk = uint64_t(0) - uint64_t(offset != 0);
    t.lastChunk[code] = (t.lastChunk[prev] & sameChunk) | (uint64_t(pixel) << (8 * offset));
    const uint32_t prevLink = t.link[prev];
    t.link[code] = uint16_t(uint32_t(prev) ^ ((prevLink ^ uint32_t(prev)) & uint32_t(sameChunk)));
  } else {
    t.lastChunk[code] = (offset ? t.lastChunk[prev] : 0) | (uint64_t(pixel) << (8 * offset));
    t.link[code] = offset ? t.link[prev] : uint16_t(prev);
  }
  t.prefix[code] = uint16_t(prev);
  t.suffix[code] = uint8_t(pixel);
}

// Decodes codes of a consistent run into [out, end) until the line is
// full or a Clear or End code has been read; that code is left in
// *special (-1 when the line filled). A string that does not fit into the
// rest of the line is written to the spill, whose tail the next call
// takes first. Returns 0 or GIF_E_READ. kLong: see defineChunked; the
// call tells the next one whether the strings are long from the pixels
// it wrote and the codes it defined.
template <bool kLong>
int32_t decodeConsistent(LzwDecoder* d, LzwDecodeTables* t, BlockCursor& in, uint8_t*& outRef,
                         uint8_t* end, int32_t* special) {
  uint8_t* out = outRef;
  uint8_t* const start = out;
  const int32_t firstNew = d->nextCode;
  int32_t bitPos = d->bitPos;
  int32_t bitCount = d->bitCount;
  int32_t codeSize = d->codeSize;
  uint32_t mask = codeMask(codeSize);
  int32_t nextCode = d->nextCode;
  int32_t codeLimit = d->codeLimit;
  int32_t prevCode = d->prevCode;
  // The width grows when nextCode reaches this (never once it is 4096).
  int32_t growAt = codeLimit < kLzwMaxCodes ? codeLimit : INT32_MAX;
  const uint32_t clearCode = uint32_t(d->clearCode);
  const uint8_t* const buffer = d->codeBuffer;
  // A string is written in place when its last 8-byte copy stays within
  // the line and the slack the caller allows past it.
  const int32_t overrun = d->lineSlack >= 7 ? 0 : 7;
  uint64_t bits = 0;  // the bits from bitPos on
  int32_t held = 0;   // how many of them are loaded
  int32_t status = 0;
  *special = -1;

  // Each pass reads one code; the loop ends when the line is full, at a
  // Clear or End code, or when the data runs out.
  while (out < end) {
    if (bitPos + codeSize >= bitCount) {
      d->bitPos = bitPos;
      d->codeSize = codeSize;
      int32_t filled = lzwFillBuffer(d, in);
      bitPos = d->bitPos;
      bitCount = d->bitCount;
      held = 0;
      if (filled != 1 && bitPos + codeSize > bitCount) {
        status = GIF_E_READ;
        break;
      }
    }
    if (held < codeSize) {
      bits = load64(buffer + (bitPos >> 3)) >> (bitPos & 7);
      held = 64 - (bitPos & 7);
    }
    const int32_t code = int32_t(bits & mask);
    bits >>= codeSize;
    held -= codeSize;
    bitPos += codeSize;

    if (uint32_t(code) - clearCode < 2u) {  // Clear or End
      *special = code;
      break;
    }
    int32_t string = code;
    if (code < nextCode) {
      if (nextCode < kLzwMaxCodes) defineChunked<kLong>(*t, nextCode++, prevCode, t->first[code]);
    } else {
      // The code being defined (or, in a corrupt stream, any higher
      // code): the previous string followed by its own first pixel.
      // Codes are at most 12 bits wide here, so nextCode is below 4096.
      string = nextCode;
      defineChunked<kLong>(*t, nextCode++, prevCode, t->first[prevCode]);
    }
    if (nextCode >= growAt) {
      ++codeSize;
      codeLimit <<= 1;
      growAt = codeLimit < kLzwMaxCodes ? codeLimit : INT32_MAX;
      mask = codeMask(codeSize);
    }
    prevCode = string;

    const int32_t length = t->length[string];
    const int32_t room = int32_t(end - out);
    if (length + overrun <= room) {
      writeChunks(*t, string, out);
      out += length;
    } else {
      writeChunks(*t, string, t->spill);
      const int32_t now = std::min(length, room);
      std::memcpy(out, t->spill, size_t(now));
      out += now;
      d->spillPos = now;
      d->spillEnd = length;
    }
  }

  d->bitPos = bitPos;
  d->codeSize = codeSize;
  d->nextCode = nextCode;
  d->codeLimit = codeLimit;
  d->prevCode = prevCode;
  // The first pixel of the string decoded last: that of the previous code
  // (a run's first code is a root, so this holds from the start).
  d->firstPixel = t->first[prevCode];
  d->definedEnd = std::max(d->definedEnd, nextCode);
  // A full table defines nothing: the strings stay as they were judged.
  if (const int32_t defined = nextCode - firstNew; defined > 0)
    d->longStrings = out - start > 4 * int64_t(defined);
  outRef = out;
  return status;
}

// Expands one code of an inconsistent run onto the empty stack, one pixel
// per step. Every walk ends at a root, at a code that has no table entry
// (only with m = 12, whose Clear code is 4096) or at the end of the
// stack: GIF_E_LZW for the last two.
int32_t expandSlow(LzwDecoder* d, LzwDecodeTables* t, int32_t code) {
  uint8_t* top = d->stackTop;
  uint8_t* const stackEnd = t->stack + kLzwStackCapacity;
  int32_t incoming = code;
  int32_t k = code;
  if (code >= d->nextCode) {
    *top++ = uint8_t(d->firstPixel);  // the stack is empty here
    incoming = d->nextCode;
    k = d->prevCode;
  }
  const int32_t definedEnd = d->definedEnd;
  while (k >= d->clearCode) {
    if (k >= kLzwMaxCodes || top >= stackEnd) {
      d->stackTop = top;
      return GIF_E_LZW;
    }
    if (k >= definedEnd) {  // never defined in this image
      *top++ = 0;
      k = 0;
    } else {
      *top++ = t->suffix[k];
      k = t->prefix[k];
    }
  }
  if (top >= stackEnd) {
    d->stackTop = top;
    return GIF_E_LZW;
  }
  d->firstPixel = t->suffix[k];
  *top++ = uint8_t(d->firstPixel);
  d->stackTop = top;
  if (d->nextCode < kLzwMaxCodes) {
    t->prefix[d->nextCode] = uint16_t(d->prevCode);
    t->suffix[d->nextCode] = uint8_t(d->firstPixel);
    ++d->nextCode;
    d->definedEnd = std::max(d->definedEnd, d->nextCode);
    if (d->nextCode >= d->codeLimit && d->codeLimit < kLzwMaxCodes) {
      ++d->codeSize;
      d->codeLimit <<= 1;
    }
  }
  d->prevCode = incoming;
  return 0;
}

}  // namespace

int32_t lzwInitDecoder(LzwDecoder* d, int32_t minCodeSize, LzwDecodeTables* t, int32_t* rootsHeld) {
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
  d->spillPos = d->spillEnd = 0;
  d->lineSlack = 0;
  d->takeShortBlock = 0;
  d->dataCut = 0;
  d->endCodeSeen = 0;
  d->carriedPos[0] = d->carriedPos[1] = -1;
  d->blockPos = -1;
  d->secondAt = 2;
  d->secondPos = -1;
  d->dataEnd = -1;
  d->stopPos = -1;
  d->linePixels = 0;
  d->longStrings = 0;
  const int32_t roots = std::min(d->clearCode, kLzwMaxCodes);
  const int32_t held = rootsHeld ? std::clamp(*rootsHeld, 0, roots) : 0;
  if (rootsHeld) *rootsHeld = roots;
  for (int32_t c = held; c < roots; ++c) {
    t->lastChunk[c] = uint8_t(c);
    t->length[c] = 1;
    t->first[c] = uint8_t(c);
    t->prefix[c] = 0;
    t->suffix[c] = uint8_t(c);
  }
  // The Clear and End entries are never defined but can be walked through.
  for (int32_t c = roots; c < std::min(d->clearCode + 2, kLzwMaxCodes); ++c) {
    t->prefix[c] = 0;
    t->suffix[c] = 0;
  }
  d->definedEnd = std::min(d->clearCode + 2, kLzwMaxCodes);
  d->stackTop = t->stack;
  return 0;
}

// A read that failed: the data ends at the first byte it could not get.
[[gnu::cold]] static int32_t readFailed(LzwDecoder* d, BlockCursor& in) {
  if (d->dataEnd < 0) d->dataEnd = in.readStop();
  return GIF_E_READ;
}

int32_t lzwReadBlock(LzwDecoder* d, BlockCursor& in, uint8_t* destination) {
  if (d->terminatorSeen) return 0;
  if (d->dataCut) return GIF_E_READ;
  const int32_t length = in.byte();
  if (length < 0) return readFailed(d, in);
  if (length == 0) {
    d->terminatorSeen = 1;
    d->dataEnd = in.position() - 1;
    return 0;
  }
  if (in.holds(length)) {
    std::memcpy(destination, in.here(), size_t(length));
    in.skip(length);
    return length;
  }
  // A block not yet held goes from the file straight to the destination,
  // with the size byte after it.
  const int32_t got = int32_t(in.take(destination, length));
  if (got == length) return length;
  // The data ends inside this block; its bytes are used up either way, so
  // the next read does not take one of them for a size byte.
  readFailed(d, in);
  if (!d->takeShortBlock || got == 0) return GIF_E_READ;
  // The bytes it has are the last.
  d->dataCut = 1;
  return got;
}

int32_t lzwFillBuffer(LzwDecoder* d, BlockCursor& in) {
  // Carry the last two bytes, so that bitPos keeps pointing at the same
  // unread bits (fewer than 16 of them are ever left).
  const int32_t carried0 = bufferBytePosition(d, d->byteCount - 2);
  const int32_t carried1 = bufferBytePosition(d, d->byteCount - 1);
  d->carriedPos[0] = carried0;
  d->carriedPos[1] = carried1;
  d->codeBuffer[0] = d->codeBuffer[d->byteCount - 2];
  d->codeBuffer[1] = d->codeBuffer[d->byteCount - 1];
  int32_t n = lzwReadBlock(d, in, d->codeBuffer + 2);
  if (n < 0) n = 0;  // a failed read adds no data
  if (n == 0) d->outOfData = 1;
  d->blockPos = in.position() - n;
  d->bitPos = d->bitPos + 16 - d->bitCount;
  d->byteCount = n + 2;
  d->secondAt = d->byteCount;
  d->bitCount = 8 * d->byteCount;
  if (d->bitPos + d->codeSize < d->bitCount) return 1;
  if (n == 0) return GIF_E_READ;
  // Only a one-byte sub-block can leave the code incomplete: take the
  // next one behind it (at most 3 + 255 bytes in use).
  int32_t k = lzwReadBlock(d, in, d->codeBuffer + d->byteCount);
  if (k <= 0) return GIF_E_READ;
  d->secondPos = in.position() - k;
  d->byteCount += k;
  d->bitCount += 8 * k;
  return 1;
}

int32_t lzwReadRunStart(LzwDecoder* d, BlockCursor& in) {
  if (d->outOfData && d->bitPos >= d->bitCount) return GIF_E_FORMAT;
  return readCode(d, in);
}

namespace {

// A call that fails notes where its line stopped; lzwDecodeLine does the
// rest outside the decoding loop.
inline int32_t stopLine(LzwDecoder* d, int32_t status, uint8_t* out) {
  d->lineStop = out;
  return status;
}

// Ends a call that failed: records where the data stopped and how much of
// the line was decoded, and clears the rest of the line.
[[gnu::cold, gnu::noinline]] void failLine(LzwDecoder* d, int32_t status, uint8_t* line,
                                           uint8_t* end) {
  uint8_t* out = d->lineStop;
  // Pixels from bits after the End code are none of the image's (a line
  // that the End code completed is whole).
  if (d->endCodeSeen && out != end) out = line;
  d->linePixels = int32_t(out - line);
  std::memset(out, 0, size_t(end - out));
  // Only the expansion of a code fails with GIF_E_LZW, right after the
  // code was read.
  int32_t at = -1;
  if (status == GIF_E_LZW) at = bufferBytePosition(d, (d->bitPos - d->codeSize) >> 3);
  d->stopPos = at >= 0 ? at : d->dataEnd;
}

}  // namespace

// The decoding of one line, with nothing but the loop's own work: a
// failure notes where the line stopped and returns, and lzwDecodeLine does
// the rest (bookkeeping on the failure paths inside the loop cost 5% on
// photographs). Starts on a cache line: the speed of the inlined code loop
// depends on where its branches fall, and without this it moved with
// every change to the code linked before it (by 10% on photographs).
// One copy for long strings and one for short ones (see defineChunked),
// each on a cache line of its own, so that the copy photographs take is
// laid out as if the other did not exist.
template <bool kLong>
[[gnu::aligned(64), gnu::noinline]] static int32_t decodeLine(LzwDecoder* d, LzwDecodeTables* t,
                                                              BlockCursor& in, uint8_t* line,
                                                              int32_t pixelCount) {
  if (pixelCount <= 0) return 0;
  uint8_t* out = line;
  uint8_t* const end = line + pixelCount;
  // Each pass first writes the pixels still waiting (the spill of a
  // consistent run, or the stack), then reads one code (the fast loop
  // reads many); the loop ends when the line is full, at an End code or
  // at a failure.
  for (;;) {
    if (d->spillPos < d->spillEnd) {
      const int32_t n = std::min(d->spillEnd - d->spillPos, int32_t(end - out));
      std::memcpy(out, t->spill + d->spillPos, size_t(n));
      d->spillPos += n;
      out += n;
    }
    uint8_t* top = d->stackTop;
    while (top > t->stack && out < end) *out++ = *--top;
    d->stackTop = top;
    if (out == end) return 0;

    int32_t code;
    if (d->runIsConsistent && !d->startOfRun) {
      int32_t status = decodeConsistent<kLong>(d, t, in, out, end, &code);
      if (status < 0) return stopLine(d, status, out);
      if (code < 0) continue;  // the line is full (or its tail is in the spill)
    } else {
      code = readCode(d, in);
      if (code < 0) return stopLine(d, GIF_E_READ, out);
    }

    if (code == d->clearCode || d->startOfRun) {
      // A new run. Root entries are never redefined (definitions start at
      // clearCode + 2), so only the counters are reset.
      d->codeSize = d->minCodeSize + 1;
      d->codeLimit = 2 * d->clearCode;
      d->nextCode = d->clearCode + 2;
      d->stackTop = t->stack;
      int32_t first = code;
      if (!d->startOfRun || code == d->clearCode) {
        // Clear codes in a row all reset the table (valid streams use
        // them); each pass consumes a code, so the loop ends with the data.
        do {
          first = lzwReadRunStart(d, in);
          if (first < 0) return stopLine(d, first, out);
        } while (first == d->clearCode);
      }
      // Whatever else its value (the End code, a code not yet defined),
      // the run's first code is a pixel and defines nothing.
      d->firstPixel = d->prevCode = first;
      *out++ = uint8_t(first);
      d->startOfRun = 0;
      d->runIsConsistent = first < d->clearCode && d->minCodeSize < kLzwMaxMinCodeSize;
      continue;
    }
    if (code == d->endCode) {
      // The data ends here: the pixels this line did not get are 0.
      std::memset(out, 0, size_t(end - out));
      d->endCodeSeen = 1;
      if (d->terminatorSeen) return 0;
      if (skipAfterEnd(d, in) == 0) return 0;
      return stopLine(d, GIF_E_READ, end);
    }
    int32_t status = expandSlow(d, t, code);
    if (status < 0) return stopLine(d, status, out);
  }
}

int32_t lzwDecodeLine(LzwDecoder* d, LzwDecodeTables* t, BlockCursor& in, uint8_t* line,
                      int32_t pixelCount) {
  const int32_t status = d->longStrings ? decodeLine<true>(d, t, in, line, pixelCount)
                                        : decodeLine<false>(d, t, in, line, pixelCount);
  if (status < 0) failLine(d, status, line, line + pixelCount);
  return status;
}

}  // namespace pellgif
