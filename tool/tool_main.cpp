// pellgif: the command-line tool over the GIF filter. It describes files
// (info), writes pages as PNG (extract, also coalesced as a browser shows
// them), builds files from PNG frames (create), and edits files: adds,
// replaces or deletes a page, prints a page's comment. The filter does the
// GIF work through the host library. This file only dispatches: each
// subcommand stands in commands/ with its help text, and the modules they
// share (the option parser, messages, output names, page numbers of
// edits, page ranges) in cli/.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <new>
#include <string>
#include <vector>

#include "cli/args.h"
#include "cli/messages.h"
#include "commands/commands.h"
#include "files/safe_file.h"
#include "image/quantize.h"

namespace {

using namespace pellgif_tool;

struct Command {
  const char* name;
  int (*run)(const std::vector<std::string>& args);
  const char* help;
};

const char kHelpHelp[] =
    "pellgif help [SUBCOMMAND]\n"
    "  Describes every subcommand, or one.\n";

int commandHelp(const std::vector<std::string>& args);

// The subcommands in the order the full help lists them.
constexpr Command kCommands[] = {
    {"info", commandInfo, kInfoHelp},
    {"extract", commandExtract, kExtractHelp},
    {"create", commandCreate, kCreateHelp},
    {"add", commandAdd, kAddHelp},
    {"delete", commandDelete, kDeleteHelp},
    {"set", commandSet, kSetHelp},
    {"comment", commandComment, kCommentHelp},
    {"optimize", commandOptimize, kOptimizeHelp},
    {"sheet", commandSheet, kSheetHelp},
    {"unoptimize", commandUnoptimize, kUnoptimizeHelp},
    {"transform", commandTransform, kTransformHelp},
    {"help", commandHelp, kHelpHelp},
};

const Command* findCommand(const std::string& name) {
  for (const Command& command : kCommands)
    if (name == command.name) return &command;
  return nullptr;
}

void printHelp(FILE* to) {
  std::fprintf(to,
               "pellgif %s: describe, extract, create and edit GIF files\n"
               "Options may stand before or after the file names; '--' ends them.\n"
               "Edits of an existing file work on a copy that replaces the file only when\n"
               "the edit succeeded; a file named through a symbolic link is edited where\n"
               "the link points, and the link stays. The copy keeps the file's mode, and\n"
               "its owner and group where you may set them; a file you may not write is\n"
               "not edited. Other hard links to an edited file keep the old content: the\n"
               "edit gives the name a new file. A working copy left by an edit that was\n"
               "killed is removed by the next edit in its folder. Two edits of one file\n"
               "never lose each other's change: each holds a lock on the file from its\n"
               "first read to the rename, and a second edit waits for the first (saying\n"
               "so), or with --no-wait fails at once with exit 1.\n"
               "Images (pages, coalesced screens, PNG frames) of more than 268435456\n"
               "pixels are refused unless --max-pixels says otherwise.\n"
               "pellgif --version prints the version; man pellgif describes it all.\n\n",
               PELLGIF_VERSION);
  for (const Command& command : kCommands) std::fprintf(to, "%s\n", command.help);
  std::fprintf(
      to, "Frames of more than 256 colours: %s\n",
      canQuantize() ? "quantised with libimagequant" : "refused (this build has no libimagequant)");
}

int commandHelp(const std::vector<std::string>& args) {
  if (args.empty()) {
    printHelp(stdout);
    return kExitOk;
  }
  const Command* command = findCommand(args[0]);
  if (!command) {
    fail("no subcommand '" + args[0] + "' (see pellgif --help)");
    return kExitUsage;
  }
  std::fputs(command->help, stdout);
  return kExitOk;
}

// Standard output is flushed and closed before the exit status is given,
// so that a write that failed (a full disk, a device that takes nothing)
// is a failure said on stderr, whatever the command wrote.
int closeStandardOutput(int status) {
  const bool failedBefore = std::ferror(stdout) != 0;
  errno = 0;
  const bool closeFailed = std::fclose(stdout) != 0;
  if (!failedBefore && !closeFailed) return status;
  // The reason of a write that failed before is gone by now.
  fail(closeFailed && errno != 0
           ? std::string("cannot write to standard output: ") + std::strerror(errno)
           : std::string("cannot write to standard output: a write failed"));
  return status == kExitOk ? kExitFailure : status;
}

int runTool(std::vector<std::string> args);

}  // namespace

int main(int argc, char** argv) {
  installInterruptCleanup();
  return closeStandardOutput(runTool(std::vector<std::string>(argv + 1, argv + argc)));
}

namespace {

int runTool(std::vector<std::string> args) {
  if (args.empty()) {
    printHelp(stderr);
    return kExitUsage;
  }
  const std::string name = args[0];
  args.erase(args.begin());
  if (name == "--help" || name == "-h") {
    printHelp(stdout);
    return kExitOk;
  }
  if (name == "--version" || name == "-V") {
    std::printf("pellgif %s\n", PELLGIF_VERSION);
    return kExitOk;
  }
  const Command* command = findCommand(name);
  if (!command) {
    fail("unknown subcommand '" + name + "' (see pellgif --help)");
    return kExitUsage;
  }
  if (command->run == commandHelp) return commandHelp(args);
  // --help anywhere describes the subcommand, unless after "--".
  for (const std::string& arg : args) {
    if (arg == "--") break;
    if (arg == "--help" || arg == "-h") return commandHelp({name});
  }
  // No failure to allocate ends the process with an abort: the commands
  // refuse what they can foresee, and the rest is caught here (working
  // copies remove themselves as the stack unwinds).
  try {
    return command->run(args);
  } catch (const std::bad_alloc&) {
    fail("not enough memory for '" + name + "'");
  } catch (const std::exception& e) {
    fail("'" + name + "' failed: " + e.what());
  }
  return kExitFailure;
}

}  // namespace
