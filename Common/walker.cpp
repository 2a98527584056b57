// The GIF stream walker: finds one page of an open GIF file, describes it
// in the host's FileInfoRecord and leaves a GifFileState with the page's
// file positions in the host's FileContext. It reads only introducers,
// labels, descriptors and the fixed first sub-blocks; everything else is
// passed over with seeks. Reading the Graphic Control Extension, the
// colour tables and the image data is the load driver's work, which finds
// them through the positions recorded here.
//
// Stream layout read here (numbers little-endian):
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
//   0x3B (or 0x00) trailer
#include "walker.h"

#include <algorithm>
#include <cstring>

namespace pellgif {
namespace {

// A page count walks to the trailer or stops at this page.
constexpr int32_t kCountLimit = 32767;
constexpr int32_t kAppIdBytes = 11;  // identifier (8) and authentication code (3)
constexpr uint8_t kLoopAppId[kAppIdBytes] = {'N', 'E', 'T', 'S', 'C', 'A', 'P', 'E', '2', '.', '0'};

void freeState(GifFileState* state) {
  if (state) kernFreeBlock(state, GIF_WHERE);
}

bool seekForward(int32_t file, int32_t bytes) { return kernSeek(file, bytes, KERN_SEEK_CUR) >= 0; }

// The file read in large chunks. data[0 .. length) holds the file from
// `start` on; the next byte to parse is at start + at, which after a skip
// may lie beyond the bytes held. Parsing from the chunk takes one kernel
// read for many blocks instead of one call per introducer, label,
// descriptor, size byte and skip.
//
// A read that comes up short leaves the file position where the kernel
// left it, as a walk that read only what it needed would. Such a read also
// drops the bytes held, so a later walk in the same call reads the file
// again rather than parsing bytes read before the failure.
//
// The first read of a walk asks for a few hundred bytes and goes into a
// small buffer on the stack: a walk that stops a page or two after it
// starts (navigation to the next page) reads little more than it needs.
// Later reads ask for 64 KiB into a block allocated when the first of them
// is due (it comes zero-filled, so short walks do without it); the block
// has room beyond that for the few bytes kept from the previous read, so
// every such read asks for the whole 64 KiB. When the block cannot be had
// the stack buffer does the same work in more reads.
struct Chunk {
  explicit Chunk(int32_t f) : file(f) {}
  Chunk(const Chunk&) = delete;
  Chunk& operator=(const Chunk&) = delete;

  static constexpr int64_t kLargeRead = 64 * 1024;
  static constexpr uint32_t kBlockBytes = kLargeRead + 4096;
  static constexpr int64_t kFirstRead = 512;
  int32_t file;
  uint8_t* data = fallback;
  int64_t size = sizeof fallback;  // bytes data can hold: kBlockBytes or sizeof fallback
  int64_t start = 0;               // file position of data[0]
  int64_t length = 0;              // bytes held, 0 .. size
  int64_t at = 0;                  // next byte to parse, relative to start; may exceed length
  int64_t filePos = -1;            // where the file stands, -1 when not known
  int64_t readSize = kFirstRead;   // bytes the next read asks for: kFirstRead or kLargeRead
  bool valid = false;              // data holds the file's bytes [start, start + length)
  // Reads stay within the stack buffer: a walk that goes on from a cached
  // page mostly stops a page or two later, and reads of this size are
  // served from the kernel's own buffer instead of bypassing it.
  bool smallReads = false;
  bool blockTried = false;
  BlockGuard block;
  uint8_t fallback[4096];

  int32_t position() const { return int32_t(start + at); }

  // Puts the next byte to parse at `position`: without file access when
  // the bytes held reach it, else with a seek. False when the seek fails.
  bool seekTo(int32_t position) {
    if (valid && position >= start && position <= start + length) {
      at = position - start;
      return true;
    }
    valid = false;
    filePos = position >= 0 ? kernSeek(file, position, KERN_SEEK_SET) : -1;
    if (position < 0 || filePos != position) return false;
    start = position;
    length = 0;
    at = 0;
    valid = true;
    readSize = kFirstRead;
    return true;
  }

  // Leaves the file right after the last byte parsed, as when every byte
  // is read on its own; the bytes held stay usable.
  void settleFile() {
    if (!valid || filePos == start + at) return;
    filePos = kernSeek(file, position(), KERN_SEEK_SET);
  }

  // True when bytes [at, at + n) are held (n at most sizeof fallback),
  // reading more of the file as needed; false when the file ends or a read
  // or seek fails first.
  bool need(int64_t n) {
    if (at + n <= length) return true;
    uint8_t* to = data;
    if (readSize == kLargeRead && !blockTried) {
      blockTried = true;
      block.reset(kernAlloc(kBlockBytes, 1, GIF_WHERE));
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
    readSize = smallReads ? int64_t(sizeof fallback) : kLargeRead;
    const int64_t room = std::min({want, size - length, int64_t(INT32_MAX) - from});
    const int32_t got = room > 0 ? kernRead(file, data + length, uint32_t(room)) : 0;
    if (got < 0) {
      filePos = -1;
      return false;
    }
    length += got;
    filePos = from + got;
    if (n > length) return false;
    valid = true;
    return true;
  }

  // The next byte, or -1 when none could be read.
  int32_t byte() {
    if (!need(1)) return -1;
    return data[at++];
  }

  // Passes over sub-blocks through their terminator; each pass takes a
  // size byte, so the loop ends at the terminator or the end of the file.
  int32_t skipSubBlocks() {
    for (;;) {
      const int32_t size = byte();
      if (size < 0) return GIF_E_READ;
      if (size == 0) return GIF_OK;
      at += size;
    }
  }
};

// One walk through the block loop, from wherever navigation put the chunk.
struct BlockWalk {
  Chunk& in;
  GifFileState* state;
  int32_t target;   // the page asked for; 1 and below mean the first page
  int32_t count;    // pages read so far (the last one read is `state`'s page)
  int32_t pending;  // size byte of the last Graphic Control since the last page, or 0
  bool fromStart;   // this loop begins at the first page: it may set firstPagePos/firstGcePos
  bool atTrailer;   // the loop ended at the trailer rather than at the page asked for
};

// Records the page whose introducer stands at `pagePos`; true when it is
// the page asked for.
bool notePage(BlockWalk& w, int32_t pagePos, int32_t dataPos, int32_t isText) {
  GifFileState* s = w.state;
  s->pagePos = pagePos;
  s->dataPos = dataPos;
  s->gcePos = w.pending;
  if (w.count == 0 && w.fromStart) {
    s->firstPagePos = pagePos;
    s->firstGcePos = w.pending;
  }
  ++w.count;
  s->isTextPage = isText;
  w.pending = 0;
  return w.count >= w.target;
}

// Image after its 0x2C: descriptor +0 left, +2 top, +4 width, +6 height,
// +8 flags. Sets `found` when this is the page asked for; otherwise skips
// the local table, the minimum code size byte and the data sub-blocks.
int32_t readImage(BlockWalk& w, bool& found) {
  Chunk& in = w.in;
  const int32_t at = in.position();
  if (!in.need(kDescriptorBytes)) return GIF_E_READ;
  const uint8_t* d = in.data + in.at;
  in.at += kDescriptorBytes;
  GifFileState* s = w.state;
  s->left = readLe16(d);
  s->top = readLe16(d + 2);
  s->width = readLe16(d + 4);
  s->height = readLe16(d + 6);
  s->imageFlags = d[8];
  found = notePage(w, at - 1, at + kDescriptorBytes, 0);
  if (found) return GIF_OK;
  const int32_t table = (s->imageFlags & kColorTableFlag) ? colorTableBytes(s->imageFlags) : 0;
  in.at += table + 1;
  return in.skipSubBlocks();
}

// Plain Text after 0x21 0x01: size byte 12, then +0 grid left, +2 top,
// +4 width, +6 height (u16 each), +8 cell width, +9 cell height,
// +10 foreground, +11 background index; then the text sub-blocks.
int32_t readTextPage(BlockWalk& w, bool& found) {
  Chunk& in = w.in;
  const int32_t at = in.position();
  const int32_t size = in.byte();
  if (size < 0) return GIF_E_READ;
  if (size != kTextHeaderBytes) return GIF_E_FORMAT;
  if (!in.need(kTextHeaderBytes)) return GIF_E_READ;
  GifFileState* s = w.state;
  std::memcpy(s->textHeader, in.data + in.at, kTextHeaderBytes);
  in.at += kTextHeaderBytes;
  s->left = readLe16(s->textHeader);
  s->top = readLe16(s->textHeader + 2);
  s->width = readLe16(s->textHeader + 4);
  s->height = readLe16(s->textHeader + 6);
  s->imageFlags = 0;
  found = notePage(w, at - 2, at + 1 + kTextHeaderBytes, 1);
  if (found) return GIF_OK;
  return in.skipSubBlocks();
}

// Application after 0x21 0xFF: size byte n (at most 11), n identifier
// bytes; "NETSCAPE2.0" is followed by the looping sub-block (size 3: an
// identifier byte and the loop count u16). A size byte 0 is the block's
// terminator, so such a block ends right there.
int32_t readApplication(BlockWalk& w) {
  Chunk& in = w.in;
  const int32_t size = in.byte();
  if (size < 0) return GIF_E_READ;
  if (size > kAppIdBytes) return GIF_E_FORMAT;
  if (size == 0) return GIF_OK;
  if (!in.need(size)) return GIF_E_READ;
  const uint8_t* id = in.data + in.at;
  const bool looping = size == kAppIdBytes && std::equal(id, id + kAppIdBytes, kLoopAppId);
  in.at += size;
  if (looping) {
    // The looping sub-block: size byte 3, identifier byte, loop count.
    const int32_t loopSize = in.byte();
    if (loopSize < 0) return GIF_E_READ;
    if (loopSize != 3) return GIF_E_FORMAT;
    if (!in.need(3)) return GIF_E_READ;
    const uint8_t* loop = in.data + in.at;
    in.at += 3;
    w.state->loopBlockId = loop[0];
    w.state->loopCount = readLe16(loop + 1);
    w.state->hasLoopBlock = 1;
  }
  return in.skipSubBlocks();
}

// Reads blocks until the page asked for or the trailer. Every pass takes
// at least one byte, so the loop ends at the end of the file at the latest.
int32_t parseBlocks(BlockWalk& w, FileContext* context) {
  Chunk& in = w.in;
  for (;;) {
    const int32_t introducer = in.byte();
    if (introducer < 0) return GIF_E_READ;
    bool found = false;
    int32_t status = GIF_OK;
    switch (introducer) {
      case kImageIntroducer:
        status = readImage(w, found);
        break;
      case kExtensionIntroducer: {
        const int32_t label = in.byte();
        if (label < 0) return GIF_E_READ;
        if (label == kPlainTextLabel) {
          status = readTextPage(w, found);
        } else if (label == kGraphicControlLabel) {
          w.state->gcePos = 0;
          w.pending = in.position();
          status = in.skipSubBlocks();
        } else if (label == kApplicationLabel) {
          status = readApplication(w);
        } else {
          status = in.skipSubBlocks();
        }
        break;
      }
      case kTrailer:
      case kZeroIntroducer:
        if (w.count == 0) return GIF_E_FORMAT;
        if (context) context->totalPages = w.count;
        w.atTrailer = true;
        return GIF_OK;
      default:
        return GIF_E_FORMAT;
    }
    if (status != GIF_OK) return status;
    if (found) return GIF_OK;
  }
}

// Reads the header, the screen descriptor and the global colour table into
// a fresh state; the chunk then stands at the first block.
int32_t readHeader(Chunk& in, GifFileState* s, bool& headerValid) {
  if (!in.seekTo(0) || !in.need(kHeaderBytes)) return GIF_E_READ;
  const uint8_t* h = in.data + in.at;
  in.at += kHeaderBytes;
  if (h[0] != 'G' || h[1] != 'I' || h[2] != 'F') return GIF_E_FORMAT;
  std::copy(h, h + 6, s->signature);
  s->screenWidth = readLe16(h + 6);
  s->screenHeight = readLe16(h + 8);
  s->screenFlags = h[10];
  s->backgroundIndex = h[11];
  s->aspectRatio = h[12];
  headerValid = true;
  if (s->screenFlags & kColorTableFlag) {
    const int32_t bytes = colorTableBytes(s->screenFlags);
    if (!in.need(bytes)) return GIF_E_READ;
    colorTableToPalette(in.data + in.at, bytes / 3, s->globalPalette);
    in.at += bytes;
  }
  return GIF_OK;
}

void copyName(wchar_t* to, const wchar_t* name) {
  int32_t i = 0;
  for (; name[i] != 0 && i < GIF_COMPRESSION_CHARS - 1; ++i) to[i] = name[i];
  for (; i < GIF_COMPRESSION_CHARS; ++i) to[i] = 0;
}

// Writes the description of page `page` (the state's page) into `info`.
// Only adds bits to info->flags, apart from the interlace bit.
void describePage(GifFileState* s, int32_t page, const FileOptions* options, FileInfoRecord* info,
                  bool counted, int32_t total) {
  s->pageEndPos = 0;
  info->format = GIF_FORMAT_CODE;
  info->width = s->width;
  info->height = s->height;
  const int32_t bpp = std::max(s->screenFlags & 7, s->imageFlags & 7) + 1;
  info->bitsPerPixel = bpp;
  info->imageBytes = ((uint32_t(s->width) * uint32_t(bpp) + 31) / 32) * 4 * uint32_t(s->height);
  info->rowOrder = KERN_ROWS_TOP_DOWN;
  info->orderFlags = 0;
  if (s->isTextPage)
    copyName(info->compression, L"NonInterlaced");
  else if (s->imageFlags & kInterlaceFlag)
    copyName(info->compression, L"LZW-Interlaced");
  else
    copyName(info->compression, L"LZW-NonInterlaced");
  info->pageNumber = page;
  if (counted) info->totalPages = total;
  if (s->hasLoopBlock) {
    info->flags |= GIF_INFO_LOOP;
    info->loopCount = s->loopCount;
  }
  info->screenWidth = s->screenWidth;
  info->screenHeight = s->screenHeight;
  info->hostValue1 = options->hostValue1;
  info->hostValue2 = options->hostValue2;
  info->flags |= GIF_INFO_ALWAYS;
  if (s->screenFlags & kColorTableFlag) {
    info->flags |= GIF_INFO_GLOBAL_PALETTE;
    std::copy(s->globalPalette, s->globalPalette + 256, info->palette);
    info->backgroundColor = KERN_COLOR_INDEX(s->backgroundIndex);
  }
  if (s->imageFlags & kInterlaceFlag)
    info->flags |= GIF_INFO_INTERLACED;
  else
    info->flags &= ~GIF_INFO_INTERLACED;
}

// One walk to page `target`, from the context's cached state when there is
// one (standing at page `cachedPage`), else from the header. On success
// the page is described and the state kept in the context (or released
// without one); on failure the state is released and filterData cleared.
int32_t walkToPage(Chunk& in, int32_t target, const FileOptions* options, FileInfoRecord* info,
                   FileContext* context, int32_t cachedPage, bool counted, int32_t total,
                   bool& headerValid, int32_t& pagesMet) {
  GifFileState* state = context ? static_cast<GifFileState*>(context->filterData) : nullptr;
  BlockWalk w{in, state, target, 0, 0, false, false};
  int32_t status = GIF_OK;
  int32_t page = 0;
  if (!state) {
    state = static_cast<GifFileState*>(kernAllocBlock(1, sizeof(GifFileState), GIF_WHERE));
    if (!state) {
      if (context) context->filterData = nullptr;
      return GIF_E_NOMEM;
    }
    w.state = state;
    w.fromStart = true;
    status = readHeader(in, state, headerValid);
    if (status == GIF_OK) status = parseBlocks(w, context);
    page = w.count;
  } else {
    // Navigation. The page asked for is `target` (the options' page
    // number), the same page at which the block loop stops; the context's
    // own page number is not consulted, so the state can never end up at
    // a page other than the one described.
    const int32_t s = cachedPage;
    const int32_t r = std::max(target, 1);
    if (s >= 1 && r == s) {
      page = s;  // the cached page itself: no file access
    } else if (s >= 1 && r - 1 == s && state->pageEndPos != 0) {
      w.count = s;
      in.smallReads = true;
      status = in.seekTo(state->pageEndPos) ? parseBlocks(w, context) : GIF_E_READ;
      page = w.count;
    } else if (s >= 1 && r > s) {
      // Reads page s again and goes on from it; it keeps its own Graphic
      // Control position, which stands before pagePos.
      w.count = s - 1;
      w.pending = state->gcePos;
      in.smallReads = true;
      status = in.seekTo(state->pagePos) ? parseBlocks(w, context) : GIF_E_READ;
      page = w.count;
    } else {
      // An earlier page (or no usable cached page number): from the first.
      w.pending = state->firstGcePos;
      w.fromStart = true;
      status = in.seekTo(state->firstPagePos) ? parseBlocks(w, context) : GIF_E_READ;
      page = w.count;
    }
  }
  pagesMet = w.count;
  // Unless a read failed, the file is left right after the last byte
  // parsed (the page's descriptor or text header, the end byte, the byte
  // found wrong), as when every byte is read on its own.
  if (status != GIF_E_READ) in.settleFile();
  if (status != GIF_OK) {
    freeState(state);
    if (context) context->filterData = nullptr;
    return status;
  }
  describePage(state, page, options, info, counted, total);
  if (context)
    context->filterData = state;
  else
    freeState(state);
  return GIF_OK;
}

}  // namespace

int32_t walkStream(int32_t file, FileOptions* options, FileInfoRecord* info, FileContext* context) {
  if (!options || !info) return GIF_E_NULLARG;
  const bool tolerant = (options->flags & GIF_OPT_TOLERANT) != 0;
  // The page at which a cached state stands. Taken before the page count,
  // which writes `info`, and `info` may be the very record lastInfo points to.
  const int32_t cachedPage =
      context && context->filterData && context->lastInfo ? context->lastInfo->pageNumber : 0;
  Chunk in(file);
  bool headerValid = false;
  bool counted = false;
  int32_t total = 0;
  if (context && (context->flags & GIF_CONTEXT_COUNT_PAGES)) {
    // A walk of its own, without the context, to the trailer; it describes
    // the last page in `info`, which the walk proper describes again.
    bool countHeaderValid = false;
    int32_t pagesMet = 0;
    const int32_t status = walkToPage(in, kCountLimit, options, info, nullptr, 0, false, 0,
                                      countHeaderValid, pagesMet);
    if (status == GIF_OK) {
      total = info->pageNumber;
    } else if (!(tolerant && countHeaderValid)) {
      freeState(static_cast<GifFileState*>(context->filterData));
      context->filterData = nullptr;
      return status;
    }
    // A tolerated failure counts the pages met before the damage; the walk
    // proper still describes the page asked for when it lies before it.
    if (status != GIF_OK) total = pagesMet;
    counted = true;
    headerValid = true;
  }
  int32_t pagesMet = 0;
  const int32_t status = walkToPage(in, options->pageNumber, options, info, context, cachedPage,
                                    counted, total, headerValid, pagesMet);
  if (status != GIF_OK && tolerant && headerValid) return GIF_OK;
  return status;
}

int32_t skipSubBlocks(int32_t file) {
  // Each pass reads a size byte, so the loop ends at the terminator or at
  // the end of the file.
  for (;;) {
    const int32_t size = readByte(file);
    if (size < 0) return GIF_E_READ;
    if (size == 0) return GIF_OK;
    if (!seekForward(file, size)) return GIF_E_READ;
  }
}

int32_t readLoopSubBlock(int32_t file, uint8_t* destination) {
  const int32_t size = readByte(file);
  if (size < 0) return GIF_E_READ;
  if (size != 3) return GIF_E_FORMAT;
  return readExact(file, destination, 3) ? GIF_OK : GIF_E_READ;
}

int32_t colorTableToPalette(const uint8_t* rgb, int32_t count, PaletteEntry* palette) {
  // A palette holds 256 entries; a larger count would write past it.
  count = std::min(count, 256);
  for (int32_t i = 0; i < count; ++i) {
    palette[i].blue = rgb[3 * i + 2];
    palette[i].green = rgb[3 * i + 1];
    palette[i].red = rgb[3 * i];
    palette[i].reserved = 0;
  }
  return GIF_OK;
}

}  // namespace pellgif
