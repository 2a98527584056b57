// pellgif add and delete: edits of an existing file, each run on a copy
// that is checked and then replaces the file (cli/edit_pages.h).
#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <vector>

#include "cli/args.h"
#include "cli/budget.h"
#include "cli/edit_pages.h"
#include "cli/frames.h"
#include "cli/messages.h"
#include "cli/output.h"
#include "commands/commands.h"
#include "host.h"
#include "pages.h"
#include "quantize.h"

namespace pellgif_tool {

using pellhost::RgbaImage;

extern const char kAddHelp[] =
    "pellgif add FILE FRAME [--at N | --replace N] [options]\n"
    "  Adds the PNG FRAME to FILE as its last page, as page N (--at), or in place\n"
    "  of page N (--replace). Pages are numbered as info shows them. The frame\n"
    "  keeps its colours, with the bits per pixel they need; a frame of more than\n"
    "  256 colours is quantised.\n"
    "  A file keeps each text page with the image after it, so that:\n"
    "  --at N puts the frame in front of page N when N is 1 or page N-1 is an\n"
    "  image (page N may be a text page); --replace N takes an image page that\n"
    "  does not follow a text page; in a file that ends with a text page a frame\n"
    "  can only be added last. Other placements are refused.\n"
    "  --delay MS, --interlace, --comment TEXT, --disposal N, --max-pixels N as for\n"
    "  create; FRAME may be - or a pipe, and never FILE itself.\n";

int commandAdd(const std::vector<std::string>& args) {
  std::vector<OptionSpec> specs = kPageOptionSpecs;
  specs.insert(specs.end(), {{"--at", true}, {"--replace", true}, kMaxPixelsSpec});
  Arguments a;
  if (!parseArguments(args, specs, a, "add")) return kExitUsage;
  PageOptions pageOptions;
  if (!parsePageOptions(a, pageOptions)) return kExitUsage;
  if (a.positional.size() != 2) {
    fail("add needs FILE and FRAME (see pellgif help add)");
    return kExitUsage;
  }
  if (a.has("--at") && a.has("--replace")) {
    fail("--at and --replace exclude each other");
    return kExitUsage;
  }
  uint64_t maxPixels = 0;
  if (!parseMaxPixels(a, maxPixels)) return kExitUsage;
  const std::string& path = a.positional[0];
  struct stat edited {};
  if (stat(path.c_str(), &edited) == 0 && S_ISREG(edited.st_mode) &&
      namesFile(a.positional[1], edited)) {
    fail(a.positional[1] + " is the file " + path + " being edited; the file was not changed");
    return kExitUsage;
  }
  pellhost::FileDescription description;
  if (!describeForEdit(path, description)) return kExitFailure;
  const int pages = description.pageCount;
  long target = pages + 1;
  pellhost::Placement placement = pellhost::Placement::End;
  if (a.has("--at")) {
    if (!parseNumber(a.get("--at"), 1, pages + 1, target, "--at")) return kExitUsage;
    if (target <= pages) placement = pellhost::Placement::Insert;
  } else if (a.has("--replace")) {
    if (!parseNumber(a.get("--replace"), 1, pages, target, "--replace")) return kExitUsage;
    placement = pellhost::Placement::Replace;
  }
  int imageNumber = imagesBefore(description, pages + 1) + 1;
  if (placement != pellhost::Placement::End) {
    imageNumber =
        imageToPlace(description, path, int(target), placement == pellhost::Placement::Replace);
    if (imageNumber == 0) return kExitFailure;
  }
  RgbaImage frame;
  if (!readFrame(a.positional[1], frame, maxPixels)) return kExitFailure;
  // A page added to a file may have a depth of its own (with its own
  // colour table), so the frame keeps every colour it has up to 256.
  std::vector<IndexedFrame> indexed;
  std::string error;
  if (!indexFrames({frame}, 256, false, indexed, error)) {
    fail(error);
    return kExitFailure;
  }
  const int depth = pellhost::bitsForCount(colorsOf(indexed[0]));
  pellhost::Image image = toPage(indexed[0], pageOptions);
  // The pages the edited file must hold; null marks the new one.
  std::vector<const pellhost::PageInfo*> expected;
  for (const pellhost::PageInfo& p : description.pages) expected.push_back(&p);
  if (placement == pellhost::Placement::End)
    expected.push_back(nullptr);
  else if (placement == pellhost::Placement::Insert)
    expected.insert(expected.begin() + (target - 1), nullptr);
  else
    expected[size_t(target - 1)] = nullptr;
  return editSafely(path, description, expected, &image, [&](const std::string& temporary) {
    pellhost::SaveOptions save;
    save.bitsPerPixel = depth;
    save.interlace = pageOptions.interlace;
    save.comment = pageOptions.comment;
    save.placement = placement;
    save.pageNumber = imageNumber;
    save.append = placement == pellhost::Placement::End;
    return pellhost::savePage(temporary, image, save);
  });
}

extern const char kDeleteHelp[] =
    "pellgif delete FILE PAGE\n"
    "  Deletes page PAGE (from 1 as info numbers them, or 'last') of FILE. Only an\n"
    "  image page that does not follow a text page can be deleted (the file keeps\n"
    "  a text page with the image after it), and never the only image.\n";

int commandDelete(const std::vector<std::string>& args) {
  Arguments a;
  if (!parseArguments(args, {}, a, "delete")) return kExitUsage;
  if (a.positional.size() != 2) {
    fail("delete needs FILE and PAGE (see pellgif help delete)");
    return kExitUsage;
  }
  const std::string& path = a.positional[0];
  pellhost::FileDescription description;
  if (!describeForEdit(path, description)) return kExitFailure;
  long page = description.pageCount;
  if (a.positional[1] != "last" &&
      !parseNumber(a.positional[1], 1, std::max(description.pageCount, 1), page, "PAGE"))
    return kExitUsage;
  const int imageNumber = imageToEdit(description, path, int(page), "deleting");
  if (imageNumber == 0) return kExitFailure;
  // Deleting the only image would leave a file without one, which no
  // reader takes as a GIF.
  if (imagesBefore(description, description.pageCount + 1) <= 1) {
    fail(path + " has only one image; deleting it would leave none; the file was not changed");
    return kExitFailure;
  }
  std::vector<const pellhost::PageInfo*> expected;
  for (const pellhost::PageInfo& p : description.pages)
    if (p.page != page) expected.push_back(&p);
  return editSafely(path, description, expected, nullptr, [&](const std::string& temporary) {
    return pellhost::deletePage(temporary, imageNumber);
  });
}

}  // namespace pellgif_tool
