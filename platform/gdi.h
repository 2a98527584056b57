/* The drawing surface that text pages are rendered on: monochrome
 * bitmaps, a built-in fixed-pitch bitmap font scaled to any cell, and
 * memory contexts, with the few drawing operations the text renderer
 * needs. Objects are created and deleted through the kernel
 * (kernCreateBitmap, kernCreateFont, kernCreateDC, kernCreateCompatibleDC,
 * kernDeleteDC, kernDeleteObject), which keeps their accounting.
 *
 * This header compiles as C and as C++. */
#ifndef PELLGIF_GDI_H
#define PELLGIF_GDI_H

#include <stdint.h>

#include "kernel.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct KernRect {
  int32_t left;
  int32_t top;
  int32_t right;
  int32_t bottom;
} KernRect;

#define GDI_BK_TRANSPARENT 1
#define GDI_ROP_BLACKNESS 0x42u
#define GDI_DT_CALCRECT 0x400u
#define GDI_TA_TOP_LEFT 0u

/* Selects a bitmap or a font into a memory context; returns the object of
 * that kind it replaces (null when none was selected). */
PELLKERN_API KernObject SelectObject(KernContext context, KernObject object);
/* 0xFFFFFF draws set bits on a monochrome surface, 0 clear bits. Returns
 * the previous colour. */
PELLKERN_API uint32_t SetTextColor(KernContext context, uint32_t color);
PELLKERN_API int32_t SetBkMode(KernContext context, int32_t mode);
PELLKERN_API uint32_t SetTextAlign(KernContext context, uint32_t align);
/* GDI_ROP_BLACKNESS clears the rectangle (clipped to the bitmap) to 0. */
PELLKERN_API int32_t PatBlt(KernContext context, int32_t x, int32_t y, int32_t width,
                            int32_t height, uint32_t rop);
PELLKERN_API int32_t SetRect(KernRect* rect, int32_t left, int32_t top, int32_t right,
                             int32_t bottom);
/* Format GDI_DT_CALCRECT measures: right and bottom grow to the extent of
 * the text in the selected font, nothing is drawn. Format 0 draws the text
 * with its top-left corner at the rectangle's, clipped to the rectangle
 * and the bitmap. Returns the text height, 0 on failure. */
PELLKERN_API int32_t DrawTextW(KernContext context, const uint16_t* text, int32_t count,
                               KernRect* rect, uint32_t format);
/* Copies the bitmap as rows of 2 * ceil(width / 16) bytes, top row first,
 * leftmost pixel in the most significant bit. Returns the bytes copied. */
PELLKERN_API int32_t GetBitmapBits(KernObject bitmap, int32_t bytes, void* bits);

#ifdef __cplusplus
}
#endif

/* Internal to the kernel: the object constructors and destructors behind
 * the kern* drawing-object calls. */
#if defined(PELLKERN_BUILD) && defined(__cplusplus)
namespace pellgdi {
KernObject createMonoBitmap(int32_t width, int32_t height);
KernObject createFixedFont(int32_t cellHeight, int32_t cellWidth);
KernContext createScreenContext();
KernContext createMemoryContext(KernContext screen);
void deleteContext(KernContext context);
void deleteObject(KernObject object);
}  // namespace pellgdi
#endif

#endif
