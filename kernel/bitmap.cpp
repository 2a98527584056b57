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

// In-place expansion of rows packed MSB-first to one index per byte.
// Pixel i sits at bit i * bits from the top of byte 0 and goes to byte i.
// Every routine works from the last pixel back: the bytes it writes for a
// pixel or a group of pixels lie at or after the source bytes that are
// still to be read, and a group's source bytes are read before its output
// is stored. Only bytes of the packed row are read: ceil(pixels * bits / 8).

// Pixels [from, to) one at a time, last first; the slow path for the
// partial group at the end of a row.
void expandOneByOne(uint8_t* buffer, uint32_t from, uint32_t to, uint32_t bits) {
  const uint32_t mask = (1u << bits) - 1;
  for (uint32_t i = to; i-- > from;) {
    const uint64_t bit = uint64_t(i) * bits;
    const size_t at = size_t(bit / 8);
    const uint32_t shift = uint32_t(bit % 8);
    uint32_t window = uint32_t(buffer[at]) << 8;
    if (shift + bits > 8) window |= buffer[at + 1];
    buffer[i] = uint8_t((window >> (16 - shift - bits)) & mask);
  }
}

// The 8 / Bits indices one source byte holds, for every byte value.
template <uint32_t Bits>
struct ExpandTable {
  static constexpr uint32_t kPerByte = 8 / Bits;
  uint8_t entries[256][kPerByte];
  constexpr ExpandTable() : entries{} {
    for (uint32_t v = 0; v < 256; ++v)
      for (uint32_t k = 0; k < kPerByte; ++k)
        entries[v][k] = uint8_t((v >> (8 - Bits * (k + 1))) & ((1u << Bits) - 1));
  }
};

// 1, 2 and 4 bits: each whole source byte becomes 8 / Bits bytes by one
// table lookup. Source byte j goes to bytes [j * n, j * n + n), n >= 2,
// which starts at or after j.
template <uint32_t Bits>
void expandByTable(uint8_t* buffer, uint32_t pixels) {
  static constexpr ExpandTable<Bits> kTable;
  constexpr uint32_t n = ExpandTable<Bits>::kPerByte;
  const uint32_t wholeBytes = pixels / n;
  expandOneByOne(buffer, wholeBytes * n, pixels, Bits);
  // Ends after byte 0; j counts down from the last whole byte.
  for (uint32_t j = wholeBytes; j-- > 0;)
    std::memcpy(buffer + size_t(j) * n, kTable.entries[buffer[j]], n);
}

// 3, 5, 6 and 7 bits: 8 pixels fill exactly Bits bytes. Group g reads
// bytes [g * Bits, g * Bits + Bits) into a register and writes bytes
// [8g, 8g + 8): at or after every byte of the groups before it.
template <uint32_t Bits>
void expandByGroups(uint8_t* buffer, uint32_t pixels) {
  constexpr uint64_t mask = (1u << Bits) - 1;
  const uint32_t groups = pixels / 8;
  expandOneByOne(buffer, groups * 8, pixels, Bits);
  // Ends after group 0; g counts down from the last whole group.
  for (uint32_t g = groups; g-- > 0;) {
    const uint8_t* from = buffer + size_t(g) * Bits;
    uint64_t v = 0;
    for (uint32_t k = 0; k < Bits; ++k) v = (v << 8) | from[k];
    uint8_t out[8];
    for (uint32_t k = 0; k < 8; ++k) out[k] = uint8_t((v >> (Bits * (7 - k))) & mask);
    std::memcpy(buffer + size_t(g) * 8, out, 8);
  }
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
  switch (sourceBits) {
    case 1:
      expandByTable<1>(buffer, uint32_t(pixels));
      break;
    case 2:
      expandByTable<2>(buffer, uint32_t(pixels));
      break;
    case 4:
      expandByTable<4>(buffer, uint32_t(pixels));
      break;
    case 3:
      expandByGroups<3>(buffer, uint32_t(pixels));
      break;
    case 5:
      expandByGroups<5>(buffer, uint32_t(pixels));
      break;
    case 6:
      expandByGroups<6>(buffer, uint32_t(pixels));
      break;
    default:
      expandByGroups<7>(buffer, uint32_t(pixels));
      break;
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
