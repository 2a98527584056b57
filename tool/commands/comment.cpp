// pellgif comment: prints the bytes of the comment in effect at a page,
// or reads, sets and removes the file's closing comment.
#include <cstdio>
#include <optional>
#include <string>

#include "cli/args.h"
#include "cli/edit_lock.h"
#include "cli/edit_pages.h"
#include "cli/input.h"
#include "cli/layout.h"
#include "cli/messages.h"
#include "commands/commands.h"
#include "pellgif/pellgif.hpp"

namespace pellgif_tool {

extern const char kCommentHelp[] =
    "pellgif comment FILE [--page N]\n"
    "pellgif comment FILE --closing [--set TEXT | --remove] [--no-wait]\n"
    "  Prints the bytes of the comment in effect at page N (default 1) as they\n"
    "  stand in the file; nothing when there is none. FILE may be - or a pipe.\n"
    "  --closing  the file's closing comment instead: the one after the last page,\n"
    "             which no page shows (info lists it)\n"
    "  --set TEXT gives the file the closing comment TEXT, in place of any it had;\n"
    "  --remove   removes it. Both edit FILE in place, on a checked copy, and\n"
    "  leave its pages as they are; another edit of FILE waits meanwhile\n"
    "  --no-wait  fail at once when another edit holds FILE, instead of waiting\n";

namespace {

// Sets (or with none removes) the closing comment of `path`.
int editClosingComment(const std::string& path, const std::optional<std::string>& text) {
  pellgif::FileInfo description;
  if (!describeForEdit(path, description)) return kExitFailure;
  // These point into description.pages, so description must stay alive and its pages unmoved until
  // editSafely returns.
  std::vector<const pellgif::PageInfo*> expected;
  for (const pellgif::PageInfo& p : description.pages) expected.push_back(&p);
  std::string error;
  // The callback edits only the temporary copy it is given, then reads the closing comment back
  // from it; its status tells editSafely whether the edit worked.
  return editSafely(path, description, expected, nullptr, [&](const std::string& temporary) {
    if (!setClosingComment(temporary, text, error)) {
      // The reason is said here, since the returned status carries only GIF_E_WRITE.
      fail(error);
      return int32_t(GIF_E_WRITE);
    }
    std::optional<std::string> shown;
    const int32_t status = pellgif::tryClosingComment(temporary, shown);
    if (status != GIF_OK) return status;
    // Both sides are optional: after a removal this holds only when no comment is left, and after
    // --set TEXT only when the same bytes come back.
    return shown == text ? int32_t(GIF_OK) : int32_t(GIF_E_FORMAT);
  });
}

}  // namespace

int commandComment(const std::vector<std::string>& args) {
  Arguments a;
  if (!parseArguments(args,
                      {{"--page", true},
                       {"--closing", false},
                       {"--set", true},
                       {"--remove", false},
                       kNoWaitSpec},
                      a, "comment"))
    return kExitUsage;
  // The checks from here to the edit branch need only the arguments, so a wrong combination gives
  // kExitUsage before FILE is locked or read.
  if (a.positional.size() != 1) {
    fail("comment needs exactly one FILE (see pellgif help comment)");
    return kExitUsage;
  }
  if ((a.has("--set") || a.has("--remove")) && !a.has("--closing")) {
    fail(
        "--set and --remove edit the closing comment: they need --closing (set --comment "
        "changes a page's comment)");
    return kExitUsage;
  }
  if (a.has("--closing") && a.has("--page")) {
    fail("--closing and --page exclude each other");
    return kExitUsage;
  }
  if (a.has("--set") && a.has("--remove")) {
    fail("--set and --remove exclude each other");
    return kExitUsage;
  }
  // Editing ends in this branch. --page cannot be present here, because both options need
  // --closing, which excludes it.
  if (a.has("--set") || a.has("--remove")) {
    // Held from the first read to the rename, so that no other edit is lost.
    EditLock lock;
    if (!lockForEdit(a.positional[0], a, lock)) return kExitFailure;
    std::string readable;
    if (!editableInput(a.positional[0], readable)) return kExitFailure;
    // No value means remove, so --set with an empty text still counts as a comment to set, not as
    // a removal.
    return editClosingComment(a.positional[0], a.has("--set")
                                                   ? std::optional<std::string>(a.get("--set"))
                                                   : std::nullopt);
  }
  long page = 1;
  if (a.has("--page") && !parseNumber(a.get("--page"), 1, 32767, page, "--page")) return kExitUsage;
  const std::string& name = a.positional[0];
  std::string path;
  if (!openInput(name, path)) return kExitFailure;
  pellgif::FileInfo description;
  pellgif::DescribeOptions options;
  options.withLoadFields = false;
  // The closing comment is read with the pages' comments.
  options.withComments = a.has("--closing");
  // One call serves both modes: it gives the page count that bounds --page, and with --closing the
  // comment itself.
  int32_t status = pellgif::tryDescribe(path, description, options);
  if (status != GIF_OK) {
    fail(name + ": " + readFailure(description, status));
    return kExitFailure;
  }
  // Page 5 of a 3-page file fails here with both numbers in the message. With --closing the page
  // number plays no part.
  if (!a.has("--closing") && page > description.pageCount()) {
    fail(name + ": no page " + std::to_string(page) + " (the file has " +
         std::to_string(description.pageCount()) + ")");
    return kExitFailure;
  }
  std::optional<std::string> text;
  if (a.has("--closing"))
    text = description.closingComment;
  else
    status = pellgif::tryComment(path, int(page), text);
  // In the closing case status is still the GIF_OK of tryDescribe, so this catches only a failed
  // tryComment.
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
