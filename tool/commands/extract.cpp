// pellgif extract: writes pages of a file as PNG or as one-page GIFs, as
// stored or coalesced as a browser shows them.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cli/args.h"
#include "cli/budget.h"
#include "cli/frames.h"
#include "cli/input.h"
#include "cli/job_pool.h"
#include "cli/messages.h"
#include "cli/output.h"
#include "cli/ranges.h"
#include "commands/commands.h"
#include "files/safe_file.h"
#include "image/colour_table.h"
#include "image/png_io.h"
#include "pellgif/pellgif.hpp"

namespace pellgif_tool {

using pellgif::RgbaImage;
using pellgif::toRgba;

namespace {

// One page on its way to its file: what the reading gave it, and what its
// job made of it. The jobs run on the pool; their files are put in place
// in page order.
struct PageJob {
  int page = 0;
  std::string target;
  bool batched = false;  // written through the batch (else as writeOutput does)
  bool absent = false;   // no file stood at `target` when the run began
  RgbaImage frame;       // the page's pixels (PNG, or a coalesced frame)
  pellgif::Page image;   // the page as stored (GIF), then the page to save
  pellgif::SaveOptions save;
  std::vector<uint8_t> png;  // the PNG file, when not batched
  FileBatch::File file;      // the working file, when batched
  bool ok = false;
  std::string error;  // said when !ok
  std::string note;   // said before the file is put in place
};

// The frame as a page of its own colours, when they fit: the opaque
// colours in order of first appearance (any alpha but 0 counts as
// opaque) and a transparent slot after them when a pixel has alpha 0, as
// indexFrames makes it, in one pass. False when they do not fit.
bool exactPage(const RgbaImage& frame, pellgif::Page& out) {
  // The key of a pixel is its four bytes with the alpha byte set, so that
  // every alpha but 0 gives the colour's key; every transparent pixel has
  // the key 0, which no colour has.
  static constexpr uint8_t kAlphaByte[4] = {0, 0, 0, 0xFF};
  uint32_t alpha;
  std::memcpy(&alpha, kAlphaByte, 4);
  auto table = std::make_unique<ColourTable>();
  const size_t pixels = size_t(frame.width) * size_t(frame.height);
  out = pellgif::Page{};
  out.indices.resize(pixels);
  const uint8_t* p = frame.pixels.data();
  uint8_t* indices = out.indices.data();
  for (size_t i = 0; i < pixels; ++i, p += 4) {
    uint32_t rgba;
    std::memcpy(&rgba, p, 4);
    const int index = table->find((rgba | alpha) & (p[3] == 0 ? 0u : ~0u));
    if (index < 0) return false;
    indices[i] = uint8_t(index);
  }
  const int count = table->count();
  int transparent = -1;
  for (int i = 0; i < count; ++i) {
    const uint32_t key = table->key(i);
    if (key == 0) {
      transparent = i;
      continue;
    }
    uint8_t rgb[4];
    std::memcpy(rgb, &key, 4);
    out.palette.push_back({rgb[0], rgb[1], rgb[2]});
  }
  if (transparent >= 0) {
    out.transparentIndex = count - 1;
    out.palette.push_back({0, 0, 0});
    // The transparent slot moves after the colours that came after it.
    if (transparent != count - 1) {
      uint8_t order[256];
      for (int i = 0; i < count; ++i)
        order[i] = uint8_t(i < transparent ? i : i == transparent ? count - 1 : i - 1);
      for (uint8_t& index : out.indices) index = order[index];
    }
  }
  out.width = frame.width;
  out.height = frame.height;
  return true;
}

// Page `job.page` as a one-page GIF: as stored, with the table it was
// drawn with as the new file's global table, or the coalesced frame
// indexed by its colours, with `comment`.
bool prepareGifPage(PageJob& job, const pellgif::FileInfo& description, bool coalesced,
                    const std::optional<std::string>& comment) {
  pellgif::SaveOptions& save = job.save;
  save.globalPalette = true;
  pellgif::Page stored = std::move(job.image);
  if (coalesced) {
    if (!exactPage(job.frame, job.image)) {
      std::vector<IndexedFrame> indexed;
      if (!indexFrames({job.frame}, 256, false, indexed, job.error)) return false;
      if (!indexed[0].exact)
        job.note = "note: page " + std::to_string(job.page) + " shows " +
                   std::to_string(indexed[0].sourceColors) +
                   " colours on the screen; quantised to 256";
      job.image = toPage(indexed[0], PageOptions{});
    }
    job.image.delay = stored.delay;
    job.image.userInput = stored.userInput;
    save.bitsPerPixel = pellgif::bitsForCount(std::max(int(job.image.palette.size()), 1));
    save.screenWidth = job.frame.width;
    save.screenHeight = job.frame.height;
    job.frame = RgbaImage{};
  } else {
    const pellgif::PageInfo& info = description.pages[size_t(job.page - 1)];
    job.image = std::move(stored);
    save.bitsPerPixel = std::max(info.bitsPerPixel, pellgif::depthFor(job.image));
    save.interlace = info.interlaced;
    save.screenWidth = std::max(description.screenWidth, job.image.left + job.image.width);
    save.screenHeight = std::max(description.screenHeight, job.image.top + job.image.height);
  }
  save.comment = comment;
  return true;
}

// The work of one page, on any thread: the file made whole under its
// working name (or, not batched, the bytes or the page ready to write).
void runPageJob(PageJob& job, FileBatch& batch, bool gif, const pellgif::FileInfo& description,
                bool coalesced, const std::optional<std::string>& comment) {
  try {
    if (gif) {
      if (!prepareGifPage(job, description, coalesced, comment)) return;
      if (job.batched) {
        const FileBatch::Begun begun = batch.begin(job.target, job.file, job.error, job.absent);
        if (begun == FileBatch::Begun::Failed) return;
        job.batched = begun == FileBatch::Begun::Ready;
      }
      if (!job.batched) {
        job.ok = true;
        return;
      }
      // Each thread's saves share the filter's encoder tables. A named
      // working file is written through its open descriptor, not its
      // name: a signal's cleanup may remove the name while the page is
      // being saved, and a save by name would then make it anew.
      thread_local pellgif::SaveContext saves;
      static const bool throughDescriptors = access("/proc/self/fd", X_OK) == 0;
      const std::string through = !job.file.unnamed && job.file.fd >= 0 && throughDescriptors
                                      ? "/proc/self/fd/" + std::to_string(job.file.fd)
                                      : job.file.temporary;
      const int32_t status = pellgif::trySavePage(through, job.image, job.save, saves);
      job.image = pellgif::Page{};
      if (status != GIF_OK) {
        job.error = "cannot write " + job.target + ": " + describeStatus(status);
        return;
      }
    } else {
      if (job.frame.width < 1 || job.frame.height < 1) {
        job.error = "cannot write " + job.target + ": the page has no pixels";
        return;
      }
      if (!encodePng(job.frame, job.png, job.error)) {
        job.error = "cannot write " + job.target + ": " + job.error;
        return;
      }
      job.frame = RgbaImage{};
      if (job.batched) {
        const FileBatch::Begun begun = batch.begin(job.target, job.file, job.error, job.absent);
        if (begun == FileBatch::Begun::Failed) return;
        job.batched = begun == FileBatch::Begun::Ready;
      }
      if (job.batched) {
        if (!FileBatch::write(job.file, job.png.data(), job.png.size(), job.error)) return;
        job.png = {};
      }
    }
    job.ok = true;
  } catch (const std::bad_alloc&) {
    job.ok = false;
    job.error = "not enough memory to write " + job.target;
  }
}

}  // namespace

extern const char kExtractHelp[] =
    "pellgif extract FILE [--page RANGE | --all] [--coalesce] [--tolerant] [--max-pixels N]\n"
    "                [--threads N] -o OUT\n"
    "  Writes pages as PNG: the page's own rectangle in its palette's colours,\n"
    "  the transparent index as alpha 0 (an indexed PNG when the page, or the\n"
    "  coalesced frame, shows at most 256 colours with their alpha, else 8-bit\n"
    "  RGBA). An OUT ending in .gif gets each page as\n"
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
    "  --threads N  pages decoded and encoded at once (default: every core\n"
    "              usable)\n"
    "  FILE may be - (standard input) or a pipe\n"
    "  -o, --output OUT   never the input FILE; each page is written beside its\n"
    "              file under a hidden name and renamed into place once whole, in\n"
    "              page order, so that no file stands half-written under its name,\n"
    "              even when the run is killed, and a failed write leaves the file\n"
    "              as it was; '-' writes the one page to standard output\n";

int commandExtract(const std::vector<std::string>& args) {
  Arguments a;
  if (!parseArguments(args,
                      {{"--page", true},
                       {"--all", false},
                       {"--coalesce", false},
                       {"--tolerant", false},
                       {"--output", true},
                       {"--threads", true},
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
  int threads = 1;
  if (!parseThreads(a, threads)) return kExitUsage;
  const std::string& name = a.positional[0];
  std::string path;
  if (!openInput(name, path)) return kExitFailure;

  const bool coalesce = a.has("--coalesce");
  const bool tolerant = a.has("--tolerant");
  // The file is read without the filter's tolerance, so that a damaged
  // page is seen and said; --tolerant reads that page again as far as it
  // goes.
  // --threads sets the threads that decode pages ahead as well as those
  // that encode them; without it the reader takes what the file keeps busy.
  pellgif::ReadOptions reading{false, maxPixels, true, a.has("--threads") ? threads : 0};
  pellgif::FrameReader frames;
  pellgif::PageReader pages;
  int32_t status = coalesce ? frames.tryOpen(path, reading) : pages.tryOpen(path, reading);
  const pellgif::FileInfo& description = coalesce ? frames.file() : pages.file();
  DamageLog damage(name, tolerant ? Damaged::WhatItHas : Damaged::IntactPages);
  if (status == pellgif::kErrorTooLarge) {
    checkBudget(name + ": the logical screen", uint32_t(description.screenWidth),
                uint32_t(description.screenHeight), maxPixels);
    return kExitFailure;
  }
  if (status != GIF_OK) {
    fail(name + ": " + readFailure(description, status) + tolerantHint(status, tolerant));
    return kExitFailure;
  }

  // Coalesced, a file of no pages still shows its screen.
  const int count = coalesce ? frames.frameCount() : description.pageCount();
  std::vector<int> wanted;
  if (!resolvePageRange(items, count, wanted, error)) {
    fail(name + ": " + error);
    return kExitFailure;
  }
  if (coalesce && (description.screenWidth < 1 || description.screenHeight < 1)) {
    fail(name + ": the logical screen is " + std::to_string(description.screenWidth) + "x" +
         std::to_string(description.screenHeight) + " and has no pixels to write");
    return kExitFailure;
  }
  const int last = wanted.back();
  const int first = coalesce ? 1 : wanted.front();
  auto target = [&](int page) { return several ? fillPattern(output, page) : output; };
  // Every page to be read is held against the budget before anything is
  // written, so that a refusal leaves no output behind.
  for (int page = first; page <= last && page <= description.pageCount(); ++page) {
    if (!coalesce && !std::binary_search(wanted.begin(), wanted.end(), page)) continue;
    const pellgif::PageInfo& p = description.pages[size_t(page - 1)];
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
  // The names where nothing stands are noted on the way, so that their
  // files are made without looking again.
  std::vector<bool> absent(wanted.size(), false);
  struct stat input {};
  if (stat(path.c_str(), &input) == 0) {
    for (size_t i = 0; i < wanted.size(); ++i) {
      const std::string candidate = target(wanted[i]);
      struct stat st {};
      if (lstat(candidate.c_str(), &st) != 0) {
        absent[i] = errno == ENOENT;
        continue;
      }
      if (namesFile(candidate, input)) {
        fail(candidate + " is the input file " + name + "; nothing was written");
        return kExitUsage;
      }
    }
  }
  const bool gif = isGifName(output);
  // Every page's comment, found in one walk of the file: the pages the walk
  // cannot reach (beyond damage) ask the filter one by one.
  pellgif::PageComments comments;
  const bool commentsKnown = gif && pellgif::tryPageComments(path, comments, true) == GIF_OK;
  auto commentOf = [&](int page, std::optional<std::string>& out) {
    if (!commentsKnown || page > comments.pageCount()) return pellgif::tryComment(path, page, out);
    const std::string* text = comments.of(page);
    out = text ? std::optional<std::string>(*text) : std::nullopt;
    return int32_t(GIF_OK);
  };

  // The pages are encoded on a pool, a window of them at a time, and their
  // files put in place in page order.
  FileBatch batch;
  std::deque<std::unique_ptr<PageJob>> inFlight;
  JobPool pool(threads);
  const size_t frameBytes = size_t(std::max(description.screenWidth, 1)) *
                            size_t(std::max(description.screenHeight, 1)) * 4;
  const size_t window =
      pool.threads() == 0
          ? 1
          : std::clamp<size_t>(
                std::min(size_t(2 * pool.threads()), (size_t(256) << 20) / frameBytes), 1, 32);
  size_t committed = 0;  // the number of the oldest job in flight
  Progress progress("extracting page", several ? int(wanted.size()) : 0);
  size_t done = 0, written = 0;
  bool failed = false;
  // Puts the oldest page in place; false after a message.
  auto commitOldest = [&]() {
    pool.wait(committed++);
    std::unique_ptr<PageJob> job = std::move(inFlight.front());
    inFlight.pop_front();
    if (failed) return false;  // after a failure the later pages are dropped
    if (!job->ok) {
      fail(job->error);
      return !(failed = true);
    }
    if (!job->note.empty()) fail(job->note);
    std::string error;
    bool ok = true;
    if (job->batched) {
      ok = batch.commit(job->file, error);
      if (!ok) fail(error);
    } else {
      ok = gif ? writeGifOutput(job->target, job->image, job->save)
               : writeBytesOutput(job->target, job->png);
    }
    if (!ok) return !(failed = true);
    progress.step(int(++written));
    return true;
  };
  // Waits for every page given to the pool and puts it in place; false when
  // one of them failed.
  auto commitAll = [&]() {
    while (!inFlight.empty()) commitOldest();
    std::string error;
    if (!batch.finish(error)) {
      fail(error);
      failed = true;
    }
    return !failed;
  };

  for (int page = first; done < wanted.size(); ++page) {
    const bool write = page == wanted[done];
    auto job = std::make_unique<PageJob>();
    RgbaImage& frame = job->frame;
    pellgif::Page& image = job->image;
    if (coalesce) {
      // Only the page's fields go with a coalesced frame.
      status = frames.tryNext(frame, &image, false);
      if (isDamageStatus(status)) {
        damage.note(page, status, frames.stopPosition());
        // The frames after a damaged page are drawn over it: without
        // --tolerant, the frames stop before it.
        if (!tolerant) break;
        status = frames.tryRedrawTolerant(frame, &image, false);
      }
    } else if (write) {
      status = pages.tryRead(page, image);
      if (isDamageStatus(status)) {
        damage.note(page, status, pages.stopPosition());
        if (tolerant) {
          pellgif::LoadOptions asFarAsItGoes;
          asFarAsItGoes.tolerant = true;
          status = pages.tryRead(page, image, asFarAsItGoes);
        }
        if (!tolerant || status != GIF_OK) {
          ++done;  // nothing of the page is written
          continue;
        }
      }
      if (status == GIF_OK && !gif) frame = toRgba(image);
    }
    if (status != GIF_OK) {
      // The pages before it are written first, as they were read.
      commitAll();
      fail(name + ": page " + std::to_string(page) + ": " + describeStatus(status) +
           tolerantHint(status, tolerant));
      return kExitFailure;
    }
    if (!write) continue;
    std::optional<std::string> comment;
    if (gif) {
      status = commentOf(page, comment);
      if (status != GIF_OK) {
        commitAll();
        fail(name + ": page " + std::to_string(page) + ": " + describeStatus(status));
        return kExitFailure;
      }
    }
    ++done;
    job->page = page;
    job->target = target(page);
    // Standard output is written as writeOutput does; so is a target that
    // the batch finds to be a link, a device or a pipe.
    job->batched = job->target != kStandardOutput;
    job->absent = absent[done - 1];
    if (!gif) image = pellgif::Page{};  // a PNG needs only the pixels
    PageJob* running = job.get();
    inFlight.push_back(std::move(job));
    pool.submit([running, &batch, gif, &description, coalesce, comment = std::move(comment)] {
      runPageJob(*running, batch, gif, description, coalesce, comment);
    });
    while (inFlight.size() >= window)
      if (!commitOldest()) break;
    if (failed) {
      commitAll();
      return kExitFailure;
    }
  }
  if (!commitAll()) return kExitFailure;
  damage.note(description);
  if (written == 0) {
    fail(name + ": nothing could be read of the pages asked for; nothing was written");
    return kExitFailure;
  }
  return damage.exitStatus();
}

}  // namespace pellgif_tool
