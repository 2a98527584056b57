// The load driver, body of fltLoad: loads one page of a GIF file and hands
// it to the host row by row. It finds the page through the cached
// GifFileState or the stream walker, applies the Graphic Control
// Extension to the bitmap, sets the palette, decodes the image line by
// line with the LZW decoder, puts interlaced lines into their rows, packs
// each line to the bitmap's depth and calls the row callback. Text pages
// go to the Plain Text renderer; the walker, the decoder and the renderer
// live in their own modules.
#pragma once

#include <cstdint>

#include "blocks.h"
#include "filter.h"
#include "state.h"

namespace pellgif {

// What a load through a context with GIF_CONTEXT_KEEP_STATE keeps for the
// next load: the file, open read-only under the name it was loaded by,
// and the buffers, so that no page opens the file or allocates again.
struct KeptLoad {
  KeptFile source;
  uint8_t* line;  // the line buffer, lineBytes long (kernAlloc)
  uint32_t lineBytes;
  void* decodeTables;   // the decoder's LzwDecodeTables (kernAllocLarge)
  int32_t decodeRoots;  // leading entries of decodeTables that hold their roots
};
// Closes the file and frees the buffers and the record; null is fine.
void releaseKeptLoad(KeptLoad* load);

// The body of fltLoad for a request that is not null.
[[nodiscard]] int32_t runLoad(LoadRequest& request);

// Reads a Graphic Control Extension's data block from its block-size byte:
// 4 bytes into `destination` (packed byte, delay u16, transparent index);
// the terminator is not read. GIF_OK, GIF_E_READ or GIF_E_FORMAT.
[[nodiscard]] int32_t readGraphicControl(BlockCursor& in, uint8_t* destination);

// Delivers the rows held in the bitmap's storage, top to bottom. The last
// callback result, GIF_OK for a bitmap without rows, or GIF_E_NOMEM.
int32_t replayBitmapRows(BitmapRecord* bitmap, FileInfoRecord* info, GifRowCallback callback,
                         uintptr_t userData);

// Packs `pixels` index bytes of `line` in place to `bitsPerPixel` (1 to 7),
// most significant bits first; the bits after the last pixel's are
// cleared. Depth 8 (and any other) leaves the line as it is and returns
// false; the bytes after the packed ones are not touched.
bool packLine(uint8_t* line, int32_t pixels, int32_t bitsPerPixel);
// Bytes of `pixels` pixels at `bitsPerPixel` as packLine leaves them.
int32_t packedBytes(int32_t pixels, int32_t bitsPerPixel);

}  // namespace pellgif
