// The save driver; see save.h.
#include "save.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "colortable.h"
#include "encoder/lzw_code_size.h"
#include "lzw_encode.h"
#include "lzw_encode_flexible.h"
#include "pagedir.h"
#include "state.h"
#include "walker.h"

namespace pellgif {
namespace {

constexpr uint8_t kCommentIntroducer[2] = {kExtensionIntroducer, kCommentLabel};
constexpr int32_t kMaxDimension = 65535;  // image descriptor fields are u16
constexpr uint8_t kLink = kExtensionIntroducer;

// What an existing file held where the new page goes, to put it back when
// the save fails.
struct ExistingFile {
  int32_t trailerPos;   // position of the old end byte (0x3B, or 0x00), or the
                        // file's length when it ends without one
  uint8_t trailerByte;  // that byte
  bool hasTrailer;      // false: the file ended where a block would begin
  int32_t oldLength;    // the file's length before the call
};

// The global colour table the page is written against: the existing
// file's, or the one a new file gets.
struct GlobalTable {
  PaletteEntry palette[256] = {};
  int32_t bits = 0;
  int32_t hasTable = 0;
};

// The page being saved: the request and what saveBegin handed back.
struct PageToSave {
  SaveRequest* request;
  BitmapRecord* converted;
  PaletteInfo* paletteInfo;
  uint32_t flags;  // the request's flags as saveBegin left them
  bool placing;    // replace or insert (the append flag wins over both)
};

// Everything a save allocates, taken before any file is touched.
struct SaveBuffers {
  BlockGuard row, hash, strings, copy;
  // GIF_OPT_FLEXIBLE_LZW: the image's pixels, its flexible stream and the
  // flexible encoder (which a kept append carries, as the tables);
  // GIF_OPT_SMALL_CODE_SIZE: the pixels.
  BlockGuard pixels, stream, flexible;
  uint64_t streamBytes = 0;
  uint32_t rowBytes = 0;  // of row
};

// The kept append of one save: the part of the request's context that
// carries what the last append found of its file, and the encoder tables.
// Whether the save may use it is checked once, here: the request asks for
// it (GIF_OPT_KEEP_APPEND with a context) and the context's record, if it
// has one, is not a walk's.
class CarriedAppend {
 public:
  explicit CarriedAppend(const SaveRequest* request) {
    if (!(request->options->flags & GIF_OPT_KEEP_APPEND) || !request->context) return;
    const KeptState* state = keptStateOf(request->context);
    if (state && (state->hasWalk || state->load)) return;  // a walk's state: not ours
    context_ = request->context;
  }
  CarriedAppend(const CarriedAppend&) = delete;
  CarriedAppend& operator=(const CarriedAppend&) = delete;

  bool active() const { return context_ != nullptr; }

  // The encoder tables the last kept append left, moved into `b`,
  // whatever file they were used for.
  void takeTables(SaveBuffers& b) {
    KeptEncoderTables* tables = state() ? state()->encoder : nullptr;
    if (!tables) return;
    b.hash.reset(std::exchange(tables->hash, nullptr));
    b.strings.reset(std::exchange(tables->strings, nullptr));
    b.flexible.reset(std::exchange(tables->flexible, nullptr));
    b.row.reset(std::exchange(tables->row, nullptr));
    b.rowBytes = std::exchange(tables->rowBytes, 0);
  }

  // The handle the last append to `name` kept open, when the name still
  // names that file; -1 otherwise (a handle kept is closed then).
  // `carried` is set when the file also still has the length and last byte
  // it had then: `old` and `globals` then hold what that append found, and
  // the file need not be checked again.
  int32_t takeFile(const wchar_t* name, ExistingFile& old, GlobalTable& globals, bool& carried) {
    carried = false;
    KeptAppend* a = append();
    if (!a || !keptNameIs(a->target, name)) return -1;
    const int32_t file = releaseKeptHandle(a->target);
    if (file == -1) return -1;
    int32_t length = -1;
    if (kernSameFile(file, name, &length) != 1) {
      kernCloseFile(file);
      return -1;
    }
    uint8_t last = 0;
    carried = length >= 1 && length == a->fileLength && seekTo(file, length - 1) &&
              readExact(file, &last, 1) && last == a->lastByte && a->trailerPos >= 0 &&
              a->trailerPos < length;
    if (carried) {
      old = ExistingFile{a->trailerPos, a->trailerByte, true, length};
      globals.bits = a->globalBits;
      globals.hasTable = a->hasGlobalTable;
      std::memcpy(globals.palette, a->globalPalette, sizeof globals.palette);
    }
    return file;
  }

  // Marks what was carried as no longer describing the file and closes a
  // file still kept. The record stays for the next append to fill in
  // again; fltFreeData releases it.
  void drop() {
    KeptAppend* a = append();
    if (!a) return;
    if (const int32_t file = releaseKeptHandle(a->target); file != -1) kernCloseFile(file);
    a->trailerPos = -1;
    a->fileLength = -1;
  }

  // After an append that succeeded, with the page ending at `pageEnd`
  // and the file `length` bytes long: keeps what the next append to the
  // file would find, with the open `file` (handed on: kept, or closed)
  // and the encoder tables. What cannot be had is simply not kept.
  void carry(const wchar_t* name, int32_t file, int32_t pageEnd, int32_t length,
             const GlobalTable& globals, SaveBuffers& b) {
    FileGuard guard(file);
    uint8_t last = kTrailer;
    if (length < pageEnd || pageEnd < 2 ||
        (length > pageEnd && (!seekTo(file, length - 1) || !readExact(file, &last, 1)))) {
      dropKeptState(context_);
      return;
    }
    KeptState* kept = ensureKeptState(context_);
    if (!kept) return;
    if (!kept->append)
      kept->append = static_cast<KeptAppend*>(kernAllocBlock(1, sizeof(KeptAppend), GIF_WHERE));
    if (!kept->encoder)
      kept->encoder =
          static_cast<KeptEncoderTables*>(kernAllocBlock(1, sizeof(KeptEncoderTables), GIF_WHERE));
    if (!kept->append || !kept->encoder) {
      dropKeptState(context_);
      return;
    }
    KeptAppend& a = *kept->append;
    if (!keepFile(a.target, name, guard.release())) {
      dropKeptState(context_);
      return;
    }
    a.trailerPos = pageEnd - 1;
    a.trailerByte = kTrailer;
    a.fileLength = length;
    a.lastByte = last;
    a.globalBits = globals.bits;
    a.hasGlobalTable = globals.hasTable;
    std::memcpy(a.globalPalette, globals.palette, sizeof a.globalPalette);
    KeptEncoderTables& t = *kept->encoder;
    if (!t.hash) t.hash = b.hash.release();
    if (!t.strings) t.strings = b.strings.release();
    if (!t.flexible) t.flexible = b.flexible.release();
    if (!t.row) {
      t.row = b.row.release();
      t.rowBytes = b.rowBytes;
    }
  }

 private:
  KeptState* state() const { return keptStateOf(context_); }
  KeptAppend* append() const { return state() ? state()->append : nullptr; }

  FileContext* context_ = nullptr;
};

// What the save does with the file already under its name.
enum class ExistingChoice { kAppend, kWriteAnew, kRefuse };

// The file a save writes to, owned from the moment it is opened, and for
// an existing file what must be put back should the save fail. Every way
// out of a failed save into an existing file goes through the destructor,
// which puts the old bytes and length back, unless finish() committed:
// after a save that succeeded, or whose failure leaves a state the save
// promises (the page kept at the end, a placement that has moved bytes).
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
    if (existing_ && !committed_) restore();
  }

  // Decides what to do with the file under the name: add the page at its
  // end (the file is then open here, `globals` hold its global table),
  // write it anew (a missing file, not a GIF, damaged), or refuse
  // (`refusal` says why) where writing it anew would throw its pages away.
  ExistingChoice openExisting(CarriedAppend& carried, GlobalTable& globals, int32_t& refusal) {
    // What was carried holds only for the file the last append kept open:
    // a file renamed over the name, or written anew under it, is checked
    // whole even when its length and last byte happen to agree.
    bool checked = false;
    file_.reset(carried.takeFile(name_, old_, globals, checked));
    if (!file_.ok()) file_.reset(kernOpenFile(name_, KERN_OPEN_READWRITE, KERN_PERM_WRITE));
    if (!file_.ok()) {
      // Only a missing file is created. One that exists but would not
      // open for writing (a passing failure) is refused.
      FileGuard probe(kernOpenFile(name_, KERN_OPEN_READ, KERN_PERM_READ));
      if (!probe.ok()) return ExistingChoice::kWriteAnew;
      refusal = GIF_E_CREATE;
      return ExistingChoice::kRefuse;
    }
    if (!checked) {
      int32_t check = openForAppend(file_.get(), &globals.bits, globals.palette, &globals.hasTable);
      // A read or seek that failed in passing is no sign of a damaged
      // file: the check runs once more before the file is written anew.
      if (check == GIF_E_READ)
        check = openForAppend(file_.get(), &globals.bits, globals.palette, &globals.hasTable);
      if (check == GIF_E_READ && !readToTheEnd()) {
        // A read that failed although the file holds the bytes is no sign
        // of a damaged file either. Nor is a file whose position or length
        // cannot be had.
        refusal = GIF_E_READ;
        return ExistingChoice::kRefuse;
      }
      if (check != GIF_OK) {
        // Not a GIF, or damaged: the file is written anew.
        file_.reset();
        globals = GlobalTable{};
        return ExistingChoice::kWriteAnew;
      }
      if (!noteEndByte()) {
        refusal = GIF_E_READ;
        return ExistingChoice::kRefuse;
      }
    }
    existing_ = true;
    return ExistingChoice::kAppend;
  }

  // Creates the file, or opens it for writing from its first byte, and
  // learns the length it had: the bytes of an older, longer file are cut
  // once the page is written.
  int32_t create() {
    file_.reset(kernOpenFile(name_, KERN_OPEN_CREATE, KERN_PERM_READ));
    if (!file_.ok()) return GIF_E_CREATE;
    createdLength_ = kernSeek(file_.get(), 0, KERN_SEEK_END);
    return createdLength_ >= 0 ? GIF_OK : GIF_E_WRITE;
  }

  // Writes the page's first byte over the old end byte.
  int32_t link() {
    if (!seekTo(file_.get(), old_.trailerPos) || !writeExact(file_.get(), &kLink, 1))
      return GIF_E_WRITE;
    linked_ = true;
    return GIF_OK;
  }

  // Hands every byte on and ends the file; commits when the save
  // succeeded or left bytes that must stay. The result is the save's.
  int32_t finish(int32_t status, bool placing) {
    if (status == GIF_OK || status == GIF_E_NOPAGE) {
      // The kernel may still hold written bytes in its buffer: a 0-count
      // write at the end of the file hands them on and reports a write
      // that failed on the way. An append without placement knows where
      // the file ends: the page, or the longer old bytes behind it.
      if (existing_ && !placing)
        end_ = std::max(old_.oldLength, pageEnd_);
      else if (!existing_ && !placing && pageEnd_ > 0)
        end_ = pageEnd_;  // a new file is cut right after its trailer
      else
        end_ = kernSeek(file_.get(), 0, KERN_SEEK_END);
      if (end_ < 0 || !seekTo(file_.get(), end_) || kernWrite(file_.get(), "", 0) != 0)
        status = GIF_E_WRITE;
    }
    if (status == GIF_OK || placed_) committed_ = true;
    return status;
  }

  int32_t file() const { return file_.get(); }
  bool existing() const { return existing_; }
  const ExistingFile& old() const { return old_; }
  int32_t pageEnd() const { return pageEnd_; }
  // A created file's length before the page: -1 for an existing file.
  int32_t createdLength() const { return createdLength_; }
  int32_t end() const { return end_; }
  void setPageEnd(int32_t pageEnd) { pageEnd_ = pageEnd; }
  // A placement has changed bytes of the file that are not to be put back
  // (moved bytes, or the new page linked at the end).
  void setPlaced() { placed_ = true; }
  // Hands the open file on, for the kept append.
  int32_t releaseFile() { return file_.release(); }

 private:
  // After a failed read: true when the file stands at its end, so that the
  // failure was the end of a cut-short file rather than a read that failed.
  bool readToTheEnd() {
    const int32_t position = filePosition(file_.get());
    const int32_t length = kernSeek(file_.get(), 0, KERN_SEEK_END);
    return position >= 0 && length >= 0 && position >= length;
  }
  // openForAppend left the file at its end byte, or at its end when it has
  // none; the byte is kept to be put back should the save fail.
  bool noteEndByte() {
    const int32_t file = file_.get();
    old_.trailerPos = filePosition(file);
    old_.oldLength = kernSeek(file, 0, KERN_SEEK_END);
    old_.hasTrailer = old_.trailerPos >= 0 && old_.trailerPos < old_.oldLength;
    return old_.trailerPos >= 0 && old_.oldLength >= 0 &&
           (!old_.hasTrailer ||
            (seekTo(file, old_.trailerPos) && readExact(file, &old_.trailerByte, 1)));
  }
  bool restoreThrough(int32_t handle) const {
    if (linked_ && old_.hasTrailer &&
        (!seekTo(handle, old_.trailerPos) || !writeExact(handle, &old_.trailerByte, 1)))
      return false;
    return cutFileAt(handle, old_.oldLength);
  }
  void restore() {
    if (restoreThrough(file_.get())) return;
    // Closing first keeps the failed handle from handing on anything it
    // still holds after the fresh one has put the file back.
    file_.reset();
    file_.reset(kernOpenFile(name_, KERN_OPEN_READWRITE, KERN_PERM_WRITE));
    if (!file_.ok() || restoreThrough(file_.get())) return;
    if (linked_ && pageEnd_ > 0) (void)cutFileAt(file_.get(), pageEnd_);
  }

  const wchar_t* name_;
  FileGuard file_{-1};
  bool existing_ = false;  // the page goes after the file's old bytes
  ExistingFile old_{};
  bool linked_ = false;  // the old end byte holds the page's first byte
  bool placed_ = false;  // see setPlaced
  bool committed_ = false;
  int32_t pageEnd_ = -1;  // after the new page's trailer, once written
  int32_t end_ = -1;      // the file's end once finished
  int32_t createdLength_ = -1;
};

// Moves a page just written after an existing file's old bytes, not yet
// linked, into its place (replace or insert at options->pageNumber). Page
// n and the place where the new page begins are found on the file as it
// was, so that nothing of it changes before the placement's first write;
// a placement refused there leaves the file to be put back. GIF_OK, or
// GIF_E_NOPAGE with the new page linked at the end, or a failure.
int32_t placeAppendedPage(FileOptions* options, SaveTarget& target, uint8_t* buffer) {
  const int32_t file = target.file();
  const ExistingFile& old = target.old();
  StreamTail tail;
  int32_t ignoredFirst = 0, ignoredLast = 0;
  int32_t found = scanPages(file, 0, &ignoredFirst, &ignoredLast, &tail);
  if (found < 0) return found;
  if (!tail.reached || tail.endPos != old.trailerPos) return GIF_E_READ;
  PagePlacement place;
  place.replace = (options->flags & GIF_OPT_REPLACE) != 0;
  place.newFirst = tail.nextPageFirst;
  place.newLast = target.pageEnd() - 2;
  place.linkPos = old.trailerPos;
  place.guardEnd = old.oldLength;
  const int32_t n = options->pageNumber;
  found = n >= 1 && n <= tail.images ? locatePage(file, n, &place.first, &place.last) : 0;
  if (found < 0) return found;
  if (found == 0) {
    if (n != tail.images + 1) {
      // No page n: the new page stays at the end.
      const int32_t status = target.link();
      if (status != GIF_OK) return status;
      target.setPlaced();
      return GIF_E_NOPAGE;
    }
    // Page n is the new page itself.
    place.first = place.newFirst;
  }
  int32_t overwritten = 0;
  const int32_t status = movePageInto(file, place, buffer, kMoveBufferBytes, &overwritten);
  if (status == GIF_OK || overwritten) target.setPlaced();  // bytes have moved: nothing to put back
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

// Everything that can run out, taken before any file is touched: the row
// buffer (a row in either layout, or one byte per pixel once expanded),
// the encoder's two tables (those a kept append hands on from page to
// page when there are any), and the copy buffer of a page placement.
int32_t takeSaveBuffers(const PageToSave& p, CarriedAppend& carried, SaveBuffers& b) {
  const BitmapRecord* source = p.request->bitmap;
  const int64_t rowBytes =
      std::max({int64_t(source->bytesPerLine), int64_t(p.converted->bytesPerLine),
                int64_t(p.converted->width)});
  if (rowBytes > INT32_MAX) return GIF_E_NOMEM;
  carried.takeTables(b);
  if (b.row && b.rowBytes >= uint32_t(rowBytes)) {
    // A row buffer a kept append left: cleared, as a new one comes.
    std::memset(b.row.get(), 0, size_t(rowBytes));
  } else {
    b.row.reset(kernAlloc(uint32_t(rowBytes), 1, GIF_WHERE));
    b.rowBytes = uint32_t(rowBytes);
  }
  if (!b.row) return GIF_E_NOMEM;
  if (!b.hash) b.hash.reset(kernAlloc(kLzwHashTableBytes, 1, GIF_WHERE));
  if (!b.hash) return GIF_E_NOMEM;
  if (!b.strings) b.strings.reset(kernAlloc(kLzwStringTableBytes, 1, GIF_WHERE));
  if (!b.strings) return GIF_E_NOMEM;
  const uint32_t optionFlags = p.request->options->flags;
  if (optionFlags & (GIF_OPT_FLEXIBLE_LZW | GIF_OPT_SMALL_CODE_SIZE)) {
    const uint64_t pixels = uint64_t(source->width) * uint64_t(source->height);
    if (pixels > UINT32_MAX) return GIF_E_NOMEM;
    b.pixels.reset(kernAllocLarge(uint32_t(pixels), 1, GIF_WHERE));
    if (!b.pixels) return GIF_E_NOMEM;
  }
  if (optionFlags & GIF_OPT_FLEXIBLE_LZW) {
    b.streamBytes = lzwFlexibleBufferBytes(source->width, source->height);
    if (b.streamBytes > UINT32_MAX) return GIF_E_NOMEM;
    b.stream.reset(kernAllocLarge(uint32_t(b.streamBytes), 1, GIF_WHERE));
    if (!b.stream) return GIF_E_NOMEM;
    if (!b.flexible) b.flexible.reset(kernAllocLarge(uint32_t(sizeof(LzwFlexible)), 1, GIF_WHERE));
    if (!b.flexible) return GIF_E_NOMEM;
  }
  if (p.placing) {
    b.copy.reset(kernAlloc(kMoveBufferBytes, 1, GIF_WHERE));
    if (!b.copy) return GIF_E_NOMEM;
  }
  return GIF_OK;
}

// Opens the file the page goes into: the existing one, when the page is
// added to it, else a file created (or written anew).
int32_t openTarget(const PageToSave& p, CarriedAppend& carried, SaveTarget& target,
                   GlobalTable& globals) {
  const FileOptions* options = p.request->options;
  const bool adding = options->pageNumber > 1 || (p.flags & GIF_SAVE_APPEND) ||
                      (options->flags & (GIF_OPT_REPLACE | GIF_OPT_INSERT));
  ExistingChoice choice = ExistingChoice::kWriteAnew;
  int32_t refusal = GIF_OK;
  if (adding) choice = target.openExisting(carried, globals, refusal);
  // Whatever happens below, what was carried describes the file again
  // only when this save keeps it.
  carried.drop();
  switch (choice) {
    case ExistingChoice::kAppend:
      return GIF_OK;
    case ExistingChoice::kRefuse:
      return refusal;
    case ExistingChoice::kWriteAnew:
      break;
  }
  return target.create();
}

// GIF_OPT_SMALL_CODE_SIZE: the code size byte and the image data, with
// every row gathered first so that the code size is the smallest that
// holds the page's indices. A page that saveGetRow stops gets its own
// code size and no data, as the other ways of encoding leave it.
int32_t writeSmallCodeImage(const PageToSave& p, int32_t file, uint8_t pageCodeSize,
                            SaveBuffers& b) {
  SaveRequest* request = p.request;
  BitmapRecord* source = request->bitmap;
  const int32_t got =
      lzwGatherRows(b.pixels.get(), pageCodeSize, request, source, p.converted, b.row.get(),
                    p.flags, request->convertParam1, request->convertParam2, p.paletteInfo);
  const uint8_t codeSize =
      got == 1
          ? uint8_t(lzwSmallestCodeSize(
                b.pixels.get(), uint64_t(source->width) * uint64_t(source->height), pageCodeSize))
          : pageCodeSize;
  if (!writeExact(file, &codeSize, 1)) return GIF_E_WRITE;
  if (got != 1) return got;
  LzwFlexible* flexible =
      (request->options->flags & GIF_OPT_FLEXIBLE_LZW) ? b.flexible.get<LzwFlexible>() : nullptr;
  return lzwWriteGathered(flexible, b.pixels.get(), b.stream.get(), b.streamBytes, codeSize, file,
                          source->width, source->height, b.hash.get<int32_t>(),
                          b.strings.get<LzwStringTable>());
}

// The page's bytes from where it begins to its trailer: for a new file
// the header blocks first; for an existing one from one byte past the old
// end byte, whose place the page's first byte takes last of all.
int32_t writePageBytes(const PageToSave& p, SaveTarget& target, SaveBuffers& b,
                       GlobalTable& globals) {
  SaveRequest* request = p.request;
  const int32_t file = target.file();
  const bool appending = target.existing();
  const int32_t bitsPerPixel = request->bitsPerPixel;
  // Not value-initialised: that would clear its 4 KB of pending bytes on
  // every page, which the encoder only ever reads after writing them.
  // lzwEncodeImage sets every other field before it looks at one.
  LzwEncoder encoder;
  encoder.maxCodeSize = kLzwMaxCodeSize;
  encoder.tableLimit = kLzwMaxCodes;
  encoder.hashSize = kLzwHashSize;
  encoder.bitBuffer = 0;
  encoder.bitBufferCount = 0;
  encoder.nextCode = 0;
  encoder.clearPending = 0;
  encoder.writeFailed = 0;
  const uint8_t minCodeSize = uint8_t(bitsPerPixel < 2 ? 2 : bitsPerPixel);

  int32_t status = GIF_OK;
  if (appending) {
    if (!seekTo(file, target.old().trailerPos + 1)) return GIF_E_WRITE;
  } else {
    if (!seekTo(file, 0)) return GIF_E_WRITE;
    status = writeFileHeader(request, file, p.converted, p.paletteInfo, &globals.bits,
                             globals.palette, &globals.hasTable);
    if (status != GIF_OK) return status;
  }
  status = writePageHeader(request, file, p.converted, p.paletteInfo, globals.palette, globals.bits,
                           globals.hasTable, appending ? 1 : 0);
  if (status != GIF_OK) return status;
  if (request->options->flags & GIF_OPT_SMALL_CODE_SIZE)
    status = writeSmallCodeImage(p, file, minCodeSize, b);
  else if (!writeExact(file, &minCodeSize, 1))
    return GIF_E_WRITE;
  else if (request->options->flags & GIF_OPT_FLEXIBLE_LZW)
    status = lzwEncodeImageFlexible(b.flexible.get<LzwFlexible>(), b.pixels.get(), b.stream.get(),
                                    b.streamBytes, minCodeSize, request, file, request->bitmap,
                                    p.converted, b.row.get(), p.flags, request->convertParam1,
                                    request->convertParam2, p.paletteInfo, b.hash.get<int32_t>(),
                                    b.strings.get<LzwStringTable>());
  else
    status = lzwEncodeImage(&encoder, minCodeSize + 1, request, file, request->bitmap, p.converted,
                            b.row.get(), p.flags, request->convertParam1, request->convertParam2,
                            b.hash.get<int32_t>(), b.strings.get<LzwStringTable>(), p.paletteInfo);
  if (encoder.writeFailed) return GIF_E_WRITE;
  // Block terminator and trailer; a new file ends here also when saveGetRow
  // stopped the image, and is cut right after them in case an older,
  // longer file was there.
  static constexpr uint8_t kEnd[2] = {0x00, kTrailer};
  if (!writeExact(file, kEnd, 2) && status == GIF_OK) status = GIF_E_WRITE;
  const int32_t pageEnd = filePosition(file);
  target.setPageEnd(pageEnd);
  if (!appending) {
    // A length that cannot be had is cut to all the same.
    if (status == GIF_OK &&
        (pageEnd < 0 || (target.createdLength() > pageEnd && !cutFileAt(file, pageEnd))))
      status = GIF_E_WRITE;
    else if (status != GIF_OK && pageEnd >= 0)
      (void)cutFileAt(file, pageEnd);
  }
  if (status != GIF_OK) return status;
  if (appending && pageEnd < target.old().trailerPos + 3) return GIF_E_WRITE;
  return GIF_OK;
}

// Makes the page part of the stream: links an appended page at the end,
// or moves it to its place for a replace or an insert. GIF_OK, or
// GIF_E_NOPAGE with the page at the end, or a failure.
int32_t placePage(const PageToSave& p, SaveTarget& target, SaveBuffers& b) {
  FileOptions* options = p.request->options;
  if (p.placing && target.existing()) return placeAppendedPage(options, target, b.copy.get());
  if (target.existing()) {
    const int32_t status = target.link();
    if (status != GIF_OK) return status;
  }
  if (!p.placing) return GIF_OK;
  // A new file holds one page: a placement finds nothing to move, or no
  // page n.
  int32_t overwritten = 0;
  return placeNewPage(target.file(), options, b.copy.get(), kMoveBufferBytes, &overwritten);
}

int32_t savePage(SaveRequest* request, BitmapRecord* converted, PaletteInfo* paletteInfo,
                 uint32_t flags) {
  int32_t status = checkConverted(request->bitmap, converted, paletteInfo, request->bitsPerPixel);
  if (status != GIF_OK) return status;
  const bool placing = (request->options->flags & (GIF_OPT_REPLACE | GIF_OPT_INSERT)) != 0 &&
                       !(flags & GIF_SAVE_APPEND);
  const PageToSave page{request, converted, paletteInfo, flags, placing};
  CarriedAppend carried(request);
  SaveBuffers buffers;
  status = takeSaveBuffers(page, carried, buffers);
  if (status != GIF_OK) return status;

  SaveTarget target(request->fileName);
  GlobalTable globals;
  status = openTarget(page, carried, target, globals);
  if (status == GIF_OK) status = writePageBytes(page, target, buffers, globals);
  if (status == GIF_OK) status = placePage(page, target, buffers);
  status = target.finish(status, placing);
  // A kept append keeps what it learned after a new file too, so that the
  // next page added to it is carried and the tables serve the next save.
  if (status == GIF_OK && !placing && carried.active()) {
    const int32_t pageEnd = target.pageEnd(), end = target.end();
    carried.carry(request->fileName, target.releaseFile(), pageEnd, end, globals, buffers);
  }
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
  // A page of a new file may go without a control block that says
  // nothing (opt-in); an appended page keeps one, since its first byte
  // takes the old end byte's place.
  const bool bare = !holdIntroducer && (request->options->flags & GIF_OPT_BARE_PAGE) &&
                    converted->delay < 10 && (converted->disposal & 7) <= 1 &&
                    !(converted->flags & (KERN_BITMAP_USER_INPUT | KERN_BITMAP_TRANSPARENT));
  int32_t status = bare ? GIF_OK : writeGraphicControl(file, converted, paletteInfo, hold);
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

void releaseKeptAppend(KeptAppend* append) {
  if (!append) return;
  releaseKeptFile(append->target);
  kernFreeBlock(append, GIF_WHERE);
}

void releaseKeptEncoderTables(KeptEncoderTables* tables) {
  if (!tables) return;
  if (tables->hash) kernFree(tables->hash, GIF_WHERE);
  if (tables->strings) kernFree(tables->strings, GIF_WHERE);
  if (tables->flexible) kernFree(tables->flexible, GIF_WHERE);
  if (tables->row) kernFree(tables->row, GIF_WHERE);
  kernFreeBlock(tables, GIF_WHERE);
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
