// pellgif unoptimize: writes every page of a file as the full frame a
// browser shows at that page, so that each page stands by itself. The
// frames stream from the reader to the writer: one frame is read, the one
// before it written, so that memory does not grow with the frame count.
#include <string>
#include <vector>

#include "cli/args.h"
#include "cli/budget.h"
#include "cli/edit_lock.h"
#include "cli/frames.h"
#include "cli/input.h"
#include "cli/layout.h"
#include "cli/messages.h"
#include "cli/output.h"
#include "commands/commands.h"
#include "pellgif/pellgif.hpp"

namespace pellgif_tool {

// Describes the input first, then reads it again frame by frame and feeds whole-screen frames to
// an animation writer. The description supplies the comments and the loop count, and its page
// count is what the number of written frames is checked against. One damage log serves the whole
// run: its policy decides whether reading goes on at a damaged page, and it gives the exit status.
// The new file is made inside a replaceOutput callback and read back there before the callback
// reports success.
extern const char kUnoptimizeHelp[] =
    "pellgif unoptimize IN -o OUT [--tolerant] [--threads N] [--max-pixels N]\n"
    "  Writes every page of IN as its full coalesced frame: the whole screen as\n"
    "  extract --coalesce shows it, with the page's delay, the loop count and the\n"
    "  comments of IN, its closing comment included. A frame of more than 256\n"
    "  colours is quantised, with a note. Frames go through one at a time: memory\n"
    "  stays a few frames whatever their number.\n"
    "  OUT may be IN: it is replaced only once the new file is written whole, and\n"
    "  another edit of it waits meanwhile (--no-wait: this one fails at once when\n"
    "  another edit holds it).\n"
    "  IN may be - (standard input) or a pipe; OUT '-' is standard output.\n"
    "  A damaged IN gives the frames before the damaged page, with a warning\n"
    "  naming it and the byte where reading stopped, and exit status 1.\n"
    "  --tolerant         the damaged page too, as far as it can be read (exit 0)\n"
    "  --threads N        threads that decode pages ahead (default: as many as\n"
    "                     the file keeps busy, up to every core usable; 1: none)\n"
    "  --max-pixels N     refuse a page or screen of more than N pixels\n"
    "                     (default 268435456; 0: no limit)\n";

namespace {

// Streams the frames of `path` into a new GIF `file`; false with `error`
// (or with `said` after a message of its own).
bool streamFrames(const std::string& name, const std::string& path, const std::string& file,
                  const pellgif::FileInfo& description, uint64_t maxPixels, int threads,
                  DamageLog& damage, bool& said, std::string& error) {
  pellgif::GifFrameSource source;
  pellgif::FrameSourceOptions sourceOptions;
  // Reading is strict even with --tolerant, so that damage shows up as a status; the loop below
  // then notes it and decides what to do with the page.
  sourceOptions.read = {false, maxPixels, true};
  sourceOptions.read.threads = threads;
  sourceOptions.withComments = false;  // the description has them
  int32_t status = source.tryOpen(path, sourceOptions);
  // Refers to the source's own description, so it is valid only as long as source lives. The error
  // messages use it even when opening failed.
  const pellgif::FileInfo& d = source.file();
  if (status == pellgif::kErrorTooLarge) {
    checkBudget(name + ": the logical screen", uint32_t(d.screenWidth), uint32_t(d.screenHeight),
                maxPixels);
    // checkBudget is relied on for the message, so the caller must not add one of its own.
    said = true;
    return false;
  }
  if (status != GIF_OK) {
    error = name + ": " + readFailure(d, status);
    return false;
  }
  pellgif::AnimationOptions options;
  // Each frame from the source is already the full screen, so the writer is told to take it as
  // such.
  options.wholeFrames = true;
  options.screenWidth = d.screenWidth;
  options.screenHeight = d.screenHeight;
  // Without a loop count in the input the option is left alone, so that none is made up.
  if (description.loopCount) options.loop = uint16_t(*description.loopCount);
  options.quantize = quantizePage;
  pellgif::AnimationWriter writer;
  status = writer.tryOpen(file, options);
  const int frames = source.frameCount();
  Progress progress("writing frame", frames);
  pellgif::FrameIn frame;
  // Numbers start at 1, as page numbers in messages do; the description's pages start at 0. The
  // status test also keeps the loop from starting when the writer could not be opened.
  for (int number = 1; status == GIF_OK && number <= frames; ++number) {
    status = source.tryNext(frame);
    if (isDamageStatus(status)) {
      // Noted before the policy is looked at, so that the log knows of the damage whether the page
      // is kept or dropped. A break leaves the damage status in place, and the check after the
      // loop accepts it.
      damage.note(number, status, source.stopPosition());
      // The frames after a damaged page are drawn over it.
      if (damage.policy() != Damaged::WhatItHas) break;
      // On success the status is GIF_OK again and the page is written like the others; a failure
      // falls through to the next check.
      status = source.tryRedrawTolerant(frame);
    }
    if (status != GIF_OK) {
      failPageRead(name, d, number, status, maxPixels);
      said = true;
      return false;
    }
    // This second read may count more pages than the description holds, so the index is checked
    // first.
    if (size_t(number) <= description.pages.size())
      frame.comment = description.pages[size_t(number - 1)].comment;
    status = writer.tryAdd(frame);
    if (status != GIF_OK) {
      error = "cannot write " + file + " (frame " + std::to_string(number) +
              "): " + describeStatus(status);
      return false;
    }
    progress.step(number);
  }
  // A damage status that has been noted means the loop stopped on purpose, and the frames so far
  // are kept. Other failures end the work.
  if (status != GIF_OK && !(isDamageStatus(status) && damage.any())) {
    error = name + ": " + readFailure(d, status);
    return false;
  }
  // Happens when page 1 itself is damaged and the policy keeps intact pages only.
  if (writer.framesAdded() == 0) {
    error = name + ": no page could be read";
    return false;
  }
  // An intact file must give exactly the pages described; a damaged one may give fewer but not
  // more. With 10 described, 7 written pass only if damage was noted.
  if (damage.any() ? writer.framesAdded() > int(description.pages.size())
                   : writer.framesAdded() != int(description.pages.size())) {
    error = name + ": the file changed while it was read";
    return false;
  }
  damage.note(d);
  // The file is complete only after this call, so both the closing comment and the read-back have
  // to follow it.
  status = writer.tryFinish();
  if (status != GIF_OK) {
    error = "cannot write " + file + ": " + describeStatus(status);
    return false;
  }
  noteQuantised(writer.quantisedFrames(), writer.mostColoursQuantised(), false);
  // Works on the finished file by name. It comes before the read-back, so the check covers this
  // change too.
  if (description.closingComment && !setClosingComment(file, description.closingComment, error))
    return false;
  pellgif::FileInfo check;
  pellgif::DescribeOptions describeOptions;
  describeOptions.withComments = false;
  describeOptions.withLoadFields = false;
  status = pellgif::tryDescribe(file, check, describeOptions);
  // Compared with the number of frames added, not with the input's page count, since damage may
  // have shortened the result.
  if (status != GIF_OK || check.pageCount() != writer.framesAdded()) {
    error =
        "the written file does not read back as " + std::to_string(writer.framesAdded()) + " pages";
    return false;
  }
  return true;
}

}  // namespace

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
  // Only a starting value: parseThreads may set it, and without the option it becomes 0 below.
  int threads = 1;
  if (!parseThreads(a, threads)) return kExitUsage;
  // Without --threads the reader picks as many as the file keeps busy.
  if (!a.has("--threads")) threads = 0;
  uint64_t maxPixels = 0;
  if (!parseMaxPixels(a, maxPixels)) return kExitUsage;
  if (!needOneInputAndOutput(a, "unoptimize")) return kExitUsage;
  const std::string& name = a.positional[0];
  const std::string& output = a.get("--output");
  // OUT given as IN is an edit in place, locked as add and set are.
  EditLock lock;
  // Needed before the description is made: the file is read twice, and both reads must find the
  // same pages.
  if (!lockWhenInPlace(name, output, a, lock)) return kExitFailure;
  std::string path;
  if (!openInput(name, path)) return kExitFailure;
  pellgif::FileInfo description;
  pellgif::DescribeOptions describeOptions;
  // Comments stay on, unlike the load fields, because they are copied to the new file.
  describeOptions.withLoadFields = false;
  int32_t status = pellgif::tryDescribe(path, description, describeOptions);
  // A damaged file gives the frames before the damage (and with
  // --tolerant the damaged page as far as it can be read).
  if (status != GIF_OK && (!description.damage || description.pages.empty())) {
    // Reached when the failure is not damage, or when no page stands before the damage and there
    // is nothing to write.
    fail(name + ": " + readFailure(description, status) + tolerantHint(status, false));
    return kExitFailure;
  }
  DamageLog damage(name, a.has("--tolerant") ? Damaged::WhatItHas : Damaged::IntactPages);
  // Only a file that was described without error can be empty here; a failed one without pages was
  // refused above.
  if (description.pages.empty()) {
    fail(name + " has no pages; " + output + " was not written");
    return kExitFailure;
  }
  if (!looksLikeGif(path)) {
    fail(name + ": not a GIF file");
    return kExitFailure;
  }
  std::string error;
  // Set by streamFrames once it has printed its own message, so that one failure is not reported
  // twice.
  bool said = false;
  const bool ok = replaceOutput(
      output,
      [&](const std::string& file, std::string& workError) {
        try {
          return streamFrames(name, path, file, description, maxPixels, threads, damage, said,
                              workError);
        } catch (const std::bad_alloc&) {
          // Turned into an ordinary failure here, so that running out of memory is reported like
          // the other errors, with the input's name.
          workError = name + ": " + describeStatus(GIF_E_NOMEM);
          return false;
        }
      },
      error);
  if (!ok) {
    if (!said) fail(error + "; " + output + " was not written");
    return kExitFailure;
  }
  // Read only now, since streamFrames fills the log while replaceOutput runs.
  return damage.exitStatus();
}

}  // namespace pellgif_tool
