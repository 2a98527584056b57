// pellgif add, delete and set: edits of an existing file, each run on a copy
// that is checked and then replaces the file (cli/edit_pages.h).
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "cli/args.h"
#include "cli/budget.h"
#include "cli/edit_lock.h"
#include "cli/edit_pages.h"
#include "cli/frames.h"
#include "cli/input.h"
#include "cli/layout.h"
#include "cli/messages.h"
#include "cli/output.h"
#include "cli/page_bytes.h"
#include "cli/ranges.h"
#include "commands/commands.h"
#include "host.h"
#include "pages.h"
#include "quantize.h"
#include "safe_file.h"

namespace pellgif_tool {

extern const char kAddHelp[] =
    "pellgif add FILE FRAME [--at N | --replace N] [options]\n"
    "  Adds the PNG FRAME to FILE as its last page, as page N (--at), or in place\n"
    "  of page N (--replace). Pages are numbered as info shows them. The frame\n"
    "  keeps its colours, with the bits per pixel they need; a frame of more than\n"
    "  256 colours is quantised. A GIF FRAME adds each of its pages in order, as\n"
    "  stored (with --coalesce as a browser shows them), the first one where a\n"
    "  PNG frame would go and the others after it.\n"
    "  A file keeps each text page with the image after it, so that:\n"
    "  --at N puts the frame in front of page N when N is 1 or page N-1 is an\n"
    "  image (page N may be a text page); --replace N takes an image page that\n"
    "  does not follow a text page; in a file that ends with a text page a frame\n"
    "  can only be added last. Other placements are refused. Blocks after the\n"
    "  last image (a comment that closes the file) stay at its end, so that add\n"
    "  and then delete FILE last give the file back as it was.\n"
    "  A page put in place of page N keeps its delay, disposal and comment unless\n"
    "  --delay, --disposal or --comment give them. A page must fit on the file's\n"
    "  screen: a larger one is refused.\n"
    "  --delay MS, --interlace, --comment TEXT, --disposal N, --coalesce,\n"
    "  --threads N, --max-pixels N as for create; FRAME may be - or a pipe, and\n"
    "  never FILE itself.\n"
    "  --no-wait  fail at once when another edit holds FILE, instead of waiting\n";

int commandAdd(const std::vector<std::string>& args) {
  std::vector<OptionSpec> specs = kPageOptionSpecs;
  specs.insert(specs.end(), {{"--at", true},
                             {"--replace", true},
                             {"--coalesce", false},
                             {"--threads", true},
                             kMaxPixelsSpec,
                             kNoWaitSpec});
  Arguments a;
  if (!parseArguments(args, specs, a, "add")) return kExitUsage;
  PageOptions pageOptions;
  if (!parsePageOptions(a, pageOptions)) return kExitUsage;
  int threads = 1;
  if (!parseThreads(a, threads)) return kExitUsage;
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
  EditLock lock;  // from the first read to the rename
  if (!lockForEdit(path, a, lock)) return kExitFailure;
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
  // A page added to a file may have a depth of its own (with its own
  // colour table), so a frame keeps every colour it has up to 256, and a
  // GIF page its own table.
  std::vector<NewPage> added;
  if (!readFramePages(a.positional[1], a.has("--coalesce"), added, maxPixels)) return kExitFailure;
  if (added.empty()) {
    fail(a.positional[1] + " holds no page; the file was not changed");
    return kExitFailure;
  }
  // The file's screen stays as it is, so a page must fit on it.
  for (const NewPage& p : added) {
    const int width = p.stored ? p.image.width : p.pixels.width;
    const int height = p.stored ? p.image.height : p.pixels.height;
    if (int64_t(p.image.left) + width > description.screen.width ||
        int64_t(p.image.top) + height > description.screen.height) {
      fail(path + ": a page of " + p.source + " (" + std::to_string(width) + "x" +
           std::to_string(height) +
           (p.image.left || p.image.top
                ? " at " + std::to_string(p.image.left) + "," + std::to_string(p.image.top)
                : "") +
           ") does not fit on the file's screen of " + std::to_string(description.screen.width) +
           "x" + std::to_string(description.screen.height) + "; the file was not changed");
      return kExitFailure;
    }
  }
  if (!indexPages(added, pageOptions, false, threads)) return kExitFailure;
  if (placement == pellhost::Placement::Replace) {
    // The page put in place of another takes over its timing, unless the
    // options give it: its delay, disposal and user input flag.
    const pellhost::PageInfo& old = description.pages[size_t(target - 1)];
    pellhost::Image& image = added.front().image;
    if (!pageOptions.delaySet) image.delay = old.delay;
    if (!pageOptions.disposalSet) image.disposal = old.disposal;
    image.userInput = old.userInput;
  }
  std::vector<const pellhost::Image*> images;
  for (const NewPage& p : added) images.push_back(&p.image);
  // The pages the edited file must hold; null marks the new ones, in order.
  std::vector<const pellhost::PageInfo*> expected;
  for (const pellhost::PageInfo& p : description.pages) expected.push_back(&p);
  const size_t at = size_t(target - 1);
  if (placement == pellhost::Placement::Replace) expected.erase(expected.begin() + long(at));
  expected.insert(expected.begin() + long(at), added.size(), nullptr);
  return editSafely(path, description, expected, images, [&](const std::string& temporary) {
    // Blocks after the last image (a closing comment) stay at the end of
    // the file rather than going with the new pages.
    std::vector<uint8_t> trailing;
    std::string error;
    // A page put in place of another keeps its comment, unless --comment
    // gives one: it may stand for the pages after it too.
    std::optional<std::string> comment = pageOptions.comment;
    if (placement == pellhost::Placement::Replace && !comment) {
      FileLayout layout;
      if (mapLayout(temporary, layout) && imageNumber <= int(layout.images.size()))
        comment = layout.images[size_t(imageNumber - 1)].comment;
    }
    if (!takeTrailingBlocks(temporary, trailing, error)) return int32_t(GIF_E_FORMAT);
    int32_t status = GIF_OK;
    for (size_t k = 0; status == GIF_OK && k < added.size(); ++k) {
      pellhost::SaveOptions save;
      save.bitsPerPixel = added[k].depth;
      save.interlace = pageOptions.interlace || added[k].interlaced;
      if (k == 0) save.comment = comment;
      // The pages after the first go in behind it.
      save.placement = placement == pellhost::Placement::End ? placement
                       : k == 0                              ? placement
                                                             : pellhost::Placement::Insert;
      save.pageNumber = imageNumber + int(k);
      save.append = placement == pellhost::Placement::End;
      status = pellhost::savePage(temporary, added[k].image, save);
    }
    if (status == GIF_OK && !restoreTrailingBlocks(temporary, trailing, error))
      status = GIF_E_WRITE;
    return status;
  });
}

extern const char kDeleteHelp[] =
    "pellgif delete FILE RANGE [--no-wait]\n"
    "  Deletes the pages of RANGE (N, N-M, N- or last, or a comma list of them;\n"
    "  pages from 1 as info numbers them) of FILE, all in one edit. Only image\n"
    "  pages that do not follow a text page can be deleted (the file keeps a text\n"
    "  page with the image after it), and never every image.\n"
    "  --no-wait  fail at once when another edit holds FILE, instead of waiting\n";

int commandDelete(const std::vector<std::string>& args) {
  Arguments a;
  if (!parseArguments(args, {kNoWaitSpec}, a, "delete")) return kExitUsage;
  if (a.positional.size() != 2) {
    fail("delete needs FILE and RANGE (see pellgif help delete)");
    return kExitUsage;
  }
  std::vector<RangeItem> items;
  std::string error;
  if (!parsePageRange(a.positional[1], items, error)) {
    fail(error);
    return kExitUsage;
  }
  const std::string& path = a.positional[0];
  EditLock lock;  // from the first read to the rename
  if (!lockForEdit(path, a, lock)) return kExitFailure;
  pellhost::FileDescription description;
  if (!describeForEdit(path, description)) return kExitFailure;
  std::vector<int> pages;
  if (!resolvePageRange(items, description.pageCount, pages, error)) {
    fail(path + ": " + error + "; the file was not changed");
    return kExitFailure;
  }
  const std::vector<int> inFront = imagesInFront(description);
  std::vector<int> imageNumbers;
  for (int page : pages) {
    const int imageNumber = imageToEdit(description, inFront, path, page, "deleting");
    if (imageNumber == 0) return kExitFailure;
    imageNumbers.push_back(imageNumber);
  }
  // Deleting every image would leave a file without one, which no reader
  // takes as a GIF.
  if (imagesBefore(description, description.pageCount + 1) <= int(imageNumbers.size())) {
    fail(path + ": deleting " + (pages.size() == 1 ? "it" : "them") +
         " would leave no image; the file was not changed");
    return kExitFailure;
  }
  std::vector<const pellhost::PageInfo*> expected;
  for (const pellhost::PageInfo& p : description.pages)
    if (!std::binary_search(pages.begin(), pages.end(), p.page)) expected.push_back(&p);
  const int images = imagesBefore(description, description.pageCount + 1);
  return editSafely(path, description, expected, nullptr, [&](const std::string& temporary) {
    // Every page's bytes cut out in one pass over the file, where the
    // file's blocks map to the images the filter counts.
    std::string cutError;
    const int32_t cut = deleteImages(temporary, imageNumbers, images, cutError);
    if (cut != GIF_E_FORMAT) return cut;
    // Otherwise one fltDeletePage per page, from the back, so that the
    // numbers of the images still to go hold.
    for (auto at = imageNumbers.rbegin(); at != imageNumbers.rend(); ++at) {
      int32_t status = pellhost::deletePage(temporary, *at);
      if (status != GIF_OK) return status;
    }
    return int32_t(GIF_OK);
  });
}

extern const char kSetHelp[] =
    "pellgif set FILE [--page RANGE] [--delay MS] [--disposal N] [--loop N | --no-loop]\n"
    "            [--comment TEXT | --no-comment]\n"
    "  Changes the fields it names and nothing else: the pixels and palettes of\n"
    "  every page stay, and so do all bytes of the pages it does not change.\n"
    "  --page RANGE    the pages to change (default every image page): N, N-M, N-\n"
    "                  or last, or a comma list of them\n"
    "  --delay MS      the delay of each page (10 ms steps, rounded to the nearest)\n"
    "  --disposal N    the disposal method 0 to 7 of each page\n"
    "  --loop N        the loop count (0: forever); --no-loop removes the looping\n"
    "                  block\n"
    "  --comment TEXT  the comment of the first page named; --no-comment removes it,\n"
    "                  and without --page the file's closing comment (the one after\n"
    "                  the last page) too; every other change keeps that comment\n"
    "  --max-pixels N  refuse a page of more than N pixels before anything is\n"
    "                  changed (default 268435456; 0: no limit)\n"
    "  --no-wait       fail at once when another edit holds FILE, instead of\n"
    "                  waiting\n"
    "  A page is changed by writing it again with its own indices and palette. A\n"
    "  new loop count, or a change of every page, writes the whole file again page\n"
    "  by page. Text pages, and blocks other than comments that a page carries,\n"
    "  cannot be written again: such edits are refused.\n";

namespace {

// What set changes.
struct SetChanges {
  std::optional<int> delay;
  std::optional<int> disposal;
  bool loopChange = false;
  std::optional<uint16_t> loop;  // with loopChange: the new loop count, or none
  bool commentChange = false;
  std::optional<std::string> comment;  // with commentChange
};

// The same page as `want`: its fields, and its pixels in the same colours.
bool samePageAs(const pellhost::Image& a, const pellhost::Image& want) {
  if (a.width != want.width || a.height != want.height || a.left != want.left ||
      a.top != want.top || a.delay != want.delay || a.disposal != want.disposal ||
      a.transparentIndex != want.transparentIndex || a.userInput != want.userInput ||
      a.indices != want.indices)
    return false;
  const pellhost::Image& b = want;
  // With the indices equal, the colours are equal when every index in use
  // stands for the same colour in both.
  bool used[256] = {};
  for (uint8_t index : a.indices) used[index] = true;
  for (int index = 0; index < 256; ++index) {
    uint8_t x[4], y[4];
    if (!used[index]) continue;
    pellhost::colourOf(a, index, x);
    pellhost::colourOf(b, index, y);
    if (std::memcmp(x, y, 4) != 0) return false;
  }
  return true;
}

}  // namespace

int commandSet(const std::vector<std::string>& args) {
  Arguments a;
  if (!parseArguments(args,
                      {{"--page", true},
                       {"--delay", true},
                       {"--disposal", true},
                       {"--loop", true},
                       {"--no-loop", false},
                       {"--comment", true},
                       {"--no-comment", false},
                       kMaxPixelsSpec,
                       kNoWaitSpec},
                      a, "set"))
    return kExitUsage;
  if (a.positional.size() != 1) {
    fail("set needs exactly one FILE (see pellgif help set)");
    return kExitUsage;
  }
  if (a.has("--loop") && a.has("--no-loop")) {
    fail("--loop and --no-loop exclude each other");
    return kExitUsage;
  }
  if (a.has("--comment") && a.has("--no-comment")) {
    fail("--comment and --no-comment exclude each other");
    return kExitUsage;
  }
  SetChanges c;
  long value = 0;
  int delay = 0;
  if (a.has("--delay")) {
    if (!parseDelay(a.get("--delay"), "--delay", delay)) return kExitUsage;
    c.delay = delay;
  }
  if (a.has("--disposal")) {
    if (!parseNumber(a.get("--disposal"), 0, 7, value, "--disposal")) return kExitUsage;
    c.disposal = int(value);
  }
  if (a.has("--loop")) {
    if (!parseNumber(a.get("--loop"), 0, 65535, value, "--loop")) return kExitUsage;
    c.loop = uint16_t(value);
  }
  c.commentChange = a.has("--comment") || a.has("--no-comment");
  if (a.has("--comment")) c.comment = a.get("--comment");
  if (!c.delay && !c.disposal && !a.has("--loop") && !a.has("--no-loop") && !c.commentChange) {
    fail(
        "set needs something to change: --delay, --disposal, --loop, --no-loop, --comment or "
        "--no-comment (see pellgif help set)");
    return kExitUsage;
  }
  std::vector<RangeItem> items;
  std::string error;
  const bool named = a.has("--page");
  if (!parsePageRange(named ? a.get("--page") : "1-", items, error)) {
    fail(error);
    return kExitUsage;
  }

  uint64_t maxPixels = 0;
  if (!parseMaxPixels(a, maxPixels)) return kExitUsage;

  const std::string& path = a.positional[0];
  EditLock lock;  // from the first read to the rename
  if (!lockForEdit(path, a, lock)) return kExitFailure;
  // The file is read under `readable` and replaced under `path`.
  std::string readable;
  if (!editableInput(path, readable)) return kExitFailure;
  // One reader describes the file and then loads the pages set needs.
  pellhost::PageReader source;
  int32_t status = source.open(readable, {false, maxPixels});
  if (status != GIF_OK) {
    fail(path + ": " + readFailure(source.file(), status) + "; the file was not changed");
    return kExitFailure;
  }
  const pellhost::FileDescription& d = source.file();
  std::vector<int> pages;
  if (!resolvePageRange(items, d.pageCount, pages, error)) {
    fail(path + ": " + error + "; the file was not changed");
    return kExitFailure;
  }
  // Without --page, text pages are left as they are.
  if (!named) std::erase_if(pages, [&](int page) { return isTextPage(d, page); });
  std::vector<uint8_t> bytes;
  FileLayout layout;
  if (!mapLayout(readable, layout) || !readWhole(readable, bytes, error) ||
      layout.streamEnd > bytes.size() ||
      int(layout.images.size()) != imagesBefore(d, d.pageCount + 1)) {
    fail(path + ": the file's blocks cannot be mapped; the file was not changed");
    return kExitFailure;
  }
  const std::vector<uint8_t> trailing =
      layout.trailingText
          ? std::vector<uint8_t>{}
          : std::vector<uint8_t>(bytes.begin() + std::ptrdiff_t(layout.trailingFirst),
                                 bytes.begin() + std::ptrdiff_t(layout.streamEnd));
  bytes.clear();
  // The images in front of each page (info numbering), counted once.
  const std::vector<int> inFront = imagesInFront(d);
  auto blocksOf = [&](int page) -> const ImageBlocks& {
    return layout.images[size_t(inFront[size_t(page)])];
  };

  c.loopChange = (a.has("--loop") && d.loopCount != std::optional<int>(*c.loop)) ||
                 (a.has("--no-loop") && d.loopCount.has_value());
  // Pages whose fields change (info numbering), and the page whose comment
  // does.
  std::vector<int> changed;
  if (c.delay || c.disposal) changed = pages;
  // Without --page, --no-comment removes the file's closing comment as
  // well; a first page without a comment of its own is then left alone.
  std::optional<std::string> closing;
  if (!layout.closingComments.empty() && pellhost::closingComment(readable, closing) != GIF_OK) {
    fail(path + ": the file's closing comment cannot be read; the file was not changed");
    return kExitFailure;
  }
  const bool dropClosing = a.has("--no-comment") && !named && !layout.closingComments.empty();
  int commentPage = c.commentChange && !pages.empty() ? pages.front() : 0;
  if (dropClosing && commentPage && !blocksOf(commentPage).comment) commentPage = 0;
  if (commentPage && !std::binary_search(changed.begin(), changed.end(), commentPage))
    changed.insert(std::upper_bound(changed.begin(), changed.end(), commentPage), commentPage);
  for (int page : changed) {
    if (imageToEdit(d, inFront, path, page, "changing") == 0) return kExitFailure;
    const ImageBlocks& blocks = blocksOf(page);
    if (blocks.comments > 1 || blocks.others > 0) {
      fail(path + ": " + pageText(page) +
           " carries blocks that writing it again would lose; the file was not changed");
      return kExitFailure;
    }
  }
  if (commentPage && !c.comment && !blocksOf(commentPage).comment) {
    std::optional<std::string> shown;
    if (pellhost::comment(readable, commentPage, shown) != GIF_OK) shown.reset();
    fail(path + ": " + pageText(commentPage) +
         (shown ? " has no comment of its own: the one it shows stands with an earlier page"
                : " has no comment") +
         "; the file was not changed");
    return kExitFailure;
  }
  const int images = int(layout.images.size());
  bool rewrite = c.loopChange || (int(changed.size()) == images && images > 1);
  if (!c.loopChange && changed.empty() && !dropClosing) return kExitOk;  // nothing differs

  // The pages as stored, loaded once; the edited copy is checked against
  // them.
  const int fileBits = pellhost::fileDepth(readable);
  std::vector<pellhost::Image> originals(size_t(d.pageCount));
  pellhost::Damage failedLoad;  // the page whose load failed, and where
  // Each page is held against the pixel budget before it is loaded.
  auto loadPages = [&](bool every) {
    for (int page = 1; status == GIF_OK && page <= d.pageCount; ++page) {
      const pellhost::PageInfo& p = d.pages[size_t(page - 1)];
      if (!originals[size_t(page - 1)].indices.empty() ||
          (!every && !std::binary_search(changed.begin(), changed.end(), page)))
        continue;
      if (!checkBudget(path + ": " + pageText(page), uint32_t(p.width), uint32_t(p.height),
                       maxPixels))
        return false;
      status = source.load(page, originals[size_t(page - 1)]);
      if (status != GIF_OK) failedLoad = {page, status, source.stopPosition()};
    }
    return true;
  };
  if (!loadPages(rewrite)) return kExitFailure;
  // A page that needs more bits than the file's screen states cannot take
  // its place again: the file is written anew at the depth it needs.
  if (status == GIF_OK && !rewrite && std::any_of(changed.begin(), changed.end(), [&](int page) {
        return pellhost::depthFor(originals[size_t(page - 1)]) > fileBits;
      })) {
    rewrite = true;
    if (!loadPages(true)) return kExitFailure;
  }
  bool rewritable = !layout.trailingText && layout.leadingOthers == 0;
  for (const ImageBlocks& blocks : layout.images)
    rewritable = rewritable && !blocks.text && blocks.others == 0 && blocks.comments <= 1;
  if (rewrite && !rewritable) {
    fail(path + (c.loopChange ? ": a new loop count" : ": this change") +
         " writes the file anew, and the file holds text pages or blocks that writing it "
         "again would lose; the file was not changed");
    return kExitFailure;
  }
  // The comment the page shows once its own is gone.
  std::optional<std::string> inherited;
  if (status == GIF_OK && commentPage > 1 && !c.comment)
    status = pellhost::comment(readable, commentPage - 1, inherited);
  if (status != GIF_OK) {
    fail(path + ": " +
         (failedLoad.status == status ? damageText(failedLoad.page, status, failedLoad.offset)
                                      : describeStatus(status)) +
         "; the file was not changed");
    return kExitFailure;
  }
  auto newPage = [&](int page) {
    pellhost::Image image = originals[size_t(page - 1)];
    if (std::binary_search(pages.begin(), pages.end(), page)) {
      if (c.delay) image.delay = *c.delay;
      if (c.disposal) image.disposal = *c.disposal;
    }
    return image;
  };
  auto commentOf = [&](int page) {
    if (page == commentPage) return c.comment;
    return blocksOf(page).comment;
  };

  std::string failure;
  auto edit = [&](const std::string& temporary) -> int32_t {
    Progress progress("writing page", rewrite ? d.pageCount : int(changed.size()));
    if (rewrite) {
      // The whole file again, page by page, at the depth of the most
      // colourful page, with the screen, global table and background kept.
      int depth = std::max(fileBits, 1);
      for (const pellhost::Image& image : originals)
        depth = std::max(depth, pellhost::depthFor(image));
      pellhost::PageWriter writer;
      int32_t result = writer.open(temporary);
      for (int page = 1; result == GIF_OK && page <= d.pageCount; ++page) {
        pellhost::SaveOptions save;
        save.bitsPerPixel = depth;
        save.append = page > 1;
        save.interlace = d.pages[size_t(page - 1)].interlaced;
        save.comment = commentOf(page);
        if (page == 1) {
          save.screenWidth = d.screen.width;
          save.screenHeight = d.screen.height;
          if (c.loopChange) {
            save.loop = c.loop;
          } else if (d.loopCount) {
            save.loop = uint16_t(*d.loopCount);
          }
          if (d.hasGlobalPalette) {
            save.background = d.backgroundIndex;
            for (const pellhost::Rgb& rgb : d.globalPalette)
              save.globalTable.push_back({rgb.blue, rgb.green, rgb.red, 0});
          }
        }
        result = writer.append(newPage(page), save);
        progress.step(page);
      }
      writer.close();
      if (result != GIF_OK) return result;
      if (!restoreTrailingBlocks(temporary, trailing, failure)) return GIF_E_WRITE;
    } else {
      // The changed pages are written one after another into a scratch
      // GIF of the file's own header, and then take the places of the old
      // ones in one pass over the file: each gets the bytes a replacing
      // save would give it, and the blocks after the last image stay.
      ScratchGif scratch;
      if (!scratch.open(temporary, failure)) return GIF_E_WRITE;
      pellhost::PageWriter writer;
      int32_t result = writer.open(scratch.path());
      std::vector<int> imageNumbers;
      for (int page : changed) {
        const pellhost::Image image = newPage(page);
        if (pellhost::depthFor(image) > fileBits) {
          failure = pageText(page) + " needs more bits per pixel than the file's screen states";
          return GIF_E_BPP;
        }
        pellhost::SaveOptions save;
        save.append = true;
        save.interlace = d.pages[size_t(page - 1)].interlaced;
        save.comment = commentOf(page);
        if (result == GIF_OK) result = writer.append(image, save);
        if (result != GIF_OK) return result;
        imageNumbers.push_back(inFront[size_t(page)] + 1);
        progress.step(int(imageNumbers.size()));
      }
      writer.close();
      result = replaceImages(temporary, imageNumbers, images, scratch.path(), failure);
      if (result != GIF_OK) return result;
    }
    if (dropClosing && !setClosingComment(temporary, std::nullopt, failure)) return GIF_E_WRITE;
    // The copy must read back with the fields asked for and the pixels
    // kept.
    pellhost::PageReader reader;
    int32_t result = reader.open(temporary, {false, maxPixels});
    const pellhost::FileDescription& check = reader.file();
    std::optional<int> loop = d.loopCount;
    if (c.loopChange) loop = c.loop ? std::optional<int>(*c.loop) : std::nullopt;
    if (result != GIF_OK || check.pageCount != d.pageCount || check.loopCount != loop ||
        check.screen.width != d.screen.width || check.screen.height != d.screen.height) {
      failure = "the edited file does not read back as expected";
      return result != GIF_OK ? result : GIF_E_FORMAT;
    }
    for (int page = 1; result == GIF_OK && page <= d.pageCount; ++page) {
      const bool touched = rewrite || std::binary_search(changed.begin(), changed.end(), page);
      pellhost::PageInfo want = d.pages[size_t(page - 1)];
      // A page written again takes the file's depth.
      if (touched) want.bitsPerPixel = check.pages[size_t(page - 1)].bitsPerPixel;
      pellhost::Image image;
      if (!samePage(check.pages[size_t(page - 1)], want) ||
          (touched && (result = reader.load(page, image)) == GIF_OK &&
           !samePageAs(image, newPage(page)))) {
        failure = "the edited file's " + pageText(page) + " is not the one expected";
        return GIF_E_FORMAT;
      }
    }
    if (result != GIF_OK) return result;
    std::optional<std::string> shown;
    if (commentPage && ((result = pellhost::comment(temporary, commentPage, shown)) != GIF_OK ||
                        shown != (c.comment ? c.comment : inherited))) {
      failure = "the edited file's comment is not the one expected";
      return result != GIF_OK ? result : GIF_E_FORMAT;
    }
    std::optional<std::string> closed;
    if ((result = pellhost::closingComment(temporary, closed)) != GIF_OK ||
        closed != (dropClosing ? std::nullopt : closing)) {
      failure = "the edited file's closing comment is not the one expected";
      return result != GIF_OK ? result : GIF_E_FORMAT;
    }
    return GIF_OK;
  };

  std::string workError;
  // A file written again from its pages needs no copy of the old one.
  bool ok = replaceSafely(
      path, !rewrite,
      [&](const std::string& temporary, std::string& e) {
        int32_t result = edit(temporary);
        if (result == GIF_OK) return true;
        e = path + ": " + (failure.empty() ? describeStatus(result) : failure) +
            "; the file was not changed";
        return false;
      },
      workError);
  if (!ok) {
    fail(workError);
    return kExitFailure;
  }
  return kExitOk;
}

}  // namespace pellgif_tool
