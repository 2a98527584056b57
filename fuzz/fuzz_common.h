// What the fuzz targets share: the one file per process that each input
// is written into, the trailing option bytes, the kernel invariants that
// every input must leave intact, and an independent structural walk of a
// GIF byte stream that says what the filter's walker must report for it.
//
// The targets themselves decide what to call; nothing here calls the
// filter except through the kernel's accounting.
#pragma once

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "gif.h"
#include "kernel.h"
#include "kernel_testing.h"

namespace pellfuzz {

// Stops the run so that libFuzzer keeps the input as a finding.
[[noreturn]] inline void fail(const char* what, long long got, long long want) {
  std::fprintf(stderr, "pellgif fuzz: %s: got %lld, want %lld\n", what, got, want);
  std::abort();
}

// One file per process, rewritten for every input: a memfd when the
// system has them (no disk traffic), else a file in /dev/shm or the
// temporary folder. The filter opens it by name like any other file.
class InputFile {
 public:
  static InputFile& get() {
    static InputFile file;
    return file;
  }

  const wchar_t* name() const { return wide_.c_str(); }

  void write(const uint8_t* data, size_t size) {
    if (ftruncate(fd_, 0) != 0) fail("ftruncate input file", errno, 0);
    size_t done = 0;
    while (done < size) {  // ends: every round writes at least one byte or fails
      ssize_t n = pwrite(fd_, data + done, size - done, off_t(done));
      if (n <= 0) fail("write input file", errno, 0);
      done += size_t(n);
    }
  }

  std::vector<uint8_t> read() const {
    struct stat st;
    if (fstat(fd_, &st) != 0) fail("stat input file", errno, 0);
    std::vector<uint8_t> bytes(size_t(st.st_size));
    size_t done = 0;
    while (done < bytes.size()) {  // ends: every round reads a byte or stops
      ssize_t n = pread(fd_, bytes.data() + done, bytes.size() - done, off_t(done));
      if (n <= 0) break;
      done += size_t(n);
    }
    bytes.resize(done);
    return bytes;
  }

 private:
  InputFile() {
    std::string path;
    fd_ = memfd_create("pellgif-fuzz", 0);
    if (fd_ >= 0) {
      path = "/proc/self/fd/" + std::to_string(fd_);
    } else {
      const char* tmp = std::getenv("TMPDIR");
      std::string dir = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : (tmp && *tmp ? tmp : "/tmp");
      path = dir + "/pellgif-fuzz-XXXXXX";
      fd_ = mkstemp(path.data());
      if (fd_ < 0) fail("create input file", errno, 0);
      unlink_ = path;
    }
    wide_.assign(path.begin(), path.end());  // the path is ASCII
  }
  ~InputFile() {
    if (!unlink_.empty()) unlink(unlink_.c_str());
    close(fd_);
  }

  int fd_ = -1;
  std::wstring wide_;
  std::string unlink_;
};

// Trailing bytes of the input, counted from its end: byte(0) is the last
// byte, byte(k) the k-th before it; 0 past the start. Options are XORed
// with the trailer 0x3B where a target wants a well-formed file as it
// stands to run with its plainest options.
struct Trailing {
  const uint8_t* data;
  size_t size;
  uint8_t byte(size_t k) const { return k < size ? data[size - 1 - k] : 0; }
};

// Kernel faults the input asks for, from the fifth to the seventh byte
// before its end (byte(4) to byte(6); the targets' own options take the
// bytes after them): byte(4) & 15 picks the fault, byte(5) and byte(6)
// its number.
//   1  the nth open fails,               n = 1 + (byte(5) & 7)
//   2  reads stop after a byte budget,   byte(5) | byte(6) << 8 bytes
//   3  writes stop after a byte budget,  likewise
//   4  short reads, as from a pipe,      1 to 1 + (byte(5) & 63) bytes a read
//   5  the nth seek fails,               n = 1 + (byte(5) | (byte(6) & 3) << 8)
//   6  the nth 0-count write fails,      n = 1 + (byte(5) & 7)
//   7  the nth size asked of the OS fails, n = 1 + (byte(5) & 7)
//   8  the nth close loses its buffered writes, n = 1 + (byte(5) & 7)
//   other values: none
// Counts start from the moment the plan is armed.
// Short reads must change no result; the others may fail the call with a
// status, but never break a rule that holds for any result.
struct FaultPlan {
  enum Kind { None, Open, ReadLimit, WriteLimit, ShortReads, Seek, Truncate, Stat, Close };
  Kind kind = None;
  int64_t n = 0;

  static FaultPlan from(const Trailing& t) {
    FaultPlan p;
    const uint8_t k = t.byte(4) & 15;
    if (k > Close) return p;
    p.kind = Kind(k);
    const int64_t small = 1 + (t.byte(5) & 7);
    const int64_t budget = int64_t(t.byte(5)) | int64_t(t.byte(6)) << 8;
    switch (p.kind) {
      case ReadLimit:
      case WriteLimit:
        p.n = budget;
        break;
      case ShortReads:
        p.n = 1 + (t.byte(5) & 63);
        break;
      case Seek:
        p.n = 1 + (budget & 0x3FF);
        break;
      default:
        p.n = small;
        break;
    }
    return p;
  }

  // Whether results may differ from a run without the fault.
  bool changesResults() const { return kind != None && kind != ShortReads; }

  // Arms the fault for the calling thread, counting from now.
  void arm() const {
    const KernCounters c = kernCounters();
    switch (kind) {
      case None:
        break;
      case Open:
        kernFaultOpen(c.opens + n);
        break;
      case ReadLimit:
        kernFaultReadLimit(c.bytesRead + n);
        break;
      case WriteLimit:
        kernFaultWriteLimit(c.bytesWritten + n);
        break;
      case ShortReads:
        kernFaultShortReads(int32_t(n));
        break;
      case Seek:
        kernFaultSeek(c.seekCalls + n);
        break;
      case Truncate:
        kernFaultTruncate(c.truncations + n);
        break;
      case Stat:
        kernFaultStat(c.statCalls + n);
        break;
      case Close:
        kernFaultClose(c.closeCalls + n);
        break;
    }
  }
};

// Kernel resources held before an input: the filter must give every one
// of them back, whatever the input, unless a host keeps a state in a
// context (the targets free those before they check).
struct Baseline {
  int32_t live = kernLiveCount(nullptr, 0);
  int32_t files = kernOpenFileCount();

  void check(const char* where) const {
    int32_t nowLive = kernLiveCount(nullptr, 0);
    if (nowLive != live) {
      std::fprintf(stderr, "pellgif fuzz: after %s: %d kernel allocations left\n", where,
                   nowLive - live);
      fail("live kernel allocations", nowLive, live);
    }
    int32_t nowFiles = kernOpenFileCount();
    if (nowFiles != files) {
      std::fprintf(stderr, "pellgif fuzz: after %s: %d files left open\n", where, nowFiles - files);
      fail("open kernel files", nowFiles, files);
    }
  }
};

inline constexpr int32_t kPageCountLimit = 32767;  // a count walk stops there

// What a strict page count over a byte stream must give: the status of
// the walk (GIF_OK, GIF_E_READ or GIF_E_FORMAT) and the pages (images and
// Plain Text Extensions) met before the end of the stream. Written from
// the stream layout alone, so that it checks the filter's walker rather
// than repeating it.
struct Scan {
  int32_t status = GIF_OK;
  int32_t pages = 0;
  bool ended = false;  // a trailer (or the 0x00 taken for one) was met

  // Walks to a trailer: described by a strict count, or holding no page.
  bool wellFormed() const { return ended || (status == GIF_OK && pages >= kPageCountLimit); }
};

inline Scan scanStream(const std::vector<uint8_t>& b) {
  const size_t n = b.size();
  size_t pos = 0;
  auto fits = [&](size_t count) { return pos <= n && count <= n - pos; };
  // Passes over sub-blocks through the terminator; false when a size byte
  // cannot be read. Ends: every round consumes a size byte.
  auto skipSubBlocks = [&]() {
    for (;;) {
      if (!fits(1)) return false;
      uint8_t size = b[pos++];
      if (size == 0) return true;
      pos += size;  // may pass the end: the next size byte then fails
    }
  };
  Scan scan;
  if (n < 13) return {GIF_E_READ, 0};
  if (std::memcmp(b.data(), "GIF", 3) != 0) return {GIF_E_FORMAT, 0};
  pos = 13;
  if (b[10] & 0x80) {
    size_t table = size_t(3) << ((b[10] & 7) + 1);
    if (!fits(table)) return {GIF_E_READ, 0};
    pos += table;
  }
  // Ends: every round consumes an introducer and moves on, or returns.
  for (;;) {
    if (!fits(1)) return {GIF_E_READ, scan.pages};
    uint8_t introducer = b[pos++];
    if (introducer == 0x3B || introducer == 0x00) {
      scan.status = scan.pages == 0 ? GIF_E_FORMAT : GIF_OK;
      scan.ended = true;
      return scan;
    }
    if (introducer == 0x2C) {
      if (!fits(9)) return {GIF_E_READ, scan.pages};
      uint8_t flags = b[pos + 8];
      pos += 9;
      if (++scan.pages >= kPageCountLimit) return scan;
      if (flags & 0x80) pos += size_t(3) << ((flags & 7) + 1);
      pos += 1;  // minimum code size
      if (!skipSubBlocks()) return {GIF_E_READ, scan.pages};
      continue;
    }
    if (introducer != 0x21) return {GIF_E_FORMAT, scan.pages};
    if (!fits(1)) return {GIF_E_READ, scan.pages};
    uint8_t label = b[pos++];
    if (label == 0x01) {  // Plain Text: a page of its own
      if (!fits(1)) return {GIF_E_READ, scan.pages};
      if (b[pos] != 12) return {GIF_E_FORMAT, scan.pages};
      if (!fits(13)) return {GIF_E_READ, scan.pages};
      pos += 13;
      if (++scan.pages >= kPageCountLimit) return scan;
    } else if (label == 0xFF) {  // Application, maybe the looping block
      if (!fits(1)) return {GIF_E_READ, scan.pages};
      uint8_t size = b[pos++];
      if (size > 11) return {GIF_E_FORMAT, scan.pages};
      if (size == 0) continue;  // the terminator: the block ends here
      if (!fits(size)) return {GIF_E_READ, scan.pages};
      bool looping = size == 11 && std::memcmp(&b[pos], "NETSCAPE2.0", 11) == 0;
      pos += size;
      if (looping) {
        if (!fits(1)) return {GIF_E_READ, scan.pages};
        if (b[pos] != 3) return {GIF_E_FORMAT, scan.pages};
        if (!fits(4)) return {GIF_E_READ, scan.pages};
        pos += 4;
      }
    }
    if (!skipSubBlocks()) return {GIF_E_READ, scan.pages};
  }
}

// A page count through fltInfo on `file`, strict (no tolerant flag):
// the status, with the total in `pages` on success. Frees what it keeps.
inline Scan countWithFilter(const wchar_t* name) {
  Scan result{GIF_E_OPEN, 0};
  int32_t file = kernOpenFile(name, KERN_OPEN_READ, KERN_PERM_READ);
  if (file == -1) return result;
  FileInfoRecord info{};
  FileOptions options{};
  options.pageNumber = 1;
  FileContext context{};
  context.flags = GIF_CONTEXT_COUNT_PAGES;
  context.pageNumber = 1;
  InfoRequest request{file, &info, &context, &options};
  result.status = fltInfo(&request);
  if (result.status == GIF_OK) result.pages = info.totalPages;
  if (context.filterData) fltFreeData(context.filterData, 0);
  kernCloseFile(file);
  return result;
}

}  // namespace pellfuzz
