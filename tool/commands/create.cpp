// pellgif create: builds a GIF from PNG frames, kept exact or quantised,
// and from the pages of GIF frames, as stored or coalesced.
#include <sys/stat.h>

#include <algorithm>
#include <optional>
#include <string>

#include "cli/args.h"
#include "cli/budget.h"
#include "cli/frames.h"
#include "cli/input.h"
#include "cli/messages.h"
#include "cli/output.h"
#include "cli/transform_args.h"
#include "commands/commands.h"
#include "image/quantize.h"
#include "pellgif/optimize.hpp"
#include "pellgif/pellgif.hpp"

namespace pellgif_tool {

namespace {

// The file of a FRAME argument and its own delay: "a.png:100" is a.png with
// 100 ms, unless a file of that whole name exists. Empty after a message
// when the delay is out of range.
std::string frameName(const std::string& frame, std::optional<int>& delay) {
  const size_t colon = frame.rfind(':');
  struct stat st {};
  if (colon == std::string::npos || colon + 1 == frame.size() || colon == 0 ||
      frame.find_first_not_of("0123456789", colon + 1) != std::string::npos ||
      stat(frame.c_str(), &st) == 0)
    return frame;
  int ms = 0;
  if (!parseDelay(frame.substr(colon + 1), "the delay of " + frame.substr(0, colon), ms)) return "";
  delay = ms;
  return frame.substr(0, colon);
}

// What the GIF frames bring of their files: the loop count of the first
// GIF frame, and the comment each of their pages shows. PNG frames bring
// nothing.
struct GifSettings {
  bool fromGif = false;  // a GIF frame was given
  std::optional<uint16_t> loop;
  std::vector<std::optional<std::string>> comments;  // per page, as its GIF shows it
};

GifSettings gifSettings(const std::vector<std::string>& names,
                        const std::vector<size_t>& firstPageOf) {
  GifSettings out;
  const size_t pages = firstPageOf.back();
  out.comments.assign(pages, std::nullopt);
  for (size_t i = 0; i < names.size(); ++i) {
    std::string path;
    if (!openInput(names[i], path) || !looksLikeGif(path)) continue;
    pellgif::FileInfo d;
    pellgif::DescribeOptions options;
    options.withLoadFields = false;
    if (pellgif::tryDescribe(path, d, options) != GIF_OK) continue;
    if (!out.fromGif && d.loopCount) out.loop = uint16_t(*d.loopCount);
    out.fromGif = true;
    // The pages of the frame as read, one for each page described.
    if (d.pages.size() != firstPageOf[i + 1] - firstPageOf[i]) continue;
    for (size_t k = 0; k < d.pages.size(); ++k)
      out.comments[firstPageOf[i] + k] = d.pages[k].comment;
  }
  return out;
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

// Frames of more than 256 colours (transparency counting as one) quantised
// by the tool's quantiser on the pool, or all of them onto one palette
// when `shared`, which then becomes `globalTable`. The pixels are replaced
// by what the quantised frames show, so that the writer keeps them exact.
// False after a message.
bool quantiseFrames(std::vector<NewPage>& pages, bool shared, int threads,
                    std::vector<pellgif::Rgb>& globalTable, int maxColors) {
  std::vector<IndexedFrame> indexed;
  std::string error;
  try {
    bool ok = true;
    if (shared) {
      std::vector<pellgif::RgbaImage> all;
      all.reserve(pages.size());
      for (NewPage& p : pages) all.push_back(std::move(p.pixels));
      ok = indexFrames(all, maxColors, true, indexed, error);
      for (size_t i = 0; i < pages.size(); ++i) pages[i].pixels = std::move(all[i]);
    } else {
      std::vector<const pellgif::RgbaImage*> frames;
      for (const NewPage& p : pages) frames.push_back(&p.pixels);
      Progress progress("indexing frame", int(frames.size()));
      ok = indexFramesInPool(frames, maxColors, threads, indexed, error,
                             [&](int finished) { progress.step(finished); });
    }
    if (!ok || indexed.size() != pages.size()) {
      fail(error);
      return false;
    }
    std::vector<int> quantised;
    int mostColours = 0;
    for (size_t i = 0; i < pages.size(); ++i) {
      const IndexedFrame& frame = indexed[i];
      if (frame.exact) continue;
      quantised.push_back(int(i + 1));
      mostColours = std::max(mostColours, frame.sourceColors);
      pages[i].pixels = pellgif::toRgba(toPage(frame, PageOptions{}));
    }
    noteQuantised(quantised, mostColours, shared, maxColors);
    if (shared && !indexed.empty()) {
      const IndexedFrame& first = indexed[0];
      for (size_t k = 0; k < first.palette.size(); ++k)
        if (!first.transparentIndex || int(k) != *first.transparentIndex)
          globalTable.push_back(first.palette[k]);
    }
  } catch (const std::bad_alloc&) {
    fail("not enough memory to index the frames");
    return false;
  }
  return true;
}

// The frames through the writer, which plans pages that show exactly these
// frames. False with `error`.
bool writePlanned(const std::string& file, const std::vector<pellgif::FrameIn>& frames,
                  const pellgif::AnimationOptions& options, std::string& error) {
  pellgif::AnimationWriter writer;
  int32_t status = writer.tryOpen(file, options);
  Progress progress("writing frame", int(frames.size()));
  for (size_t k = 0; status == GIF_OK && k < frames.size(); ++k) {
    status = writer.tryAdd(frames[k]);
    progress.step(int(k + 1));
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
  if (status != GIF_OK || check.pageCount() != int(frames.size())) {
    error = "the written file does not read back as " + std::to_string(frames.size()) + " pages";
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
  const bool coalesce = a.has("--coalesce") || sizing.resize() || sizing.colors;
  std::vector<NewPage> pages;
  std::vector<size_t> firstPageOf;  // of each FRAME, in `pages`
  for (const std::string& name : names) {
    firstPageOf.push_back(pages.size());
    if (!readFramePages(name, coalesce, pages, maxPixels)) return kExitFailure;
  }
  if (!resizePages(pages, sizing)) return kExitFailure;
  firstPageOf.push_back(pages.size());
  if (pages.empty()) {
    fail("the frames hold no page; " + output + " was not written");
    return kExitFailure;
  }
  // Frames (PNGs, coalesced GIF frames) go through the writer's planner,
  // unless a GIF page is kept as stored or --disposal fixes every page.
  bool planned = !pageOptions.disposalSet;
  for (const NewPage& p : pages) planned = planned && !p.asStored;
  std::vector<pellgif::Rgb> globalTable;
  const int maxColors = sizing.colors ? sizing.colors : 256;
  if (planned ? !quantiseFrames(pages, shared, threads, globalTable, maxColors)
              : !indexPages(pages, pageOptions, shared, threads, maxColors))
    return kExitFailure;
  const GifSettings fromGifs = gifSettings(names, firstPageOf);
  if (!a.has("--loop") && fromGifs.fromGif) fileOptions.loop = fromGifs.loop;
  // The comment each page shows: its GIF page's, or else the one before
  // it (a comment stays in effect until the next one); --comment stands
  // for the first page's.
  std::vector<std::optional<std::string>> shown(pages.size());
  std::optional<std::string> current = pageOptions.comment;
  for (size_t k = 0; k < pages.size(); ++k) {
    if (fromGifs.comments[k] && !(k == 0 && pageOptions.comment)) current = fromGifs.comments[k];
    shown[k] = current;
  }
  if (planned)
    for (NewPage& p : pages)
      if (!p.fromGif || pageOptions.delaySet) p.image.delay = pageOptions.delay;
  for (size_t i = 0; i < names.size(); ++i)
    if (delays[i])
      for (size_t k = firstPageOf[i]; k < firstPageOf[i + 1]; ++k)
        pages[k].image.delay = *delays[i];
  if (planned) {
    int width = 1, height = 1;
    for (const NewPage& p : pages) {
      width = std::max(width, p.extent.width);
      height = std::max(height, p.extent.height);
    }
    std::vector<pellgif::FrameIn> frames(pages.size());
    for (size_t k = 0; k < pages.size(); ++k) {
      frames[k].image = onScreen(std::move(pages[k].pixels), width, height);
      frames[k].delay = pages[k].image.delay;
      frames[k].userInput = pages[k].image.userInput;
      frames[k].comment = shown[k];
    }
    pages.clear();
    if (optimize) {
      pellgif::Animation animation;
      animation.width = width;
      animation.height = height;
      animation.loop = fileOptions.loop;
      for (pellgif::FrameIn& f : frames) {
        pellgif::addFrame(animation, f.image, f.delay, f.userInput, f.comment);
        f.image = {};
      }
      return optimizeAndWrite(animation, int(level), output, "", pageOptions.interlace, threads,
                              std::nullopt, int(lossy));
    }
    pellgif::AnimationOptions options;
    options.screenWidth = width;
    options.screenHeight = height;
    options.loop = fileOptions.loop;
    options.interlace = pageOptions.interlace;
    // Coalesced GIF frames stay whole frames of their screen.
    options.wholeFrames = a.has("--coalesce");
    options.globalTable = globalTable;
    options.quantize = quantizePage;
    std::string error;
    const bool ok = replaceOutput(
        output,
        [&](const std::string& file, std::string& e) {
          return writePlanned(file, frames, options, e);
        },
        error);
    if (!ok) fail(error + "; " + output + " was not written");
    return ok ? kExitOk : kExitFailure;
  }
  if (optimize) {
    // The frames the plain pages would show, optimised as a whole.
    pellgif::Animation animation;
    animation.loop = fileOptions.loop;
    std::vector<pellgif::Page> images;
    for (NewPage& p : pages) {
      animation.width = std::max(animation.width, p.extent.width);
      animation.height = std::max(animation.height, p.extent.height);
      images.push_back(std::move(p.image));
    }
    pages.clear();
    pellgif::addCoalescedPages(animation, images);
    for (size_t k = 0; k < animation.comments.size() && k < shown.size(); ++k)
      animation.comments[k] = shown[k];
    return optimizeAndWrite(animation, int(level), output, "", pageOptions.interlace, threads,
                            std::nullopt, int(lossy));
  }
  // A comment is written where the one shown changes. A GIF page that
  // shows none after a page that shows a comment goes on showing that
  // one: an empty comment, which could end it, is a block that some
  // readers refuse.
  for (size_t k = 0; k < pages.size(); ++k)
    pages[k].comment = k == 0 || shown[k] != shown[k - 1] ? shown[k] : std::nullopt;
  return writeNewGif(output, pages, fileOptions) ? kExitOk : kExitFailure;
}

}  // namespace pellgif_tool
