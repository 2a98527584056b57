// The host side of the GIF filter: what the toolkit's host does around the
// six exports, as plain C++ values. It opens files through the kernel,
// describes pages with fltInfo (page count and navigation through one
// FileContext), sizes bitmaps from their descriptions, collects the rows
// that fltLoad hands to its row callback, converts an 8-bit indexed image
// to the depth fltSave asks for in the three save callbacks, and wraps
// fltComment and fltDeletePage. Every function returns the filter's int32
// status (GIF_OK or a negative code) or a callback result passed through.
// No exception leaves a function that returns a status: memory the host
// cannot get for itself is GIF_E_NOMEM, as it is for the filter.
//
// It decides nothing about the file format itself: the filter does. The
// command-line tool (PNG, quantisation, crash-safe edits) sits on top.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "gif.h"

namespace pellhost {

// Statuses of the host itself, beside the filter's GIF_E_ codes and far
// from them: an image (a page, a canvas) larger than the pixel budget of
// the call. Nothing is allocated for it.
constexpr int32_t HOST_E_TOO_LARGE = -1000;

// The pixel budget of every image buffer the host makes, unless a caller
// sets its own: 2^28 pixels (256 Mi, a 16384 x 16384 image). 0 lifts it.
constexpr uint64_t kDefaultMaxPixels = uint64_t(1) << 28;

// True when `width` x `height` pixels fit `maxPixels` (0: no limit); the
// product is taken in 64 bits, each side below 2^32 so that it cannot wrap.
inline bool withinBudget(uint64_t width, uint64_t height, uint64_t maxPixels) {
  if (maxPixels == 0) return true;
  if (width >= (uint64_t(1) << 32) || height >= (uint64_t(1) << 32)) return false;
  return width * height <= maxPixels;
}

struct Rgb {
  uint8_t red = 0;
  uint8_t green = 0;
  uint8_t blue = 0;
  bool operator==(const Rgb&) const = default;
};

// Everything fltInfo reports for one page, plus what a load stopped at the
// first row puts into the bitmap (left .. userInput).
struct PageInfo {
  int page = 0;  // from 1
  int width = 0;
  int height = 0;
  int bitsPerPixel = 0;     // 1 to 8
  std::string compression;  // "LZW-Interlaced", "LZW-NonInterlaced", "NonInterlaced"
  bool interlaced = false;
  bool text = false;  // a Plain Text Extension page
  int totalPages = 0;
  int screenWidth = 0;
  int screenHeight = 0;
  std::optional<int> loopCount;
  // The file's global palette itself is FileDescription::globalPalette:
  // one table for the file, not a copy in every page.
  bool hasGlobalPalette = false;
  int backgroundIndex = 0;
  std::optional<std::string> comment;  // bytes as they stand in the file
  // From the load stopped at the first row (withLoadFields).
  bool loadFields = false;
  int left = 0;
  int top = 0;
  int delay = 0;  // milliseconds
  int disposal = 0;
  std::optional<int> transparentIndex;
  bool userInput = false;
};

struct Screen {
  int width = 0;
  int height = 0;
};

// Where the read of a damaged file stopped: the first page that could not
// be read whole, the failure, and the byte offset where reading stopped
// (0 when the filter does not say; see FileContext::stopPosition).
struct Damage {
  int page = 0;
  int32_t status = GIF_OK;
  int32_t offset = 0;
};

struct FileDescription {
  Screen screen;
  std::optional<int> loopCount;
  bool hasGlobalPalette = false;
  std::vector<Rgb> globalPalette;  // 256 entries when present
  int backgroundIndex = 0;
  int pageCount = 0;
  std::vector<PageInfo> pages;  // the pages described, in order
  // The filter counts at most 32767 pages; a file with more is described
  // whole, and this says that its page count as the filter reports it
  // (PageInfo::totalPages of fltInfo) stops there.
  bool pageCountCapped = false;
  // The file's closing comment: a Comment Extension after the last page
  // (the last one when there are several), which no page shows. Bytes as
  // stored; read with the pages' comments (withComments).
  std::optional<std::string> closingComment;
  // Set when describe failed: the pages before `damage->page` are intact
  // and described in `pages` (the damaged page too, when its fields could
  // be read).
  std::optional<Damage> damage;
};

struct DescribeOptions {
  bool tolerant = false;       // GIF_OPT_TOLERANT on every read
  bool withLoadFields = true;  // a load per page, stopped at its first row
  bool withComments = true;    // fltComment per page
};

// Describes every page. A GIF stream that ends before its first page (a
// header, a screen, perhaps extensions, and the trailer) is a file of no
// pages: its screen is described and the result is GIF_OK. On a failure the pages described so far
// stay in `out`, `out.damage` says which page failed and where, and the
// status is returned. A file that cannot be counted to its end is
// described page by page up to the damage; a walk that fails after a
// page is laid to that page when the page itself does not load whole.
int32_t describe(const std::filesystem::path& path, FileDescription& out,
                 const DescribeOptions& options = {});

// One page as 8-bit indices.
struct Image {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> indices;       // one per pixel, row-major
  std::vector<PaletteEntry> palette;  // colorCount entries (blue, green, red, 0)
  int colorCount = 0;
  int left = 0;
  int top = 0;
  int delay = 0;  // milliseconds
  int disposal = 0;
  std::optional<int> transparentIndex;
  bool userInput = false;
};

struct LoadOptions {
  bool anyRowOrder = false;  // take interlaced rows in decode order
  bool tolerant = false;
  int bitsPerPixel = 8;  // bitmap depth 1 to 8; rows are unpacked back to indices
  // A page of more pixels is refused with HOST_E_TOO_LARGE before its
  // buffer is made; `out` then gives its width and height and no pixels.
  uint64_t maxPixels = kDefaultMaxPixels;
  // false: the rows go to the hook only, and `out` gets no indices (its
  // width, height, palette and fields are set as ever). For callers that
  // draw the rows elsewhere as they come.
  bool collectRows = true;
};

// One call of the row callback, as the filter made it.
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
// filter (1 goes on).
using RowHook = std::function<int32_t(const RowEvent&)>;

// One file read page by page through one FileContext whose state the
// filter keeps between calls (GIF_CONTEXT_KEEP_STATE): describing or
// loading the pages in increasing order reads the file about once and
// opens it twice (the host's handle for fltInfo, the filter's for fltLoad).
class PageSession {
 public:
  PageSession();
  ~PageSession();
  PageSession(const PageSession&) = delete;
  PageSession& operator=(const PageSession&) = delete;

  // Opens `path`; with `countPages` the first description counts the pages.
  int32_t open(const std::filesystem::path& path, bool tolerant, bool countPages);
  // Asks the first description (which must count the pages) for the map
  // of the file's blocks into `blocks`, as far as its `capacity` allows
  // (the filter says how many the file holds in blockCount()), and to
  // describe a stream without pages as a file of 0 pages (page number 0).
  void mapBlocks(GifBlock* blocks, size_t capacity);
  // The number of blocks the first description found, when mapped.
  int blockCount() const;
  // fltInfo for page `page` into `info`. A page beyond the last describes
  // the last page (info.pageNumber tells); a tolerated failure describes
  // nothing (info.format is not GIF_FORMAT_CODE).
  int32_t describe(int page, FileInfoRecord& info);
  // fltInfo and fltLoad for page `page`, rows collected into `out` (or only
  // up to the first row with `firstRowOnly`: `out` then holds the load's
  // bitmap fields). GIF_E_NOPAGE beyond the last page.
  int32_t load(int page, Image& out, const LoadOptions& options, const RowHook& hook,
               bool firstRowOnly = false);
  const std::wstring& name() const;
  // After the last describe or load: the byte offset where the filter
  // stopped reading a damaged file (FileContext::stopPosition), or 0.
  int32_t stopPosition() const;
  // The host's handle of the file (for fltInfo), or -1.
  int32_t handle() const;
  // Closes the file and releases the filter's state.
  void close();

  struct State;

 private:
  std::unique_ptr<State> state_;
};

// Loads page `page` (from 1; below 1 means 1). A page beyond the last
// gives GIF_E_NOPAGE.
int32_t loadPage(const std::filesystem::path& path, int page, Image& out,
                 const LoadOptions& options = {});
int32_t loadPage(const std::filesystem::path& path, int page, Image& out,
                 const LoadOptions& options, const RowHook& hook);

enum class Placement { End, Replace, Insert };

struct SaveOptions {
  int bitsPerPixel = 0;  // 0: the smallest depth that holds every index
  bool append = false;   // add to an existing file; with bitsPerPixel 0 the file's depth,
                         // or the image's own when that is larger
  Placement placement = Placement::End;
  int pageNumber = 1;  // target of Replace and Insert
  bool interlace = false;
  std::optional<uint16_t> loop;  // looping block in a new file
  std::optional<std::string> comment;
  bool globalPalette = false;  // a new file's global table is this page's palette
  // A new file's global table as given (its first 2^depth entries), when
  // not empty and globalPalette is false.
  std::vector<PaletteEntry> globalTable;
  int screenWidth = 0;  // both 0: the image's size
  int screenHeight = 0;
  std::optional<int> background;  // background colour index
};

// Saves one page. Indices that the chosen depth cannot hold are mapped to
// the nearest colour among the palette's first 2^depth entries; the
// transparent index goes to a slot that no opaque pixel keeps (giving up
// merging the two closest colours when every slot is in use).
int32_t savePage(const std::filesystem::path& path, const Image& image,
                 const SaveOptions& options = {});
// The same with the kept append (GIF_OPT_KEEP_APPEND): `context` carries
// what one append found of the file to the next; the caller releases its
// filterData with fltFreeData. `depth` (may be null), when above 0, is the
// file's depth known from an earlier append, else it receives it.
int32_t savePage(const std::filesystem::path& path, const Image& image, const SaveOptions& options,
                 FileContext* context, int* depth);

// The blocks of the file at `path`, in file order through its trailer, as
// the filter maps them (GIF_CONTEXT_BLOCK_MAP); a stream without pages
// maps as well. A file that is not a GIF or is damaged gives its status.
// With `tolerant`, a file damaged after its header maps as far as it can be
// read (GIF_OK), and the map then ends without the trailer.
int32_t mapBlocks(const std::filesystem::path& path, std::vector<GifBlock>& out,
                  bool tolerant = false);
// True when a Comment Extension stands after the last page of the map
// (a complete one, ending with the trailer): the file's closing comment.
bool hasClosingComment(const std::vector<GifBlock>& blocks);
// The file's closing comment, read through the filter (fltComment past
// the last page gives the file's last comment); none when it has none.
int32_t closingComment(const std::filesystem::path& path, std::optional<std::string>& out);

// The comment in effect at `page`; none when the file has none (or an
// empty one).
int32_t comment(const std::filesystem::path& path, int page, std::optional<std::string>& out);
int32_t deletePage(const std::filesystem::path& path, int page);

// ---- helpers the host is built from, shared with the tool ------------

// A UTF-8 path as the filter's wide (UTF-32) name; false when the bytes
// are not UTF-8.
bool widenPath(const std::filesystem::path& path, std::wstring& out);
// Packs `width` indices MSB-first at `bitsPerPixel` (1 to 8) into `out`,
// which must hold packedBytes(width, bitsPerPixel); bits past the last
// pixel are cleared. Indices are masked to the depth.
void packRow(const uint8_t* indices, int width, int bitsPerPixel, uint8_t* out);
void unpackRow(const uint8_t* packed, int width, int bitsPerPixel, uint8_t* indices);
int packedBytes(int width, int bitsPerPixel);
// Smallest depth 1 to 8 with 2^depth >= count.
int bitsForCount(int count);
// The smallest depth that holds every index of `image` and its colours.
int depthFor(const Image& image);
// The screen size bits of an existing GIF (1 to 8), or 0 when the file
// cannot be read as one.
int fileDepth(const std::filesystem::path& path);
// "GIF_E_READ", "HOST_E_TOO_LARGE" and so on; the number for other values.
std::string statusText(int32_t status);

}  // namespace pellhost
