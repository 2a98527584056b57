// Pellgif's C++ API (libpellgif++): describe GIF files, read their pages as
// palette indices or RGBA, iterate over an animation's frames as a browser
// shows them, write animations and edit pages in place.
//
// It sits on the filter's six exports (gif.h) and reaches nothing else of
// the filter. File names are std::filesystem::path values, UTF-8 on Linux.
//
// Two levels, on the same types:
// - the calls a program usually wants (describe, readPage, PageReader's
//   and FrameReader's constructors, read, next, Writer, the edits) throw
//   pellgif::Error, which carries the status (GIF_E_READ, GIF_E_NOPAGE,
//   ...) and a message that names the file;
// - beneath them, the same work returns the status instead (an int32_t,
//   GIF_OK or a negative code), for callers that handle each failure
//   themselves, such as the pellgif tool: the functions and methods whose
//   names start with `try`. They throw nothing; memory they cannot get is
//   GIF_E_NOMEM, as it is for the filter.
//
// Page numbers start at 1 and count every page that describe() lists,
// Plain Text Extension pages included; edits take the same numbers
// (EditPlan maps them to the images the filter's edits count).
//
//   pellgif::FileInfo info = pellgif::describe("anim.gif");
//   for (const pellgif::Frame& frame : pellgif::FrameReader("anim.gif")) ...
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "gif.h"  // the status codes GIF_OK, GIF_E_...

namespace pellgif {

// ---- statuses -----------------------------------------------------------

// Beside the filter's GIF_E_ codes: an image (a page, or the screen of
// coalesced frames) larger than the reading's pixel budget; nothing was
// allocated for it. Its name is "HOST_E_TOO_LARGE".
inline constexpr int32_t kErrorTooLarge = -1000;

// One status of the library: its code, its name and what it means in
// words, as every layer (this API, the Python module, the tool) says it.
struct StatusText {
  int32_t code;
  const char* name;   // "GIF_E_NOPAGE"
  const char* words;  // "no such page"
};
// Every status: GIF_OK, the filter's GIF_E_ codes and kErrorTooLarge.
std::span<const StatusText> statusTable();
// "GIF_E_READ" and so on; the number for other values.
std::string statusName(int32_t status);
// "the file is cut short or cannot be read" and so on; "failed" for other
// values.
std::string statusWords(int32_t status);

// A failure of the library: `status()` is the filter's status code,
// kErrorTooLarge, or GIF_E_FORMAT for an argument the file cannot hold;
// `what()` is a message such as
// "anim.gif: page 9: GIF_E_NOPAGE (no such page)".
class Error : public std::runtime_error {
 public:
  Error(int32_t status, const std::string& message);
  int32_t status() const noexcept { return status_; }

 private:
  int32_t status_;
};

// ---- pixel budget -------------------------------------------------------

// The pixel budget of every image buffer the library makes, unless a
// caller sets its own: 2^28 pixels (256 Mi, a 16384 x 16384 image). 0
// lifts it.
inline constexpr uint64_t kDefaultMaxPixels = uint64_t(1) << 28;

// True when `width` x `height` pixels fit `maxPixels` (0: no limit); the
// product is taken in 64 bits, each side below 2^32 so that it cannot wrap.
inline bool withinBudget(uint64_t width, uint64_t height, uint64_t maxPixels) {
  if (maxPixels == 0) return true;
  if (width >= (uint64_t(1) << 32) || height >= (uint64_t(1) << 32)) return false;
  return width * height <= maxPixels;
}

// ---- what a file holds --------------------------------------------------

struct Rgb {
  uint8_t red = 0;
  uint8_t green = 0;
  uint8_t blue = 0;
  bool operator==(const Rgb&) const = default;
};

// One page as describe() lists it.
struct PageInfo {
  int page = 0;  // from 1
  int width = 0;
  int height = 0;
  int bitsPerPixel = 0;     // 1 to 8
  std::string compression;  // "LZW-Interlaced", "LZW-NonInterlaced", "NonInterlaced" (text)
  bool interlaced = false;
  bool text = false;   // a Plain Text Extension page
  int totalPages = 0;  // the file's page count
  // The fields below `loadFields` come from a load stopped at the page's
  // first row; describe() reads them unless DescribeOptions say not to.
  bool loadFields = false;
  int left = 0;  // position on the logical screen
  int top = 0;
  int delay = 0;  // milliseconds
  int disposal = 0;
  std::optional<int> transparentIndex;
  bool userInput = false;
  std::optional<std::string> comment;  // the comment in effect, bytes as stored
};

// Where the read of a damaged file stopped: the first page that could not
// be read whole, the failure, and the byte offset where reading stopped
// (0 when the filter does not say; see FileContext::stopPosition).
struct Damage {
  int page = 0;
  int32_t status = GIF_OK;
  int32_t offset = 0;
};

struct FileInfo {
  int screenWidth = 0;
  int screenHeight = 0;
  std::optional<int> loopCount;  // of the looping block; 0 loops forever
  bool hasGlobalPalette = false;
  std::vector<Rgb> globalPalette;  // 256 entries when present
  int backgroundIndex = 0;         // valid with a global palette
  // The file's closing comment: one after the last page, which no page
  // shows (the last such comment), bytes as stored.
  std::optional<std::string> closingComment;
  std::vector<PageInfo> pages;
  // The filter counts at most 32767 pages; a file with more is described
  // whole, and this says that its page count as the filter reports it
  // (PageInfo::totalPages of fltInfo) stops there.
  bool pageCountCapped = false;
  // Set when tryDescribe failed: the pages before `damage->page` are intact
  // and described in `pages` (the damaged page too, when its fields could
  // be read).
  std::optional<Damage> damage;
  int pageCount() const { return int(pages.size()); }
};

// A page as palette indices. Also what the writers take: `palette` holds
// up to 256 colours, every index must be below 256, and delay is in
// milliseconds (stored in hundredths of a second).
struct Page {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> indices;  // width * height, rows top-down
  std::vector<Rgb> palette;
  int left = 0;
  int top = 0;
  int delay = 0;
  int disposal = 0;  // 0 to 7: 1 keep, 2 clear to transparent, 3 restore what was before
  std::optional<int> transparentIndex;
  bool userInput = false;
};

// 8-bit red, green, blue and alpha (not premultiplied), rows top-down.
struct RgbaImage {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> pixels;  // width * height * 4
};

// ---- describing and reading -----------------------------------------------

struct ReadOptions {
  // Reports a file that fails after its header, or a page that fails after
  // its first row, as far as it could be read instead of failing.
  bool tolerant = false;
  // The most pixels of any page read, and of the screen of coalesced
  // frames (kDefaultMaxPixels by default); larger ones fail with
  // kErrorTooLarge before anything is allocated. 0 lifts the limit.
  uint64_t maxPixels = kDefaultMaxPixels;
  // For the try level's readers: a damaged file opens with the pages
  // described before the damage (and the damaged page when its fields
  // could be read), tryOpen() gives GIF_OK and file().damage says where the
  // description stopped.
  bool partial = false;
  // The threads that decode pages ahead, each reading the file on its
  // own: of FrameReader, ahead of the frame being drawn; of PageReader,
  // ahead of reads in increasing order from the second one on (reads
  // without a hook, at 8 bits). The frames, the pages and every status are
  // the same for any number. 0: one per core the process may run on, as
  // many as the file's pixels keep busy (a small file, or frames whose
  // pages are small beside the screen, are read on the calling thread);
  // 1: no other thread; more: that many, at most one per page. At most two
  // pages per thread are held ahead.
  int threads = 0;
};

// Every page's fields and comment. A GIF stream that ends before its first
// page (a header, a screen, perhaps extensions, and the trailer) is a file
// of no pages: its screen is described.
FileInfo describe(const std::filesystem::path& path, const ReadOptions& options = {});

struct DescribeOptions {
  bool tolerant = false;       // GIF_OPT_TOLERANT on every read
  bool withLoadFields = true;  // a load per page, stopped at its first row
  bool withComments = true;    // fltComment where the comment in effect changes
};
// describe() returning the status; on a failure the pages described so
// far stay in `out`, `out.damage` says which page failed and where, and the
// status is returned. A file that cannot be counted to its end is
// described page by page up to the damage; a walk that fails after a page
// is laid to that page when the page itself does not load whole.
int32_t tryDescribe(const std::filesystem::path& path, FileInfo& out,
                    const DescribeOptions& options = {});

Page readPage(const std::filesystem::path& path, int page = 1, const ReadOptions& options = {});
// The page by itself (not on the screen): the transparent index is
// 0,0,0,0, indices beyond the palette opaque black.
RgbaImage readRgba(const std::filesystem::path& path, int page = 1,
                   const ReadOptions& options = {});
RgbaImage toRgba(const Page& page);
// The colour of `index` as toRgba() draws it, into rgba[0..3].
void colourOf(const Page& page, int index, uint8_t* rgba);

// How a page is loaded by the try level.
struct LoadOptions {
  bool anyRowOrder = false;  // take interlaced rows in decode order
  bool tolerant = false;
  int bitsPerPixel = 8;  // bitmap depth 1 to 8; rows are unpacked back to indices
  // A page of more pixels is refused with kErrorTooLarge before its
  // buffer is made; the page then gives its width and height and no pixels.
  uint64_t maxPixels = kDefaultMaxPixels;
  // false: the rows go to the hook only, and the page gets no indices (its
  // width, height, palette and fields are set as ever). For callers that
  // draw the rows elsewhere as they come.
  bool collectRows = true;
};

// One call of the filter's row callback, as the filter made it.
struct RowEvent {
  int rowIndex = 0;
  int rowFlags = 0;  // GIF_ROW_*
  int rowCount = 0;
  const uint8_t* row = nullptr;  // packed at the bitmap's depth
  int bytesPerLine = 0;
  // The load's bitmap: its size, palette (colorCount entries), position
  // and transparency are set before the first row.
  const BitmapRecord* bitmap = nullptr;
};
// Sees every row before it is collected; its result goes back to the
// filter (1 goes on). An exception it throws stops the load (GIF_E_NOMEM
// for std::bad_alloc, GIF_E_FORMAT for any other).
using RowHook = std::function<int32_t(const RowEvent&)>;

// readPage() returning the status: page `page` (from 1; below 1 means 1),
// GIF_E_NOPAGE beyond the last.
int32_t tryReadPage(const std::filesystem::path& path, int page, Page& out,
                    const LoadOptions& options = {}, const RowHook& hook = {});

// Reads many pages of one file: it is described once, and reading pages
// in increasing order goes on from where the previous read stopped, so
// that reading every page reads the file about once.
class PageReader {
 public:
  // Opens and describes `path`: the screen, the loop count, the global
  // palette and every page's fltInfo fields (no load fields, no comments).
  explicit PageReader(const std::filesystem::path& path, const ReadOptions& options = {});
  PageReader();  // opened by tryOpen()
  ~PageReader();
  PageReader(PageReader&&) noexcept;
  PageReader& operator=(PageReader&&) noexcept;

  int pageCount() const;
  const FileInfo& file() const;
  // The fields of every page (no comments: describe() reads those).
  const std::vector<PageInfo>& pages() const { return file().pages; }
  // Page `page` (1 .. pageCount()). Any order works; increasing order is
  // the cheap one.
  Page read(int page);

  // The constructor's work returning the status; any file open before is
  // released first.
  int32_t tryOpen(const std::filesystem::path& path, const ReadOptions& options = {});
  // read() returning the status, with `hook` seeing every row as it is
  // decoded; the options' budget and tolerance add to the reader's.
  int32_t tryRead(int page, Page& out, const LoadOptions& options = {}, const RowHook& hook = {});
  // After a read that failed: the byte offset where the filter stopped
  // reading (FileContext::stopPosition), or 0 when it does not say.
  int32_t stopPosition() const;
  // Releases the file and the filter's state; tryOpen() may follow.
  void close();

  struct State;

 private:
  std::unique_ptr<State> state_;
};

// A frame as a browser shows it: the logical screen (transparent where no
// page has drawn yet) after `page` is drawn, before it is disposed of.
struct Frame {
  RgbaImage image;
  Page page;  // the page as stored
  int number = 0;
};

// The frames of an animation, in order, each one page drawn on the screen
// left by the ones before:
//   for (const pellgif::Frame& frame : pellgif::FrameReader(path)) ...
// The screen starts transparent; each page is drawn over it at its
// position, clipped to the screen (its transparent pixels left alone),
// then disposed of as it asks (2 clears its rectangle, 3 restores what was
// there before). A screen of width or height 0 gives frames without
// pixels. A page without pixels draws nothing, and so does the only page
// of a file when it is cut short before its first row. A file of no
// pages shows its screen: one frame, fully transparent.
class FrameReader {
 public:
  explicit FrameReader(const std::filesystem::path& path, const ReadOptions& options = {});
  FrameReader();  // opened by tryOpen()
  ~FrameReader();
  FrameReader(FrameReader&&) noexcept;
  FrameReader& operator=(FrameReader&&) noexcept;

  int frameCount() const;
  int screenWidth() const;
  int screenHeight() const;
  const FileInfo& file() const;
  // The number of the frame next() gives next, from 1.
  int nextPage() const;
  // The next frame into `out`; false after the last one. The buffer of
  // out.image is reused when it is large enough.
  bool next(Frame& out);
  // The same; with `withPageIndices` false, out.page comes without its
  // indices (its palette and fields are set), for callers that want only
  // the screen: the rows then go straight onto it.
  bool next(Frame& out, bool withPageIndices);

  // The constructor's work returning the status.
  int32_t tryOpen(const std::filesystem::path& path, const ReadOptions& options = {});
  // The screen after the next page is drawn into `frame`; `page`, when
  // given, receives the page as stored (its indices unless `pageIndices`
  // is false). GIF_OK, GIF_E_NOPAGE past the last frame, or a failure.
  // The rows are drawn onto the screen as they are decoded, so a page that
  // fails after its first row leaves the screen part drawn: every later
  // call gives that failure again.
  int32_t tryNext(RgbaImage& frame, Page* page = nullptr, bool pageIndices = true);
  // After tryNext() failed on a damaged page: draws that page again, read
  // tolerantly as far as it goes (over the rows the failed read drew,
  // which it draws the same), and goes on as tryNext() does. The rows it
  // cannot read are drawn as index 0; a page that cannot be read at all
  // stands as far as the failed read drew it.
  int32_t tryRedrawTolerant(RgbaImage& frame, Page* page = nullptr, bool pageIndices = true);
  // As tryNext(), with the screen written to `pixels` (`size` bytes,
  // exactly screenWidth() x screenHeight() x 4, RGBA rows top down), so
  // that frames can go straight to memory of the caller's, such as one
  // array for all of them. GIF_E_NULLARG for a null or wrongly sized
  // buffer; on a failure the buffer's contents are unspecified.
  int32_t tryNextInto(uint8_t* pixels, size_t size, Page* page = nullptr, bool pageIndices = true);
  // Every frame from the next one to the last, one after another into
  // `pixels` (`size` bytes: exactly that many frames of screenWidth() x
  // screenHeight() x 4), as tryNextInto() would write them one by one;
  // the decoding threads write the pages that make a whole frame straight
  // there. GIF_OK once all are read; on a failure the frames before the
  // one that failed are written, nextPage() says which, and the reader
  // stands as after that tryNext(). GIF_E_NULLARG for a null or wrongly
  // sized buffer, GIF_E_NOPAGE past the last frame.
  int32_t tryReadInto(uint8_t* pixels, size_t size);
  // After a tryNext() that failed: as PageReader::stopPosition.
  int32_t stopPosition() const;

  class iterator {
   public:
    using iterator_category = std::input_iterator_tag;
    using value_type = Frame;
    using difference_type = std::ptrdiff_t;
    using pointer = const Frame*;
    using reference = const Frame&;
    iterator() = default;
    explicit iterator(FrameReader* reader) : reader_(reader) { ++*this; }
    const Frame& operator*() const { return frame_; }
    const Frame* operator->() const { return &frame_; }
    iterator& operator++() {
      if (reader_ && !reader_->next(frame_)) reader_ = nullptr;
      return *this;
    }
    void operator++(int) { ++*this; }
    bool operator==(const iterator& other) const { return reader_ == other.reader_; }

   private:
    FrameReader* reader_ = nullptr;
    Frame frame_;
  };
  iterator begin() { return iterator(this); }
  iterator end() { return iterator(); }

  struct State;

 private:
  int32_t drawNext(RgbaImage& frame, Page* page, bool pageIndices, bool again = false);

  std::unique_ptr<State> state_;
};

// The blocks of the file at `path`, in file order through its trailer, as
// the filter maps them (GIF_CONTEXT_BLOCK_MAP); a stream without pages
// maps as well. A file that is not a GIF or is damaged gives its status.
// With `tolerant`, a file damaged after its header maps as far as it can be
// read (GIF_OK), and the map then ends without the trailer.
int32_t tryMapBlocks(const std::filesystem::path& path, std::vector<GifBlock>& out,
                     bool tolerant = false);
// True when a Comment Extension stands after the last page of the map
// (a complete one, ending with the trailer): the file's closing comment.
bool hasClosingComment(const std::vector<GifBlock>& blocks);
// The file's closing comment, read through the filter (fltComment past
// the last page gives the file's last comment); none when it has none.
int32_t tryClosingComment(const std::filesystem::path& path, std::optional<std::string>& out);

// The comment in effect at page `number`; none when the file has none
// there (or an empty one).
std::optional<std::string> comment(const std::filesystem::path& path, int number = 1);
int32_t tryComment(const std::filesystem::path& path, int number, std::optional<std::string>& out);

// ---- writing ----------------------------------------------------------------

// How a new file is written.
struct WriteOptions {
  std::optional<uint16_t> loop;        // a looping block; 0 loops forever
  std::optional<std::string> comment;  // before the first page
  int screenWidth = 0;                 // both 0: the extent of the pages
  int screenHeight = 0;
  std::optional<int> background;  // background colour index
  bool interlace = false;
};

// Writes a new file (over any file of that name) with `pages` in order.
void writeAnimation(const std::filesystem::path& path, std::span<const Page> pages,
                    const WriteOptions& options = {});

// Where a page goes: after the last image, in place of image
// SaveOptions::pageNumber, or in front of it.
enum class Placement { End, Replace, Insert };

// How the try level saves one page, field by field as fltSave takes it.
struct SaveOptions {
  int bitsPerPixel = 0;  // 0: the smallest depth that holds every index
  bool append = false;   // add to an existing file; with bitsPerPixel 0 the file's depth,
                         // or the page's own when that is larger
  Placement placement = Placement::End;
  int pageNumber = 1;  // the image number (not counting text pages) of Replace and Insert
  bool interlace = false;
  std::optional<uint16_t> loop;  // looping block in a new file
  std::optional<std::string> comment;
  bool globalPalette = false;  // a new file's global table is this page's palette
  // A new file's global table as given (its first 2^depth entries), when
  // not empty and globalPalette is false.
  std::vector<Rgb> globalTable;
  int screenWidth = 0;  // both 0: the page's size
  int screenHeight = 0;
  std::optional<int> background;  // background colour index
  // The image through the filter's flexible LZW encoder
  // (GIF_OPT_FLEXIBLE_LZW): plain GIF LZW, usually a few per cent shorter,
  // slower to write.
  bool flexibleLzw = false;
  // The smallest LZW minimum code size that holds the page's indices
  // (GIF_OPT_SMALL_CODE_SIZE) rather than its depth: the same indices in
  // fewer bits when they all lie low in a larger table.
  bool smallCodeSize = false;
  // A new file's page without a Graphic Control Extension when it would
  // say nothing (GIF_OPT_BARE_PAGE: a delay under 10 ms, disposal 0 or 1,
  // no user input, no transparency); the page then reads back with
  // disposal 0. Appended pages always have one.
  bool barePage = false;
};

// Saves one page. Indices that the chosen depth cannot hold are mapped to
// the nearest colour among the palette's first 2^depth entries; the
// transparent index goes to a slot that no opaque pixel keeps (giving up
// merging the two closest colours when every slot is in use). A page the
// file cannot state (a size or position beyond 16 bits, missing indices,
// more than 256 colours) is GIF_E_FORMAT.
int32_t trySavePage(const std::filesystem::path& path, const Page& page,
                    const SaveOptions& options = {});

// What a run of one-page saves to different files shares: the filter's
// encoder tables, taken by each save instead of allocated and cleared
// anew, and the file the last save wrote, held open until the next save
// or release(). One context serves one thread at a time.
class SaveContext {
 public:
  SaveContext();
  ~SaveContext();
  SaveContext(SaveContext&&) noexcept;
  SaveContext& operator=(SaveContext&&) noexcept;
  // Closes the last file and frees the tables; the context may be used again.
  void release();

  struct State;

 private:
  friend int32_t trySavePage(const std::filesystem::path&, const Page&, const SaveOptions&,
                             SaveContext&);
  std::unique_ptr<State> state_;
};

// trySavePage with the tables of `context`: the same results and bytes.
int32_t trySavePage(const std::filesystem::path& path, const Page& page, const SaveOptions& options,
                    SaveContext& context);

// Writes a file page by page. The file is created by the first page; what
// the filter learns of the file at one page is carried to the next, so
// each page costs its own bytes only.
class Writer {
 public:
  // The screen is the first page's extent unless the options give one.
  explicit Writer(const std::filesystem::path& path, const WriteOptions& options = {});
  Writer();  // opened by tryOpen()
  ~Writer();
  Writer(Writer&&) noexcept;
  Writer& operator=(Writer&&) noexcept;
  // `comment` goes before the page (the options' comment before the first).
  void add(const Page& page, const std::optional<std::string>& comment = {});
  int pagesWritten() const;

  // The try level: names the file (nothing is written yet) ...
  int32_t tryOpen(const std::filesystem::path& path);
  // ... and saves each page as trySavePage(path, page, options) would,
  // `options.append` implied after the first page.
  int32_t tryAppend(const Page& page, const SaveOptions& options = {});
  // Releases the filter's state and the file; tryOpen() may follow.
  void close();

  struct State;

 private:
  std::unique_ptr<State> state_;
};

// ---- edits of an existing file, in place -------------------------------------

// Page numbers of edits. Edits take the page numbers describe() shows,
// text pages included; the filter's edits count images only, and the file
// keeps every block between two images (a text page among them) with the
// image after it, while blocks after the last image go with any page
// moved in front of them. The plan gives each page its image number and
// refuses, with the reason in words, the edits that would delete or move
// a text page along with the page edited.
class EditPlan {
 public:
  explicit EditPlan(const FileInfo& file);
  int pageCount() const { return int(text_.size()); }
  int imageCount() const { return imagesBefore_.back(); }
  // True when `page` (from 1) is a text page; false out of range.
  bool isText(int page) const;
  // Images among pages 1 .. page - 1.
  int imagesBefore(int page) const;
  // The image number of page `page` to delete, replace or change, or 0
  // with `refusal` set. `doing` is "deleting", "replacing" or "changing".
  int imageToEdit(int page, std::string_view doing, std::string& refusal) const;
  // The image number at which a page can be put at `page` (inserted in
  // front of it, or in place of it when `replacing`), or 0 with `refusal`
  // set.
  int imageToPlace(int page, bool replacing, std::string& refusal) const;

 private:
  std::vector<bool> text_;
  std::vector<int> imagesBefore_;  // for pages 1 .. pageCount + 1
};

struct EditOptions {
  std::optional<std::string> comment;  // written before the new page
  bool interlace = false;
};
// Adds `page` after the last page.
void addPage(const std::filesystem::path& path, const Page& page, const EditOptions& options = {});
// Inserts `page` so that it becomes page `at` (1 .. pageCount + 1).
void insertPage(const std::filesystem::path& path, int at, const Page& page,
                const EditOptions& options = {});
void replacePage(const std::filesystem::path& path, int number, const Page& page,
                 const EditOptions& options = {});
// Deletes page `number`. A file keeps at least one image: deleting its
// only image throws. Text pages cannot be deleted, replaced, or
// separated from the image after them: such edits throw, with the file
// unchanged.
void deletePage(const std::filesystem::path& path, int number);
// fltDeletePage of image `image` (the filter's numbering, see EditPlan),
// returning the status.
int32_t tryDeleteImage(const std::filesystem::path& path, int image);

// ---- helpers ------------------------------------------------------------------

// An indexed page for an RGBA image: exact when its opaque colours fit in
// `maxColors` (2 to 256), else a median-cut palette with each pixel on its
// nearest colour. Alpha 0 is transparent and takes a slot of its own after
// the colours; any other alpha counts as opaque.
Page indexRgba(const RgbaImage& image, int maxColors = 256);

// Smallest depth 1 to 8 with 2^depth >= count.
int bitsForCount(int count);
// The smallest depth that holds every index of `page`, its colours and
// its transparent index.
int depthFor(const Page& page);
// The screen depth of an existing GIF (its global table's bits, 1 to 8),
// or 0 when the file cannot be read as one.
int fileDepth(const std::filesystem::path& path);
// A UTF-8 path as the filter's wide (UTF-32) name; false when the bytes
// are not UTF-8.
bool widenPath(const std::filesystem::path& path, std::wstring& out);

}  // namespace pellgif

#include "pellgif/pipeline.hpp"  // frames in, an animation out
#include "pellgif/comments.hpp"  // every page's comment, read once for a file
#include "pellgif/optimize.hpp"  // the animation optimizer
#include "pellgif/edit_more.hpp"  // setFields: delays, disposals, loop count, comments
#include "pellgif/transform.hpp"  // crop, resize, colours, reverse, frames, speed
#include "pellgif/sheet.hpp"  // the contact sheet of an animation
