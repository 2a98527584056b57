#include "cli/frames.h"

#include <algorithm>
#include <cstdio>

#include "cli/input.h"
#include "cli/messages.h"
#include "png_io.h"

namespace pellgif_tool {

const std::vector<OptionSpec> kPageOptionSpecs = {
    {"--delay", true}, {"--interlace", false}, {"--comment", true}, {"--disposal", true}};

bool parseDelay(const std::string& text, const std::string& what, int& out) {
  long value = 0;
  if (!parseNumber(text, 0, 655350, value, what)) return false;
  out = int((value + 5) / 10 * 10);
  if (out != value)
    std::fprintf(stderr,
                 "pellgif: note: %s: %ld ms is stored as %d ms (delays go in 10 ms steps)\n",
                 what.c_str(), value, out);
  return true;
}

bool parsePageOptions(const Arguments& a, PageOptions& out) {
  long value = 0;
  if (a.has("--delay") && !parseDelay(a.get("--delay"), "--delay", out.delay)) return false;
  if (a.has("--disposal")) {
    if (!parseNumber(a.get("--disposal"), 0, 7, value, "--disposal")) return false;
    out.disposal = int(value);
  }
  out.interlace = a.has("--interlace");
  if (a.has("--comment")) out.comment = a.get("--comment");
  return true;
}

bool readFrame(const std::string& name, pellhost::RgbaImage& frame, uint64_t maxPixels) {
  std::string path;
  if (!openInput(name, path)) return false;
  std::string error;
  if (!readPng(path, frame, error, maxPixels)) {
    fail("cannot read " + name + " as PNG: " + error);
    return false;
  }
  return true;
}

pellhost::Image toPage(const IndexedFrame& frame, const PageOptions& options) {
  pellhost::Image image;
  image.width = frame.width;
  image.height = frame.height;
  image.indices = frame.indices;
  for (const pellhost::Rgb& c : frame.palette) image.palette.push_back({c.blue, c.green, c.red, 0});
  image.colorCount = int(image.palette.size());
  image.delay = options.delay;
  image.disposal = options.disposal;
  image.transparentIndex = frame.transparentIndex;
  return image;
}

int colorsOf(const IndexedFrame& frame) { return std::max(int(frame.palette.size()), 1); }

}  // namespace pellgif_tool
