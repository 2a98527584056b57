// pellgif create: builds a GIF from PNG frames, kept exact or quantised,
// and from the pages of GIF frames, as stored or coalesced.
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>
#include <string>

#include "cli/args.h"
#include "cli/budget.h"
#include "cli/frame_stream.h"
#include "cli/frames.h"
#include "cli/input.h"
#include "cli/messages.h"
#include "cli/output.h"
#include "cli/transform_args.h"
#include "commands/commands.h"
#include "image/quantize.h"
#include "pellgif/optimize.hpp"
#include "pellgif/pellgif.hpp"
#include "pellgif/pipeline.hpp"

namespace pellgif_tool {

namespace {

// The file of a FRAME argument and its own delay: "a.png:100" is a.png with
// 100 ms, unless a file of that whole name exists. Empty after a message
// when the delay is out of range.
std::string frameName(const std::string& frame, std::optional<int>& delay) {
  // The last colon counts, so in "a:b.png:100" the name is "a:b.png" and the delay 100.
  const size_t colon = frame.rfind(':');
  struct stat st {};
  // A name that ends in a colon needs its own test, because find_first_not_of finds nothing wrong
  // in an empty tail. A colon in front is not split off, as the name left over would be empty,
  // which the caller reads as a refused delay. The stat comes last and is made just for names that
  // look like NAME:MS.
  if (colon == std::string::npos || colon + 1 == frame.size() || colon == 0 ||
      frame.find_first_not_of("0123456789", colon + 1) != std::string::npos ||
      stat(frame.c_str(), &st) == 0)
    return frame;
  int ms = 0;
  if (!parseDelay(frame.substr(colon + 1), "the delay of " + frame.substr(0, colon), ms)) return "";
  delay = ms;
  return frame.substr(0, colon);
}

// A frame on a screen of `width` x `height`: `pixels` at the top left, the
// rest transparent.
pellgif::RgbaImage onScreen(pellgif::RgbaImage pixels, int width, int height) {
  if (pixels.width == width && pixels.height == height) return pixels;
  pellgif::RgbaImage out{width, height, std::vector<uint8_t>(size_t(width) * size_t(height) * 4)};
  for (int y = 0; y < pixels.height && y < height; ++y)
    std::copy_n(pixels.pixels.begin() + ptrdiff_t(size_t(y) * size_t(pixels.width) * 4),
                size_t(std::min(pixels.width, width)) * 4,
                out.pixels.begin() + ptrdiff_t(size_t(y) * size_t(width) * 4));
  return out;
}

// What create knows of every page before it reads one: the screen, the
// delay a FRAME:MS gives its pages, and the comment each page shows.
struct CreatePlan {
  const FrameList* list = nullptr;
  PageOptions options;
  std::vector<std::optional<int>> frameDelays;    // per FRAME
  std::vector<std::optional<std::string>> shown;  // per page
  int width = 1;                                  // the screen that holds every page
  int height = 1;
};

// The delay of FRAME `input`'s pages when it gave one.
const std::optional<int>& frameDelay(const CreatePlan& plan, size_t page) {
  static const std::optional<int> none;
  for (size_t i = 0; i < plan.list->inputs.size(); ++i) {
    const FrameInput& in = plan.list->inputs[i];
    if (page >= in.firstPage && page < in.firstPage + in.pages) return plan.frameDelays[i];
  }
  return none;
}

// The frames of a planned create, one at a time: each PNG frame or
// coalesced GIF frame on the screen, quantised where it has more colours
// than a page holds (or onto the shared palette), with its delay and the
// comment it shows.
class PlannedFrames {
 public:
  // Onto `shared` unless its colours fit exactly (then every frame keeps
  // its colours, and the shared table is those colours).
  // `note`: say which frames were quantised once the last is given.
  PlannedFrames(const CreatePlan& plan, FrameStream& stream, int threads, int maxColors,
                SharedPalette* shared, bool note = true)
      : plan_(plan),
        note_(note),
        exactShared_(shared && shared->exactColours(exactTable_)),
        indexer_(stream, threads, maxColors, exactShared_ ? nullptr : shared,
                 exactShared_ ? IndexMode::Read : IndexMode::Quantised),
        shared_(shared != nullptr),
        maxColors_(maxColors) {}

  // The next frame: 1, 0 after the last (the note on quantised frames
  // then said), -1 after a message. The first frame of a shared palette
  // gives `globalTable`.
  int next(pellgif::FrameIn& out, std::vector<pellgif::Rgb>* globalTable = nullptr) {
    IndexedPage page;
    const int got = indexer_.next(page);
    if (got == 0 && note_)
      noteQuantised(indexer_.quantised(), indexer_.mostColours(), shared_, maxColors_);
    if (got <= 0) return got;
    NewPage& p = page.page;
    const size_t k = page.number - 1;
    if (page.frame && !page.frame->exact) p.pixels = pellgif::toRgba(toPage(*page.frame, {}));
    if (globalTable && exactShared_) *globalTable = exactTable_;
    if (globalTable && shared_ && page.frame)
      for (size_t c = 0; c < page.frame->palette.size(); ++c)
        if (!page.frame->transparentIndex || int(c) != *page.frame->transparentIndex)
          globalTable->push_back(page.frame->palette[c]);
    out = pellgif::FrameIn{};
    out.image = onScreen(std::move(p.pixels), plan_.width, plan_.height);
    out.delay = !p.fromGif || plan_.options.delaySet ? plan_.options.delay : p.image.delay;
    if (const std::optional<int>& delay = frameDelay(plan_, k)) out.delay = *delay;
    out.userInput = p.image.userInput;
    out.comment = plan_.shown[k];
    return 1;
  }

 private:
  const CreatePlan& plan_;
  bool note_;
  std::vector<pellgif::Rgb> exactTable_;
  bool exactShared_;
  PageIndexer indexer_;
  bool shared_;
  int maxColors_;
};

// The optimizer reads the frames of a planned create as often as it needs
// them: each pass reads the FRAMEs again from the first.
class PlannedFeed {
 public:
  PlannedFeed(const CreatePlan& plan, int threads, int maxColors, SharedPalette* shared)
      : plan_(plan), threads_(threads), maxColors_(maxColors), shared_(shared) {}

  pellgif::FrameFeed feed() {
    pellgif::FrameFeed feed;
    feed.rewind = [this]() -> int32_t {
      frames_.reset();
      stream_ = std::make_unique<FrameStream>(*plan_.list);
      frames_ = std::make_unique<PlannedFrames>(plan_, *stream_, threads_, maxColors_, shared_,
                                                passes_++ == 0);
      return GIF_OK;
    };
    feed.next = [this](pellgif::FrameIn& frame, bool& done) -> int32_t {
      const int got = frames_ ? frames_->next(frame) : -1;
      if (got < 0) {
        said_ = true;
        return GIF_E_READ;
      }
      done = got == 0;
      return GIF_OK;
    };
    return feed;
  }
  // A pass failed after a message of its own.
  bool said() const { return said_; }

 private:
  const CreatePlan& plan_;
  int threads_;
  int maxColors_;
  SharedPalette* shared_;
  std::unique_ptr<FrameStream> stream_;
  std::unique_ptr<PlannedFrames> frames_;
  int passes_ = 0;
  bool said_ = false;
};

// The frames of a planned create optimised into `output` through the
// optimizer's feed, which at levels 1 and 2 holds a few frames past its
// budget, whatever their number.
int optimizeFed(const CreatePlan& plan, const std::string& output, int level, int lossy,
                std::optional<uint16_t> loop, int threads, int maxColors, SharedPalette* shared) {
  std::optional<Progress> progress;
  pellgif::OptimizeOptions options;
  options.level = level;
  options.threads = threads;
  options.lossy = lossy;
  // Reading the frames again costs a PNG decode each: an animation whose
  // frames take up to 64 MB held (rows equal to the frame before once) is
  // held and read once, as before; a larger one is streamed.
  options.holdBytes = size_t(64) << 20;
  options.progress = [&](int done, int total) {
    if (!progress) progress.emplace("optimising, step", total);
    progress->step(done);
  };
  PlannedFeed source(plan, threads, maxColors, shared);
  const pellgif::FrameFeed feed = source.feed();
  std::string error;
  bool said = false;
  const bool ok = replaceOutput(
      output,
      [&](const std::string& temporary, std::string& workError) {
        std::string why;
        const int32_t status = pellgif::tryOptimizeFeed(feed, temporary, options, loop, &why);
        progress.reset();
        if (status != GIF_OK) {
          said = source.said();
          workError = status == GIF_E_FORMAT ? output + ": " + why
                                             : "cannot write " + output + ": " +
                                                   (why.empty() ? describeStatus(status) : why);
          return false;
        }
        pellgif::FileInfo check;
        pellgif::DescribeOptions describe;
        describe.withLoadFields = false;
        describe.withComments = false;
        if (pellgif::tryDescribe(temporary, check, describe) != GIF_OK ||
            check.pageCount() != int(plan.list->pageCount())) {
          workError = "the written file does not read back as " +
                      std::to_string(plan.list->pageCount()) + " pages; " + output +
                      " was not written";
          return false;
        }
        return true;
      },
      error);
  if (!ok && !said) fail(error);
  return ok ? kExitOk : kExitFailure;
}

// The frames through the writer, which plans pages that show exactly these
// frames. False with `error`, or with `said` after a message of the
// frames' own.
bool writePlanned(const std::string& file, PlannedFrames& frames, pellgif::FrameIn& first,
                  const pellgif::AnimationOptions& options, int total, std::string& error,
                  bool& said) {
  pellgif::AnimationWriter writer;
  int32_t status = writer.tryOpen(file, options);
  Progress progress("writing frame", total);
  pellgif::FrameIn frame = std::move(first);
  int added = 0;
  while (status == GIF_OK) {
    status = writer.tryAdd(frame);
    progress.step(++added);
    const int got = frames.next(frame);
    if (got < 0) {
      said = true;
      return false;
    }
    if (got == 0) break;
  }
  if (status == GIF_OK) status = writer.tryFinish();
  if (status != GIF_OK) {
    error = "cannot write " + file + ": " + describeStatus(status);
    return false;
  }
  pellgif::FileInfo check;
  pellgif::DescribeOptions describeOptions;
  describeOptions.withComments = false;
  describeOptions.withLoadFields = false;
  status = pellgif::tryDescribe(file, check, describeOptions);
  if (status != GIF_OK || check.pageCount() != added) {
    error = "the written file does not read back as " + std::to_string(added) + " pages";
    return false;
  }
  return true;
}

// Draws `page` on `canvas` as a browser does; `saved` keeps what a page
// of disposal 3 restores.
void drawCoalesced(pellgif::RgbaImage& canvas, const pellgif::Page& page) {
  const int width = canvas.width, height = canvas.height;
  for (int y = 0; y < page.height; ++y) {
    const int cy = page.top + y;
    if (cy < 0 || cy >= height) continue;
    for (int x = 0; x < page.width; ++x) {
      const int cx = page.left + x;
      if (cx < 0 || cx >= width) continue;
      const int index = page.indices[size_t(y) * size_t(page.width) + size_t(x)];
      if (page.transparentIndex && index == *page.transparentIndex) continue;
      pellgif::colourOf(page, index, &canvas.pixels[(size_t(cy) * size_t(width) + cx) * 4]);
    }
  }
}

// Disposes of `page` on `canvas` as the page asks, after its frame.
void disposeCoalesced(pellgif::RgbaImage& canvas, const pellgif::Page& page,
                      pellgif::RgbaImage& saved) {
  const int width = canvas.width, height = canvas.height;
  if (page.disposal == 2) {
    for (int y = std::max(page.top, 0); y < std::min(page.top + page.height, height); ++y)
      for (int x = std::max(page.left, 0); x < std::min(page.left + page.width, width); ++x)
        std::memset(&canvas.pixels[(size_t(y) * size_t(width) + size_t(x)) * 4], 0, 4);
  } else if (page.disposal == 3) {
    canvas = std::move(saved);
  }
}

// The pages of a create that keeps GIF pages as stored or gives every
// page --disposal, one at a time, ready to save.
class StoredPages {
 public:
  StoredPages(const CreatePlan& plan, FrameStream& stream, int threads, int maxColors,
              SharedPalette* shared)
      : plan_(plan),
        indexer_(stream, threads, maxColors, shared),
        shared_(shared != nullptr),
        maxColors_(maxColors) {}

  // 1, 0 after the last (the note on quantised frames then said), -1
  // after a message.
  int next(NewPage& out) {
    IndexedPage page;
    const int got = indexer_.next(page);
    if (got == 0) noteQuantised(indexer_.quantised(), indexer_.mostColours(), shared_, maxColors_);
    if (got <= 0) return got;
    const size_t k = page.number - 1;
    finishPage(page, plan_.options);
    if (const std::optional<int>& delay = frameDelay(plan_, k)) page.page.image.delay = *delay;
    // A comment is written where the one shown changes. A GIF page that
    // shows none after a page that shows a comment goes on showing that
    // one: an empty comment, which could end it, is a block that some
    // readers refuse.
    page.page.comment =
        k == 0 || plan_.shown[k] != plan_.shown[k - 1] ? plan_.shown[k] : std::nullopt;
    out = std::move(page.page);
    return 1;
  }

 private:
  const CreatePlan& plan_;
  PageIndexer indexer_;
  bool shared_;
  int maxColors_;
};

// The depth that the indexed pages share: that of the most colourful
// among them, found by indexing them (and passing over the pages kept as
// stored) until one needs every bit the colours allow. 0 after a message.
int indexedDepth(const FrameList& list, int threads, int maxColors) {
  FrameStream pages(list, false, true);
  PageIndexer read(pages, threads, maxColors, nullptr, IndexMode::Read);
  const int most = pellgif::bitsForCount(maxColors);
  int depth = 1;
  IndexedPage page;
  int got = 0;
  while (depth < most && (got = read.next(page)) == 1) {
    if (page.page.stored) continue;
    std::string error;
    const int colours = paletteSize(page.page.pixels, maxColors, error);
    if (colours == 0) {
      fail(error);
      return 0;
    }
    depth = std::max(depth, pellgif::bitsForCount(colours));
  }
  return got < 0 ? 0 : depth;
}

// Writes the pages one at a time as the new GIF `file`, on the plan's
// screen, indexed pages at `depth`; checks that it reads back with as many
// pages. False with `error`, or with `said` after a message of the pages'
// own.
bool writeStored(const std::string& file, const std::string& output, StoredPages& pages,
                 NewPage& first, int depth, const CreatePlan& plan, const NewFileOptions& options,
                 std::string& error, bool& said) {
  Progress progress("writing page", int(plan.list->pageCount()));
  pellgif::Writer writer;
  int32_t status = writer.tryOpen(file);
  NewPage p = std::move(first);
  int written = 0;
  for (;;) {
    pellgif::SaveOptions save;
    save.bitsPerPixel = p.asStored ? p.depth : depth;
    save.append = written > 0;
    save.interlace = options.interlace || p.interlaced;
    save.screenWidth = plan.width;
    save.screenHeight = plan.height;
    save.comment = p.comment;
    if (written == 0) {
      save.loop = options.loop;
      save.globalPalette = options.globalPalette;
    }
    if (status == GIF_OK) status = writer.tryAppend(p.image, save);
    if (status != GIF_OK) {
      error = "cannot write " + output + " (page " + std::to_string(written + 1) +
              "): " + describeStatus(status);
      return false;
    }
    progress.step(++written);
    const int got = pages.next(p);
    if (got < 0) {
      said = true;
      return false;
    }
    if (got == 0) break;
  }
  writer.close();
  pellgif::FileInfo check;
  pellgif::DescribeOptions describeOptions;
  describeOptions.withComments = false;
  describeOptions.withLoadFields = false;
  status = pellgif::tryDescribe(file, check, describeOptions);
  if (status != GIF_OK || check.pageCount() != written) {
    error = "the written file does not read back as " + std::to_string(written) + " pages; " +
            output + " was not written";
    return false;
  }
  return true;
}

}  // namespace

extern const char kCreateHelp[] =
    "pellgif create -o OUT.gif [options] FRAME[:MS]...\n"
    "  Builds a GIF with one page per PNG FRAME, and the pages of each GIF FRAME.\n"
    "  PNG frames of 256 colours or fewer keep their colours; others are\n"
    "  quantised, one frame per thread. Alpha 0 is transparent; other alpha\n"
    "  values count as opaque. The file shows each PNG frame as it is, at the\n"
    "  top left of a screen that holds the largest, transparent around it: each\n"
    "  page draws what changed and clears what turns transparent (unless\n"
    "  --disposal is given: then every frame is a page of its own size with that\n"
    "  disposal). A GIF frame gives each of its pages as\n"
    "  stored: indices, palette, position, delay, disposal and transparency,\n"
    "  and the comment each of its pages shows; the first GIF frame gives the\n"
    "  file its loop count unless --loop is given.\n"
    "  FRAME:MS gives that frame's pages a delay of their own (a.png:100\n"
    "  b.gif:50). OUT '-' writes the GIF to standard output.\n"
    "  --coalesce         GIF frames give their pages as a browser shows them:\n"
    "                     full frames of their screen, indexed as PNG frames are\n"
    "  --delay MS         delay of every other page in milliseconds (10 ms steps,\n"
    "                     rounded to the nearest); GIF pages keep their own\n"
    "                     unless it is given\n"
    "  --loop N           looping block with loop count N (0: forever)\n"
    "  --interlace        write the pages interlaced\n"
    "  --comment TEXT     a comment before the first page (in place of the first\n"
    "                     GIF frame's)\n"
    "  --disposal N       disposal method 0 to 7 of every page; GIF pages keep\n"
    "                     their own unless it is given\n"
    "  --global-palette   one palette for all frames, written as the global table\n"
    "  --threads N        frames indexed at once (default: every core usable)\n"
    "  --max-pixels N     refuse a frame of more than N pixels (default 268435456;\n"
    "                     0: no limit)\n"
    "  --optimize         write the animation as `pellgif optimize` would: the same\n"
    "                     frames, delays, loop count and comment in fewer bytes\n"
    "  --level N          the optimize level with --optimize, 1 to 3 (default 2)\n"
    "  --lossy N          with --optimize: lossy, on gifsicle's scale (20 light,\n"
    "                     80 usual, 200 strong; default 0, lossless)\n"
    "  --resize WxH       every frame resampled to W x H (Lanczos-3; see transform)\n"
    "  --width W, --height H, --scale S  the same to a width or height (keeping\n"
    "                     the aspect) or by a factor\n"
    "  --colors N         at most N colours (2 to 256) in each frame\n"
    "  With a new size or --colors, GIF frames give their pages as with --coalesce.\n"
    "  A FRAME may be - (standard input) or a pipe; OUT is never one of the\n"
    "  FRAMEs.\n";

int commandCreate(const std::vector<std::string>& args) {
  std::vector<OptionSpec> specs = kPageOptionSpecs;
  specs.insert(specs.end(), {{"--output", true},
                             {"--loop", true},
                             {"--global-palette", false},
                             {"--coalesce", false},
                             {"--threads", true},
                             kMaxPixelsSpec,
                             {"--optimize", false},
                             {"--level", true},
                             {"--lossy", true}});
  specs.insert(specs.end(), kSizeAndColourSpecs.begin(), kSizeAndColourSpecs.end());
  Arguments a;
  if (!parseArguments(args, specs, a, "create")) return kExitUsage;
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
  if (!a.has("--output")) {
    fail("create needs -o OUT.gif");
    return kExitUsage;
  }
  if (a.positional.empty()) {
    fail("create needs at least one FRAME (see pellgif help create)");
    return kExitUsage;
  }
  NewFileOptions fileOptions;
  if (a.has("--loop")) {
    long value = 0;
    if (!parseNumber(a.get("--loop"), 0, 65535, value, "--loop")) return kExitUsage;
    fileOptions.loop = uint16_t(value);
  }
  uint64_t maxPixels = 0;
  if (!parseMaxPixels(a, maxPixels)) return kExitUsage;
  const bool shared = a.has("--global-palette");
  fileOptions.globalPalette = shared;
  fileOptions.interlace = pageOptions.interlace;
  OptimizeChoice optimizing;
  if (!parseOptimizeChoice(a, optimizing)) return kExitUsage;
  const bool optimize = optimizing.optimize;
  const long level = optimizing.level, lossy = optimizing.lossy;
  const std::string& output = a.get("--output");
  std::vector<std::string> names;
  std::vector<std::optional<int>> delays;
  for (const std::string& frame : a.positional) {
    std::optional<int> delay;
    names.push_back(frameName(frame, delay));
    if (names.back().empty()) return kExitUsage;
    delays.push_back(delay);
  }
  // Writing over a frame would destroy it; checked before anything is read.
  for (const std::string& name : names) {
    struct stat input {};
    if (!isStreamInput(name) && stat(name.c_str(), &input) == 0 && namesFile(output, input)) {
      fail(output + " is the input frame " + name + "; nothing was written");
      return kExitUsage;
    }
  }
  // A new size or fewer colours take a GIF frame's pages as a browser
  // shows them.
  SurveyOptions survey;
  survey.coalesce = a.has("--coalesce") || sizing.resize() || sizing.colors;
  survey.sizing = sizing;
  survey.maxPixels = maxPixels;
  survey.gifSettings = true;
  FrameList list;
  if (!surveyFrames(names, survey, list)) return kExitFailure;
  if (list.pageCount() == 0) {
    fail("the frames hold no page; " + output + " was not written");
    return kExitFailure;
  }
  // Frames (PNGs, coalesced GIF frames) go through the writer's planner,
  // unless a GIF page is kept as stored or --disposal fixes every page.
  const bool planned = !pageOptions.disposalSet && !list.anyStored();
  const int maxColors = sizing.colors ? sizing.colors : 256;
  if (!a.has("--loop") && list.fromGif) fileOptions.loop = list.loop;
  CreatePlan plan;
  plan.list = &list;
  plan.options = pageOptions;
  plan.frameDelays = delays;
  // The comment each page shows: its GIF page's, or else the one before
  // it (a comment stays in effect until the next one); --comment stands
  // for the first page's.
  plan.shown.resize(list.pageCount());
  std::optional<std::string> current = pageOptions.comment;
  for (size_t k = 0; k < list.pageCount(); ++k) {
    if (list.comments[k] && !(k == 0 && pageOptions.comment)) current = list.comments[k];
    plan.shown[k] = current;
  }
  int width = 0, height = 0;
  for (const PageShape& shape : list.shapes) {
    width = std::max(width, shape.extent.width);
    height = std::max(height, shape.extent.height);
  }
  plan.width = std::max(width, 1);
  plan.height = std::max(height, 1);
  // One palette for every frame is made before the first is written: the
  // frames are read once for it (twice when their colours do not fit).
  SharedPalette palette(maxColors);
  if (shared && !gatherPalette(list, !planned, threads, palette)) return kExitFailure;
  SharedPalette* onto = shared ? &palette : nullptr;
  const int total = int(list.pageCount());
  if (planned && optimize && !pageOptions.interlace)
    return optimizeFed(plan, output, int(level), int(lossy), fileOptions.loop, threads, maxColors,
                       onto);
  if (planned) {
    FrameStream stream(list);
    PlannedFrames frames(plan, stream, threads, maxColors, onto);
    pellgif::FrameIn first;
    std::vector<pellgif::Rgb> globalTable;
    if (frames.next(first, &globalTable) <= 0) return kExitFailure;
    if (optimize) {
      pellgif::Animation animation;
      animation.width = plan.width;
      animation.height = plan.height;
      animation.loop = fileOptions.loop;
      pellgif::FrameIn frame = std::move(first);
      Progress progress("reading frame", total);
      int got = 1;
      for (int k = 1; got == 1; ++k) {
        pellgif::addFrame(animation, frame.image, frame.delay, frame.userInput, frame.comment);
        progress.step(k);
        got = frames.next(frame);
      }
      if (got < 0) return kExitFailure;
      return optimizeAndWrite(animation, int(level), output, "", pageOptions.interlace, threads,
                              std::nullopt, int(lossy));
    }
    pellgif::AnimationOptions options;
    options.screenWidth = plan.width;
    options.screenHeight = plan.height;
    options.loop = fileOptions.loop;
    options.interlace = pageOptions.interlace;
    // Coalesced GIF frames stay whole frames of their screen.
    options.wholeFrames = a.has("--coalesce");
    options.globalTable = globalTable;
    options.quantize = quantizePage;
    std::string error;
    bool said = false;
    const bool ok = replaceOutput(
        output,
        [&](const std::string& file, std::string& e) {
          return writePlanned(file, frames, first, options, total, e, said);
        },
        error);
    if (!ok && !said) fail(error + "; " + output + " was not written");
    return ok ? kExitOk : kExitFailure;
  }
  // The pages as stored, or each with --disposal. Indexed pages share one
  // depth, which must be known before the first page is written.
  int depth = 1;
  if (!shared) {
    depth = indexedDepth(list, threads, maxColors);
    if (depth == 0) return kExitFailure;
  }
  FrameStream stream(list, shared);
  StoredPages pages(plan, stream, threads, maxColors, onto);
  NewPage first;
  if (pages.next(first) <= 0) return kExitFailure;
  if (shared && !first.asStored) depth = first.depth;
  if (optimize) {
    // The frames the pages show, optimised as a whole.
    pellgif::Animation animation;
    animation.loop = fileOptions.loop;
    animation.width = width;
    animation.height = height;
    pellgif::RgbaImage canvas{width, height,
                              std::vector<uint8_t>(size_t(width) * size_t(height) * 4, 0)};
    NewPage p = std::move(first);
    Progress progress("reading page", total);
    int got = 1;
    for (size_t k = 0; got == 1; ++k) {
      pellgif::RgbaImage saved;
      if (p.image.disposal == 3) saved = canvas;
      drawCoalesced(canvas, p.image);
      pellgif::addFrame(animation, canvas, p.image.delay, p.image.userInput, plan.shown[k]);
      disposeCoalesced(canvas, p.image, saved);
      progress.step(int(k + 1));
      got = pages.next(p);
    }
    if (got < 0) return kExitFailure;
    return optimizeAndWrite(animation, int(level), output, "", pageOptions.interlace, threads,
                            std::nullopt, int(lossy));
  }
  std::string error;
  bool said = false;
  const bool ok = replaceOutput(
      output,
      [&](const std::string& file, std::string& e) {
        return writeStored(file, output, pages, first, depth, plan, fileOptions, e, said);
      },
      error);
  if (!ok && !said) fail(error);
  return ok ? kExitOk : kExitFailure;
}

}  // namespace pellgif_tool
