// Internal to the kernel library: the accounting every allocating and
// releasing call goes through, the shared counters and the fault knobs.
// memory.cpp owns the accounting, the allocation and open counters and the
// system call count; files.cpp owns the per-handle read and write counts
// and the byte limits of fault injection. bitmap.cpp and objects.cpp use
// the accounting.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kernel.h"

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

// Counts one open; true when fault injection makes it fail.
bool openFails();
// Counts one call made to the OS (relaxed; any thread).
void countSystemCall();

// The file layer's share of the counters and fault knobs (files.cpp).
// Adds bytesRead, bytesWritten, readCalls and writeCalls since the last
// reset to `into`.
void addFileCounters(KernCounters& into);
// Starts those four counts again from 0 and disarms both byte limits.
void resetFileCounters();
// Byte limits of reads and writes since the last reset; negative: off.
void setReadLimit(int64_t n);
void setWriteLimit(int64_t n);

}  // namespace pellkern
