// pellgif extract: writes pages of a file as PNG or as one-page GIFs, as
// stored or coalesced as a browser shows them.
#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <vector>

#include "cli/args.h"
#include "cli/budget.h"
#include "cli/frames.h"
#include "cli/input.h"
#include "cli/messages.h"
#include "cli/output.h"
#include "cli/ranges.h"
#include "commands/commands.h"
#include "host.h"
#include "pages.h"

namespace pellgif_tool {

using pellhost::RgbaImage;
using pellhost::toRgba;

namespace {

// Page `page` of `path` (`name` on the command line) as a one-page GIF: as stored, with the table
// it was drawn with as the new file's global table, or the coalesced `frame` indexed by its
// colours. False after a message.
bool writeGifPage(const std::string& target, const std::string& name, const std::string& path,
                  int page, const pellhost::FileDescription& description,
                  const pellhost::Image& stored, const RgbaImage* frame) {
  pellhost::SaveOptions save;
  save.globalPalette = true;
  pellhost::Image image;
  if (frame) {
    std::vector<IndexedFrame> indexed;
    std::string error;
    if (!indexFrames({*frame}, 256, false, indexed, error)) {
      fail(error);
      return false;
    }
    if (!indexed[0].exact)
      fail("note: page " + std::to_string(page) + " shows " +
           std::to_string(indexed[0].sourceColors) + " colours on the screen; quantised to 256");
    image = toPage(indexed[0], PageOptions{});
    image.delay = stored.delay;
    image.userInput = stored.userInput;
    save.bitsPerPixel = pellhost::bitsForCount(colorsOf(indexed[0]));
    save.screenWidth = frame->width;
    save.screenHeight = frame->height;
  } else {
    const pellhost::PageInfo& info = description.pages[size_t(page - 1)];
    image = stored;
    save.bitsPerPixel = std::max(info.bitsPerPixel, pellhost::depthFor(image));
    save.interlace = info.interlaced;
    save.screenWidth = std::max(description.screen.width, image.left + image.width);
    save.screenHeight = std::max(description.screen.height, image.top + image.height);
  }
  std::optional<std::string> comment;
  int32_t status = pellhost::comment(path, page, comment);
  if (status != GIF_OK) {
    fail(name + ": page " + std::to_string(page) + ": " + describeStatus(status));
    return false;
  }
  save.comment = comment;
  return writeGifOutput(target, image, save);
}

}  // namespace

extern const char kExtractHelp[] =
    "pellgif extract FILE [--page RANGE | --all] [--coalesce] [--tolerant] [--max-pixels N]\n"
    "                -o OUT\n"
    "  Writes pages as PNG: the page's own rectangle in its palette's colours,\n"
    "  the transparent index as alpha 0. An OUT ending in .gif gets each page as\n"
    "  a one-page GIF instead: its indices and its own palette exactly, with its\n"
    "  position on the file's screen, delay, disposal, transparency and comment.\n"
    "  --page RANGE  the pages to write (default 1): N, N-M, N- or last, or a\n"
    "              comma list of them; a RANGE of more than one page needs a\n"
    "              pattern in OUT, as --all does\n"
    "  --all       every page; OUT holds one %d (or %0Nd, the number padded\n"
    "              with zeros to N digits) for the page number\n"
    "  --coalesce  the page as a browser shows it: a logical screen that starts\n"
    "              transparent, each page drawn at its position and disposed\n"
    "              by its disposal method before the next; pages are clipped\n"
    "              to the screen, and a file of no pages gives one transparent\n"
    "              screen (as a GIF: the screen's colours, quantised when more\n"
    "              than 256)\n"
    "  --max-pixels N  refuse a page or screen of more than N pixels before\n"
    "              anything is written (default 268435456; 0: no limit)\n"
    "  --tolerant  a damaged page is written as far as it can be read (exit\n"
    "              status 0); without it every intact page is written, the\n"
    "              damaged one is named with the byte where reading stopped,\n"
    "              and the exit status is 1 (coalesced, the frames stop there)\n"
    "  FILE may be - (standard input) or a pipe\n"
    "  -o, --output OUT   never the input FILE; each PNG is written beside OUT and\n"
    "              renamed into place, so a failed write leaves OUT as it was;\n"
    "              '-' writes the one page to standard output\n";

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
  if (!needOneInputAndOutput(a, "extract", "FILE")) return kExitUsage;
  if (a.has("--all") && a.has("--page")) {
    fail("--all and --page exclude each other");
    return kExitUsage;
  }
  const std::string& output = a.get("--output");
  std::vector<RangeItem> items;
  std::string error;
  if (!parsePageRange(a.has("--all")    ? "1-"
                      : a.has("--page") ? a.get("--page")
                                        : "1",
                      items, error)) {
    fail(error);
    return kExitUsage;
  }
  // One name per page when the pages asked for may be several.
  const bool several = items.size() > 1 ||
                       std::any_of(items.begin(), items.end(),
                                   [](const RangeItem& item) { return item.first != item.last; });
  if (several && output == kStandardOutput) {
    fail(
        "-o - writes a single page to standard output; name the files of several pages with a "
        "pattern such as page%03d.png");
    return kExitUsage;
  }
  if (several && !validPattern(output)) {
    fail(
        "for several pages, OUT must hold exactly one %d or %0Nd (the page number) and no "
        "other %: '" +
        output + "'");
    return kExitUsage;
  }
  uint64_t maxPixels = 0;
  if (!parseMaxPixels(a, maxPixels)) return kExitUsage;
  const std::string& name = a.positional[0];
  std::string path;
  if (!openInput(name, path)) return kExitFailure;

  const bool coalesce = a.has("--coalesce");
  const bool tolerant = a.has("--tolerant");
  // The file is read without the filter's tolerance, so that a damaged
  // page is seen and said; --tolerant reads that page again as far as it
  // goes.
  pellhost::FrameReader frames;
  pellhost::PageReader pages;
  int32_t status = coalesce ? frames.open(path, {false, maxPixels, true})
                            : pages.open(path, {false, maxPixels, true});
  const pellhost::FileDescription& description = coalesce ? frames.file() : pages.file();
  DamageLog damage(name, tolerant ? Damaged::WhatItHas : Damaged::IntactPages);
  if (status == pellhost::HOST_E_TOO_LARGE) {
    checkBudget(name + ": the logical screen", uint32_t(description.screen.width),
                uint32_t(description.screen.height), maxPixels);
    return kExitFailure;
  }
  if (status != GIF_OK) {
    fail(name + ": " + readFailure(description, status) + tolerantHint(status, tolerant));
    return kExitFailure;
  }

  // Coalesced, a file of no pages still shows its screen.
  const int count = coalesce ? frames.frameCount() : description.pageCount;
  std::vector<int> wanted;
  if (!resolvePageRange(items, count, wanted, error)) {
    fail(name + ": " + error);
    return kExitFailure;
  }
  if (coalesce && (description.screen.width < 1 || description.screen.height < 1)) {
    fail(name + ": the logical screen is " + std::to_string(description.screen.width) + "x" +
         std::to_string(description.screen.height) + " and has no pixels to write");
    return kExitFailure;
  }
  const int last = wanted.back();
  const int first = coalesce ? 1 : wanted.front();
  auto target = [&](int page) { return several ? fillPattern(output, page) : output; };
  // Every page to be read is held against the budget before anything is
  // written, so that a refusal leaves no output behind.
  for (int page = first; page <= last && page <= description.pageCount; ++page) {
    if (!coalesce && !std::binary_search(wanted.begin(), wanted.end(), page)) continue;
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
    for (int page : wanted) {
      if (namesFile(target(page), input)) {
        fail(target(page) + " is the input file " + name + "; nothing was written");
        return kExitUsage;
      }
    }
  }
  const bool gif = isGifName(output);
  Progress progress("extracting page", several ? int(wanted.size()) : 0);
  size_t done = 0, written = 0;
  for (int page = first; done < wanted.size(); ++page) {
    const bool write = page == wanted[done];
    RgbaImage frame;
    pellhost::Image image;
    if (coalesce) {
      // Only the page's fields go with a coalesced frame.
      status = frames.next(frame, &image, false);
      if (isDamageStatus(status)) {
        damage.note(page, status, frames.stopPosition());
        // The frames after a damaged page are drawn over it: without
        // --tolerant, the frames stop before it.
        if (!tolerant) break;
        status = frames.redrawTolerant(frame, &image, false);
      }
    } else if (write) {
      status = pages.load(page, image);
      if (isDamageStatus(status)) {
        damage.note(page, status, pages.stopPosition());
        if (tolerant) {
          pellhost::LoadOptions asFarAsItGoes;
          asFarAsItGoes.tolerant = true;
          status = pages.load(page, image, asFarAsItGoes);
        }
        if (!tolerant || status != GIF_OK) {
          ++done;  // nothing of the page is written
          continue;
        }
      }
      if (status == GIF_OK && !gif) frame = toRgba(image);
    }
    if (status != GIF_OK) {
      fail(name + ": page " + std::to_string(page) + ": " + describeStatus(status) +
           tolerantHint(status, tolerant));
      return kExitFailure;
    }
    if (!write) continue;
    if (!(gif ? writeGifPage(target(page), name, path, page, description, image,
                             coalesce ? &frame : nullptr)
              : writePngOutput(target(page), frame)))
      return kExitFailure;
    progress.step(int(++done));
    ++written;
  }
  damage.note(description);
  if (written == 0) {
    fail(name + ": nothing could be read of the pages asked for; nothing was written");
    return kExitFailure;
  }
  return damage.exitStatus();
}

}  // namespace pellgif_tool
