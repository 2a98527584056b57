// The LZW encoder of a saved page; see lzw_encode.h for the code stream.
//
// Hash table: a string is the pair (prefix code, pixel c), keyed
// c * 4096 + prefix. Its home slot is (c << shift) XOR prefix, below 4096
// and so inside the 5003 slots; a taken slot is left by stepping back
// hashSize - home slots at a time (1 from slot 0), wrapping around. The
// string table of a run holds at most 4096 - (clearCode + 2) strings, so
// the table is at most about 80 % full and every probe sequence meets an
// empty slot.
#include "lzw_encode.h"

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
  void flush() {
    if (outputLength > 0) {
      if (!writeFailed && !writeExact(file, output, uint32_t(outputLength))) writeFailed = 1;
      for (int32_t i = 0; i < blockLength; ++i) output[1 + i] = output[outputLength + 1 + i];
      outputLength = 0;
    }
  }

  // Closes the sub-block being gathered when it holds any byte.
  void finishBlock() {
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
        maxCode = codeSize == kLzwMaxCodeSize ? kLzwTableLimit : (1 << codeSize) - 1;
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
  // that no code the stream cannot hold is ever written.
  const uint8_t pixelMask = uint8_t(clearCode - 1);

  int32_t gifRow = 0, pass = 0;
  auto fetchRow = [&]() -> int32_t {
    const int32_t bitmapRow = bottomUp ? height - 1 - gifRow : gifRow;
    const int32_t got = request->saveGetRow(source, converted, rowBuffer, bitmapRow, 1, flags,
                                            convertParam1, convertParam2, paletteInfo);
    if (got != 1) return got;
    kernConvertRow(rowBuffer, converted->width, converted->bitsPerPixel, 8, 1, 1,
                   paletteInfo->palette, paletteInfo->palette);
    if (pixelMask != 0xFF)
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

  clearHashTable(hashTable, hashSize);
  Stream s;
  s.load(e, file);
  s.putCode(clearCode, endCode);

  int32_t prefix = rowBuffer[0];
  int32_t column = 1;
  const uint8_t* row = rowBuffer;
  // Ends when the last row's last pixel has been taken: every row is
  // fetched once, and each pass over a row takes its pixels in turn.
  for (;;) {
    int32_t c;
    if (column < width) {
      c = row[column++];
    } else {
      if (gifRow >= height) break;
      if (s.writeFailed) break;
      status = fetchRow();
      if (status != 1) {
        // Complete sub-blocks go out; the codes gathered since are dropped.
        s.flush();
        s.store(e);
        return e.writeFailed ? GIF_E_WRITE : status;
      }
      c = row[0];
      column = 1;
    }
    const int32_t key = (c << kLzwMaxCodeSize) + prefix;
    int32_t i = (c << shift) ^ prefix;
    int32_t slot = hashTable[i];
    if (slot == key) {
      prefix = codeTable[i];
      continue;
    }
    if (slot >= 0) {
      const int32_t step = i == 0 ? 1 : hashSize - i;
      bool found = false;
      for (;;) {  // ends at the key or at an empty slot (the table is never full)
        i -= step;
        if (i < 0) i += hashSize;
        slot = hashTable[i];
        if (slot == key) {
          found = true;
          break;
        }
        if (slot <= 0) break;
      }
      if (found) {
        prefix = codeTable[i];
        continue;
      }
    }
    s.putCode(prefix, endCode);
    prefix = c;
    if (s.nextCode < tableLimit) {
      codeTable[i] = s.nextCode++;
      hashTable[i] = key;
    } else {
      clearHashTable(hashTable, hashSize);
      s.nextCode = clearCode + 2;
      s.clearPending = 1;
      s.putCode(clearCode, endCode);
    }
  }
  if (!s.writeFailed) {
    s.putCode(prefix, endCode);
    s.putCode(endCode, endCode);
  }
  s.store(e);
  return e.writeFailed ? GIF_E_WRITE : GIF_OK;
}

}  // namespace pellgif
