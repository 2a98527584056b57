// The page directory: edits a multi-page GIF file in place. It finds the
// byte range of a page by walking the block stream (introducers, the
// descriptors' colour table flags and sub-block lengths only), moves the
// tail of a file down or up to close or open a gap, deletes a page
// (fltDeletePage), and moves a page that the save driver has just added at
// the end to its place (insert) or into the place of an existing page
// (replace). Writing the new page is the save driver's.
//
// Pages here are the images of the file, numbered from 1. Page 1 begins at
// the first image or non-application extension after the global colour
// table (application extensions in front of it, such as the looping block,
// belong to no page); page k begins right after page k - 1 and ends with
// the block terminator of its image data. The last page, asked for as
// such, also takes the extensions between its image and the end of the
// stream (a trailer, a 0x00 or other unexpected byte, or the file's end).
#pragma once

#include <cstdint>

#include "filter.h"

namespace pellgif {

inline constexpr int32_t kLastPage = -1;

// The body of fltDeletePage for a request that is not null.
[[nodiscard]] int32_t runDeletePage(DeletePageRequest* request);
// Buffer size the page moves work with when they can have one; they fall
// back to a small buffer of their own.
inline constexpr uint32_t kMoveBufferBytes = 64 * 1024;

// Finds page `pageNumber` (1..images, or kLastPage): its first and last
// byte, inclusive. 1 when found, 0 otherwise (not a GIF, cut short, no such
// page), and GIF_E_READ when a read came up short although the file holds
// the bytes asked for (a failed read is not taken for the file's end).
// Moves the file position.
[[nodiscard]] int32_t locatePage(int32_t file, int32_t pageNumber, int32_t* first, int32_t* last);

// What a walk to the end of the stream found: the images passed, where a
// page added at the end would begin (the byte after the last image, or
// the first block that would belong to page 1) and the end byte's
// position. `reached` is 0 when the walk stopped before the end.
struct StreamTail {
  int32_t images = 0;
  int32_t nextPageFirst = -1;
  int32_t endPos = -1;
  int32_t reached = 0;
};
// locatePage that also fills `tail` (may be null) when the walk reaches the
// end of the stream; with a tail, page numbers below 1 walk to the end.
[[nodiscard]] int32_t scanPages(int32_t file, int32_t pageNumber, int32_t* first, int32_t* last,
                                StreamTail* tail);

// Where a placement moves a new page: page n is [first, last], the new
// page, written after all others, [newFirst, newLast]. With linkPos of 0
// or more the new page is not yet part of the stream: the byte at linkPos
// still holds the old end byte and stands for the page's introducer 0x21,
// which the placement writes only where the page ends up, so that a
// placement refused at its first write leaves the old bytes as they were.
struct PagePlacement {
  bool replace = false;
  int32_t first = 0, last = 0;
  int32_t newFirst = 0, newLast = 0;
  int32_t linkPos = -1;
  int32_t guardEnd = -1;  // unlinked: the old file's length; bytes from it on are the new page's
};
// Replaces page n with the new page, or inserts it there (the page stays
// put when first equals newFirst), then ends the stream right after it.
// GIF_OK or GIF_E_WRITE, with `overwritten` as for moveFileTail.
[[nodiscard]] int32_t movePageInto(int32_t file, const PagePlacement& place, uint8_t* buffer,
                                   uint32_t bufferBytes, int32_t* overwritten);

// Moves the bytes from `source` to the end of the file so that they begin
// at `destination` (never equal to `source`). Moving down cuts the file
// right after the moved bytes; moving up lengthens it, and the bytes from
// `source` to `destination` keep their old values. Works through `buffer`
// (`bufferBytes` of at least 1). GIF_OK, or GIF_E_WRITE when a read or a
// write came up short. `overwritten` (may be null) is set to 1 once a byte
// that was in the file before the call has been written over, so that a
// caller knows whether the file is still as it was.
[[nodiscard]] int32_t moveFileTail(int32_t file, int32_t destination, int32_t source,
                                   uint8_t* buffer, uint32_t bufferBytes, int32_t* overwritten);

// After the save driver has written a new page as the last page of `file`
// and ended it with a trailer: replaces page options->pageNumber with it
// (GIF_OPT_REPLACE) or inserts it there (GIF_OPT_INSERT alone), and cuts
// the file right after its trailer. `buffer` (`bufferBytes`) is the copy
// buffer, allocated by the caller before the file was changed. GIF_OK;
// GIF_E_NOPAGE when either page is not found (the new page stays at the
// end, the file unchanged); GIF_E_READ when finding them failed on a read
// (the file unchanged); GIF_E_WRITE when a move failed, with `overwritten`
// as for moveFileTail.
[[nodiscard]] int32_t placeNewPage(int32_t file, FileOptions* options, uint8_t* buffer,
                                   uint32_t bufferBytes, int32_t* overwritten);

}  // namespace pellgif
