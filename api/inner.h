// What the library's sources share beneath pellgif.hpp, and what the
// library's tests reach: the page session every reader stands on, the
// kept append of the writer, and the row packing of loads and saves. Not
// installed.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "pellgif/pellgif.hpp"
#include "pellgif/transform.hpp"

// What only the library's own sources call stays out of libpellgif++'s
// exports; the static copy the filter's tests link still reaches it.
#define PELLGIF_INNER __attribute__((visibility("hidden")))

namespace pellgif {

// One file read page by page through one FileContext whose state the
// filter keeps between calls (GIF_CONTEXT_KEEP_STATE): describing or
// loading the pages in increasing order reads the file about once and
// opens it twice (the library's handle for fltInfo, the filter's for
// fltLoad).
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
  // bitmap fields but its palette). GIF_E_NOPAGE beyond the last page.
  int32_t load(int page, Page& out, const LoadOptions& options, const RowHook& hook,
               bool firstRowOnly = false);
  const std::wstring& name() const;
  // After the last describe or load: the byte offset where the filter
  // stopped reading a damaged file (FileContext::stopPosition), or 0.
  int32_t stopPosition() const;
  // The library's handle of the file (for fltInfo), or -1.
  int32_t handle() const;
  // Closes the file and releases the filter's state.
  void close();

  struct State;

 private:
  std::unique_ptr<State> state_;
};

// trySavePage with the kept append (GIF_OPT_KEEP_APPEND): `context`
// carries what one append found of the file to the next; the caller
// releases its filterData with fltFreeData. `depth` (may be null), when
// above 0, is the file's depth known from an earlier append, else it
// receives it.
PELLGIF_INNER int32_t savePageKept(const std::filesystem::path& path, const Page& page,
                                   const SaveOptions& options, FileContext* context, int* depth);

// The page as the throwing level writes it, after refusing what the file
// cannot hold as it is (more than 256 colours, a size or position beyond
// 16 bits, missing indices, a transparent index past 255): a negative
// delay is none, and the disposal keeps its three bits.
PELLGIF_INNER Page writablePage(const Page& page, const std::filesystem::path& path);

// Packs `width` indices MSB-first at `bitsPerPixel` (1 to 8) into `out`,
// which must hold packedRowBytes(width, bitsPerPixel); bits past the last
// pixel are cleared. Indices are masked to the depth.
void packRow(const uint8_t* indices, int width, int bitsPerPixel, uint8_t* out);
void unpackRow(const uint8_t* packed, int width, int bitsPerPixel, uint8_t* indices);
int packedRowBytes(int width, int bitsPerPixel);

// The message of a failure: "PATH: WHAT: NAME (WORDS)".
[[noreturn]] PELLGIF_INNER void fail(int32_t status, const std::filesystem::path& path,
                                     const std::string& what = {});
// A refusal of the API's own, before the filter is asked:
// "PATH: REASON (NAME)".
[[noreturn]] PELLGIF_INNER void refuse(int32_t status, const std::filesystem::path& path,
                                       const std::string& reason);
inline void check(int32_t status, const std::filesystem::path& path, const std::string& what = {}) {
  if (status != GIF_OK) fail(status, path, what);
}
inline std::string pageText(int number) { return "page " + std::to_string(number); }

// The colours `image` shows, its transparent pixels counting as one, or
// `limit` + 1 when there are more than `limit` (at most 256).
PELLGIF_INNER int coloursUpTo(const RgbaImage& image, int limit);
// The opaque colours `image` shows, or `limit` + 1 when there are more
// than `limit` (at most 256).
PELLGIF_INNER int opaqueColoursUpTo(const RgbaImage& image, int limit);

// resizeImage() of the frames of one animation, one after the other:
// `cache` keeps what the frame before left (its rows resampled across and
// the output), so that only the rows that changed are resampled again. The
// result is the same as resizeImage()'s.
struct PELLGIF_INNER ResizeCache {
  struct Data;
  std::unique_ptr<Data> data;
  ResizeCache();
  ~ResizeCache();
  ResizeCache(const ResizeCache&) = delete;
  ResizeCache& operator=(const ResizeCache&) = delete;
};
PELLGIF_INNER RgbaImage resizeFrame(const RgbaImage& image, int width, int height,
                                    ResizeFilter filter, ResizeCache& cache);

// A rectangle of pixels by its edges, x1 and y1 past the last; empty when
// x1 <= x0 or y1 <= y0.
struct PixelRect {
  int x0 = 0, y0 = 0, x1 = 0, y1 = 0;
  bool empty() const { return x1 <= x0 || y1 <= y0; }
};
// The work of resizeFrame() on `inWidth` x `inHeight` RGBA pixels whose
// rows stand `stride` bytes apart: the output, in resizedOf(cache), is
// recomputed only where the windows of the filter reach what differs from
// the frame before; gives that rectangle of the output (empty when
// nothing changed, the whole output for a first frame). `mayDiffer`, when
// given, is where the pixels may differ from the frame before; they are
// not compared elsewhere.
PELLGIF_INNER PixelRect resizeChanges(const uint8_t* pixels, size_t stride, int inWidth,
                                      int inHeight, int width, int height, ResizeFilter filter,
                                      ResizeCache& cache, const PixelRect* mayDiffer = nullptr);
PELLGIF_INNER const RgbaImage& resizedOf(const ResizeCache& cache);

// True when the opaque colours counted are at most `colors`, each counted
// exactly: a palette of them maps every pixel to its own colour.
PELLGIF_INNER bool countsFit(const ColourCounts& counts, int colors);
// The opaque pixels of `image` given their colours on `palette` (1 to 256
// colours; nearest, or Floyd-Steinberg with `dither`), transparent ones
// left as they are; the sum of the squared RGB errors against the pixels
// as they were; `opaque`, when given, receives the number of opaque
// pixels.
PELLGIF_INNER double mapToPalette(RgbaImage& image, std::span<const Rgb> palette, bool dither,
                                  size_t* opaque = nullptr);

}  // namespace pellgif
