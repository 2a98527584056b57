// Internal to the kernel library: the accounting every allocating and
// releasing call goes through, and the calling thread's counters and fault
// knobs. memory.cpp owns the accounting and defines the thread state;
// files.cpp counts and fails file calls against it; bitmap.cpp and
// objects.cpp use the accounting.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kernel.h"
#include "kernel_testing.h"

namespace pellkern {

// What a tracked pointer is, so that a release through the wrong call is
// refused instead of freeing with the wrong deallocator.
enum class Held : int32_t { Block, BitmapData, Object, Context };

// Counts one allocating call; true when fault injection makes it fail.
bool allocationFails();

// Records `p` (not null) as live, made at file:line, `bytes` long. False
// when the bookkeeping itself cannot get memory (the caller then releases
// `p` and fails).
bool track(const void* p, Held kind, size_t bytes, const char* file, int32_t line);
// Forgets `p` when it is tracked as `kind`; false (nothing changed) when it
// is not. The origin's count goes down, whatever line releases it.
bool untrack(const void* p, Held kind);
// Moves the record of the block that was at address `fromKey` to `to` (a
// reallocated block) with its new size, keeping the origin. `to` may be
// the same address.
void retrack(uintptr_t fromKey, const void* to, size_t bytes);
// Size of a tracked block of `kind`, or -1 when `p` is not one.
int64_t trackedSize(const void* p, Held kind);

// The calling thread's counters and fault settings. Only that thread reads
// or writes them, so they need no lock and no atomic operation; they start
// at 0 with every fault off (`constinit`: no guard on first use).
struct ThreadFaults {
  KernCounters counts{};
  int64_t allocationAt = 0;  // 0: off; else the allocation number that fails
  int64_t openAt = 0;
  int64_t seekAt = 0;
  int64_t truncateAt = 0;
  int64_t statAt = 0;
  int64_t closeAt = 0;
  int64_t readLimit = -1;  // bytes since the last reset; < 0: off
  int64_t writeLimit = -1;
  uint32_t shortReads = 0;  // 0: off; else the largest OS read handed on
  uint32_t seed = 1;        // state of the short-read pattern
};
// The initial-exec model makes every use a load at a fixed offset from
// the thread pointer instead of a call into the dynamic loader, which
// would double the cost of a buffered one-byte read. The record is small,
// so the library still loads with dlopen (from the static TLS reserve).
extern constinit thread_local ThreadFaults faults [[gnu::tls_model("initial-exec")]];

// Counts one event of a kind armed by `at`; true when it is the one that
// fails.
inline bool countAndFail(int64_t& count, int64_t at) { return ++count == at && at > 0; }

// Counts one open; true when fault injection makes it fail.
bool openFails();
// Counts one call made to the OS.
void countSystemCall();

}  // namespace pellkern
