// Frames that become new pages (create, add): the page options they take,
// reading a PNG FRAME, and the pages they make (cli/frame_stream.h reads
// and indexes them one at a time).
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
  int depth = 0;  // bits per pixel to write: as stored, or as its colours need once indexed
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

// How create writes a file of new pages.
struct NewFileOptions {
  std::optional<uint16_t> loop;  // a looping block
  bool globalPalette = false;    // the first page's palette as the global table
  bool interlace = false;        // every page interlaced (else as each was stored)
};

// The writer's quantiser in the tool: the page of `pixels` with at most
// `maxColors` entries, transparent slot included, by the tool's quantiser
// (libimagequant), or the library's when this build has none.
pellgif::Page quantizePage(const pellgif::RgbaImage& pixels, int maxColors);

// The note on stderr that frames (from 1, in increasing order) lost
// colours: shown with up to `mostColours` colours, or sharing one palette.
// `maxColors` is the most each frame was allowed.
void noteQuantised(const std::vector<int>& frames, int mostColours, bool shared,
                   int maxColors = 256);

// The page of `frame` with the fields of `options` (palette as blue,
// green, red, 0).
pellgif::Page toPage(const IndexedFrame& frame, const PageOptions& options);

// Colours of the frame's palette, at least 1.
int colorsOf(const IndexedFrame& frame);

}  // namespace pellgif_tool
