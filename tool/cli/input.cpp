// A stream input is copied into a temporary file opened with O_TMPFILE
// (or made with mkstemp and unlinked at once), so that no name is left
// behind even when the process is killed; the copy is reached through
// /proc/self/fd while the process holds it open.
#include "cli/input.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <vector>

#include "cli/messages.h"
#include "host.h"

namespace pellgif_tool {
namespace {

// The readers address a file with 32-bit positions: a longer stream could
// never be read whole.
constexpr uint64_t kMaxStreamBytes = 0x7FFFFFFF;

std::string temporaryFolder() {
  const char* folder = std::getenv("TMPDIR");
  return folder && *folder ? folder : "/tmp";
}

}  // namespace

int anonymousFile(std::string& error) {
  const std::string folder = temporaryFolder();
  int fd = open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd >= 0) return fd;
  std::string pattern = folder + "/pellgif-input-XXXXXX";
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  fd = mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) {
    error = "cannot make a temporary file in " + folder + ": " + std::strerror(errno);
    return -1;
  }
  unlink(name.data());
  return fd;
}

namespace {

// True while the first `size` bytes read so far can still begin a GIF or
// a PNG, the only kinds of input the tool reads.
bool mayBeImage(const char* head, size_t size) {
  static const char kGif[] = "GIF", kPng[] = "\x89PNG";
  return std::memcmp(head, kGif, std::min<size_t>(size, 3)) == 0 ||
         std::memcmp(head, kPng, std::min<size_t>(size, 4)) == 0;
}

// Copies `from` to its end into a new temporary file; its descriptor, or
// -1 with `error`. A stream whose first bytes begin neither a GIF nor a
// PNG is copied no further (a device such as /dev/zero never ends): its
// readers refuse it from those bytes.
int copyStream(int from, std::string& error) {
  int to = anonymousFile(error);
  if (to < 0) return -1;
  std::vector<char> buffer(1 << 16);
  char head[4];
  size_t headSize = 0;
  uint64_t total = 0;
  for (;;) {
    ssize_t n = read(from, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      error = std::strerror(errno);
      break;
    }
    if (n == 0) return to;
    total += uint64_t(n);
    if (total > kMaxStreamBytes) {
      error = "it holds more than 2 GiB, more than a GIF can address";
      break;
    }
    for (ssize_t done = 0; done < n;) {
      ssize_t w = write(to, buffer.data() + done, size_t(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) {
        error = std::string("cannot copy it to a temporary file: ") + std::strerror(errno);
        close(to);
        return -1;
      }
      done += w;
    }
    if (headSize < sizeof head) {
      const size_t take = std::min(sizeof head - headSize, size_t(n));
      std::memcpy(head + headSize, buffer.data(), take);
      headSize += take;
      if (!mayBeImage(head, headSize)) return to;
    }
  }
  close(to);
  return -1;
}

}  // namespace

bool isStreamInput(const std::string& name) {
  if (name == "-") return true;
  struct stat st {};
  return stat(name.c_str(), &st) == 0 && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode);
}

bool openInput(const std::string& name, std::string& path) {
  // Each stream is read once; naming it again gives the same copy.
  static std::map<std::string, std::string> copies;
  if (auto known = copies.find(name); known != copies.end()) {
    path = known->second;
    return true;
  }
  if (!isStreamInput(name)) {
    path = name;
    if (!checkReadable(name)) return false;
    std::wstring wide;
    if (pellhost::widenPath(name, wide)) return true;
    // The readers take UTF-8 names only: another name is reached through
    // a descriptor held open on the file.
    int fd = open(name.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      fail("cannot read " + name + ": " + std::strerror(errno));
      return false;
    }
    path = "/proc/self/fd/" + std::to_string(fd);
    copies[name] = path;
    return true;
  }
  const bool standardInput = name == "-";
  int from = standardInput ? 0 : open(name.c_str(), O_RDONLY | O_CLOEXEC);
  if (from < 0) {
    fail("cannot read " + name + ": " + std::strerror(errno));
    return false;
  }
  std::string error;
  int copy = copyStream(from, error);
  if (!standardInput) close(from);
  if (copy < 0) {
    fail("cannot read " + (standardInput ? std::string("standard input") : name) + ": " + error);
    return false;
  }
  path = "/proc/self/fd/" + std::to_string(copy);
  copies[name] = path;
  return true;
}

}  // namespace pellgif_tool
