// The save driver; see save.h.
#include "save.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "colortable.h"
#include "lzw_encode.h"
#include "pagedir.h"
#include "walker.h"

namespace pellgif {
namespace {

constexpr uint8_t kCommentIntroducer[2] = {kExtensionIntroducer, kCommentLabel};
constexpr int32_t kMaxDimension = 65535;  // image descriptor fields are u16

// What an existing file held where the new page goes, to put it back when
// the save fails.
struct ExistingFile {
  int32_t trailerPos;   // position of the old end byte (0x3B, or 0x00), or the
                        // file's length when it ends without one
  uint8_t trailerByte;  // that byte
  bool hasTrailer;      // false: the file ended where a block would begin
  int32_t oldLength;    // the file's length before the call
};

// The file a save writes to, and for an existing file what must be put
// back should the save fail. Every way out of a failed save into an
// existing file goes through the destructor, which puts the old bytes and
// length back; a save that succeeds, or whose failure leaves a state the
// save promises (the page kept at the end, a placement that has moved
// bytes), commits first.
//
// The page is written from one byte past the old end byte; that byte is
// written over with the page's first byte (the page is linked) only once
// everything else is in the file. Until then cutting the file to its old
// length puts it back; after it the old end byte goes back first. When the
// handle refuses the restoring writes (a handle whose earlier write failed
// refuses every later one), the restore runs again through a fresh handle.
// Should that fail too, a linked page, complete by then, stays at the end
// with the file cut after its trailer, so the file is readable either way.
class SaveTarget {
 public:
  explicit SaveTarget(const wchar_t* name) : name_(name) {}
  SaveTarget(const SaveTarget&) = delete;
  SaveTarget& operator=(const SaveTarget&) = delete;
  ~SaveTarget() {
    if (existing && !committed_) restore();
    if (file != -1) kernCloseFile(file);
  }
  void commit() { committed_ = true; }

  int32_t file = -1;
  bool existing = false;  // the page goes after the file's old bytes
  ExistingFile old{};
  bool linked = false;   // the old end byte holds the page's first byte
  int32_t pageEnd = -1;  // after the new page's trailer, once written

 private:
  bool restoreThrough(int32_t handle) const {
    if (linked && old.hasTrailer &&
        (!seekTo(handle, old.trailerPos) || !writeExact(handle, &old.trailerByte, 1)))
      return false;
    return cutFileAt(handle, old.oldLength);
  }
  void restore() {
    if (restoreThrough(file)) return;
    // Closing first keeps the failed handle from handing on anything it
    // still holds after the fresh one has put the file back.
    kernCloseFile(file);
    file = kernOpenFile(name_, KERN_OPEN_READWRITE, KERN_PERM_WRITE);
    if (file == -1 || restoreThrough(file)) return;
    if (linked && pageEnd > 0) (void)cutFileAt(file, pageEnd);
  }

  const wchar_t* name_;
  bool committed_ = false;
};

// The kept append of a request that asks for it: the state carried in its
// context for this file name, or null.
GifFileState* carriedAppend(const SaveRequest* request) {
  if (!(request->options->flags & GIF_OPT_KEEP_APPEND) || !request->context) return nullptr;
  auto* state = static_cast<GifFileState*>(request->context->filterData);
  if (!state || !state->kept.forAppend || !keptNameIs(state->kept, request->fileName))
    return nullptr;
  return state;
}

// The handle the last append kept open, taken from the state, when the
// name still names the file it has open; -1 when there is none or the
// name now names another file or none (the handle is closed then).
// `length` receives the file's length as it stands now, or -1.
int32_t takeKeptHandle(GifFileState* state, const wchar_t* name, int32_t* length) {
  *length = -1;
  KeptFile& k = state->kept;
  if (!k.hasFile) return -1;
  const int32_t file = k.file;
  k.hasFile = 0;
  k.file = 0;
  if (kernSameFile(file, name, length) == 1) return file;
  kernCloseFile(file);
  return -1;
}

// Takes what the last append found when the file, `length` bytes long
// now, still has the length and last byte it had then. False when it does
// not: the caller checks the whole file.
bool takeCarried(int32_t file, int32_t length, const GifFileState* state, ExistingFile& old,
                 int32_t* globalBits, PaletteEntry* globalPalette, int32_t* hasGlobalTable) {
  const KeptFile& k = state->kept;
  if (length < 1 || length != k.fileLength) return false;
  uint8_t last = 0;
  if (!seekTo(file, length - 1) || !readExact(file, &last, 1) || last != k.lastByte) return false;
  if (k.trailerPos < 0 || k.trailerPos >= length) return false;
  old.trailerPos = k.trailerPos;
  old.trailerByte = k.trailerByte;
  old.hasTrailer = true;
  old.oldLength = length;
  *globalBits = k.globalBits;
  *hasGlobalTable = k.hasGlobalTable;
  std::memcpy(globalPalette, state->globalPalette, sizeof state->globalPalette);
  return true;
}

// After an append that succeeded: what the next append to the file would
// find, kept in the request's context. A state that cannot be had is
// simply not kept.
// The open file goes with it, so that the next append needs no open; the
// caller's handle is then -1.
// The encoder tables go with it too, taken from the guards.
void carryAppend(SaveRequest* request, int32_t& file, int32_t pageEnd, int32_t length,
                 int32_t globalBits, const PaletteEntry* globalPalette, int32_t hasGlobalTable,
                 BlockGuard& hashTable, BlockGuard& stringTable) {
  FileContext* context = request->context;
  auto* state = static_cast<GifFileState*>(context->filterData);
  if (state && !state->kept.forAppend) return;  // a walk's state: not ours to replace
  uint8_t last = kTrailer;
  if (length < pageEnd || pageEnd < 2 ||
      (length > pageEnd && (!seekTo(file, length - 1) || !readExact(file, &last, 1)))) {
    releaseFileState(state);
    context->filterData = nullptr;
    return;
  }
  if (!state) {
    state = static_cast<GifFileState*>(kernAllocBlock(1, sizeof(GifFileState), GIF_WHERE));
    if (!state) return;
    state->kept.forAppend = 1;
    context->filterData = state;
  }
  KeptFile& k = state->kept;
  if (!keepName(k, request->fileName)) {
    releaseFileState(state);
    context->filterData = nullptr;
    return;
  }
  k.trailerPos = pageEnd - 1;
  k.trailerByte = kTrailer;
  k.fileLength = length;
  k.lastByte = last;
  k.globalBits = globalBits;
  k.hasGlobalTable = hasGlobalTable;
  std::memcpy(state->globalPalette, globalPalette, sizeof state->globalPalette);
  if (k.hasFile) kernCloseFile(k.file);
  k.file = file;
  k.hasFile = 1;
  file = -1;
  if (!k.encodeHash) k.encodeHash = hashTable.release();
  if (!k.encodeStrings) k.encodeStrings = stringTable.release();
}

// Moves the encoder tables a kept append left in the request's context
// into the guards, whatever file they were used for.
void takeKeptTables(const SaveRequest* request, BlockGuard& hashTable, BlockGuard& stringTable) {
  if (!(request->options->flags & GIF_OPT_KEEP_APPEND) || !request->context) return;
  auto* state = static_cast<GifFileState*>(request->context->filterData);
  if (!state || !state->kept.forAppend) return;
  hashTable.reset(std::exchange(state->kept.encodeHash, nullptr));
  stringTable.reset(std::exchange(state->kept.encodeStrings, nullptr));
}

// Marks a carried append state as no longer describing the file, and
// closes the file it kept. The state itself stays for the next append to
// fill in again; fltFreeData releases it.
void dropCarried(SaveRequest* request) {
  if (!(request->options->flags & GIF_OPT_KEEP_APPEND) || !request->context) return;
  auto* state = static_cast<GifFileState*>(request->context->filterData);
  if (!state || !state->kept.forAppend) return;
  KeptFile& k = state->kept;
  if (k.hasFile) kernCloseFile(k.file);
  k.hasFile = 0;
  k.file = 0;
  k.trailerPos = -1;
  k.fileLength = -1;
}

// Moves a page just written after an existing file's old bytes, not yet
// linked, into its place (replace or insert at options->pageNumber). Page
// n and the place where the new page begins are found on the file as it
// was, so that nothing of it changes before the placement's first write;
// a placement refused there leaves the file to be put back. GIF_OK, or
// GIF_E_NOPAGE with the new page linked at the end, or a failure; the
// target is committed whenever the file is no longer to be put back.
int32_t placeAppendedPage(int32_t file, FileOptions* options, SaveTarget& target, uint8_t* buffer) {
  const ExistingFile& old = target.old;
  StreamTail tail;
  int32_t ignoredFirst = 0, ignoredLast = 0;
  int32_t found = scanPages(file, 0, &ignoredFirst, &ignoredLast, &tail);
  if (found < 0) return found;
  if (!tail.reached || tail.endPos != old.trailerPos) return GIF_E_READ;
  PagePlacement place;
  place.replace = (options->flags & GIF_OPT_REPLACE) != 0;
  place.newFirst = tail.nextPageFirst;
  place.newLast = target.pageEnd - 2;
  place.linkPos = old.trailerPos;
  place.guardEnd = old.oldLength;
  const int32_t n = options->pageNumber;
  found = n >= 1 && n <= tail.images ? locatePage(file, n, &place.first, &place.last) : 0;
  if (found < 0) return found;
  if (found == 0) {
    if (n != tail.images + 1) {
      // No page n: the new page stays at the end.
      static constexpr uint8_t kLink = kExtensionIntroducer;
      if (!seekTo(file, old.trailerPos) || !writeExact(file, &kLink, 1)) return GIF_E_WRITE;
      target.linked = true;
      target.commit();
      return GIF_E_NOPAGE;
    }
    // Page n is the new page itself.
    place.first = place.newFirst;
  }
  int32_t overwritten = 0;
  const int32_t status = movePageInto(file, place, buffer, kMoveBufferBytes, &overwritten);
  if (status != GIF_OK && overwritten) target.commit();  // bytes have moved: nothing to put back
  return status;
}

// What saveBegin handed back must describe the bitmap being saved: rows
// are counted on the source bitmap, the descriptor states the converted
// one, and every index must fit the minimum code size.
int32_t checkConverted(const BitmapRecord* source, const BitmapRecord* converted,
                       const PaletteInfo* paletteInfo, int32_t bitsPerPixel) {
  if (!converted || !paletteInfo) return GIF_E_NULLARG;
  if (converted->width != source->width || converted->height != source->height) return GIF_E_FORMAT;
  if (converted->bitsPerPixel != bitsPerPixel) return GIF_E_BPP;
  const int64_t packedRow = (int64_t(converted->width) * bitsPerPixel + 7) / 8;
  if (converted->bytesPerLine < packedRow) return GIF_E_FORMAT;
  return GIF_OK;
}

int32_t savePage(SaveRequest* request, BitmapRecord* converted, PaletteInfo* paletteInfo,
                 uint32_t flags) {
  BitmapRecord* source = request->bitmap;
  FileOptions* options = request->options;
  const int32_t bitsPerPixel = request->bitsPerPixel;
  int32_t status = checkConverted(source, converted, paletteInfo, bitsPerPixel);
  if (status != GIF_OK) return status;

  // Everything that can run out is taken before any file is touched: the
  // row buffer (a row in either layout, or one byte per pixel once
  // expanded), the encoder's two tables, and the copy buffer of a page
  // placement.
  const int64_t rowBytes = std::max(
      {int64_t(source->bytesPerLine), int64_t(converted->bytesPerLine), int64_t(converted->width)});
  if (rowBytes > INT32_MAX) return GIF_E_NOMEM;
  BlockGuard rowBuffer(kernAlloc(uint32_t(rowBytes), 1, GIF_WHERE));
  if (!rowBuffer) return GIF_E_NOMEM;
  // A kept append hands its encoder tables on from page to page; they go
  // back into the kept state only when this save keeps one.
  BlockGuard hashTable, stringTable;
  takeKeptTables(request, hashTable, stringTable);
  if (!hashTable) hashTable.reset(kernAlloc(kLzwHashTableBytes, 1, GIF_WHERE));
  if (!hashTable) return GIF_E_NOMEM;
  if (!stringTable) stringTable.reset(kernAlloc(kLzwStringTableBytes, 1, GIF_WHERE));
  if (!stringTable) return GIF_E_NOMEM;
  const uint32_t placement = options->flags & (GIF_OPT_REPLACE | GIF_OPT_INSERT);
  // The append flag wins over replace and insert: the page goes at the end.
  const bool placing = placement != 0 && !(flags & GIF_SAVE_APPEND);
  BlockGuard copyBuffer(placing ? kernAlloc(kMoveBufferBytes, 1, GIF_WHERE) : nullptr);
  if (placing && !copyBuffer) return GIF_E_NOMEM;

  // Add to the existing file, or create it.
  PaletteEntry globalPalette[256] = {};
  int32_t globalBits = 0, hasGlobalTable = 0;
  SaveTarget target(request->fileName);
  ExistingFile& old = target.old;
  GifFileState* carried = carriedAppend(request);
  bool appending = false;
  if (options->pageNumber > 1 || (flags & GIF_SAVE_APPEND) || placement) {
    // What was carried holds only for the file the last append kept open:
    // a file renamed over the name, or written anew under it, is checked
    // whole even when its length and last byte happen to agree.
    int32_t keptLength = -1;
    int32_t file = carried ? takeKeptHandle(carried, request->fileName, &keptLength) : -1;
    const bool sameFile = file != -1;
    if (file == -1) file = kernOpenFile(request->fileName, KERN_OPEN_READWRITE, KERN_PERM_WRITE);
    if (file == -1) {
      // Only a missing file is created here. One that exists but would
      // not open for writing (a passing failure) is refused: writing it
      // anew would throw its pages away.
      const int32_t probe = kernOpenFile(request->fileName, KERN_OPEN_READ, KERN_PERM_READ);
      if (probe != -1) {
        kernCloseFile(probe);
        dropCarried(request);
        return GIF_E_CREATE;
      }
    }
    if (file != -1) {
      if (sameFile && takeCarried(file, keptLength, carried, old, &globalBits, globalPalette,
                                  &hasGlobalTable)) {
        appending = true;
      } else {
        int32_t check = openForAppend(file, &globalBits, globalPalette, &hasGlobalTable);
        // A read or seek that failed in passing is no sign of a damaged
        // file: the check runs once more before the file is written anew.
        if (check == GIF_E_READ)
          check = openForAppend(file, &globalBits, globalPalette, &hasGlobalTable);
        if (check == GIF_E_READ) {
          // A read that failed although the file holds the bytes is no sign
          // of a damaged file either: writing it anew would throw its pages
          // away. Nor is a file whose position or length cannot be had.
          const int32_t position = filePosition(file);
          const int32_t length = kernSeek(file, 0, KERN_SEEK_END);
          if (position < 0 || length < 0 || position < length) {
            kernCloseFile(file);
            dropCarried(request);
            return GIF_E_READ;
          }
        }
        if (check == GIF_OK) {
          // openForAppend left the file at its end byte, or at its end when
          // it has none; the byte is kept to be put back should the save fail.
          old.trailerPos = filePosition(file);
          old.oldLength = kernSeek(file, 0, KERN_SEEK_END);
          old.hasTrailer = old.trailerPos >= 0 && old.trailerPos < old.oldLength;
          if (old.trailerPos < 0 || old.oldLength < 0 ||
              (old.hasTrailer &&
               (!seekTo(file, old.trailerPos) || !readExact(file, &old.trailerByte, 1)))) {
            kernCloseFile(file);
            dropCarried(request);
            return GIF_E_READ;
          }
          appending = true;
        }
      }
      if (appending) {
        target.file = file;
        target.existing = true;
      } else {
        // Not a GIF, or damaged: the file is written anew.
        kernCloseFile(file);
        std::memset(globalPalette, 0, sizeof globalPalette);
        globalBits = hasGlobalTable = 0;
      }
    }
  }
  // Whatever happens below, a carried state describes the file again only
  // when this save keeps one.
  dropCarried(request);
  if (target.file == -1) {
    target.file = kernOpenFile(request->fileName, KERN_OPEN_CREATE, KERN_PERM_READ);
    if (target.file == -1) return GIF_E_CREATE;
  }
  const int32_t file = target.file;

  LzwEncoder encoder{};
  encoder.maxCodeSize = kLzwMaxCodeSize;
  encoder.tableLimit = kLzwMaxCodes;
  encoder.hashSize = kLzwHashSize;
  const uint8_t minCodeSize = uint8_t(bitsPerPixel < 2 ? 2 : bitsPerPixel);

  if (appending) {
    // The page goes from one byte past the old end byte; its first byte
    // is written over that end byte last of all.
    if (!seekTo(file, old.trailerPos + 1)) return GIF_E_WRITE;
  } else {
    if (!seekTo(file, 0)) return GIF_E_WRITE;
    status = writeFileHeader(request, file, converted, paletteInfo, &globalBits, globalPalette,
                             &hasGlobalTable);
    if (status != GIF_OK) return status;
  }
  status = writePageHeader(request, file, converted, paletteInfo, globalPalette, globalBits,
                           hasGlobalTable, appending ? 1 : 0);
  if (status == GIF_OK && !writeExact(file, &minCodeSize, 1)) status = GIF_E_WRITE;
  if (status != GIF_OK) return status;
  status = lzwEncodeImage(&encoder, minCodeSize + 1, request, file, source, converted,
                          rowBuffer.get(), flags, request->convertParam1, request->convertParam2,
                          hashTable.get<int32_t>(), stringTable.get<LzwStringTable>(), paletteInfo);
  if (encoder.writeFailed) return GIF_E_WRITE;
  // Block terminator and trailer; a new file ends here also when saveGetRow
  // stopped the image, and is cut right after them in case an older,
  // longer file was there.
  static constexpr uint8_t kEnd[2] = {0x00, kTrailer};
  if (!writeExact(file, kEnd, 2) && status == GIF_OK) status = GIF_E_WRITE;
  const int32_t pageEnd = filePosition(file);
  target.pageEnd = pageEnd;
  if (!appending) {
    // A length that cannot be had is cut to all the same.
    if (status == GIF_OK &&
        (pageEnd < 0 || (kernSeek(file, 0, KERN_SEEK_END) != pageEnd && !cutFileAt(file, pageEnd))))
      status = GIF_E_WRITE;
    else if (status != GIF_OK && pageEnd >= 0)
      (void)cutFileAt(file, pageEnd);
  }
  if (status != GIF_OK) return status;
  if (appending && pageEnd < old.trailerPos + 3) return GIF_E_WRITE;

  if (placing && appending) {
    status = placeAppendedPage(file, options, target, copyBuffer.get());
    if (status != GIF_OK && status != GIF_E_NOPAGE) return status;
  } else {
    if (appending) {
      static constexpr uint8_t kLink = kExtensionIntroducer;
      if (!seekTo(file, old.trailerPos) || !writeExact(file, &kLink, 1)) return GIF_E_WRITE;
      target.linked = true;
    }
    if (placing) {
      // A new file holds one page: a placement finds nothing to move, or
      // no page n.
      int32_t overwritten = 0;
      status = placeNewPage(file, options, copyBuffer.get(), kMoveBufferBytes, &overwritten);
      if (status != GIF_OK && status != GIF_E_NOPAGE) return status;
    }
  }
  // The kernel may still hold written bytes in its buffer: a 0-count write
  // at the end of the file hands them on and reports a write that failed
  // on the way.
  // An append without placement knows where the file ends: the page, or
  // the longer old bytes behind it.
  const int32_t end =
      appending && !placing ? std::max(old.oldLength, pageEnd) : kernSeek(file, 0, KERN_SEEK_END);
  if (end < 0 || !seekTo(file, end) || kernWrite(file, "", 0) != 0) {
    if (placing) target.commit();
    return GIF_E_WRITE;
  }
  target.commit();
  if (appending && !placing && status == GIF_OK && (options->flags & GIF_OPT_KEEP_APPEND) &&
      request->context)
    carryAppend(request, target.file, pageEnd, end, globalBits, globalPalette, hasGlobalTable,
                hashTable, stringTable);
  return status;
}

}  // namespace

// Reads the stream through the block cursor. The version bytes are kept as
// they are; only the block structure up to the end byte is checked.
int32_t openForAppend(int32_t file, int32_t* globalBits, PaletteEntry* globalPalette,
                      int32_t* hasGlobalTable) {
  BlockCursor in(file);
  StreamHeader header;
  int32_t status = readStreamHeader(in, header, nullptr);
  if (status != GIF_OK) return status;
  const uint8_t packed = header.screenFlags();
  *globalBits = (packed & 7) + 1;
  *hasGlobalTable = (packed & kColorTableFlag) ? 1 : 0;
  const int32_t entries = 1 << *globalBits;
  if (*hasGlobalTable)
    colorTableToPalette(header.table, entries, globalPalette);
  else
    std::memset(globalPalette, 0, size_t(entries) * sizeof(PaletteEntry));
  // Every block moves the cursor forward; the loop ends at the end byte,
  // at a block that cannot be read, or at a byte that opens no block.
  for (;;) {
    BlockStart block;
    status = readBlockStart(in, block);
    if (status == GIF_E_READ && block.introducer < 0) {
      // A file that ends where a block would begin has lost no more than
      // its trailer: the page goes at its end, and its pages are kept.
      // The length is asked for without moving the file position, which
      // tells the caller a cut-short file from a read that failed.
      const int64_t position = in.position();
      const int32_t here = filePosition(file);
      const int32_t length = kernSeek(file, 0, KERN_SEEK_END);
      if (here < 0 || kernSeek(file, here, KERN_SEEK_SET) != here) return GIF_E_READ;
      if (length < 0 || position != length) return GIF_E_READ;
      return seekTo(file, length) ? GIF_OK : GIF_E_READ;
    }
    if (status != GIF_OK) return status;
    if (block.isEnd()) return seekTo(file, block.pos) ? GIF_OK : GIF_E_READ;
    if (block.introducer == kImageIntroducer)
      status = skipImageRest(in, block.descriptor[8]);
    else
      status = in.skipSubBlocks();
    if (status != GIF_OK) return status;
  }
}

// Writes, from the start of the file:
//   +0  6  "GIF89a"
//   +6  2  screen width: options' when width and height are both given,
//          else the page's
//   +8  2  screen height, by the same rule
//   +10 1  packed byte, +11 background index, +12 aspect ratio 0
//   then the global colour table and the looping block, when asked for.
int32_t writeFileHeader(SaveRequest* request, int32_t file, BitmapRecord* converted,
                        PaletteInfo* paletteInfo, int32_t* globalBits, PaletteEntry* globalPalette,
                        int32_t* hasGlobalTable) {
  FileOptions* options = request->options;
  const GlobalTableChoice choice =
      chooseGlobalTable(options, paletteInfo, request->bitsPerPixel, globalPalette);
  *globalBits = choice.globalBits;
  *hasGlobalTable = choice.hasTable;
  const bool screenGiven = options->screenWidth != 0 && options->screenHeight != 0;
  uint8_t header[kHeaderBytes] = {'G', 'I', 'F', '8', '9', 'a'};
  writeLe16(header + 6, uint32_t(screenGiven ? options->screenWidth : converted->width));
  writeLe16(header + 8, uint32_t(screenGiven ? options->screenHeight : converted->height));
  header[10] = choice.screenFlags;
  header[11] = choice.backgroundIndex;
  header[12] = 0;
  if (!writeExact(file, header, kHeaderBytes)) return GIF_E_WRITE;
  if (choice.hasTable) {
    const int32_t status = writeColorTable(file, options->palette, 1 << request->bitsPerPixel);
    if (status != GIF_OK) return status;
  }
  return writeLoopBlock(request, file);
}

// 0x21 0xFF, 0x0B "NETSCAPE2.0", 0x03 0x01 loop count (u16), 0x00.
int32_t writeLoopBlock(SaveRequest* request, int32_t file) {
  if (!(request->options->flags & GIF_OPT_LOOP)) return GIF_OK;
  uint8_t block[19] = {kExtensionIntroducer,
                       kApplicationLabel,
                       0x0B,
                       'N',
                       'E',
                       'T',
                       'S',
                       'C',
                       'A',
                       'P',
                       'E',
                       '2',
                       '.',
                       '0',
                       0x03,
                       0x01};
  writeLe16(block + 16, request->options->loopCount);
  block[18] = 0x00;
  return writeExact(file, block, sizeof block) ? GIF_OK : GIF_E_WRITE;
}

// [0x21 0xFE comment sub-blocks 0x00], the Graphic Control Extension, then
//   0x2C, +0 left, +2 top, +4 width, +6 height (u16 each), +8 packed
//   (0x40 interlaced, 0x80 local table with size bits 0-2),
// and the local colour table.
int32_t writePageHeader(SaveRequest* request, int32_t file, BitmapRecord* converted,
                        PaletteInfo* paletteInfo, const PaletteEntry* globalPalette,
                        int32_t globalBits, int32_t hasGlobalTable, int32_t holdIntroducer) {
  int32_t hold = holdIntroducer ? 1 : 0;
  const CommentRecord* comment = request->comment;
  if (comment && comment->data) {
    if (!writeExact(file, kCommentIntroducer + hold, uint32_t(2 - hold))) return GIF_E_WRITE;
    hold = 0;
    const int32_t status = writeSubBlocks(file, comment->data, comment->length, 1);
    if (status != GIF_OK) return status;
  }
  int32_t status = writeGraphicControl(file, converted, paletteInfo, hold);
  if (status != GIF_OK) return status;

  const int32_t localBits = localTableBits(paletteInfo, globalPalette, globalBits, hasGlobalTable);
  uint8_t descriptor[1 + kDescriptorBytes] = {kImageIntroducer};
  writeLe16(descriptor + 1, uint32_t(converted->left));
  writeLe16(descriptor + 3, uint32_t(converted->top));
  writeLe16(descriptor + 5, uint32_t(converted->width));
  writeLe16(descriptor + 7, uint32_t(converted->height));
  uint8_t packed = (request->options->flags & GIF_OPT_INTERLACE) ? kInterlaceFlag : 0;
  if (localBits) packed |= uint8_t(kColorTableFlag | (localBits - 1));
  descriptor[9] = packed;
  if (!writeExact(file, descriptor, sizeof descriptor)) return GIF_E_WRITE;
  if (localBits) status = writeColorTable(file, paletteInfo->palette, 1 << localBits);
  return status;
}

// 0x21 0xF9 0x04, packed (disposal in bits 2-4, 0x02 user input, 0x01
// transparency), delay in hundredths (u16), transparent index, 0x00.
int32_t writeGraphicControl(int32_t file, BitmapRecord* converted, PaletteInfo* paletteInfo,
                            int32_t holdIntroducer) {
  const uint32_t flags = converted->flags;
  const bool transparent = (flags & KERN_BITMAP_TRANSPARENT) != 0;
  uint8_t block[8] = {kExtensionIntroducer, kGraphicControlLabel, 0x04};
  block[3] = uint8_t(((converted->disposal & 7) << 2) | ((flags & KERN_BITMAP_USER_INPUT) ? 2 : 0) |
                     (transparent ? 1 : 0));
  // Milliseconds to hundredths, rounded down; a negative delay is none.
  writeLe16(block + 4, converted->delay > 0 ? uint32_t(converted->delay / 10) : 0);
  block[6] = transparent ? uint8_t(colorToIndex(converted->transparentColor, paletteInfo->palette,
                                                1 << converted->bitsPerPixel))
                         : 0;
  block[7] = 0x00;
  const uint32_t skip = holdIntroducer ? 1 : 0;
  return writeExact(file, block + skip, uint32_t(sizeof block - skip)) ? GIF_OK : GIF_E_WRITE;
}

int32_t writeSubBlocks(int32_t file, const uint8_t* bytes, uint32_t count, int32_t terminate) {
  uint8_t block[256];
  // Ends when every byte has gone out, 255 at most per sub-block.
  while (count > 0) {
    const uint32_t n = std::min<uint32_t>(count, 255);
    block[0] = uint8_t(n);
    std::memcpy(block + 1, bytes, n);
    if (!writeExact(file, block, n + 1)) return GIF_E_WRITE;
    bytes += n;
    count -= n;
  }
  if (terminate) {
    const uint8_t terminator = 0x00;
    if (!writeExact(file, &terminator, 1)) return GIF_E_WRITE;
  }
  return GIF_OK;
}

int32_t runSave(SaveRequest* request) {
  // GIF pages hold 1 to 8 bits per pixel; anything else is refused before
  // the host is asked to convert.
  if (request->bitsPerPixel > 8 || request->bitsPerPixel < 1) return GIF_E_BPP;
  if (!request->fileName || !request->bitmap || !request->options || !request->saveBegin ||
      !request->saveGetRow || !request->saveEnd)
    return GIF_E_NULLARG;
  // The image descriptor holds sizes of 1 to 65535.
  const BitmapRecord* bitmap = request->bitmap;
  if (bitmap->width < 1 || bitmap->width > kMaxDimension || bitmap->height < 1 ||
      bitmap->height > kMaxDimension)
    return GIF_E_FORMAT;

  uint32_t flags = request->flags;
  BitmapRecord* converted = nullptr;
  PaletteInfo* paletteInfo = nullptr;
  const int32_t begun =
      request->saveBegin(request->bitmap, &converted, request->bitsPerPixel, &flags, 0, 1,
                         request->convertParam1, request->convertParam2, &paletteInfo);
  request->flags = flags;
  if (begun < 1) return begun;
  const int32_t status = savePage(request, converted, paletteInfo, flags);
  request->saveEnd(request->bitmap, &converted, &flags, 0, &paletteInfo);
  return status;
}

}  // namespace pellgif
