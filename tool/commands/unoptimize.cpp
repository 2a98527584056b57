// pellgif unoptimize: writes every page of a file as the full frame a
// browser shows at that page, so that each page stands by itself.
#include <string>
#include <vector>

#include "cli/args.h"
#include "cli/budget.h"
#include "cli/edit_lock.h"
#include "cli/frames.h"
#include "cli/input.h"
#include "cli/messages.h"
#include "commands/commands.h"
#include "pellgif/pellgif.hpp"

namespace pellgif_tool {

extern const char kUnoptimizeHelp[] =
    "pellgif unoptimize IN -o OUT [--tolerant] [--threads N] [--max-pixels N]\n"
    "  Writes every page of IN as its full coalesced frame: the whole screen as\n"
    "  extract --coalesce shows it, with the page's delay, the loop count and the\n"
    "  comments of IN, its closing comment included. A frame of more than 256\n"
    "  colours is quantised, with a note.\n"
    "  OUT may be IN: it is replaced only once the new file is written whole, and\n"
    "  another edit of it waits meanwhile (--no-wait: this one fails at once when\n"
    "  another edit holds it).\n"
    "  IN may be - (standard input) or a pipe; OUT '-' is standard output.\n"
    "  A damaged IN gives the frames before the damaged page, with a warning\n"
    "  naming it and the byte where reading stopped, and exit status 1.\n"
    "  --tolerant         the damaged page too, as far as it can be read (exit 0)\n"
    "  --threads N        frames indexed at once (default: every core usable)\n"
    "  --max-pixels N     refuse a page or screen of more than N pixels\n"
    "                     (default 268435456; 0: no limit)\n";

int commandUnoptimize(const std::vector<std::string>& args) {
  Arguments a;
  if (!parseArguments(args,
                      {{"--output", true},
                       {"--threads", true},
                       {"--tolerant", false},
                       kMaxPixelsSpec,
                       kNoWaitSpec},
                      a, "unoptimize"))
    return kExitUsage;
  int threads = 1;
  if (!parseThreads(a, threads)) return kExitUsage;
  uint64_t maxPixels = 0;
  if (!parseMaxPixels(a, maxPixels)) return kExitUsage;
  if (!needOneInputAndOutput(a, "unoptimize")) return kExitUsage;
  const std::string& name = a.positional[0];
  const std::string& output = a.get("--output");
  // OUT given as IN is an edit in place, locked as add and set are.
  EditLock lock;
  if (!lockWhenInPlace(name, output, a, lock)) return kExitFailure;
  std::string path;
  if (!openInput(name, path)) return kExitFailure;
  pellgif::FileInfo description;
  pellgif::DescribeOptions describeOptions;
  describeOptions.withLoadFields = false;
  int32_t status = pellgif::tryDescribe(path, description, describeOptions);
  // A damaged file gives the frames before the damage (and with
  // --tolerant the damaged page as far as it can be read).
  if (status != GIF_OK && (!description.damage || description.pages.empty())) {
    fail(name + ": " + readFailure(description, status) + tolerantHint(status, false));
    return kExitFailure;
  }
  DamageLog damage(name, a.has("--tolerant") ? Damaged::WhatItHas : Damaged::IntactPages);
  if (description.pages.empty()) {
    fail(name + " has no pages; " + output + " was not written");
    return kExitFailure;
  }
  std::vector<NewPage> pages;
  if (!looksLikeGif(path)) {
    fail(name + ": not a GIF file");
    return kExitFailure;
  }
  if (!readFramePages(name, true, pages, maxPixels, &damage)) return kExitFailure;
  if (pages.empty()) {
    fail(name + ": no page could be read; " + output + " was not written");
    return kExitFailure;
  }
  if (damage.any() ? pages.size() > description.pages.size()
                   : pages.size() != description.pages.size()) {
    fail(name + ": the file changed while it was read; " + output + " was not written");
    return kExitFailure;
  }
  if (!indexPages(pages, PageOptions{}, false, threads)) return kExitFailure;
  // A comment applies to the pages after it until the next one, so it is
  // written where the comment in effect changes.
  const std::optional<std::string>* previous = nullptr;
  for (size_t i = 0; i < pages.size(); ++i) {
    const std::optional<std::string>& comment = description.pages[i].comment;
    if (comment && (!previous || *previous != comment)) pages[i].comment = comment;
    previous = &comment;
  }
  NewFileOptions fileOptions;
  if (description.loopCount) fileOptions.loop = uint16_t(*description.loopCount);
  fileOptions.closingComment = description.closingComment;
  if (!writeNewGif(output, pages, fileOptions)) return kExitFailure;
  return damage.exitStatus();
}

}  // namespace pellgif_tool
