// Multi-page work on one file: a reader that walks a file's pages in
// order, a reader of frames as a browser shows them (coalesced on the
// logical screen), and a writer that appends page after page. Each holds
// one FileContext for its file, so that a job over every page costs one
// pass over the file rather than one per page.
#pragma once

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <vector>

#include "host.h"

namespace pellhost {

// 8-bit red, green, blue, alpha per pixel, rows top-down.
struct RgbaImage {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> pixels;  // width * height * 4
};

// The page's colour at `index` as RGBA: the transparent index is 0,0,0,0;
// indices beyond the palette are opaque black.
void colourOf(const Image& image, int index, uint8_t* rgba);
// The page by itself, without the screen.
RgbaImage toRgba(const Image& image);

struct ReaderOptions {
  bool tolerant = false;  // GIF_OPT_TOLERANT on every read
  // The budget of every page loaded; it stands in for
  // LoadOptions::maxPixels of each load.
  uint64_t maxPixels = kDefaultMaxPixels;
  // A damaged file opens with the pages described before the damage (and
  // the damaged page when its fields could be read): open() gives GIF_OK
  // and file().damage says where the description stopped.
  bool partial = false;
};

// Reads the pages of one file. Describing the file counts its pages; each
// load after that goes on from where the previous one stopped, so loading
// the pages in increasing order reads the file about once.
class PageReader {
 public:
  PageReader();
  ~PageReader();
  PageReader(const PageReader&) = delete;
  PageReader& operator=(const PageReader&) = delete;
  PageReader(PageReader&&) noexcept;
  PageReader& operator=(PageReader&&) noexcept;

  // Opens and describes `path`: the screen, the loop count, the global
  // palette and every page's fltInfo fields (no load fields, no comments).
  int32_t open(const std::filesystem::path& path, const ReaderOptions& options = {});
  const FileDescription& file() const;
  int pageCount() const;
  // Loads page `page` (1 .. pageCount()). Any order works; increasing
  // order is the cheap one.
  int32_t load(int page, Image& out, const LoadOptions& options = {});
  // The same with `hook` seeing every row as it is decoded.
  int32_t load(int page, Image& out, const LoadOptions& options, const RowHook& hook);
  // After a load that failed: the byte offset where the filter stopped
  // reading (FileContext::stopPosition), or 0 when it does not say.
  int32_t stopPosition() const;
  // Releases the file and the filter's state; open() may follow.
  void close();

  struct State;

 private:
  std::unique_ptr<State> state_;
};

struct FrameOptions {
  bool tolerant = false;
  // The budget of the canvas and of every page; over it, open() or next()
  // gives HOST_E_TOO_LARGE before allocating.
  uint64_t maxPixels = kDefaultMaxPixels;
  bool partial = false;  // as ReaderOptions::partial
};

// The frames of a file as a browser shows them: the canvas is the logical
// screen, which starts transparent; each page is drawn over it at its
// position, clipped to the screen (its transparent pixels left alone),
// then disposed of as it asks (2 clears its rectangle, 3 restores what was
// there before). A screen of width or height 0 gives frames without
// pixels. A page without pixels draws nothing, and so does the only page
// of a file when it is cut short before its first row. A file of no
// pages shows its screen: one frame, fully transparent.
class FrameReader {
 public:
  int32_t open(const std::filesystem::path& path, const FrameOptions& options = {});
  const FileDescription& file() const { return pages_.file(); }
  int frameCount() const { return std::max(pages_.pageCount(), 1); }
  // The screen after page `next` is drawn (the pages are taken in order,
  // from 1). `page`, when given, receives the page as stored: its fields
  // and palette, and its indices unless `pageIndices` is false. Returns
  // GIF_OK, GIF_E_NOPAGE past the last frame, or a failure. The rows are
  // drawn onto the screen as they are decoded, so a page that fails after
  // its first row leaves the screen part drawn: every later next() gives
  // that failure again.
  int32_t next(RgbaImage& frame, Image* page = nullptr, bool pageIndices = true);
  // After next() failed on a damaged page: draws that page again, read
  // tolerantly as far as it goes (over the rows the failed read drew,
  // which it draws the same), and goes on as next() does. The rows it
  // cannot read are drawn as index 0; a page that cannot be read at all
  // stands as far as the failed read drew it.
  int32_t redrawTolerant(RgbaImage& frame, Image* page = nullptr, bool pageIndices = true);
  // After a next() that failed: as PageReader::stopPosition.
  int32_t stopPosition() const { return pages_.stopPosition(); }
  int nextPage() const { return next_; }

  struct Drawing;

 private:
  int32_t drawNext(RgbaImage& frame, Image* page, bool pageIndices, bool again = false);

  PageReader pages_;
  RgbaImage canvas_;
  // What disposal 3 restores: the page's rectangle on the screen (clipped
  // to it) as it was before the page was drawn.
  std::vector<uint8_t> saved_;
  std::vector<uint8_t> rowsDrawn_;  // per row of the page: 1 once drawn
  // The colour of each index for the palette of the page drawn last; made
  // again only when a page's palette differs (pages of one global palette
  // share it).
  struct Colours {
    uint8_t rgba[256][4] = {};
    std::vector<PaletteEntry> palette;
    bool valid = false;
  };
  Colours colours_;
  int next_ = 1;
  bool tolerant_ = false;
  uint64_t maxPixels_ = kDefaultMaxPixels;
  bool onlyPageEmpty_ = false;  // the only page is cut short before its rows
  int32_t failed_ = GIF_OK;     // a failure that left the screen part drawn
  bool pageFailed_ = false;     // the last next() failed on its page
  bool begun_ = false;          // the failed page had taken its place (saved_ holds it)
};

// Appends pages to one file. The first append creates the file unless the
// options ask to append to an existing one; what the filter learns of the
// file at one append is carried to the next, so each append costs its own
// page.
class PageWriter {
 public:
  PageWriter();
  ~PageWriter();
  PageWriter(const PageWriter&) = delete;
  PageWriter& operator=(const PageWriter&) = delete;

  int32_t open(const std::filesystem::path& path);
  // As savePage(path, image, options); `options.append` is implied after
  // the first page.
  int32_t append(const Image& image, const SaveOptions& options = {});
  void close();

  struct State;

 private:
  std::unique_ptr<State> state_;
};

}  // namespace pellhost
