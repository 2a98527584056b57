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

// Decodes the lines of an image page and hands them on. `rowCounter` is
// the row of the next line (for the tolerant option).
int32_t decodeLines(const LoadRequest& rq, int32_t file, LzwDecoder* decoder,
                    LzwDecodeTables* tables, uint8_t* line, int32_t putBytes, bool interlaced,
                    bool collect, int32_t& rowCounter) {
  BitmapRecord* bm = rq.bitmap;
  const int32_t width = bm->width;
  const int32_t height = bm->height;
  int32_t countdown = height - 1;
  int32_t pass = 1;
  int32_t status = GIF_OK;
  // One line per pass; the loop ends after the last row (or the fourth
  // interlace pass), at a decoder failure or at a callback that stops.
  for (;;) {
    int32_t decoded = lzwDecodeLine(decoder, tables, file, line, width);
    if (decoded < 0) return decoded;
    if (packLine(line, width, bm->bitsPerPixel)) {
      // The bytes after the packed pixels, up to the row's length, still
      // hold unpacked indices: a row hands on 0 there.
      const int32_t packed = packedBytes(width, bm->bitsPerPixel);
      if (putBytes > packed) std::memset(line + packed, 0, size_t(putBytes - packed));
    }
    if (collect) {
      kernPutBitmapRow(bm, line, rowCounter, putBytes);
      status = GIF_OK;
    } else {
      int32_t flags = GIF_ROW_ALWAYS | (rowCounter == 0 ? GIF_ROW_FIRST : 0) |
                      (countdown == 0 ? GIF_ROW_LAST : 0);
      status = rq.rowCallback(rq.info, bm, line, flags, rowCounter, 1, rq.userData);
      --countdown;
      // 2 lets an interlaced load go on (its status stays 2 unless a later
      // row returns 1); it stops a sequential one like any other value.
      if (status != 1 && !(status == 2 && interlaced)) return status;
    }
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
// when this load opened it (the caller closes it or hands it on), else -1.
// `stamp` points to the file's stamp (held in `stampHeld`) when the OS
// gave it, so that the walk need not ask again; else it stays null.
int32_t openForLoad(const LoadRequest& rq, FileContext* context, bool keep, int32_t& openedHere,
                    KernFileStamp& stampHeld, const KernFileStamp*& stamp) {
  openedHere = -1;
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

// Everything of a load that needs the open file: from the open to the
// close. The bitmap storage it takes is handed back in `storage`.
int32_t loadFromFile(LoadRequest& rq, BitmapStorage& storage, int32_t& rowCounter) {
  BitmapRecord* bm = rq.bitmap;
  const bool keep = rq.context && (rq.context->flags & GIF_CONTEXT_KEEP_STATE);
  LocalState local;
  FileContext* context = rq.context ? rq.context : &local.context;
  int32_t openedHere = -1;
  KernFileStamp stampHeld{};
  const KernFileStamp* stamp = nullptr;  // the file's stamp, asked once for the load
  const int32_t file = openForLoad(rq, context, keep, openedHere, stampHeld, stamp);
  FileGuard opened(openedHere);
  if (file == -1) return GIF_E_OPEN;

  if (walkStateOf(context) && !stateStandsAtPage(context, rq.options)) {
    if (keep && context->lastInfo) {
      // Navigation from the kept state to the page asked for, without a
      // page count: it reads only the bytes between the two pages. A
      // failure releases the state (and the file it held).
      const uint32_t flags = context->flags;
      context->flags &= ~GIF_CONTEXT_COUNT_PAGES;
      int32_t failure = GIF_OK;
      const int32_t status = walkPage(file, rq.options, rq.info, context, &failure, stamp);
      context->flags = flags;
      if (status != GIF_OK) return status;
      if (!walkStateOf(context)) return failure != GIF_OK ? failure : GIF_E_FORMAT;
      context->lastInfo = rq.info;
    } else if (keep) {
      dropWalkUnlessFrom(context, nullptr);
    } else {
      releaseState(context);
    }
  }
  if (!walkStateOf(context)) {
    if (context == &local.context) {
      local.context.pageNumber = rq.options->pageNumber;
      local.context.lastInfo = rq.info;
    }
    int32_t failure = GIF_OK;
    const int32_t status = walkPage(file, rq.options, rq.info, context, &failure, stamp);
    if (status != GIF_OK) return status;
    // A tolerated failure leaves no state to load from: the failure is
    // the load's status.
    if (!walkStateOf(context)) return failure != GIF_OK ? failure : GIF_E_FORMAT;
    // The state now stands at the page rq.info describes.
    context->lastInfo = rq.info;
  }
  GifFileState* state = walkStateOf(context);
  KeptLoad* kept = nullptr;
  if (keep) {
    kept = keptLoadFor(context);
    if (!kept) return GIF_E_NOMEM;
    if (opened.ok() && !keepFile(kept->source, rq.fileName, opened.release())) return GIF_E_NOMEM;
  }

  // Graphic Control Extension: transparency, user input, delay, disposal.
  uint8_t gce[4] = {0, 0, 0, 0};  // packed byte, delay (u16), transparent index
  if (state->gcePos != 0) {
    if (!seekTo(file, state->gcePos)) return GIF_E_READ;
    int32_t status = readGraphicControl(file, gce);
    if (status != GIF_OK) return status;
    bm->flags = (bm->flags & ~(KERN_BITMAP_TRANSPARENT | KERN_BITMAP_USER_INPUT)) |
                ((gce[0] & kGceTransparent) ? KERN_BITMAP_TRANSPARENT : 0) |
                ((gce[0] & kGceUserInput) ? KERN_BITMAP_USER_INPUT : 0);
    bm->transparentColor = KERN_COLOR_INDEX(gce[3]);
    bm->delay = int32_t(readLe16(gce + 1)) * 10;
    bm->disposal = (gce[0] >> 2) & 7;
  }

  if (!seekTo(file, state->dataPos)) return GIF_E_READ;
  uint8_t localTable[768];
  if (state->imageFlags & kColorTableFlag) {
    if (!readExact(file, localTable, uint32_t(colorTableBytes(state->imageFlags))))
      return GIF_E_READ;
  }
  // The grey ramp that stands in for missing colour tables has
  // 2^bitsPerPixel entries, so it exists for 1 to 8 bits per pixel only.
  if (!((state->imageFlags | state->screenFlags) & kColorTableFlag) && bm->bitsPerPixel > 8)
    return GIF_E_FORMAT;
  PaletteEntry palette[256];
  int32_t colorCount = 0;
  setPalette(state, bm->bitsPerPixel, palette, &colorCount, localTable);

  const bool isText = state->isTextPage != 0;
  const bool interlaced = !isText && (state->imageFlags & kInterlaceFlag);
  // A bitmap without rows gets no lines, so it needs no storage either;
  // nor does one without columns, whose empty rows go out top to bottom.
  const bool collect = interlaced && !rq.anyRowOrder && bm->height > 0 && bm->width > 0;
  if (collect) {
    int32_t status = kernAllocBitmapData(bm, 1, GIF_WHERE);
    if (status != GIF_OK) return status;
    kernAccessBitmap(bm);
    storage.bitmap = bm;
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

  if (isText) {
    // The file stands at the text's first sub-block. The page's end is
    // recorded only once the text has been read through its terminator,
    // which a successful rendering guarantees.
    PlainTextHeader header = plainTextHeaderFromBytes(state->textHeader);
    int32_t status = renderPlainText(&rq, file, &header);
    if (status == GIF_OK) {
      int32_t end = filePosition(file);
      if (end > 0) state->pageEndPos = end;
    }
    return status;
  }

  if (bm->height == 0) {
    if (!keep) releaseState(context);
    return GIF_OK;
  }

  int32_t minCodeSize = readByte(file);
  if (minCodeSize < 0) return GIF_E_READ;
  // Room for a line of either width at up to 4 bytes per pixel, and the
  // decoder's slack after it; cleared whole so that no pixel the data
  // leaves unwritten carries heap bytes.
  const uint32_t lineBytes =
      4u * uint32_t(std::max({int32_t(int16_t(state->width)), bm->width, int32_t(1)}));
  DecodeBuffers buffers;
  if (!takeLine(buffers, kept, lineBytes + kLineSlack)) return GIF_E_NOMEM;
  std::memset(buffers.line, 0, lineBytes + kLineSlack);
  if (minCodeSize > kLzwMaxMinCodeSize) return GIF_E_FORMAT;
  // The decoder's tables need no clearing: it writes what it reads, so a
  // kept state's tables serve every page as they are.
  if (!takeTables(buffers, kept)) return GIF_E_NOMEM;

  LzwDecoder decoder;
  (void)lzwInitDecoder(&decoder, minCodeSize, buffers.tables, kept ? &kept->decodeRoots : nullptr);
  // The slack lies past both widths, so it is never part of a row.
  decoder.lineSlack = kLineSlack;

  const int32_t putBytes = std::clamp(bm->bytesPerLine, 0, int32_t(lineBytes));
  // Empty rows of an interlaced page go out in row order like a
  // sequential page's (no pixel is decoded for them).
  const bool passOrder = interlaced && bm->width > 0;
  int32_t status = decodeLines(rq, file, &decoder, buffers.tables, buffers.line, putBytes,
                               passOrder, collect, rowCounter);
  const bool atEnd = decoder.terminatorSeen || skipSubBlocks(file) == GIF_OK;
  storage.replay = true;
  if (!keep) {
    releaseState(context);
  } else if (atEnd) {
    // The kept state stands right after the page, as after a text page:
    // the next page is found from here.
    const int32_t end = filePosition(file);
    if (end > 0) state->pageEndPos = end;
  }
  return status;
}

}  // namespace

void releaseKeptLoad(KeptLoad* load) {
  if (!load) return;
  releaseKeptFile(load->source);
  if (load->line) kernFree(load->line, GIF_WHERE);
  if (load->decodeTables) kernFree(load->decodeTables, GIF_WHERE);
  kernFreeBlock(load, GIF_WHERE);
}

int32_t readGraphicControl(int32_t file, uint8_t* destination) {
  int32_t size = readByte(file);
  if (size < 0) return GIF_E_READ;
  if (size != kGceBlockSize) return GIF_E_FORMAT;
  if (!readExact(file, destination, kGceBlockSize)) return GIF_E_READ;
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
  int32_t status = loadFromFile(rq, storage, rowCounter);
  if (storage.bitmap) {
    kernReleaseBitmap(storage.bitmap);
    if (storage.replay && status == GIF_OK)
      status = replayBitmapRows(storage.bitmap, rq.info, rq.rowCallback, rq.userData);
    kernFreeBitmap(storage.bitmap, GIF_WHERE);
  }
  if ((rq.options->flags & GIF_OPT_TOLERANT) && rowCounter > 0) status = GIF_OK;
  return status;
}

}  // namespace pellgif
