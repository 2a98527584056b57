/* Pellgif: the GIF file-format filter.
 *
 * Six exported functions describe, load, save, comment and edit the pages
 * of GIF files. Each takes one request record; the host owns every record
 * and what it points to. Pixels cross the boundary only through the
 * host's callbacks. Every export returns GIF_OK (1) or a negative status.
 *
 * This header compiles as C and as C++. */
#ifndef PELLGIF_GIF_H
#define PELLGIF_GIF_H

#include <stdint.h>
#include <wchar.h>

#include "kernel.h"

#if defined(PELLGIF_BUILD)
#define PELLGIF_API __attribute__((visibility("default")))
#else
#define PELLGIF_API
#endif

/* ---- Compatibility rules --------------------------------------------
 *
 * Choices that keep stored files, their readers and the hosts built on
 * this filter working. Each says why it stays, and names the test that
 * pins it (tests/, GoogleTest names).
 *
 * Writing
 *   - Image data goes out in sub-blocks of 254 bytes (the last one 1 to
 *     254), not 255. Files written before and now stay byte for byte the
 *     same, which hosts that compare or deduplicate files rely on; every
 *     reader takes any size from 1 to 255.
 *     LzwEncode.RandomImageClearsOnlyWhenFullInFullSubBlocks,
 *     SaveBytes.TwoByTwoPageIsTheWholeFile
 *   - The encoder's string table follows a 5003-slot hash whose probe
 *     takes a slot holding key 0 as empty, so a string placed there drops
 *     the string of two 0s until the next Clear code, and the two 0s are
 *     then written as two codes. The codes are those the filter always
 *     wrote: the same pixels give the same bytes (and the same sizes that
 *     tools plan with). LzwEncode.RunsAndRepeatsGiveThePlainEncodersBytes
 *   - A Clear code is written at the start and then only when all 4096
 *     codes are defined. LzwEncode.RandomImageClearsOnlyWhenFullInFullSubBlocks
 *   - Comments go out in sub-blocks of 255 bytes.
 *     SaveBytes.CommentOf600BytesInSubBlocksOf255
 *   - An append writes over the end byte and keeps the bytes after it, and
 *     a GIF87a file keeps its version.
 *     SaveAppend.PageGoesOverTheTrailerAndOldBytesStay,
 *     SaveAppend.WhichFileIsAddedToAndWhichWrittenAnew
 *
 * Reading
 *   - A 0x00 where a block should begin ends the stream like the trailer
 *     (0x3B): writers that pad a file with zeros, or end it with a
 *     terminator too many, leave files that every peer reads.
 *     Walker.StatusOfStreams ("zero byte ends the stream"),
 *     Comment.BlockHelpers
 *   - An Application Extension whose size byte is 0 ends right there (the
 *     0 is its terminator), and the blocks after it are read on.
 *     Walker.EmptyApplicationBlockEndsAtItsSizeByte
 *   - Any three version bytes after "GIF" are accepted.
 *     Walker.StatusOfStreams ("any version bytes")
 *   - A page count stops at 32767 pages (FileInfoRecord.totalPages is
 *     32767 for more): hosts keep page numbers in 16 bits.
 *     Walker.PageCountStopsAt32767, KeepState.DescribesPastThePageCountLimit
 *   - A row callback's result of 2 lets an interlaced load go on (a host
 *     that shows passes as they come says "seen, go on"), and ends a
 *     sequential one with status 2; a replay of stored rows stops at it.
 *     Load.CallbackResults
 *   - The pixels of a line that the End code leaves unwritten are 0, and
 *     so are the bits of a row after its last packed pixel.
 *     Load.EarlyEndAndPaddingGiveZeros
 *   - The End code as the first code of a run is a pixel, and a code that
 *     ends exactly at the last bit of the data is still decoded: streams
 *     that peers decode keep every pixel here too.
 *     LzwDecode.CodeStreamRules
 *   - Page numbers 0 and below mean the first page when reading.
 *     Walker.OptionsPageNumberRules
 *   - Without GIF_OPT_TOLERANT a sub-block that the file ends inside is a
 *     failed read and none of its bytes is decoded; with it, a page cut
 *     short hands on every pixel its bytes hold, to the last byte, and
 *     the rows of an interlaced page for a host that takes them top to
 *     bottom (those the data did not reach as 0).
 *     Damaged.DecoderTakesAShortBlockOnlyWhenAsked,
 *     Damaged.TolerantLoadDecodesToTheLastByte,
 *     Damaged.TolerantInterlacedPageHandsOnItsRows
 */

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Status codes --------------------------------------------------- */

#define GIF_OK 1
#define GIF_E_NOMEM (-1)    /* a block, drawing bitmap or font not allocated */
#define GIF_E_WRITE (-5)    /* a write did not complete */
#define GIF_E_READ (-7)     /* a read came up short (file cut short) */
#define GIF_E_FORMAT (-9)   /* not a GIF, a broken block or unusable data */
#define GIF_E_OPEN (-10)    /* the file cannot be opened for reading */
#define GIF_E_NULLARG (-13) /* the request pointer is null */
#define GIF_E_CREATE (-14)  /* the file cannot be opened for writing */
#define GIF_E_BPP (-27)     /* more than 8 bits per pixel asked for */
#define GIF_E_LZW (-77)     /* corrupt LZW data */
#define GIF_E_NOPAGE (-310) /* the page asked for does not exist */

/* ---- FileOptions.flags ---------------------------------------------- */

#define GIF_OPT_BACKGROUND 0x04u   /* save: backgroundColor is given */
#define GIF_OPT_GLOBAL_TABLE 0x08u /* save: write a global colour table */
#define GIF_OPT_INTERLACE 0x10u    /* save: write the image interlaced */
#define GIF_OPT_LOOP 0x20u         /* save: looping block in a new file */
#define GIF_OPT_REPLACE 0x400u     /* save: replace page pageNumber */
#define GIF_OPT_INSERT 0x800u      /* save: insert at page pageNumber */
/* save: the request's context carries the append state (see SaveRequest) */
#define GIF_OPT_KEEP_APPEND 0x1000u
/* save: encode the image with the flexible LZW encoder. The stream is
 * plain GIF LZW that every decoder reads (the same code widths and
 * sub-blocks of 254 bytes), usually a few per cent shorter: the encoder
 * may take a shorter string where the next one then covers more (one
 * string of lookahead), and once its table is full it goes on without a
 * Clear code, sending one only where a trial over the next pixels shows
 * that a fresh table takes fewer bits; of its stream and the plain one,
 * the shorter is written. It takes about 3 to 7.5 times the plain encoder's
 * time, and holds the whole image (one byte per pixel), its stream (up to
 * 1.5 bytes per pixel) and about 520 KB of tables for the call;
 * GIF_E_NOMEM when those cannot be had. When saveGetRow stops the image,
 * none of its data is written (the rows are all gathered first). Without
 * this flag the bytes are the plain encoder's, as always. */
#define GIF_OPT_FLEXIBLE_LZW 0x2000u
/* save: write the smallest LZW minimum code size that holds every index
 * of the image (at least 2) instead of the page's bits per pixel: a page
 * under a 256-colour table whose indices all lie below 64 is coded from
 * 7-bit codes up rather than 9-bit ones. Every decoder takes the code
 * width from that byte, so the indices read back the same; the colour
 * tables, the transparent index and everything else are written as
 * without the flag. The rows are all gathered before the code size byte
 * is written (one byte per pixel held for the call; GIF_E_NOMEM when it
 * cannot be had); when saveGetRow stops the image, the page's own code
 * size is written and none of its data. With GIF_OPT_FLEXIBLE_LZW the
 * image is then encoded as that flag says, at the smaller code size.
 * Without this flag the code size is the page's bits per pixel (2 for 1),
 * as always. */
#define GIF_OPT_SMALL_CODE_SIZE 0x4000u
/* save, a new file: its page is written without a Graphic Control
 * Extension when that block would say only what a reader assumes without
 * one (a delay under 10 ms, disposal 0 or 1, no user input, no
 * transparency): 8 bytes fewer, the same page shown. The page reads back
 * with disposal 0. Appended, inserted and replaced pages always have one. */
#define GIF_OPT_BARE_PAGE 0x8000u
#define GIF_OPT_TOLERANT 0x10000u        /* read: tolerate late failures */
#define GIF_OPT_PAGE_PALETTE 0x40000000u /* save: global table = page palette */
/* save: saveGetRow hands each row as one colour index per byte (the
 * converted bitmap's width in bytes, from the start of the row buffer)
 * instead of packed to bitsPerPixel; the filter takes the row as it is and
 * does not expand it. Indices of 2^m and above (m the minimum code size)
 * are cut to their low m bits, as rows of a deeper bitmap are. The bytes
 * written are those of the same rows packed. */
#define GIF_OPT_INDEX_ROWS 0x00400000u
/* fltComment reads the comment whose place the host knows already
 * (opt-in; see CommentAtRequest): no walk from the file's start. */
#define GIF_OPT_COMMENT_AT 0x00200000u

/* SaveRequest.flags */
#define GIF_SAVE_APPEND 0x04u

/* FileContext.flags */
#define GIF_CONTEXT_COUNT_PAGES 0x01u
/* Keep the state across pages (opt-in). Without it fltLoad releases the
 * state after an image page, so the next fltInfo walks from the file's
 * start. With it fltLoad keeps the state after every page, standing right
 * after the page's data, and the state also holds the file open (read
 * only, by the name fltLoad was given) and the load's buffers, so that
 * loading every page in order reads the file about once:
 *   - fltInfo for the next page reads only the bytes between the pages;
 *   - fltLoad for a page other than the one the state stands at (with
 *     lastInfo set) goes on from the state instead of walking afresh;
 *   - a load of another file name through the context walks afresh;
 *   - before a description or a load relies on what the state holds, it
 *     asks the OS for the file's identity, length and times (one fstat
 *     of the handle it reads, kernFileStamp) and a load also checks that
 *     the page's descriptor still reads as the walk read it; a file
 *     rewritten, cut, grown or replaced since is walked afresh from its
 *     start, and a kept file that lost its name (deleted, or another
 *     renamed over it) is opened again by the name. A change is noticed
 *     as far as the OS's times tell it (see kernFileStamp).
 * The host must call fltFreeData(filterData, 0) when it drops the
 * context, whatever the last call returned: that closes the file and
 * frees everything the state holds. */
#define GIF_CONTEXT_KEEP_STATE 0x02u
/* The host's FileContext has the member stopPosition, and fltInfo and
 * fltLoad write it (opt-in; see FileContext). */
#define GIF_CONTEXT_STOP_POSITION 0x04u
/* A map of the file's blocks (opt-in, read only with
 * GIF_CONTEXT_COUNT_PAGES): the page count, which walks the whole file,
 * writes one GifBlock for each block it meets, in file order, into the
 * host's array FileContext.blocks of FileContext.blockCapacity entries,
 * and the number of blocks the file holds into FileContext.blockCount.
 * A count above the capacity means the array was too small: the first
 * blockCapacity blocks are written, and a call with an array of
 * blockCount entries gets them all. The map covers the blocks after the
 * global colour table up to and including the trailer (or the 0x00 read
 * as one); after a tolerated failure it holds the blocks read before it.
 * With the map the count runs to the trailer even past 32767 pages (the
 * count reported still stops at 32767). Results and bytes are otherwise
 * those of the count without it. */
#define GIF_CONTEXT_BLOCK_MAP 0x08u
/* A stream that ends before its first page (the header, the screen, its
 * colour table, extensions that are no Plain Text Extension, and the
 * trailer) is described as a file of no pages instead of GIF_E_FORMAT
 * (opt-in): fltInfo returns GIF_OK with info->pageNumber 0, width,
 * height and imageBytes 0, an empty compression name, the screen, global
 * palette, background and loop count as for a page, totalPages 0 (of the
 * record when the pages are counted, and of the context) and no state in
 * filterData. fltLoad of such a stream still fails with GIF_E_FORMAT. */
#define GIF_CONTEXT_EMPTY_STREAM 0x10u

/* GifBlock.kind: what a block of the map is. */
#define GIF_BLOCK_IMAGE 1           /* 0x2C: descriptor, tables, image data */
#define GIF_BLOCK_TEXT 2            /* Plain Text Extension: a text page */
#define GIF_BLOCK_GRAPHIC_CONTROL 3 /* Graphic Control Extension */
#define GIF_BLOCK_COMMENT 4         /* Comment Extension */
#define GIF_BLOCK_LOOP 5            /* the NETSCAPE2.0 looping block */
#define GIF_BLOCK_APPLICATION 6     /* any other Application Extension */
#define GIF_BLOCK_EXTENSION 7       /* an extension of any other label */
#define GIF_BLOCK_TRAILER 8         /* the trailer, or a 0x00 read as one */

/* FileInfoRecord.flags */
#define GIF_INFO_INTERLACED 0x01u
#define GIF_INFO_GLOBAL_PALETTE 0x18u /* 0x08 and 0x10 together */
#define GIF_INFO_LOOP 0x20u
#define GIF_INFO_ALWAYS 0x20000u

/* Row callback flags */
#define GIF_ROW_ALWAYS 3
#define GIF_ROW_FIRST 4
#define GIF_ROW_LAST 8

#define GIF_FORMAT_CODE 2
#define GIF_COMMENT_KIND 3
#define GIF_COMPRESSION_CHARS 20

/* ---- Records -------------------------------------------------------- */

/* The host's description of one page, written by fltInfo. */
typedef struct FileInfoRecord {
  int32_t format;                             /* 2 */
  int32_t width;                              /* page width */
  int32_t height;                             /* page height */
  int32_t bitsPerPixel;                       /* 1 to 8 */
  uint32_t imageBytes;                        /* rows padded to 4 bytes, times height */
  wchar_t compression[GIF_COMPRESSION_CHARS]; /* "LZW-Interlaced", ... */
  int32_t rowOrder;                           /* 1: first row is the top row */
  int32_t orderFlags;                         /* 0 */
  int32_t pageNumber;                         /* page described, from 1 */
  int32_t totalPages;                         /* when a page count was asked for */
  uint32_t hostValue1;
  uint32_t hostValue2;
  uint32_t flags; /* GIF_INFO_* */
  int32_t loopCount;
  int32_t screenWidth;
  int32_t screenHeight;
  ColorValue backgroundColor; /* 0x01000000 + background index */
  PaletteEntry palette[256];  /* the global colour table */
  /* Written only when the context has GIF_CONTEXT_KEEP_STATE (a host built
   * against an older header never sets it, so its shorter record is safe):
   * the position of the first sub-block of the Comment Extension in effect
   * at the page (the last one before it, which fltComment returns), or 0
   * when none is. Two pages with the same position have the same comment;
   * a host need call fltComment only where it changes. */
  int32_t commentPosition;
} FileInfoRecord;

/* One block of a file, as GIF_CONTEXT_BLOCK_MAP reports it: its kind and
 * its bytes [first, end), from its introducer to the byte after its last
 * sub-block terminator (the trailer: one byte). */
typedef struct GifBlock {
  int32_t kind; /* GIF_BLOCK_* */
  int32_t first;
  int32_t end;
} GifBlock;

/* The host's record for one file across calls. */
typedef struct FileContext {
  int32_t totalPages;       /* written when a walk runs into the trailer */
  int32_t pageNumber;       /* the page asked for now */
  void* filterData;         /* the cached GifFileState, or null */
  uint32_t flags;           /* GIF_CONTEXT_* */
  FileInfoRecord* lastInfo; /* describes the page the cached state stands at */
  /* Written only when flags has GIF_CONTEXT_STOP_POSITION (a host built
   * against an older header never sets it, so its shorter record is safe;
   * GIF_CONTEXT_KEEP_STATE alone does not write it, since hosts built
   * against headers without this member set that flag too), by every
   * fltInfo and fltLoad through the context, with or without a kept
   * state: where reading stopped in a file that is damaged, as a byte
   * offset from the file's start, the first byte that could not be read
   * or decoded:
   *   - a file cut short: the file's length (where the bytes ran out);
   *   - image data that ends before the image is complete: the position
   *     of the terminator that ended it;
   *   - a byte found wrong (a block introducer, a block size, an LZW
   *     minimum code size above 12): that byte's position;
   *   - an LZW code that cannot be decoded (GIF_E_LZW): the position of
   *     the byte that holds the code's first bit.
   * It is set after a call that failed with GIF_E_READ, GIF_E_FORMAT or
   * GIF_E_LZW, and after a call that GIF_OPT_TOLERANT let succeed although
   * it met such damage (a page cut short, a page count that stopped at the
   * damage). 0 after a call that read everything it needed, and after a
   * failure that is not one of the file's bytes (memory, a request the
   * filter refuses, a row callback that stopped, a file that does not
   * begin with "GIF"). */
  int32_t stopPosition;
  /* Read and written only under GIF_CONTEXT_BLOCK_MAP (a host built
   * against an older header never sets it, so its shorter record is
   * safe). */
  GifBlock* blocks;      /* the host's array, may be null with capacity 0 */
  int32_t blockCapacity; /* entries of `blocks` */
  int32_t blockCount;    /* written: blocks in the file (may exceed the capacity) */
} FileContext;

/* The host's options, one type for every export. */
typedef struct FileOptions {
  uint32_t hostValue1; /* copied into FileInfoRecord.hostValue1 */
  uint32_t hostValue2;
  uint32_t flags;     /* GIF_OPT_* */
  int32_t pageNumber; /* from 1; 0 and below mean the first page on read */
  int32_t screenWidth;
  int32_t screenHeight;
  uint16_t loopCount;
  ColorValue backgroundColor;
  PaletteEntry palette[256];
} FileOptions;

typedef struct CommentRecord {
  const uint8_t* data; /* null: no comment */
  uint32_t length;
} CommentRecord;

typedef struct PaletteInfo {
  PaletteEntry palette[256];
  int32_t colorCount;
} PaletteInfo;

/* ---- Callbacks ------------------------------------------------------ */

/* Receives one row packed to the bitmap's depth. Returns 1 to go on. */
typedef int32_t (*GifRowCallback)(FileInfoRecord* info, BitmapRecord* bitmap, uint8_t* row,
                                  int32_t rowFlags, int32_t rowIndex, int32_t rowCount,
                                  uintptr_t userData);

/* Prepares the converted bitmap of `bitsPerPixel` and its palette.
 * Returns 1 or more to go on. */
typedef int32_t (*GifSaveBegin)(BitmapRecord* bitmap, BitmapRecord** converted,
                                int32_t bitsPerPixel, uint32_t* flags, int32_t zero, int32_t one,
                                uintptr_t convertParam1, uintptr_t convertParam2,
                                PaletteInfo** paletteInfo);
/* Fills `row` with bitmap row `rowIndex` in the converted layout. */
typedef int32_t (*GifSaveGetRow)(BitmapRecord* bitmap, BitmapRecord* converted, uint8_t* row,
                                 int32_t rowIndex, int32_t rowCount, uint32_t flags,
                                 uintptr_t convertParam1, uintptr_t convertParam2,
                                 PaletteInfo* paletteInfo);
/* Releases what GifSaveBegin prepared. */
typedef int32_t (*GifSaveEnd)(BitmapRecord* bitmap, BitmapRecord** converted, uint32_t* flags,
                              int32_t zero, PaletteInfo** paletteInfo);

/* ---- Requests ------------------------------------------------------- */

typedef struct InfoRequest {
  int32_t fileHandle;   /* open for reading; neither opened nor closed here */
  FileInfoRecord* info; /* not null */
  FileContext* context; /* may be null: nothing cached, no page count */
  FileOptions* options; /* not null */
} InfoRequest;

/* fltLoad writes the page's fields into the bitmap before its first row:
 * left and top as the file holds them (0 to 65535; a host clips the page
 * to the screen), and transparentColor as the file's index, also at or
 * beyond colorCount: then only pixels of that very index (a code size
 * larger than the table allows them) are transparent, and every colour of
 * the palette stays opaque. */
typedef struct LoadRequest {
  const wchar_t* fileName;
  BitmapRecord* bitmap; /* not null */
  GifRowCallback rowCallback;
  uintptr_t userData;
  int32_t anyRowOrder;  /* nonzero: interlaced rows in decode order */
  FileInfoRecord* info; /* not null */
  FileContext* context;
  FileOptions* options; /* not null */
} LoadRequest;

typedef struct SaveRequest {
  const wchar_t* fileName;
  BitmapRecord* bitmap; /* not null */
  int32_t bitsPerPixel; /* 1 to 8 */
  uint32_t flags;       /* GIF_SAVE_APPEND; rewritten with what saveBegin left */
  uintptr_t convertParam1;
  uintptr_t convertParam2;
  CommentRecord* comment; /* may be null */
  FileOptions* options;   /* not null */
  GifSaveBegin saveBegin;
  GifSaveEnd saveEnd;
  GifSaveGetRow saveGetRow;
  /* Read only when options->flags has GIF_OPT_KEEP_APPEND, so hosts built
   * without this member are not affected. The kept append: fltSave leaves
   * in context->filterData what its check of the existing file found (the
   * end byte's position, the global table and its depth, the file's length
   * and last byte), and the file itself, still open for reading and
   * writing, and takes it from there at the next append to the same file
   * name. The encoder's tables (about 140 KB, and the flexible encoder's
   * 520 KB once a page used GIF_OPT_FLEXIBLE_LZW) and the row buffer stay
   * there too, so that the next save allocates none of them, whatever file
   * it goes to. A save that creates the file (or writes it anew) keeps the
   * same as an append does, so that the next page added to it is carried
   * as well. Before relying on it, it
   * checks that the name still names the file it holds open (the same
   * device and inode, type, permissions and owner), then the file's length
   * and last byte, and checks the whole file again, opened afresh by its
   * name, when any of them differs: a file renamed over the name or
   * deleted, cut, grown or written in place. The context starts
   * zero-filled; the host calls
   * fltFreeData(context->filterData, 0) when done, which also closes the
   * file; until then the file stays open. Results and bytes are those of
   * the plain path. */
  FileContext* context;
} SaveRequest;

typedef struct CommentRequest {
  const wchar_t* fileName;
  int32_t commentKind; /* only GIF_COMMENT_KIND is served */
  uint8_t* buffer;     /* may be null: length only */
  uint32_t bufferSize;
  FileOptions* options; /* pageNumber selects the page */
} CommentRequest;

/* A comment read at a position the host knows (opt-in): the host fills
 * `request` as for the lookup by page, sets GIF_OPT_COMMENT_AT in
 * request.options->flags and passes &request to fltComment, which then
 * reads the members after it. The comment is the Comment Extension whose
 * first sub-block stands at `position`: a FileInfoRecord.commentPosition,
 * or a map's GifBlock.first + 2 for a block of kind GIF_BLOCK_COMMENT.
 * pageNumber is not looked at and nothing is walked: a host that knows
 * every page's comment position (from one walk of the file) reads each
 * comment in a read or two, and through one open file when it gives the
 * handle. The two bytes before `position` must be the Comment Extension's
 * introducer and label (0x21 0xFE), else the result is GIF_E_FORMAT (a
 * position that is no comment's, or a file changed since it was walked);
 * sub-blocks that end early give GIF_E_READ. The result and the bytes
 * copied are otherwise those of the lookup by page. */
typedef struct CommentAtRequest {
  CommentRequest request;
  int32_t fileHandle; /* open for reading (kernOpenFile), neither opened nor
                         closed here (request.fileName is then not looked
                         at); -1: request.fileName is opened */
  int32_t position;   /* of the comment's first sub-block size byte */
} CommentAtRequest;

typedef struct DeletePageRequest {
  const wchar_t* fileName;
  int32_t pageNumber; /* from 1; -1 the last page */
} DeletePageRequest;

/* ---- Exports -------------------------------------------------------- */

PELLGIF_API int32_t fltInfo(InfoRequest* request);
PELLGIF_API int32_t fltLoad(LoadRequest* request);
PELLGIF_API int32_t fltSave(SaveRequest* request);
/* The comment's full length (0 or more), or a negative status. */
PELLGIF_API int32_t fltComment(CommentRequest* request);
PELLGIF_API int32_t fltDeletePage(DeletePageRequest* request);
/* Releases a GifFileState taken from FileContext.filterData (kind 0). */
PELLGIF_API int32_t fltFreeData(void* data, uint32_t kind);

#ifdef __cplusplus
}
#endif

#endif
