// Frames that become new pages (create, add): the page options both take,
// reading a PNG frame, and turning an indexed frame into a page.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "cli/args.h"
#include "host.h"
#include "pages.h"
#include "quantize.h"

namespace pellgif_tool {

// The fields of every new page, from --delay, --disposal, --interlace and
// --comment.
struct PageOptions {
  int delay = 0;  // milliseconds
  int disposal = 0;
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
bool parsePageOptions(const Arguments& a, PageOptions& out);

// Reads the PNG `name` ("-" or a pipe included) as RGBA; a frame of more
// than `maxPixels` pixels is refused before its pixels are read. False
// after a message.
bool readFrame(const std::string& name, pellhost::RgbaImage& frame,
               uint64_t maxPixels = pellhost::kDefaultMaxPixels);

// The page of `frame` with the fields of `options` (palette as blue,
// green, red, 0).
pellhost::Image toPage(const IndexedFrame& frame, const PageOptions& options);

// Colours of the frame's palette, at least 1.
int colorsOf(const IndexedFrame& frame);

}  // namespace pellgif_tool
