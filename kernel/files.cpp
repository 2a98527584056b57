// Kernel file handles over POSIX descriptors, with one buffer per handle
// for reads and writes. Names arrive as wide (UTF-32) strings and are
// converted to UTF-8 here, independently of the process locale. Memory
// accounting and the calling thread's counters live in memory.cpp; this
// module counts its calls there and fails them as the thread's fault
// settings ask.
//
// Handles: handle h is slot h - 1 of a fixed table of record pointers, so
// that finding a handle's record is a bounds check and a load. Opening and
// closing take the table's lock; reads, writes and seeks take none, since
// the host never uses one handle from two threads at once (a close is a
// use too). A handle that is closed, never opened or out of range finds no
// record and the call fails with -1. The lowest free slot is taken first,
// so a closed handle's number comes back with the next open.
//
// The buffer, kBuffer bytes from `bufStart` in the file:
//
//   buf[0 .. bufLength)         the window: the file's bytes as this handle
//                               sees them, pending writes included
//   buf[dirtyLo .. dirtyHi)     the pending writes, one contiguous range
//                               inside the window (empty when equal)
//
// Reading: reads and seeks inside the window cost no system call, so a
// caller may read one byte at a time and hop a few bytes back and forth
// freely. A read that needs bytes outside the window first hands the
// pending writes to the OS, then fills the window again from the
// position; a read of a window's worth or more goes straight to the
// caller's buffer.
//
// Writing: a write that lands inside the window or just after its end,
// fits in the buffer and touches the pending range (or finds none) is
// copied into the buffer and reported written. Any other write first hands
// the pending writes to the OS; it then starts a new pending range (at the
// position, dropping the window when it lies outside), or, when it is a
// window's worth or more, goes straight to the OS and reports exactly what
// the OS took. A 0-count write hands on the pending writes, then ends the
// file at the position. Closing hands on the pending writes too.
//
// Failure: when the OS does not take pending bytes (disk full, I/O error)
// or a direct write comes up short, the handle turns failed for good: the
// pending bytes are dropped with the window, the write that met the
// failure and every later one report 0 bytes, and every later 0-count
// write reports -1. Reads and seeks go on working on the file as it is. A
// caller that checks each write and ends with a checked 0-count write
// therefore always learns of a lost byte; one that only closes does not.
//
// Counting and faults: every call counts itself in the calling thread's
// counters (kern_internal.h), a plain add. The byte limits are held
// against that thread's own totals; while none is armed, the check is one
// compare. The short-read mode caps each read asked of the OS, so that the
// loops below see what a pipe would give them.
//
// Positions are 64-bit inside, but kernSeek reports them as int32: a
// position it cannot represent makes the seek fail.
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <cwchar>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <type_traits>

#include "kern_internal.h"
#include "kernel.h"

static_assert(sizeof(wchar_t) == 4, "names are UTF-32");

namespace pellkern {
namespace {

constexpr uint32_t kBuffer = 64 * 1024;  // buffer per handle, bytes
// The first fill of a window reads this much and each later fill twice the
// last, up to kBuffer: a call that opens a file to read a header and a few
// blocks does not pay for copying 64 KiB, a long walk soon reads whole
// buffers.
constexpr uint32_t kFirstFill = 4 * 1024;
constexpr uint32_t kSlots = 1u << 16;  // handles 1 .. kSlots

struct OpenFile {
  // Read and written by every call on the handle.
  int64_t pos = 0;                 // logical position, bytes from the start, >= 0
  int64_t bufStart = 0;            // file offset of buf[0], >= 0
  uint32_t bufLength = 0;          // window bytes, 0 .. kBuffer
  uint32_t fillSize = kFirstFill;  // bytes the next window fill asks for, .. kBuffer
  uint32_t dirtyLo = 0;            // pending writes: buf[dirtyLo .. dirtyHi),
  uint32_t dirtyHi = 0;            //   dirtyLo <= dirtyHi <= bufLength
  std::unique_ptr<uint8_t[]> buf;  // kBuffer bytes once the first read or write needs it
  int fd = -1;
  bool canRead = false;
  bool canWrite = false;
  bool seekable = true;  // false for pipes and for descriptors that refuse positioned I/O
  bool failed = false;   // the OS refused written bytes; sticky until close
  // The file's length as this handle last learned it (its open, a size
  // asked of the OS, its own writes and cuts since), or -1 when unknown or
  // not a regular file. A 0-count write at this length needs no cut.
  int64_t length = -1;
  // What the open found: the file's identity, type, permissions and owner,
  // for kernSameFile.
  dev_t device = 0;
  ino_t inode = 0;
  mode_t mode = 0;
  uid_t owner = 0;
  gid_t group = 0;
  // The length and times the handle last saw (its open, kernFileStamp):
  // a stamp that differs means the window may hold bytes of the old file.
  int64_t seenLength = -1;
  int64_t seenModified = 0;
  int64_t seenChanged = 0;
};

struct Table {
  std::mutex lock;  // taking and freeing slots
  std::atomic<OpenFile*> slots[kSlots] = {};
  uint32_t used = 0;  // slots at and above this were never taken
  int32_t open = 0;   // records in the table
};

// Constant-initialised and never destroyed, so that hosts and tests may
// close files from static destructors.
static_assert(std::is_trivially_destructible_v<Table>);
constinit Table table;

OpenFile* find(int32_t handle) {
  const uint32_t slot = uint32_t(handle) - 1u;
  if (slot >= kSlots) return nullptr;
  return table.slots[slot].load(std::memory_order_acquire);
}

// The part of `count` that an armed byte limit still lets through, given
// the bytes the thread has moved so far; all of it when none is armed.
uint32_t grant(int64_t limit, int64_t done, uint32_t count) {
  if (limit < 0) return count;
  const int64_t left = limit - done;
  return left <= 0 ? 0 : left < int64_t(count) ? uint32_t(left) : count;
}

// How much of a read of `count` bytes the OS hands on: all, or in the
// short-read mode 1 to n bytes, chosen by a small generator per thread.
size_t osReadSize(size_t count) {
  const uint32_t n = faults.shortReads;
  if (n == 0 || count <= 1) return count;
  uint32_t x = faults.seed;  // xorshift32; never 0
  x ^= x << 13;
  x ^= x >> 17;
  x ^= x << 5;
  faults.seed = x;
  return std::min<size_t>(count, 1 + x % n);
}

// UTF-32 to UTF-8; false for a code point that is no Unicode scalar value
// (a surrogate or above U+10FFFF). The loop ends at the terminating zero.
bool toUtf8(const wchar_t* name, std::string& out) {
  const size_t length = std::wcslen(name);
  // Names in ASCII (the common case) are copied in one pass, without a
  // test of the string's room per character.
  size_t ascii = 0;
  while (ascii < length && uint32_t(name[ascii]) < 0x80) ++ascii;
  out.resize(ascii);
  for (size_t i = 0; i < ascii; ++i) out[i] = char(name[i]);
  if (ascii == length) return true;
  out.reserve(length + 8);
  for (const wchar_t* p = name + ascii; *p; ++p) {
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

// Runs one read or write, positioned at `at` or, once the descriptor is
// known not to be seekable, at its own offset; retried when a signal
// interrupts it.
template <class Positioned, class Plain>
ssize_t transferAt(OpenFile& f, Positioned positioned, Plain plain) {
  for (;;) {
    countSystemCall();
    ssize_t r = f.seekable ? positioned() : plain();
    if (r >= 0) return r;
    if (errno == EINTR) continue;
    if (errno == ESPIPE && f.seekable) {
      f.seekable = false;
      continue;
    }
    return -1;
  }
}

ssize_t readAt(OpenFile& f, void* to, size_t count, int64_t at) {
  count = osReadSize(count);
  return transferAt(
      f, [&] { return pread(f.fd, to, count, off_t(at)); }, [&] { return read(f.fd, to, count); });
}

ssize_t writeAt(OpenFile& f, const void* from, size_t count, int64_t at) {
  return transferAt(
      f, [&] { return pwrite(f.fd, from, count, off_t(at)); },
      [&] { return write(f.fd, from, count); });
}

// Writes `count` bytes at `at`; the bytes the OS took. Ends when all are
// written or the OS takes nothing more.
uint32_t writeAll(OpenFile& f, const uint8_t* from, uint32_t count, int64_t at) {
  uint32_t done = 0;
  while (done < count) {
    ssize_t r = writeAt(f, from + done, count - done, at + done);
    if (r <= 0) break;
    done += uint32_t(r);
  }
  if (done < count || !f.seekable)
    f.length = -1;
  else if (f.length >= 0)
    f.length = std::max(f.length, at + int64_t(done));
  return done;
}

bool ensureBuffer(OpenFile& f) {
  if (!f.buf) f.buf.reset(new (std::nothrow) uint8_t[kBuffer]);
  return f.buf != nullptr;
}

// Hands the pending writes to the OS. When it does not take them all the
// handle turns failed, and the pending bytes go with the window, so that
// later reads see the file as it is.
bool flush(OpenFile& f) {
  if (f.dirtyLo == f.dirtyHi) return true;
  const uint32_t lo = f.dirtyLo, n = f.dirtyHi - f.dirtyLo;
  f.dirtyLo = f.dirtyHi = 0;
  if (writeAll(f, f.buf.get() + lo, n, f.bufStart + lo) == n) return true;
  f.failed = true;
  f.bufLength = 0;
  return false;
}

// Reads what the window cannot give; the loop ends when the count is met,
// at the end of the file or on an error.
uint32_t readSlow(OpenFile& f, uint8_t* to, uint32_t count) {
  uint32_t done = 0;
  // Once a call reads straight to the caller, the rest of it does too: a
  // large read cut short at the end of the file then asks the OS once
  // more for the rest, without filling a window (and allocating it) for
  // bytes that are not there.
  bool direct = false;
  while (done < count) {
    const uint64_t offset = uint64_t(f.pos - f.bufStart);  // huge when before the window
    if (offset < f.bufLength) {
      uint32_t n = std::min<uint32_t>(count - done, f.bufLength - uint32_t(offset));
      std::memcpy(to + done, f.buf.get() + offset, n);
      done += n;
      f.pos += n;
      continue;
    }
    // The bytes lie outside the window: the file must show the pending
    // writes before it is read. A failed flush leaves the file as it is,
    // which is what the read then sees.
    flush(f);
    uint32_t left = count - done;
    if (direct || left >= kBuffer || !f.seekable || !ensureBuffer(f)) {
      direct = true;
      // Large reads bypass the window; so do pipes, whose bytes cannot be
      // read again from a window that a seek left behind, and handles
      // that could not get a buffer.
      ssize_t r = readAt(f, to + done, left, f.pos);
      if (r <= 0) break;
      done += uint32_t(r);
      f.pos += r;
      continue;
    }
    f.bufStart = f.pos;
    f.bufLength = 0;
    const uint32_t want = std::max(f.fillSize, left);
    f.fillSize = std::min(kBuffer, f.fillSize * 2);
    ssize_t r = readAt(f, f.buf.get(), want, f.pos);
    if (r <= 0) break;
    f.bufLength = uint32_t(r);
  }
  return done;
}

uint32_t readBuffered(OpenFile& f, uint8_t* to, uint32_t count) {
  const uint64_t offset = uint64_t(f.pos - f.bufStart);
  if (offset < f.bufLength && f.bufLength - offset >= count) {
    std::memcpy(to, f.buf.get() + offset, count);
    f.pos += count;
    return count;
  }
  return readSlow(f, to, count);
}

// Copies a write into the buffer when it lands inside the window or at
// its end, fits, and touches the pending range (or there is none).
bool place(OpenFile& f, const uint8_t* from, uint32_t count) {
  if (!f.buf || !f.seekable) return false;
  const uint64_t offset = uint64_t(f.pos - f.bufStart);  // huge when before the window
  if (offset > f.bufLength || count > kBuffer - offset) return false;
  const uint32_t lo = uint32_t(offset), hi = lo + count;
  if (f.dirtyLo != f.dirtyHi) {
    if (lo > f.dirtyHi || hi < f.dirtyLo) return false;
    f.dirtyLo = std::min(f.dirtyLo, lo);
    f.dirtyHi = std::max(f.dirtyHi, hi);
  } else {
    f.dirtyLo = lo;
    f.dirtyHi = hi;
  }
  std::memcpy(f.buf.get() + lo, from, count);
  f.bufLength = std::max(f.bufLength, hi);
  f.pos += count;
  return true;
}

// Keeps a clean window in step with bytes just written straight to the
// OS at [at, at + count).
void refreshWindow(OpenFile& f, const uint8_t* from, uint32_t count, int64_t at) {
  if (!f.bufLength || !count) return;
  int64_t lo = std::max(at, f.bufStart);
  int64_t hi = std::min(at + int64_t(count), f.bufStart + int64_t(f.bufLength));
  if (lo < hi) std::memcpy(f.buf.get() + (lo - f.bufStart), from + (lo - at), size_t(hi - lo));
}

// Accepts `count` (> 0) bytes at the position; the bytes reported written.
uint32_t writeBuffered(OpenFile& f, const uint8_t* from, uint32_t count) {
  if (f.failed) return 0;
  if (place(f, from, count)) return count;
  // Elsewhere, or no room left: the pending writes go out first.
  if (!flush(f)) return 0;
  if (count < kBuffer && f.seekable && ensureBuffer(f)) {
    if (!place(f, from, count)) {
      // Outside the window: a new window begins at the position.
      f.bufStart = f.pos;
      f.bufLength = 0;
      place(f, from, count);
    }
    return count;
  }
  const uint32_t done = writeAll(f, from, count, f.pos);
  refreshWindow(f, from, done, f.pos);
  f.pos += done;
  if (done < count) f.failed = true;
  return done;
}

// The 0-count write: hands on the pending writes, then ends the file at
// the position. -1 when that fails or an earlier write was lost.
// When the handle knows the file already ends there, as after an append
// that wrote past the old end, the file is left as it is without a call.
int32_t endFile(OpenFile& f) {
  if (!flush(f) || f.failed) return -1;
  if (countAndFail(faults.counts.truncations, faults.truncateAt)) return -1;
  if (f.length != f.pos) {
    countSystemCall();
    if (ftruncate(f.fd, off_t(f.pos)) != 0) {
      f.length = -1;
      return -1;
    }
    if (f.length >= 0) f.length = f.pos;
  }
  if (f.bufStart + int64_t(f.bufLength) > f.pos)
    f.bufLength = f.pos > f.bufStart ? uint32_t(f.pos - f.bufStart) : 0;
  return 0;
}

// Bytes in the file as this handle sees it, pending writes included; -1
// when the OS cannot say.
[[gnu::noinline]] int64_t fileSize(OpenFile& f) {
  struct stat st;
  if (countAndFail(faults.counts.statCalls, faults.statAt)) return -1;
  countSystemCall();
  if (fstat(f.fd, &st) != 0) return -1;
  int64_t size = int64_t(st.st_size);
  if (S_ISREG(st.st_mode)) f.length = size;
  if (f.dirtyLo != f.dirtyHi) size = std::max(size, f.bufStart + int64_t(f.dirtyHi));
  return size;
}

// Copies a read out of the window; the 1-byte reads of the filter's walk
// need no call to memcpy.
inline void copySmall(uint8_t* to, const uint8_t* from, uint32_t count) {
  if (count == 1)
    *to = *from;
  else
    std::memcpy(to, from, count);
}

// Every read that is not served straight from the window, counted and
// held to an armed limit.
[[gnu::noinline]] int32_t readCounted(OpenFile& f, uint8_t* to, uint32_t count) {
  count = std::min<uint32_t>(count, INT32_MAX);
  KernCounters& c = faults.counts;
  const uint32_t granted = grant(faults.readLimit, c.bytesRead, count);
  uint32_t done = 0;
  if (f.canRead && to && granted) done = readBuffered(f, to, granted);
  ++c.readCalls;
  c.bytesRead += done;
  return int32_t(done);
}

int64_t nanoseconds(const struct timespec& t) {
  return int64_t(t.tv_sec) * 1000000000 + int64_t(t.tv_nsec);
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
  std::unique_ptr<OpenFile> f(new (std::nothrow) OpenFile);
  if (!f) return -1;
  int fd;
  do {
    countSystemCall();
    fd = open(path.c_str(), flags, 0666);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return -1;
  struct stat st;
  bool statFailed = countAndFail(faults.counts.statCalls, faults.statAt);
  if (!statFailed) countSystemCall();
  if (statFailed || fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
    countSystemCall();
    close(fd);
    return -1;
  }
  f->fd = fd;
  f->canRead = (flags & O_ACCMODE) != O_WRONLY;
  f->canWrite = (flags & O_ACCMODE) != O_RDONLY;
  f->seekable = !S_ISFIFO(st.st_mode) && !S_ISSOCK(st.st_mode);
  f->length = S_ISREG(st.st_mode) ? int64_t(st.st_size) : -1;
  f->device = st.st_dev;
  f->inode = st.st_ino;
  f->mode = st.st_mode;
  f->owner = st.st_uid;
  f->group = st.st_gid;
  f->seenLength = int64_t(st.st_size);
  f->seenModified = nanoseconds(st.st_mtim);
  f->seenChanged = nanoseconds(st.st_ctim);

  std::lock_guard<std::mutex> g(table.lock);
  // Ends at the first free slot, or at the first never taken.
  uint32_t slot = 0;
  while (slot < table.used && table.slots[slot].load(std::memory_order_relaxed)) ++slot;
  if (slot == kSlots) {
    countSystemCall();
    close(fd);
    return -1;
  }
  if (slot == table.used) ++table.used;
  table.slots[slot].store(f.release(), std::memory_order_release);
  ++table.open;
  return int32_t(slot + 1);
}

void kernCloseFile(int32_t file) {
  const uint32_t slot = uint32_t(file) - 1u;
  if (slot >= kSlots) return;
  std::unique_ptr<OpenFile> f;
  {
    std::lock_guard<std::mutex> g(table.lock);
    f.reset(table.slots[slot].exchange(nullptr, std::memory_order_acq_rel));
    if (!f) return;
    --table.open;
  }
  // Nobody is left to learn of a failure here; an injected one drops the
  // pending bytes as a refused flush would.
  if (!countAndFail(faults.counts.closeCalls, faults.closeAt)) flush(*f);
  countSystemCall();
  close(f->fd);
}

int32_t kernRead(int32_t file, void* buffer, uint32_t count) {
  OpenFile* f = find(file);
  if (!f) return -1;
  // The common case, bytes already in the window and no limit armed: a
  // few compares and a copy.
  const uint64_t offset = uint64_t(f->pos - f->bufStart);  // huge when before the window
  if (offset < f->bufLength && f->bufLength - offset >= count && buffer && f->canRead &&
      faults.readLimit < 0) {
    copySmall(static_cast<uint8_t*>(buffer), f->buf.get() + offset, count);
    f->pos += count;
    KernCounters& c = faults.counts;
    ++c.readCalls;
    c.bytesRead += count;
    return int32_t(count);
  }
  return readCounted(*f, static_cast<uint8_t*>(buffer), count);
}

int32_t kernWrite(int32_t file, const void* buffer, uint32_t count) {
  OpenFile* f = find(file);
  if (!f) return -1;
  if (!f->canWrite) return count ? 0 : -1;
  if (count == 0) return endFile(*f);
  if (!buffer) return 0;
  count = std::min<uint32_t>(count, INT32_MAX);
  KernCounters& c = faults.counts;
  const uint32_t granted = grant(faults.writeLimit, c.bytesWritten, count);
  uint32_t done = granted ? writeBuffered(*f, static_cast<const uint8_t*>(buffer), granted) : 0;
  ++c.writeCalls;
  c.bytesWritten += done;
  return int32_t(done);
}

int32_t kernSeek(int32_t file, int32_t offset, int32_t origin) {
  OpenFile* f = find(file);
  if (!f) return -1;
  if (countAndFail(faults.counts.seekCalls, faults.seekAt)) return -1;
  int64_t base;
  switch (origin) {
    case KERN_SEEK_SET:
      base = 0;
      break;
    case KERN_SEEK_CUR:
      base = f->pos;
      break;
    case KERN_SEEK_END:
      base = fileSize(*f);
      if (base < 0) return -1;
      break;
    default:
      return -1;
  }
  const int64_t to = base + offset;
  if (to < 0 || to > INT32_MAX) return -1;
  if (!f->seekable && to != f->pos) return -1;
  f->pos = to;
  return int32_t(to);
}

int32_t kernSameFile(int32_t file, const wchar_t* name, int32_t* length) {
  if (length) *length = -1;
  OpenFile* f = find(file);
  if (!f || !name) return -1;
  std::string path;
  try {
    if (!toUtf8(name, path) || path.empty()) return -1;
  } catch (const std::bad_alloc&) {
    return -1;
  }
  if (countAndFail(faults.counts.statCalls, faults.statAt)) return -1;
  struct stat st;
  int r;
  do {
    countSystemCall();
    r = stat(path.c_str(), &st);
  } while (r != 0 && errno == EINTR);
  if (r != 0) return errno == ENOENT || errno == ENOTDIR ? 0 : -1;
  if (st.st_dev != f->device || st.st_ino != f->inode || st.st_mode != f->mode ||
      st.st_uid != f->owner || st.st_gid != f->group)
    return 0;
  // Others may have written the file in place since the window was read:
  // reads from here on ask the OS again. Pending writes go out first.
  if (!flush(*f)) return -1;
  f->bufLength = 0;
  f->length = S_ISREG(st.st_mode) ? int64_t(st.st_size) : -1;
  if (length && f->length >= 0 && f->length <= INT32_MAX) *length = int32_t(f->length);
  return 1;
}

int32_t kernFileStamp(int32_t file, KernFileStamp* stamp) {
  if (stamp) *stamp = KernFileStamp{};
  OpenFile* f = find(file);
  if (!f || !stamp) return -1;
  if (countAndFail(faults.counts.statCalls, faults.statAt)) return -1;
  struct stat st;
  countSystemCall();
  if (fstat(f->fd, &st) != 0) return -1;
  const int64_t size = int64_t(st.st_size);
  const int64_t modified = nanoseconds(st.st_mtim), changed = nanoseconds(st.st_ctim);
  if (size != f->seenLength || modified != f->seenModified || changed != f->seenChanged) {
    // The window may hold bytes the file no longer has.
    if (!flush(*f)) return -1;
    f->bufLength = 0;
    f->seenLength = size;
    f->seenModified = modified;
    f->seenChanged = changed;
  }
  if (S_ISREG(st.st_mode)) f->length = size;
  stamp->device = uint64_t(st.st_dev);
  stamp->inode = uint64_t(st.st_ino);
  stamp->length = S_ISREG(st.st_mode) ? size : -1;
  stamp->modified = modified;
  stamp->changed = changed;
  stamp->links = int64_t(st.st_nlink);
  return 1;
}

int32_t kernOpenFileCount(void) {
  std::lock_guard<std::mutex> g(table.lock);
  return table.open;
}

}  // extern "C"
