// The load driver: the body of fltLoad (see load.h). It owns the order of
// a load and the release of everything it takes: the file, the line
// buffer, the decoder's code table and pixel stack, the bitmap storage of
// an interlaced image that is replayed top to bottom, and the
// GifFileState (freed after an image page, kept after a text page). The
// walker finds the page, the LZW decoder turns the data into lines, and
// the Plain Text renderer draws text pages.
#include "load.h"

#include <algorithm>
#include <cstring>

#include "lzw_decode.h"
#include "plaintext.h"
#include "walker.h"

namespace pellgif {
namespace {

constexpr int32_t kMaxBitmapWidth = 65535;   // the widest page a GIF can hold
constexpr int32_t kMaxBitmapHeight = 65535;  // and the tallest
constexpr int32_t kMaxBitsPerPixel = 32;     // beyond 8: one index byte per pixel
constexpr uint8_t kGceTransparent = 0x01;
constexpr uint8_t kGceUserInput = 0x02;
constexpr int32_t kGceBlockSize = 4;
// Bytes after the line buffer's room that the decoder may write zeros to.
constexpr uint32_t kLineSlack = 8;

// Bitmap storage that collects the rows of an interlaced image for a host
// that wants them top to bottom. Released when the load ends; replayed
// first only when every line was decoded and handed on.
struct BitmapStorage {
  BitmapRecord* bitmap = nullptr;  // set while the storage is held and accessed
  bool replay = false;             // the lines are complete: deliver them
};

// A state the load walked for a request without a context: freed when
// the load ends.
struct LocalState {
  FileContext context{};
  ~LocalState() { dropKeptState(&context); }
};

void releaseState(FileContext* context) { dropKeptState(context); }

// The load's part of a kept context's record, made when it has none.
KeptLoad* keptLoadFor(FileContext* context) {
  KeptState* state = ensureKeptState(context);
  if (!state) return nullptr;
  if (!state->load)
    state->load = static_cast<KeptLoad*>(kernAllocBlock(1, sizeof(KeptLoad), GIF_WHERE));
  return state->load;
}

// True when the context's cached state stands at the page this load asks
// for (0 and below mean the first page).
bool stateStandsAtPage(const FileContext* context, const FileOptions* options) {
  int32_t asked = std::max(options->pageNumber, 1);
  return context->lastInfo && context->lastInfo->pageNumber == asked;
}

void setPalette(const GifFileState* state, int32_t bitsPerPixel, PaletteEntry* palette,
                int32_t* count, const uint8_t* localTable) {
  if (state->imageFlags & kColorTableFlag) {
    *count = 2 << (state->imageFlags & 7);
    std::memset(palette, 0, 256 * sizeof(PaletteEntry));
    colorTableToPalette(localTable, *count, palette);
  } else if (state->screenFlags & kColorTableFlag) {
    *count = 2 << (state->screenFlags & 7);
    std::memcpy(palette, state->globalPalette, 256 * sizeof(PaletteEntry));
  } else {
    // A grey ramp from black to white over 2^bitsPerPixel entries.
    *count = 1 << bitsPerPixel;
    std::memset(palette, 0, 256 * sizeof(PaletteEntry));
    for (int32_t i = 0; i < *count; ++i) {
      uint8_t g = uint8_t(i * 255 / (*count - 1));
      palette[i] = PaletteEntry{g, g, g, 0};
    }
  }
}

// Hands one line on: into the bitmap's storage, or to the row callback.
// The callback's result, GIF_OK for a stored line.
[[gnu::always_inline]] inline int32_t handOn(const LoadRequest& rq, uint8_t* line, int32_t putBytes,
                                             bool collect, int32_t rowCounter, int32_t& countdown) {
  BitmapRecord* bm = rq.bitmap;
  if (packLine(line, bm->width, bm->bitsPerPixel)) {
    // The bytes after the packed pixels, up to the row's length, still
    // hold unpacked indices: a row hands on 0 there.
    const int32_t packed = packedBytes(bm->width, bm->bitsPerPixel);
    if (putBytes > packed) std::memset(line + packed, 0, size_t(putBytes - packed));
  }
  if (collect) {
    kernPutBitmapRow(bm, line, rowCounter, putBytes);
    return GIF_OK;
  }
  const int32_t flags =
      GIF_ROW_ALWAYS | (rowCounter == 0 ? GIF_ROW_FIRST : 0) | (countdown == 0 ? GIF_ROW_LAST : 0);
  --countdown;
  return rq.rowCallback(rq.info, bm, line, flags, rowCounter, 1, rq.userData);
}

// Decodes the lines of an image page and hands them on. `rowCounter` is
// the row of the next line (for the tolerant option). With
// `partialLast`, a line that the data ends inside goes out with the
// pixels it has (the rest 0) before the decoder's failure is returned.
int32_t decodeLines(const LoadRequest& rq, BlockCursor& in, LzwDecoder* decoder,
                    LzwDecodeTables* tables, uint8_t* line, int32_t putBytes, bool interlaced,
                    bool collect, bool partialLast, int32_t& rowCounter) {
  BitmapRecord* bm = rq.bitmap;
  const int32_t width = bm->width;
  const int32_t height = bm->height;
  int32_t countdown = height - 1;
  int32_t pass = 1;
  int32_t status = GIF_OK;
  // One line per pass; the loop ends after the last row (or the fourth
  // interlace pass), at a decoder failure or at a callback that stops.
  for (;;) {
    int32_t decoded = lzwDecodeLine(decoder, tables, in, line, width);
    if (decoded < 0) {
      if (partialLast && decoder->linePixels > 0) {
        (void)handOn(rq, line, putBytes, collect, rowCounter, countdown);
        ++rowCounter;
      }
      return decoded;
    }
    status = handOn(rq, line, putBytes, collect, rowCounter, countdown);
    // 2 lets an interlaced load go on (its status stays 2 unless a later
    // row returns 1); it stops a sequential one like any other value.
    if (!collect && status != 1 && !(status == 2 && interlaced)) return status;
    if (!interlaced) {
      if (++rowCounter >= height) return status;
      continue;
    }
    rowCounter += pass <= 2 ? 8 : pass == 3 ? 4 : 2;
    while (rowCounter >= height) {
      if (++pass > 4) return status;
      rowCounter = pass == 2 ? 4 : pass == 3 ? 2 : 1;
    }
  }
}

// The buffers of an image load: the line buffer and the decoder's
// tables. A load that keeps its state takes them from the state
// (allocating them there once), any other load for itself.
struct DecodeBuffers {
  BlockGuard ownLine, ownTables;
  uint8_t* line = nullptr;
  LzwDecodeTables* tables = nullptr;
};

// Takes the buffers; false when one cannot be allocated (GIF_E_NOMEM).
// The line holds `lineBytes`; the line is allocated first, and a failure
// of the tables is reported only after the minimum code size has been
// checked.
bool takeLine(DecodeBuffers& b, KeptLoad* kept, uint32_t lineBytes) {
  if (kept) {
    if (!kept->line || kept->lineBytes < lineBytes) {
      if (kept->line) kernFree(kept->line, GIF_WHERE);
      kept->lineBytes = 0;
      kept->line = static_cast<uint8_t*>(kernAlloc(lineBytes, 1, GIF_WHERE));
      if (!kept->line) return false;
      kept->lineBytes = lineBytes;
    }
    b.line = kept->line;
    return true;
  }
  b.ownLine.reset(kernAlloc(lineBytes, 1, GIF_WHERE));
  b.line = b.ownLine.get();
  return b.line != nullptr;
}

bool takeTables(DecodeBuffers& b, KeptLoad* kept) {
  if (kept) {
    if (!kept->decodeTables) {
      kept->decodeTables = kernAllocLarge(kLzwDecodeTablesBytes, 1, GIF_WHERE);
      kept->decodeRoots = 0;
    }
    b.tables = static_cast<LzwDecodeTables*>(kept->decodeTables);
    return b.tables != nullptr;
  }
  b.ownTables.reset(kernAllocLarge(kLzwDecodeTablesBytes, 1, GIF_WHERE));
  b.tables = b.ownTables.get<LzwDecodeTables>();
  return b.tables != nullptr;
}

// Opens the file for a load, or takes the one a kept load holds when the
// name still names it. Through a kept context the walk's positions are
// used only in the file they were read from, whose bytes at the page
// still read as the walk read them: otherwise the page is found afresh.
// -1 when the file cannot be opened; `openedHere` receives the handle
// when this load opened it or took it from the kept load (the caller
// closes it or hands it on), else -1.
// `stamp` points to the file's stamp (held in `stampHeld`) when the OS
// gave it, so that the walk need not ask again; else it stays null.
int32_t openForLoad(const LoadRequest& rq, FileContext* context, bool keep, int32_t& openedHere,
                    bool& tookKept, KernFileStamp& stampHeld, const KernFileStamp*& stamp) {
  openedHere = -1;
  tookKept = false;
  if (!keep) {
    openedHere = kernOpenFile(rq.fileName, KERN_OPEN_READ, KERN_PERM_READ);
    return openedHere;
  }
  // What a kept append left describes no page.
  const KeptState* kept = keptStateOf(context);
  if (kept && (kept->append || kept->encoder)) dropKeptState(context);
  KeptLoad* load = keptStateOf(context) ? keptStateOf(context)->load : nullptr;
  int32_t file = load ? checkKeptFile(load->source, rq.fileName, &stampHeld) : -1;
  bool stamped = file != -1;
  // The load holds the kept handle itself until its walk has found the
  // page (takeKeptLoad hands it back): a walk that fails releases the
  // kept state, which would otherwise close the handle while the walk
  // still asks it where reading stopped, and a closed handle's number
  // may already name a file another thread opened.
  if (file != -1) openedHere = releaseKeptHandle(load->source);
  tookKept = file != -1;
  if (file == -1) {
    openedHere = kernOpenFile(rq.fileName, KERN_OPEN_READ, KERN_PERM_READ);
    if (openedHere == -1) return -1;
    file = openedHere;
    stamped = kernFileStamp(file, &stampHeld) == 1;
  }
  stamp = stamped ? &stampHeld : nullptr;
  dropWalkUnlessFrom(context, stamp);
  if (const GifFileState* walk = walkStateOf(context); walk && !pageBytesMatch(file, walk))
    dropWalkUnlessFrom(context, nullptr);
  return file;
}

// What the steps of one load share, from the open to the close.
struct PageLoad {
  PageLoad(LoadRequest& r, BitmapStorage& s, int32_t& rows, int32_t& stop)
      : rq(r), storage(s), rowCounter(rows), stopPos(stop) {}
  LoadRequest& rq;
  BitmapStorage& storage;
  int32_t& rowCounter;
  int32_t& stopPos;  // where reading stopped in a damaged file, 0 otherwise
  bool keep = false;
  LocalState local;
  FileContext* context = nullptr;
  int32_t file = -1;
  bool tookKept = false;                 // `file` is the handle the kept load held
  const KernFileStamp* stamp = nullptr;  // the file's stamp, asked once for the load
  GifFileState* state = nullptr;
  KeptLoad* kept = nullptr;
  uint8_t gce[4] = {0, 0, 0, 0};  // packed byte, delay (u16), transparent index
  uint8_t localTable[768];
};

// A failure of the file's bytes: notes where reading stopped. `at` is the
// byte found wrong; a failed read stops at the first byte not read.
int32_t failAt(PageLoad& l, BlockCursor& in, int32_t status, int32_t at = -1) {
  if (status == GIF_E_READ)
    l.stopPos = in.readStop();
  else if (at >= 0)
    l.stopPos = at;
  return status;
}

// Makes the context's state stand at the page asked for: from the state
// it holds, by the walker, or afresh. Sets l.state; a tolerated failure of
// the walk is the load's status.
int32_t findPageState(PageLoad& l) {
  LoadRequest& rq = l.rq;
  FileContext* context = l.context;
  if (walkStateOf(context) && !stateStandsAtPage(context, rq.options)) {
    if (l.keep && context->lastInfo) {
      // Navigation from the kept state to the page asked for, without a
      // page count: it reads only the bytes between the two pages. A
      // failure releases the state (and the file it held).
      const uint32_t flags = context->flags;
      context->flags &= ~GIF_CONTEXT_COUNT_PAGES;
      int32_t failure = GIF_OK;
      const int32_t status = walkPage(l.file, rq.options, rq.info, context, &failure, l.stamp);
      context->flags = flags;
      if (status != GIF_OK) return status;
      if (!walkStateOf(context)) return failure != GIF_OK ? failure : GIF_E_FORMAT;
      context->lastInfo = rq.info;
    } else if (l.keep) {
      dropWalkUnlessFrom(context, nullptr);
    } else {
      releaseState(context);
    }
  }
  if (!walkStateOf(context)) {
    if (context == &l.local.context) {
      l.local.context.pageNumber = rq.options->pageNumber;
      l.local.context.lastInfo = rq.info;
    }
    int32_t failure = GIF_OK;
    const int32_t status = walkPage(l.file, rq.options, rq.info, context, &failure, l.stamp);
    if (status != GIF_OK) return status;
    // A tolerated failure leaves no state to load from: the failure is
    // the load's status.
    if (!walkStateOf(context)) return failure != GIF_OK ? failure : GIF_E_FORMAT;
    // The state now stands at the page rq.info describes.
    context->lastInfo = rq.info;
  }
  l.state = walkStateOf(context);
  return GIF_OK;
}

// A load that keeps its state takes the load's part of the kept record
// and hands it the file it opened.
int32_t takeKeptLoad(PageLoad& l, FileGuard& opened) {
  l.kept = keptLoadFor(l.context);
  if (!l.kept) return GIF_E_NOMEM;
  if (!opened.ok()) return GIF_OK;
  // The kept load the handle was taken from still holds its name, which
  // named this file: the handle goes back as it came.
  if (l.tookKept && l.kept->source.name && l.kept->source.file == 0) {
    l.kept->source.file = opened.release();
    return GIF_OK;
  }
  if (!keepFile(l.kept->source, l.rq.fileName, opened.release())) return GIF_E_NOMEM;
  return GIF_OK;
}

// Graphic Control Extension: transparency, user input, delay, disposal.
int32_t applyGraphicControl(PageLoad& l, BlockCursor& in) {
  const GifFileState* state = l.state;
  if (state->gcePos == 0) return GIF_OK;
  if (!in.seekTo(state->gcePos)) return failAt(l, in, GIF_E_READ);
  // The size byte and the block, and when the descriptor follows close
  // behind, everything up to the first data sub-block's size byte in the
  // same read.
  const int32_t toData = state->dataPos - state->gcePos;
  in.expect(toData > 0 && toData <= 64 ? toData + flaggedTableBytes(state->imageFlags) + 2
                                       : 1 + kGceBlockSize);
  const int32_t status = readGraphicControl(in, l.gce);
  if (status != GIF_OK) return failAt(l, in, status, state->gcePos);
  const uint8_t* gce = l.gce;
  BitmapRecord* bm = l.rq.bitmap;
  bm->flags = (bm->flags & ~(KERN_BITMAP_TRANSPARENT | KERN_BITMAP_USER_INPUT)) |
              ((gce[0] & kGceTransparent) ? KERN_BITMAP_TRANSPARENT : 0) |
              ((gce[0] & kGceUserInput) ? KERN_BITMAP_USER_INPUT : 0);
  bm->transparentColor = KERN_COLOR_INDEX(gce[3]);
  bm->delay = int32_t(readLe16(gce + 1)) * 10;
  bm->disposal = (gce[0] >> 2) & 7;
  return GIF_OK;
}

// From the page's data position: its local colour table, when it has one.
int32_t readLocalTable(PageLoad& l, BlockCursor& in) {
  const GifFileState* state = l.state;
  if (!in.seekTo(state->dataPos)) return failAt(l, in, GIF_E_READ);
  const int32_t bytes = flaggedTableBytes(state->imageFlags);
  // The table, the minimum code size and the first data sub-block's size
  // byte (for a text page its first size byte).
  in.expect(bytes + 2);
  if (bytes == 0) return GIF_OK;
  if (!in.need(bytes)) return failAt(l, in, GIF_E_READ);
  std::memcpy(l.localTable, in.here(), size_t(bytes));
  in.skip(bytes);
  return GIF_OK;
}

// The page's palette and what the bitmap learns of the page before its
// rows; takes the storage that collects an interlaced page's rows.
int32_t prepareBitmap(PageLoad& l, bool interlaced) {
  const GifFileState* state = l.state;
  BitmapRecord* bm = l.rq.bitmap;
  // The grey ramp that stands in for missing colour tables has
  // 2^bitsPerPixel entries, so it exists for 1 to 8 bits per pixel only.
  if (!((state->imageFlags | state->screenFlags) & kColorTableFlag) && bm->bitsPerPixel > 8)
    return GIF_E_FORMAT;
  PaletteEntry palette[256];
  int32_t colorCount = 0;
  setPalette(state, bm->bitsPerPixel, palette, &colorCount, l.localTable);

  // A bitmap without rows gets no lines, so it needs no storage either;
  // nor does one without columns, whose empty rows go out top to bottom.
  const bool collect = interlaced && !l.rq.anyRowOrder && bm->height > 0 && bm->width > 0;
  if (collect) {
    int32_t status = kernAllocBitmapData(bm, 1, GIF_WHERE);
    if (status != GIF_OK) return status;
    kernAccessBitmap(bm);
    l.storage.bitmap = bm;
  }

  // The transparent index stays what the file says, even at or beyond
  // the palette's colours: moving it would make the pixels of the index
  // it moved to transparent. Only pixels of that very index (possible
  // when the code size is larger than the table) are transparent.
  bm->colorCount = colorCount;
  // Positions are unsigned 16-bit numbers.
  bm->left = state->left;
  bm->top = state->top;
  kernSetBitmapPalette(bm, palette, colorCount);
  bm->rowOrder = KERN_ROWS_TOP_DOWN;
  bm->orderFlags = 0;
  return GIF_OK;
}

// A text page; `in` stands at the text's first sub-block. The page's end
// is recorded only once the text has been read through its terminator,
// which a successful rendering guarantees.
int32_t loadTextPage(PageLoad& l, BlockCursor& in) {
  PlainTextHeader header = plainTextHeaderFromBytes(l.state->textHeader);
  const int32_t status = renderPlainText(&l.rq, in, &header);
  if (status == GIF_OK) {
    const int32_t end = in.position();
    if (end > 0) l.state->pageEndPos = end;
  } else if (status == GIF_E_FORMAT) {
    l.stopPos = l.state->dataPos - kTextHeaderBytes;  // a grid too large to render
  } else {
    (void)failAt(l, in, status);
  }
  return status;
}

// An image page; `in` stands at its minimum code size byte.
int32_t loadImagePage(PageLoad& l, BlockCursor& in, bool interlaced) {
  LoadRequest& rq = l.rq;
  BitmapRecord* bm = rq.bitmap;
  GifFileState* state = l.state;
  if (bm->height == 0) {
    if (!l.keep) releaseState(l.context);
    return GIF_OK;
  }

  const int32_t codeSizePos = in.position();
  const int32_t minCodeSize = in.byte();
  if (minCodeSize < 0) return failAt(l, in, GIF_E_READ);
  // Room for a line of either width at up to 4 bytes per pixel, and the
  // decoder's slack after it; cleared whole so that no pixel the data
  // leaves unwritten carries heap bytes.
  const uint32_t lineBytes =
      4u * uint32_t(std::max({int32_t(int16_t(state->width)), bm->width, int32_t(1)}));
  DecodeBuffers buffers;
  if (!takeLine(buffers, l.kept, lineBytes + kLineSlack)) return GIF_E_NOMEM;
  std::memset(buffers.line, 0, lineBytes + kLineSlack);
  if (minCodeSize > kLzwMaxMinCodeSize) return failAt(l, in, GIF_E_FORMAT, codeSizePos);
  // The decoder's tables need no clearing: it writes what it reads, so a
  // kept state's tables serve every page as they are.
  if (!takeTables(buffers, l.kept)) return GIF_E_NOMEM;

  LzwDecoder decoder;
  (void)lzwInitDecoder(&decoder, minCodeSize, buffers.tables,
                       l.kept ? &l.kept->decodeRoots : nullptr);
  // The slack lies past both widths, so it is never part of a row.
  decoder.lineSlack = kLineSlack;
  // A tolerant load decodes a page cut short to its last byte.
  const bool tolerant = (rq.options->flags & GIF_OPT_TOLERANT) != 0;
  decoder.takeShortBlock = tolerant;

  const bool collect = l.storage.bitmap != nullptr;
  const int32_t putBytes = std::clamp(bm->bytesPerLine, 0, int32_t(lineBytes));
  // Empty rows of an interlaced page go out in row order like a
  // sequential page's (no pixel is decoded for them).
  const bool passOrder = interlaced && bm->width > 0;
  const int32_t status = decodeLines(rq, in, &decoder, buffers.tables, buffers.line, putBytes,
                                     passOrder, collect, tolerant, l.rowCounter);
  if (status == GIF_E_READ || status == GIF_E_FORMAT || status == GIF_E_LZW)
    l.stopPos = std::max(decoder.stopPos, 0);
  const bool atEnd = decoder.terminatorSeen || in.skipSubBlocks() == GIF_OK;
  l.storage.replay = true;
  if (!l.keep) {
    releaseState(l.context);
  } else if (atEnd) {
    // The kept state stands right after the page, as after a text page:
    // the next page is found from here.
    const int32_t end = in.position();
    if (end > 0) state->pageEndPos = end;
  }
  return status;
}

// Everything of a load that needs the open file: from the open to the
// close. The bitmap storage it takes is handed back in `storage`.
int32_t loadFromFile(LoadRequest& rq, BitmapStorage& storage, int32_t& rowCounter,
                     int32_t& stopPos) {
  PageLoad l(rq, storage, rowCounter, stopPos);
  l.keep = rq.context && (rq.context->flags & GIF_CONTEXT_KEEP_STATE);
  l.context = rq.context ? rq.context : &l.local.context;
  int32_t openedHere = -1;
  KernFileStamp stampHeld{};
  l.file = openForLoad(rq, l.context, l.keep, openedHere, l.tookKept, stampHeld, l.stamp);
  FileGuard opened(openedHere);
  if (l.file == -1) return GIF_E_OPEN;

  int32_t status = findPageState(l);
  if (status == GIF_OK && l.keep) status = takeKeptLoad(l, opened);
  if (status != GIF_OK) return status;

  // Every byte of the page from here on comes through the cursor.
  BlockCursor in(l.file);
  in.growingReads = true;
  status = applyGraphicControl(l, in);
  if (status == GIF_OK) status = readLocalTable(l, in);
  const bool isText = l.state->isTextPage != 0;
  const bool interlaced = !isText && (l.state->imageFlags & kInterlaceFlag);
  if (status == GIF_OK) status = prepareBitmap(l, interlaced);
  if (status != GIF_OK) return status;
  return isText ? loadTextPage(l, in) : loadImagePage(l, in, interlaced);
}

}  // namespace

void releaseKeptLoad(KeptLoad* load) {
  if (!load) return;
  releaseKeptFile(load->source);
  if (load->line) kernFree(load->line, GIF_WHERE);
  if (load->decodeTables) kernFree(load->decodeTables, GIF_WHERE);
  kernFreeBlock(load, GIF_WHERE);
}

int32_t readGraphicControl(BlockCursor& in, uint8_t* destination) {
  const int32_t size = in.byte();
  if (size < 0) return GIF_E_READ;
  if (size != kGceBlockSize) return GIF_E_FORMAT;
  if (!in.need(kGceBlockSize)) return GIF_E_READ;
  std::memcpy(destination, in.here(), kGceBlockSize);
  in.skip(kGceBlockSize);
  return GIF_OK;
}

int32_t replayBitmapRows(BitmapRecord* bitmap, FileInfoRecord* info, GifRowCallback callback,
                         uintptr_t userData) {
  // The buffer holds a stored row and never less than one packed row, so
  // the callback can read a whole row whatever bytesPerLine says.
  const int32_t stored = std::max(bitmap->bytesPerLine, 0);
  const int64_t packed =
      (int64_t(std::max(bitmap->width, 0)) *
           (bitmap->bitsPerPixel >= 1 && bitmap->bitsPerPixel <= 7 ? bitmap->bitsPerPixel : 8) +
       7) /
      8;
  const int64_t bytes = std::max<int64_t>({int64_t(stored), packed, 1});
  if (bytes > INT32_MAX) return GIF_E_NOMEM;
  BlockGuard row(kernAlloc(uint32_t(bytes), 1, GIF_WHERE));
  if (!row) return GIF_E_NOMEM;
  std::memset(row.get(), 0, size_t(bytes));
  kernAccessBitmap(bitmap);
  int32_t result = GIF_OK;
  for (int32_t r = 0; r < bitmap->height; ++r) {
    kernGetBitmapRow(bitmap, row.get(), r, stored);
    int32_t flags = GIF_ROW_ALWAYS | (r == 0 ? GIF_ROW_FIRST : 0) |
                    (r == bitmap->height - 1 ? GIF_ROW_LAST : 0);
    result = callback(info, bitmap, row.get(), flags, r, 1, userData);
    if (result != 1) break;
  }
  kernReleaseBitmap(bitmap);
  return result;
}

int32_t packedBytes(int32_t pixels, int32_t bitsPerPixel) {
  if (bitsPerPixel < 1 || bitsPerPixel > 7) return std::max(pixels, 0);
  return int32_t((int64_t(std::max(pixels, 0)) * bitsPerPixel + 7) / 8);
}

bool packLine(uint8_t* line, int32_t pixels, int32_t bitsPerPixel) {
  if (bitsPerPixel < 1 || bitsPerPixel > 7 || pixels <= 0) return false;
  const uint32_t mask = (1u << bitsPerPixel) - 1;
  // Bits gather in `acc` and leave as whole bytes; byte k is written only
  // after pixel k has been read, so the packing can run in place.
  uint32_t acc = 0;
  int32_t bits = 0;
  uint8_t* out = line;
  for (int32_t i = 0; i < pixels; ++i) {
    acc = (acc << bitsPerPixel) | (line[i] & mask);
    bits += bitsPerPixel;
    if (bits >= 8) {
      bits -= 8;
      *out++ = uint8_t(acc >> bits);
    }
  }
  if (bits > 0) *out = uint8_t(acc << (8 - bits));
  return true;
}

int32_t runLoad(LoadRequest& rq) {
  if (!rq.bitmap || !rq.info || !rq.options || !rq.rowCallback) return GIF_E_NULLARG;
  // Rows are packed at 1 to 7 bits per pixel and hold one index byte per
  // pixel at deeper depths; no GIF page is wider or taller than 65535.
  const BitmapRecord* bm = rq.bitmap;
  if (bm->bitsPerPixel < 1 || bm->bitsPerPixel > kMaxBitsPerPixel || bm->width < 0 ||
      bm->width > kMaxBitmapWidth || bm->height < 0 || bm->height > kMaxBitmapHeight)
    return GIF_E_FORMAT;

  BitmapStorage storage;
  int32_t rowCounter = 0;
  int32_t stopPos = 0;
  const bool noteStop = rq.context && (rq.context->flags & GIF_CONTEXT_STOP_POSITION);
  if (noteStop) rq.context->stopPosition = 0;
  int32_t status = loadFromFile(rq, storage, rowCounter, stopPos);
  // The walk inside the load notes where it stopped itself.
  if (noteStop && stopPos != 0) rq.context->stopPosition = stopPos;
  const bool tolerated = (rq.options->flags & GIF_OPT_TOLERANT) && rowCounter > 0;
  if (storage.bitmap) {
    kernReleaseBitmap(storage.bitmap);
    // A tolerated page cut short hands on the rows it has, and the rows
    // its data did not reach as 0.
    if (storage.replay && (status == GIF_OK || tolerated))
      status = replayBitmapRows(storage.bitmap, rq.info, rq.rowCallback, rq.userData);
    kernFreeBitmap(storage.bitmap, GIF_WHERE);
  }
  if (tolerated) status = GIF_OK;
  return status;
}

}  // namespace pellgif
