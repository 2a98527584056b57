// The GIF stream walker: reads the block structure of an open file, finds
// one page (an image or a Plain Text Extension), describes it in the
// host's FileInfoRecord and leaves a GifFileState with the page's file
// positions for the load driver and for later navigation.
#pragma once

#include <cstdint>

#include "filter.h"

namespace pellgif {

// Block introducers and extension labels.
inline constexpr uint8_t kExtensionIntroducer = 0x21;
inline constexpr uint8_t kImageIntroducer = 0x2C;
inline constexpr uint8_t kTrailer = 0x3B;
inline constexpr uint8_t kZeroIntroducer = 0x00;  // read as a trailer
inline constexpr uint8_t kPlainTextLabel = 0x01;
inline constexpr uint8_t kGraphicControlLabel = 0xF9;
inline constexpr uint8_t kCommentLabel = 0xFE;
inline constexpr uint8_t kApplicationLabel = 0xFF;

inline constexpr uint8_t kColorTableFlag = 0x80;  // screen and image flags
inline constexpr uint8_t kInterlaceFlag = 0x40;   // image flags
inline constexpr int32_t kHeaderBytes = 13;       // header + screen descriptor
inline constexpr int32_t kDescriptorBytes = 9;    // after the 0x2C
inline constexpr int32_t kTextHeaderBytes = 12;   // after the size byte 12

// Bytes of a colour table announced by a flags byte's size bits.
inline int32_t colorTableBytes(uint8_t flags) { return 3 << ((flags & 7) + 1); }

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
  int32_t firstPagePos;  // introducer of the first page
  int32_t pagePos;       // introducer of the current page
  int32_t dataPos;       // after the descriptor / the 12-byte text header
  int32_t gcePos;        // size byte of the page's Graphic Control, or 0
  int32_t firstGcePos;   // the same for the first page
  int32_t pageEndPos;    // after the page's last sub-block run, or 0
};

int32_t walkStream(int32_t file, FileOptions* options, FileInfoRecord* info,
                   FileContext* context);
// Reads size bytes and seeks over the sub-blocks they announce, through
// the terminator. GIF_OK or GIF_E_READ.
int32_t skipSubBlocks(int32_t file);
// One size byte (must be 3) and the looping sub-block's 3 bytes.
int32_t readLoopSubBlock(int32_t file, uint8_t* destination);
// `count` RGB triples into palette entries (blue, green, red, 0).
int32_t colorTableToPalette(const uint8_t* rgb, int32_t count, PaletteEntry* palette);

}  // namespace pellgif
