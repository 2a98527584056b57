/*
 * Turns the text of size, colour, crop and optimizer options into checked numbers. Each parser
 * gives false as soon as one value is refused, and the caller has to stop there, since
 * parseSizeAndColours and parseOptimizeChoice fill their output as they go and may leave it half
 * set. parseSize and parseCrop write theirs only once every part has parsed. Numbers left out keep
 * the defaults of the output struct.
 */
#include "cli/transform_args.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <new>

#include "cli/messages.h"

namespace pellgif_tool {

const std::vector<OptionSpec> kSizeAndColourSpecs = {{"--resize", true}, {"--width", true},
                                                     {"--height", true}, {"--scale", true},
                                                     {"--colors", true}, {"--dither", false}};

namespace {

constexpr long kMaxSide = 65535;  // what a GIF screen holds

// "WxH" into two sides of 1 to kMaxSide.
bool parseSize(const std::string& text, const std::string& what, int& width, int& height) {
  const size_t x = text.find('x');
  long w = 0, h = 0;
  if (x == std::string::npos) {
    fail(what + " takes WxH (such as 320x240), not '" + text + "'");
    return false;
  }
  if (!parseNumber(text.substr(0, x), 1, kMaxSide, w, what + " width") ||
      !parseNumber(text.substr(x + 1), 1, kMaxSide, h, what + " height"))
    return false;
  width = int(w);
  height = int(h);
  return true;
}

}  // namespace

bool parseFactor(const std::string& text, const std::string& what, double& out) {
  // strtod sets errno on a range error but does not clear it, so an old value would make a good
  // number fail.
  errno = 0;
  char* end = nullptr;
  const double value = std::strtod(text.c_str(), &end);
  // strtod alone also takes signs, exponents, hex and inf, so the character test narrows it to
  // digits and points: 1e3 is refused there, while 1.2.3 is refused because parsing ends after
  // 1.2.
  if (text.empty() || end != text.c_str() + text.size() || errno != 0 || !std::isfinite(value) ||
      !(value > 0) || text.find_first_not_of("0123456789.") != std::string::npos) {
    fail(what + " takes a number above 0 (such as 0.5 or 2), not '" + text + "'");
    return false;
  }
  out = value;
  return true;
}

bool parseSizeAndColours(const Arguments& a, SizeAndColours& out) {
  // --width and --height count as one choice because they may come together; --resize 320x240 with
  // --width 100 counts 2 and is refused.
  const int sizes =
      int(a.has("--resize")) + int(a.has("--scale")) + int(a.has("--width") || a.has("--height"));
  if (sizes > 1) {
    fail("give one of --resize, --scale, or --width and --height");
    return false;
  }
  long value = 0;
  if (a.has("--resize") && !parseSize(a.get("--resize"), "--resize", out.width, out.height))
    return false;
  if (a.has("--width")) {
    if (!parseNumber(a.get("--width"), 1, kMaxSide, value, "--width")) return false;
    out.width = int(value);
  }
  if (a.has("--height")) {
    if (!parseNumber(a.get("--height"), 1, kMaxSide, value, "--height")) return false;
    out.height = int(value);
  }
  if (a.has("--scale") && !parseFactor(a.get("--scale"), "--scale", out.scale)) return false;
  if (a.has("--colors")) {
    if (!parseNumber(a.get("--colors"), 2, 256, value, "--colors")) return false;
    out.colors = int(value);
  }
  out.dither = a.has("--dither");
  if (out.dither && !out.colors) {
    fail("--dither goes with --colors");
    return false;
  }
  return true;
}

bool parseCrop(const std::string& text, pellgif::Rect& out) {
  // For 10,20,200x100 the commas are at 2 and 5, so Y is the 2 characters from 3 and the size
  // starts at 6. Without a comma, first + 1 wraps to 0 and both searches find nothing.
  const size_t first = text.find(','), second = text.find(',', first + 1);
  if (first == std::string::npos || second == std::string::npos) {
    fail("--crop takes X,Y,WxH (such as 10,20,200x100), not '" + text + "'");
    return false;
  }
  long x = 0, y = 0;
  if (!parseNumber(text.substr(0, first), 0, kMaxSide, x, "--crop X") ||
      !parseNumber(text.substr(first + 1, second - first - 1), 0, kMaxSide, y, "--crop Y") ||
      !parseSize(text.substr(second + 1), "--crop", out.width, out.height))
    return false;
  out.x = int(x);
  out.y = int(y);
  return true;
}

bool parseOptimizeChoice(const Arguments& a, OptimizeChoice& out) {
  out.optimize = a.has("--optimize");
  for (const char* option : {"--level", "--lossy"}) {
    if (a.has(option) && !out.optimize) {
      fail(std::string(option) + " goes with --optimize");
      return false;
    }
  }
  if (a.has("--level") && !parseNumber(a.get("--level"), 1, 3, out.level, "--level")) return false;
  return !a.has("--lossy") || parseNumber(a.get("--lossy"), 0, 10000, out.lossy, "--lossy");
}

}  // namespace pellgif_tool
