// The flexible encoder of a saved page: the host's rows gathered in GIF
// row order; the flexible stream built in memory and written when it is
// shorter than the plain one, else the plain stream of the same pixels.
#include "lzw_encode_flexible.h"

#include "lzw_encode.h"

namespace pellgif {
namespace {

// The open file as a sink; the handle is the context itself.
bool writeToFile(void* context, const uint8_t* bytes, uint32_t length) {
  return writeExact(int32_t(reinterpret_cast<intptr_t>(context)), bytes, length);
}

// A block of memory as a sink; the block was sized for the longest stream.
struct MemorySink {
  uint8_t* data;
  uint64_t length, capacity;

  static bool write(void* context, const uint8_t* bytes, uint32_t length) {
    MemorySink& m = *static_cast<MemorySink*>(context);
    if (length > m.capacity - m.length) return false;
    kernMemCopy(m.data + m.length, bytes, length);
    m.length += length;
    return true;
  }
};

// The gathered pixels as the plain encoder's rows: one row of them all.
struct GatheredRows {
  const uint8_t* pixels;
  int32_t width;
  int32_t next = 0;

  static int32_t fetch(void* context, const uint8_t** row, int32_t* width) {
    GatheredRows& g = *static_cast<GatheredRows*>(context);
    *row = g.pixels + int64_t(g.next++) * g.width;
    *width = g.width;
    return 1;
  }
};

LzwEncoder plainEncoder(LzwSink sink) {
  LzwEncoder e{};
  e.maxCodeSize = kLzwMaxCodeSize;
  e.tableLimit = kLzwMaxCodes;
  e.hashSize = kLzwHashSize;
  e.sink = sink;
  return e;
}

}  // namespace

uint64_t lzwFlexibleBufferBytes(int32_t width, int32_t height) {
  // At most one code per pixel; a Clear only after a table filled since
  // the last one (more than 3800 codes), the first Clear and the End code:
  // 12 bits each, in sub-blocks of 254.
  const uint64_t pixels = uint64_t(width) * uint64_t(height);
  const uint64_t codes = pixels + pixels / 1024 + 3;
  const uint64_t bytes = (codes * 12 + 7) / 8;
  return bytes + bytes / kLzwBlockBytes + 1;
}

int32_t lzwGatherRows(uint8_t* pixels, int32_t minCodeSize, SaveRequest* request,
                      BitmapRecord* source, BitmapRecord* converted, uint8_t* rowBuffer,
                      uint32_t flags, uintptr_t convertParam1, uintptr_t convertParam2,
                      PaletteInfo* paletteInfo) {
  const int32_t width = source->width, height = source->height;
  const bool bottomUp = source->rowOrder == KERN_ROWS_BOTTOM_UP;
  const bool interlaced = (request->options->flags & GIF_OPT_INTERLACE) != 0;
  const uint8_t mask = uint8_t((1 << minCodeSize) - 1);
  // Rows are stored in the order they are fetched, which is the order the
  // code stream holds them, cut to the low m bits as the plain encoder
  // cuts them.
  int32_t gifRow = 0, pass = 0;
  for (int32_t n = 0; n < height; ++n) {
    const int32_t bitmapRow = bottomUp ? height - 1 - gifRow : gifRow;
    const int32_t got = request->saveGetRow(source, converted, rowBuffer, bitmapRow, 1, flags,
                                            convertParam1, convertParam2, paletteInfo);
    if (got != 1) return got;
    if (!(request->options->flags & GIF_OPT_INDEX_ROWS))
      kernConvertRow(rowBuffer, converted->width, converted->bitsPerPixel, 8, 1, 1,
                     paletteInfo->palette, paletteInfo->palette);
    uint8_t* to = pixels + int64_t(n) * width;
    for (int32_t x = 0; x < width; ++x) to[x] = rowBuffer[x] & mask;
    if (interlaced)
      advanceInterlaceRow(&gifRow, &pass, height);
    else
      ++gifRow;
  }
  return 1;
}

int32_t lzwWriteGathered(LzwFlexible* state, const uint8_t* pixels, uint8_t* stream,
                         uint64_t streamCapacity, int32_t minCodeSize, int32_t file, int32_t width,
                         int32_t height, int32_t* hashTable, LzwStringTable* strings) {
  const LzwSink fileSink{writeToFile, reinterpret_cast<void*>(intptr_t(file))};
  if (state) {
    const uint64_t count = uint64_t(width) * uint64_t(height);
    MemorySink memory{stream, 0, streamCapacity};
    const int64_t flexibleBytes =
        lzwFlexibleEncode(state, pixels, count, minCodeSize, LzwSink{MemorySink::write, &memory});
    // The plain stream's length, counted.
    GatheredRows counted{pixels, width};
    LzwEncoder plain = plainEncoder(LzwSink{nullptr, nullptr});
    if (height > 0 && width > 0) {
      (void)lzwEncodeRows(&plain, minCodeSize + 1,
                          LzwRowSource{height, GatheredRows::fetch, &counted}, hashTable, strings);
    }
    if (flexibleBytes >= 0 &&
        (uint64_t(flexibleBytes) < plain.bytesOut || width == 0 || height == 0)) {
      if (memory.length > UINT32_MAX ||
          !fileSink.write(fileSink.context, stream, uint32_t(memory.length)))
        return GIF_E_WRITE;
      return GIF_OK;
    }
  }
  GatheredRows written{pixels, width};
  LzwEncoder e = plainEncoder(fileSink);
  (void)lzwEncodeRows(&e, minCodeSize + 1, LzwRowSource{height, GatheredRows::fetch, &written},
                      hashTable, strings);
  return e.writeFailed ? GIF_E_WRITE : GIF_OK;
}

int32_t lzwEncodeImageFlexible(LzwFlexible* state, uint8_t* pixels, uint8_t* stream,
                               uint64_t streamCapacity, int32_t minCodeSize, SaveRequest* request,
                               int32_t file, BitmapRecord* source, BitmapRecord* converted,
                               uint8_t* rowBuffer, uint32_t flags, uintptr_t convertParam1,
                               uintptr_t convertParam2, PaletteInfo* paletteInfo,
                               int32_t* hashTable, LzwStringTable* strings) {
  const int32_t got = lzwGatherRows(pixels, minCodeSize, request, source, converted, rowBuffer,
                                    flags, convertParam1, convertParam2, paletteInfo);
  if (got != 1) return got;
  return lzwWriteGathered(state, pixels, stream, streamCapacity, minCodeSize, file, source->width,
                          source->height, hashTable, strings);
}

}  // namespace pellgif
