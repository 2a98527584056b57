// Kernel file handles over POSIX descriptors, with a read buffer per handle.
// Names arrive as wide (UTF-32) strings and are converted to UTF-8 here,
// independently of the process locale. Memory accounting and the fault
// knobs live in memory.cpp; this module reports opens, bytes and system
// calls to it.
//
// Reading: each handle keeps a window of up to kWindow bytes of the file.
// Reads and seeks that stay inside it cost no system call, so a caller may
// read one byte at a time and hop a few bytes back and forth freely. A
// read that asks for a window's worth or more goes straight to the caller's
// buffer.
//
// Writing goes to the OS within the call (pwrite), and a write reports only
// the bytes the OS took: a short count always means the bytes are not in
// the file, never that they may vanish at a later flush. Written bytes that
// fall inside the read window are copied into it, so the window never shows
// stale data. Nothing is ever pending, so close, truncate and seeks have
// nothing to flush.
//
// Positions are 64-bit inside, but kernSeek reports them as int32: a
// position it cannot represent makes the seek fail.
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "kern_internal.h"
#include "kernel.h"

static_assert(sizeof(wchar_t) == 4, "names are UTF-32");

namespace pellkern {
namespace {

constexpr uint32_t kWindow = 64 * 1024;  // read window per handle, bytes

struct OpenFile {
  std::mutex lock;
  int fd = -1;
  bool canRead = false;
  bool canWrite = false;
  bool seekable = true;               // false after the OS refuses positioned I/O (pipes)
  int64_t pos = 0;                    // logical position, bytes from the start, >= 0
  std::unique_ptr<uint8_t[]> window;  // kWindow bytes once the first read needs it
  int64_t windowStart = 0;            // file offset of window[0]
  uint32_t windowLength = 0;          // valid bytes in the window, 0..kWindow
};

struct Table {
  std::mutex lock;
  std::vector<std::shared_ptr<OpenFile>> slots;  // handle h is slot h - 1
  int32_t open = 0;
};

Table& table() {
  static Table* t = new Table;  // never destroyed, like the accounting
  return *t;
}

std::shared_ptr<OpenFile> find(int32_t handle) {
  Table& t = table();
  std::lock_guard<std::mutex> g(t.lock);
  if (handle < 1 || size_t(handle) > t.slots.size()) return nullptr;
  return t.slots[size_t(handle) - 1];
}

// UTF-32 to UTF-8; false for a code point that is no Unicode scalar value
// (a surrogate or above U+10FFFF). The loop ends at the terminating zero.
bool toUtf8(const wchar_t* name, std::string& out) {
  for (const wchar_t* p = name; *p; ++p) {
    uint32_t c = uint32_t(*p);
    if (c < 0x80) {
      out.push_back(char(c));
    } else if (c < 0x800) {
      out.push_back(char(0xC0 | (c >> 6)));
      out.push_back(char(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
      if (c >= 0xD800 && c <= 0xDFFF) return false;
      out.push_back(char(0xE0 | (c >> 12)));
      out.push_back(char(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(char(0x80 | (c & 0x3F)));
    } else if (c <= 0x10FFFF) {
      out.push_back(char(0xF0 | (c >> 18)));
      out.push_back(char(0x80 | ((c >> 12) & 0x3F)));
      out.push_back(char(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(char(0x80 | (c & 0x3F)));
    } else {
      return false;
    }
  }
  return true;
}

// Maps the kernel's mode to open(2) flags; false for modes it does not
// know. Bit 0x100 creates a missing file, the low two bits choose read
// (0), write (1) or both (2); 0x8000 (binary) changes nothing on Linux.
bool openFlags(int32_t mode, int& flags) {
  constexpr int32_t kKnown = 0x3 | 0x100 | 0x8000;
  if (mode & ~kKnown) return false;
  switch (mode & 0x3) {
    case 0:
      flags = O_RDONLY;
      break;
    case 1:
      flags = O_WRONLY;
      break;
    case 2:
      flags = O_RDWR;
      break;
    default:
      return false;
  }
  if (mode & 0x100) {
    if ((mode & 0x3) == 0) return false;  // creating a file it cannot write
    flags |= O_CREAT;
  }
  flags |= O_CLOEXEC;
  return true;
}

// One read at `at` (or at the descriptor's own offset once it is known not
// to be seekable); retried when a signal interrupts it.
ssize_t readAt(OpenFile& f, void* to, size_t count, int64_t at) {
  for (;;) {
    countSystemCall();
    ssize_t r = f.seekable ? pread(f.fd, to, count, off_t(at)) : read(f.fd, to, count);
    if (r >= 0) return r;
    if (errno == EINTR) continue;
    if (errno == ESPIPE && f.seekable) {
      f.seekable = false;
      continue;
    }
    return -1;
  }
}

ssize_t writeAt(OpenFile& f, const void* from, size_t count, int64_t at) {
  for (;;) {
    countSystemCall();
    ssize_t r = f.seekable ? pwrite(f.fd, from, count, off_t(at)) : write(f.fd, from, count);
    if (r >= 0) return r;
    if (errno == EINTR) continue;
    if (errno == ESPIPE && f.seekable) {
      f.seekable = false;
      continue;
    }
    return -1;
  }
}

bool windowHolds(const OpenFile& f, int64_t at) {
  return at >= f.windowStart && at < f.windowStart + int64_t(f.windowLength);
}

// Reads up to `count` bytes at the position; the loop ends when the count
// is met, at the end of the file or on an error.
uint32_t readBuffered(OpenFile& f, uint8_t* to, uint32_t count) {
  uint32_t done = 0;
  while (done < count) {
    if (windowHolds(f, f.pos)) {
      size_t offset = size_t(f.pos - f.windowStart);
      uint32_t n = std::min<uint32_t>(count - done, f.windowLength - uint32_t(offset));
      std::memcpy(to + done, f.window.get() + offset, n);
      done += n;
      f.pos += n;
      continue;
    }
    uint32_t left = count - done;
    if (left >= kWindow || !f.seekable) {
      // Large reads bypass the window; so do pipes, whose bytes cannot be
      // read again from a window that a seek left behind.
      ssize_t r = readAt(f, to + done, left, f.pos);
      if (r <= 0) break;
      done += uint32_t(r);
      f.pos += r;
      continue;
    }
    if (!f.window) {
      f.window.reset(new (std::nothrow) uint8_t[kWindow]);
      if (!f.window) {
        ssize_t r = readAt(f, to + done, left, f.pos);  // no window: read unbuffered
        if (r <= 0) break;
        done += uint32_t(r);
        f.pos += r;
        continue;
      }
    }
    f.windowLength = 0;
    ssize_t r = readAt(f, f.window.get(), kWindow, f.pos);
    if (r <= 0) break;
    f.windowStart = f.pos;
    f.windowLength = uint32_t(r);
  }
  return done;
}

// Keeps the window in step with bytes just written at [at, at + count).
void refreshWindow(OpenFile& f, const uint8_t* from, uint32_t count, int64_t at) {
  if (!f.windowLength || !count) return;
  int64_t lo = std::max(at, f.windowStart);
  int64_t hi = std::min(at + int64_t(count), f.windowStart + int64_t(f.windowLength));
  if (lo < hi)
    std::memcpy(f.window.get() + (lo - f.windowStart), from + (lo - at), size_t(hi - lo));
}

}  // namespace
}  // namespace pellkern

using namespace pellkern;

extern "C" {

int32_t kernOpenFile(const wchar_t* name, int32_t mode, int32_t) {
  // The permission argument is not used: a created file gets the usual
  // 0666 less the umask, so that it can be opened for writing again.
  if (openFails() || !name) return -1;
  int flags = 0;
  if (!openFlags(mode, flags)) return -1;
  std::string path;
  try {
    if (!toUtf8(name, path) || path.empty()) return -1;
  } catch (const std::bad_alloc&) {
    return -1;
  }
  std::shared_ptr<OpenFile> f;
  try {
    f = std::make_shared<OpenFile>();
  } catch (const std::bad_alloc&) {
    return -1;
  }
  int fd;
  do {
    fd = open(path.c_str(), flags, 0666);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return -1;
  struct stat st;
  countSystemCall();
  if (fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
    close(fd);
    return -1;
  }
  f->fd = fd;
  f->canRead = (flags & O_ACCMODE) != O_WRONLY;
  f->canWrite = (flags & O_ACCMODE) != O_RDONLY;

  Table& t = table();
  std::lock_guard<std::mutex> g(t.lock);
  try {
    size_t slot = 0;
    while (slot < t.slots.size() && t.slots[slot]) ++slot;
    if (slot >= size_t(INT32_MAX)) throw std::bad_alloc();
    if (slot == t.slots.size())
      t.slots.push_back(f);
    else
      t.slots[slot] = f;
    ++t.open;
    return int32_t(slot + 1);
  } catch (const std::bad_alloc&) {
    close(fd);
    return -1;
  }
}

void kernCloseFile(int32_t file) {
  std::shared_ptr<OpenFile> f;
  {
    Table& t = table();
    std::lock_guard<std::mutex> g(t.lock);
    if (file < 1 || size_t(file) > t.slots.size() || !t.slots[size_t(file) - 1]) return;
    f = std::move(t.slots[size_t(file) - 1]);
    --t.open;
  }
  // A call still running on this handle in another thread keeps the record
  // alive; the lock makes the close wait for it.
  std::lock_guard<std::mutex> g(f->lock);
  close(f->fd);
  f->fd = -1;
  f->window.reset();
  f->windowLength = 0;
}

int32_t kernRead(int32_t file, void* buffer, uint32_t count) {
  auto f = find(file);
  if (!f) return -1;
  count = std::min<uint32_t>(count, INT32_MAX);
  uint32_t granted = reserveRead(count);
  std::lock_guard<std::mutex> g(f->lock);
  uint32_t done = 0;
  if (f->fd >= 0 && f->canRead && buffer && granted)
    done = readBuffered(*f, static_cast<uint8_t*>(buffer), granted);
  unreserveRead(granted - done);
  return int32_t(done);
}

int32_t kernWrite(int32_t file, const void* buffer, uint32_t count) {
  auto f = find(file);
  if (!f) return -1;
  std::lock_guard<std::mutex> g(f->lock);
  if (f->fd < 0 || !f->canWrite) return count ? 0 : -1;
  if (count == 0) {
    // Ends the file at the current position.
    countSystemCall();
    if (ftruncate(f->fd, off_t(f->pos)) != 0) return -1;
    if (f->windowStart + int64_t(f->windowLength) > f->pos)
      f->windowLength = f->pos > f->windowStart ? uint32_t(f->pos - f->windowStart) : 0;
    return 0;
  }
  if (!buffer) return 0;
  count = std::min<uint32_t>(count, INT32_MAX);
  uint32_t granted = reserveWrite(count);
  const uint8_t* from = static_cast<const uint8_t*>(buffer);
  uint32_t done = 0;
  // Ends when everything is written or the OS takes nothing more.
  while (done < granted) {
    ssize_t r = writeAt(*f, from + done, granted - done, f->pos + done);
    if (r <= 0) break;
    done += uint32_t(r);
  }
  unreserveWrite(granted - done);
  refreshWindow(*f, from, done, f->pos);
  f->pos += done;
  return int32_t(done);
}

int32_t kernSeek(int32_t file, int32_t offset, int32_t origin) {
  auto f = find(file);
  if (!f) return -1;
  std::lock_guard<std::mutex> g(f->lock);
  if (f->fd < 0) return -1;
  int64_t base;
  switch (origin) {
    case KERN_SEEK_SET:
      base = 0;
      break;
    case KERN_SEEK_CUR:
      base = f->pos;
      break;
    case KERN_SEEK_END: {
      struct stat st;
      countSystemCall();
      if (fstat(f->fd, &st) != 0) return -1;
      base = int64_t(st.st_size);
      break;
    }
    default:
      return -1;
  }
  int64_t to = base + offset;
  if (to < 0 || to > INT32_MAX) return -1;
  if (!f->seekable && to != f->pos) return -1;
  f->pos = to;
  return int32_t(to);
}

int32_t kernOpenFileCount(void) {
  Table& t = table();
  std::lock_guard<std::mutex> g(t.lock);
  return t.open;
}

}  // extern "C"
