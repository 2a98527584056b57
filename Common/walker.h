// The GIF stream walker: reads the block structure of an open file, finds
// one page (an image or a Plain Text Extension), describes it in the
// host's FileInfoRecord and leaves a GifFileState with the page's file
// positions for the load driver and for later navigation.
#pragma once

#include <cstdint>

#include "blocks.h"
#include "filter.h"

namespace pellgif {

// What a kept state holds for the next call on the same file.
struct KeptFile {
  wchar_t* name;      // the file's name as the load or save was given it (kernAlloc)
  int32_t file;       // open handle when hasFile
  int32_t hasFile;    // 1: `file` is open and belongs to the state
  int32_t forAppend;  // 1: the state is a kept append's, not a walk's
  uint8_t* line;      // the load's line buffer, `lineBytes` long (kernAlloc)
  uint32_t lineBytes;
  void* decodeTables;   // the decoder's LzwDecodeTables, kLzwDecodeTablesBytes (kernAllocLarge)
  int32_t decodeRoots;  // leading entries of decodeTables that hold their roots (lzwInitDecoder)
  // A kept append's encoder tables, taken again by the next append so
  // that no page allocates them: the hash (kLzwHashTableBytes) and the
  // LzwStringTable (kLzwStringTableBytes), both kernAlloc, or null.
  void* encodeHash;
  void* encodeStrings;
  // A kept append: what the check of the existing file found.
  int32_t trailerPos;      // the end byte's position
  uint8_t trailerByte;     // the byte at trailerPos
  int32_t fileLength;      // the file's length after the last append
  uint8_t lastByte;        // and its last byte
  int32_t globalBits;      // the screen descriptor's size bits + 1
  int32_t hasGlobalTable;  // 1: globalPalette of the state holds the global table
};

// True when `name` is the name the kept state was made for.
bool keptNameIs(const KeptFile& kept, const wchar_t* name);
// Copies `name` into the kept state. False when it cannot be allocated.
[[nodiscard]] bool keepName(KeptFile& kept, const wchar_t* name);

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
  // What a state kept across pages holds besides the positions; all of it
  // empty unless the host asked for GIF_CONTEXT_KEEP_STATE (or for the
  // kept append). Released with the state by releaseFileState.
  KeptFile kept;
};

// Releases a state and everything it holds: the kept file and buffers.
void releaseFileState(GifFileState* state);

[[nodiscard]] int32_t walkStream(int32_t file, FileOptions* options, FileInfoRecord* info,
                                 FileContext* context);
// The same walk for a caller that cannot go on without a state: with the
// tolerant option a failure after a valid header still gives GIF_OK (and
// no state), and `failure` (may be null) receives the failure itself.
[[nodiscard]] int32_t walkPage(int32_t file, FileOptions* options, FileInfoRecord* info,
                               FileContext* context, int32_t* failure);
// One size byte (must be 3) and the looping sub-block's 3 bytes.
// GIF_OK, GIF_E_READ or GIF_E_FORMAT.
[[nodiscard]] int32_t readLoopSubBlock(BlockCursor& in, uint8_t* destination);
// `count` RGB triples into palette entries (blue, green, red, 0).
int32_t colorTableToPalette(const uint8_t* rgb, int32_t count, PaletteEntry* palette);

}  // namespace pellgif
