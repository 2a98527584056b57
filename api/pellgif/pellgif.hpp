// Pellgif's C++ API (libpellgif++): describe GIF files, read their pages as
// palette indices or RGBA, iterate over an animation's frames as a browser
// shows them, write animations and edit pages in place.
//
// It sits on the filter's six exports (gif.h) and reaches nothing else of
// the filter. Every failure throws pellgif::Error, which carries the
// filter's status (GIF_E_READ, GIF_E_NOPAGE, ...) and a message that
// names the file. File names are std::filesystem::path values, UTF-8 on
// Linux.
//
// Page numbers start at 1 and count every page that describe() lists,
// Plain Text Extension pages included; edits take the same numbers.
//
//   pellgif::FileInfo info = pellgif::describe("anim.gif");
//   for (const pellgif::Frame& frame : pellgif::FrameReader("anim.gif")) ...
#pragma once

#include <cstdint>
#include <filesystem>
#include <iterator>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "gif.h"  // the status codes GIF_OK, GIF_E_...

namespace pellgif {

// Beside the filter's GIF_E_ codes: an image (a page, or the screen of
// coalesced frames) larger than the reading's pixel budget; nothing was
// allocated for it.
inline constexpr int32_t kErrorTooLarge = -1000;

// A failure of the library: `status()` is the filter's status code,
// kErrorTooLarge, or GIF_E_FORMAT for an argument the file cannot hold;
// `what()` is a message such as
// "anim.gif: page 9: GIF_E_NOPAGE (the page does not exist)".
class Error : public std::runtime_error {
 public:
  Error(int32_t status, const std::string& message);
  int32_t status() const noexcept { return status_; }

 private:
  int32_t status_;
};

// "GIF_E_READ" and so on; the number for other values.
std::string statusName(int32_t status);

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
  bool text = false;  // a Plain Text Extension page
  int left = 0;       // position on the logical screen
  int top = 0;
  int delay = 0;  // milliseconds
  int disposal = 0;
  std::optional<int> transparentIndex;
  bool userInput = false;
  std::optional<std::string> comment;  // the comment in effect, bytes as stored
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
  int pageCount() const { return int(pages.size()); }
};

struct ReadOptions {
  // Reports a file that fails after its header, or a page that fails after
  // its first row, as far as it could be read instead of throwing.
  bool tolerant = false;
  // The most pixels of any page read, and of the screen of coalesced
  // frames (2^28 by default, a 16384 x 16384 image); larger ones throw
  // kErrorTooLarge before anything is allocated. 0 lifts the limit.
  uint64_t maxPixels = uint64_t(1) << 28;
};

// Every page's fields and comment.
FileInfo describe(const std::filesystem::path& path, const ReadOptions& options = {});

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

Page readPage(const std::filesystem::path& path, int page = 1, const ReadOptions& options = {});
// The page by itself (not on the screen): the transparent index is
// 0,0,0,0, indices beyond the palette opaque black.
RgbaImage readRgba(const std::filesystem::path& path, int page = 1,
                   const ReadOptions& options = {});
RgbaImage toRgba(const Page& page);

// Reads many pages of one file: it is described once, and reading pages
// in increasing order goes on from where the previous read stopped.
class PageReader {
 public:
  explicit PageReader(const std::filesystem::path& path, const ReadOptions& options = {});
  ~PageReader();
  PageReader(PageReader&&) noexcept;
  PageReader& operator=(PageReader&&) noexcept;

  int pageCount() const;
  // The fields of every page (no comments: describe() reads those).
  const std::vector<PageInfo>& pages() const;
  Page read(int page);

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
class FrameReader {
 public:
  explicit FrameReader(const std::filesystem::path& path, const ReadOptions& options = {});
  ~FrameReader();
  FrameReader(FrameReader&&) noexcept;
  FrameReader& operator=(FrameReader&&) noexcept;

  int frameCount() const;
  int screenWidth() const;
  int screenHeight() const;
  // The next frame into `out`; false after the last one. The buffer of
  // out.image is reused when it is large enough.
  bool next(Frame& out);
  // The same; with `withPageIndices` false, out.page comes without its
  // indices (its palette and fields are set), for callers that want only
  // the screen: the rows then go straight onto it.
  bool next(Frame& out, bool withPageIndices);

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
  std::unique_ptr<State> state_;
};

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

// Writes a new file page by page. The file is created by the first add;
// the screen is that page's extent unless the options give one.
class Writer {
 public:
  explicit Writer(const std::filesystem::path& path, const WriteOptions& options = {});
  ~Writer();
  Writer(Writer&&) noexcept;
  Writer& operator=(Writer&&) noexcept;
  // `comment` goes before the page (the options' comment before the first).
  void add(const Page& page, const std::optional<std::string>& comment = {});
  int pagesWritten() const;

  struct State;

 private:
  std::unique_ptr<State> state_;
};

// Edits of an existing file, in place.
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

// The comment in effect at page `number`; none when the file has none
// there (or an empty one).
std::optional<std::string> comment(const std::filesystem::path& path, int number = 1);

// An indexed page for an RGBA image: exact when its opaque colours fit in
// `maxColors` (2 to 256), else a median-cut palette with each pixel on its
// nearest colour. Alpha 0 is transparent and takes a slot of its own after
// the colours; any other alpha counts as opaque.
Page indexRgba(const RgbaImage& image, int maxColors = 256);

}  // namespace pellgif
