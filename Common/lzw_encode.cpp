// The LZW encoder of a saved page; see lzw_encode.h for the code stream.
//
// Hash table: a string is the pair (prefix code, pixel c), keyed
// c * 4096 + prefix. Its home slot is (c << shift) XOR prefix, below 4096
// and so inside the 5003 slots; a taken slot is left by stepping back
// hashSize - home slots at a time (1 from slot 0), wrapping around. The
// string table of a run holds at most 4096 - (clearCode + 2) strings, so
// the table is at most about 80 % full and every probe sequence meets an
// empty slot.
//
// Strings already in the table are found through a faster second table
// with the same contents (a direct table at 1 and 2 bits, a table of runs
// of one value otherwise; see lzwEncodeImage); the hash search still
// decides where each new string goes, so the codes written are the ones
// the hash table alone gives. The second table lives on the stack (32 KiB).
#include "lzw_encode.h"

#include <algorithm>
#include <bit>
#include <cstring>

namespace pellgif {
namespace {

constexpr int32_t kEmptySlot = -1;
constexpr int32_t kOutputBytes = kLzwOutputBlocks * (kLzwBlockBytes + 1);

// The fields of LzwEncoder that every pixel touches, held in locals while
// an image is encoded so that they stay in registers.
struct Stream {
  uint32_t bits;     // bitBuffer
  int32_t bitCount;  // bitBufferCount
  int32_t codeSize;
  int32_t maxCode;
  int32_t nextCode;
  int32_t clearPending;
  int32_t initCodeSize;
  int32_t blockLength;
  int32_t outputLength;
  int32_t writeFailed;
  uint8_t* output;
  int32_t file;

  void load(LzwEncoder& e, int32_t f) {
    bits = e.bitBuffer;
    bitCount = e.bitBufferCount;
    codeSize = e.codeSize;
    maxCode = e.maxCode;
    nextCode = e.nextCode;
    clearPending = e.clearPending;
    initCodeSize = e.initCodeSize;
    blockLength = e.blockLength;
    outputLength = e.outputLength;
    writeFailed = e.writeFailed;
    output = e.outputData;
    file = f;
  }
  void store(LzwEncoder& e) const {
    e.bitBuffer = bits;
    e.bitBufferCount = bitCount;
    e.codeSize = codeSize;
    e.maxCode = maxCode;
    e.nextCode = nextCode;
    e.clearPending = clearPending;
    e.blockLength = blockLength;
    e.outputLength = outputLength;
    e.writeFailed = writeFailed;
  }

  // Writes the finished sub-blocks and moves the one being gathered (its
  // length byte slot and data) to the front of the buffer.
  __attribute__((noinline)) void flush() {
    if (outputLength > 0) {
      if (!writeFailed && !writeExact(file, output, uint32_t(outputLength))) writeFailed = 1;
      for (int32_t i = 0; i < blockLength; ++i) output[1 + i] = output[outputLength + 1 + i];
      outputLength = 0;
    }
  }

  // Closes the sub-block being gathered when it holds any byte.
  __attribute__((noinline)) void finishBlock() {
    if (blockLength == 0) return;
    output[outputLength] = uint8_t(blockLength);
    outputLength += blockLength + 1;
    blockLength = 0;
    if (outputLength + kLzwBlockBytes + 1 > kOutputBytes) flush();
  }

  inline __attribute__((always_inline)) void putByte(uint8_t byte) {
    output[outputLength + 1 + blockLength] = byte;
    if (++blockLength == kLzwBlockBytes) finishBlock();
  }

  inline __attribute__((always_inline)) void putCode(int32_t code, int32_t endCode) {
    bits = bitCount > 0 ? (bits & ((1u << bitCount) - 1)) | (uint32_t(code) << bitCount)
                        : uint32_t(code);
    bitCount += codeSize;
    while (bitCount >= 8) {
      putByte(uint8_t(bits));
      bits >>= 8;
      bitCount -= 8;
    }
    // The width grows for the code after the one during which nextCode
    // passed maxCode, which is where a decoder, one definition behind,
    // grows it too.
    if (nextCode > maxCode || clearPending) {
      if (clearPending) {
        codeSize = initCodeSize;
        maxCode = (1 << codeSize) - 1;
        clearPending = 0;
      } else {
        ++codeSize;
        maxCode = codeSize == kLzwMaxCodeSize ? kLzwMaxCodes : (1 << codeSize) - 1;
      }
    }
    if (code == endCode) {
      // The last byte's bits beyond the last code are zero.
      while (bitCount > 0) {
        putByte(uint8_t(bits));
        bits >>= 8;
        bitCount -= 8;
      }
      bitCount = 0;
      finishBlock();
      flush();
    }
  }
};

void clearHashTable(int32_t* hashTable, int32_t hashSize) {
  for (int32_t i = 0; i < hashSize; ++i) hashTable[i] = kEmptySlot;
}

// Slots of the run table (see lzwEncodeImage), shared out among the pixel
// values: 64 run strings per value at 8 bits, 4096 at 2 bits.
constexpr int32_t kRunSlots = 16384;
// Pixel values up to which every string's code is kept in a direct table
// of kRunSlots entries (4096 codes x 4 values).
constexpr int32_t kDirectValues = 4;

// How many of the first `limit` bytes at `p` equal `value`: 8 at a time
// while whole words match, then byte by byte.
inline int32_t countRun(const uint8_t* p, uint8_t value, int32_t limit) {
  const uint64_t pattern = 0x0101010101010101ull * value;
  int32_t n = 0;
  // Ends at the first byte that differs or after `limit` bytes.
  while (n + 8 <= limit) {
    uint64_t word;
    std::memcpy(&word, p + n, 8);
    const uint64_t diff = word ^ pattern;
    if (diff) {
      // The first byte in memory is the word's low byte on a little-endian
      // machine, its high byte on a big-endian one.
      const int zeroBits = std::endian::native == std::endian::little ? std::countr_zero(diff)
                                                                      : std::countl_zero(diff);
      return n + zeroBits / 8;
    }
    n += 8;
  }
  while (n < limit && p[n] == value) ++n;
  return n;
}

}  // namespace

void advanceInterlaceRow(int32_t* row, int32_t* pass, int32_t height) {
  static constexpr int32_t kStep[4] = {8, 8, 4, 2};
  static constexpr int32_t kFirstRow[4] = {0, 4, 2, 1};
  *row += kStep[*pass];
  // Ends after at most three passes; a pass whose first row lies beyond
  // the image is skipped.
  while (*row >= height && *pass < 3) {
    ++*pass;
    *row = kFirstRow[*pass];
  }
}

void lzwPutCode(LzwEncoder* encoder, int32_t file, int32_t code) {
  Stream s;
  s.load(*encoder, file);
  s.putCode(code, encoder->endCode);
  s.store(*encoder);
}

int32_t lzwEncodeImage(LzwEncoder* encoder, int32_t initCodeSize, SaveRequest* request,
                       int32_t file, BitmapRecord* source, BitmapRecord* converted,
                       uint8_t* rowBuffer, uint32_t flags, uintptr_t convertParam1,
                       uintptr_t convertParam2, int32_t* hashTable, int32_t* codeTable,
                       PaletteInfo* paletteInfo) {
  LzwEncoder& e = *encoder;
  e.codeSize = e.initCodeSize = initCodeSize;
  e.maxCode = (1 << initCodeSize) - 1;
  e.clearCode = 1 << (initCodeSize - 1);
  e.endCode = e.clearCode + 1;
  e.nextCode = e.clearCode + 2;
  e.clearPending = 0;
  e.blockLength = 0;
  e.outputLength = 0;
  e.writeFailed = 0;

  const int32_t width = source->width;
  const int32_t height = source->height;
  const bool bottomUp = source->rowOrder == KERN_ROWS_BOTTOM_UP;
  const bool interlaced = (request->options->flags & GIF_OPT_INTERLACE) != 0;
  const int32_t clearCode = e.clearCode;
  const int32_t endCode = e.endCode;
  const int32_t hashSize = e.hashSize;
  const int32_t tableLimit = e.tableLimit;
  // Pixels are indices below 2^m; anything above is cut to that range so
  // that no code the stream cannot hold is ever written. Rows expanded
  // from a depth of at most m bits cannot hold such pixels.
  const uint8_t pixelMask = uint8_t(clearCode - 1);
  const int32_t depth = converted->bitsPerPixel;
  const bool maskRows =
      pixelMask != 0xFF && !(depth >= 1 && depth <= initCodeSize - 1 && converted->width >= width);

  int32_t gifRow = 0, pass = 0;
  auto fetchRow = [&]() -> int32_t {
    const int32_t bitmapRow = bottomUp ? height - 1 - gifRow : gifRow;
    const int32_t got = request->saveGetRow(source, converted, rowBuffer, bitmapRow, 1, flags,
                                            convertParam1, convertParam2, paletteInfo);
    if (got != 1) return got;
    kernConvertRow(rowBuffer, converted->width, converted->bitsPerPixel, 8, 1, 1,
                   paletteInfo->palette, paletteInfo->palette);
    if (maskRows)
      for (int32_t x = 0; x < width; ++x) rowBuffer[x] &= pixelMask;
    if (interlaced)
      advanceInterlaceRow(&gifRow, &pass, height);
    else
      ++gifRow;
    return 1;
  };

  int32_t status = fetchRow();
  if (status != 1) return status;

  // Hash shift: 8 less the doublings that take hashSize to 65536 or more.
  int32_t shift = 0;
  for (int32_t size = hashSize; size < 65536; size *= 2) ++shift;
  shift = 8 - shift;

  // The hash table decides where a new string goes, and so which strings
  // a later search finds; finding a string that is there can be done
  // faster from a second table that holds the same strings.
  //
  // With at most 4 pixel values (1 and 2 bits) that is a direct table:
  // child[prefix * 4 + c] is the code of the string prefix, c, or 0 when
  // the hash table does not hold it (no string has code 0).
  //
  // Otherwise it is a table of run strings, a value c repeated:
  // runCodes[c * runCapacity + j] is the code of c repeated j + 2 times,
  // for j below runCount[c]; a run of one value then costs one read per
  // stretch of pixels instead of one search per pixel. Longer runs, and
  // all other strings, are searched for in the hash table.
  //
  // Every string is entered in both tables when it is defined, and both
  // are emptied together. The search stops at a slot holding key 0 (pixel
  // 0 after code 0: the run of two 0s) and the new string takes that
  // slot: from then on the hash table no longer knows the two 0s, nor the
  // longer runs of 0 built on them, and the second table forgets them too.
  const int32_t values = clearCode < 256 ? clearCode : 256;  // pixel values: 0 .. values - 1
  const bool direct = values <= kDirectValues;
  uint16_t codes[kRunSlots];
  uint16_t runCount[256];
  uint16_t* const child = codes;
  uint16_t* const runCodes = codes;
  const int32_t runCapacity = kRunSlots / values;
  auto resetTables = [&]() {
    clearHashTable(hashTable, hashSize);
    if (direct)
      std::memset(child, 0, sizeof codes);
    else
      std::memset(runCount, 0, sizeof(uint16_t) * size_t(values));
  };

  resetTables();
  Stream s;
  s.load(e, file);
  s.putCode(clearCode, endCode);

  int32_t prefix = rowBuffer[0];
  int32_t column = 1;
  const uint8_t* row = rowBuffer;

  // The pixel loop, with either kind of second table. Ends when the last
  // row's last pixel has been taken: every row is fetched once, and each
  // pass over a row takes its pixels in turn.
  auto encodePixels = [&]<bool kDirect>() -> int32_t {
    // The prefix string is runValue repeated runLength times, or, with
    // runValue -1, a string of more than one value (run table only).
    int32_t runValue = prefix;
    int32_t runLength = 1;
    // Locals of what every pixel touches, so that they stay in registers.
    int32_t* const hashSlots = hashTable;
    int32_t* const slotCodes = codeTable;
    const int32_t hashShift = shift;
    const int32_t slots = hashSize;
    const int32_t rowWidth = width;
    for (;;) {
      if constexpr (kDirect) {
        // Strings the table knows, taken along the row in a tight loop:
        // one table read per pixel. Ends at the row's end or at the first
        // string that is new.
        const uint8_t* const pixels = row;
        int32_t x = column, code = prefix;
        while (x < rowWidth) {
          const int32_t known = child[code * kDirectValues + pixels[x]];
          if (known == 0) break;
          code = known;
          ++x;
        }
        prefix = code;
        column = x;
      }
      int32_t c;
      if (column < rowWidth) {
        c = row[column++];
      } else {
        if (gifRow >= height) break;
        if (s.writeFailed) break;
        const int32_t got = fetchRow();
        if (got != 1) {
          // Complete sub-blocks go out; the codes gathered since are dropped.
          s.flush();
          s.store(e);
          return e.writeFailed ? GIF_E_WRITE : got;
        }
        c = row[0];
        column = 1;
      }
      if constexpr (kDirect) {
        const int32_t known = child[prefix * kDirectValues + c];
        if (known != 0) {
          prefix = known;
          continue;
        }
      } else if (c == runValue) {
        const int32_t known = runCount[c];  // c repeated 2 .. known + 1 times is defined
        if (runLength <= known) {
          // The run goes on as far as a defined string reaches and the
          // row holds more of c.
          int32_t length = runLength + 1;
          const int32_t reach = std::min(known + 1 - length, rowWidth - column);
          const int32_t more = countRun(row + column, uint8_t(c), reach);
          column += more;
          length += more;
          prefix = runCodes[c * runCapacity + length - 2];
          runLength = length;
          continue;
        }
      }
      const int32_t key = (c << kLzwMaxCodeSize) + prefix;
      int32_t i = (c << hashShift) ^ prefix;
      int32_t slot = hashSlots[i];
      bool found = slot == key;
      if (!found && slot >= 0) {
        const int32_t step = i == 0 ? 1 : slots - i;
        for (;;) {  // ends at the key or at an empty slot (the table is never full)
          i -= step;
          if (i < 0) i += slots;
          slot = hashSlots[i];
          if (slot == key) {
            found = true;
            break;
          }
          if (slot <= 0) break;
        }
      }
      if (found) {
        prefix = slotCodes[i];
        if constexpr (!kDirect) runLength = c == runValue ? runLength + 1 : (runValue = -1, 0);
        continue;
      }
      s.putCode(prefix, endCode);
      if (s.nextCode < tableLimit) {
        const int32_t code = s.nextCode++;
        if constexpr (kDirect) {
          if (slot == 0) child[0] = 0;
          child[prefix * kDirectValues + c] = uint16_t(code);
        } else {
          if (slot == 0) runCount[0] = 0;
          // A run string one longer than the longest one known so far is
          // entered while there is room for it.
          if (c == runValue && runLength - 1 == runCount[c] && runCount[c] < runCapacity)
            runCodes[c * runCapacity + runCount[c]++] = uint16_t(code);
        }
        slotCodes[i] = code;
        hashSlots[i] = key;
      } else {
        resetTables();
        s.nextCode = clearCode + 2;
        s.clearPending = 1;
        s.putCode(clearCode, endCode);
      }
      prefix = c;
      runValue = c;
      runLength = 1;
    }
    return GIF_OK;
  };
  status =
      direct ? encodePixels.template operator()<true>() : encodePixels.template operator()<false>();
  if (status != GIF_OK) return status;
  if (!s.writeFailed) {
    s.putCode(prefix, endCode);
    s.putCode(endCode, endCode);
  }
  s.store(e);
  return e.writeFailed ? GIF_E_WRITE : GIF_OK;
}

}  // namespace pellgif
