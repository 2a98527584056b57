// The GIF stream walker: reads the block structure of an open file, finds
// one page (an image or a Plain Text Extension), describes it in the
// host's FileInfoRecord and leaves a GifFileState with the page's file
// positions for the load driver and for later navigation.
#pragma once

#include <cstdint>

#include "blocks.h"
#include "filter.h"

namespace pellgif {

// Cached parse state of one file, allocated zero-filled with kernAllocBlock.
struct GifFileState {
  int32_t isTextPage;  // 1: the page is a Plain Text Extension
  uint8_t signature[6];
  uint16_t screenWidth;
  uint16_t screenHeight;
  uint8_t screenFlags;
  uint8_t backgroundIndex;
  uint8_t aspectRatio;
  uint16_t left;  // image descriptor, or the text grid for a text page
  uint16_t top;
  uint16_t width;
  uint16_t height;
  uint8_t imageFlags;  // 0 for a text page
  uint8_t textHeader[12];
  PaletteEntry globalPalette[256];  // entries beyond the table are 0
  int32_t hasLoopBlock;
  uint8_t loopBlockId;
  uint16_t loopCount;
  int32_t firstPagePos;     // introducer of the first page
  int32_t pagePos;          // introducer of the current page
  int32_t dataPos;          // after the descriptor / the 12-byte text header
  int32_t gcePos;           // size byte of the page's Graphic Control, or 0
  int32_t firstGcePos;      // the same for the first page
  int32_t pageEndPos;       // after the page's last sub-block run, or 0
  int32_t commentPos;       // first size byte of the comment in effect at the page, or 0
  int32_t firstCommentPos;  // the same for the first page
  // A state kept across pages (GIF_CONTEXT_KEEP_STATE): the stamp of the
  // file its positions were read from, when hasSource.
  KernFileStamp source;
  int32_t hasSource;
};

// Releases the walk part of the context's kept state unless `stamp` (may
// be null) is the stamp of the file the part was read from: its positions
// would lead into another file. The other parts stay.
void dropWalkUnlessFrom(FileContext* context, const KernFileStamp* stamp);
// True when the file still holds, at the state's page position, the
// bytes the walk read there: the image's introducer and descriptor, or
// the text page's introducer, label and header. Moves the file position.
bool pageBytesMatch(int32_t file, const GifFileState* state);

[[nodiscard]] int32_t walkStream(int32_t file, FileOptions* options, FileInfoRecord* info,
                                 FileContext* context);
// The same walk for a caller that cannot go on without a state: with the
// tolerant option a failure after a valid header still gives GIF_OK (and
// no state), and `failure` (may be null) receives the failure itself.
//
// Through a context with GIF_CONTEXT_KEEP_STATE the walk first asks for
// the file's stamp and goes on from the kept state only in the file it was
// read from. A caller that has just asked for it (and dropped a state of
// another file) hands it in as `checked`, so that it is not asked twice.
[[nodiscard]] int32_t walkPage(int32_t file, FileOptions* options, FileInfoRecord* info,
                               FileContext* context, int32_t* failure,
                               const KernFileStamp* checked = nullptr);
// One size byte (must be 3) and the looping sub-block's 3 bytes.
// GIF_OK, GIF_E_READ or GIF_E_FORMAT.
[[nodiscard]] int32_t readLoopSubBlock(BlockCursor& in, uint8_t* destination);
// `count` RGB triples into palette entries (blue, green, red, 0).
int32_t colorTableToPalette(const uint8_t* rgb, int32_t count, PaletteEntry* palette);

}  // namespace pellgif
