#include "cli/edit_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "cli/messages.h"

namespace pellgif_tool {

const OptionSpec kNoWaitSpec = {"--no-wait", false};

EditLock::~EditLock() { release(); }

EditLock::EditLock(EditLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }

EditLock& EditLock::operator=(EditLock&& other) noexcept {
  if (this != &other) {
    release();
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

void EditLock::release() {
  // Closing the descriptor drops the lock.
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
}

bool lockForEdit(const std::string& path, bool wait, EditLock& out) {
  out.release();
  if (path == "-") return true;
  bool said = false;
  for (;;) {
    // O_NONBLOCK: opening a FIFO for reading would wait for a writer.
    const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return true;
    struct stat locked {};
    if (fstat(fd, &locked) != 0 || !S_ISREG(locked.st_mode)) {
      close(fd);
      return true;
    }
    int result = flock(fd, LOCK_EX | LOCK_NB);
    if (result != 0 && errno == EWOULDBLOCK) {
      if (!wait) {
        close(fd);
        fail(path + " is being edited by another process (--no-wait); the file was not changed");
        return false;
      }
      if (!said)
        std::fprintf(stderr,
                     "pellgif: %s is being edited by another process; waiting for it to finish\n",
                     path.c_str());
      said = true;
      do {
        result = flock(fd, LOCK_EX);
      } while (result != 0 && errno == EINTR);
    }
    if (result != 0) {
      // A file system without flock: the edit goes on unguarded, as it
      // did before locks.
      close(fd);
      return true;
    }
    // The edit that held the lock may have put a new file in the name's
    // place; then the lock is on a file no one will read again.
    struct stat named {};
    if (stat(path.c_str(), &named) == 0 && named.st_dev == locked.st_dev &&
        named.st_ino == locked.st_ino) {
      out.fd_ = fd;
      return true;
    }
    close(fd);
  }
}

bool lockForEdit(const std::string& path, const Arguments& a, EditLock& out) {
  return lockForEdit(path, !a.has(kNoWaitSpec.name), out);
}

bool lockWhenInPlace(const std::string& input, const std::string& output, const Arguments& a,
                     EditLock& out) {
  out.release();
  if (input == "-" || output == "-") return true;
  struct stat in {
  }, to{};
  if (stat(input.c_str(), &in) != 0 || stat(output.c_str(), &to) != 0 || !S_ISREG(in.st_mode) ||
      in.st_dev != to.st_dev || in.st_ino != to.st_ino)
    return true;
  return lockForEdit(output, a, out);
}

}  // namespace pellgif_tool
