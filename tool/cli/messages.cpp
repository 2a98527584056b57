#include "cli/messages.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "pellgif/pellgif.hpp"

namespace pellgif_tool {

void fail(const std::string& message) { std::fprintf(stderr, "pellgif: %s\n", message.c_str()); }

std::string describeStatus(int32_t status) {
  std::string words = pellgif::statusWords(status);
  if (status == pellgif::kErrorTooLarge) words += " (--max-pixels)";
  return words + " (" + pellgif::statusName(status) + ")";
}

// Damaged files can often be read in part.
std::string tolerantHint(int32_t status, bool tolerant) {
  bool damaged = status == GIF_E_READ || status == GIF_E_FORMAT || status == GIF_E_LZW;
  return damaged && !tolerant ? "; --tolerant reads what it can" : "";
}

bool checkReadable(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    fail("cannot read " + path + ": " + std::strerror(errno));
    return false;
  }
  struct stat st {};
  bool regular = fstat(fd, &st) == 0 && !S_ISDIR(st.st_mode);
  close(fd);
  if (!regular) fail("cannot read " + path + ": it is a folder");
  return regular;
}

Progress::Progress(const char* what, int total)
    : what_(what), total_(total), shown_(isatty(2) && total > 1) {}

Progress::~Progress() {
  if (shown_ && drawn_) std::fputc('\n', stderr);
}

void Progress::step(int done) {
  if (!shown_) return;
  std::fprintf(stderr, "\rpellgif: %s %d of %d", what_, done, total_);
  std::fflush(stderr);
  drawn_ = true;
}

}  // namespace pellgif_tool
