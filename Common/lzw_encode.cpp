// The LZW encoder of a saved page: the host's rows in GIF row order, and
// the file the code stream goes to, around the encoder's core.
#include "lzw_encode.h"

#include <cstring>

namespace pellgif {
namespace {

// Cuts each of the `width` bytes at `row` to `mask`, eight at a time.
void maskRow(uint8_t* row, int32_t width, uint8_t mask) {
  const uint64_t wide = 0x0101010101010101ull * mask;
  int32_t x = 0;
  for (; x + 8 <= width; x += 8) {
    uint64_t word;
    std::memcpy(&word, row + x, 8);
    word &= wide;
    std::memcpy(row + x, &word, 8);
  }
  for (; x < width; ++x) row[x] &= mask;
}

// The rows of the source bitmap in GIF row order, each expanded to one
// colour index per byte in the row buffer.
struct HostRows {
  SaveRequest* request;
  BitmapRecord* source;
  BitmapRecord* converted;
  uint8_t* rowBuffer;
  uint32_t flags;
  uintptr_t convertParam1, convertParam2;
  PaletteInfo* paletteInfo;
  int32_t width, height;
  bool bottomUp, interlaced;
  // Pixels are indices below 2^m; anything above is cut to that range so
  // that no code the stream cannot hold is ever written. Rows expanded
  // from a depth of at most m bits cannot hold such pixels.
  uint8_t pixelMask;
  bool maskRows;
  bool indexRows;                // the host's rows hold one index per byte already
  int32_t gifRow = 0, pass = 0;  // the next row to fetch and its interlace pass

  // Fetches the next row into rowBuffer: 1, or what saveGetRow returned
  // when that was not 1.
  static int32_t fetch(void* context, const uint8_t** row, int32_t* width) {
    HostRows& r = *static_cast<HostRows*>(context);
    const int32_t bitmapRow = r.bottomUp ? r.height - 1 - r.gifRow : r.gifRow;
    const int32_t got =
        r.request->saveGetRow(r.source, r.converted, r.rowBuffer, bitmapRow, 1, r.flags,
                              r.convertParam1, r.convertParam2, r.paletteInfo);
    if (got != 1) return got;
    if (!r.indexRows)
      kernConvertRow(r.rowBuffer, r.converted->width, r.converted->bitsPerPixel, 8, 1, 1,
                     r.paletteInfo->palette, r.paletteInfo->palette);
    if (r.maskRows) maskRow(r.rowBuffer, r.width, r.pixelMask);
    if (r.interlaced)
      advanceInterlaceRow(&r.gifRow, &r.pass, r.height);
    else
      ++r.gifRow;
    *row = r.rowBuffer;
    *width = r.width;
    return 1;
  }
};

// The open file as the encoder's sink; the handle is the context itself.
bool writeToFile(void* context, const uint8_t* bytes, uint32_t length) {
  return writeExact(int32_t(reinterpret_cast<intptr_t>(context)), bytes, length);
}

LzwSink fileSink(int32_t file) {
  return LzwSink{writeToFile, reinterpret_cast<void*>(intptr_t(file))};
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
  encoder->sink = fileSink(file);
  lzwPutCodeToSink(encoder, code);
}

int32_t lzwEncodeImage(LzwEncoder* encoder, int32_t initCodeSize, SaveRequest* request,
                       int32_t file, BitmapRecord* source, BitmapRecord* converted,
                       uint8_t* rowBuffer, uint32_t flags, uintptr_t convertParam1,
                       uintptr_t convertParam2, int32_t* hashTable, LzwStringTable* strings,
                       PaletteInfo* paletteInfo) {
  const uint8_t pixelMask = uint8_t((1 << (initCodeSize - 1)) - 1);
  const int32_t depth = converted->bitsPerPixel;
  const bool indexRows = (request->options->flags & GIF_OPT_INDEX_ROWS) != 0;
  HostRows host{request,
                source,
                converted,
                rowBuffer,
                flags,
                convertParam1,
                convertParam2,
                paletteInfo,
                source->width,
                source->height,
                source->rowOrder == KERN_ROWS_BOTTOM_UP,
                (request->options->flags & GIF_OPT_INTERLACE) != 0,
                pixelMask,
                pixelMask != 0xFF && (indexRows || !(depth >= 1 && depth <= initCodeSize - 1 &&
                                                     converted->width >= source->width)),
                indexRows};
  const LzwRowSource rows{source->height, HostRows::fetch, &host};
  encoder->sink = fileSink(file);
  const int32_t status = lzwEncodeRows(encoder, initCodeSize, rows, hashTable, strings);
  if (encoder->writeFailed) return GIF_E_WRITE;
  return status == 1 ? GIF_OK : status;
}

}  // namespace pellgif
