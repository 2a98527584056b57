// Internal to the kernel library: the accounting every allocating and
// releasing call goes through, the shared counters and the fault knobs.
// memory.cpp owns the state; files.cpp, bitmap.cpp and objects.cpp use it.
#pragma once

#include <cstddef>
#include <cstdint>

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

// Counters shared with the file layer.
// Counts one open; true when fault injection makes it fail.
bool openFails();
void countSystemCall();
// Reads and writes take their bytes in two steps so that the fault limit
// holds across threads: reserve* grants up to `count` bytes (fewer under
// the limit) and counts them as delivered; unreserve* gives back what the
// call did not deliver in the end.
uint32_t reserveRead(uint32_t count);
void unreserveRead(uint32_t bytes);
uint32_t reserveWrite(uint32_t count);
void unreserveWrite(uint32_t bytes);

}  // namespace pellkern
