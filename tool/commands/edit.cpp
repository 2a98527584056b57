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
#include "cli/frame_stream.h"
#include "cli/frames.h"
#include "cli/input.h"
#include "cli/layout.h"
#include "cli/messages.h"
#include "cli/output.h"
#include "cli/page_bytes.h"
#include "cli/ranges.h"
#include "cli/transform_args.h"
#include "commands/commands.h"
#include "files/safe_file.h"
#include "image/quantize.h"
#include "pellgif/pellgif.hpp"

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
    "  --threads N, --max-pixels N, --resize WxH, --width W, --height H, --scale S,\n"
    "  --colors N as for create; FRAME may be - or a pipe, and never FILE itself.\n"
    "  --no-wait  fail at once when another edit holds FILE, instead of waiting\n";

int commandAdd(const std::vector<std::string>& args) {
  std::vector<OptionSpec> specs = kPageOptionSpecs;
  specs.insert(specs.end(), {{"--at", true},
                             {"--replace", true},
                             {"--coalesce", false},
                             {"--threads", true},
                             kMaxPixelsSpec,
                             kNoWaitSpec});
  specs.insert(specs.end(), kSizeAndColourSpecs.begin(), kSizeAndColourSpecs.end());
  Arguments a;
  if (!parseArguments(args, specs, a, "add")) return kExitUsage;
  SizeAndColours sizing;
  if (!parseSizeAndColours(a, sizing)) return kExitUsage;
  if (sizing.dither) {
    fail("--dither goes with transform");
    return kExitUsage;
  }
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
  pellgif::FileInfo description;
  if (!describeForEdit(path, description)) return kExitFailure;
  const int pages = description.pageCount();
  long target = pages + 1;
  pellgif::Placement placement = pellgif::Placement::End;
  if (a.has("--at")) {
    if (!parseNumber(a.get("--at"), 1, pages + 1, target, "--at")) return kExitUsage;
    if (target <= pages) placement = pellgif::Placement::Insert;
  } else if (a.has("--replace")) {
    if (!parseNumber(a.get("--replace"), 1, pages, target, "--replace")) return kExitUsage;
    placement = pellgif::Placement::Replace;
  }
  const pellgif::EditPlan plan(description);
  int imageNumber = plan.imageCount() + 1;
  if (placement != pellgif::Placement::End) {
    imageNumber = imageToPlace(plan, path, int(target), placement == pellgif::Placement::Replace);
    if (imageNumber == 0) return kExitFailure;
  }
  // A page added to a file may have a depth of its own (with its own
  // colour table), so a frame keeps every colour it has up to 256, and a
  // GIF page its own table. A new size or fewer colours take a GIF
  // frame's pages as a browser shows them. The pages are read one at a
  // time, as they are added.
  SurveyOptions survey;
  survey.coalesce = a.has("--coalesce") || sizing.resize() || sizing.colors;
  survey.sizing = sizing;
  survey.maxPixels = maxPixels;
  survey.coalescedDisposal = survey.coalesce && !pageOptions.disposalSet;
  FrameList list;
  if (!surveyFrames({a.positional[1]}, survey, list)) return kExitFailure;
  if (list.pageCount() == 0) {
    fail(a.positional[1] + " holds no page; the file was not changed");
    return kExitFailure;
  }
  // The file's screen stays as it is, so a page must fit on it.
  for (const PageShape& shape : list.shapes) {
    if (int64_t(shape.left) + shape.width > description.screenWidth ||
        int64_t(shape.top) + shape.height > description.screenHeight) {
      fail(path + ": a page of " + a.positional[1] + " (" + std::to_string(shape.width) + "x" +
           std::to_string(shape.height) +
           (shape.left || shape.top
                ? " at " + std::to_string(shape.left) + "," + std::to_string(shape.top)
                : "") +
           ") does not fit on the file's screen of " + std::to_string(description.screenWidth) +
           "x" + std::to_string(description.screenHeight) + "; the file was not changed");
      return kExitFailure;
    }
  }
  // What the check of the edited file needs of the new pages: their sizes.
  std::vector<pellgif::Page> sizes(list.pageCount());
  for (size_t k = 0; k < sizes.size(); ++k) {
    sizes[k].width = list.shapes[k].width;
    sizes[k].height = list.shapes[k].height;
  }
  std::vector<const pellgif::Page*> images;
  for (const pellgif::Page& p : sizes) images.push_back(&p);
  // The pages the edited file must hold; null marks the new ones, in order.
  std::vector<const pellgif::PageInfo*> expected;
  for (const pellgif::PageInfo& p : description.pages) expected.push_back(&p);
  const size_t at = size_t(target - 1);
  if (placement == pellgif::Placement::Replace) expected.erase(expected.begin() + long(at));
  expected.insert(expected.begin() + long(at), sizes.size(), nullptr);
  const int maxColors = sizing.colors ? sizing.colors : 256;
  return editSafely(path, description, expected, images, [&](const std::string& temporary) {
    // Blocks after the last image (a closing comment) stay at the end of
    // the file rather than going with the new pages.
    std::vector<uint8_t> trailing;
    std::string error;
    // A page put in place of another keeps its comment, unless --comment
    // gives one: it may stand for the pages after it too.
    std::optional<std::string> comment = pageOptions.comment;
    if (placement == pellgif::Placement::Replace && !comment) {
      FileLayout layout;
      if (mapLayout(temporary, layout) && imageNumber <= int(layout.images.size()))
        comment = layout.images[size_t(imageNumber - 1)].comment;
    }
    if (!takeTrailingBlocks(temporary, trailing, error)) return int32_t(GIF_E_FORMAT);
    FrameStream stream(list);
    PageIndexer indexer(stream, threads, maxColors);
    int32_t status = GIF_OK;
    IndexedPage page;
    int got = 0;
    for (size_t k = 0; status == GIF_OK && (got = indexer.next(page)) == 1; ++k) {
      finishPage(page, pageOptions);
      pellgif::Page& image = page.page.image;
      if (k == 0 && placement == pellgif::Placement::Replace) {
        // The page put in place of another takes over its timing, unless
        // the options give it: its delay, disposal and user input flag.
        const pellgif::PageInfo& old = description.pages[size_t(target - 1)];
        if (!pageOptions.delaySet) image.delay = old.delay;
        if (!pageOptions.disposalSet) image.disposal = old.disposal;
        image.userInput = old.userInput;
      }
      pellgif::SaveOptions save;
      save.bitsPerPixel = page.page.depth;
      save.interlace = pageOptions.interlace || page.page.interlaced;
      if (k == 0) save.comment = comment;
      // The pages after the first go in behind it.
      save.placement = placement == pellgif::Placement::End ? placement
                       : k == 0                             ? placement
                                                            : pellgif::Placement::Insert;
      save.pageNumber = imageNumber + int(k);
      save.append = placement == pellgif::Placement::End;
      status = pellgif::trySavePage(temporary, image, save);
    }
    if (got < 0) return kEditFailedSaid;
    noteQuantised(indexer.quantised(), indexer.mostColours(), false,
                  sizing.colors ? sizing.colors : 256);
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
  pellgif::FileInfo description;
  if (!describeForEdit(path, description)) return kExitFailure;
  std::vector<int> pages;
  if (!resolvePageRange(items, description.pageCount(), pages, error)) {
    fail(path + ": " + error + "; the file was not changed");
    return kExitFailure;
  }
  const pellgif::EditPlan plan(description);
  std::vector<int> imageNumbers;
  for (int page : pages) {
    const int imageNumber = imageToEdit(plan, path, page, "deleting");
    if (imageNumber == 0) return kExitFailure;
    imageNumbers.push_back(imageNumber);
  }
  // Deleting every image would leave a file without one, which no reader
  // takes as a GIF.
  if (plan.imageCount() <= int(imageNumbers.size())) {
    fail(path + ": deleting " + (pages.size() == 1 ? "it" : "them") +
         " would leave no image; the file was not changed");
    return kExitFailure;
  }
  std::vector<const pellgif::PageInfo*> expected;
  for (const pellgif::PageInfo& p : description.pages)
    if (!std::binary_search(pages.begin(), pages.end(), p.page)) expected.push_back(&p);
  const int images = plan.imageCount();
  return editSafely(path, description, expected, nullptr, [&](const std::string& temporary) {
    // Every page's bytes cut out in one pass over the file, where the
    // file's blocks map to the images the filter counts.
    std::string cutError;
    const int32_t cut = deleteImages(temporary, imageNumbers, images, cutError);
    if (cut != GIF_E_FORMAT) return cut;
    // Otherwise one fltDeletePage per page, from the back, so that the
    // numbers of the images still to go hold.
    for (auto at = imageNumbers.rbegin(); at != imageNumbers.rend(); ++at) {
      int32_t status = pellgif::tryDeleteImage(temporary, *at);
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
  // Stays false until the file has been read, since asking for the loop count it already has is no
  // change.
  bool loopChange = false;
  std::optional<uint16_t> loop;  // with loopChange: the new loop count, or none
  bool commentChange = false;
  // Unset while commentChange is true means that the comment is to be removed.
  std::optional<std::string> comment;  // with commentChange
};

// The same page as `want`: its fields, and its pixels in the same colours.
bool samePageAs(const pellgif::Page& a, const pellgif::Page& want) {
  if (a.width != want.width || a.height != want.height || a.left != want.left ||
      a.top != want.top || a.delay != want.delay || a.disposal != want.disposal ||
      a.transparentIndex != want.transparentIndex || a.userInput != want.userInput ||
      a.indices != want.indices)
    return false;
  const pellgif::Page& b = want;
  // With the indices equal, the colours are equal when every index in use
  // stands for the same colour in both.
  bool used[256] = {};
  for (uint8_t index : a.indices) used[index] = true;
  for (int index = 0; index < 256; ++index) {
    uint8_t x[4], y[4];
    if (!used[index]) continue;
    pellgif::colourOf(a, index, x);
    pellgif::colourOf(b, index, y);
    if (std::memcmp(x, y, 4) != 0) return false;
  }
  return true;
}

// Everything one run of set knows, filled in step by step.
struct SetJob {
  // From the arguments.
  std::string path;  // the file replaced
  SetChanges c;
  bool loopNamed = false;       // --loop
  bool noLoopNamed = false;     // --no-loop
  bool noCommentNamed = false;  // --no-comment
  bool named = false;           // --page
  std::vector<RangeItem> items;
  uint64_t maxPixels = 0;
  bool wait = true;  // without --no-wait
  // From the file.
  EditLock lock;               // from the first read to the rename
  std::string readable;        // the name the file is read under
  pellgif::PageReader source;  // describes the file, then loads the pages set needs
  std::optional<pellgif::EditPlan> plan;
  FileLayout layout;
  std::vector<uint8_t> trailing;  // the blocks after the last image, kept at the end
  // What changes.
  std::vector<int> pages;    // the pages named (info numbering)
  std::vector<int> changed;  // pages whose fields change, and the page whose comment does
  int commentPage = 0;
  bool rewrite = false;  // the whole file written anew
  int fileBits = 0;
  // The pages as stored that are replaced in place, loaded once; the edited
  // copy is checked against them. A file written anew streams its pages
  // instead: each is read, written and dropped, and the copy is checked
  // against the digest of each page written.
  std::vector<pellgif::Page> originals;
  int rewriteDepth = 1;                  // the depth of a file written anew
  std::optional<std::string> inherited;  // the comment the page shows once its own is gone
  std::optional<std::string> closing;    // the file's closing comment
  bool dropClosing = false;              // --no-comment without --page: the closing comment goes

  const pellgif::FileInfo& file() const { return source.file(); }
  const ImageBlocks& blocksOf(int page) const {
    return layout.images[size_t(plan->imagesBefore(page))];
  }
  bool isChanged(int page) const {
    return std::binary_search(changed.begin(), changed.end(), page);
  }
};

// Reads the arguments into `job`; false after a message on a misuse.
bool parseSet(const std::vector<std::string>& args, SetJob& job) {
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
    return false;
  if (a.positional.size() != 1) {
    fail("set needs exactly one FILE (see pellgif help set)");
    return false;
  }
  if (a.has("--loop") && a.has("--no-loop")) {
    fail("--loop and --no-loop exclude each other");
    return false;
  }
  if (a.has("--comment") && a.has("--no-comment")) {
    fail("--comment and --no-comment exclude each other");
    return false;
  }
  SetChanges& c = job.c;
  long value = 0;
  int delay = 0;
  if (a.has("--delay")) {
    if (!parseDelay(a.get("--delay"), "--delay", delay)) return false;
    c.delay = delay;
  }
  if (a.has("--disposal")) {
    if (!parseNumber(a.get("--disposal"), 0, 7, value, "--disposal")) return false;
    c.disposal = int(value);
  }
  if (a.has("--loop")) {
    if (!parseNumber(a.get("--loop"), 0, 65535, value, "--loop")) return false;
    c.loop = uint16_t(value);
  }
  job.loopNamed = a.has("--loop");
  job.noLoopNamed = a.has("--no-loop");
  job.noCommentNamed = a.has("--no-comment");
  c.commentChange = a.has("--comment") || a.has("--no-comment");
  if (a.has("--comment")) c.comment = a.get("--comment");
  if (!c.delay && !c.disposal && !job.loopNamed && !job.noLoopNamed && !c.commentChange) {
    fail(
        "set needs something to change: --delay, --disposal, --loop, --no-loop, --comment or "
        "--no-comment (see pellgif help set)");
    return false;
  }
  std::string error;
  job.named = a.has("--page");
  if (!parsePageRange(job.named ? a.get("--page") : "1-", job.items, error)) {
    fail(error);
    return false;
  }
  if (!parseMaxPixels(a, job.maxPixels)) return false;
  job.path = a.positional[0];
  job.wait = !a.has("--no-wait");
  return true;
}

// Describes the file, resolves the pages named and maps the file's
// blocks; false after a message.
bool openSetFile(SetJob& job) {
  const std::string& path = job.path;
  if (!lockForEdit(path, job.wait, job.lock)) return false;
  if (!editableInput(path, job.readable)) return false;
  int32_t status = job.source.tryOpen(job.readable, {false, job.maxPixels});
  if (status != GIF_OK) {
    fail(path + ": " + readFailure(job.source.file(), status) + "; the file was not changed");
    return false;
  }
  const pellgif::FileInfo& d = job.file();
  job.plan.emplace(d);
  std::string error;
  if (!resolvePageRange(job.items, d.pageCount(), job.pages, error)) {
    fail(path + ": " + error + "; the file was not changed");
    return false;
  }
  // Without --page, text pages are left as they are.
  if (!job.named) std::erase_if(job.pages, [&](int page) { return job.plan->isText(page); });
  std::vector<uint8_t> bytes;
  if (!mapLayout(job.readable, job.layout) || !readWhole(job.readable, bytes, error) ||
      job.layout.streamEnd > bytes.size() ||
      int(job.layout.images.size()) != job.plan->imageCount()) {
    fail(path + ": the file's blocks cannot be mapped; the file was not changed");
    return false;
  }
  if (!job.layout.trailingText)
    job.trailing.assign(bytes.begin() + std::ptrdiff_t(job.layout.trailingFirst),
                        bytes.begin() + std::ptrdiff_t(job.layout.streamEnd));
  return true;
}

// Chooses the pages written again and refuses the changes the file's
// blocks do not allow; false after a message.
bool chooseChanged(SetJob& job) {
  const pellgif::FileInfo& d = job.file();
  const std::string& path = job.path;
  SetChanges& c = job.c;
  c.loopChange = (job.loopNamed && d.loopCount != std::optional<int>(*c.loop)) ||
                 (job.noLoopNamed && d.loopCount.has_value());
  if (c.delay || c.disposal) job.changed = job.pages;
  // Without --page, --no-comment removes the file's closing comment as
  // well; a first page without a comment of its own is then left alone.
  if (!job.layout.closingComments.empty() &&
      pellgif::tryClosingComment(job.readable, job.closing) != GIF_OK) {
    fail(path + ": the file's closing comment cannot be read; the file was not changed");
    return false;
  }
  job.dropClosing = job.noCommentNamed && !job.named && !job.layout.closingComments.empty();
  job.commentPage = c.commentChange && !job.pages.empty() ? job.pages.front() : 0;
  if (job.dropClosing && job.commentPage && !job.blocksOf(job.commentPage).comment)
    job.commentPage = 0;
  const int commentPage = job.commentPage;
  if (commentPage && !job.isChanged(commentPage))
    job.changed.insert(std::upper_bound(job.changed.begin(), job.changed.end(), commentPage),
                       commentPage);
  for (int page : job.changed) {
    if (imageToEdit(*job.plan, path, page, "changing") == 0) return false;
    const ImageBlocks& blocks = job.blocksOf(page);
    if (blocks.comments > 1 || blocks.others > 0) {
      fail(path + ": " + pageText(page) +
           " carries blocks that writing it again would lose; the file was not changed");
      return false;
    }
  }
  if (commentPage && !c.comment && !job.blocksOf(commentPage).comment) {
    std::optional<std::string> shown;
    if (pellgif::tryComment(job.readable, commentPage, shown) != GIF_OK) shown.reset();
    fail(path + ": " + pageText(commentPage) +
         (shown ? " has no comment of its own: the one it shows stands with an earlier page"
                : " has no comment") +
         "; the file was not changed");
    return false;
  }
  const int images = int(job.layout.images.size());
  job.rewrite = c.loopChange || (int(job.changed.size()) == images && images > 1);
  return true;
}

// Loads the pages as stored that the edit writes again in place, each held
// against the pixel budget before it is loaded (every page, when the file
// is written anew: those are read as they are written); false after a
// message.
bool loadOriginals(SetJob& job) {
  const pellgif::FileInfo& d = job.file();
  const std::string& path = job.path;
  job.fileBits = pellgif::fileDepth(job.readable);
  job.originals.assign(size_t(d.pageCount()), pellgif::Page{});
  int32_t status = GIF_OK;
  pellgif::Damage failedLoad;  // the page whose load failed, and where
  auto loadPages = [&](bool every) {
    for (int page = 1; status == GIF_OK && page <= d.pageCount(); ++page) {
      const pellgif::PageInfo& p = d.pages[size_t(page - 1)];
      if (!job.originals[size_t(page - 1)].indices.empty() || (!every && !job.isChanged(page)))
        continue;
      if (!checkBudget(path + ": " + pageText(page), uint32_t(p.width), uint32_t(p.height),
                       job.maxPixels))
        return false;
      if (every) continue;  // read as it is written
      status = job.source.tryRead(page, job.originals[size_t(page - 1)]);
      if (status != GIF_OK) failedLoad = {page, status, job.source.stopPosition()};
    }
    return true;
  };
  if (!loadPages(job.rewrite)) return false;
  // A page that needs more bits than the file's screen states cannot take
  // its place again: the file is written anew at the depth it needs.
  if (status == GIF_OK && !job.rewrite &&
      std::any_of(job.changed.begin(), job.changed.end(), [&](int page) {
        return pellgif::depthFor(job.originals[size_t(page - 1)]) > job.fileBits;
      })) {
    job.rewrite = true;
    if (!loadPages(true)) return false;
  }
  // The file's depth, or the deepest page's table, or more where a loaded
  // page needs it; a page read later that needs more starts the writing
  // over at its depth.
  job.rewriteDepth = std::max(job.fileBits, 1);
  for (const pellgif::PageInfo& p : d.pages)
    job.rewriteDepth = std::max(job.rewriteDepth, p.bitsPerPixel);
  for (const pellgif::Page& image : job.originals)
    if (!image.indices.empty())
      job.rewriteDepth = std::max(job.rewriteDepth, pellgif::depthFor(image));
  bool rewritable = !job.layout.trailingText && job.layout.leadingOthers == 0;
  for (const ImageBlocks& blocks : job.layout.images)
    rewritable = rewritable && !blocks.text && blocks.others == 0 && blocks.comments <= 1;
  if (job.rewrite && !rewritable) {
    fail(path + (job.c.loopChange ? ": a new loop count" : ": this change") +
         " writes the file anew, and the file holds text pages or blocks that writing it "
         "again would lose; the file was not changed");
    return false;
  }
  if (status == GIF_OK && job.commentPage > 1 && !job.c.comment)
    status = pellgif::tryComment(job.readable, job.commentPage - 1, job.inherited);
  if (status != GIF_OK) {
    fail(path + ": " +
         (failedLoad.status == status ? damageText(failedLoad.page, status, failedLoad.offset)
                                      : describeStatus(status)) +
         "; the file was not changed");
    return false;
  }
  return true;
}

// Page `page` as the edit writes it, from `image` as stored.
pellgif::Page newPage(const SetJob& job, int page, pellgif::Page image) {
  if (std::binary_search(job.pages.begin(), job.pages.end(), page)) {
    if (job.c.delay) image.delay = *job.c.delay;
    if (job.c.disposal) image.disposal = *job.c.disposal;
  }
  return image;
}

// The comment written before page `page`.
std::optional<std::string> commentOf(const SetJob& job, int page) {
  if (page == job.commentPage) return job.c.comment;
  return job.blocksOf(page).comment;
}

// What identifies a page written: its fields, its indices and the colour
// of every index in use, as samePageAs compares them.
uint64_t pageDigest(const pellgif::Page& a) {
  uint64_t hash = 1469598103934665603ull;
  auto add = [&](uint64_t value) {
    for (int k = 0; k < 8; ++k, value >>= 8) hash = (hash ^ (value & 0xFF)) * 1099511628211ull;
  };
  for (int value : {a.width, a.height, a.left, a.top, a.delay, a.disposal,
                    a.transparentIndex ? *a.transparentIndex : -1, a.userInput ? 1 : 0})
    add(uint64_t(int64_t(value)));
  bool used[256] = {};
  for (uint8_t index : a.indices) {
    used[index] = true;
    hash = (hash ^ index) * 1099511628211ull;
  }
  for (int index = 0; index < 256; ++index) {
    if (!used[index]) continue;
    uint8_t rgba[4];
    pellgif::colourOf(a, index, rgba);
    add(uint64_t(index) << 32 | uint64_t(rgba[0]) << 24 | uint64_t(rgba[1]) << 16 |
        uint64_t(rgba[2]) << 8 | rgba[3]);
  }
  return hash;
}

// A page read for the writing that needs more bits than the writing's depth.
constexpr int32_t kDeeperPage = 2;  // apart from GIF_OK and every status

// The whole file again, page by page at `depth`, with the screen, global
// table and background kept, and the blocks after the last image put back.
// Each page is read, written and dropped; `digests` gets each page's
// pageDigest. kDeeperPage, with `depth` raised, when a page needs more.
int32_t rewritePages(const SetJob& job, const std::string& temporary, int& depth,
                     std::vector<uint64_t>& digests, Progress& progress, std::string& failure) {
  const pellgif::FileInfo& d = job.file();
  pellgif::PageReader reader;
  int32_t result = reader.tryOpen(job.readable, {false, job.maxPixels});
  if (result == GIF_OK && reader.pageCount() != d.pageCount()) result = GIF_E_FORMAT;
  pellgif::Writer writer;
  if (result == GIF_OK) result = writer.tryOpen(temporary);
  digests.assign(size_t(d.pageCount()), 0);
  pellgif::Page stored;
  for (int page = 1; result == GIF_OK && page <= d.pageCount(); ++page) {
    result = reader.tryRead(page, stored);
    if (result != GIF_OK) {
      failure = damageText(page, result, reader.stopPosition());
      return result;
    }
    if (pellgif::depthFor(stored) > depth) {
      depth = pellgif::depthFor(stored);
      return kDeeperPage;
    }
    const pellgif::Page image = newPage(job, page, std::move(stored));
    digests[size_t(page - 1)] = pageDigest(image);
    pellgif::SaveOptions save;
    save.bitsPerPixel = depth;
    save.append = page > 1;
    save.interlace = d.pages[size_t(page - 1)].interlaced;
    save.comment = commentOf(job, page);
    if (page == 1) {
      save.screenWidth = d.screenWidth;
      save.screenHeight = d.screenHeight;
      if (job.c.loopChange) {
        save.loop = job.c.loop;
      } else if (d.loopCount) {
        save.loop = uint16_t(*d.loopCount);
      }
      if (d.hasGlobalPalette) {
        save.background = d.backgroundIndex;
        save.globalTable = d.globalPalette;
      }
    }
    result = writer.tryAppend(image, save);
    stored = pellgif::Page{};
    progress.step(page);
  }
  writer.close();
  if (result != GIF_OK) return result;
  return restoreTrailingBlocks(temporary, job.trailing, failure) ? GIF_OK : GIF_E_WRITE;
}

// The whole file again at the depth of the most colourful page.
int32_t rewriteFile(const SetJob& job, const std::string& temporary, std::vector<uint64_t>& digests,
                    Progress& progress, std::string& failure) {
  int depth = job.rewriteDepth;
  int32_t result = kDeeperPage;
  for (int round = 0; round < 8 && result == kDeeperPage; ++round)
    result = rewritePages(job, temporary, depth, digests, progress, failure);
  return result == kDeeperPage ? GIF_E_BPP : result;
}

// Each changed page in place of its old self, at the file's depth: the
// changed pages are written one after another into a scratch GIF of the
// file's own header, and then take the places of the old ones in one pass
// over the file: each gets the bytes a replacing save would give it, and
// the blocks after the last image stay.
int32_t replaceChanged(const SetJob& job, const std::string& temporary, Progress& progress,
                       std::string& failure) {
  ScratchGif scratch;
  if (!scratch.open(temporary, failure)) return GIF_E_WRITE;
  pellgif::Writer writer;
  int32_t result = writer.tryOpen(scratch.path());
  std::vector<int> imageNumbers;
  for (int page : job.changed) {
    const pellgif::Page image = newPage(job, page, job.originals[size_t(page - 1)]);
    if (pellgif::depthFor(image) > job.fileBits) {
      failure = pageText(page) + " needs more bits per pixel than the file's screen states";
      return GIF_E_BPP;
    }
    pellgif::SaveOptions save;
    save.append = true;
    save.interlace = job.file().pages[size_t(page - 1)].interlaced;
    save.comment = commentOf(job, page);
    if (result == GIF_OK) result = writer.tryAppend(image, save);
    if (result != GIF_OK) return result;
    imageNumbers.push_back(job.plan->imagesBefore(page) + 1);
    progress.step(int(imageNumbers.size()));
  }
  writer.close();
  return replaceImages(temporary, imageNumbers, int(job.layout.images.size()), scratch.path(),
                       failure);
}

// The copy must read back with the fields asked for and the pixels kept:
// each page written anew as its digest says, each page replaced as the
// page loaded.
int32_t verifySet(const SetJob& job, const std::string& temporary,
                  const std::vector<uint64_t>& digests, std::string& failure) {
  const pellgif::FileInfo& d = job.file();
  pellgif::PageReader reader;
  int32_t result = reader.tryOpen(temporary, {false, job.maxPixels});
  const pellgif::FileInfo& check = reader.file();
  std::optional<int> loop = d.loopCount;
  if (job.c.loopChange) loop = job.c.loop ? std::optional<int>(*job.c.loop) : std::nullopt;
  if (result != GIF_OK || check.pageCount() != d.pageCount() || check.loopCount != loop ||
      check.screenWidth != d.screenWidth || check.screenHeight != d.screenHeight) {
    failure = "the edited file does not read back as expected";
    return result != GIF_OK ? result : GIF_E_FORMAT;
  }
  for (int page = 1; result == GIF_OK && page <= d.pageCount(); ++page) {
    const bool touched = job.rewrite || job.isChanged(page);
    pellgif::PageInfo want = d.pages[size_t(page - 1)];
    // A page written again takes the file's depth.
    if (touched) want.bitsPerPixel = check.pages[size_t(page - 1)].bitsPerPixel;
    pellgif::Page image;
    auto sameAsWritten = [&] {
      if (job.rewrite) return pageDigest(image) == digests[size_t(page - 1)];
      return samePageAs(image, newPage(job, page, job.originals[size_t(page - 1)]));
    };
    if (!samePage(check.pages[size_t(page - 1)], want) ||
        (touched && (result = reader.tryRead(page, image)) == GIF_OK && !sameAsWritten())) {
      failure = "the edited file's " + pageText(page) + " is not the one expected";
      return GIF_E_FORMAT;
    }
  }
  if (result != GIF_OK) return result;
  std::optional<std::string> shown;
  if (job.commentPage &&
      ((result = pellgif::tryComment(temporary, job.commentPage, shown)) != GIF_OK ||
       shown != (job.c.comment ? job.c.comment : job.inherited))) {
    failure = "the edited file's comment is not the one expected";
    return result != GIF_OK ? result : GIF_E_FORMAT;
  }
  std::optional<std::string> closed;
  if ((result = pellgif::tryClosingComment(temporary, closed)) != GIF_OK ||
      closed != (job.dropClosing ? std::nullopt : job.closing)) {
    failure = "the edited file's closing comment is not the one expected";
    return result != GIF_OK ? result : GIF_E_FORMAT;
  }
  return GIF_OK;
}

// The edit of the copy: written (with the blocks after the last image
// kept at the end), then checked.
int32_t editSetCopy(const SetJob& job, const std::string& temporary, std::string& failure) {
  Progress progress("writing page", job.rewrite ? job.file().pageCount() : int(job.changed.size()));
  std::vector<uint64_t> digests;
  const int32_t written = job.rewrite ? rewriteFile(job, temporary, digests, progress, failure)
                                      : replaceChanged(job, temporary, progress, failure);
  if (written != GIF_OK) return written;
  if (job.dropClosing && !setClosingComment(temporary, std::nullopt, failure)) return GIF_E_WRITE;
  return verifySet(job, temporary, digests, failure);
}

}  // namespace

int commandSet(const std::vector<std::string>& args) {
  SetJob job;
  if (!parseSet(args, job)) return kExitUsage;
  if (!openSetFile(job) || !chooseChanged(job)) return kExitFailure;
  if (!job.c.loopChange && job.changed.empty() && !job.dropClosing)
    return kExitOk;  // nothing differs
  if (!loadOriginals(job)) return kExitFailure;

  std::string failure, workError;
  // A file written again from its pages needs no copy of the old one.
  bool ok = replaceSafely(
      job.path, !job.rewrite,
      [&](const std::string& temporary, std::string& e) {
        int32_t result = editSetCopy(job, temporary, failure);
        if (result == GIF_OK) return true;
        e = job.path + ": " + (failure.empty() ? describeStatus(result) : failure) +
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
