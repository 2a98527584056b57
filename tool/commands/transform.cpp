// pellgif transform: a frame selection, crop, resize, colour reduction,
// reverse and speed over an animation, in that order, then optimised on
// request; the work is the library's (pellgif::tryTransformFile).
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "cli/args.h"
#include "cli/budget.h"
#include "cli/edit_lock.h"
#include "cli/input.h"
#include "cli/messages.h"
#include "cli/output.h"
#include "cli/ranges.h"
#include "cli/transform_args.h"
#include "commands/commands.h"
#include "pellgif/pellgif.hpp"

namespace pellgif_tool {

// Gathers and checks the options of one transform, then leaves the frame work to the library.
// Without --optimize the library's result goes through replaceOutput; with it, the result goes
// into a temporary file from which commandOptimize makes the output. A frame range is handled in
// two steps, because its syntax can be checked at once but its meaning depends on the page count.
// The edit lock is a local of the command, so it is held from before the input is opened until the
// command returns.
extern const char kTransformHelp[] =
    "pellgif transform IN -o OUT [--frames RANGE] [--crop X,Y,WxH]\n"
    "                  [--resize WxH | --width W | --height H | --scale S]\n"
    "                  [--colors N [--dither] [--global-palette]] [--reverse]\n"
    "                  [--speed F] [--optimize [--level N] [--lossy N]]\n"
    "  Writes the frames of IN, as a browser shows them, changed by the options in\n"
    "  the order above, with their delays (divided by --speed), the loop count\n"
    "  and the comments of IN.\n"
    "  --frames RANGE     keep these frames (N, N-M, N-, last, comma lists)\n"
    "  --crop X,Y,WxH     keep the rectangle of the screen at X,Y (from the top\n"
    "                     left) of W x H pixels; alone it keeps every page's\n"
    "                     indices and table\n"
    "  --resize WxH       resample to W x H (Lanczos-3 on premultiplied alpha)\n"
    "  --filter NAME      lanczos (the default), mitchell, or box (the area\n"
    "                     average: exact for a whole factor down, softer on text)\n"
    "  --width W, --height H  resample to that width or height, keeping the aspect\n"
    "  --scale S          resample by the factor S (0.5: half the size)\n"
    "  --colors N         at most N colours (2 to 256) in each frame, by the\n"
    "                     library's own quantiser; a frame of more than 256 after a\n"
    "                     resize is quantised to 256\n"
    "                     (a file whose pages show N colours or fewer among them\n"
    "                     all keeps its pages as stored)\n"
    "  --dither           with --colors: Floyd-Steinberg dithering\n"
    "  --global-palette   with --colors: one table of N colours for every frame\n"
    "  --reverse          the frames last first (kept compressed in the temporary\n"
    "                     folder, $TMPDIR, meanwhile)\n"
    "  --speed F          play F times as fast: delays divided by F, rounded to\n"
    "                     the nearest 10 ms (at least 10 ms where there was one)\n"
    "  --optimize         then write it as `pellgif optimize` would\n"
    "  --level N          the optimize level with --optimize, 1 to 3 (default 2)\n"
    "  --lossy N          with --optimize: lossy, on gifsicle's scale (20 light,\n"
    "                     80 usual, 200 strong; default 0, lossless)\n"
    "  --max-pixels N     refuse a screen or frame of more than N pixels\n"
    "                     (default 268435456; 0: no limit)\n"
    "  IN may be - (standard input) or a pipe; OUT '-' is standard output. OUT may\n"
    "  be IN: it is replaced only once the new file is written whole.\n";

namespace {

// A temporary file name in the system's temporary folder, removed with it.
struct TemporaryGif {
  // Empty when the file could not be made: the destructor then removes nothing, and the user of
  // the object must test for it first.
  std::string path;
  TemporaryGif() {
    std::error_code error;
    std::string pattern =
        (std::filesystem::temp_directory_path(error) / "pellgif-transform-XXXXXX.gif").string();
    // mkstemps fills in the six X in place and creates the file at once, which keeps the name
    // taken. The 4 is the length of the .gif suffix that must stay as it is.
    const int fd = mkstemps(pattern.data(), 4);
    if (fd >= 0) {
      // Only the name is used from here on; the library opens the file by its path.
      close(fd);
      path = pattern;
    }
  }
  ~TemporaryGif() {
    if (!path.empty()) unlink(path.c_str());
  }
  // A copy would unlink the same path a second time, and the first of the two to go would take the
  // file from the other.
  TemporaryGif(const TemporaryGif&) = delete;
  TemporaryGif& operator=(const TemporaryGif&) = delete;
};

}  // namespace

// Gives kExitUsage for bad arguments, including a range that does not fit the file, although that
// shows only once the input has been read. Failures of locking, reading or writing give
// kExitFailure.
int commandTransform(const std::vector<std::string>& args) {
  // A copy, because the insert below must not grow the shared list.
  std::vector<OptionSpec> specs = kSizeAndColourSpecs;
  specs.insert(specs.end(), {{"--output", true},
                             {"--frames", true},
                             {"--crop", true},
                             {"--filter", true},
                             {"--reverse", false},
                             {"--speed", true},
                             {"--global-palette", false},
                             {"--optimize", false},
                             {"--level", true},
                             {"--lossy", true},
                             kMaxPixelsSpec,
                             kNoWaitSpec});
  Arguments a;
  if (!parseArguments(args, specs, a, "transform")) return kExitUsage;
  if (!needOneInputAndOutput(a, "transform")) return kExitUsage;
  pellgif::TransformOptions options;
  SizeAndColours sizing;
  if (!parseSizeAndColours(a, sizing)) return kExitUsage;
  options.width = sizing.width;
  options.height = sizing.height;
  options.scale = sizing.scale;
  options.colors = sizing.colors;
  options.dither = sizing.dither;
  options.sharedPalette = a.has("--global-palette");
  // The shared table has the N colours of --colors, so without that option there is no size to
  // give it.
  if (options.sharedPalette && !options.colors) {
    fail("--global-palette goes with --colors");
    return kExitUsage;
  }
  if (a.has("--filter")) {
    const std::string& filter = a.get("--filter");
    if (filter == "lanczos")
      options.filter = pellgif::ResizeFilter::Lanczos3;
    else if (filter == "mitchell")
      options.filter = pellgif::ResizeFilter::Mitchell;
    else if (filter == "box")
      options.filter = pellgif::ResizeFilter::Box;
    else {
      fail("--filter takes lanczos, mitchell or box, not '" + filter + "'");
      return kExitUsage;
    }
    // A filter matters only when frames are resampled, so it is refused rather than ignored
    // without a size option. The name is checked first: an unknown filter without a size gets the
    // message about the name.
    if (!sizing.resize()) {
      fail("--filter goes with --resize, --width, --height or --scale");
      return kExitUsage;
    }
  }
  if (a.has("--crop")) {
    pellgif::Rect rect;
    // parseCrop sees only the text, so whether the rectangle fits the screen is not known here.
    if (!parseCrop(a.get("--crop"), rect)) return kExitUsage;
    options.crop = rect;
  }
  // Holds the range as typed, so that a malformed one is refused before the input is opened. Items
  // such as last or 3- need the page count and wait for resolvePageRange. Empty later on means
  // that there is nothing to resolve.
  std::vector<RangeItem> range;
  if (a.has("--frames")) {
    std::string error;
    if (!parsePageRange(a.get("--frames"), range, error)) {
      fail("--frames: " + error);
      return kExitUsage;
    }
  }
  options.reverse = a.has("--reverse");
  if (a.has("--speed") && !parseFactor(a.get("--speed"), "--speed", options.speed))
    return kExitUsage;
  OptimizeChoice optimizing;
  if (!parseOptimizeChoice(a, optimizing)) return kExitUsage;
  const bool optimize = optimizing.optimize;
  const long level = optimizing.level, lossy = optimizing.lossy;
  if (!parseMaxPixels(a, options.read.maxPixels)) return kExitUsage;

  const std::string& name = a.positional[0];
  const std::string& output = a.get("--output");
  EditLock lock;
  // Taken before the input is opened: with OUT the same as IN, the file must not change between
  // being read and being replaced.
  if (!lockWhenInPlace(name, output, a, lock)) return kExitFailure;
  std::string input;
  if (!openInput(name, input)) return kExitFailure;
  if (!range.empty()) {
    pellgif::FileInfo d;
    pellgif::DescribeOptions describe;
    // Only the page count is wanted, so the parts of the description that it does not need are
    // turned off.
    describe.withLoadFields = false;
    describe.withComments = false;
    const int32_t status = pellgif::tryDescribe(input, d, describe);
    if (status != GIF_OK) {
      fail(name + ": " + describeStatus(status));
      return kExitFailure;
    }
    std::string error;
    // Turns the items into frames of this file: with 10 pages, 3- stands for 3 to 10. Without
    // --frames this block is skipped and options.frames keeps its initial state.
    if (!resolvePageRange(range, d.pageCount(), options.frames, error)) {
      fail("--frames: " + error);
      return kExitUsage;
    }
  }

  // The transformed file is written whole before it takes OUT's place;
  // with --optimize it is the optimizer's input.
  auto transform = [&](const std::string& file, std::string& error) {
    // Uses input and options by reference, so it may run only after the frames have been resolved
    // above.
    std::string message;
    const int32_t status = pellgif::tryTransformFile(input, file, options, &message);
    if (status != GIF_OK) {
      error = name + ": " + message;
      return false;
    }
    return true;
  };
  if (!optimize) {
    std::string error;
    // The library is given the file name that replaceOutput passes in, not output itself; a false
    // from transform comes back here with its error text.
    if (!replaceOutput(output, transform, error)) {
      fail(error);
      return kExitFailure;
    }
    return kExitOk;
  }
  // Must stay in scope until the return below has its value: commandOptimize reads the file, and
  // the destructor removes it on each way out.
  TemporaryGif between;
  std::string error;
  if (between.path.empty()) {
    fail(std::string("cannot make a temporary file: ") + std::strerror(errno));
    return kExitFailure;
  }
  if (!transform(between.path, error)) {
    fail(error);
    return kExitFailure;
  }
  // The choices travel as text and are parsed again: level 2 and lossy 80 become --level 2 --lossy
  // 80. The pixel limit goes along so that both stages apply the same one. The input named here is
  // the temporary file, so even with OUT the same as IN this call does not see an edit in place,
  // while the lock above is still held. Its exit status becomes this command's.
  return commandOptimize({between.path, "-o", output, "--level", std::to_string(level), "--lossy",
                          std::to_string(lossy), "--max-pixels",
                          std::to_string(options.read.maxPixels)});
}

}  // namespace pellgif_tool
