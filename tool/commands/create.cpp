// pellgif create: builds a GIF from PNG frames, kept exact or quantised,
// with a page for each frame.
#include <sys/stat.h>

#include <algorithm>
#include <optional>
#include <string>

#include "cli/args.h"
#include "cli/budget.h"
#include "cli/frames.h"
#include "cli/input.h"
#include "cli/messages.h"
#include "cli/output.h"
#include "commands/commands.h"
#include "host.h"
#include "pages.h"
#include "quantize.h"
#include "safe_file.h"

namespace pellgif_tool {

using pellhost::RgbaImage;

namespace {

// The file of a FRAME argument and its own delay: "a.png:100" is a.png with
// 100 ms, unless a file of that whole name exists. Empty after a message
// when the delay is out of range.
std::string frameName(const std::string& frame, std::optional<int>& delay) {
  const size_t colon = frame.rfind(':');
  struct stat st {};
  if (colon == std::string::npos || colon + 1 == frame.size() || colon == 0 ||
      frame.find_first_not_of("0123456789", colon + 1) != std::string::npos ||
      stat(frame.c_str(), &st) == 0)
    return frame;
  int ms = 0;
  if (!parseDelay(frame.substr(colon + 1), "the delay of " + frame.substr(0, colon), ms)) return "";
  delay = ms;
  return frame.substr(0, colon);
}

}  // namespace

extern const char kCreateHelp[] =
    "pellgif create -o OUT.gif [options] FRAME[:MS]...\n"
    "  Builds a GIF with one page per PNG FRAME. Frames of 256 colours or fewer\n"
    "  keep their colours; others are quantised. Alpha 0 becomes the transparent\n"
    "  index; other alpha values count as opaque. FRAME:MS gives that page a delay\n"
    "  of its own (a.png:100 b.png:50). OUT '-' writes the GIF to standard output.\n"
    "  --delay MS         delay of every other page in milliseconds (10 ms steps,\n"
    "                     rounded to the nearest)\n"
    "  --loop N           looping block with loop count N (0: forever)\n"
    "  --interlace        write the pages interlaced\n"
    "  --comment TEXT     a comment before the first page\n"
    "  --disposal N       disposal method 0 to 7 of every page\n"
    "  --global-palette   one palette for all frames, written as the global table\n"
    "  --max-pixels N     refuse a frame of more than N pixels (default 268435456;\n"
    "                     0: no limit)\n"
    "  --optimize         write the animation as `pellgif optimize` would: the same\n"
    "                     frames, delays, loop count and comment in fewer bytes\n"
    "  --level N          the optimize level with --optimize, 1 to 3 (default 2)\n"
    "  A FRAME may be - (standard input) or a pipe; OUT is never one of the\n"
    "  FRAMEs.\n";

int commandCreate(const std::vector<std::string>& args) {
  std::vector<OptionSpec> specs = kPageOptionSpecs;
  specs.insert(specs.end(), {{"--output", true},
                             {"--loop", true},
                             {"--global-palette", false},
                             kMaxPixelsSpec,
                             {"--optimize", false},
                             {"--level", true}});
  Arguments a;
  if (!parseArguments(args, specs, a, "create")) return kExitUsage;
  PageOptions pageOptions;
  if (!parsePageOptions(a, pageOptions)) return kExitUsage;
  if (!a.has("--output")) {
    fail("create needs -o OUT.gif");
    return kExitUsage;
  }
  if (a.positional.empty()) {
    fail("create needs at least one FRAME (see pellgif help create)");
    return kExitUsage;
  }
  std::optional<uint16_t> loop;
  if (a.has("--loop")) {
    long value = 0;
    if (!parseNumber(a.get("--loop"), 0, 65535, value, "--loop")) return kExitUsage;
    loop = uint16_t(value);
  }
  uint64_t maxPixels = 0;
  if (!parseMaxPixels(a, maxPixels)) return kExitUsage;
  const bool shared = a.has("--global-palette");
  const bool optimize = a.has("--optimize");
  long level = 2;
  if (a.has("--level")) {
    if (!optimize) {
      fail("--level goes with --optimize");
      return kExitUsage;
    }
    if (!parseNumber(a.get("--level"), 1, 3, level, "--level")) return kExitUsage;
  }
  const std::string& output = a.get("--output");
  std::vector<std::string> names;
  std::vector<std::optional<int>> delays;
  for (const std::string& frame : a.positional) {
    std::optional<int> delay;
    names.push_back(frameName(frame, delay));
    if (names.back().empty()) return kExitUsage;
    delays.push_back(delay);
  }
  // Writing over a frame would destroy it; checked before anything is read.
  for (const std::string& name : names) {
    struct stat input {};
    if (!isStreamInput(name) && stat(name.c_str(), &input) == 0 && namesFile(output, input)) {
      fail(output + " is the input frame " + name + "; nothing was written");
      return kExitUsage;
    }
  }
  std::vector<RgbaImage> frames(names.size());
  for (size_t i = 0; i < frames.size(); ++i)
    if (!readFrame(names[i], frames[i], maxPixels)) return kExitFailure;
  std::vector<IndexedFrame> indexed;
  std::string error;
  if (!indexFrames(frames, 256, shared, indexed, error)) {
    fail(error);
    return kExitFailure;
  }
  frames.clear();
  // Every page takes the depth its most colourful frame needs: a shared
  // global table needs one depth for all pages, and the screen descriptor
  // then states the depth of every page.
  int depth = 1, screenWidth = 0, screenHeight = 0;
  for (const IndexedFrame& frame : indexed) {
    depth = std::max(depth, pellhost::bitsForCount(colorsOf(frame)));
    screenWidth = std::max(screenWidth, frame.width);
    screenHeight = std::max(screenHeight, frame.height);
  }
  if (optimize) {
    // The frames the plain pages would show, optimised as a whole.
    Animation animation;
    animation.width = screenWidth;
    animation.height = screenHeight;
    animation.loop = loop;
    std::vector<pellhost::Image> pages;
    for (size_t i = 0; i < indexed.size(); ++i) {
      pages.push_back(toPage(indexed[i], pageOptions));
      if (delays[i]) pages.back().delay = *delays[i];
    }
    indexed.clear();
    addCoalescedPages(animation, pages);
    // The comment before the first page stays in effect at every page.
    for (auto& comment : animation.comments) comment = pageOptions.comment;
    return optimizeAndWrite(animation, int(level), output, "", pageOptions.interlace);
  }
  Progress progress("writing page", int(indexed.size()));
  auto work = [&](const std::string& temporary, std::string& workError) {
    pellhost::PageWriter writer;
    writer.open(temporary);
    for (size_t i = 0; i < indexed.size(); ++i) {
      pellhost::SaveOptions save;
      save.bitsPerPixel = depth;
      save.append = i > 0;
      save.interlace = pageOptions.interlace;
      save.screenWidth = screenWidth;
      save.screenHeight = screenHeight;
      if (i == 0) {
        save.loop = loop;
        save.comment = pageOptions.comment;
        save.globalPalette = shared;
      }
      pellhost::Image page = toPage(indexed[i], pageOptions);
      if (delays[i]) page.delay = *delays[i];
      int32_t status = writer.append(page, save);
      if (status != GIF_OK) {
        workError = "cannot write " + output + " (page " + std::to_string(i + 1) +
                    "): " + describeStatus(status);
        return false;
      }
      progress.step(int(i + 1));
    }
    pellhost::FileDescription check;
    pellhost::DescribeOptions options;
    options.withComments = false;
    int32_t status = pellhost::describe(temporary, check, options);
    if (status != GIF_OK || check.pageCount != int(indexed.size())) {
      workError = "the written file does not read back as " + std::to_string(indexed.size()) +
                  " pages; " + output + " was not written";
      return false;
    }
    return true;
  };
  if (output == kStandardOutput) return writeOutput(output, work) ? kExitOk : kExitFailure;
  if (!replaceSafely(output, false, work, error)) {
    fail(error);
    return kExitFailure;
  }
  return kExitOk;
}

}  // namespace pellgif_tool
