// pellgif sheet: one PNG that shows an animation at a glance, its frames
// as a browser shows them with their page numbers, delays and disposals.
#include "sheet/sheet.h"

#include <filesystem>
#include <new>
#include <string>

#include "cli/args.h"
#include "cli/budget.h"
#include "cli/input.h"
#include "cli/messages.h"
#include "cli/output.h"
#include "commands/commands.h"
#include "pellgif/pellgif.hpp"

namespace pellgif_tool {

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
  SheetOptions options;
  long columns = 0;
  if (a.has("--columns") &&
      !parseNumber(a.get("--columns"), 1, kSheetMaxFrames, columns, "--columns"))
    return kExitUsage;
  options.columns = int(columns);
  if (a.has("--scale")) {
    const std::string& text = a.get("--scale");
    char* end = nullptr;
    const double scale = std::strtod(text.c_str(), &end);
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

  try {
    pellgif::FrameReader reader;
    int32_t status = reader.tryOpen(path, {false, maxPixels, true});
    DamageLog damage(name, a.has("--tolerant") ? Damaged::WhatItHas : Damaged::IntactPages);
    const pellgif::FileInfo& d = reader.file();
    if (status == pellgif::kErrorTooLarge) {
      checkBudget(name + ": the logical screen", uint32_t(d.screenWidth), uint32_t(d.screenHeight),
                  maxPixels);
      return kExitFailure;
    }
    if (status != GIF_OK) {
      fail(name + ": " + readFailure(d, status) + tolerantHint(status, false));
      return kExitFailure;
    }
    if (d.screenWidth < 1 || d.screenHeight < 1) {
      fail(name + ": the logical screen is " + std::to_string(d.screenWidth) + "x" +
           std::to_string(d.screenHeight) + " and has no pixels to show");
      return kExitFailure;
    }
    const int pages = reader.frameCount();
    const int step = sheetStep(pages);
    // Each frame is drawn on the sheet as it is read, and then dropped.
    Sheet sheet;
    std::string error;
    if (!startSheet((pages + step - 1) / step, d.screenWidth, d.screenHeight, options, sheet,
                    error)) {
      fail(name + ": " + error);
      return kExitFailure;
    }
    Progress progress("reading frame", pages);
    SheetFrame frame;
    pellgif::Page stored;
    int shown = 0;
    for (int page = 1; page <= pages; ++page) {
      status = reader.tryNext(frame.image, &stored, false);
      if (isDamageStatus(status)) {
        damage.note(page, status, reader.stopPosition());
        // The frames after a damaged page are drawn over it.
        if (damage.policy() != Damaged::WhatItHas) break;
        status = reader.tryRedrawTolerant(frame.image, &stored, false);
      }
      if (status != GIF_OK) {
        failPageRead(name, d, page, status, maxPixels);
        return kExitFailure;
      }
      progress.step(page);
      if ((page - 1) % step != 0) continue;
      frame.page = page;
      frame.delay = stored.delay;
      frame.disposal = stored.disposal;
      if (!drawSheetFrame(sheet, shown++, frame, error)) {
        fail(name + ": " + error);
        return kExitFailure;
      }
    }
    if (shown == 0) {
      fail(name + ": there are no frames to show");
      return kExitFailure;
    }
    std::string title = std::filesystem::path(name).filename().string() + ": " +
                        std::to_string(pages) + (pages == 1 ? " page" : " pages") + ", " +
                        std::to_string(d.screenWidth) + "x" + std::to_string(d.screenHeight);
    if (step > 1)
      title += ", one page in " + std::to_string(step) + " shown (" + std::to_string(shown) + ")";
    finishSheet(sheet, title);
    damage.note(d);
    if (!writePngOutput(output, sheet.image)) return kExitFailure;
    return damage.exitStatus();
  } catch (const std::bad_alloc&) {
    fail(name + ": " + describeStatus(GIF_E_NOMEM) + "; nothing was written");
    return kExitFailure;
  }
}

}  // namespace pellgif_tool
