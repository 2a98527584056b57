// The GIF stream walker: finds one page of an open GIF file, describes it
// in the host's FileInfoRecord and leaves a GifFileState with the page's
// file positions in the host's FileContext. It reads only introducers,
// labels, descriptors and the fixed first sub-blocks; everything else is
// passed over with seeks. Reading the Graphic Control Extension, the
// colour tables and the image data is the load driver's work, which finds
// them through the positions recorded here.
//
// The stream layout and the cursor are blocks.h's.
#include "walker.h"

#include <algorithm>
#include <cstring>
#include <cwchar>

namespace pellgif {
namespace {

// A page count walks to the trailer or stops at this page.
constexpr int32_t kCountLimit = 32767;
constexpr int32_t kAppIdBytes = 11;  // identifier (8) and authentication code (3)
constexpr uint8_t kLoopAppId[kAppIdBytes] = {'N', 'E', 'T', 'S', 'C', 'A', 'P', 'E', '2', '.', '0'};

void freeState(GifFileState* state) { releaseFileState(state); }

// The host's block map (GIF_CONTEXT_BLOCK_MAP): blocks are written while
// they fit, and every block is counted.
struct BlockMap {
  GifBlock* blocks = nullptr;
  int32_t capacity = 0;
  int32_t count = 0;
  void add(int32_t kind, int32_t first, int32_t end) {
    if (count < capacity) blocks[count] = GifBlock{kind, first, end};
    if (count < INT32_MAX) ++count;
  }
};

// The kind of a block the walk has read whole.
int32_t blockKind(const BlockStart& block, bool looping) {
  if (block.introducer == kImageIntroducer) return GIF_BLOCK_IMAGE;
  switch (block.label) {
    case kPlainTextLabel:
      return GIF_BLOCK_TEXT;
    case kGraphicControlLabel:
      return GIF_BLOCK_GRAPHIC_CONTROL;
    case kCommentLabel:
      return GIF_BLOCK_COMMENT;
    case kApplicationLabel:
      return looping ? GIF_BLOCK_LOOP : GIF_BLOCK_APPLICATION;
    default:
      return GIF_BLOCK_EXTENSION;
  }
}

// What a walk does beyond finding a page, each asked for by the host.
struct WalkOptIns {
  BlockMap* map = nullptr;   // the page count records every block here
  bool emptyStream = false;  // a stream without pages is a file of 0 pages
};

// One walk through the block loop, from wherever navigation put the chunk.
struct BlockWalk {
  BlockCursor& in;
  GifFileState* state;
  int32_t target;       // the page asked for; 1 and below mean the first page
  int32_t count;        // pages read so far (the last one read is `state`'s page)
  int32_t pending;      // size byte of the last Graphic Control since the last page, or 0
  bool fromStart;       // this loop begins at the first page: it may set firstPagePos/firstGcePos
  bool atTrailer;       // the loop ended at the trailer rather than at the page asked for
  int32_t comment = 0;  // first size byte of the last Comment Extension met, or 0
  WalkOptIns optIns = {};
};

// Records the page whose introducer stands at `pagePos`; true when it is
// the page asked for.
bool notePage(BlockWalk& w, int32_t pagePos, int32_t dataPos, int32_t isText) {
  GifFileState* s = w.state;
  s->pagePos = pagePos;
  s->dataPos = dataPos;
  s->gcePos = w.pending;
  s->commentPos = w.comment;
  if (w.count == 0 && w.fromStart) {
    s->firstPagePos = pagePos;
    s->firstGcePos = w.pending;
    s->firstCommentPos = w.comment;
  }
  ++w.count;
  s->isTextPage = isText;
  w.pending = 0;
  return w.count >= w.target;
}

// An image whose descriptor `block` has read: +0 left, +2 top, +4 width,
// +6 height, +8 flags. Sets `found` when this is the page asked for;
// otherwise passes over the rest of the image.
int32_t readImage(BlockWalk& w, const BlockStart& block, bool& found) {
  const uint8_t* d = block.descriptor;
  GifFileState* s = w.state;
  s->left = readLe16(d);
  s->top = readLe16(d + 2);
  s->width = readLe16(d + 4);
  s->height = readLe16(d + 6);
  s->imageFlags = d[8];
  found = notePage(w, block.pos, block.pos + 1 + kDescriptorBytes, 0);
  if (found) return GIF_OK;
  return skipImageRest(w.in, s->imageFlags);
}

// Plain Text after 0x21 0x01: size byte 12, then +0 grid left, +2 top,
// +4 width, +6 height (u16 each), +8 cell width, +9 cell height,
// +10 foreground, +11 background index; then the text sub-blocks.
int32_t readTextPage(BlockWalk& w, bool& found) {
  BlockCursor& in = w.in;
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
int32_t readApplication(BlockWalk& w, bool& looping) {
  BlockCursor& in = w.in;
  looping = false;
  const int32_t size = in.byte();
  if (size < 0) return GIF_E_READ;
  if (size > kAppIdBytes) return GIF_E_FORMAT;
  if (size == 0) return GIF_OK;
  if (!in.need(size)) return GIF_E_READ;
  const uint8_t* id = in.data + in.at;
  looping = size == kAppIdBytes && std::equal(id, id + kAppIdBytes, kLoopAppId);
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
  BlockCursor& in = w.in;
  BlockMap* const map = w.optIns.map;
  for (;;) {
    BlockStart block;
    int32_t status = readBlockStart(in, block);
    if (status != GIF_OK) return status;
    bool found = false;
    if (block.isEnd()) {
      if (map) map->add(GIF_BLOCK_TRAILER, block.pos, block.pos + 1);
      if (w.count == 0 && !w.optIns.emptyStream) return GIF_E_FORMAT;
      if (context) context->totalPages = w.count;
      w.atTrailer = true;
      return GIF_OK;
    }
    bool looping = false;  // an Application Extension that is the looping block
    if (block.introducer == kImageIntroducer) {
      status = readImage(w, block, found);
    } else if (block.label == kPlainTextLabel) {
      status = readTextPage(w, found);
    } else if (block.label == kGraphicControlLabel) {
      w.state->gcePos = 0;
      w.pending = in.position();
      status = in.skipSubBlocks();
    } else if (block.label == kApplicationLabel) {
      status = readApplication(w, looping);
    } else if (block.label == kCommentLabel) {
      w.comment = in.position();
      status = in.skipSubBlocks();
    } else {
      status = in.skipSubBlocks();
    }
    if (status != GIF_OK) return status;
    if (found) return GIF_OK;
    // A page found stops the walk before its end; the map's walk never
    // stops at a page.
    if (map) map->add(blockKind(block, looping), block.pos, in.position());
  }
}

// Reads the header, the screen descriptor and the global colour table into
// a fresh state; the cursor then stands at the first block.
int32_t readHeader(BlockCursor& in, GifFileState* s, bool& headerValid) {
  StreamHeader header;
  const int32_t status = readStreamHeader(in, header, &headerValid);
  const uint8_t* h = header.bytes;
  if (headerValid) {
    std::copy(h, h + 6, s->signature);
    s->screenWidth = readLe16(h + 6);
    s->screenHeight = readLe16(h + 8);
    s->screenFlags = h[10];
    s->backgroundIndex = h[11];
    s->aspectRatio = h[12];
  }
  if (status == GIF_OK) colorTableToPalette(header.table, header.tableBytes / 3, s->globalPalette);
  return status;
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
int32_t walkToPage(BlockCursor& in, int32_t target, const FileOptions* options,
                   FileInfoRecord* info, FileContext* context, int32_t cachedPage, bool counted,
                   int32_t total, bool& headerValid, int32_t& pagesMet,
                   const WalkOptIns& optIns = {}) {
  GifFileState* state = context ? static_cast<GifFileState*>(context->filterData) : nullptr;
  BlockWalk w{in, state, target, 0, 0, false, false};
  w.optIns = optIns;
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
      w.comment = state->commentPos;
      in.smallReads = true;
      status = in.seekTo(state->pageEndPos) ? parseBlocks(w, context) : GIF_E_READ;
      page = w.count;
    } else if (s >= 1 && r > s) {
      // Goes on from page s: its descriptor (or text header) is in the
      // state already, so the walk passes over the rest of it from dataPos
      // and reads on from there, as if it had read the page again.
      w.count = s;
      w.comment = state->commentPos;
      in.smallReads = true;
      if (!in.seekTo(state->dataPos))
        status = GIF_E_READ;
      else if (state->isTextPage)
        status = in.skipSubBlocks();
      else
        status = skipImageRest(in, state->imageFlags);
      if (status == GIF_OK) status = parseBlocks(w, context);
      page = w.count;
    } else {
      // An earlier page (or no usable cached page number): from the first.
      w.pending = state->firstGcePos;
      w.comment = state->firstCommentPos;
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
  // Hosts that keep the state know the record's newer fields.
  if (context && (context->flags & GIF_CONTEXT_KEEP_STATE))
    info->commentPosition = state->commentPos;
  if (page == 0) {
    // A stream without pages: described, with no page for a state to
    // stand at.
    info->imageBytes = 0;
    copyName(info->compression, L"");
    freeState(state);
    if (context) context->filterData = nullptr;
    return GIF_OK;
  }
  if (context)
    context->filterData = state;
  else
    freeState(state);
  return GIF_OK;
}

}  // namespace

int32_t walkStream(int32_t file, FileOptions* options, FileInfoRecord* info, FileContext* context) {
  return walkPage(file, options, info, context, nullptr);
}

int32_t walkPage(int32_t file, FileOptions* options, FileInfoRecord* info, FileContext* context,
                 int32_t* failure) {
  if (failure) *failure = GIF_OK;
  if (!options || !info) return GIF_E_NULLARG;
  const bool tolerant = (options->flags & GIF_OPT_TOLERANT) != 0;
  // A kept append's state records no page: the walk starts afresh.
  if (context && context->filterData &&
      static_cast<GifFileState*>(context->filterData)->kept.forAppend) {
    releaseFileState(static_cast<GifFileState*>(context->filterData));
    context->filterData = nullptr;
  }
  // The page at which a cached state stands. Taken before the page count,
  // which writes `info`, and `info` may be the very record lastInfo points to.
  const int32_t cachedPage =
      context && context->filterData && context->lastInfo ? context->lastInfo->pageNumber : 0;
  BlockCursor in(file);
  bool headerValid = false;
  bool counted = false;
  int32_t total = 0;
  WalkOptIns optIns;
  optIns.emptyStream = context && (context->flags & GIF_CONTEXT_EMPTY_STREAM);
  if (context && (context->flags & GIF_CONTEXT_COUNT_PAGES)) {
    // A walk of its own, without the context, to the trailer; it describes
    // the last page in `info`, which the walk proper describes again.
    bool countHeaderValid = false;
    int32_t pagesMet = 0;
    in.wholeFile = true;
    BlockMap map;
    WalkOptIns countOptIns = optIns;
    if (context->flags & GIF_CONTEXT_BLOCK_MAP) {
      map.blocks = context->blocks;
      map.capacity = context->blocks ? std::max(context->blockCapacity, 0) : 0;
      countOptIns.map = &map;
    }
    // The map covers the whole file: its walk never stops at a page.
    const int32_t limit = countOptIns.map ? INT32_MAX : kCountLimit;
    const int32_t status = walkToPage(in, limit, options, info, nullptr, 0, false, 0,
                                      countHeaderValid, pagesMet, countOptIns);
    if (countOptIns.map) context->blockCount = map.count;
    if (failure) *failure = status;
    if (status == GIF_OK) {
      total = std::min(info->pageNumber, kCountLimit);
    } else if (!(tolerant && countHeaderValid)) {
      freeState(static_cast<GifFileState*>(context->filterData));
      context->filterData = nullptr;
      return status;
    }
    // A tolerated failure counts the pages met before the damage; the walk
    // proper still describes the page asked for when it lies before it.
    if (status != GIF_OK) total = std::min(pagesMet, kCountLimit);
    counted = true;
    headerValid = true;
  }
  int32_t pagesMet = 0;
  const int32_t status = walkToPage(in, options->pageNumber, options, info, context, cachedPage,
                                    counted, total, headerValid, pagesMet, optIns);
  if (failure && status != GIF_OK) *failure = status;
  if (status != GIF_OK && tolerant && headerValid) return GIF_OK;
  return status;
}

void releaseFileState(GifFileState* state) {
  if (!state) return;
  KeptFile& k = state->kept;
  if (k.hasFile) kernCloseFile(k.file);
  if (k.name) kernFree(k.name, GIF_WHERE);
  if (k.line) kernFree(k.line, GIF_WHERE);
  if (k.decodeTables) kernFree(k.decodeTables, GIF_WHERE);
  if (k.encodeHash) kernFree(k.encodeHash, GIF_WHERE);
  if (k.encodeStrings) kernFree(k.encodeStrings, GIF_WHERE);
  kernFreeBlock(state, GIF_WHERE);
}

bool keptNameIs(const KeptFile& kept, const wchar_t* name) {
  return kept.name && name && std::wcscmp(kept.name, name) == 0;
}

bool keepName(KeptFile& kept, const wchar_t* name) {
  if (keptNameIs(kept, name)) return true;
  if (kept.name) kernFree(kept.name, GIF_WHERE);
  kept.name = nullptr;
  const size_t chars = std::wcslen(name) + 1;
  if (chars > UINT32_MAX / sizeof(wchar_t)) return false;
  kept.name = static_cast<wchar_t*>(kernAlloc(uint32_t(chars * sizeof(wchar_t)), 1, GIF_WHERE));
  if (!kept.name) return false;
  std::wmemcpy(kept.name, name, chars);
  return true;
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
