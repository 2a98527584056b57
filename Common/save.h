// The save driver: fltSave writes one bitmap of the host as one page of a
// GIF file. It creates a GIF89a file (header, logical screen, global colour
// table, looping block) or adds the page over the trailer of an existing
// one, then writes the comment, Graphic Control Extension, image
// descriptor and local colour table, and lets the LZW encoder pull the
// rows from the host. The colour table rules are colortable.h's, the code
// stream lzw_encode.h's, and moving the new page into place (insert,
// replace) pagedir.h's. The host's saveBegin, saveGetRow and saveEnd
// convert the pixels; the driver never reads the host's bitmap itself.
//
// A save into an existing file that fails leaves the file as it was: the
// page is written from one byte past the old trailer, and the trailer is
// overwritten with the page's first byte only once everything else is in
// the file; on a failure before that the file is cut back to its old
// length.
#pragma once

#include <cstdint>

#include "filter.h"
#include "state.h"

namespace pellgif {

// What a kept append (GIF_OPT_KEEP_APPEND) carries to the next append to
// the same file: the file, open for reading and writing, and what the
// check of it found, valid while trailerPos is 0 or more.
struct KeptAppend {
  KeptFile target;
  int32_t trailerPos;      // the end byte's position
  uint8_t trailerByte;     // the byte at trailerPos
  int32_t fileLength;      // the file's length after the last append
  uint8_t lastByte;        // and its last byte
  int32_t globalBits;      // the screen descriptor's size bits + 1
  int32_t hasGlobalTable;  // 1: globalPalette holds the global table
  PaletteEntry globalPalette[256];
};
// Closes the file and frees the record; null is fine.
void releaseKeptAppend(KeptAppend* append);

// The encoder's tables, handed from one kept append to the next so that
// no page allocates them: the hash (kLzwHashTableBytes) and the
// LzwStringTable (kLzwStringTableBytes), both kernAlloc, or null.
struct KeptEncoderTables {
  void* hash;
  void* strings;
  void* flexible;  // the flexible encoder's record, once a page was saved with it
  void* row;       // the row buffer of the last save, rowBytes long
  uint32_t rowBytes;
};
// Frees the tables and the record; null is fine.
void releaseKeptEncoderTables(KeptEncoderTables* tables);

// The body of fltSave for a request that is not null.
[[nodiscard]] int32_t runSave(SaveRequest* request);

// Checks an existing file and leaves it positioned at its trailer (or at
// a 0x00 byte where a block should begin). `globalBits` receives the
// screen descriptor's size bits plus 1, `globalPalette` the global table
// (its first 2^globalBits entries zero when there is none), and
// `hasGlobalTable` 1 when the file has one. GIF_OK, GIF_E_READ or
// GIF_E_FORMAT.
[[nodiscard]] int32_t openForAppend(int32_t file, int32_t* globalBits, PaletteEntry* globalPalette,
                                    int32_t* hasGlobalTable);

// Header, logical screen descriptor, global colour table and looping block
// of a new file. GIF_OK or GIF_E_WRITE.
[[nodiscard]] int32_t writeFileHeader(SaveRequest* request, int32_t file, BitmapRecord* converted,
                                      PaletteInfo* paletteInfo, int32_t* globalBits,
                                      PaletteEntry* globalPalette, int32_t* hasGlobalTable);

// The NETSCAPE2.0 looping block when the options ask for it.
[[nodiscard]] int32_t writeLoopBlock(SaveRequest* request, int32_t file);

// Comment, Graphic Control Extension, image descriptor and local colour
// table of the page. With `holdIntroducer` the page's first byte (the
// 0x21 that opens the comment or the Graphic Control Extension) is left
// out: the caller writes it last. GIF_OK or GIF_E_WRITE.
[[nodiscard]] int32_t writePageHeader(SaveRequest* request, int32_t file, BitmapRecord* converted,
                                      PaletteInfo* paletteInfo, const PaletteEntry* globalPalette,
                                      int32_t globalBits, int32_t hasGlobalTable,
                                      int32_t holdIntroducer);

[[nodiscard]] int32_t writeGraphicControl(int32_t file, BitmapRecord* converted,
                                          PaletteInfo* paletteInfo, int32_t holdIntroducer);

// `count` bytes as data sub-blocks of up to 255 bytes; with `terminate` a
// block terminator follows. A count of 0 writes no sub-block.
[[nodiscard]] int32_t writeSubBlocks(int32_t file, const uint8_t* bytes, uint32_t count,
                                     int32_t terminate);

}  // namespace pellgif
