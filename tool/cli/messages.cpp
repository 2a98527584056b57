/*
 * Turns filter status codes into the sentences the tool prints on stderr, and draws the progress
 * line there. The wording comes from describeStatus, on which damageText, readFailure and
 * DamageLog build, so a phrase changed there changes in their messages too. A DamageLog remembers
 * the pages it has warned of, and its policy picks both the hint in the warning and the exit
 * status at the end.
 */
#include "cli/messages.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "cli/args.h"
#include "host.h"

namespace pellgif_tool {

void fail(const std::string& message) { std::fprintf(stderr, "pellgif: %s\n", message.c_str()); }

std::string describeStatus(int32_t status) {
  std::string text;
  switch (status) {
    case GIF_E_NOMEM:
      text = "not enough memory";
      break;
    case GIF_E_WRITE:
      text = "a block could not be written";
      break;
    case GIF_E_READ:
      text = "the file is cut short or cannot be read";
      break;
    case GIF_E_FORMAT:
      text = "not a GIF file, or a damaged one";
      break;
    case GIF_E_OPEN:
      text = "cannot open the file";
      break;
    case GIF_E_CREATE:
      text = "cannot create or write the file";
      break;
    case GIF_E_BPP:
      text = "unsupported bits per pixel";
      break;
    case GIF_E_LZW:
      text = "corrupt image data";
      break;
    case GIF_E_NOPAGE:
      text = "no such page";
      break;
    case pellhost::HOST_E_TOO_LARGE:
      text = "an image larger than the pixel budget (--max-pixels)";
      break;
    // A status without a phrase of its own can still be told apart by the statusText in the
    // parentheses.
    default:
      text = "failed";
      break;
  }
  return text + " (" + pellhost::statusText(status) + ")";
}

// Damaged files can often be read in part.
std::string tolerantHint(int32_t status, bool tolerant) {
  bool damaged = status == GIF_E_READ || status == GIF_E_FORMAT || status == GIF_E_LZW;
  return damaged && !tolerant ? "; --tolerant reads what it can" : "";
}

bool isDamageStatus(int32_t status) {
  return status == GIF_E_READ || status == GIF_E_FORMAT || status == GIF_E_LZW;
}

std::string damageText(int page, int32_t status, int32_t offset) {
  std::string text = "page " + std::to_string(page) + ": " + describeStatus(status);
  if (offset > 0) text += " at byte " + std::to_string(offset);
  return text;
}

std::string readFailure(const pellhost::FileDescription& description, int32_t status) {
  const std::optional<pellhost::Damage>& damage = description.damage;
  // The recorded damage counts only when its status is the one being reported. A read that failed
  // with GIF_E_OPEN beside damage of GIF_E_LZW must not be blamed on that page.
  return damage && damage->status == status ? damageText(damage->page, status, damage->offset)
                                            : describeStatus(status);
}

// The page number alone is the key: a second note for page 3 stays silent even with another status
// or offset.
void DamageLog::note(int page, int32_t status, int32_t offset) {
  for (int known : pages_)
    if (known == page) return;
  pages_.push_back(page);
  std::string what =
      policy_ == Damaged::WhatItHas ? "; read as far as it goes" : "; --tolerant reads what it has";
  std::fprintf(stderr, "pellgif: warning: %s: %s%s\n", name_.c_str(),
               damageText(page, status, offset).c_str(), what.c_str());
}

void DamageLog::note(const pellhost::FileDescription& description) {
  if (description.damage)
    note(description.damage->page, description.damage->status, description.damage->offset);
}

int DamageLog::exitStatus() const {
  return any() && policy_ != Damaged::WhatItHas ? kExitFailure : kExitOk;
}

bool checkReadable(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    fail("cannot read " + path + ": " + std::strerror(errno));
    return false;
  }
  // Asking the open descriptor, not the path again, describes the very file that was opened.
  struct stat st {};
  bool regular = fstat(fd, &st) == 0 && !S_ISDIR(st.st_mode);
  close(fd);
  if (!regular) fail("cannot read " + path + ": it is a folder");
  return regular;
}

// Descriptor 2 is stderr. Only the pointer `what` is kept, so its string must outlive this object,
// as a literal does.
Progress::Progress(const char* what, int total)
    : what_(what), total_(total), shown_(isatty(2) && total > 1) {}

// Ends the redrawn line, so that later messages start on a fresh one; if no step was drawn there
// is no line to end.
Progress::~Progress() {
  if (shown_ && drawn_) std::fputc('\n', stderr);
}

void Progress::step(int done) {
  if (!shown_) return;
  // The carriage return makes each step overwrite the last. Nothing is erased, which works while
  // `done` grows, since the text then never gets shorter.
  std::fprintf(stderr, "\rpellgif: %s %d of %d", what_, done, total_);
  std::fflush(stderr);
  drawn_ = true;
}

}  // namespace pellgif_tool
