// The page directory; see pagedir.h.
#include "pagedir.h"

#include <algorithm>
#include <cstring>

#include "blocks.h"

namespace pellgif {
namespace {

constexpr uint32_t kFallbackBufferBytes = 1024;

}  // namespace

namespace {

// After a read came up short: GIF_E_READ when the file holds the bytes
// that were asked for (the read failed), 0 when it is cut short there.
int32_t shortReadResult(int32_t file) {
  const int32_t position = filePosition(file);
  const int32_t length = kernSeek(file, 0, KERN_SEEK_END);
  return position >= 0 && length >= 0 && position < length ? GIF_E_READ : 0;
}

}  // namespace

namespace {

// Writes `count` bytes; `overwritten` is set once any of them reached the
// file, so that a write refused whole leaves the caller knowing the file
// is as it was.
bool writeTracked(int32_t file, const uint8_t* bytes, uint32_t count, int32_t* overwritten) {
  const int32_t wrote = kernWrite(file, bytes, count);
  if (wrote > 0) *overwritten = 1;
  return wrote == int32_t(count);
}

}  // namespace

int32_t moveTail(int32_t file, int32_t destination, int32_t source, uint8_t* buffer,
                 uint32_t bufferBytes, int32_t* overwritten, int32_t guardEnd);

// Reads the stream through the block cursor: only introducers, labels,
// descriptors and sub-block sizes matter here; anything that opens no
// block ends the stream.
int32_t locatePage(int32_t file, int32_t pageNumber, int32_t* first, int32_t* last) {
  return scanPages(file, pageNumber, first, last, nullptr);
}

int32_t scanPages(int32_t file, int32_t pageNumber, int32_t* first, int32_t* last,
                  StreamTail* tail) {
  if (tail) *tail = StreamTail{};
  if (pageNumber != kLastPage && pageNumber < 1 && !tail) return 0;
  BlockCursor in(file);
  StreamHeader header;
  const int32_t headerStatus = readStreamHeader(in, header, nullptr, false);
  if (headerStatus == GIF_E_READ) return in.filePos < 0 ? GIF_E_READ : shortReadResult(file);
  if (headerStatus != GIF_OK) return 0;
  int32_t pageFirst = -1;      // first byte of the page being walked, -1: none yet
  int32_t lastPageFirst = -1;  // first byte of the last image's page
  int32_t count = 0;           // images passed
  // Every block read moves the position forward; the loop ends at the end
  // of the stream, at a block that cannot be read, or at the page asked for.
  for (;;) {
    BlockStart block;
    const int32_t status = readBlockStart(in, block);
    if (status == GIF_E_READ && block.introducer >= 0) return shortReadResult(file);
    if (status == GIF_E_READ && shortReadResult(file) != 0) return GIF_E_READ;
    const int32_t p = block.pos;
    if (status == GIF_OK && block.introducer == kExtensionIntroducer) {
      if (block.label != kApplicationLabel && pageFirst < 0) pageFirst = p;
      if (in.skipSubBlocks() != GIF_OK) return shortReadResult(file);
    } else if (status == GIF_OK && block.introducer == kImageIntroducer) {
      if (pageFirst < 0) pageFirst = p;
      if (skipImageRest(in, block.descriptor[8]) != GIF_OK) return shortReadResult(file);
      ++count;
      const int32_t end = in.position();
      if (count == pageNumber) {
        *first = pageFirst;
        *last = end - 1;
        return 1;
      }
      lastPageFirst = pageFirst;
      pageFirst = end;
    } else {
      if (tail) {
        tail->images = count;
        tail->nextPageFirst = pageFirst >= 0 ? pageFirst : p;
        tail->endPos = p;
        tail->reached = 1;
      }
      if (pageNumber == kLastPage && count > 0) {
        *first = lastPageFirst;
        *last = p - 1;
        return 1;
      }
      return 0;
    }
  }
}

int32_t moveFileTail(int32_t file, int32_t destination, int32_t source, uint8_t* buffer,
                     uint32_t bufferBytes, int32_t* overwritten) {
  return moveTail(file, destination, source, buffer, bufferBytes, overwritten, -1);
}

// moveFileTail, where only bytes below `guardEnd` count as overwritten
// (-1: the file's end at the call). Opening a gap, the first chunk lands
// wholly at or beyond guardEnd, so a move refused at its first write has
// changed nothing below it.
int32_t moveTail(int32_t file, int32_t destination, int32_t source, uint8_t* buffer,
                 uint32_t bufferBytes, int32_t* overwritten, int32_t guardEnd) {
  int32_t ignored = 0;
  if (!overwritten) overwritten = &ignored;
  const int32_t end = kernSeek(file, 0, KERN_SEEK_END);
  if (end < 0 || source < 0 || destination < 0 || bufferBytes == 0) return GIF_E_WRITE;
  if (guardEnd < 0 || guardEnd > end) guardEnd = end;
  // Every chunk read must arrive whole: the length of the file is known,
  // so a short read is a failure, never the end of the tail.
  if (destination < source) {
    int64_t remaining = std::max<int64_t>(0, int64_t(end) - source);
    // Ends when the tail is used up; each pass moves a chunk of 1 or more.
    while (remaining > 0) {
      const uint32_t n = uint32_t(std::min<int64_t>(bufferBytes, remaining));
      if (!seekTo(file, source) || !readExact(file, buffer, n)) return GIF_E_WRITE;
      if (!seekTo(file, destination)) return GIF_E_WRITE;
      if (!writeTracked(file, buffer, n, overwritten)) return GIF_E_WRITE;
      source += int32_t(n);
      destination += int32_t(n);
      remaining -= n;
    }
    if (!cutFileAt(file, destination)) return GIF_E_WRITE;
    *overwritten = 1;
    return GIF_OK;
  }
  // Opening a gap: copy from the back, so that each byte is read before
  // the overlapping destination writes over it. The first chunks land
  // beyond the old end, which lengthens the file.
  if (int64_t(end) + (int64_t(destination) - source) > INT32_MAX) return GIF_E_WRITE;
  int32_t oldEnd = end;
  int32_t newEnd = end + (destination - source);
  // Ends when the old end has come down to the source; each pass moves a
  // chunk of 1 or more bytes.
  while (oldEnd > source) {
    int64_t take = std::min<int64_t>(bufferBytes, int64_t(oldEnd) - source);
    if (newEnd > guardEnd && newEnd - take < guardEnd) take = newEnd - guardEnd;
    const uint32_t c = uint32_t(take);
    oldEnd -= int32_t(c);
    if (!seekTo(file, oldEnd) || !readExact(file, buffer, c)) return GIF_E_WRITE;
    newEnd -= int32_t(c);
    if (!seekTo(file, newEnd)) return GIF_E_WRITE;
    // Bytes written beyond the old end change none of the old ones.
    int32_t lengthened = 0;
    if (!writeTracked(file, buffer, c, newEnd < guardEnd ? overwritten : &lengthened))
      return GIF_E_WRITE;
  }
  return GIF_OK;
}

int32_t movePageInto(int32_t file, const PagePlacement& place, uint8_t* buffer,
                     uint32_t bufferBytes, int32_t* overwritten) {
  int32_t ignored = 0;
  if (!overwritten) overwritten = &ignored;
  int32_t first = place.first, last = place.last;
  int32_t newFirst = place.newFirst, newLast = place.newLast, linkPos = place.linkPos;
  static constexpr uint8_t kLink = kExtensionIntroducer;
  const bool unlinked = linkPos >= 0;
  if (place.replace && first != newFirst && !unlinked) {
    // Remove the old page n; the new page is again the last one, and page
    // n now begins where the old one did.
    const int32_t removed = last - first + 1;
    const int32_t status = moveFileTail(file, first, last + 1, buffer, bufferBytes, overwritten);
    if (status != GIF_OK) return status;
    newFirst -= removed;
    newLast -= removed;
  }
  // The new page's trailer follows its last byte.
  int32_t trailerPos = newLast + 1;
  if (first == newFirst) {
    // The page stays where it is; an unlinked page is linked now.
    if (unlinked && (!seekTo(file, linkPos) || !writeTracked(file, &kLink, 1, overwritten)))
      return GIF_E_WRITE;
  } else {
    // Open a gap of the new page's size at page n, copy the moved new page
    // into it, and end the stream right after the copy. The gap's first
    // bytes land beyond the old file: nothing of it changes before the
    // move is under way.
    const int32_t size = newLast - newFirst + 1;
    int32_t status = moveTail(file, first + size, first, buffer, bufferBytes, overwritten,
                              unlinked ? place.guardEnd : -1);
    if (status != GIF_OK) return status;
    int32_t from = newFirst + size, to = first;
    const int32_t link = unlinked ? linkPos + size : -1;  // where the moved copy holds it
    int32_t left = size;
    // Ends when the whole page is copied; each pass copies 1 or more bytes.
    while (left > 0) {
      const uint32_t c = uint32_t(std::min<int64_t>(bufferBytes, left));
      if (!seekTo(file, from) || !readExact(file, buffer, c)) return GIF_E_WRITE;
      // The byte that stood for the page's introducer becomes it.
      if (link >= from && link < from + int32_t(c)) buffer[link - from] = kLink;
      if (!seekTo(file, to) || !writeTracked(file, buffer, c, overwritten)) return GIF_E_WRITE;
      from += int32_t(c);
      to += int32_t(c);
      left -= int32_t(c);
    }
    trailerPos = newFirst + size;
    const uint8_t trailer = kTrailer;
    if (!seekTo(file, trailerPos) || !writeTracked(file, &trailer, 1, overwritten))
      return GIF_E_WRITE;
    if (place.replace && unlinked) {
      // The new page stands at page n; the old page n follows it, and goes.
      const int32_t removed = last - first + 1;
      if (!cutFileAt(file, trailerPos + 1)) return GIF_E_WRITE;
      status = moveFileTail(file, first + size, last + size + 1, buffer, bufferBytes, overwritten);
      if (status != GIF_OK) return status;
      trailerPos -= removed;
    }
  }
  // Whatever lies behind the trailer (a superseded copy of the new page,
  // bytes an older file left) is cut off.
  const int32_t end = kernSeek(file, 0, KERN_SEEK_END);
  if (end < 0) return GIF_E_WRITE;
  if (end > trailerPos + 1) {
    if (!cutFileAt(file, trailerPos + 1)) return GIF_E_WRITE;
    *overwritten = 1;
  }
  return GIF_OK;
}

int32_t placeNewPage(int32_t file, FileOptions* options, uint8_t* buffer, uint32_t bufferBytes,
                     int32_t* overwritten) {
  PagePlacement place;
  place.replace = (options->flags & GIF_OPT_REPLACE) != 0;
  int32_t found = locatePage(file, kLastPage, &place.newFirst, &place.newLast);
  if (found == 1) found = locatePage(file, options->pageNumber, &place.first, &place.last);
  if (found != 1) return found == 0 ? GIF_E_NOPAGE : found;
  return movePageInto(file, place, buffer, bufferBytes, overwritten);
}

int32_t runDeletePage(DeletePageRequest* request) {
  if (!request->fileName) return GIF_E_CREATE;
  FileGuard file(kernOpenFile(request->fileName, KERN_OPEN_READWRITE, KERN_PERM_WRITE));
  if (!file.ok()) return GIF_E_CREATE;
  int32_t first = 0, last = 0;
  const int32_t found = locatePage(file.get(), request->pageNumber, &first, &last);
  if (found != 1) return found == 0 ? GIF_E_NOPAGE : found;
  // A larger buffer when it can be had, else a small one: the move works
  // with either.
  BlockGuard block(kernAlloc(kMoveBufferBytes, 1, GIF_WHERE));
  uint8_t small[kFallbackBufferBytes];
  uint8_t* buffer = block ? block.get() : small;
  const uint32_t bytes = block ? kMoveBufferBytes : kFallbackBufferBytes;
  return moveFileTail(file.get(), first, last + 1, buffer, bytes, nullptr);
}

}  // namespace pellgif
