// Tests of the kernel layer: file modes and names, buffered reads, seeks and
// writes against a model of the file, short writes, system call counts,
// fault injection, per-location accounting, bitmap storage and row helpers.
#include "kernel.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "kernel_testing.h"
#include "test_util.h"

namespace pellgif::test {
namespace {

constexpr char kHere[] = "tests/filter/kernel_test.cpp";

// Closes a kernel handle at the end of a scope.
struct Handle {
  int32_t h;
  explicit Handle(int32_t handle) : h(handle) {}
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() {
    if (h != -1) kernCloseFile(h);
  }
  void close() {
    if (h != -1) kernCloseFile(h);
    h = -1;
  }
};

std::vector<uint8_t> pattern(size_t n, uint32_t seed = 7) {
  std::mt19937 rng(seed);
  std::vector<uint8_t> v(n);
  for (auto& b : v) b = uint8_t(rng());
  return v;
}

int32_t openRead(const TempFile& f) {
  return kernOpenFile(f.name(), KERN_OPEN_READ, KERN_PERM_READ);
}
int32_t openReadWrite(const std::wstring& name) {
  return kernOpenFile(name.c_str(), KERN_OPEN_READWRITE, KERN_PERM_WRITE);
}
int32_t openCreate(const std::wstring& name) {
  return kernOpenFile(name.c_str(), KERN_OPEN_CREATE, KERN_PERM_READ);
}

// ---- Files -------------------------------------------------------------

TEST(KernelFiles, ModesDoWhatTheFilterReliesOn) {
  const std::vector<uint8_t> bytes = {'G', 'I', 'F', '8', '9', 'a'};
  TempFile f(bytes);

  {  // Read-only: reads work, writes and truncation are refused.
    Handle h(openRead(f));
    ASSERT_NE(h.h, -1);
    uint8_t b[6];
    EXPECT_EQ(kernRead(h.h, b, 6), 6);
    EXPECT_EQ(kernWrite(h.h, "xy", 2), 0);
    EXPECT_EQ(kernSeek(h.h, 0, KERN_SEEK_SET), 0);
    EXPECT_EQ(kernWrite(h.h, nullptr, 0), -1);
  }
  EXPECT_EQ(f.read(), bytes);

  {  // Read-write needs the file; it keeps the bytes it does not overwrite.
    std::wstring missing = f.wide() + L".missing";
    EXPECT_EQ(openReadWrite(missing), -1);
    EXPECT_FALSE(std::filesystem::exists(f.path().string() + ".missing"));
    Handle h(openReadWrite(f.wide()));
    ASSERT_NE(h.h, -1);
    EXPECT_EQ(kernSeek(h.h, 3, KERN_SEEK_SET), 3);
    EXPECT_EQ(kernWrite(h.h, "87a", 3), 3);
  }
  EXPECT_EQ(f.read(), (std::vector<uint8_t>{'G', 'I', 'F', '8', '7', 'a'}));

  {  // Create keeps an existing file's bytes and length.
    Handle h(openCreate(f.wide()));
    ASSERT_NE(h.h, -1);
    EXPECT_EQ(kernSeek(h.h, 0, KERN_SEEK_END), 6);
  }
  EXPECT_EQ(f.read().size(), 6u);

  {  // Create makes a missing file, readable and writable.
    std::wstring fresh = f.wide() + L".new";
    Handle h(openCreate(fresh));
    ASSERT_NE(h.h, -1);
    EXPECT_EQ(kernWrite(h.h, "abc", 3), 3);
    EXPECT_EQ(kernSeek(h.h, 0, KERN_SEEK_SET), 0);
    char back[3];
    EXPECT_EQ(kernRead(h.h, back, 3), 3);
    EXPECT_EQ(std::string(back, 3), "abc");
  }

  // Folders, unknown modes and handles that are not open.
  std::wstring folder = widen(f.path().parent_path().string());
  EXPECT_EQ(kernOpenFile(folder.c_str(), KERN_OPEN_READ, KERN_PERM_READ), -1);
  EXPECT_EQ(kernOpenFile(f.name(), 0x40000, KERN_PERM_READ), -1);
  EXPECT_EQ(kernOpenFile(L"", KERN_OPEN_READ, KERN_PERM_READ), -1);
  EXPECT_EQ(kernOpenFile(nullptr, KERN_OPEN_READ, KERN_PERM_READ), -1);
  for (int32_t bad : {12345, 0, -1, INT32_MIN, INT32_MAX, 1 << 16, (1 << 16) + 1}) {
    SCOPED_TRACE(bad);
    uint8_t b;
    EXPECT_EQ(kernRead(bad, &b, 1), -1);
    EXPECT_EQ(kernWrite(bad, &b, 1), -1);
    EXPECT_EQ(kernWrite(bad, nullptr, 0), -1);
    EXPECT_EQ(kernSeek(bad, 0, KERN_SEEK_CUR), -1);
    kernCloseFile(bad);
  }
}

TEST(KernelFiles, NamesAreUtf8WhateverTheLocale) {
  TempFile dir;
  const auto folder = dir.path().parent_path();
  struct Case {
    const char* utf8;
    std::wstring wide;
  } cases[] = {
      {"caf\xC3\xA9.gif", L"caf\u00E9.gif"},
      {"\xE6\x97\xA5\xE6\x9C\xAC.gif", L"\u65E5\u672C.gif"},
      {"film\xF0\x9F\x8E\x9E.gif", std::wstring(L"film") + wchar_t(0x1F39E) + L".gif"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.utf8);
    std::wstring name = widen(folder.string() + "/") + c.wide;
    {
      Handle h(openCreate(name));
      ASSERT_NE(h.h, -1);
      EXPECT_EQ(kernWrite(h.h, "x", 1), 1);
    }
    EXPECT_TRUE(std::filesystem::exists(folder / c.utf8));
    Handle h(kernOpenFile(name.c_str(), KERN_OPEN_READ, KERN_PERM_READ));
    EXPECT_NE(h.h, -1);
  }
  // Code points that are no Unicode scalar values fail the open.
  for (wchar_t bad : {wchar_t(0xD800), wchar_t(0xDFFF), wchar_t(0x110000)}) {
    SCOPED_TRACE(uint32_t(bad));
    std::wstring name = widen(folder.string() + "/x") + bad;
    EXPECT_EQ(openCreate(name), -1);
  }
}

// Random reads, writes, seeks and truncations on one handle, checked
// against a byte vector that models the file. Sizes cross the buffer both
// ways; writes land inside, beside and away from the bytes still pending,
// and reads follow them within and across the buffer, so that pending
// bytes must show in reads, in the length and, after the close, in the
// file.
TEST(KernelFiles, InterleavedIoMatchesAModelOfTheFile) {
  // Also with the OS handing on reads in small pieces, as a pipe does:
  // the kernel's reads must still come back whole.
  for (int32_t shortReads : {0, 61, 5000}) {
    SCOPED_TRACE("short reads of up to " + std::to_string(shortReads));
    FaultScope scope;
    kernFaultShortReads(shortReads);
    std::vector<uint8_t> model = pattern(200000);
    TempFile f(model);
    Handle h(openReadWrite(f.wide()));
    ASSERT_NE(h.h, -1);
    std::mt19937 rng(1234);
    int64_t pos = 0;
    auto size = [&] { return int64_t(model.size()); };
    auto length = [&]() -> uint32_t {
      switch (rng() % 10) {
        case 0:
          return 70000 + rng() % 70000;  // beyond the buffer
        case 1:
          return 65536 - 4 + rng() % 8;  // about the buffer's size
        case 2:
          return 1;
        default:
          return 1 + rng() % 600;
      }
    };
    auto write = [&](uint32_t n, uint32_t seed) {
      std::vector<uint8_t> bytes = pattern(n, seed);
      ASSERT_EQ(kernWrite(h.h, bytes.data(), n), int32_t(n));
      if (pos + n > size()) model.resize(size_t(pos + n), 0);
      std::copy(bytes.begin(), bytes.end(), model.begin() + pos);
      pos += n;
    };
    std::vector<uint8_t> buffer;
    for (int step = 0; step < 6000; ++step) {
      SCOPED_TRACE("step " + std::to_string(step));
      switch (rng() % 12) {
        case 0:
        case 1:
        case 2:
        case 3: {  // read
          uint32_t n = length();
          buffer.assign(n, 0xEE);
          int64_t want = std::clamp<int64_t>(size() - pos, 0, n);
          ASSERT_EQ(kernRead(h.h, buffer.data(), n), want);
          ASSERT_TRUE(std::equal(buffer.begin(), buffer.begin() + want, model.begin() + pos));
          pos += want;
          break;
        }
        case 4:
        case 5:  // write, possibly past the end
          write(length(), uint32_t(step));
          break;
        case 6: {  // short hop back or forth, the pattern of the readers
          int32_t off = int32_t(rng() % 64) - 40;
          int64_t want = pos + off < 0 ? -1 : pos + off;
          ASSERT_EQ(kernSeek(h.h, off, KERN_SEEK_CUR), want);
          if (want >= 0) pos = want;
          break;
        }
        case 7: {  // anywhere, up to a little past the end
          int32_t to = int32_t(rng() % uint32_t(size() + 100));
          ASSERT_EQ(kernSeek(h.h, to, KERN_SEEK_SET), to);
          pos = to;
          break;
        }
        case 8: {  // from the end
          int32_t off = -int32_t(rng() % 5000);
          int64_t want = size() + off < 0 ? -1 : size() + off;
          ASSERT_EQ(kernSeek(h.h, off, KERN_SEEK_END), want);
          if (want >= 0) pos = want;
          break;
        }
        case 9: {  // truncate now and then, at the position
          if (rng() % 8) break;
          ASSERT_EQ(kernWrite(h.h, nullptr, 0), 0);
          model.resize(size_t(pos), 0);
          break;
        }
        case 10: {  // the encoder's run: a length byte, then its block
          for (int k = int(rng() % 40); k > 0; --k) {
            write(1, uint32_t(step * 64 + k));
            write(1 + rng() % 254, uint32_t(step * 64 + k + 1000));
          }
          break;
        }
        case 11: {  // step back into (or just before) what was written, and write or read there
          int32_t back = int32_t(std::min<int64_t>(pos, 1 + rng() % 700));
          ASSERT_EQ(kernSeek(h.h, -back, KERN_SEEK_CUR), pos - back);
          pos -= back;
          if (rng() % 2) {
            write(1 + rng() % 900, uint32_t(step + 7));
          } else {
            uint32_t n = 1 + rng() % 900;
            buffer.assign(n, 0xEE);
            int64_t want = std::clamp<int64_t>(size() - pos, 0, n);
            ASSERT_EQ(kernRead(h.h, buffer.data(), n), want);
            ASSERT_TRUE(std::equal(buffer.begin(), buffer.begin() + want, model.begin() + pos));
            pos += want;
          }
          break;
        }
      }
      if (HasFatalFailure()) return;  // a write in the helper failed
      ASSERT_EQ(kernSeek(h.h, 0, KERN_SEEK_CUR), pos);
    }
    h.close();
    EXPECT_EQ(f.read(), model);
  }
}

TEST(KernelFiles, ScriptedEditsGiveTheExpectedBytes) {
  TempFile f({'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h'});
  Handle h(openReadWrite(f.wide()));
  ASSERT_NE(h.h, -1);
  char b[4];
  EXPECT_EQ(kernRead(h.h, b, 2), 2);      // at 2
  EXPECT_EQ(kernWrite(h.h, "XY", 2), 2);  // read then write: cd -> XY
  EXPECT_EQ(kernRead(h.h, b, 1), 1);      // write then read sees the file
  EXPECT_EQ(b[0], 'e');
  EXPECT_EQ(kernSeek(h.h, -4, KERN_SEEK_CUR), 1);
  EXPECT_EQ(kernRead(h.h, b, 4), 4);  // the window shows the overwrite
  EXPECT_EQ(std::string(b, 4), "bXYe");
  EXPECT_EQ(kernSeek(h.h, 6, KERN_SEEK_SET), 6);
  EXPECT_EQ(kernWrite(h.h, nullptr, 0), 0);  // cut after "abXYef"
  EXPECT_EQ(kernRead(h.h, b, 4), 0);
  EXPECT_EQ(kernSeek(h.h, 3, KERN_SEEK_END), 9);
  EXPECT_EQ(kernWrite(h.h, "Z", 1), 1);  // past the end: a zero gap
  EXPECT_EQ(kernSeek(h.h, -1, KERN_SEEK_SET), -1);
  EXPECT_EQ(kernSeek(h.h, 0, KERN_SEEK_CUR), 10);  // a failed seek keeps the position
  EXPECT_EQ(kernSeek(h.h, 0, 7), -1);
  h.close();
  EXPECT_EQ(f.read(), (std::vector<uint8_t>{'a', 'b', 'X', 'Y', 'e', 'f', 0, 0, 0, 'Z'}));
}

// A device that takes no byte: small writes are buffered and accepted;
// the failure shows at the first call that must hand them on, and stays.
TEST(KernelFiles, AFullDeviceFailsEveryWriteOnceBytesAreRefused) {
  if (access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no /dev/full";
  const std::vector<uint8_t> data(200000, 1);
  auto open = [] { return kernOpenFile(L"/dev/full", KERN_OPEN_READWRITE, KERN_PERM_WRITE); };
  {  // The 0-count write that ends the work reports the loss.
    Handle h(open());
    ASSERT_NE(h.h, -1);
    EXPECT_EQ(kernWrite(h.h, data.data(), 100), 100);
    EXPECT_EQ(kernWrite(h.h, data.data(), 1), 1);
    EXPECT_EQ(kernWrite(h.h, nullptr, 0), -1);
    EXPECT_EQ(kernWrite(h.h, data.data(), 1), 0);
    EXPECT_EQ(kernWrite(h.h, nullptr, 0), -1);
    uint8_t b[4] = {9, 9, 9, 9};  // reads go on: the device reads as zeros
    EXPECT_EQ(kernRead(h.h, b, 4), 4);
    EXPECT_EQ(std::vector<uint8_t>(b, b + 4), std::vector<uint8_t>(4, 0));
  }
  {  // A write elsewhere must hand on the pending bytes first: it reports 0.
    Handle h(open());
    ASSERT_NE(h.h, -1);
    EXPECT_EQ(kernWrite(h.h, data.data(), 10), 10);
    EXPECT_EQ(kernSeek(h.h, 100000, KERN_SEEK_SET), 100000);
    EXPECT_EQ(kernWrite(h.h, data.data(), 10), 0);
    EXPECT_EQ(kernWrite(h.h, data.data(), 10), 0);
    EXPECT_EQ(kernWrite(h.h, nullptr, 0), -1);
  }
  {  // A write larger than the buffer reports the shortfall at once.
    Handle h(open());
    ASSERT_NE(h.h, -1);
    EXPECT_LT(kernWrite(h.h, data.data(), uint32_t(data.size())), int32_t(data.size()));
    EXPECT_EQ(kernWrite(h.h, data.data(), 1), 0);
    EXPECT_EQ(kernWrite(h.h, nullptr, 0), -1);
  }
}

// Many small writes cost a few system calls, reads see the bytes still
// pending, and a close without a 0-count write still hands every byte on.
TEST(KernelFiles, SmallWritesAreBufferedAndKeptByTheClose) {
  TempFile f(pattern(100));
  std::vector<uint8_t> model = pattern(100);
  Handle h(openReadWrite(f.wide()));
  ASSERT_NE(h.h, -1);
  FaultScope scope;
  std::mt19937 rng(5);
  int64_t written = 0;
  ASSERT_EQ(kernSeek(h.h, 50, KERN_SEEK_SET), 50);
  model.resize(50);
  for (int i = 0; i < 10000; ++i) {
    const uint32_t n = 1 + rng() % 5;
    const auto bytes = pattern(n, uint32_t(i));
    ASSERT_EQ(kernWrite(h.h, bytes.data(), n), int32_t(n));
    model.insert(model.end(), bytes.begin(), bytes.end());
    written += n;
  }
  KernCounters c = kernCounters();
  EXPECT_LE(c.systemCalls, 2);
  EXPECT_EQ(c.writeCalls, 10000);
  EXPECT_EQ(c.bytesWritten, written);

  EXPECT_EQ(kernSeek(h.h, 0, KERN_SEEK_END), int32_t(model.size()));
  std::vector<uint8_t> back(model.size());
  EXPECT_EQ(kernSeek(h.h, 40, KERN_SEEK_SET), 40);
  EXPECT_EQ(kernRead(h.h, back.data(), 20), 20);  // old bytes, then pending ones
  EXPECT_TRUE(std::equal(back.begin(), back.begin() + 20, model.begin() + 40));
  // A write in front of the pending range, then the close.
  EXPECT_EQ(kernSeek(h.h, 10, KERN_SEEK_SET), 10);
  EXPECT_EQ(kernWrite(h.h, "front", 5), 5);
  std::copy_n("front", 5, model.begin() + 10);
  h.close();
  EXPECT_EQ(f.read(), model);
}

TEST(KernelFiles, SmallReadsAndHopsCostFewSystemCalls) {
  TempFile f(pattern(5000));
  Handle h(openRead(f));
  ASSERT_NE(h.h, -1);
  FaultScope scope;
  uint8_t b;
  for (int i = 0; i < 1000; ++i) {
    ASSERT_EQ(kernRead(h.h, &b, 1), 1);
    if (i % 10 == 9) {
      ASSERT_GE(kernSeek(h.h, -3, KERN_SEEK_CUR), 0);
    }
  }
  KernCounters c = kernCounters();
  EXPECT_LE(c.systemCalls, 2);
  EXPECT_EQ(c.readCalls, 1000);
  EXPECT_EQ(c.bytesRead, 1000);
}

// kernSameFile tells a handle's file from another one under the same
// name, gives the length as it stands, and makes later reads see bytes
// others wrote in place.
TEST(KernelFiles, SameFileTellsTheOpenFileFromOneReplacingIt) {
  struct Change {
    const char* name;
    std::function<void(const TempFile&)> apply;
    int32_t same;
  };
  const Change changes[] = {
      {"none", [](const TempFile&) {}, 1},
      {"written in place", [](const TempFile& f) { f.write(pattern(40)); }, 1},
      {"renamed over",
       [](const TempFile& f) {
         const auto moved = f.path().string() + ".new";
         TempFile other(pattern(100), "other.gif");
         std::filesystem::copy_file(other.path(), moved);
         std::filesystem::rename(moved, f.path());
       },
       0},
      {"deleted", [](const TempFile& f) { std::filesystem::remove(f.path()); }, 0},
      {"made read-only",
       [](const TempFile& f) {
         std::filesystem::permissions(f.path(), std::filesystem::perms::owner_write,
                                      std::filesystem::perm_options::remove);
       },
       0},
  };
  for (const Change& change : changes) {
    SCOPED_TRACE(change.name);
    TempFile f(pattern(100));
    Handle h(openReadWrite(f.wide()));
    ASSERT_NE(h.h, -1);
    uint8_t first = 0;
    ASSERT_EQ(kernRead(h.h, &first, 1), 1);  // the window now holds the old bytes
    change.apply(f);
    FaultScope scope;
    int32_t length = 7;
    EXPECT_EQ(kernSameFile(h.h, f.name(), &length), change.same);
    EXPECT_EQ(kernCounters().systemCalls, 1);
    if (change.same != 1) {
      EXPECT_EQ(length, -1);
      continue;
    }
    const std::vector<uint8_t> now = f.read();
    EXPECT_EQ(length, int32_t(now.size()));
    std::vector<uint8_t> seen(now.size());
    ASSERT_EQ(kernSeek(h.h, 0, KERN_SEEK_SET), 0);
    ASSERT_EQ(kernRead(h.h, seen.data(), uint32_t(seen.size())), int32_t(seen.size()));
    EXPECT_EQ(seen, now);
  }
  // Pending writes reach the file before the window goes.
  TempFile f(pattern(10));
  Handle h(openReadWrite(f.wide()));
  EXPECT_EQ(kernWrite(h.h, "ab", 2), 2);
  EXPECT_EQ(kernSameFile(h.h, f.name(), nullptr), 1);
  EXPECT_EQ(f.read()[1], 'b');
  // A handle that is not open, a null name, and a failed stat.
  EXPECT_EQ(kernSameFile(0, f.name(), nullptr), -1);
  EXPECT_EQ(kernSameFile(h.h, nullptr, nullptr), -1);
  FaultScope scope;
  kernFaultStat(1);
  EXPECT_EQ(kernSameFile(h.h, f.name(), nullptr), -1);
}

// A 0-count write where the handle knows the file already ends costs no
// call to the OS; one short of the end still cuts.
TEST(KernelFiles, EndingAFileWhereItEndsNeedsNoCut) {
  TempFile f(pattern(10));
  Handle h(openReadWrite(f.wide()));
  ASSERT_NE(h.h, -1);
  FaultScope scope;
  ASSERT_EQ(kernSeek(h.h, 0, KERN_SEEK_END), 10);
  EXPECT_EQ(kernWrite(h.h, "abc", 3), 3);
  EXPECT_EQ(kernWrite(h.h, nullptr, 0), 0);
  EXPECT_EQ(kernCounters().systemCalls, 2);  // the size and the write
  EXPECT_EQ(f.read().size(), 13u);
  ASSERT_EQ(kernSeek(h.h, 5, KERN_SEEK_SET), 5);
  EXPECT_EQ(kernWrite(h.h, nullptr, 0), 0);
  EXPECT_EQ(f.read(), std::vector<uint8_t>(pattern(5)));
  EXPECT_EQ(kernCounters().truncations, 2);
}

TEST(KernelFiles, HandlesAreReusedAndCounted) {
  TempFile f(pattern(10));
  int32_t before = kernOpenFileCount();
  int32_t a = openRead(f), b = openRead(f);
  ASSERT_NE(a, -1);
  ASSERT_NE(b, -1);
  EXPECT_NE(a, b);
  EXPECT_EQ(kernOpenFileCount(), before + 2);
  kernCloseFile(a);
  kernCloseFile(a);  // a second close of the same handle does nothing
  EXPECT_EQ(kernOpenFileCount(), before + 1);
  uint8_t byte;
  EXPECT_EQ(kernRead(a, &byte, 1), -1);  // a closed handle is refused
  EXPECT_EQ(kernSeek(a, 0, KERN_SEEK_CUR), -1);
  int32_t c = openRead(f);
  EXPECT_EQ(c, a);
  kernCloseFile(b);
  kernCloseFile(c);
  EXPECT_EQ(kernOpenFileCount(), before);
}

// Each thread rewrites its own file in small writes and reads it back; each
// counts its own calls, and none reach the thread that started them.
TEST(KernelFiles, ThreadsOnDifferentFilesKeepTheirOwnBytes) {
  constexpr int kThreads = 4;
  constexpr int kRounds = 20;
  constexpr size_t kBytes = 20000;
  std::vector<std::unique_ptr<TempFile>> files;
  for (int t = 0; t < kThreads; ++t)
    files.push_back(std::make_unique<TempFile>(pattern(kBytes, t)));
  FaultScope scope;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      if (kernCounters().opens != 0) ++failures;  // a new thread starts from 0
      for (int round = 0; round < kRounds; ++round) {
        const auto want = pattern(kBytes, uint32_t(t * 100 + round));
        Handle h(openReadWrite(files[size_t(t)]->wide()));
        for (size_t i = 0; i < kBytes; i += 100)
          if (kernWrite(h.h, want.data() + i, 100) != 100) ++failures;
        if (kernSeek(h.h, 0, KERN_SEEK_SET) != 0) ++failures;
        std::vector<uint8_t> got(kBytes);
        for (size_t i = 0; i < got.size(); i += 100)
          if (kernRead(h.h, got.data() + i, 100) != 100) ++failures;
        if (got != want) ++failures;
        void* p = kernAlloc(64, 1, kHere, 1000 + t);
        kernFree(p, kHere, 0);
      }
      const KernCounters c = kernCounters();
      if (c.bytesRead != int64_t(kRounds * kBytes) || c.bytesWritten != int64_t(kRounds * kBytes) ||
          c.readCalls != int64_t(kRounds * kBytes / 100) || c.opens != kRounds ||
          c.allocations < kRounds)
        ++failures;
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_EQ(kernLiveCount(kHere, 1000 + t), 0);
    EXPECT_EQ(files[size_t(t)]->read(), pattern(kBytes, uint32_t(t * 100 + kRounds - 1)));
  }
  const KernCounters c = kernCounters();
  EXPECT_EQ(c.bytesRead + c.bytesWritten + c.opens + c.allocations, 0);
}

// ---- Fault injection -------------------------------------------------------

TEST(KernelFaults, EachKnobFailsWhatItNames) {
  FaultScope scope;
  {  // The nth allocation fails, counted over every allocating call.
    kernFaultAllocation(3);
    void* a = kernAlloc(8, 1, kHere, __LINE__);
    KernObject bm = kernCreateBitmap(8, 8, 1, 1, nullptr, kHere, __LINE__);
    void* c = kernAllocBlock(1, 8, kHere, __LINE__);
    void* d = kernAllocLarge(8, 1, kHere, __LINE__);
    EXPECT_NE(a, nullptr);
    EXPECT_NE(bm, nullptr);
    EXPECT_EQ(c, nullptr);
    EXPECT_NE(d, nullptr);
    EXPECT_EQ(kernCounters().allocations, 4);
    kernFree(a, kHere, __LINE__);
    kernFree(d, kHere, __LINE__);
    kernDeleteObject(bm, kHere, __LINE__);
  }
  kernFaultReset();
  {  // Bitmap storage, fonts and contexts are allocations too.
    BitmapRecord r{};
    r.height = 2;
    r.bytesPerLine = 4;
    kernFaultAllocation(1);
    EXPECT_EQ(kernAllocBitmapData(&r, 1, kHere, __LINE__), -1);
    EXPECT_EQ(r.pixels, nullptr);
    kernFaultReset();
    kernFaultAllocation(2);
    KernObject font =
        kernCreateFont(8, 4, 0, 0, 400, 0, 0, 0, 255, 0, 0, 0, 1, nullptr, kHere, __LINE__);
    KernContext dc = kernCreateDC("DISPLAY", nullptr, nullptr, nullptr, kHere, __LINE__);
    EXPECT_NE(font, nullptr);
    EXPECT_EQ(dc, nullptr);
    kernDeleteObject(font, kHere, __LINE__);
  }
  kernFaultReset();
  TempFile f(pattern(100));
  {  // The nth open fails.
    kernFaultOpen(2);
    Handle a(openRead(f)), b(openRead(f)), c(openRead(f));
    EXPECT_NE(a.h, -1);
    EXPECT_EQ(b.h, -1);
    EXPECT_NE(c.h, -1);
    EXPECT_EQ(kernCounters().opens, 3);
  }
  kernFaultReset();
  {  // Reads come up short after the limit, and stay short.
    kernFaultReadLimit(10);
    Handle h(openRead(f));
    uint8_t b[8];
    EXPECT_EQ(kernRead(h.h, b, 8), 8);
    EXPECT_EQ(kernRead(h.h, b, 8), 2);
    EXPECT_EQ(kernRead(h.h, b, 8), 0);
    EXPECT_EQ(kernSeek(h.h, 0, KERN_SEEK_CUR), 10);
    kernFaultReadLimit(-1);
    EXPECT_EQ(kernRead(h.h, b, 8), 8);
  }
  kernFaultReset();
  {  // Writes likewise; the file holds exactly what was reported.
    kernFaultWriteLimit(5);
    Handle h(openReadWrite(f.wide()));
    EXPECT_EQ(kernWrite(h.h, "abc", 3), 3);
    EXPECT_EQ(kernWrite(h.h, "defg", 4), 2);
    EXPECT_EQ(kernWrite(h.h, "h", 1), 0);
    EXPECT_EQ(kernCounters().bytesWritten, 5);
    EXPECT_EQ(kernCounters().writeCalls, 3);
  }
  auto bytes = f.read();
  EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 6),
            std::string("abcde") + char(pattern(100)[5]));
  kernFaultReset();
  KernCounters zero = kernCounters();
  EXPECT_EQ(zero.allocations + zero.opens + zero.bytesRead + zero.bytesWritten + zero.readCalls +
                zero.writeCalls + zero.systemCalls,
            0);
}

// The faults of seeks, truncations, sizes and closes fail the one call
// they name, and leave the file as that failure would in fact.
TEST(KernelFaults, SeekTruncateStatAndCloseFailTheNthCall) {
  const std::vector<uint8_t> bytes = pattern(100);
  TempFile f(bytes);
  FaultScope scope;
  {  // The nth seek fails and leaves the position alone.
    kernFaultSeek(2);
    Handle h(openRead(f));
    EXPECT_EQ(kernSeek(h.h, 10, KERN_SEEK_SET), 10);
    EXPECT_EQ(kernSeek(h.h, 20, KERN_SEEK_SET), -1);
    EXPECT_EQ(kernSeek(h.h, 0, KERN_SEEK_CUR), 10);
    EXPECT_EQ(kernCounters().seekCalls, 3);
  }
  kernFaultReset();
  {  // The nth 0-count write hands the bytes on but keeps the length.
    kernFaultTruncate(1);
    Handle h(openReadWrite(f.wide()));
    EXPECT_EQ(kernWrite(h.h, "abc", 3), 3);
    EXPECT_EQ(kernWrite(h.h, nullptr, 0), -1);
    std::vector<uint8_t> want = bytes;
    std::copy_n("abc", 3, want.begin());
    EXPECT_EQ(f.read(), want);
    EXPECT_EQ(kernWrite(h.h, nullptr, 0), 0);
    want.resize(3);
    EXPECT_EQ(f.read(), want);
    EXPECT_EQ(kernCounters().truncations, 2);
  }
  f.write(bytes);
  kernFaultReset();
  {  // A failed size fails the open that asks for it, or a seek from the end.
    const int32_t open = kernOpenFileCount();
    kernFaultStat(1);
    EXPECT_EQ(openRead(f), -1);
    EXPECT_EQ(kernOpenFileCount(), open);
    kernFaultStat(3);
    Handle h(openRead(f));
    ASSERT_NE(h.h, -1);
    EXPECT_EQ(kernSeek(h.h, -1, KERN_SEEK_END), -1);
    EXPECT_EQ(kernSeek(h.h, -1, KERN_SEEK_END), 99);
    EXPECT_EQ(kernCounters().statCalls, 4);
  }
  kernFaultReset();
  {  // The nth close loses what was still buffered, and only that.
    kernFaultClose(3);
    Handle a(openReadWrite(f.wide())), b(openReadWrite(f.wide())), c(openReadWrite(f.wide()));
    EXPECT_EQ(kernWrite(a.h, "x", 1), 1);
    EXPECT_EQ(kernSeek(b.h, 1, KERN_SEEK_SET), 1);
    EXPECT_EQ(kernWrite(b.h, "y", 1), 1);
    EXPECT_EQ(kernSeek(c.h, 2, KERN_SEEK_SET), 2);
    EXPECT_EQ(kernWrite(c.h, "z", 1), 1);
    EXPECT_EQ(kernWrite(c.h, nullptr, 0), 0);  // c's bytes reach the OS before its close
    a.close();
    c.close();
    b.close();  // the third close
    std::vector<uint8_t> want = {'x', bytes[1], 'z'};
    EXPECT_EQ(f.read(), want);
    EXPECT_EQ(kernCounters().closeCalls, 3);
  }
}

// In the short-read mode every read asked of the OS comes back in pieces,
// from a file and from a pipe; kernRead still delivers whole reads.
TEST(KernelFaults, ShortReadsAreJoinedIntoWholeReads) {
  const std::vector<uint8_t> bytes = pattern(70000);
  TempFile f(bytes);
  FaultScope scope;
  kernFaultShortReads(3);
  {
    Handle h(openRead(f));
    std::vector<uint8_t> got(bytes.size());
    EXPECT_EQ(kernRead(h.h, got.data(), 10), 10);
    EXPECT_EQ(kernRead(h.h, got.data() + 10, 69990), 69990);
    EXPECT_EQ(got, bytes);
    EXPECT_GE(kernCounters().systemCalls, int64_t(bytes.size() / 3));
    EXPECT_EQ(kernRead(h.h, got.data(), 1), 0);
  }
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  std::thread writer([&] {
    for (size_t done = 0; done < 5000;) {
      ssize_t n = ::write(fds[1], bytes.data() + done, 5000 - done);
      if (n <= 0) break;
      done += size_t(n);
    }
    ::close(fds[1]);
  });
  {
    const std::wstring name = widen("/proc/self/fd/" + std::to_string(fds[0]));
    Handle h(kernOpenFile(name.c_str(), KERN_OPEN_READ, KERN_PERM_READ));
    ASSERT_NE(h.h, -1);
    std::vector<uint8_t> got(6000);
    EXPECT_EQ(kernRead(h.h, got.data(), 4000), 4000);
    EXPECT_EQ(kernRead(h.h, got.data() + 4000, 2000), 1000);
    got.resize(5000);
    EXPECT_TRUE(std::equal(got.begin(), got.end(), bytes.begin()));
  }
  writer.join();
  ::close(fds[0]);
}

// The counts of reads add up over every handle, open or closed; a reset
// starts them again from 0 with handles open, and a byte limit armed
// later counts the bytes read before it.
TEST(KernelFaults, CountersAddUpOverHandlesAndResets) {
  TempFile f(pattern(1000));
  FaultScope scope;
  uint8_t b[200];
  Handle a(openRead(f)), c(openRead(f));
  ASSERT_EQ(kernRead(a.h, b, 10), 10);
  ASSERT_EQ(kernRead(c.h, b, 5), 5);
  a.close();
  EXPECT_EQ(kernCounters().bytesRead, 15);
  EXPECT_EQ(kernCounters().readCalls, 2);
  kernFaultReset();
  EXPECT_EQ(kernCounters().bytesRead, 0);
  ASSERT_EQ(kernRead(c.h, b, 100), 100);
  kernFaultReadLimit(150);
  EXPECT_EQ(kernRead(c.h, b, 100), 50);
  EXPECT_EQ(kernRead(c.h, b, 1), 0);
  EXPECT_EQ(kernCounters().bytesRead, 150);
  EXPECT_EQ(kernCounters().readCalls, 3);
  c.close();
  EXPECT_EQ(kernCounters().bytesRead, 150);
}

// ---- Memory and accounting -------------------------------------------------

TEST(KernelMemory, LiveCountsFollowTheOriginOfEachBlock) {
  const char* other = "tests/elsewhere";
  int32_t all = kernLiveCount(nullptr, 0);
  void* a = kernAlloc(10, 1, kHere, 10);
  void* b = kernAllocLarge(10, 1, kHere, 10);
  void* c = kernAllocBlock(1, 10, kHere, 11);
  void* d = kernAlloc(10, 1, other, 10);
  EXPECT_EQ(kernLiveCount(kHere, 10), 2);
  EXPECT_EQ(kernLiveCount(kHere, 11), 1);
  EXPECT_EQ(kernLiveCount(kHere, 0), 3);
  EXPECT_EQ(kernLiveCount(other, 0), 1);
  EXPECT_EQ(kernLiveCount(nullptr, 0), all + 4);

  // A reallocated block keeps its origin, whatever line moves it.
  a = kernRealloc(a, 100000, kHere, 99);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(kernLiveCount(kHere, 10), 2);
  EXPECT_EQ(kernLiveCount(kHere, 99), 0);
  // A free from another line counts down the origin.
  kernFree(a, kHere, 50);
  kernFreeBlock(c, other, 1);
  EXPECT_EQ(kernLiveCount(kHere, 10), 1);
  EXPECT_EQ(kernLiveCount(kHere, 11), 0);
  kernFree(b, kHere, 0);
  kernFree(d, kHere, 0);
  EXPECT_EQ(kernLiveCount(nullptr, 0), all);

  // Null, and pointers the kernel did not hand out, are no-ops.
  int local = 0;
  kernFree(nullptr, kHere, 1);
  kernFreeBlock(nullptr, kHere, 1);
  kernFree(&local, kHere, 1);
  EXPECT_EQ(kernRealloc(&local, 4, kHere, 1), nullptr);
  EXPECT_EQ(kernLiveCount(nullptr, 0), all);
}

TEST(KernelMemory, BlocksAreDefinedUniqueAndKeptOnFailedGrowth) {
  FaultScope scope;
  // Zero-byte requests give distinct, releasable blocks.
  void* z1 = kernAlloc(0, 1, kHere, __LINE__);
  void* z2 = kernAllocBlock(1, 0, kHere, __LINE__);
  ASSERT_NE(z1, nullptr);
  ASSERT_NE(z2, nullptr);
  EXPECT_NE(z1, z2);
  kernFree(z1, kHere, __LINE__);
  kernFreeBlock(z2, kHere, __LINE__);

  auto* p = static_cast<uint8_t*>(kernAlloc(16, 1, kHere, __LINE__));
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(std::vector<uint8_t>(p, p + 16), std::vector<uint8_t>(16, 0));
  std::memset(p, 0xAB, 16);
  kernFaultAllocation(kernCounters().allocations + 1);
  EXPECT_EQ(kernRealloc(p, 1 << 20, kHere, __LINE__), nullptr);
  EXPECT_EQ(std::vector<uint8_t>(p, p + 16), std::vector<uint8_t>(16, 0xAB));
  kernFaultAllocation(0);
  auto* q = static_cast<uint8_t*>(kernRealloc(p, 64, kHere, __LINE__));
  ASSERT_NE(q, nullptr);
  EXPECT_EQ(std::vector<uint8_t>(q, q + 16), std::vector<uint8_t>(16, 0xAB));
  EXPECT_EQ(std::vector<uint8_t>(q + 16, q + 64), std::vector<uint8_t>(48, 0));  // grown bytes
  q = static_cast<uint8_t*>(kernRealloc(q, 0, kHere, __LINE__));
  ASSERT_NE(q, nullptr);
  kernFree(q, kHere, __LINE__);
  void* fromNull = kernRealloc(nullptr, 8, kHere, __LINE__);
  EXPECT_NE(fromNull, nullptr);
  kernFree(fromNull, kHere, __LINE__);

  uint8_t x[3] = {1, 2, 3}, y[3] = {1, 2, 4};
  EXPECT_EQ(kernMemCompare(x, x, 3), 0);
  EXPECT_LT(kernMemCompare(x, y, 3), 0);
  kernMemCopy(y, x, 3);
  EXPECT_EQ(kernMemCompare(x, y, 3), 0);
  kernMemSet(y, 0x1FF, 2);
  EXPECT_EQ(y[0], 0xFF);
  EXPECT_EQ(y[2], 3);
}

// ---- Bitmap storage and row helpers ------------------------------------------

TEST(KernelBitmap, StorageKeepsRowsInsideTheBitmap) {
  BitmapRecord r{};
  r.width = 10;
  r.height = 3;
  r.bytesPerLine = 4;
  const int32_t line = __LINE__;
  ASSERT_EQ(kernAllocBitmapData(&r, 1, kHere, line), 1);
  ASSERT_NE(r.pixels, nullptr);
  EXPECT_EQ(kernLiveCount(kHere, line), 1);
  const uint8_t row[6] = {1, 2, 3, 4, 5, 6};
  kernPutBitmapRow(&r, row, 1, 6);  // only bytesPerLine bytes are stored
  kernPutBitmapRow(&r, row, 3, 4);  // outside: ignored
  kernPutBitmapRow(&r, row, -1, 4);
  uint8_t got[6];
  std::memset(got, 0xEE, sizeof got);
  kernGetBitmapRow(&r, got, 1, 6);
  EXPECT_EQ(std::vector<uint8_t>(got, got + 6), (std::vector<uint8_t>{1, 2, 3, 4, 0, 0}));
  std::memset(got, 0xEE, sizeof got);
  kernGetBitmapRow(&r, got, 0, 4);
  EXPECT_EQ(std::vector<uint8_t>(got, got + 4), std::vector<uint8_t>(4, 0));
  std::memset(got, 0xEE, sizeof got);
  kernGetBitmapRow(&r, got, 7, 4);
  EXPECT_EQ(std::vector<uint8_t>(got, got + 4), std::vector<uint8_t>(4, 0));

  // A record that grows after the allocation cannot reach past the storage.
  r.height = 100;
  r.bytesPerLine = 1000;
  kernPutBitmapRow(&r, row, 50, 6);
  kernPutBitmapRow(&r, row, 2, 6);  // row 2 now starts beyond the 12 bytes
  r.height = 3;
  r.bytesPerLine = 4;
  kernGetBitmapRow(&r, got, 2, 4);
  EXPECT_EQ(std::vector<uint8_t>(got, got + 4), std::vector<uint8_t>(4, 0));

  kernAccessBitmap(&r);
  EXPECT_EQ(r.accessCount, 1);
  kernReleaseBitmap(&r);
  kernReleaseBitmap(&r);
  EXPECT_EQ(r.accessCount, 0);

  kernFreeBitmap(&r, kHere, __LINE__);
  EXPECT_EQ(r.pixels, nullptr);
  kernFreeBitmap(&r, kHere, __LINE__);  // nothing left: a no-op
  kernPutBitmapRow(&r, row, 0, 4);

  struct Bad {
    const char* name;
    int32_t height, bytesPerLine;
  } bad[] = {{"no rows", 0, 4},
             {"negative rows", -1, 4},
             {"no bytes", 2, 0},
             {"too large", 0x10000, 0x10000}};
  for (const auto& b : bad) {
    SCOPED_TRACE(b.name);
    BitmapRecord u{};
    u.height = b.height;
    u.bytesPerLine = b.bytesPerLine;
    EXPECT_EQ(kernAllocBitmapData(&u, 1, kHere, __LINE__), -1);
    EXPECT_EQ(u.pixels, nullptr);
  }
  EXPECT_EQ(kernAllocBitmapData(nullptr, 1, kHere, __LINE__), -1);
  EXPECT_EQ(kernLiveCount(kHere, 0), 0);
}

TEST(KernelBitmap, PaletteCopiesUpTo256Entries) {
  BitmapRecord r{};
  std::vector<PaletteEntry> pal(300);
  for (size_t i = 0; i < pal.size(); ++i) pal[i] = {uint8_t(i), uint8_t(i >> 1), 7, 0};
  kernSetBitmapPalette(&r, pal.data(), 2);
  EXPECT_EQ(r.palette[1].blue, 1);
  EXPECT_EQ(r.palette[2].red, 0);
  kernSetBitmapPalette(&r, pal.data(), 300);
  EXPECT_EQ(r.palette[255].blue, 255);
  EXPECT_EQ(r.palette[255].green, 127);
  kernSetBitmapPalette(nullptr, pal.data(), 2);
  kernSetBitmapPalette(&r, nullptr, 2);
}

TEST(KernelBitmap, BytesPerLineHoldsBothRows) {
  struct Case {
    int32_t pixels, bpp, want;
  } cases[] = {
      {0, 8, 0},    {-5, 8, 0},  {1, 1, 4},    {16, 1, 4},        {17, 1, 4},
      {33, 1, 8},   {10, 2, 4},  {20, 2, 8},   {10, 3, 4},        {11, 3, 8},
      {9, 4, 8},    {10, 5, 8},  {10, 6, 8},   {10, 7, 12},       {10, 8, 12},
      {10, 24, 12}, {10, 0, 12}, {100, 4, 52}, {65535, 8, 65536}, {65535, 1, 8192},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.pixels) + " px at " + std::to_string(c.bpp));
    EXPECT_EQ(kernBytesPerLine(c.pixels, 1, c.pixels, c.bpp), c.want);
  }
  EXPECT_EQ(kernBytesPerLine(INT32_MAX, 1, INT32_MAX, 8), -1);
}

TEST(KernelBitmap, ConvertRowExpandsEveryDepthInPlace) {
  for (int bits = 1; bits <= 8; ++bits) {
    for (int pixels : {1, 7, 8, 9, 33, 100}) {
      SCOPED_TRACE(std::to_string(bits) + " bits, " + std::to_string(pixels) + " px");
      std::mt19937 rng(uint32_t(bits * 1000 + pixels));
      std::vector<uint8_t> want(static_cast<size_t>(pixels));
      for (auto& v : want) v = uint8_t(rng() % (1u << bits));
      // Pack MSB-first, then pad with a marker the conversion must overwrite.
      std::vector<uint8_t> buf(static_cast<size_t>(pixels), 0);
      for (int i = 0; i < pixels; ++i)
        for (int k = 0; k < bits; ++k)
          if (want[size_t(i)] & (1u << (bits - 1 - k))) {
            size_t bit = size_t(i * bits + k);
            buf[bit / 8] |= uint8_t(0x80u >> (bit % 8));
          }
      for (size_t i = (size_t(pixels) * size_t(bits) + 7) / 8; i < buf.size(); ++i) buf[i] = 0x5A;
      EXPECT_EQ(kernConvertRow(buf.data(), pixels, bits, 8, 1, 1, nullptr, nullptr), 1);
      EXPECT_EQ(buf, want);
    }
  }
  uint8_t row[4] = {0x12, 0x34, 0x56, 0x78};
  for (auto [source, target] : {std::pair{0, 8}, {9, 8}, {24, 8}, {4, 4}}) {
    SCOPED_TRACE(std::to_string(source) + " to " + std::to_string(target));
    EXPECT_LT(kernConvertRow(row, 4, source, target, 1, 1, nullptr, nullptr), 0);
    EXPECT_EQ(std::vector<uint8_t>(row, row + 4), (std::vector<uint8_t>{0x12, 0x34, 0x56, 0x78}));
  }
}

TEST(KernelBitmap, PaletteOpFindsTheNearestEntryFirstOnTies) {
  const PaletteEntry pal[4] = {{0, 0, 0, 0}, {255, 255, 255, 0}, {0, 0, 200, 0}, {0, 0, 200, 0}};
  struct Case {
    const char* name;
    int32_t count, r, g, b, want;
  } cases[] = {
      {"black", 4, 0, 0, 0, 0},
      {"near white", 4, 250, 240, 255, 1},
      {"red, first of equal", 4, 190, 10, 0, 2},
      {"count clamped low", 0, 255, 255, 255, 0},
      {"count clamped to the table", 2, 200, 0, 0, 0},
      {"low byte used", 4, 0x1FF, 0x2FF, 0x3FF, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(kernPaletteOp(pal, c.count, c.r, c.g, c.b), c.want);
  }
  std::vector<PaletteEntry> big(256, PaletteEntry{0, 0, 0, 0});
  big[255] = {9, 9, 9, 0};
  EXPECT_EQ(kernPaletteOp(big.data(), 1000, 9, 9, 9), 255);
}

}  // namespace
}  // namespace pellgif::test
