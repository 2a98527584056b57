/* Pellkern: the imaging kernel the GIF filter and its hosts run on.
 *
 * Files, memory with per-location accounting, bitmap storage and rows,
 * palette helpers and the drawing objects used to render text pages.
 * Every allocation, release and drawing-object call names its source file
 * and line, so that a test can ask what a call site still holds; the
 * calls that ask, and the fault injection of tests, are declared apart in
 * kernel_testing.h.
 *
 * This header compiles as C and as C++. */
#ifndef PELLGIF_KERNEL_H
#define PELLGIF_KERNEL_H

#include <stddef.h>
#include <stdint.h>
#include <wchar.h>

#if defined(PELLKERN_BUILD)
#define PELLKERN_API __attribute__((visibility("default")))
#else
#define PELLKERN_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Shared pixel records ------------------------------------------- */

/* One palette entry in memory: blue, green, red, reserved (0). */
typedef struct PaletteEntry {
  uint8_t blue;
  uint8_t green;
  uint8_t red;
  uint8_t reserved;
} PaletteEntry;

/* A colour value: bytes red, green, blue, kind (little-endian uint32).
 * Kind 1 makes the red byte a palette index: index i is 0x01000000 + i. */
typedef uint32_t ColorValue;
#define KERN_COLOR_INDEX(i) ((ColorValue)(0x01000000u + (uint32_t)(uint8_t)(i)))

/* Bitmap flag bits the filter touches. */
#define KERN_BITMAP_TRANSPARENT 0x80u
#define KERN_BITMAP_USER_INPUT 0x40u

/* Row orders. */
#define KERN_ROWS_TOP_DOWN 1
#define KERN_ROWS_BOTTOM_UP 4

/* The kernel's bitmap descriptor. The fields up to `disposal` are the ones
 * the filter reads and writes; the rest belong to the kernel. */
typedef struct BitmapRecord {
  int32_t width;        /* pixels per row */
  int32_t height;       /* rows */
  int32_t bitsPerPixel; /* 1 to 8 for GIF pages */
  int32_t bytesPerLine; /* bytes per stored row */
  uint32_t flags;       /* KERN_BITMAP_TRANSPARENT, KERN_BITMAP_USER_INPUT */
  int32_t colorCount;   /* palette colours, written on load */
  int32_t rowOrder;     /* KERN_ROWS_TOP_DOWN or KERN_ROWS_BOTTOM_UP */
  int32_t orderFlags;   /* written 0 on load */
  int32_t left;         /* page position in the logical screen */
  int32_t top;
  int32_t delay;               /* milliseconds */
  ColorValue transparentColor; /* 0x01000000 + index */
  int32_t disposal;            /* 0 to 7 */
  /* kernel-owned */
  PaletteEntry palette[256]; /* set by kernSetBitmapPalette */
  uint8_t* pixels;           /* storage of kernAllocBitmapData, or null */
  int32_t accessCount;       /* open kernAccessBitmap brackets */
} BitmapRecord;

/* ---- Files ---------------------------------------------------------- */

/* Modes and permissions of kernOpenFile. */
#define KERN_OPEN_READ 0x0
#define KERN_OPEN_READWRITE 0x2
#define KERN_OPEN_CREATE 0x102 /* read-write, created when missing */
#define KERN_PERM_READ 0x100
#define KERN_PERM_WRITE 0x80

#define KERN_SEEK_SET 0
#define KERN_SEEK_CUR 1
#define KERN_SEEK_END 2

/* Opens a file named by a wide (UTF-32) string, converted to UTF-8
 * whatever the process locale. Returns a handle, or -1. The create mode
 * keeps an existing file's bytes and length. */
PELLKERN_API int32_t kernOpenFile(const wchar_t* name, int32_t mode, int32_t permission);
PELLKERN_API void kernCloseFile(int32_t file);
/* Bytes read; fewer only at the end of the file or on error. */
PELLKERN_API int32_t kernRead(int32_t file, void* buffer, uint32_t count);
/* Bytes written. Writes are buffered per handle: a write that fits in the
 * buffer is accepted into it and reported written in full; the buffered
 * bytes reach the OS when a later call needs them there (a write
 * elsewhere, a read outside the buffered bytes, a 0-count write, the
 * close). A write of the buffer's size or more goes to the OS at once and
 * reports what the OS took. When the OS refuses bytes (disk full, I/O
 * error) the handle keeps that failure: the write that met it and every
 * later write report 0, fewer than asked; reads and seeks go on working on
 * the file as it is.
 * A count of 0 hands on the buffered bytes and ends the file at the
 * current position; it returns 0, or -1 when that fails or an earlier
 * write on the handle was lost. When the length the handle last learned
 * (at its open, a seek from the end, its own writes and cuts) is already
 * the position, the file is not cut again and no call to the OS is made
 * for it. A caller that checks every write and ends
 * with a checked 0-count write therefore learns of every failure; closing
 * alone reports none. */
PELLKERN_API int32_t kernWrite(int32_t file, const void* buffer, uint32_t count);
/* New position, or -1 on error. Offset 0 from KERN_SEEK_CUR gives the
 * position. */
PELLKERN_API int32_t kernSeek(int32_t file, int32_t offset, int32_t origin);
/* Whether `name` still names the file the handle has open: 1 when it has
 * the device and inode the handle's file had at its open, and the same
 * type, permissions and owner; 0 when the name is gone or names another
 * file (one renamed over it, or a permission or owner changed since);
 * -1 for a handle that is not open, a name that cannot be converted, or a
 * lookup that failed otherwise. One call to the OS (a stat of the name),
 * counted as a size asked of the OS. On 1 the handle also forgets the
 * bytes it buffered for reading, after handing on pending writes (-1 when
 * that fails), so that later reads see what other handles may have
 * written in place, and `length` (may be null) receives the file's length
 * as the OS gives it now, or -1 when it does not fit or the file is not a
 * regular one; on any other result it receives -1. A caller that keeps a
 * handle between uses asks this before trusting the file to be the one it
 * opened. */
PELLKERN_API int32_t kernSameFile(int32_t file, const wchar_t* name, int32_t* length);

/* What tells one state of a file from another: its identity, its length,
 * its last modification and status change times, and its links, as the
 * OS gives them. */
typedef struct KernFileStamp {
  uint64_t device;
  uint64_t inode;
  int64_t length;   /* bytes; -1 when the file is not a regular one */
  int64_t modified; /* last modification, nanoseconds since the epoch */
  int64_t changed;  /* last status change, nanoseconds since the epoch */
  int64_t links;    /* names the file has; 0 once deleted or renamed over */
} KernFileStamp;
/* The stamp of the file the handle has open, as the OS gives it now: one
 * fstat, counted as a size asked of the OS. Returns 1 with `stamp`
 * filled, or -1 for a handle that is not open or a lookup that failed
 * (`stamp` is zeroed then). When the length or a time differs from what
 * the handle saw at its open or its last kernFileStamp, the handle
 * forgets the bytes it buffered for reading, after handing on pending
 * writes (-1 when that fails), so that reads from then on see the file as
 * it is; a handle whose file did not change keeps them. A caller that
 * keeps positions of a file between uses compares stamps before relying
 * on them. Where the file system records times only coarsely, a rewrite
 * of the same length within one tick of the last change keeps the stamp;
 * Linux's fine-grained times after a stat (6.13 and later, on ext4, xfs,
 * btrfs and tmpfs) tell every such rewrite apart. */
PELLKERN_API int32_t kernFileStamp(int32_t file, KernFileStamp* stamp);

/* ---- Memory --------------------------------------------------------- */

PELLKERN_API void* kernAlloc(uint32_t bytes, int32_t one, const char* file, int32_t line);
PELLKERN_API void* kernAllocLarge(uint32_t bytes, int32_t one, const char* file, int32_t line);
/* On failure returns null and the old block stays. */
PELLKERN_API void* kernRealloc(void* block, uint32_t bytes, const char* file, int32_t line);
PELLKERN_API void kernFree(void* block, const char* file, int32_t line);
/* Zero-filled; may be kept by the host; released by kernFreeBlock. */
PELLKERN_API void* kernAllocBlock(int32_t one, uint32_t bytes, const char* file, int32_t line);
PELLKERN_API void kernFreeBlock(void* block, const char* file, int32_t line);
PELLKERN_API void kernMemCopy(void* to, const void* from, uint32_t bytes);
PELLKERN_API void kernMemSet(void* to, int32_t value, uint32_t bytes);
PELLKERN_API int32_t kernMemCompare(const void* a, const void* b, uint32_t bytes);

/* ---- Bitmap storage and rows ---------------------------------------- */

/* Storage for all rows (height x bytesPerLine). Returns 1 (GIF_OK) on
 * success, -1 when the memory cannot be had or the record is unusable. */
PELLKERN_API int32_t kernAllocBitmapData(BitmapRecord* bitmap, int32_t one, const char* file,
                                         int32_t line);
PELLKERN_API void kernFreeBitmap(BitmapRecord* bitmap, const char* file, int32_t line);
PELLKERN_API void kernAccessBitmap(BitmapRecord* bitmap);
PELLKERN_API void kernReleaseBitmap(BitmapRecord* bitmap);
/* Store or fetch one row; rows outside the bitmap and bytes beyond
 * bytesPerLine are ignored (a fetch fills what it cannot read with 0). */
PELLKERN_API void kernPutBitmapRow(BitmapRecord* bitmap, const void* buffer, int32_t row,
                                   int32_t bytes);
PELLKERN_API void kernGetBitmapRow(BitmapRecord* bitmap, void* buffer, int32_t row, int32_t bytes);
PELLKERN_API void kernSetBitmapPalette(BitmapRecord* bitmap, const PaletteEntry* palette,
                                       int32_t count);
/* Bytes that hold a row of `pixels` at 1 bit (padded to 16 bits) and at
 * `bitsPerPixel` (one byte per pixel outside 1 to 7), padded to 4 bytes. */
PELLKERN_API int32_t kernBytesPerLine(int32_t pixels, int32_t one, int32_t pixels2,
                                      int32_t bitsPerPixel);
/* Expands a row in place from `sourceBits` (1 to 8) packed MSB-first to
 * one index per byte (`targetBits` 8); values are kept. Returns 1, or a
 * negative status for depths it does not convert. */
PELLKERN_API int32_t kernConvertRow(uint8_t* buffer, int32_t pixels, int32_t sourceBits,
                                    int32_t targetBits, int32_t one, int32_t one2,
                                    const PaletteEntry* sourcePalette,
                                    const PaletteEntry* targetPalette);
/* Index of the palette entry nearest to (red, green, blue). */
PELLKERN_API int32_t kernPaletteOp(const PaletteEntry* palette, int32_t count, int32_t red,
                                   int32_t green, int32_t blue);

/* ---- Drawing objects ------------------------------------------------ */

/* Opaque handles of the drawing surface (see platform/gdi.h). */
typedef void* KernObject;
typedef void* KernContext;

PELLKERN_API KernObject kernCreateBitmap(int32_t width, int32_t height, int32_t planes,
                                         int32_t bitsPerPixel, const void* bits, const char* file,
                                         int32_t line);
PELLKERN_API KernObject kernCreateFont(int32_t height, int32_t width, int32_t escapement,
                                       int32_t orientation, int32_t weight, int32_t italic,
                                       int32_t underline, int32_t strikeOut, int32_t charSet,
                                       int32_t outPrecision, int32_t clipPrecision, int32_t quality,
                                       int32_t pitchAndFamily, const wchar_t* faceName,
                                       const char* file, int32_t line);
PELLKERN_API KernContext kernCreateDC(const char* driver, const char* device, const char* output,
                                      const void* init, const char* file, int32_t line);
PELLKERN_API KernContext kernCreateCompatibleDC(KernContext context, const char* file,
                                                int32_t line);
PELLKERN_API void kernDeleteDC(KernContext context, const char* file, int32_t line);
PELLKERN_API void kernDeleteObject(KernObject object, const char* file, int32_t line);

#ifdef __cplusplus
}
#endif

#endif
