// Multi-page work on one file: a reader that walks a file's pages in
// order, a reader of frames as a browser shows them (coalesced on the
// logical screen), and a writer that appends page after page. Each holds
// one FileContext for its file, so that a job over every page costs one
// pass over the file rather than one per page.
#pragma once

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
  // Releases the file and the filter's state; open() may follow.
  void close();

  struct State;

 private:
  std::unique_ptr<State> state_;
};

struct FrameOptions {
  bool tolerant = false;
};

// The frames of a file as a browser shows them: a logical screen that
// starts transparent, each page drawn over it at its position (its
// transparent pixels left alone), then disposed of as it asks (2 clears
// its rectangle, 3 restores what was there before).
class FrameReader {
 public:
  int32_t open(const std::filesystem::path& path, const FrameOptions& options = {});
  const FileDescription& file() const { return pages_.file(); }
  int frameCount() const { return pages_.pageCount(); }
  // The screen after page `next` is drawn (the pages are taken in order,
  // from 1). `page`, when given, receives the page as stored. Returns
  // GIF_OK, or GIF_E_NOPAGE past the last frame.
  int32_t next(RgbaImage& frame, Image* page = nullptr);
  int nextPage() const { return next_; }

 private:
  PageReader pages_;
  RgbaImage canvas_;
  RgbaImage saved_;  // before the current page, for disposal 3
  int next_ = 1;
  bool tolerant_ = false;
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
