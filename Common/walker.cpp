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

#include "plaintext.h"
#include "state.h"

namespace pellgif {
namespace {

// A page count walks to the trailer or stops at this page.
constexpr int32_t kCountLimit = 32767;
constexpr int32_t kAppIdBytes = 11;  // identifier (8) and authentication code (3)
constexpr uint8_t kLoopAppId[kAppIdBytes] = {'N', 'E', 'T', 'S', 'C', 'A', 'P', 'E', '2', '.', '0'};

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
  GifFileState* s = w.state;
  PlainTextHeader header;
  const int32_t status = readPlainTextHeader(in, &header, s->textHeader);
  if (status != GIF_OK) return status;
  s->left = header.gridLeft;
  s->top = header.gridTop;
  s->width = header.gridWidth;
  s->height = header.gridHeight;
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
    uint8_t loop[3];
    const int32_t status = readLoopSubBlock(in, loop);
    if (status != GIF_OK) return status;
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

// One walk to a page: what it asks for, where it may start from, and what
// it found besides the page.
struct PageWalk {
  int32_t target;  // the page asked for; 1 and below mean the first page
  const FileOptions* options;
  FileInfoRecord* info;
  FileContext* context;  // keeps the state; null: the walk's state is released
  int32_t cachedPage;    // the page at which the context's walk state stands
  bool counted;          // a page count was made before: `total` goes into info
  int32_t total;
  const KernFileStamp* source;  // a fresh state's file stamp, or null
  bool headerValid = false;     // out: the header was found valid
  int32_t pagesMet = 0;         // out: pages read by the block loop
  WalkOptIns optIns = {};       // what the host asked of the walk besides the page
};

// A fresh state for the walk, read from the header on: the context's, or
// a block of the walk's own without a context.
int32_t walkFromHeader(BlockWalk& w, PageWalk& p, int32_t& page) {
  GifFileState* state = nullptr;
  if (p.context) {
    KeptState* kept = ensureKeptState(p.context);
    if (!kept) return GIF_E_NOMEM;
    kept->walk = GifFileState{};
    kept->hasWalk = 1;
    state = &kept->walk;
  } else {
    state = static_cast<GifFileState*>(kernAllocBlock(1, sizeof(GifFileState), GIF_WHERE));
    if (!state) return GIF_E_NOMEM;
  }
  if (p.source) {
    state->source = *p.source;
    state->hasSource = 1;
  }
  w.state = state;
  w.fromStart = true;
  int32_t status = readHeader(w.in, state, p.headerValid);
  if (status == GIF_OK) status = parseBlocks(w, p.context);
  page = w.count;
  return status;
}

// Navigation from the cached state, standing at page p.cachedPage. The
// page asked for is `target` (the options' page number), the same page at
// which the block loop stops; the context's own page number is not
// consulted, so the state can never end up at a page other than the one
// described.
int32_t walkFromCached(BlockWalk& w, const PageWalk& p, int32_t& page) {
  BlockCursor& in = w.in;
  GifFileState* state = w.state;
  const int32_t s = p.cachedPage;
  const int32_t r = std::max(p.target, 1);
  int32_t status = GIF_OK;
  if (s >= 1 && r == s) {
    page = s;  // the cached page itself: no file access
    return GIF_OK;
  }
  if (s >= 1 && r - 1 == s && state->pageEndPos != 0) {
    w.count = s;
    w.comment = state->commentPos;
    in.smallReads = true;
    status = in.seekTo(state->pageEndPos) ? parseBlocks(w, p.context) : GIF_E_READ;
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
    if (status == GIF_OK) status = parseBlocks(w, p.context);
  } else {
    // An earlier page (or no usable cached page number): from the first.
    w.pending = state->firstGcePos;
    w.comment = state->firstCommentPos;
    w.fromStart = true;
    status = in.seekTo(state->firstPagePos) ? parseBlocks(w, p.context) : GIF_E_READ;
  }
  page = w.count;
  return status;
}

// One walk to page p.target, from the context's cached walk state when
// there is one, else from the header. On success the page is described
// and the state kept in the context (or released without one); on
// failure everything the context kept is released and filterData cleared.
int32_t walkToPage(BlockCursor& in, PageWalk& p) {
  FileContext* context = p.context;
  GifFileState* cached = walkStateOf(context);
  BlockWalk w{in, cached, p.target, 0, 0, false, false};
  w.optIns = p.optIns;
  int32_t page = 0;
  const int32_t status = cached ? walkFromCached(w, p, page) : walkFromHeader(w, p, page);
  GifFileState* state = w.state;
  p.pagesMet = w.count;
  // Unless a read failed, the file is left right after the last byte
  // parsed (the page's descriptor or text header, the end byte, the byte
  // found wrong), as when every byte is read on its own.
  if (status != GIF_E_READ && state) in.settleFile();
  if (status == GIF_OK) {
    describePage(state, page, p.options, p.info, p.counted, p.total);
    // Hosts that keep the state know the record's newer fields.
    if (context && (context->flags & GIF_CONTEXT_KEEP_STATE))
      p.info->commentPosition = state->commentPos;
  }
  if (status == GIF_OK && page == 0) {
    // A stream without pages: described, with no page for a state to
    // stand at.
    p.info->imageBytes = 0;
    copyName(p.info->compression, L"");
    if (context) dropKeptState(context);
  }
  if (!context) {
    if (state) kernFreeBlock(state, GIF_WHERE);
  } else if (status != GIF_OK) {
    dropKeptState(context);
  }
  return status;
}

// A context's record that holds what a kept append left: it describes no
// page, so the walk starts afresh.
void dropAppendState(FileContext* context) {
  const KeptState* kept = keptStateOf(context);
  if (kept && (kept->append || kept->encoder)) dropKeptState(context);
}

// Where a walk that failed with `status` stopped: the first byte it could
// not read, or the byte it found wrong (the last one parsed); 0 for a
// file that is not a GIF and for failures that are not the file's.
int32_t walkStop(BlockCursor& in, int32_t status, bool headerValid) {
  if (status == GIF_E_READ) return in.readStop();
  if (status == GIF_E_FORMAT && headerValid) return std::max(in.position() - 1, 0);
  return 0;
}

}  // namespace

int32_t walkStream(int32_t file, FileOptions* options, FileInfoRecord* info, FileContext* context) {
  return walkPage(file, options, info, context, nullptr);
}

int32_t walkPage(int32_t file, FileOptions* options, FileInfoRecord* info, FileContext* context,
                 int32_t* failure, const KernFileStamp* checked) {
  if (failure) *failure = GIF_OK;
  if (!options || !info) return GIF_E_NULLARG;
  const bool tolerant = (options->flags & GIF_OPT_TOLERANT) != 0;
  dropAppendState(context);
  // A kept state goes on only in the file it was read from; any other
  // (another file under the name, the file rewritten, cut or grown) is
  // walked afresh. The stamp is asked before anything is read, so that a
  // handle whose file changed reads it anew.
  KernFileStamp stamp{};
  bool stamped = false;
  if (checked) {
    stamp = *checked;
    stamped = true;
  } else if (context && (context->flags & GIF_CONTEXT_KEEP_STATE)) {
    stamped = kernFileStamp(file, &stamp) == 1;
    dropWalkUnlessFrom(context, stamped ? &stamp : nullptr);
  }
  // The page at which a cached state stands. Taken before the page count,
  // which writes `info`, and `info` may be the very record lastInfo points to.
  const int32_t cachedPage =
      walkStateOf(context) && context->lastInfo ? context->lastInfo->pageNumber : 0;
  BlockCursor in(file);
  bool headerValid = false;
  bool counted = false;
  int32_t total = 0;
  const bool noteStop = context && (context->flags & GIF_CONTEXT_STOP_POSITION);
  if (noteStop) context->stopPosition = 0;
  WalkOptIns optIns;
  optIns.emptyStream = context && (context->flags & GIF_CONTEXT_EMPTY_STREAM);
  if (context && (context->flags & GIF_CONTEXT_COUNT_PAGES)) {
    // A walk of its own, without the context, to the trailer; it describes
    // the last page in `info`, which the walk proper describes again.
    in.wholeFile = true;
    PageWalk count{kCountLimit, options, info, nullptr, 0, false, 0, nullptr};
    count.optIns = optIns;
    BlockMap map;
    if (context->flags & GIF_CONTEXT_BLOCK_MAP) {
      map.blocks = context->blocks;
      map.capacity = context->blocks ? std::max(context->blockCapacity, 0) : 0;
      count.optIns.map = &map;
      // The map covers the whole file: its walk never stops at a page.
      count.target = INT32_MAX;
    }
    const int32_t status = walkToPage(in, count);
    if (count.optIns.map) context->blockCount = map.count;
    if (failure) *failure = status;
    if (status != GIF_OK && noteStop)
      context->stopPosition = walkStop(in, status, count.headerValid);
    if (status == GIF_OK) {
      total = std::min(info->pageNumber, kCountLimit);
    } else if (!(tolerant && count.headerValid)) {
      dropKeptState(context);
      return status;
    }
    // A tolerated failure counts the pages met before the damage; the walk
    // proper still describes the page asked for when it lies before it.
    if (status != GIF_OK) total = std::min(count.pagesMet, kCountLimit);
    counted = true;
    headerValid = true;
  }
  PageWalk walk{options->pageNumber, options, info,  context,
                cachedPage,          counted, total, stamped ? &stamp : nullptr};
  walk.optIns = optIns;
  const int32_t status = walkToPage(in, walk);
  headerValid = headerValid || walk.headerValid;
  if (failure && status != GIF_OK) *failure = status;
  if (status != GIF_OK && noteStop) context->stopPosition = walkStop(in, status, headerValid);
  if (status != GIF_OK && tolerant && headerValid) return GIF_OK;
  return status;
}

void dropWalkUnlessFrom(FileContext* context, const KernFileStamp* stamp) {
  KeptState* kept = keptStateOf(context);
  if (!kept || !kept->hasWalk) return;
  if (stamp && kept->walk.hasSource && sameStamp(*stamp, kept->walk.source)) return;
  kept->hasWalk = 0;
}

bool pageBytesMatch(int32_t file, const GifFileState* s) {
  uint8_t bytes[3 + kTextHeaderBytes];
  if (s->isTextPage) {
    if (!seekTo(file, s->pagePos) || !readExact(file, bytes, sizeof bytes)) return false;
    return bytes[0] == kExtensionIntroducer && bytes[1] == kPlainTextLabel &&
           bytes[2] == kTextHeaderBytes &&
           std::memcmp(bytes + 3, s->textHeader, kTextHeaderBytes) == 0;
  }
  if (!seekTo(file, s->pagePos) || !readExact(file, bytes, 1 + kDescriptorBytes)) return false;
  return bytes[0] == kImageIntroducer && readLe16(bytes + 1) == s->left &&
         readLe16(bytes + 3) == s->top && readLe16(bytes + 5) == s->width &&
         readLe16(bytes + 7) == s->height && bytes[9] == s->imageFlags;
}

int32_t readLoopSubBlock(BlockCursor& in, uint8_t* destination) {
  const int32_t size = in.byte();
  if (size < 0) return GIF_E_READ;
  if (size != 3) return GIF_E_FORMAT;
  if (!in.need(3)) return GIF_E_READ;
  std::memcpy(destination, in.here(), 3);
  in.skip(3);
  return GIF_OK;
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
