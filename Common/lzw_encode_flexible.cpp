// The flexible encoder of a saved page: the host's rows gathered in GIF
// row order, then encoded in one go to the file.
#include "lzw_encode_flexible.h"

#include "lzw_encode.h"

namespace pellgif {
namespace {

// The open file as the encoder's sink; the handle is the context itself.
bool writeToFile(void* context, const uint8_t* bytes, uint32_t length) {
  return writeExact(int32_t(reinterpret_cast<intptr_t>(context)), bytes, length);
}

}  // namespace

int32_t lzwEncodeImageFlexible(LzwFlexible* state, uint8_t* pixels, int32_t minCodeSize,
                               SaveRequest* request, int32_t file, BitmapRecord* source,
                               BitmapRecord* converted, uint8_t* rowBuffer, uint32_t flags,
                               uintptr_t convertParam1, uintptr_t convertParam2,
                               PaletteInfo* paletteInfo) {
  const int32_t width = source->width, height = source->height;
  const bool bottomUp = source->rowOrder == KERN_ROWS_BOTTOM_UP;
  const bool interlaced = (request->options->flags & GIF_OPT_INTERLACE) != 0;
  // Rows are stored in the order they are fetched, which is the order the
  // code stream holds them.
  int32_t gifRow = 0, pass = 0;
  for (int32_t n = 0; n < height; ++n) {
    const int32_t bitmapRow = bottomUp ? height - 1 - gifRow : gifRow;
    const int32_t got = request->saveGetRow(source, converted, rowBuffer, bitmapRow, 1, flags,
                                            convertParam1, convertParam2, paletteInfo);
    if (got != 1) return got;
    kernConvertRow(rowBuffer, converted->width, converted->bitsPerPixel, 8, 1, 1,
                   paletteInfo->palette, paletteInfo->palette);
    kernMemCopy(pixels + int64_t(n) * width, rowBuffer, uint32_t(width));
    if (interlaced)
      advanceInterlaceRow(&gifRow, &pass, height);
    else
      ++gifRow;
  }
  // Pixels are cut to their low m bits by the encoder, as the plain
  // encoder cuts them.
  const LzwSink sink{writeToFile, reinterpret_cast<void*>(intptr_t(file))};
  const int64_t bytes =
      lzwFlexibleEncode(state, pixels, uint64_t(width) * uint64_t(height), minCodeSize, sink);
  return bytes < 0 ? GIF_E_WRITE : GIF_OK;
}

}  // namespace pellgif
