/*
 * Turns command-line text into page settings, and indexed pixels into pages ready to write. The
 * option parsers put a message on stderr and return false at the first bad value, so a caller
 * stops there and may find its output half filled. Page building takes two routes: toPage joins an
 * already indexed frame to the parsed settings, while quantizePage goes from RGBA pixels to a page
 * that carries no settings yet. Nothing here keeps state between calls.
 */
#include "cli/frames.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>

#include "cli/budget.h"
#include "cli/input.h"
#include "cli/layout.h"
#include "cli/messages.h"
#include "cli/output.h"
#include "files/safe_file.h"
#include "image/png_io.h"

namespace pellgif_tool {

const std::vector<OptionSpec> kPageOptionSpecs = {
    {"--delay", true}, {"--interlace", false}, {"--comment", true}, {"--disposal", true}};

// The upper limit is 65535 steps of 10 ms, the most a GIF's 16-bit delay field holds. With "14",
// `out` becomes 10, differs from the value typed, and the note is printed; "20" passes silently.
bool parseDelay(const std::string& text, const std::string& what, int& out) {
  long value = 0;
  if (!parseNumber(text, 0, 655350, value, what)) return false;
  out = pellgif::roundDelay(value);  // the library's rounding, as every writer's
  if (out != value)
    std::fprintf(stderr,
                 "pellgif: note: %s: %ld ms is stored as %d ms (delays go in 10 ms steps)\n",
                 what.c_str(), value, out);
  return true;
}

bool parsePageOptions(const Arguments& a, PageOptions& out) {
  long value = 0;
  if (a.has("--delay")) {
    if (!parseDelay(a.get("--delay"), "--delay", out.delay)) return false;
    // Recorded apart from the value because 0 is a valid delay: `--delay 0` must still override
    // what a GIF frame brought.
    out.delaySet = true;
  }
  if (a.has("--disposal")) {
    // Disposal is a three-bit field in a GIF, hence 0 to 7.
    if (!parseNumber(a.get("--disposal"), 0, 7, value, "--disposal")) return false;
    out.disposal = int(value);
    out.disposalSet = true;
  }
  out.interlace = a.has("--interlace");
  if (a.has("--comment")) out.comment = a.get("--comment");
  return true;
}

bool parseThreads(const Arguments& a, int& threads) {
  // Set before the option is looked for, so that its absence leaves the default in place.
  threads = usableCores();
  if (!a.has("--threads")) return true;
  long value = 0;
  if (!parseNumber(a.get("--threads"), 1, 1024, value, "--threads")) return false;
  threads = int(value);
  return true;
}

bool readFrame(const std::string& name, pellgif::RgbaImage& frame, uint64_t maxPixels) {
  std::string path;
  // openInput has already printed its own message when it fails.
  if (!openInput(name, path)) return false;
  std::string error;
  if (!readPng(path, frame, error, maxPixels)) {
    fail("cannot read " + name + " as PNG: " + error);
    return false;
  }
  return true;
}

bool looksLikeGif(const std::string& path) {
  char magic[3] = {};
  std::ifstream in(path, std::ios::binary);
  // A file that cannot be opened or has fewer than three bytes fails the read and counts as no
  // GIF.
  return in.read(magic, 3) && std::memcmp(magic, "GIF", 3) == 0;
}

namespace {

// "2, 4-7 and 9": page numbers in increasing order, runs joined.
std::string pageList(const std::vector<int>& pages) {
  std::vector<std::string> runs;
  for (size_t i = 0; i < pages.size();) {
    // `end` stops on the last page of the run: from 4 in 4, 5, 6, 7, 9 it reaches 7, giving "4-7",
    // and the next run starts at 9.
    size_t end = i;
    while (end + 1 < pages.size() && pages[end + 1] == pages[end] + 1) ++end;
    runs.push_back(std::to_string(pages[i]) +
                   (end > i ? "-" + std::to_string(pages[end]) : std::string()));
    i = end + 1;
  }
  std::string text;
  for (size_t i = 0; i < runs.size(); ++i)
    text += (i == 0 ? "" : i + 1 == runs.size() ? " and " : ", ") + runs[i];
  return text;
}

}  // namespace

void noteQuantised(const std::vector<int>& quantised, int mostColours, bool shared, int maxColors) {
  const bool one = quantised.size() == 1;
  if (!quantised.empty() && shared)
    std::fprintf(stderr,
                 "pellgif: note: frame%s %s share%s one palette and show%s %d colours together; "
                 "quantised to %d\n",
                 one ? "" : "s", pageList(quantised).c_str(), one ? "s" : "", one ? "s" : "",
                 mostColours, maxColors);
  else if (!quantised.empty())
    std::fprintf(stderr,
                 "pellgif: note: frame%s %s show%s more than %d colours (%s%d); quantised to %d\n",
                 one ? "" : "s", pageList(quantised).c_str(), one ? "s" : "", maxColors,
                 one ? "" : "up to ", mostColours, maxColors);
}

pellgif::Page toPage(const IndexedFrame& frame, const PageOptions& options) {
  pellgif::Page image;
  image.width = frame.width;
  image.height = frame.height;
  image.indices = frame.indices;
  image.palette = frame.palette;
  image.delay = options.delay;
  image.disposal = options.disposal;
  image.transparentIndex = frame.transparentIndex;
  return image;
}

// An empty palette counts as one colour.
int colorsOf(const IndexedFrame& frame) { return std::max(int(frame.palette.size()), 1); }

pellgif::Page quantizePage(const pellgif::RgbaImage& pixels, int maxColors) {
  std::vector<IndexedFrame> indexed;
  std::string error;
  // The order matters: `indexed` is looked at only once indexing has succeeded. Any failure falls
  // back to the library's quantiser, and `error` is dropped.
  if (!canQuantize() || !indexFramesInPool({&pixels}, maxColors, 1, indexed, error) ||
      indexed.size() != 1)
    return pellgif::indexRgba(pixels, maxColors);
  IndexedFrame& frame = indexed[0];
  pellgif::Page page;
  page.width = frame.width;
  page.height = frame.height;
  page.indices = std::move(frame.indices);
  page.palette = std::move(frame.palette);
  page.transparentIndex = frame.transparentIndex;
  return page;
}

}  // namespace pellgif_tool
