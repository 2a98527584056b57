// Plain Text Extension pages. A text page is a grid of character cells
// and a string of 8-bit characters; the renderer draws one character per
// cell with a fixed-pitch font of the cell's size on a one-bit surface as
// large as the grid, reads the surface back, and hands it to the host row
// by row, each pixel turned into the foreground or background colour
// index and packed to the bitmap's depth. Which glyph shapes the font has
// is the drawing surface's business (platform/); where the page is in the
// file, its Graphic Control Extension and its palette are the load
// driver's; this module uses only the grid's size, the cell size and the
// two colour indices.
//
// Header layout (the 12-byte data block after 0x21 0x01 0x0C, little-endian):
//   +0 u16 grid left   +2 u16 grid top   +4 u16 grid width   +6 u16 grid height
//   +8 u8 cell width   +9 u8 cell height +10 u8 foreground   +11 u8 background
// then the text as data sub-blocks (size byte 1-255, that many bytes),
// ended by a size byte 0.
#include "plaintext.h"

#include <algorithm>
#include <cstring>

#include "gdi.h"

namespace pellgif {
namespace {

// Grids beyond this size in either direction are not rendered: the
// surface coordinates and row sizes are kept within 16-bit signed range.
constexpr int32_t kMaxGridSide = 32767;
// Characters outside this range are drawn as a space (they still use up
// a cell).
constexpr uint8_t kFirstDrawn = 0x20;
constexpr uint8_t kLastDrawn = 0xF7;
constexpr uint32_t kWhite = 0xFFFFFF;
constexpr int32_t kFontWeightNormal = 400;
constexpr int32_t kOemCharSet = 255;
constexpr int32_t kFixedPitch = 1;

// The drawing objects of one rendering. Released in the order memory
// context, screen context, font, bitmap, with the replaced objects
// selected back first, on every path.
struct DrawingSurface {
  KernObject bitmap = nullptr;
  KernObject font = nullptr;
  KernContext screen = nullptr;
  KernContext memory = nullptr;
  KernObject savedBitmap = nullptr;
  KernObject savedFont = nullptr;
  bool selected = false;

  DrawingSurface() = default;
  DrawingSurface(const DrawingSurface&) = delete;
  DrawingSurface& operator=(const DrawingSurface&) = delete;
  ~DrawingSurface() {
    tearDown();
    deleteBitmap();
  }

  // Deselects the bitmap and font and deletes the contexts and the font;
  // the bitmap stays for the read-back.
  void tearDown() {
    if (selected) {
      SelectObject(memory, savedBitmap);
      SelectObject(memory, savedFont);
      selected = false;
    }
    if (memory) kernDeleteDC(memory, GIF_WHERE);
    if (screen) kernDeleteDC(screen, GIF_WHERE);
    if (font) kernDeleteObject(font, GIF_WHERE);
    memory = screen = nullptr;
    font = nullptr;
  }
  void deleteBitmap() {
    if (bitmap) kernDeleteObject(bitmap, GIF_WHERE);
    bitmap = nullptr;
  }
};

// Creates the objects and prepares a cleared surface; GIF_OK or
// GIF_E_NOMEM (what was created is released by the surface's owner).
int32_t openSurface(DrawingSurface& s, const PlainTextHeader& h) {
  s.bitmap = kernCreateBitmap(h.gridWidth, h.gridHeight, 1, 1, nullptr, GIF_WHERE);
  if (!s.bitmap) return GIF_E_NOMEM;
  s.font = kernCreateFont(h.cellHeight, h.cellWidth, 0, 0, kFontWeightNormal, 0, 0, 0, kOemCharSet,
                          0, 0, 0, kFixedPitch, nullptr, GIF_WHERE);
  if (!s.font) return GIF_E_NOMEM;
  s.screen = kernCreateDC("DISPLAY", nullptr, nullptr, nullptr, GIF_WHERE);
  if (!s.screen) return GIF_E_NOMEM;
  s.memory = kernCreateCompatibleDC(s.screen, GIF_WHERE);
  if (!s.memory) return GIF_E_NOMEM;
  s.savedBitmap = SelectObject(s.memory, s.bitmap);
  s.savedFont = SelectObject(s.memory, s.font);
  s.selected = true;
  SetTextColor(s.memory, kWhite);
  SetBkMode(s.memory, GDI_BK_TRANSPARENT);
  SetTextAlign(s.memory, GDI_TA_TOP_LEFT);
  PatBlt(s.memory, 0, 0, h.gridWidth, h.gridHeight, GDI_ROP_BLACKNESS);
  return GIF_OK;
}

// Draws the text cell by cell, row by row from the top; ends when the
// text or the cells run out. Characters that are not drawn are replaced
// by a space in `text`. GIF_OK, or GIF_E_NOMEM when a character could not
// be drawn (its glyph buffer could not be had): a page with a character
// missing is not handed on.
[[nodiscard]] int32_t drawText(const DrawingSurface& s, const PlainTextHeader& h, uint8_t* text,
                               uint32_t length) {
  // A cell of width or height 0 divides the grid into no cells.
  const int32_t columns = h.cellWidth ? h.gridWidth / h.cellWidth : 0;
  const int32_t rows = h.cellHeight ? h.gridHeight / h.cellHeight : 0;
  uint32_t next = 0;
  for (int32_t j = 0; j < rows; ++j) {
    for (int32_t i = 0; i < columns; ++i) {
      if (next == length) return GIF_OK;
      uint8_t& c = text[next++];
      if (c < kFirstDrawn || c > kLastDrawn) c = kFirstDrawn;
      const int32_t x = i * h.cellWidth;
      const int32_t y = j * h.cellHeight;
      KernRect cell;
      SetRect(&cell, x, y, x + 1, y + 1);
      uint16_t one[2];
      kernMemSet(one, 0, 2);
      one[0] = c;  // the byte read as ISO 8859-1
      one[1] = 0;
      if (DrawTextW(s.memory, one, 1, &cell, GDI_DT_CALCRECT) == 0 ||
          DrawTextW(s.memory, one, 1, &cell, 0) == 0)
        return GIF_E_NOMEM;
    }
  }
  return GIF_OK;
}

// Expands a one-bit surface row in place to `depth` bits per pixel (1 to
// 7 packed most significant bits first, any other depth one byte per
// pixel). Runs from the last pixel to the first: pixel p's field starts
// at or after bit p, so every surface bit is read before it is written
// over. Bits after the last field keep what they held.
void expandRow(uint8_t* row, int32_t width, int32_t depth, uint8_t fg, uint8_t bg) {
  if (depth < 1 || depth > 7) {
    for (int32_t p = width - 1; p >= 0; --p) row[p] = (row[p >> 3] >> (7 - (p & 7))) & 1 ? fg : bg;
    return;
  }
  const uint32_t mask = (1u << depth) - 1;
  for (int32_t p = width - 1; p >= 0; --p) {
    const bool ink = (row[p >> 3] >> (7 - (p & 7))) & 1;
    const uint32_t value = (ink ? fg : bg) & mask;
    const uint32_t bit = uint32_t(p) * uint32_t(depth);
    const uint32_t byte = bit >> 3;
    const uint32_t shift = 16 - (bit & 7) - uint32_t(depth);  // within a 16-bit big-endian pair
    if ((bit & 7) + uint32_t(depth) <= 8) {
      const uint32_t s8 = shift - 8;
      row[byte] = uint8_t((row[byte] & ~(mask << s8)) | (value << s8));
    } else {
      uint32_t pair = (uint32_t(row[byte]) << 8) | row[byte + 1];
      pair = (pair & ~(mask << shift)) | (value << shift);
      row[byte] = uint8_t(pair >> 8);
      row[byte + 1] = uint8_t(pair);
    }
  }
}

// Bytes a row of `width` pixels needs at `depth` (as expandRow stores it).
uint32_t rowBytesAtDepth(int32_t width, int32_t depth) {
  if (depth < 1 || depth > 7) return uint32_t(width);
  return (uint32_t(width) * uint32_t(depth) + 7) / 8;
}

}  // namespace

PlainTextHeader plainTextHeaderFromBytes(const uint8_t bytes[12]) {
  PlainTextHeader h;
  h.gridLeft = readLe16(bytes);
  h.gridTop = readLe16(bytes + 2);
  h.gridWidth = readLe16(bytes + 4);
  h.gridHeight = readLe16(bytes + 6);
  h.cellWidth = bytes[8];
  h.cellHeight = bytes[9];
  h.foregroundIndex = bytes[10];
  h.backgroundIndex = bytes[11];
  return h;
}

int32_t readPlainTextHeader(BlockCursor& in, PlainTextHeader* header, uint8_t* bytes) {
  const int32_t size = in.byte();
  if (size < 0) return GIF_E_READ;
  if (size != kTextHeaderBytes) return GIF_E_FORMAT;
  if (!in.need(kTextHeaderBytes)) return GIF_E_READ;
  *header = plainTextHeaderFromBytes(in.here());
  if (bytes) std::memcpy(bytes, in.here(), kTextHeaderBytes);
  in.skip(kTextHeaderBytes);
  return GIF_OK;
}

// Sub-blocks: a size byte n (1-255) and n bytes, repeated until a size
// byte 0. The loop ends at that byte, or at the first short read; the
// file is finite, so it ends.
int32_t readSubBlocks(BlockCursor& in, uint8_t** data, uint32_t* length) {
  BlockGuard block;
  uint32_t total = 0;
  int32_t size = in.byte();
  if (size < 0) return GIF_E_READ;
  while (size != 0) {
    const uint32_t n = uint32_t(size);
    if (data) {
      // A total beyond 32 bits cannot be held in one block.
      if (total > UINT32_MAX - n) return GIF_E_NOMEM;
      void* grown = block ? kernRealloc(block.get(), total + n, GIF_WHERE)
                          : kernAlloc(total + n, 1, GIF_WHERE);
      if (!grown) return GIF_E_NOMEM;  // the guard frees the old block
      block.release();
      block.reset(grown);
      if (!in.need(n)) return GIF_E_READ;
      std::memcpy(block.get() + total, in.here(), n);
    }
    in.skip(n);
    total += n;
    size = in.byte();
    if (size < 0) return GIF_E_READ;
  }
  if (data) *data = static_cast<uint8_t*>(block.release());
  if (length) *length = total;
  return GIF_OK;
}

int32_t renderPlainText(LoadRequest* request, BlockCursor& in, const PlainTextHeader* header) {
  if (!request || !header || !request->bitmap || !request->rowCallback) return GIF_E_NULLARG;
  const PlainTextHeader& h = *header;
  const int32_t width = h.gridWidth;
  const int32_t height = h.gridHeight;
  if (width > kMaxGridSide || height > kMaxGridSide) {
    // Not rendered; the text is still passed over so that the file stands
    // after the page, as after a rendered one.
    const int32_t skipped = readSubBlocks(in, nullptr, nullptr);
    return skipped == GIF_OK ? GIF_E_FORMAT : skipped;
  }
  const int32_t bpp = request->bitmap->bitsPerPixel;
  const int32_t depth = bpp >= 1 && bpp <= 7 ? bpp : 8;

  // S: one surface row as read back, padded to 16 bits.
  const uint32_t surfaceRow = (uint32_t(width) + 15) / 8 & ~1u;
  // The row buffer holds the surface row and then the row at depth. The
  // kernel's figure covers both; the own bound keeps every access inside
  // the buffer whatever it says, and a grid of width 0 still gets a byte.
  const int32_t kernelRow = kernBytesPerLine(width, 1, width, bpp);
  const uint32_t rowBytes = std::max(
      {kernelRow > 0 ? uint32_t(kernelRow) : 0u, surfaceRow, rowBytesAtDepth(width, depth), 1u});
  const uint32_t surfaceBytes = surfaceRow * uint32_t(height);

  // Both buffers are cleared so that no stale heap bytes reach the host.
  BlockGuard row(kernAlloc(rowBytes, 1, GIF_WHERE));
  if (!row) return GIF_E_NOMEM;
  kernMemSet(row.get(), 0, rowBytes);
  BlockGuard surface(kernAlloc(std::max(surfaceBytes, 1u), 1, GIF_WHERE));
  if (!surface) return GIF_E_NOMEM;
  kernMemSet(surface.get(), 0, std::max(surfaceBytes, 1u));

  uint8_t* textBytes = nullptr;
  uint32_t textLength = 0;
  const int32_t read = readSubBlocks(in, &textBytes, &textLength);
  if (read != GIF_OK) return read;
  BlockGuard text(textBytes);

  // A grid without pixels has nothing to draw: its surface is the cleared
  // copy, and no drawing objects are needed.
  if (width > 0 && height > 0) {
    DrawingSurface s;
    const int32_t opened = openSurface(s, h);
    if (opened != GIF_OK) return opened;
    if (textLength > 0) {
      const int32_t drawn = drawText(s, h, text.get(), textLength);
      if (drawn != GIF_OK) return drawn;
    }
    s.tearDown();
    const int32_t copied = GetBitmapBits(s.bitmap, int32_t(surfaceBytes), surface.get());
    // A short read-back would leave rows unset: report it rather than
    // hand on part of a page.
    if (copied < int32_t(surfaceBytes)) return GIF_E_NOMEM;
  }

  const uint8_t* bits = surface.get();
  for (int32_t r = 0; r < height; ++r) {
    kernMemCopy(row.get(), bits + size_t(r) * surfaceRow, surfaceRow);
    expandRow(row.get(), width, depth, h.foregroundIndex, h.backgroundIndex);
    const int32_t flags =
        GIF_ROW_ALWAYS | (r == 0 ? GIF_ROW_FIRST : 0) | (r == height - 1 ? GIF_ROW_LAST : 0);
    const int32_t result = request->rowCallback(request->info, request->bitmap, row.get(), flags, r,
                                                1, request->userData);
    if (result != GIF_OK) return result;
  }
  return GIF_OK;
}

}  // namespace pellgif
