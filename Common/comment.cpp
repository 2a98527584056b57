// Comment access (fltComment): walks the block stream of a named file from
// its start, remembers where the last Comment Extension met so far begins,
// stops at the page asked for, and returns that comment's length after
// copying as much of it as fits into the host's buffer. It neither reads
// nor builds the cached GifFileState; it counts pages (images and Plain
// Text Extensions) the way the stream walker does, and gathers the comment
// bytes with readSubBlocks.
//
// Read here (numbers little-endian):
//   +0  13  header and screen descriptor; byte 10 the screen flags
//           (0x80 global table of 3 * 2^(N+1) bytes, N = bits 0-2)
//   blocks: 0x2C + 9-byte descriptor (byte 8 flags: 0x80 local table),
//           local table, LZW minimum code size, sub-blocks;
//           0x21 + label + sub-blocks (0x01 Plain Text: size 12 header;
//           0xFE Comment: all sub-blocks are text); 0x3B or 0x00 trailer
#include "comment.h"

#include <algorithm>

#include "walker.h"

namespace pellgif {
namespace {

// Walks to page `pageNumber` and sets `commentPos` to the position of the
// first size byte of the last Comment Extension before it (-1 for none).
// Each pass reads at least one byte, so the walk ends at the end of the
// file at the latest.
int32_t findComment(int32_t file, int32_t pageNumber, int32_t& commentPos) {
  uint8_t h[kHeaderBytes];
  if (kernSeek(file, 0, KERN_SEEK_SET) != 0 || !readExact(file, h, kHeaderBytes)) return GIF_E_READ;
  if (h[0] != 'G' || h[1] != 'I' || h[2] != 'F') return GIF_E_FORMAT;
  if ((h[10] & kColorTableFlag) && kernSeek(file, colorTableBytes(h[10]), KERN_SEEK_CUR) < 0)
    return GIF_E_READ;
  int32_t pages = 0;
  commentPos = -1;
  for (;;) {
    uint8_t introducer;
    if (!readExact(file, &introducer, 1)) return GIF_E_READ;
    int32_t status = checkBlockIntroducer(&introducer);
    if (status != GIF_OK) return status;
    if (introducer == kTrailer) return pages == 0 ? GIF_E_FORMAT : GIF_OK;
    if (introducer == kImageIntroducer) {
      uint8_t d[kDescriptorBytes];
      if (!readExact(file, d, kDescriptorBytes)) return GIF_E_READ;
      if (++pages >= pageNumber) return GIF_OK;
      const int32_t table = (d[8] & kColorTableFlag) ? colorTableBytes(d[8]) : 0;
      if (kernSeek(file, table + 1, KERN_SEEK_CUR) < 0) return GIF_E_READ;
      status = skipSubBlocks(file);
    } else {
      const int32_t label = readByte(file);
      if (label < 0) return GIF_E_READ;
      if (label == kPlainTextLabel) {
        PlainTextHeader header;
        status = readPlainTextHeader(file, &header);
        if (status != GIF_OK) return status;
        if (++pages >= pageNumber) return GIF_OK;
      } else if (label == kCommentLabel) {
        commentPos = filePosition(file);
        if (commentPos < 0) return GIF_E_READ;
      }
      // Every other extension is skipped from its size byte: a size byte 0
      // is its terminator.
      status = skipSubBlocks(file);
    }
    if (status != GIF_OK) return status;
  }
}

}  // namespace

int32_t readPlainTextHeader(int32_t file, PlainTextHeader* header) {
  const int32_t size = readByte(file);
  if (size < 0) return GIF_E_READ;
  if (size != kTextHeaderBytes) return GIF_E_FORMAT;
  uint8_t bytes[kTextHeaderBytes];
  if (!readExact(file, bytes, kTextHeaderBytes)) return GIF_E_READ;
  *header = plainTextHeaderFromBytes(bytes);
  return GIF_OK;
}

int32_t checkBlockIntroducer(uint8_t* introducer) {
  switch (*introducer) {
    case kZeroIntroducer:
      *introducer = kTrailer;
      return GIF_OK;
    case kExtensionIntroducer:
    case kImageIntroducer:
    case kTrailer:
      return GIF_OK;
    default:
      return GIF_E_FORMAT;
  }
}

}  // namespace pellgif

using namespace pellgif;

extern "C" PELLGIF_API int32_t fltComment(CommentRequest* request) {
  if (!request) return GIF_E_NULLARG;
  if (request->commentKind != GIF_COMMENT_KIND) return 0;
  if (!request->options) return GIF_E_NULLARG;
  if (!request->fileName) return GIF_E_OPEN;
  FileGuard file(kernOpenFile(request->fileName, KERN_OPEN_READ, KERN_PERM_READ));
  if (!file.ok()) return GIF_E_OPEN;
  int32_t commentPos = -1;
  int32_t status = findComment(file.get(), request->options->pageNumber, commentPos);
  if (status != GIF_OK) return status;
  if (commentPos < 0) return 0;
  if (kernSeek(file.get(), commentPos, KERN_SEEK_SET) != commentPos) return GIF_E_READ;
  uint8_t* data = nullptr;
  uint32_t length = 0;
  status = readSubBlocks(file.get(), request->buffer ? &data : nullptr, &length);
  if (status != GIF_OK) return status;
  BlockGuard gathered(data);
  // Positions are 32-bit, so a comment's length always fits the result.
  if (length > uint32_t(INT32_MAX)) return GIF_E_READ;
  if (request->buffer && data)
    kernMemCopy(request->buffer, data, std::min(request->bufferSize, length));
  return int32_t(length);
}
