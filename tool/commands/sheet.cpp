// pellgif sheet: one PNG that shows an animation at a glance, its frames
// as a browser shows them with their page numbers, delays and disposals.
#include <optional>
#include <string>

#include "cli/args.h"
#include "cli/budget.h"
#include "cli/input.h"
#include "cli/messages.h"
#include "cli/output.h"
#include "commands/commands.h"
#include "pellgif/pellgif.hpp"

namespace pellgif_tool {

// Turns one animation into a single PNG grid: the arguments are checked first, then one library
// call reads the pages and draws the sheet, and the image is written last. While that call runs,
// callbacks in the run record feed the progress display and the damage log. Afterwards the same
// record tells how far reading got, and the order of the checks on it decides which message is
// given.
extern const char kSheetHelp[] =
    "pellgif sheet IN -o OUT.png [--columns N] [--scale S] [--tolerant] [--max-pixels N]\n"
    "  Draws every frame of IN as a browser shows it in a grid, each with its\n"
    "  page number, delay in ms and disposal under it; transparent areas show a\n"
    "  light checkerboard. Frames are scaled down so that the sheet fits a\n"
    "  screen; past 200 pages every k-th page is shown, as the sheet says.\n"
    "  --columns N   frames per row (default: chosen for the screen)\n"
    "  --scale S     frame scale, such as 0.5 or 2 (0.01 to 16; default: fit);\n"
    "                the sheet still stays within 8192 pixels each way\n"
    "  --max-pixels N  refuse a screen or page of more than N pixels (default\n"
    "                268435456; 0: no limit)\n"
    "  IN may be - (standard input) or a pipe; OUT '-' is standard output.\n"
    "  A damaged IN shows the frames before the damaged page, with a warning\n"
    "  naming it and the byte where reading stopped, and exit status 1.\n"
    "  --tolerant    the damaged page too, as far as it can be read (exit 0)\n";

int commandSheet(const std::vector<std::string>& args) {
  Arguments a;
  if (!parseArguments(args,
                      {{"--output", true},
                       {"--columns", true},
                       {"--scale", true},
                       {"--tolerant", false},
                       kMaxPixelsSpec},
                      a, "sheet"))
    return kExitUsage;
  if (!needOneInputAndOutput(a, "sheet", "IN", "OUT.png")) return kExitUsage;
  pellgif::SheetOptions options;
  // Stays 0 without --columns; a given value is at least 1, so the two cases cannot be confused.
  long columns = 0;
  if (a.has("--columns") &&
      !parseNumber(a.get("--columns"), 1, pellgif::kSheetMaxFrames, columns, "--columns"))
    return kExitUsage;
  options.columns = int(columns);
  if (a.has("--scale")) {
    const std::string& text = a.get("--scale");
    char* end = nullptr;
    const double scale = std::strtod(text.c_str(), &end);
    // The range test is negated so that NaN, which strtod accepts, is refused too. Empty text
    // needs its own test, since *end is then already the terminator. So 0.5 passes, 0.5x stops at
    // the x, and 17 is out of range.
    if (text.empty() || *end != '\0' || !(scale >= 0.01 && scale <= 16.0)) {
      fail("--scale must be a number from 0.01 to 16, not '" + text + "'");
      return kExitUsage;
    }
    options.scale = scale;
  }
  uint64_t maxPixels = 0;
  if (!parseMaxPixels(a, maxPixels)) return kExitUsage;
  const std::string& name = a.positional[0];
  const std::string& output = a.get("--output");
  std::string path;
  if (!openInput(name, path)) return kExitFailure;
  struct stat input {};
  if (stat(path.c_str(), &input) == 0 && namesFile(output, input)) {
    fail(output + " is the input file " + name + "; nothing was written");
    return kExitUsage;
  }

  DamageLog damage(name, a.has("--tolerant") ? Damaged::WhatItHas : Damaged::IntactPages);
  pellgif::SheetRun run;
  run.name = name;
  std::optional<Progress> shown;
  run.pageRead = [&](int page) {
    // Made at the first page, since the page count comes from run, which the library fills during
    // the call.
    if (!shown) shown.emplace("reading frame", run.pageCount);
    shown->step(page);
  };
  run.damaged = [&](int page, int32_t status, int32_t stop) { damage.note(page, status, stop); };
  pellgif::Sheet sheet;
  std::string error;
  // The tolerant switch is taken from the log's policy, so that reading and reporting follow the
  // same choice.
  const pellgif::ReadOptions read{damage.policy() == Damaged::WhatItHas, maxPixels, true};
  const int32_t status = pellgif::trySheetFile(path, options, sheet, error, read, &run);
  // Ends the progress display before any message below is printed.
  shown.reset();
  const pellgif::FileInfo& d = run.file;
  // Memory ran out after the file was opened but at no particular page, so the message names the
  // file alone.
  if (status == GIF_E_NOMEM && run.opened && run.failedPage == 0) {
    fail(name + ": " + describeStatus(GIF_E_NOMEM) + "; nothing was written");
    return kExitFailure;
  }
  if (!run.opened && status == pellgif::kErrorTooLarge) {
    // Called for its message only; the command fails whatever it returns.
    checkBudget(name + ": the logical screen", uint32_t(d.screenWidth), uint32_t(d.screenHeight),
                maxPixels);
    return kExitFailure;
  }
  if (!run.opened && status != GIF_OK) {
    fail(name + ": " + readFailure(d, status) + tolerantHint(status, false));
    return kExitFailure;
  }
  if (run.failedPage > 0) {
    failPageRead(name, d, run.failedPage, status, maxPixels);
    return kExitFailure;
  }
  if (status != GIF_OK) {
    fail(name + ": " + error);
    return kExitFailure;
  }
  // Must come before exitStatus, which answers from what the log has been given.
  damage.note(d);
  if (!writePngOutput(output, sheet.image)) return kExitFailure;
  return damage.exitStatus();
}

}  // namespace pellgif_tool
