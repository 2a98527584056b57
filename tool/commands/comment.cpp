// pellgif comment: prints the bytes of the comment in effect at a page.
#include <cstdio>
#include <optional>
#include <string>

#include "cli/args.h"
#include "cli/input.h"
#include "cli/messages.h"
#include "commands/commands.h"
#include "pellgif/pellgif.hpp"

namespace pellgif_tool {

extern const char kCommentHelp[] =
    "pellgif comment FILE [--page N]\n"
    "  Prints the bytes of the comment in effect at page N (default 1) as they\n"
    "  stand in the file; nothing when there is none. FILE may be - or a pipe.\n";

int commandComment(const std::vector<std::string>& args) {
  Arguments a;
  if (!parseArguments(args, {{"--page", true}}, a, "comment")) return kExitUsage;
  if (a.positional.size() != 1) {
    fail("comment needs exactly one FILE (see pellgif help comment)");
    return kExitUsage;
  }
  long page = 1;
  if (a.has("--page") && !parseNumber(a.get("--page"), 1, 32767, page, "--page")) return kExitUsage;
  const std::string& name = a.positional[0];
  std::string path;
  if (!openInput(name, path)) return kExitFailure;
  pellgif::FileInfo description;
  pellgif::DescribeOptions options;
  options.withLoadFields = false;
  options.withComments = false;
  int32_t status = pellgif::tryDescribe(path, description, options);
  if (status != GIF_OK) {
    fail(name + ": " + readFailure(description, status));
    return kExitFailure;
  }
  if (page > description.pageCount()) {
    fail(name + ": no page " + std::to_string(page) + " (the file has " +
         std::to_string(description.pageCount()) + ")");
    return kExitFailure;
  }
  std::optional<std::string> text;
  status = pellgif::tryComment(path, int(page), text);
  if (status != GIF_OK) {
    fail(name + ": " + describeStatus(status));
    return kExitFailure;
  }
  // A write that fails is said when standard output is closed, as for
  // every command.
  if (text) std::fwrite(text->data(), 1, text->size(), stdout);
  return kExitOk;
}

}  // namespace pellgif_tool
