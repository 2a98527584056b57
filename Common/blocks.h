// The block stream of a GIF file, read in one place: its constants, a
// cursor that parses from large reads, the header with the screen
// descriptor and global colour table, and the step from one block to the
// next. The walker, the load with its LZW decoder and text renderer, the
// save driver's check of an existing file, the page directory and the
// comment lookup each keep only their own decisions on top of it.
//
// Stream layout (numbers little-endian):
//   +0   6  "GIF" and a version (any three bytes)
//   +6   2  screen width        +8  2  screen height
//   +10  1  screen flags: 0x80 global table, bits 0-2 N (2^(N+1) entries)
//   +11  1  background index    +12 1  pixel aspect ratio
//   +13     global colour table, 3 * 2^(N+1) bytes, when flagged
//   then blocks, each opened by an introducer:
//   0x2C image: left, top, width, height (u16 each), flags (u8);
//        local table when flag 0x80; LZW minimum code size; sub-blocks
//   0x21 extension: label, sub-blocks ended by a zero size byte
//        0x01 Plain Text (size 12 header), 0xF9 Graphic Control,
//        0xFF Application (size <= 11 identifier), 0xFE Comment
//   0x3B trailer; a 0x00 where a block begins ends the stream as well
#pragma once

#include <cstdint>
#include <cstring>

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
// Bytes of the colour table a flags byte announces, 0 when it has none.
inline int32_t flaggedTableBytes(uint8_t flags) {
  return (flags & kColorTableFlag) ? colorTableBytes(flags) : 0;
}
// True for the bytes that end the stream where a block would begin.
inline bool isStreamEnd(int32_t introducer) {
  return introducer == kTrailer || introducer == kZeroIntroducer;
}

// The file read in large chunks. data[0 .. length) holds the file from
// `start` on; the next byte to parse is at start + at, which after a skip
// may lie beyond the bytes held. Parsing from the chunk takes one kernel
// read for many blocks instead of one call per introducer, label,
// descriptor, size byte and skip.
//
// A read that comes up short leaves the file position where the kernel
// left it, as a walk that read only what it needed would: at the end of a
// file that is cut short, before it when a read failed. Such a read also
// drops the bytes held, so a later parse reads the file again rather than
// parsing bytes read before the failure.
//
// The first read after a seek asks for a few hundred bytes and goes into
// a small buffer inside the cursor: a walk that stops a page or two after
// it starts reads little more than it needs. Later reads ask for 64 KiB
// into a block allocated when the first of them is due; the block has room
// beyond that for the few bytes kept from the previous read. When the
// block cannot be had the small buffer does the same work in more reads.
//
// A walk known to go through the whole file (a page count) asks for
// `wholeFile`: its reads are large from the first one on, and the first
// bytes of the file are kept in the small buffer as well, so that a walk
// from the start that follows it with the same cursor finds the header
// and the first pages without reading them again.
//
// A cursor over bytes in memory (`BlockCursor(bytes, count)`) parses them
// the same way and never touches a file: a read past them fails as at the
// end of a file. The decoder's tests and fuzzers feed it so.
//
// A load reads the page through a cursor with `growingReads`: after a
// seek its reads ask for what the parse needs, and each read asks for
// twice as much as the one before up to kGrowingReadLimit, so that a small
// page reads little more than its own bytes.
struct BlockCursor {
  explicit BlockCursor(int32_t f) : file(f) {}
  BlockCursor(const uint8_t* bytes, int64_t count)
      : file(-1),
        data(const_cast<uint8_t*>(bytes)),
        size(count),
        length(count),
        valid(true),
        inMemory(true) {}
  BlockCursor(const BlockCursor&) = delete;
  BlockCursor& operator=(const BlockCursor&) = delete;

  static constexpr int64_t kLargeRead = 64 * 1024;
  static constexpr uint32_t kBlockBytes = kLargeRead + 4096;
  static constexpr int64_t kFirstRead = 512;
  // A walk that goes on from a cached page starts with reads this small
  // and doubles them: the next page's blocks are mostly a few dozen bytes.
  static constexpr int64_t kFirstSmallRead = 32;
  // A load's first read after a seek asks for no more than the parse
  // needs: a small page then reads about its own bytes. Its reads grow to
  // a few kilobytes and stay in the small buffer: the kernel serves them
  // from its own window, which reads ahead in large chunks. (Image data
  // goes past the buffer, see take().)
  static constexpr int64_t kFirstGrowingRead = 1;
  static constexpr int64_t kGrowingReadLimit = 2048;
  int32_t file;
  uint8_t* data = fallback;
  int64_t size = sizeof fallback;  // bytes data can hold: kBlockBytes or sizeof fallback
  int64_t start = 0;               // file position of data[0]
  int64_t length = 0;              // bytes held, 0 .. size
  int64_t at = 0;                  // next byte to parse, relative to start; may exceed length
  int64_t filePos = -1;            // where the file stands, -1 when not known
  int64_t readSize = kFirstRead;   // bytes the next read asks for
  bool valid = false;              // data holds the file's bytes [start, start + length)
  // Reads stay within the small buffer: a walk that goes on from a cached
  // page mostly stops a page or two later, and reads of this size are
  // served from the kernel's own buffer instead of bypassing it.
  bool smallReads = false;
  bool wholeFile = false;
  bool growingReads = false;
  bool inMemory = false;  // data is the caller's bytes, read only; there is no file
  bool blockTried = false;
  bool sawFileEnd = false;  // a read came up short: the file ends (or failed) there
  // fallback[0 .. headBytes) holds the file's first bytes while data is the
  // block; 0 when it holds nothing of the kind.
  int64_t headBytes = 0;
  BlockGuard block;
  uint8_t fallback[4096];

  int32_t position() const { return int32_t(start + at); }

  // Puts the next byte to parse at `position`: without file access when
  // the bytes held reach it, else with a seek. False when the seek fails.
  [[nodiscard]] bool seekTo(int32_t position);
  // Leaves the file right after the last byte parsed, as when every byte
  // is read on its own; the bytes held stay usable.
  void settleFile();
  // True when bytes [at, at + n) are held (n at most sizeof fallback),
  // reading more of the file as needed; false when the file ends or a read
  // or seek fails first.
  [[nodiscard]] bool need(int64_t n) { return holds(n) || fill(n); }
  // True when bytes [at, at + n) are held, without reading.
  bool holds(int64_t n) const { return at + n <= length; }
  // need() when the bytes held do not reach: reads more of the file.
  [[nodiscard]] bool fill(int64_t n);
  // The next byte, or -1 when none could be read.
  int32_t byte() {
    if (!need(1)) return -1;
    return data[at++];
  }
  const uint8_t* here() const { return data + at; }
  void skip(int64_t bytes) { at += bytes; }
  // The parse will take about `bytes` bytes next: a cursor with
  // growingReads asks for that many with its next read (at most
  // kGrowingReadLimit), and doubles from there.
  void expect(int64_t bytes) {
    if (growingReads)
      readSize = bytes < 1 ? 1 : bytes > kGrowingReadLimit ? kGrowingReadLimit : bytes;
  }
  // Copies the next `n` bytes to `to` (room for n + 1): those held, and
  // the rest read from the file straight into `to`, together with the
  // byte after them, which stays held for the next parse. The bytes
  // delivered, n or fewer when the file ends or a read fails first; they
  // are used up either way. A sub-block read so takes one kernel read and
  // no copy through the cursor's buffer.
  [[nodiscard]] int64_t take(uint8_t* to, int64_t n);
  // After a read that failed: the position of the first byte that could
  // not be read, at most the file's length.
  int32_t readStop();
  // Passes over sub-blocks through their terminator. GIF_OK or GIF_E_READ.
  // Each pass takes a size byte, so the loop ends at the terminator or the
  // end of the file.
  [[nodiscard]] int32_t skipSubBlocks() {
    // The position lives in a register while the size bytes are held: a
    // store to `at` could alias the bytes read through `data`.
    int64_t pos = at;
    for (;;) {
      int32_t size;
      if (pos < length) {
        size = data[pos++];
      } else {
        at = pos;
        size = byte();
        if (size < 0) return GIF_E_READ;
        pos = at;
      }
      if (size == 0) {
        at = pos;
        return GIF_OK;
      }
      pos += size;
    }
  }
};

// The header, the screen descriptor and the global colour table.
struct StreamHeader {
  uint8_t bytes[kHeaderBytes];  // "GIF", version, screen descriptor
  uint8_t table[768];           // the global table as read (RGB), when flagged
  int32_t tableBytes;           // 0 without a global table
  uint8_t screenFlags() const { return bytes[10]; }
};

// Reads the header from the start of the file; the cursor then stands at
// the first block. `signatureValid` is set once the first three bytes are
// "GIF". GIF_OK, GIF_E_READ (cut short or a read failed) or GIF_E_FORMAT.
[[nodiscard]] int32_t readStreamHeader(BlockCursor& in, StreamHeader& header, bool* signatureValid,
                                       bool readTable = true);

// One block's opening: its introducer, its position and what follows
// directly (the label of an extension, the descriptor of an image).
struct BlockStart {
  int32_t pos = 0;                            // position of the introducer
  int32_t introducer = -1;                    // -1 when none could be read
  int32_t label = -1;                         // extensions
  uint8_t descriptor[kDescriptorBytes] = {};  // images
  bool isEnd() const { return isStreamEnd(introducer); }
};
// Reads the next block's introducer and, for an extension its label, for
// an image its 9-byte descriptor. A trailer or 0x00 is an end (GIF_OK,
// isEnd). GIF_OK; GIF_E_READ when a byte cannot be read (introducer -1
// when not even the introducer could); GIF_E_FORMAT for any other byte.
[[nodiscard]] inline int32_t readBlockStart(BlockCursor& in, BlockStart& block);
// After an image's descriptor: passes over its local colour table, the
// minimum code size byte and the data sub-blocks. GIF_OK or GIF_E_READ.
[[nodiscard]] inline int32_t skipImageRest(BlockCursor& in, uint8_t imageFlags);

// Accepts 0x21, 0x2C and 0x3B; rewrites 0x00 to 0x3B (a zero byte where a
// block should begin ends the stream). GIF_OK, or GIF_E_FORMAT otherwise.
[[nodiscard]] inline int32_t checkBlockIntroducer(uint8_t* introducer) {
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

inline int32_t readBlockStart(BlockCursor& in, BlockStart& block) {
  block.pos = in.position();
  block.label = -1;
  block.introducer = in.byte();
  if (block.introducer < 0) return GIF_E_READ;
  // The block keeps the byte as read (a 0x00 stays 0x00 for the callers
  // that tell the two ends apart).
  uint8_t introducer = uint8_t(block.introducer);
  if (checkBlockIntroducer(&introducer) != GIF_OK) return GIF_E_FORMAT;
  if (introducer == kExtensionIntroducer) {
    block.label = in.byte();
    return block.label < 0 ? GIF_E_READ : GIF_OK;
  }
  if (introducer == kImageIntroducer) {
    if (!in.need(kDescriptorBytes)) return GIF_E_READ;
    std::memcpy(block.descriptor, in.here(), kDescriptorBytes);
    in.skip(kDescriptorBytes);
  }
  return GIF_OK;
}

inline int32_t skipImageRest(BlockCursor& in, uint8_t imageFlags) {
  in.skip(flaggedTableBytes(imageFlags) + 1);
  return in.skipSubBlocks();
}

}  // namespace pellgif
