// The drawing surface of text pages: monochrome bitmaps, memory contexts
// and the few operations the text renderer draws with. Glyph shapes come
// from the built-in face (font.cpp); creation and deletion are accounted
// by the kernel (kernel/objects.cpp), which calls the constructors here.
//
// Every object this module makes is kept in a registry, and every
// operation looks its arguments up there first: a null, unknown or deleted
// handle makes the operation fail (0 or null, CLR_INVALID for colours)
// instead of touching memory. Deleting a bitmap or a font that a context
// still has selected deselects it there first, so no context is left
// pointing at a freed object.
//
// A bitmap's rows are 2 * ceil(width / 16) bytes, top row first; within a
// row the leftmost pixel is the most significant bit of the first byte.
// A set bit is white (colour 0xFFFFFF), a clear bit black.
#include "gdi.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <new>
#include <unordered_set>
#include <utility>
#include <vector>

#include "kern_internal.h"
#include "surface.h"

namespace pellgdi {
namespace {

constexpr uint32_t kColorInvalid = 0xFFFFFFFFu;
constexpr int32_t kBkOpaque = 2;
constexpr uint32_t kRopWhiteness = 0xFF0062u;
constexpr uint32_t kDtNoClip = 0x100u;
constexpr int64_t kMaxBitmapBytes = int64_t(INT32_MAX);
constexpr int64_t kMaxGlyphBytes = int64_t(1) << 26;  // ink buffer of one glyph

struct MonoBitmap {
  Kind kind = Kind::Bitmap;
  int32_t width = 0;   // pixels, >= 0
  int32_t height = 0;  // rows, >= 0
  int32_t stride = 0;  // bytes per row: 2 * ceil(width / 16)
  std::vector<uint8_t> bits;
};

struct Context {
  Kind kind = Kind::Context;
  bool screen = false;               // a screen context has nothing to draw on
  MonoBitmap* bitmap = nullptr;      // selected drawing target, or null
  Font* font = nullptr;              // selected font, or null
  uint32_t textColor = 0;            // 0x00BBGGRR; black by default
  int32_t bkMode = kBkOpaque;        // GDI_BK_TRANSPARENT (1) or opaque (2)
  uint32_t align = GDI_TA_TOP_LEFT;  // only top-left is supported
};

struct Registry {
  std::mutex lock;
  std::unordered_set<const void*> live;
};

Registry& registry() {
  static Registry* r = new Registry;  // never destroyed
  return *r;
}

bool remember(const void* p) {
  Registry& r = registry();
  std::lock_guard<std::mutex> g(r.lock);
  try {
    r.live.insert(p);
    return true;
  } catch (const std::bad_alloc&) {
    return false;
  }
}

// The object's kind when `p` is live, else no kind (0).
Kind kindOf(const void* p) {
  if (!p) return Kind(0);
  Registry& r = registry();
  std::lock_guard<std::mutex> g(r.lock);
  if (!r.live.count(p)) return Kind(0);
  return *static_cast<const Kind*>(p);
}

Context* asContext(void* p) {
  return kindOf(p) == Kind::Context ? static_cast<Context*>(p) : nullptr;
}
MonoBitmap* asBitmap(void* p) {
  return kindOf(p) == Kind::Bitmap ? static_cast<MonoBitmap*>(p) : nullptr;
}

// Takes `p` out of the registry and out of every context that selects it;
// false when it was not live.
bool forget(const void* p) {
  Registry& r = registry();
  std::lock_guard<std::mutex> g(r.lock);
  if (!r.live.erase(p)) return false;
  for (const void* q : r.live) {
    auto* c = static_cast<Context*>(const_cast<void*>(q));
    if (c->kind != Kind::Context) continue;
    if (c->bitmap == p) c->bitmap = nullptr;
    if (c->font == p) c->font = nullptr;
  }
  return true;
}

// Colour to the bit it draws on a monochrome surface: nearer to white
// than to black sets it.
uint8_t colorBit(uint32_t color) {
  uint32_t sum = (color & 0xFF) + ((color >> 8) & 0xFF) + ((color >> 16) & 0xFF);
  return sum * 2 > 3 * 255 ? 1 : 0;
}

void setPixel(MonoBitmap& b, int64_t x, int64_t y, uint8_t bit) {
  uint8_t& byte = b.bits[size_t(y) * size_t(b.stride) + size_t(x >> 3)];
  uint8_t m = uint8_t(0x80u >> (x & 7));
  byte = bit ? uint8_t(byte | m) : uint8_t(byte & ~m);
}

// Next code point of a UTF-16 string; a surrogate pair is one character,
// a lone surrogate stands for itself.
uint32_t nextChar(const uint16_t* text, int32_t count, int32_t& i) {
  uint32_t c = text[i++];
  if (c >= 0xD800 && c <= 0xDBFF && i < count && text[i] >= 0xDC00 && text[i] <= 0xDFFF)
    c = 0x10000 + ((c - 0xD800) << 10) + (text[i++] - 0xDC00u);
  return c;
}

int32_t charCount(const uint16_t* text, int32_t count) {
  int32_t n = 0;
  for (int32_t i = 0; i < count; ++n) nextChar(text, count, i);
  return n;
}

}  // namespace

KernObject createMonoBitmap(int32_t width, int32_t height) {
  if (width < 0 || height < 0) return nullptr;
  int64_t stride = 2 * ((int64_t(width) + 15) / 16);
  if (stride * height > kMaxBitmapBytes) return nullptr;
  auto* b = new (std::nothrow) MonoBitmap;
  if (!b) return nullptr;
  try {
    b->bits.assign(size_t(stride * height), 0);
  } catch (const std::bad_alloc&) {
    delete b;
    return nullptr;
  }
  b->width = width;
  b->height = height;
  b->stride = int32_t(stride);
  if (!remember(b)) {
    delete b;
    return nullptr;
  }
  return b;
}

KernObject createFixedFont(int32_t cellHeight, int32_t cellWidth) {
  Font* f = newFixedFont(cellHeight, cellWidth);
  if (!f) return nullptr;
  if (!remember(f)) {
    delete f;
    return nullptr;
  }
  return f;
}

static KernContext newContext(bool screen) {
  auto* c = new (std::nothrow) Context;
  if (!c) return nullptr;
  c->screen = screen;
  if (!remember(c)) {
    delete c;
    return nullptr;
  }
  return c;
}

KernContext createScreenContext() { return newContext(true); }

KernContext createMemoryContext(KernContext screen) {
  // Null stands for the screen, as it does on the platform.
  if (screen && !asContext(screen)) return nullptr;
  return newContext(false);
}

void deleteContext(KernContext context) {
  if (!asContext(context) || !forget(context)) return;
  delete static_cast<Context*>(context);
}

void deleteObject(KernObject object) {
  Kind k = kindOf(object);
  if (k != Kind::Bitmap && k != Kind::Font) return;
  if (!forget(object)) return;
  if (k == Kind::Bitmap)
    delete static_cast<MonoBitmap*>(object);
  else
    delete static_cast<Font*>(object);
}

}  // namespace pellgdi

using namespace pellgdi;

extern "C" {

KernObject SelectObject(KernContext context, KernObject object) {
  Context* c = asContext(context);
  if (!c || c->screen) return nullptr;
  const Kind kind = kindOf(object);
  // The selection changes under the registry's lock: forget() reads the
  // selections of every context, those of other threads too.
  Registry& r = registry();
  std::lock_guard<std::mutex> g(r.lock);
  switch (kind) {
    case Kind::Bitmap:
      return std::exchange(c->bitmap, static_cast<MonoBitmap*>(object));
    case Kind::Font:
      return std::exchange(c->font, static_cast<Font*>(object));
    default:
      return nullptr;
  }
}

uint32_t SetTextColor(KernContext context, uint32_t color) {
  Context* c = asContext(context);
  if (!c) return kColorInvalid;
  return std::exchange(c->textColor, color & 0xFFFFFFu);
}

int32_t SetBkMode(KernContext context, int32_t mode) {
  Context* c = asContext(context);
  if (!c || (mode != GDI_BK_TRANSPARENT && mode != kBkOpaque)) return 0;
  return std::exchange(c->bkMode, mode);
}

uint32_t SetTextAlign(KernContext context, uint32_t align) {
  Context* c = asContext(context);
  if (!c || align != GDI_TA_TOP_LEFT) return kColorInvalid;  // GDI_ERROR, same value
  return std::exchange(c->align, align);
}

int32_t PatBlt(KernContext context, int32_t x, int32_t y, int32_t width, int32_t height,
               uint32_t rop) {
  Context* c = asContext(context);
  if (!c || !c->bitmap || (rop != GDI_ROP_BLACKNESS && rop != kRopWhiteness)) return 0;
  MonoBitmap& b = *c->bitmap;
  // A negative extent reaches left (up) from the corner.
  int64_t x0 = x, y0 = y, x1 = int64_t(x) + width, y1 = int64_t(y) + height;
  if (x1 < x0) std::swap(x0, x1);
  if (y1 < y0) std::swap(y0, y1);
  x0 = std::max<int64_t>(x0, 0);
  y0 = std::max<int64_t>(y0, 0);
  x1 = std::min<int64_t>(x1, b.width);
  y1 = std::min<int64_t>(y1, b.height);
  uint8_t bit = rop == GDI_ROP_BLACKNESS ? 0 : 1;
  for (int64_t row = y0; row < y1; ++row)
    for (int64_t col = x0; col < x1; ++col) setPixel(b, col, row, bit);
  return 1;
}

int32_t SetRect(KernRect* rect, int32_t left, int32_t top, int32_t right, int32_t bottom) {
  if (!rect) return 0;
  *rect = KernRect{left, top, right, bottom};
  return 1;
}

int32_t DrawTextW(KernContext context, const uint16_t* text, int32_t count, KernRect* rect,
                  uint32_t format) {
  Context* c = asContext(context);
  if (!c || !c->font || !text || !rect) return 0;
  if (count < 0) {  // -1: the text ends at a zero character
    count = 0;
    while (count < INT32_MAX && text[count]) ++count;
  }
  const Font& font = *c->font;
  const int64_t cw = font.cellWidth, ch = font.cellHeight;
  if (cw <= 0 || ch <= 0) return 0;

  if (format & GDI_DT_CALCRECT) {
    int64_t right = rect->left + int64_t(charCount(text, count)) * cw;
    int64_t bottom = rect->top + ch;
    if (right > INT32_MAX || bottom > INT32_MAX) return 0;
    rect->right = int32_t(right);
    rect->bottom = int32_t(bottom);
    return int32_t(ch);
  }
  if (!c->bitmap) return 0;
  if (cw * ch > kMaxGlyphBytes) return 0;
  MonoBitmap& b = *c->bitmap;

  // The area a glyph may change: the rectangle (unless told not to clip)
  // and the bitmap.
  int64_t clipLeft = 0, clipTop = 0, clipRight = b.width, clipBottom = b.height;
  if (!(format & kDtNoClip)) {
    clipLeft = std::max<int64_t>(clipLeft, rect->left);
    clipTop = std::max<int64_t>(clipTop, rect->top);
    clipRight = std::min<int64_t>(clipRight, rect->right);
    clipBottom = std::min<int64_t>(clipBottom, rect->bottom);
  }
  // The glyph buffer counts as one of the kernel's allocations, so that
  // fault injection reaches it like any other.
  if (pellkern::allocationFails()) return 0;
  std::vector<uint8_t> ink;
  try {
    ink.resize(size_t(cw * ch));
  } catch (const std::bad_alloc&) {
    return 0;
  }
  const uint8_t inkBit = colorBit(c->textColor);
  const bool opaque = c->bkMode != GDI_BK_TRANSPARENT;
  int64_t left = rect->left;
  const int64_t top = rect->top;
  // One glyph per character; ends with the text or once the glyphs lie
  // wholly right of the clip area.
  for (int32_t i = 0; i < count && left < clipRight; left += cw) {
    uint32_t code = nextChar(text, count, i);
    if (left + cw <= clipLeft) continue;
    rasterizeGlyph(font, code, ink.data());
    int64_t x0 = std::max(left, clipLeft), x1 = std::min(left + cw, clipRight);
    int64_t y0 = std::max(top, clipTop), y1 = std::min(top + ch, clipBottom);
    for (int64_t y = y0; y < y1; ++y) {
      const uint8_t* inkRow = ink.data() + size_t((y - top) * cw);
      for (int64_t x = x0; x < x1; ++x) {
        if (inkRow[x - left])
          setPixel(b, x, y, inkBit);
        else if (opaque)
          setPixel(b, x, y, uint8_t(inkBit ^ 1));
      }
    }
  }
  return int32_t(ch);
}

int32_t GetBitmapBits(KernObject bitmap, int32_t bytes, void* bits) {
  MonoBitmap* b = asBitmap(bitmap);
  if (!b || !bits || bytes <= 0) return 0;
  size_t n = std::min(size_t(bytes), b->bits.size());
  if (n) std::memcpy(bits, b->bits.data(), n);
  return int32_t(n);
}

}  // extern "C"
