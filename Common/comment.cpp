// Comment access (fltComment): walks the block stream of a named file from
// its start, remembers where the last Comment Extension met so far begins,
// stops at the page asked for, and returns that comment's length after
// copying as much of it as fits into the host's buffer. It neither reads
// nor builds the cached GifFileState; it counts pages (images and Plain
// Text Extensions) the way the stream walker does, and gathers the comment
// bytes with readSubBlocks.
//
// The stream is read through blocks.h's cursor, in large reads. A host
// that knows where the comment stands already (GIF_OPT_COMMENT_AT) names
// its position instead of a page: the comment is then read from there, and
// from the host's open file when it gives one, without a walk.
#include "comment.h"

#include <algorithm>

#include "blocks.h"

namespace pellgif {
namespace {

// Walks to page `pageNumber` and sets `commentPos` to the position of the
// first size byte of the last Comment Extension before it (-1 for none).
// Each pass reads at least one byte, so the walk ends at the end of the
// file at the latest.
int32_t findComment(BlockCursor& in, int32_t pageNumber, int32_t& commentPos) {
  StreamHeader header;
  int32_t status = readStreamHeader(in, header, nullptr, false);
  if (status != GIF_OK) return status;
  int32_t pages = 0;
  commentPos = -1;
  for (;;) {
    BlockStart block;
    status = readBlockStart(in, block);
    if (status != GIF_OK) return status;
    if (block.isEnd()) return pages == 0 ? GIF_E_FORMAT : GIF_OK;
    if (block.introducer == kImageIntroducer) {
      if (++pages >= pageNumber) return GIF_OK;
      status = skipImageRest(in, block.descriptor[8]);
    } else if (block.label == kPlainTextLabel) {
      // The size byte (12) and the text header, then the text.
      PlainTextHeader text;
      status = readPlainTextHeader(in, &text);
      if (status != GIF_OK) return status;
      if (++pages >= pageNumber) return GIF_OK;
      status = in.skipSubBlocks();
    } else {
      if (block.label == kCommentLabel) commentPos = in.position();
      // Every other extension is skipped from its size byte: a size byte 0
      // is its terminator.
      status = in.skipSubBlocks();
    }
    if (status != GIF_OK) return status;
  }
}

// Puts `in` at the first sub-block of the comment at `position`, after
// checking that the Comment Extension's introducer and label stand right
// before it.
int32_t seekKnownComment(BlockCursor& in, int32_t position) {
  // A comment's sub-blocks stand after the header (13 bytes) and the
  // extension's two bytes at the earliest.
  if (position < 15) return GIF_E_FORMAT;
  // Reads start small and grow: most comments are a few dozen bytes.
  in.smallReads = true;
  in.readSize = BlockCursor::kFirstSmallRead;
  if (!in.seekTo(position - 2) || !in.need(2)) return GIF_E_READ;
  if (in.here()[0] != kExtensionIntroducer || in.here()[1] != kCommentLabel) return GIF_E_FORMAT;
  in.skip(2);
  return GIF_OK;
}

}  // namespace

int32_t runComment(CommentRequest* request) {
  if (request->commentKind != GIF_COMMENT_KIND) return 0;
  if (!request->options) return GIF_E_NULLARG;
  const bool known = (request->options->flags & GIF_OPT_COMMENT_AT) != 0;
  // The host's record begins with the request it passed.
  const CommentAtRequest* at = known ? reinterpret_cast<const CommentAtRequest*>(request) : nullptr;
  const bool hostFile = known && at->fileHandle != -1;
  if (!hostFile && !request->fileName) return GIF_E_OPEN;
  FileGuard opened(hostFile ? -1 : kernOpenFile(request->fileName, KERN_OPEN_READ, KERN_PERM_READ));
  if (!hostFile && !opened.ok()) return GIF_E_OPEN;
  BlockCursor in(hostFile ? at->fileHandle : opened.get());
  int32_t status = GIF_OK;
  if (known) {
    status = seekKnownComment(in, at->position);
    if (status != GIF_OK) return status;
  } else {
    int32_t commentPos = -1;
    status = findComment(in, request->options->pageNumber, commentPos);
    if (status != GIF_OK) return status;
    if (commentPos < 0) return 0;
    // The comment was passed over on the way: mostly its bytes are held still.
    if (!in.seekTo(commentPos)) return GIF_E_READ;
  }
  uint8_t* data = nullptr;
  uint32_t length = 0;
  status = readSubBlocks(in, request->buffer ? &data : nullptr, &length);
  if (status != GIF_OK) return status;
  BlockGuard gathered(data);
  // Positions are 32-bit, so a comment's length always fits the result.
  if (length > uint32_t(INT32_MAX)) return GIF_E_READ;
  if (request->buffer && data)
    kernMemCopy(request->buffer, data, std::min(request->bufferSize, length));
  return int32_t(length);
}

}  // namespace pellgif
