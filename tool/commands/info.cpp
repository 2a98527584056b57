// pellgif info: describes every page of each file, as text or as one JSON
// object per file.
#include <algorithm>
#include <cstdio>
#include <string>

#include "cli/args.h"
#include "cli/input.h"
#include "cli/messages.h"
#include "cli/text.h"
#include "commands/commands.h"
#include "pellgif/pellgif.hpp"

namespace pellgif_tool {

// commandInfo takes the files one at a time: each name is resolved to a readable path, tryDescribe
// fills a FileInfo from it, and one of the two printers turns that into output. The printers only
// read the FileInfo, so dropping a damaged page has to happen before they are called. Descriptions
// go to stdout and the page count warning to stderr, which keeps the JSON lines parseable. A file
// that cannot be described is skipped and remembered in the exit status, and the files after it
// are still handled.
extern const char kInfoHelp[] =
    "pellgif info [--json] [--tolerant] FILE...\n"
    "  Describes every page of each FILE: size, bits per pixel, compression,\n"
    "  page number and count, logical screen, loop count, global palette,\n"
    "  the page's position, delay (ms), disposal, transparent index and comment,\n"
    "  and the file's closing comment (one after the last page) when it has one.\n"
    "  --json      one JSON object per file, one per line\n"
    "  A damaged file is described up to the damaged page, with a warning that\n"
    "  names the page and the byte where reading stopped, and exit status 1.\n"
    "  --tolerant  describe the damaged page too, as far as it can be read; the\n"
    "              warning stays, the exit status is 0\n"
    "  A FILE of - is standard input; pipes are read as well.\n";

namespace {

// Gives a JSON value to place after a key: the bare word null without damage, otherwise an object.
// An offset of 0 or less becomes null, so a number there is always a positive offset.
std::string jsonDamage(const std::optional<pellgif::Damage>& damage) {
  if (!damage) return "null";
  std::string what = describeStatus(damage->status);
  // Searching from the end cuts only the last parenthesis, so one earlier in the words survives.
  // Without any " (" rfind returns npos and substr keeps the whole text.
  what = what.substr(0, what.rfind(" ("));  // the words, without the status name
  return "{\"page\":" + std::to_string(damage->page) +
         ",\"status\":" + jsonString(pellgif::statusName(damage->status)) +
         ",\"message\":" + jsonString(what) +
         ",\"offset\":" + (damage->offset > 0 ? std::to_string(damage->offset) : "null") + "}";
}

// The object is built in one string that ends in the line's only added newline, which gives one
// object per line.
void printJson(const std::string& path, const pellgif::FileInfo& d) {
  std::string out = "{\"file\":" + jsonString(path);
  out += ",\"screen\":{\"width\":" + std::to_string(d.screenWidth) +
         ",\"height\":" + std::to_string(d.screenHeight) + "}";
  out += ",\"loopCount\":" + jsonOptional(d.loopCount);
  out += std::string(",\"globalPalette\":") + (d.hasGlobalPalette ? "true" : "false");
  // Without a global palette this key is left out, whereas closingComment stays present as null.
  if (d.hasGlobalPalette) out += ",\"backgroundIndex\":" + std::to_string(d.backgroundIndex);
  out += ",\"pageCount\":" + std::to_string(d.pageCount());
  out += ",\"closingComment\":" + (d.closingComment ? jsonString(*d.closingComment) : "null");
  out += ",\"pages\":[";
  for (size_t i = 0; i < d.pages.size(); ++i) {
    const pellgif::PageInfo& p = d.pages[i];
    if (i) out += ",";
    out += "{\"page\":" + std::to_string(p.page) + ",\"width\":" + std::to_string(p.width) +
           ",\"height\":" + std::to_string(p.height) +
           ",\"bitsPerPixel\":" + std::to_string(p.bitsPerPixel) +
           ",\"compression\":" + jsonString(p.compression) +
           ",\"interlaced\":" + (p.interlaced ? "true" : "false") +
           ",\"text\":" + (p.text ? "true" : "false") +
           ",\"comment\":" + (p.comment ? jsonString(*p.comment) : "null") +
           ",\"left\":" + std::to_string(p.left) + ",\"top\":" + std::to_string(p.top) +
           ",\"delay\":" + std::to_string(p.delay) + ",\"disposal\":" + std::to_string(p.disposal) +
           ",\"transparentIndex\":" + jsonOptional(p.transparentIndex) +
           ",\"userInput\":" + (p.userInput ? "true" : "false") + "}";
  }
  // The damage is reported even when its page was dropped: with damage at page 3 and no
  // --tolerant, pages lists 1 and 2 while damage names page 3.
  out += "],\"damage\":" + jsonDamage(d.damage) + "}\n";
  std::fputs(out.c_str(), stdout);
}

void printText(const std::string& path, const pellgif::FileInfo& d) {
  // Absence is tested first because the later branches dereference the optional. No loop count
  // gives "none", 0 gives "0 (forever)" and 3 gives "3".
  std::string loop = !d.loopCount        ? "none"
                     : *d.loopCount == 0 ? "0 (forever)"
                                         : std::to_string(*d.loopCount);
  // The temporary string behind the palette text lives until the whole printf call ends, so its
  // c_str() stays valid there.
  std::printf("%s: %d page%s, screen %dx%d, loop count %s, global palette %s\n", path.c_str(),
              d.pageCount(), d.pageCount() == 1 ? "" : "s", d.screenWidth, d.screenHeight,
              loop.c_str(),
              d.hasGlobalPalette
                  ? ("yes (background index " + std::to_string(d.backgroundIndex) + ")").c_str()
                  : "no");
  for (const pellgif::PageInfo& p : d.pages) {
    std::string transparent = p.transparentIndex ? std::to_string(*p.transparentIndex) : "none";
    std::printf(
        "  page %d of %d: %dx%d at %d,%d, %d bits per pixel, %s%s, delay %d ms, disposal %d, "
        "transparent index %s%s\n",
        p.page, d.pageCount(), p.width, p.height, p.left, p.top, p.bitsPerPixel,
        p.compression.c_str(), p.text ? " (text)" : "", p.delay, p.disposal, transparent.c_str(),
        p.userInput ? ", waits for user input" : "");
    std::printf("    comment: %s\n", p.comment ? quoted(*p.comment).c_str() : "none");
    if (!p.loadFields)
      std::printf("    (damaged: its position, delay, disposal and transparency are not read)\n");
  }
  if (d.closingComment) std::printf("  closing comment: %s\n", quoted(*d.closingComment).c_str());
}

}  // namespace

// Usage errors return before a file is opened. After that, result is never set back to kExitOk.
int commandInfo(const std::vector<std::string>& args) {
  Arguments a;
  if (!parseArguments(args, {{"--json", false}, {"--tolerant", false}}, a, "info"))
    return kExitUsage;
  if (a.positional.empty()) {
    fail("info needs at least one FILE (see pellgif help info)");
    return kExitUsage;
  }
  int result = kExitOk;
  const bool tolerant = a.has("--tolerant");
  for (const std::string& name : a.positional) {
    std::string path;
    if (!openInput(name, path)) {
      result = kExitFailure;
      continue;
    }
    // Read without the filter's tolerance, so that damage is seen and said.
    pellgif::FileInfo description;
    int32_t status = pellgif::tryDescribe(path, description);
    // A new log for each file keeps one file's damage out of the next one's status.
    DamageLog damage(name, tolerant ? Damaged::WhatItHas : Damaged::IntactPages);
    // An error status alone does not end the file: with damage recorded and at least one page
    // present, the description goes on to be printed.
    if (status != GIF_OK && (!description.damage || description.pages.empty())) {
      fail(name + ": " + readFailure(description, status) + tolerantHint(status, tolerant));
      result = kExitFailure;
      continue;
    }
    // Pages count from 1, so damage at page 3 keeps two pages and damage at page 1 keeps none. The
    // min stops resize from adding blank pages when fewer were read.
    if (description.damage) {
      damage.note(description);
      // The damaged page itself only with --tolerant.
      if (!tolerant)
        description.pages.resize(
            std::min(description.pages.size(), size_t(description.damage->page - 1)));
      // Assigned only on failure, so a tolerated file cannot clear an earlier file's error.
      if (damage.exitStatus() != kExitOk) result = damage.exitStatus();
    }
    if (description.pageCountCapped)
      std::fprintf(stderr,
                   "pellgif: warning: %s has %d pages; the filter's page count stops at 32767\n",
                   path.c_str(), description.pageCount());
    // Both printers get the name as the user gave it, not the path that was read.
    if (a.has("--json"))
      printJson(name, description);
    else
      printText(name, description);
  }
  return result;
}

}  // namespace pellgif_tool
