// The kernel's per-call cost on the paths the filter takes most: a 1-byte
// kernRead inside a handle's buffered window, kernSeek by small offsets,
// the walk over sub-blocks (read a 1-byte length, seek past 254 bytes)
// across a 10 MB file, the encoder's writes (a 1-byte length, then 254
// bytes) and an allocation with its release. Each file figure stands
// beside the same pattern done on a plain buffer in memory, the floor a
// kernel call can approach.
//
// Counters: calls per second (items) and, for the walk and the writes,
// the system calls the kernel made per iteration.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "kernel.h"
#include "kernel_testing.h"

namespace {

constexpr size_t kFileBytes = 10u << 20;  // the walked file, 10 MB
constexpr int32_t kBlock = 255;           // a length byte and 254 data bytes

const char kWhere[] = "bench/bench_kernel.cpp";

// A file of `bytes` pseudo-random bytes in the temporary folder, removed
// at the end of the program.
struct ScratchFile {
  std::string path;
  std::wstring wide;
  std::vector<uint8_t> bytes;
  explicit ScratchFile(size_t size) : bytes(size) {
    uint32_t x = 12345;
    for (auto& b : bytes) {
      x = x * 1664525u + 1013904223u;
      b = uint8_t(x >> 24);
    }
    char name[] = "/tmp/pellgif-bench-kernel-XXXXXX";
    int fd = mkstemp(name);
    if (fd < 0) std::abort();
    size_t done = 0;
    while (done < size) {
      ssize_t r = write(fd, bytes.data() + done, size - done);
      if (r <= 0) std::abort();
      done += size_t(r);
    }
    close(fd);
    path = name;
    wide.assign(path.begin(), path.end());
  }
  ~ScratchFile() { unlink(path.c_str()); }
};

ScratchFile& walkedFile() {
  static ScratchFile f(kFileBytes);
  return f;
}

// The same reads and seeks on bytes already in memory: the floor.
struct MemoryFile {
  const uint8_t* data;
  int64_t size;
  int64_t pos;
};

[[gnu::noinline]] int32_t memRead(MemoryFile& f, void* to, uint32_t count) {
  int64_t left = f.size - f.pos;
  uint32_t n = left <= 0 ? 0 : left < int64_t(count) ? uint32_t(left) : count;
  std::memcpy(to, f.data + f.pos, n);
  f.pos += n;
  return int32_t(n);
}

[[gnu::noinline]] int32_t memSeekCur(MemoryFile& f, int32_t offset) {
  int64_t to = f.pos + offset;
  if (to < 0 || to > INT32_MAX) return -1;
  f.pos = to;
  return int32_t(to);
}

int32_t openWalked() {
  int32_t h = kernOpenFile(walkedFile().wide.c_str(), KERN_OPEN_READ, KERN_PERM_READ);
  if (h == -1) std::abort();
  return h;
}

// ---- 1-byte reads inside the window --------------------------------------

void BM_KernReadByteInWindow(benchmark::State& state) {
  int32_t h = openWalked();
  uint8_t b = 0;
  int32_t n = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(kernRead(h, &b, 1));
    if (++n == 32768) {  // stay inside the first window
      n = 0;
      kernSeek(h, 0, KERN_SEEK_SET);
    }
  }
  benchmark::DoNotOptimize(b);
  state.SetItemsProcessed(state.iterations());
  kernCloseFile(h);
}
BENCHMARK(BM_KernReadByteInWindow);

void BM_MemoryReadByte(benchmark::State& state) {
  MemoryFile f{walkedFile().bytes.data(), int64_t(kFileBytes), 0};
  uint8_t b = 0;
  int32_t n = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(memRead(f, &b, 1));
    if (++n == 32768) {
      n = 0;
      f.pos = 0;
    }
  }
  benchmark::DoNotOptimize(b);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MemoryReadByte);

// ---- small seeks -----------------------------------------------------------

void BM_KernSeekSmall(benchmark::State& state) {
  int32_t h = openWalked();
  uint8_t b;
  kernRead(h, &b, 1);  // fill the window
  int32_t offset = 7;
  for (auto _ : state) {
    benchmark::DoNotOptimize(kernSeek(h, offset, KERN_SEEK_CUR));
    offset = -offset;
  }
  state.SetItemsProcessed(state.iterations());
  kernCloseFile(h);
}
BENCHMARK(BM_KernSeekSmall);

void BM_MemorySeekSmall(benchmark::State& state) {
  MemoryFile f{walkedFile().bytes.data(), int64_t(kFileBytes), 1};
  int32_t offset = 7;
  for (auto _ : state) {
    benchmark::DoNotOptimize(memSeekCur(f, offset));
    offset = -offset;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MemorySeekSmall);

// ---- the sub-block walk over 10 MB ------------------------------------------

void BM_KernWalk(benchmark::State& state) {
  int32_t h = openWalked();
  int64_t calls = 0;
  KernCounters before = kernCounters();
  for (auto _ : state) {
    kernSeek(h, 0, KERN_SEEK_SET);
    uint8_t length;
    // Ends at the end of the file, where the read comes back empty.
    while (kernRead(h, &length, 1) == 1) {
      kernSeek(h, kBlock - 1, KERN_SEEK_CUR);
      calls += 2;
    }
    benchmark::DoNotOptimize(length);
  }
  KernCounters after = kernCounters();
  state.SetItemsProcessed(calls);
  state.counters["syscalls/iter"] = benchmark::Counter(
      double(after.systemCalls - before.systemCalls) / double(state.iterations()));
  kernCloseFile(h);
}
BENCHMARK(BM_KernWalk)->Unit(benchmark::kMillisecond);

void BM_MemoryWalk(benchmark::State& state) {
  MemoryFile f{walkedFile().bytes.data(), int64_t(kFileBytes), 0};
  int64_t calls = 0;
  for (auto _ : state) {
    f.pos = 0;
    uint8_t length;
    while (memRead(f, &length, 1) == 1) {
      memSeekCur(f, kBlock - 1);
      calls += 2;
    }
    benchmark::DoNotOptimize(length);
  }
  state.SetItemsProcessed(calls);
}
BENCHMARK(BM_MemoryWalk)->Unit(benchmark::kMillisecond);

// ---- the encoder's writes ------------------------------------------------------

// Writes 2.4 MB as a 1-byte length and a 254-byte block each, then ends
// the file with a 0-count write, as a save does.
void BM_KernWriteBlocks(benchmark::State& state) {
  constexpr int32_t kBlocks = 2400 * 1024 / kBlock;
  ScratchFile out(0);
  int32_t h = kernOpenFile(out.wide.c_str(), KERN_OPEN_READWRITE, KERN_PERM_WRITE);
  if (h == -1) std::abort();
  const auto& data = walkedFile().bytes;
  KernCounters before = kernCounters();
  int64_t calls = 0;
  for (auto _ : state) {
    kernSeek(h, 0, KERN_SEEK_SET);
    const uint8_t length = kBlock - 1;
    for (int32_t i = 0; i < kBlocks; ++i) {
      kernWrite(h, &length, 1);
      kernWrite(h, data.data() + size_t(i) * kBlock, kBlock - 1);
    }
    if (kernWrite(h, nullptr, 0) != 0) state.SkipWithError("write failed");
    calls += 2 * kBlocks + 1;
  }
  KernCounters after = kernCounters();
  state.SetItemsProcessed(calls);
  state.counters["syscalls/iter"] = benchmark::Counter(
      double(after.systemCalls - before.systemCalls) / double(state.iterations()));
  kernCloseFile(h);
}
BENCHMARK(BM_KernWriteBlocks)->Unit(benchmark::kMillisecond);

// ---- memory ----------------------------------------------------------------------

void BM_KernAllocFree(benchmark::State& state) {
  for (auto _ : state) {
    void* p = kernAlloc(4096, 1, kWhere, __LINE__);
    benchmark::DoNotOptimize(p);
    kernFree(p, kWhere, __LINE__);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_KernAllocFree);

void BM_MallocFree(benchmark::State& state) {
  for (auto _ : state) {
    void* p = std::calloc(4096, 1);
    benchmark::DoNotOptimize(p);
    std::free(p);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MallocFree);

}  // namespace

BENCHMARK_MAIN();
