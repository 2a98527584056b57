// pellgif optimize: rewrites an animation smaller without changing a
// pixel of what a viewer shows. The frames are read coalesced, the
// optimizer plans new pages for them, and the plan is written through the
// filter to a copy that replaces OUT only when it reads back whole.
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <new>
#include <optional>
#include <string>
#include <system_error>

#include "cli/args.h"
#include "cli/budget.h"
#include "cli/edit_lock.h"
#include "cli/frames.h"
#include "cli/input.h"
#include "cli/layout.h"
#include "cli/messages.h"
#include "cli/output.h"
#include "commands/commands.h"
#include "files/safe_file.h"
#include "pellgif/optimize.hpp"
#include "pellgif/pellgif.hpp"
#include "pellgif/pipeline.hpp"

namespace pellgif_tool {

extern const char kOptimizeHelp[] =
    "pellgif optimize IN -o OUT [--level 1|2|3] [--lossy N] [--tolerant] [--threads N]\n"
    "                 [--max-pixels N]\n"
    "  Writes IN smaller as OUT, losslessly: every frame as a browser shows it\n"
    "  (extract --all --coalesce), every delay, the loop count and the comments\n"
    "  stay as they are. Any GIF is taken; its frames are composited first.\n"
    "  --level 1   each page cropped to what changed since the frame before\n"
    "  --level 2   (default) also: unchanged pixels made transparent where that\n"
    "              encodes shorter, each page's disposal chosen for the smallest\n"
    "              output, one global colour table when the colours fit in 256\n"
    "  --level 3   also: several candidates per page and per file (fill of the\n"
    "              unchanged pixels, depth, transparent slot, tables), the\n"
    "              smallest kept, pages written with the flexible LZW encoder\n"
    "              where that is shorter\n"
    "  --lossy N   lossy, on gifsicle's scale (20 light, 80 usual, 200 strong):\n"
    "              pixels may take a nearby colour of their table (within an\n"
    "              RGB distance of 2.9 sqrt(N) of the input frame) where that\n"
    "              encodes shorter; delays, loop count and comments stay exact\n"
    "  --threads N frames planned on N threads (default: every core the process\n"
    "              may use); the output is the same for any N\n"
    "  --max-pixels N  refuse a screen of more than N pixels, or frames of more\n"
    "              than 4 N pixels together (all are held at once; default\n"
    "              268435456; 0: no limit)\n"
    "  OUT is never larger than IN: when no smaller file is found it is a copy\n"
    "  of IN. OUT may be IN; it is replaced only after the new file reads back,\n"
    "  and another edit of it waits meanwhile (--no-wait: this one fails at once\n"
    "  when another edit holds it).\n"
    "  IN may be - (standard input) or a pipe; OUT '-' is standard output.\n"
    "  A damaged IN gives the frames before the damaged page, with a warning\n"
    "  naming it and the byte where reading stopped, and exit status 1; OUT\n"
    "  may then be IN only with --tolerant.\n"
    "  --tolerant  the damaged page too, as far as it can be read (exit 0)\n";

namespace {

// Reads every frame of `path` (named `name` to the user) as a browser
// shows it, with the timing and comment of its page, and the file's
// closing comment into `closing`; false after a message.
bool readAnimation(const std::string& name, const std::string& path, uint64_t maxPixels,
                   int threads, pellgif::Animation& out, DamageLog& damage,
                   std::optional<std::string>& closing) {
  pellgif::FrameReader frames;
  pellgif::ReadOptions read;
  read.maxPixels = maxPixels;
  read.partial = true;
  read.threads = threads;  // pages decoded on the threads they are planned on
  int32_t status = frames.tryOpen(path, read);
  const pellgif::FileInfo& d = frames.file();
  if (status == pellgif::kErrorTooLarge) {
    checkBudget(name + ": the logical screen", uint32_t(d.screenWidth), uint32_t(d.screenHeight),
                maxPixels);
    return false;
  }
  if (status != GIF_OK) {
    fail(name + ": " + readFailure(d, status) + tolerantHint(status, false));
    return false;
  }
  if (d.pageCount() < 1 || d.screenWidth < 1 || d.screenHeight < 1) {
    fail(name + ": the file has no pages or a screen without pixels; nothing to optimise");
    return false;
  }
  // Every frame is held at once.
  const uint64_t held =
      uint64_t(d.screenWidth) * uint64_t(d.screenHeight) * uint64_t(d.pageCount());
  if (maxPixels != 0 && held / 4 > maxPixels) {
    fail(name + ": " + std::to_string(d.pageCount()) + " frames of " +
         std::to_string(d.screenWidth) + "x" + std::to_string(d.screenHeight) + " are " +
         std::to_string(held) + " pixels, more than 4 times the budget of " +
         std::to_string(maxPixels) + " pixels per image; --max-pixels raises it");
    return false;
  }
  if (d.loopCount) out.loop = uint16_t(*d.loopCount);
  // The comment in effect at each page.
  pellgif::FileInfo described;
  pellgif::DescribeOptions describeOptions;
  describeOptions.withLoadFields = false;
  status = pellgif::tryDescribe(path, described, describeOptions);
  if ((status != GIF_OK && !described.damage) || described.pages.size() < size_t(d.pageCount())) {
    fail(name + ": " + describeStatus(status == GIF_OK ? GIF_E_FORMAT : status));
    return false;
  }
  closing = described.closingComment;
  // Room for the frames up front, up to 64 MiB of pixels: a pool grown
  // by doubling would copy itself into fresh pages again and again. Rows
  // shared between frames leave the rest of the room untouched.
  const size_t rowCount = size_t(d.pageCount()) * size_t(d.screenHeight);
  out.rows.reserve(rowCount);
  out.pool.reserve(std::min<size_t>(rowCount * size_t(d.screenWidth), size_t(16) << 20));
  Progress progress("reading frame", d.pageCount());
  pellgif::RgbaImage frame;  // one buffer for every frame
  for (int page = 1; page <= d.pageCount(); ++page) {
    pellgif::Page stored;
    status = frames.tryNext(frame, &stored, false);  // its timing only
    if (isDamageStatus(status)) {
      damage.note(page, status, frames.stopPosition());
      // The frames after a damaged page are drawn over it.
      if (damage.policy() != Damaged::WhatItHas) break;
      status = frames.tryRedrawTolerant(frame, &stored, false);
    }
    if (status != GIF_OK) {
      failPageRead(name, d, page, status, maxPixels);
      return false;
    }
    if (page == 1) {
      out.width = frame.width;
      out.height = frame.height;
    }
    pellgif::addFrame(out, frame, stored.delay, stored.userInput,
                      described.pages[size_t(page - 1)].comment);
    progress.step(page);
  }
  damage.note(d);
  if (out.rows.empty()) {
    fail(name + ": no frame could be read; nothing to optimise");
    return false;
  }
  return true;
}

// The frames of `path` as readAnimation reads them, as a feed the
// optimizer reads two or three times: the first pass warns of damage and
// says why a read failed; the later ones give the same frames again.
struct StreamedInput {
  std::string name, path;
  uint64_t maxPixels = 0;
  int threads = 0;
  DamageLog& damage;
  pellgif::FileInfo described = {};  // the comments, from one describe
  pellgif::FrameReader frames = {};
  pellgif::Page stored = {};
  int page = 0;  // frames given in this pass
  int pass = 0;
  int firstCount = 0;  // frames the first pass gave
  bool stop = false;   // the first pass stopped at a damaged page
  bool said = false;   // a failure was told the user already
  bool fresh = false;  // `frames` is open before its first frame
};

pellgif::FrameFeed feedOf(StreamedInput& in) {
  pellgif::FrameFeed feed;
  feed.rewind = [&in]() -> int32_t {
    ++in.pass;
    in.page = 0;
    if (in.fresh) {
      in.fresh = false;
      return GIF_OK;
    }
    in.frames = pellgif::FrameReader{};
    pellgif::ReadOptions read;
    read.maxPixels = in.maxPixels;
    read.partial = true;
    read.threads = in.threads;
    return in.frames.tryOpen(in.path, read);
  };
  feed.next = [&in](pellgif::FrameIn& frame, bool& done) -> int32_t {
    const pellgif::FileInfo& d = in.frames.file();
    done = in.pass == 1 ? in.stop || in.page >= d.pageCount() : in.page >= in.firstCount;
    if (done) return GIF_OK;
    const int page = in.page + 1;
    int32_t status = in.frames.tryNext(frame.image, &in.stored, false);  // its timing only
    if (isDamageStatus(status)) {
      if (in.pass == 1) in.damage.note(page, status, in.frames.stopPosition());
      // The frames after a damaged page are drawn over it.
      if (in.damage.policy() != Damaged::WhatItHas) {
        in.stop = true;
        done = true;
        return GIF_OK;
      }
      status = in.frames.tryRedrawTolerant(frame.image, &in.stored, false);
    }
    if (status != GIF_OK) {
      if (in.pass == 1) {
        failPageRead(in.name, d, page, status, in.maxPixels);
        in.said = true;
      }
      return status;
    }
    frame.delay = in.stored.delay;
    frame.userInput = in.stored.userInput;
    frame.comment = in.described.pages[size_t(page - 1)].comment;
    in.page = page;
    if (in.pass == 1) in.firstCount = page;
    return GIF_OK;
  };
  return feed;
}

// Levels 1 and 2: the frames streamed through the optimizer, a few at a
// time, straight into the output's working file.
int optimizeStreamed(const std::string& name, const std::string& input, const std::string& output,
                     int level, int threads, int lossy, uint64_t maxPixels, bool tolerant,
                     DamageLog& damage) {
  StreamedInput in{name, input, maxPixels, threads, damage};
  {
    // The screen and the comment in effect at each page, checked up front.
    pellgif::ReadOptions read;
    read.maxPixels = maxPixels;
    read.partial = true;
    read.threads = threads;
    int32_t status = in.frames.tryOpen(input, read);
    in.fresh = true;  // the first pass reads on
    const pellgif::FileInfo& d = in.frames.file();
    if (status == pellgif::kErrorTooLarge) {
      checkBudget(name + ": the logical screen", uint32_t(d.screenWidth), uint32_t(d.screenHeight),
                  maxPixels);
      return kExitFailure;
    }
    if (status != GIF_OK) {
      fail(name + ": " + readFailure(d, status) + tolerantHint(status, false));
      return kExitFailure;
    }
    if (d.pageCount() < 1 || d.screenWidth < 1 || d.screenHeight < 1) {
      fail(name + ": the file has no pages or a screen without pixels; nothing to optimise");
      return kExitFailure;
    }
    pellgif::DescribeOptions describeOptions;
    describeOptions.withLoadFields = false;
    status = pellgif::tryDescribe(input, in.described, describeOptions);
    if ((status != GIF_OK && !in.described.damage) ||
        in.described.pages.size() < size_t(d.pageCount())) {
      fail(name + ": " + describeStatus(status == GIF_OK ? GIF_E_FORMAT : status));
      return kExitFailure;
    }
  }
  const std::optional<uint16_t> loop =
      in.frames.file().loopCount ? std::optional<uint16_t>(uint16_t(*in.frames.file().loopCount))
                                 : std::nullopt;
  const std::optional<std::string> closing = in.described.closingComment;
  std::optional<Progress> progress;
  pellgif::OptimizeOptions options;
  options.level = level;
  options.threads = threads;
  options.lossy = lossy;
  options.progress = [&](int done, int total) {
    if (!progress) progress.emplace("optimising, step", total);
    progress->step(done);
  };
  std::string error;
  const bool ok = replaceOutput(
      output,
      [&](const std::string& temporary, std::string& workError) {
        std::string why;
        uint64_t written = 0;
        const pellgif::FrameFeed feed = feedOf(in);
        // A plan known to be larger than the input is not written: the
        // input is then the answer (never for a damaged input).
        std::error_code sized;
        const auto original = std::filesystem::file_size(input, sized);
        const uint64_t largest = sized || in.described.damage ? 0 : uint64_t(original);
        int32_t status =
            pellgif::tryOptimizeFeed(feed, temporary, options, loop, &why, &written, largest);
        if (status == GIF_OK && damage.any() && largest > 0 && written > largest)
          status = pellgif::tryOptimizeFeed(feed, temporary, options, loop, &why, &written);
        progress.reset();
        damage.note(in.frames.file());
        if (status != GIF_OK) {
          if (in.said) {
            workError.clear();
          } else if (in.firstCount == 0 && in.pass >= 1 && in.stop) {
            workError = name + ": no frame could be read; nothing to optimise";
          } else if (status == GIF_E_FORMAT && in.firstCount > 0 && in.pass > 1) {
            // The frames were read: the optimizer cannot write them.
            workError = (damage.any() ? output : input) + ": " + why;
          } else {
            workError =
                "cannot write " + output + ": " + (why.empty() ? describeStatus(status) : why);
          }
          return false;
        }
        // Written over itself, a damaged file would lose what it has past
        // the damage: that is an edit, made only when asked for.
        struct stat st {};
        if (damage.any() && !tolerant && stat(input.c_str(), &st) == 0 && namesFile(output, st)) {
          workError = output + " is the damaged input " + name +
                      "; it is rewritten in place only with --tolerant; nothing was written";
          return false;
        }
        // Nothing smaller found (the closing comment counted): the input
        // itself is the answer, unless it is damaged.
        bool useInput = !damage.any() && !sized && written > original;
        if (!useInput) {
          // The closing comment stands after the last page, as in the input.
          if (closing && !setClosingComment(temporary, closing, workError)) return false;
          std::error_code ec;
          const auto size = std::filesystem::file_size(temporary, ec);
          useInput = !damage.any() && !sized && !ec && size > original;
        }
        if (useInput) {
          std::error_code ec;
          std::filesystem::copy_file(input, temporary,
                                     std::filesystem::copy_options::overwrite_existing, ec);
          if (ec) {
            workError = "cannot copy " + input + ": " + ec.message();
            return false;
          }
        }
        pellgif::FileInfo check;
        pellgif::DescribeOptions describe;
        describe.withLoadFields = false;
        describe.withComments = false;
        if (pellgif::tryDescribe(temporary, check, describe) != GIF_OK ||
            check.pageCount() != in.firstCount) {
          workError = "the written file does not read back as " + std::to_string(in.firstCount) +
                      " pages; " + output + " was not written";
          return false;
        }
        return true;
      },
      error);
  if (!ok) {
    if (!in.said) fail(error);  // (a failed read was told already)
    return kExitFailure;
  }
  return damage.any() ? damage.exitStatus() : kExitOk;
}

}  // namespace

int writeOptimizedOutput(const std::string& output, const pellgif::OptimizedAnimation& plan,
                         const std::string& input, const std::optional<std::string>& closing) {
  std::string error;
  // Standard output gets the file once it is written whole.
  bool ok = replaceOutput(
      output,
      [&](const std::string& temporary, std::string& workError) {
        std::error_code ec;
        const auto original = input.empty() ? 0 : std::filesystem::file_size(input, ec);
        const bool larger = !input.empty() && !ec && !plan.interlace && plan.bytes > original;
        int32_t status = GIF_OK;
        if (!larger) {
          int failedPage = 0;
          status = pellgif::writeOptimized(temporary, plan, &failedPage);
          if (status != GIF_OK) {
            workError = "cannot write " + output + " (page " + std::to_string(failedPage) +
                        "): " + describeStatus(status);
            return false;
          }
          // The closing comment stands after the last page, as in the input.
          if (closing && !setClosingComment(temporary, closing, workError)) return false;
        }
        if (!input.empty()) {
          const auto written = larger ? original + 1 : std::filesystem::file_size(temporary, ec);
          if (!ec && written > original) {
            // Nothing smaller was found: the input itself is the answer.
            std::filesystem::copy_file(input, temporary,
                                       std::filesystem::copy_options::overwrite_existing, ec);
            if (ec) {
              workError = "cannot copy " + input + ": " + ec.message();
              return false;
            }
          }
        }
        pellgif::FileInfo check;
        pellgif::DescribeOptions options;
        options.withLoadFields = false;
        options.withComments = false;
        status = pellgif::tryDescribe(temporary, check, options);
        if (status != GIF_OK || check.pageCount() != int(plan.pages.size())) {
          workError = "the written file does not read back as " +
                      std::to_string(plan.pages.size()) + " pages; " + output + " was not written";
          return false;
        }
        return true;
      },
      error);
  if (!ok) fail(error);
  return ok ? kExitOk : kExitFailure;
}

int optimizeAndWrite(const pellgif::Animation& animation, int level, const std::string& output,
                     const std::string& input, bool interlace, int threads,
                     const std::optional<std::string>& closing, int lossy) {
  std::optional<Progress> progress;
  pellgif::OptimizeOptions options;
  options.level = level;
  options.threads = threads;
  options.lossy = lossy;
  options.progress = [&](int done, int total) {
    if (!progress) progress.emplace("optimising, step", total);
    progress->step(done);
  };
  pellgif::OptimizedAnimation plan;
  std::string error;
  if (!pellgif::optimizeAnimation(animation, options, plan, error)) {
    fail((input.empty() ? output : input) + ": " + error);
    return kExitFailure;
  }
  progress.reset();
  plan.interlace = interlace;
  return writeOptimizedOutput(output, plan, input, closing);
}

int commandOptimize(const std::vector<std::string>& args) {
  Arguments a;
  if (!parseArguments(args,
                      {{"--output", true},
                       {"--level", true},
                       {"--threads", true},
                       {"--lossy", true},
                       {"--tolerant", false},
                       kMaxPixelsSpec,
                       kNoWaitSpec},
                      a, "optimize"))
    return kExitUsage;
  if (!needOneInputAndOutput(a, "optimize")) return kExitUsage;
  long level = 2;
  if (a.has("--level") && !parseNumber(a.get("--level"), 1, 3, level, "--level")) return kExitUsage;
  long lossy = 0;
  if (a.has("--lossy") && !parseNumber(a.get("--lossy"), 0, 10000, lossy, "--lossy"))
    return kExitUsage;
  uint64_t maxPixels = 0;
  if (!parseMaxPixels(a, maxPixels)) return kExitUsage;
  int threads = 1;
  if (!parseThreads(a, threads)) return kExitUsage;
  const std::string& name = a.positional[0];
  // OUT given as IN is an edit in place, locked as add and set are.
  EditLock lock;
  if (!lockWhenInPlace(name, a.get("--output"), a, lock)) return kExitFailure;
  std::string input;
  if (!openInput(name, input)) return kExitFailure;
  const bool tolerant = a.has("--tolerant");
  DamageLog damage(name, tolerant ? Damaged::WhatItHas : Damaged::IntactPages);
  try {
    // Levels 1 and 2 hold a few frames at a time, whatever their number.
    if (level <= 2)
      return optimizeStreamed(name, input, a.get("--output"), int(level), threads, int(lossy),
                              maxPixels, tolerant, damage);
    pellgif::Animation animation;
    std::optional<std::string> closing;
    if (!readAnimation(name, input, maxPixels, threads, animation, damage, closing))
      return kExitFailure;
    const std::string& output = a.get("--output");
    if (!damage.any())
      return optimizeAndWrite(animation, int(level), output, input, false, threads, closing,
                              int(lossy));
    // Written over itself, a damaged file would lose what it has past the
    // damage: that is an edit, made only when asked for.
    struct stat st {};
    if (!tolerant && stat(input.c_str(), &st) == 0 && namesFile(output, st)) {
      fail(output + " is the damaged input " + name +
           "; it is rewritten in place only with --tolerant; nothing was written");
      return kExitFailure;
    }
    // The damaged input is never the answer, however small.
    const int written =
        optimizeAndWrite(animation, int(level), output, "", false, threads, closing, int(lossy));
    return written != kExitOk ? written : damage.exitStatus();
  } catch (const std::bad_alloc&) {
    fail(name + ": " + describeStatus(GIF_E_NOMEM) + "; nothing was written");
    return kExitFailure;
  }
}

}  // namespace pellgif_tool
