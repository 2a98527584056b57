// The temporary-copy-and-rename edit. The temporary file is made with
// mkstemp in the target's own folder (a rename across file systems would
// not be atomic); its data is flushed with fsync before the rename and the
// folder is synced after it, so that after a crash either the old or the
// new file is there whole. A target given through a symbolic link is
// resolved first: renaming over the link would put a regular file in its
// place and leave the file it points to unchanged.
#include "safe_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <vector>

namespace pellgif_tool {
namespace {

// The path the interrupt handler removes; empty when no edit is running.
char pendingPath[4096];
volatile sig_atomic_t pendingSet = 0;

// The signals that end the process while a temporary file may exist. A
// closed pipe (SIGPIPE) counts: the tool writes to standard output and
// standard error, which a reader may close part way.
constexpr int kCleanupSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE};

void onInterrupt(int signal) {
  if (pendingSet) unlink(pendingPath);
  _exit(128 + signal);
}

std::string systemError(const std::string& what) { return what + ": " + std::strerror(errno); }

bool writeAll(int fd, const uint8_t* data, size_t size) {
  while (size > 0) {
    ssize_t n = write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= size_t(n);
  }
  return true;
}

bool copyInto(const std::string& from, int to, std::string& error) {
  int fd = open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    error = systemError("cannot read " + from);
    return false;
  }
  std::vector<uint8_t> buffer(1 << 16);
  for (;;) {  // ends at end of file or on an error
    ssize_t n = read(fd, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      error = systemError("cannot read " + from);
      close(fd);
      return false;
    }
    if (n == 0) break;
    if (!writeAll(to, buffer.data(), size_t(n))) {
      error = systemError("cannot write a working copy of " + from);
      close(fd);
      return false;
    }
  }
  close(fd);
  return true;
}

// The file that `path` names: `path` itself, or, when it is a symbolic
// link, the file at the end of its chain of links. False with `error` for
// a link that cannot be followed (a loop, or one to a file that does not
// exist: creating a file at the end of a dangling link could put it
// anywhere).
bool resolveLink(const std::string& path, std::string& out, std::string& error) {
  out = path;
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return true;
  char resolved[PATH_MAX];
  if (realpath(path.c_str(), resolved)) {
    out = resolved;
    return true;
  }
  error = systemError("cannot follow the link " + path);
  return false;
}

void syncFolder(const std::string& folder) {
  int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    fsync(fd);
    close(fd);
  }
}

}  // namespace

void installInterruptCleanup() {
  struct sigaction action {};
  action.sa_handler = onInterrupt;
  sigemptyset(&action.sa_mask);
  for (int signal : kCleanupSignals) sigaction(signal, &action, nullptr);
}

bool replaceSafely(const std::string& givenTarget, bool copyTarget,
                   const std::function<bool(const std::string&, std::string&)>& work,
                   std::string& error, bool durable) {
  namespace fs = std::filesystem;
  std::string target = givenTarget;
  if (!resolveLink(givenTarget, target, error)) return false;
  fs::path targetPath(target);
  std::string folder = targetPath.has_parent_path() ? targetPath.parent_path().string() : ".";
  std::string base = targetPath.filename().string();

  struct stat targetStat {};
  bool exists = stat(target.c_str(), &targetStat) == 0;
  if (exists && !S_ISREG(targetStat.st_mode)) {
    error = target + " is not a regular file";
    return false;
  }
  if (!exists && copyTarget) {
    error = systemError("cannot read " + target);
    return false;
  }
  mode_t mode;
  if (exists) {
    mode = targetStat.st_mode & 07777;
  } else {
    mode_t mask = umask(0);
    umask(mask);
    mode = 0666 & ~mask;
  }

  std::string pattern = folder + "/." + base + ".pellgif-XXXXXX";
  if (pattern.size() >= sizeof pendingPath || base.size() > 200)
    pattern = folder + "/.pellgif-XXXXXX";
  if (pattern.size() >= sizeof pendingPath) {
    error = "the path of " + target + " is too long";
    return false;
  }
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  // The handler must see a complete path before the file exists.
  sigset_t block, previous;
  sigemptyset(&block);
  for (int signal : kCleanupSignals) sigaddset(&block, signal);
  sigprocmask(SIG_BLOCK, &block, &previous);
  int fd = mkstemp(name.data());
  if (fd >= 0) {
    std::memcpy(pendingPath, name.data(), name.size());
    pendingSet = 1;
  }
  int mkstempErrno = errno;
  sigprocmask(SIG_SETMASK, &previous, nullptr);
  if (fd < 0) {
    errno = mkstempErrno;
    error = systemError("cannot make a working file in " + folder);
    return false;
  }
  const std::string temporary(name.data());
  auto fail = [&](const std::string& message) {
    close(fd);
    unlink(temporary.c_str());
    pendingSet = 0;
    error = message;
    return false;
  };

  if (copyTarget && (!copyInto(target, fd, error) || (durable && fsync(fd) != 0))) {
    if (error.empty()) error = systemError("cannot write a working copy of " + target);
    return fail(error);
  }
  std::string workError;
  if (!work(temporary, workError)) return fail(workError);
  // Flushing reports a full disk that delayed writing hid so far.
  if (durable && fsync(fd) != 0) return fail(systemError("cannot write " + target));
  if (fchmod(fd, mode) != 0) return fail(systemError("cannot set the permissions of " + target));
  if (exists) {
    // Keep the owner where we may; an ordinary user keeps only their own.
    [[maybe_unused]] int ignored = fchown(fd, targetStat.st_uid, targetStat.st_gid);
  }
  if (close(fd) != 0) {
    fd = -1;
    unlink(temporary.c_str());
    pendingSet = 0;
    error = systemError("cannot write " + target);
    return false;
  }
  if (rename(temporary.c_str(), target.c_str()) != 0) {
    error = systemError("cannot replace " + target);
    unlink(temporary.c_str());
    pendingSet = 0;
    return false;
  }
  pendingSet = 0;
  if (durable) syncFolder(folder);
  return true;
}

}  // namespace pellgif_tool
