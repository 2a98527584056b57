// Frames that become new pages (create, add, unoptimize): the page
// options they take, reading a FRAME (a PNG, or the pages of a GIF), and
// turning what was read into pages ready to save.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "cli/args.h"
#include "cli/messages.h"
#include "image/quantize.h"
#include "pellgif/pellgif.hpp"

namespace pellgif_tool {

// The fields of every new page, from --delay, --disposal, --interlace and
// --comment. The pages of a GIF frame keep their own delay and disposal
// unless --delay or --disposal was given (delaySet, disposalSet).
struct PageOptions {
  int delay = 0;  // milliseconds
  int disposal = 0;
  bool delaySet = false;
  bool disposalSet = false;
  bool interlace = false;
  std::optional<std::string> comment;
};

// The options parsed by parsePageOptions.
extern const std::vector<OptionSpec> kPageOptionSpecs;

// A delay in milliseconds, 0 to 655350, rounded to the nearest 10 ms step
// that the file stores, with a note on stderr when it was not one. `what`
// names it in the messages.
[[nodiscard]] bool parseDelay(const std::string& text, const std::string& what, int& out);

// False after a message when a value is out of range.
[[nodiscard]] bool parsePageOptions(const Arguments& a, PageOptions& out);

// --threads N for the commands that quantise: the size of the pool that
// indexes frames, by default every core the process may use. False after
// a message.
[[nodiscard]] bool parseThreads(const Arguments& a, int& threads);

// Reads the PNG `name` ("-" or a pipe included) as RGBA; a frame of more
// than `maxPixels` pixels is refused before its pixels are read. False
// after a message.
[[nodiscard]] bool readFrame(const std::string& name, pellgif::RgbaImage& frame,
                             uint64_t maxPixels = pellgif::kDefaultMaxPixels);

// One page to be written. Either a GIF page taken as stored, `image`
// final and kept exactly (indices, palette, position, delay, disposal,
// transparency), or RGBA `pixels` still to be indexed (a PNG frame, or a
// GIF page as a browser shows it), `image` then holding only its
// position, delay and disposal.
struct NewPage {
  std::string source;  // the FRAME it came from, for messages
  bool stored = false;
  bool asStored = false;  // a GIF page kept as stored, never indexed
  bool fromGif = false;   // the delay and disposal came with the page
  pellgif::Page image;
  pellgif::RgbaImage pixels;
  int depth = 0;  // bits per pixel to write; set by readFramePages (stored) or indexPages
  bool interlaced = false;
  struct Extent {
    int width = 0;
    int height = 0;
  };
  Extent extent;                       // the logical screen the page needs
  std::optional<std::string> comment;  // written before the page
};

// True when the file `path` starts as a GIF does.
bool looksLikeGif(const std::string& path);

// Appends the pages of FRAME `name` ("-" or a pipe included) to `out`,
// each held to `maxPixels`: a PNG is one page; a GIF
// gives each of its pages, as stored, or with `coalesce` as the full
// frames of its screen that a browser shows, each disposed of so that
// the frames show the same when played again (2 when any frame has a
// transparent pixel, else 1). A damaged GIF is refused, unless `damage`
// is given: its policy then says how far the coalesced frames go (up to
// the damaged page, or through it as far as it can be read), and it warns
// of the damage. False after a message.
[[nodiscard]] bool readFramePages(const std::string& name, bool coalesce, std::vector<NewPage>& out,
                                  uint64_t maxPixels = pellgif::kDefaultMaxPixels,
                                  DamageLog* damage = nullptr);

// Indexes every page that is not stored, at most 256 colours each (or one
// palette for all pages, GIF pages included, when `shared`), with the
// frames spread over `threads` threads and progress on a terminal, and
// applies `options`. Afterwards every page is stored with its depth.
// False after a message.
[[nodiscard]] bool indexPages(std::vector<NewPage>& pages, const PageOptions& options, bool shared,
                              int threads);

// How writeNewGif writes a file of new pages.
struct NewFileOptions {
  std::optional<uint16_t> loop;               // a looping block
  bool globalPalette = false;                 // the first page's palette as the global table
  bool interlace = false;                     // every page interlaced (else as each was stored)
  std::optional<std::string> closingComment;  // a comment after the last page
};

// Writes `pages` (all stored) as the new GIF `output`, on a screen that
// holds every page, and checks that it reads back with as many pages
// before it takes the place of whatever stood there (a file named by
// `output` is replaced only then). Indexed pages share the depth of the
// most colourful of them, pages kept as stored keep their own. False
// after a message.
[[nodiscard]] bool writeNewGif(const std::string& output, const std::vector<NewPage>& pages,
                               const NewFileOptions& options);

// The writer's quantiser in the tool: the page of `pixels` with at most
// `maxColors` entries, transparent slot included, by the tool's quantiser
// (libimagequant), or the library's when this build has none.
pellgif::Page quantizePage(const pellgif::RgbaImage& pixels, int maxColors);

// The note on stderr that frames (from 1, in increasing order) lost
// colours: shown with up to `mostColours` colours, or sharing one palette.
void noteQuantised(const std::vector<int>& frames, int mostColours, bool shared);

// The page of `frame` with the fields of `options` (palette as blue,
// green, red, 0).
pellgif::Page toPage(const IndexedFrame& frame, const PageOptions& options);

// Colours of the frame's palette, at least 1.
int colorsOf(const IndexedFrame& frame);

}  // namespace pellgif_tool
