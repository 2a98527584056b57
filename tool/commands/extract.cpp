// pellgif extract: writes a page, or every page, of a file as PNG, as
// stored or coalesced as a browser shows it.
#include <sys/stat.h>

#include <string>

#include "cli/args.h"
#include "cli/budget.h"
#include "cli/input.h"
#include "cli/messages.h"
#include "cli/output.h"
#include "commands/commands.h"
#include "host.h"
#include "pages.h"

namespace pellgif_tool {

using pellhost::RgbaImage;
using pellhost::toRgba;

extern const char kExtractHelp[] =
    "pellgif extract FILE [--page N | --all] [--coalesce] [--tolerant] [--max-pixels N] -o OUT\n"
    "  Writes a page as a PNG: the page's own rectangle in its palette's colours,\n"
    "  the transparent index as alpha 0.\n"
    "  --page N    the page to write (default 1)\n"
    "  --all       every page; OUT holds one %d for the page number\n"
    "  --coalesce  the page as a browser shows it: a logical screen that starts\n"
    "              transparent, each page drawn at its position and disposed\n"
    "              by its disposal method before the next; pages are clipped\n"
    "              to the screen, and a file of no pages gives one transparent\n"
    "              screen\n"
    "  --max-pixels N  refuse a page or screen of more than N pixels before\n"
    "              anything is written (default 268435456; 0: no limit)\n"
    "  FILE may be - (standard input) or a pipe\n"
    "  -o, --output OUT   never the input FILE; each PNG is written beside OUT and\n"
    "              renamed into place, so a failed write leaves OUT as it was\n";

int commandExtract(const std::vector<std::string>& args) {
  Arguments a;
  if (!parseArguments(args,
                      {{"--page", true},
                       {"--all", false},
                       {"--coalesce", false},
                       {"--tolerant", false},
                       {"--output", true},
                       kMaxPixelsSpec},
                      a, "extract"))
    return kExitUsage;
  if (a.positional.size() != 1) {
    fail("extract needs exactly one FILE (see pellgif help extract)");
    return kExitUsage;
  }
  if (!a.has("--output")) {
    fail("extract needs -o OUT");
    return kExitUsage;
  }
  if (a.has("--all") && a.has("--page")) {
    fail("--all and --page exclude each other");
    return kExitUsage;
  }
  const std::string& output = a.get("--output");
  const bool all = a.has("--all");
  if (all && !validPattern(output)) {
    fail("with --all, OUT must hold exactly one %d (the page number) and no other %: '" + output +
         "'");
    return kExitUsage;
  }
  long wanted = 1;
  if (a.has("--page") && !parseNumber(a.get("--page"), 1, 32767, wanted, "--page"))
    return kExitUsage;
  uint64_t maxPixels = 0;
  if (!parseMaxPixels(a, maxPixels)) return kExitUsage;
  const std::string& name = a.positional[0];
  std::string path;
  if (!openInput(name, path)) return kExitFailure;

  const bool coalesce = a.has("--coalesce");
  const bool tolerant = a.has("--tolerant");
  pellhost::FrameReader frames;
  pellhost::PageReader pages;
  int32_t status =
      coalesce ? frames.open(path, {tolerant, maxPixels}) : pages.open(path, {tolerant, maxPixels});
  const pellhost::FileDescription& description = coalesce ? frames.file() : pages.file();
  if (status == pellhost::HOST_E_TOO_LARGE) {
    checkBudget(name + ": the logical screen", uint32_t(description.screen.width),
                uint32_t(description.screen.height), maxPixels);
    return kExitFailure;
  }
  if (status != GIF_OK) {
    fail(name + ": " + describeStatus(status) + tolerantHint(status, tolerant));
    return kExitFailure;
  }
  // Coalesced, a file of no pages still shows its screen.
  const int count = coalesce ? frames.frameCount() : description.pageCount;
  if (wanted > count) {
    fail(name + ": no page " + std::to_string(wanted) + " (the file has " +
         std::to_string(description.pageCount) + ")");
    return kExitFailure;
  }
  if (coalesce && (description.screen.width < 1 || description.screen.height < 1)) {
    fail(name + ": the logical screen is " + std::to_string(description.screen.width) + "x" +
         std::to_string(description.screen.height) + " and has no pixels to write");
    return kExitFailure;
  }
  const int last = all ? count : int(wanted);
  const int first = (all || coalesce) ? 1 : int(wanted);
  // Every page to be read is held against the budget before anything is
  // written, so that a refusal leaves no output behind.
  for (int page = first; page <= last && page <= description.pageCount; ++page) {
    const pellhost::PageInfo& p = description.pages[size_t(page - 1)];
    if (!checkBudget(name + ": page " + std::to_string(page), uint32_t(p.width), uint32_t(p.height),
                     maxPixels))
      return kExitFailure;
    // As stored, a page without pixels has nothing to write.
    if (!coalesce && (p.width < 1 || p.height < 1)) {
      fail(name + ": page " + std::to_string(page) + " is " + std::to_string(p.width) + "x" +
           std::to_string(p.height) + " and has no pixels to write (--coalesce shows the screen)");
      return kExitFailure;
    }
  }
  // Writing over the file being read would destroy it before its later
  // pages are read; every output is checked before the first is written.
  struct stat input {};
  if (stat(path.c_str(), &input) == 0) {
    for (int page = all ? 1 : int(wanted); page <= last; ++page) {
      const std::string target = all ? fillPattern(output, page) : output;
      if (namesFile(target, input)) {
        fail(target + " is the input file " + name + "; nothing was written");
        return kExitUsage;
      }
    }
  }
  Progress progress("extracting page", all ? last : 0);
  for (int page = first; page <= last; ++page) {
    RgbaImage frame;
    if (coalesce) {
      status = frames.next(frame);
    } else {
      pellhost::Image image;
      status = pages.load(page, image);
      if (status == GIF_OK) frame = toRgba(image);
    }
    if (status != GIF_OK) {
      fail(name + ": page " + std::to_string(page) + ": " + describeStatus(status) +
           tolerantHint(status, tolerant));
      return kExitFailure;
    }
    const bool write = all || page == last;
    const std::string target = all ? fillPattern(output, page) : output;
    if (write && !writePngOutput(target, frame)) return kExitFailure;
    if (all) progress.step(page);
  }
  return kExitOk;
}

}  // namespace pellgif_tool
