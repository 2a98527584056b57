// Bitmap pixel storage and row access, row sizes, in-place depth expansion
// and nearest-colour lookup. The storage is accounted in memory.cpp like
// any block; the drawing bitmaps of text pages are another thing
// (platform/gdi.cpp).
//
// Storage holds `height` rows of `bytesPerLine` bytes, row r at offset
// r * bytesPerLine whatever the record's rowOrder: the kernel stores rows
// by index and leaves their meaning to the caller. Row access checks
// against the size the storage was allocated with, so a record whose
// height or bytesPerLine changed since cannot lead outside it.
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "kern_internal.h"
#include "kernel.h"

namespace {

constexpr int32_t kStatusOk = 1;
constexpr int32_t kStatusNoMemory = -1;
constexpr int32_t kStatusBadDepth = -27;             // same value as the filter's GIF_E_BPP
constexpr int64_t kMaxStorage = int64_t(INT32_MAX);  // bytes of one bitmap's storage

// Offset and byte count of a row access, or false when it falls outside
// the storage.
bool rowSpan(const BitmapRecord* bitmap, int32_t row, int32_t bytes, int64_t& offset, size_t& n) {
  if (!bitmap || !bitmap->pixels || row < 0 || row >= bitmap->height || bytes <= 0 ||
      bitmap->bytesPerLine <= 0)
    return false;
  int64_t size = pellkern::trackedSize(bitmap->pixels, pellkern::Held::BitmapData);
  if (size < 0) return false;
  offset = int64_t(row) * bitmap->bytesPerLine;
  if (offset >= size) return false;
  n = size_t(std::min<int64_t>({bytes, bitmap->bytesPerLine, size - offset}));
  return true;
}

}  // namespace

extern "C" {

int32_t kernAllocBitmapData(BitmapRecord* bitmap, int32_t, const char* file, int32_t line) {
  if (!bitmap || bitmap->height <= 0 || bitmap->bytesPerLine <= 0) return kStatusNoMemory;
  int64_t bytes = int64_t(bitmap->height) * bitmap->bytesPerLine;
  if (bytes > kMaxStorage) return kStatusNoMemory;
  if (pellkern::allocationFails()) return kStatusNoMemory;
  void* p = std::calloc(size_t(bytes), 1);
  if (!p) return kStatusNoMemory;
  if (!pellkern::track(p, pellkern::Held::BitmapData, size_t(bytes), file, line)) {
    std::free(p);
    return kStatusNoMemory;
  }
  // Storage the record already had from the kernel is released, not lost.
  if (pellkern::untrack(bitmap->pixels, pellkern::Held::BitmapData)) std::free(bitmap->pixels);
  bitmap->pixels = static_cast<uint8_t*>(p);
  return kStatusOk;
}

void kernFreeBitmap(BitmapRecord* bitmap, const char*, int32_t) {
  if (!bitmap) return;
  // Storage the kernel did not hand out is left alone.
  if (pellkern::untrack(bitmap->pixels, pellkern::Held::BitmapData)) {
    std::free(bitmap->pixels);
    bitmap->pixels = nullptr;
  }
}

void kernAccessBitmap(BitmapRecord* bitmap) {
  if (bitmap && bitmap->accessCount < INT32_MAX) ++bitmap->accessCount;
}

void kernReleaseBitmap(BitmapRecord* bitmap) {
  if (bitmap && bitmap->accessCount > 0) --bitmap->accessCount;
}

void kernPutBitmapRow(BitmapRecord* bitmap, const void* buffer, int32_t row, int32_t bytes) {
  int64_t offset;
  size_t n;
  if (!buffer || !rowSpan(bitmap, row, bytes, offset, n)) return;
  std::memcpy(bitmap->pixels + offset, buffer, n);
}

void kernGetBitmapRow(BitmapRecord* bitmap, void* buffer, int32_t row, int32_t bytes) {
  if (!buffer || bytes <= 0) return;
  int64_t offset;
  size_t n = 0;
  if (rowSpan(bitmap, row, bytes, offset, n)) std::memcpy(buffer, bitmap->pixels + offset, n);
  std::memset(static_cast<uint8_t*>(buffer) + n, 0, size_t(bytes) - n);
}

void kernSetBitmapPalette(BitmapRecord* bitmap, const PaletteEntry* palette, int32_t count) {
  if (!bitmap || !palette || count <= 0) return;
  std::memcpy(bitmap->palette, palette, sizeof(PaletteEntry) * size_t(std::min(count, 256)));
}

int32_t kernBytesPerLine(int32_t pixels, int32_t, int32_t pixels2, int32_t bitsPerPixel) {
  // Larger of the 1-bit row (whole 16-bit words) and the row at the depth
  // (one byte per pixel outside 1 to 7), rounded up to 4 bytes. -1 when
  // that many bytes do not fit an int32.
  if (pixels <= 0) return 0;
  int64_t mono = 2 * ((int64_t(pixels) + 15) / 16);
  int64_t p = pixels2 > 0 ? pixels2 : 0;
  int64_t atDepth = bitsPerPixel >= 1 && bitsPerPixel <= 7 ? (p * bitsPerPixel + 7) / 8 : p;
  int64_t bytes = (std::max(mono, atDepth) + 3) / 4 * 4;
  return bytes > INT32_MAX ? -1 : int32_t(bytes);
}

int32_t kernConvertRow(uint8_t* buffer, int32_t pixels, int32_t sourceBits, int32_t targetBits,
                       int32_t, int32_t, const PaletteEntry*, const PaletteEntry*) {
  if (targetBits != 8 || sourceBits < 1 || sourceBits > 8) return kStatusBadDepth;
  if (!buffer || pixels <= 0 || sourceBits == 8) return kStatusOk;
  // Pixel i sits at bit i * bits from the top of byte 0. Working from the
  // last pixel back, pixel i goes to byte i, which is at or after every
  // source byte still to be read: byte floor(i * bits / 8) < i for i > 0,
  // and the second byte of a pixel that spans two is read only when it
  // exists, at index <= i.
  const uint32_t bits = uint32_t(sourceBits);
  const uint32_t mask = (1u << bits) - 1;
  for (int64_t i = int64_t(pixels) - 1; i >= 0; --i) {
    uint64_t bit = uint64_t(i) * bits;
    size_t at = size_t(bit / 8);
    uint32_t shift = uint32_t(bit % 8);
    uint32_t window = uint32_t(buffer[at]) << 8;
    if (shift + bits > 8) window |= buffer[at + 1];
    buffer[i] = uint8_t((window >> (16 - shift - bits)) & mask);
  }
  return kStatusOk;
}

int32_t kernPaletteOp(const PaletteEntry* palette, int32_t count, int32_t red, int32_t green,
                      int32_t blue) {
  if (!palette) return 0;
  count = std::clamp(count, 1, 256);
  const int32_t r = red & 0xFF, g = green & 0xFF, b = blue & 0xFF;
  int32_t best = 0;
  int32_t bestDistance = INT32_MAX;
  for (int32_t i = 0; i < count; ++i) {
    int32_t dr = palette[i].red - r, dg = palette[i].green - g, db = palette[i].blue - b;
    int32_t d = dr * dr + dg * dg + db * db;
    if (d < bestDistance) {  // strict: the first of equal entries wins
      bestDistance = d;
      best = i;
    }
  }
  return best;
}

}  // extern "C"
