// Memory blocks with per-location accounting, the kernel's counters and
// its fault injection. Every block, bitmap storage and drawing object the
// kernel hands out is recorded here with the file and line that asked for
// it, so that kernLiveCount can say what a call site still holds; the file
// layer (files.cpp), bitmap storage (bitmap.cpp) and drawing objects
// (objects.cpp) report to this module.
//
// Blocks come from the C heap. Every byte of a block is defined when it is
// handed out: kernAlloc, kernAllocLarge and kernAllocBlock zero-fill, and
// kernRealloc zero-fills the bytes a block grows by. A zero-byte request
// gets a valid one-byte block of its own (unique, releasable like any
// other). Releasing null, or a pointer the kernel did not hand out as a
// block, does nothing.
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <new>
#include <string>
#include <unordered_map>
#include <utility>

#include "kern_internal.h"
#include "kernel.h"

namespace pellkern {
namespace {

using SiteKey = std::pair<std::string, int32_t>;  // source file, line
using SiteMap = std::map<SiteKey, int64_t>;       // live allocations per site

struct Record {
  Held kind;
  size_t bytes;
  SiteMap::iterator site;  // std::map iterators stay valid while the node lives
};

struct State {
  std::mutex lock;
  SiteMap sites;
  std::unordered_map<const void*, Record> live;
  KernCounters counters{};
  int64_t faultAllocationAt = 0;  // 0: off; else the allocation number that fails
  int64_t faultOpenAt = 0;        // 0: off; else the open number that fails
  int64_t writeLimit = -1;        // bytes in total; < 0: off
  int64_t readLimit = -1;
};

// Never destroyed: tests and hosts may release blocks from static
// destructors after this translation unit's own would have run.
State& state() {
  static State* s = new State;
  return *s;
}

uint32_t reserve(int64_t limit, int64_t& delivered, uint32_t count) {
  if (limit < 0) return count;
  int64_t left = limit - delivered;
  if (left <= 0) return 0;
  return left < int64_t(count) ? uint32_t(left) : count;
}

}  // namespace

bool allocationFails() {
  State& s = state();
  std::lock_guard<std::mutex> g(s.lock);
  int64_t n = ++s.counters.allocations;
  return s.faultAllocationAt > 0 && n == s.faultAllocationAt;
}

bool track(const void* p, Held kind, size_t bytes, const char* file, int32_t line) {
  State& s = state();
  std::lock_guard<std::mutex> g(s.lock);
  try {
    auto site = s.sites.try_emplace(SiteKey(file ? file : "", line), 0).first;
    s.live.insert_or_assign(p, Record{kind, bytes, site});
    ++site->second;
    return true;
  } catch (const std::bad_alloc&) {
    return false;
  }
}

bool untrack(const void* p, Held kind) {
  if (!p) return false;
  State& s = state();
  std::lock_guard<std::mutex> g(s.lock);
  auto it = s.live.find(p);
  if (it == s.live.end() || it->second.kind != kind) return false;
  --it->second.site->second;
  s.live.erase(it);
  return true;
}

void retrack(uintptr_t fromKey, const void* to, size_t bytes) {
  const void* from = reinterpret_cast<const void*>(fromKey);
  State& s = state();
  std::lock_guard<std::mutex> g(s.lock);
  auto it = s.live.find(from);
  if (it == s.live.end()) return;
  Record r = it->second;
  r.bytes = bytes;
  if (from == to) {
    it->second = r;
    return;
  }
  // The erase frees a node before the insert needs one, so this cannot
  // run out of memory.
  s.live.erase(it);
  s.live.emplace(to, r);
}

int64_t trackedSize(const void* p, Held kind) {
  if (!p) return -1;
  State& s = state();
  std::lock_guard<std::mutex> g(s.lock);
  auto it = s.live.find(p);
  if (it == s.live.end() || it->second.kind != kind) return -1;
  return int64_t(it->second.bytes);
}

bool openFails() {
  State& s = state();
  std::lock_guard<std::mutex> g(s.lock);
  int64_t n = ++s.counters.opens;
  return s.faultOpenAt > 0 && n == s.faultOpenAt;
}

void countSystemCall() {
  State& s = state();
  std::lock_guard<std::mutex> g(s.lock);
  ++s.counters.systemCalls;
}

uint32_t reserveRead(uint32_t count) {
  State& s = state();
  std::lock_guard<std::mutex> g(s.lock);
  ++s.counters.readCalls;
  uint32_t granted = reserve(s.readLimit, s.counters.bytesRead, count);
  s.counters.bytesRead += granted;
  return granted;
}

void unreserveRead(uint32_t bytes) {
  State& s = state();
  std::lock_guard<std::mutex> g(s.lock);
  s.counters.bytesRead -= bytes;
}

uint32_t reserveWrite(uint32_t count) {
  State& s = state();
  std::lock_guard<std::mutex> g(s.lock);
  ++s.counters.writeCalls;
  uint32_t granted = reserve(s.writeLimit, s.counters.bytesWritten, count);
  s.counters.bytesWritten += granted;
  return granted;
}

void unreserveWrite(uint32_t bytes) {
  State& s = state();
  std::lock_guard<std::mutex> g(s.lock);
  s.counters.bytesWritten -= bytes;
}

namespace {

void* allocate(uint32_t bytes, const char* file, int32_t line) {
  if (allocationFails()) return nullptr;
  void* p = std::calloc(bytes ? bytes : 1, 1);
  if (!p) return nullptr;
  if (!track(p, Held::Block, bytes, file, line)) {
    std::free(p);
    return nullptr;
  }
  return p;
}

void release(void* block) {
  if (untrack(block, Held::Block)) std::free(block);
}

}  // namespace
}  // namespace pellkern

using namespace pellkern;

extern "C" {

void* kernAlloc(uint32_t bytes, int32_t, const char* file, int32_t line) {
  return allocate(bytes, file, line);
}

void* kernAllocLarge(uint32_t bytes, int32_t, const char* file, int32_t line) {
  return allocate(bytes, file, line);
}

void* kernRealloc(void* block, uint32_t bytes, const char* file, int32_t line) {
  if (!block) return allocate(bytes, file, line);
  int64_t old = trackedSize(block, Held::Block);
  if (old < 0) return nullptr;  // not a block of ours: refuse, touch nothing
  if (allocationFails()) return nullptr;
  // The record is keyed by the old address; take it as a number before the
  // block may move.
  const uintptr_t key = reinterpret_cast<uintptr_t>(block);
  void* p = std::realloc(block, bytes ? bytes : 1);
  if (!p) return nullptr;  // the old block stays, still tracked
  if (bytes > uint64_t(old)) std::memset(static_cast<uint8_t*>(p) + old, 0, bytes - size_t(old));
  retrack(key, p, bytes);
  return p;
}

void kernFree(void* block, const char*, int32_t) { release(block); }

void* kernAllocBlock(int32_t, uint32_t bytes, const char* file, int32_t line) {
  return allocate(bytes, file, line);
}

void kernFreeBlock(void* block, const char*, int32_t) { release(block); }

void kernMemCopy(void* to, const void* from, uint32_t bytes) {
  if (bytes && to && from) std::memmove(to, from, bytes);
}

void kernMemSet(void* to, int32_t value, uint32_t bytes) {
  if (bytes && to) std::memset(to, uint8_t(value), bytes);
}

int32_t kernMemCompare(const void* a, const void* b, uint32_t bytes) {
  if (!bytes || a == b) return 0;
  if (!a || !b) return a ? 1 : -1;
  return std::memcmp(a, b, bytes);
}

int32_t kernLiveCount(const char* file, int32_t line) {
  State& s = state();
  std::lock_guard<std::mutex> g(s.lock);
  int64_t total = 0;
  if (!file) {
    for (auto& [key, n] : s.sites) total += n;
  } else if (line != 0) {
    auto it = s.sites.find(SiteKey(file, line));
    if (it != s.sites.end()) total = it->second;
  } else {
    for (auto it = s.sites.lower_bound(SiteKey(file, INT32_MIN));
         it != s.sites.end() && it->first.first == file; ++it)
      total += it->second;
  }
  return total > INT32_MAX ? INT32_MAX : int32_t(total);
}

KernCounters kernCounters(void) {
  State& s = state();
  std::lock_guard<std::mutex> g(s.lock);
  return s.counters;
}

void kernFaultReset(void) {
  State& s = state();
  std::lock_guard<std::mutex> g(s.lock);
  s.counters = KernCounters{};
  s.faultAllocationAt = 0;
  s.faultOpenAt = 0;
  s.writeLimit = -1;
  s.readLimit = -1;
}

void kernFaultAllocation(int64_t n) {
  State& s = state();
  std::lock_guard<std::mutex> g(s.lock);
  s.faultAllocationAt = n > 0 ? n : 0;
}

void kernFaultOpen(int64_t n) {
  State& s = state();
  std::lock_guard<std::mutex> g(s.lock);
  s.faultOpenAt = n > 0 ? n : 0;
}

void kernFaultWriteLimit(int64_t n) {
  State& s = state();
  std::lock_guard<std::mutex> g(s.lock);
  s.writeLimit = n < 0 ? -1 : n;
}

void kernFaultReadLimit(int64_t n) {
  State& s = state();
  std::lock_guard<std::mutex> g(s.lock);
  s.readLimit = n < 0 ? -1 : n;
}

}  // extern "C"
