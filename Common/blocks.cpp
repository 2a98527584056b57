// The block stream reader; see blocks.h.
#include "blocks.h"

#include <algorithm>
#include <cstring>

namespace pellgif {

bool BlockCursor::seekTo(int32_t position) {
  if (valid && position >= start && position <= start + length) {
    at = position - start;
    return true;
  }
  if (inMemory) return false;
  if (position >= 0 && position < headBytes && data != fallback) {
    // The file's first bytes, kept from the first read: the parse goes on
    // from them, and reads resume where they end.
    data = fallback;
    size = sizeof fallback;
    start = 0;
    length = headBytes;
    at = position;
    headBytes = 0;
    readSize = kFirstRead;
    valid = true;
    return true;
  }
  valid = false;
  filePos = position >= 0 ? kernSeek(file, position, KERN_SEEK_SET) : -1;
  if (position < 0 || filePos != position) return false;
  start = position;
  length = 0;
  at = 0;
  valid = true;
  readSize = growingReads ? kFirstGrowingRead
             : smallReads ? kFirstSmallRead
             : wholeFile  ? kLargeRead
                          : kFirstRead;
  return true;
}

void BlockCursor::settleFile() {
  if (!valid || filePos == start + at) return;
  filePos = kernSeek(file, position(), KERN_SEEK_SET);
}

bool BlockCursor::fill(int64_t n) {
  if (inMemory) return false;
  // After a skip past the bytes held, small reads start small again: what
  // follows a page's data is mostly the next page's few header bytes.
  if (smallReads && at > length) readSize = kFirstSmallRead;
  uint8_t* to = data;
  // No block is taken for reads past the end of the file.
  if (readSize == kLargeRead && !smallReads && !sawFileEnd) {
    if (!blockTried) {
      blockTried = true;
      block.reset(kernAlloc(kBlockBytes, 1, GIF_WHERE));
    }
    if (block) to = block.get();
  }
  if (at < length) {
    // The bytes still to parse move to the front.
    std::memmove(to, data + at, size_t(length - at));
    length -= at;
  } else {
    length = 0;
  }
  if (to != data) {
    data = to;
    size = kBlockBytes;
  }
  start += at;
  at = 0;
  valid = false;
  // The read goes on from start + length, where the file stands unless a
  // skip passed over bytes not held or the file was moved since.
  const int64_t from = start + length;
  if (filePos != from) {
    if (from > INT32_MAX || kernSeek(file, int32_t(from), KERN_SEEK_SET) != from) {
      filePos = -1;
      return false;
    }
    filePos = from;
  }
  // Positions are 32-bit: bytes beyond INT32_MAX are never held.
  const int64_t want = std::max(readSize, n - length);
  if (smallReads)
    readSize = std::min<int64_t>(readSize * 2, sizeof fallback);
  else if (growingReads)
    // Twice what this read asks for, which may be more than readSize.
    readSize = std::min<int64_t>(want * 2, kGrowingReadLimit);
  else
    readSize = kLargeRead;
  const int64_t room = std::min({want, size - length, int64_t(INT32_MAX) - from});
  const int32_t got = room > 0 ? kernRead(file, data + length, uint32_t(room)) : 0;
  if (got < 0) {
    filePos = -1;
    headBytes = 0;
    return false;
  }
  if (wholeFile && from == 0 && data != fallback) {
    headBytes = std::min<int64_t>(got, sizeof fallback);
    std::memcpy(fallback, data, size_t(headBytes));
  }
  if (got < room) sawFileEnd = true;
  length += got;
  filePos = from + got;
  if (n > length) {
    headBytes = 0;
    return false;
  }
  valid = true;
  return true;
}

int32_t readStreamHeader(BlockCursor& in, StreamHeader& header, bool* signatureValid,
                         bool readTable) {
  header.tableBytes = 0;
  if (!in.seekTo(0) || !in.need(kHeaderBytes)) return GIF_E_READ;
  std::memcpy(header.bytes, in.here(), kHeaderBytes);
  in.skip(kHeaderBytes);
  if (std::memcmp(header.bytes, "GIF", 3) != 0) return GIF_E_FORMAT;
  if (signatureValid) *signatureValid = true;
  const int32_t table = flaggedTableBytes(header.screenFlags());
  if (table == 0) return GIF_OK;
  if (!readTable) {
    in.skip(table);
    return GIF_OK;
  }
  if (!in.need(table)) return GIF_E_READ;
  std::memcpy(header.table, in.here(), size_t(table));
  in.skip(table);
  header.tableBytes = table;
  return GIF_OK;
}

int64_t BlockCursor::take(uint8_t* to, int64_t n) {
  int64_t done = 0;
  if (at < length) {
    done = std::min(n, length - at);
    std::memcpy(to, data + at, size_t(done));
    at += done;
  }
  if (done == n || inMemory) return done;
  // Nothing more is held: the rest comes from the file, from where the
  // parse stands.
  const int64_t from = start + at;
  start = from;
  length = 0;
  at = 0;
  if (filePos != from) {
    if (from > INT32_MAX || kernSeek(file, int32_t(from), KERN_SEEK_SET) != from) {
      filePos = -1;
      valid = false;
      return done;
    }
    filePos = from;
  }
  const int64_t want = std::min(n - done + 1, int64_t(INT32_MAX) - from);
  const int32_t got = want > 0 ? kernRead(file, to + done, uint32_t(want)) : 0;
  if (got < 0) {
    filePos = -1;
    valid = false;
    return done;
  }
  filePos = from + got;
  valid = true;
  if (got < want) sawFileEnd = true;
  if (done + got > n) {
    // The byte after them is the next one to parse.
    data[0] = to[n];
    start = from + got - 1;
    length = 1;
    return n;
  }
  start = from + got;
  return done + got;
}

int32_t BlockCursor::readStop() {
  // The bytes held end where the file ended or the read failed; a skip
  // may have passed beyond them, and beyond the file's end.
  int64_t stop = start + std::max(at, length);
  if (!inMemory) {
    // The file is left where the failing read left it.
    const int32_t here = kernSeek(file, 0, KERN_SEEK_CUR);
    const int32_t end = kernSeek(file, 0, KERN_SEEK_END);
    if (here < 0 || kernSeek(file, here, KERN_SEEK_SET) != here) filePos = -1;
    if (end >= 0) stop = std::min<int64_t>(stop, end);
  }
  return int32_t(std::min<int64_t>(stop, INT32_MAX));
}

}  // namespace pellgif
