// The size and colour options that transform, create and add share
// (--resize WxH, --width W, --height H, --scale S, --colors N, --dither),
// and the crop rectangle of transform.
#pragma once

#include <string>
#include <vector>

#include "cli/args.h"
#include "cli/frames.h"
#include "pellgif/pellgif.hpp"

namespace pellgif_tool {

extern const std::vector<OptionSpec> kSizeAndColourSpecs;

struct SizeAndColours {
  int width = 0;  // 0 with a height: the aspect decides
  int height = 0;
  double scale = 0;  // above 0 for --scale
  int colors = 0;    // 0: not asked
  bool dither = false;
  bool resize() const { return width > 0 || height > 0 || scale > 0; }
};

// False after a message when the options are malformed, out of range, or
// ask for two sizes at once.
[[nodiscard]] bool parseSizeAndColours(const Arguments& a, SizeAndColours& out);

// "X,Y,WxH": whole numbers, X and Y from 0, W and H from 1.
[[nodiscard]] bool parseCrop(const std::string& text, pellgif::Rect& out);

// A factor above 0 (such as 1.5). `what` names it in the message.
[[nodiscard]] bool parseFactor(const std::string& text, const std::string& what, double& out);

// --optimize with its --level N (1 to 3, default 2) and --lossy N (0 to
// 10000, default 0), as create and transform take them.
struct OptimizeChoice {
  bool optimize = false;
  long level = 2;
  long lossy = 0;
};
// False after a message when a number is out of range, or --level or
// --lossy comes without --optimize.
[[nodiscard]] bool parseOptimizeChoice(const Arguments& a, OptimizeChoice& out);

}  // namespace pellgif_tool
