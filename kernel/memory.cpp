// Memory blocks with per-location accounting, the kernel's counters and
// its fault injection. Every block, bitmap storage and drawing object the
// kernel hands out is recorded here with the file and line that asked for
// it, so that kernLiveCount can say what a call site still holds; the file
// layer (files.cpp), bitmap storage (bitmap.cpp) and drawing objects
// (objects.cpp) report to this module.
//
// The counters and fault settings are the calling thread's own (a
// thread_local record, see kern_internal.h): counting costs a plain add,
// and a test that arms a fault in one thread leaves every other thread's
// calls alone. Only the accounting of live blocks is shared, and takes a
// lock once per allocation and once per release.
//
// Blocks come from the C heap. Every byte of a block is defined when it is
// handed out: kernAlloc, kernAllocLarge and kernAllocBlock zero-fill, and
// kernRealloc zero-fills the bytes a block grows by. A zero-byte request
// gets a valid one-byte block of its own (unique, releasable like any
// other). Releasing null, or a pointer the kernel did not hand out as a
// block, does nothing.
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <string_view>
#include <unordered_map>

#include "kern_internal.h"
#include "kernel.h"
#include "kernel_testing.h"

namespace pellkern {
namespace {

// A call site: source file and line. Looked up by a view of the caller's
// file name, so that counting a block builds no string.
struct SiteKey {
  std::string file;
  int32_t line;
};
struct SiteView {
  std::string_view file;
  int32_t line;
};
struct SiteHash {
  using is_transparent = void;
  size_t operator()(const SiteView& k) const {
    return std::hash<std::string_view>{}(k.file) * 31 + size_t(uint32_t(k.line));
  }
  size_t operator()(const SiteKey& k) const { return (*this)(SiteView{k.file, k.line}); }
};
struct SiteEqual {
  using is_transparent = void;
  static SiteView view(const SiteKey& k) { return SiteView{k.file, k.line}; }
  static SiteView view(const SiteView& k) { return k; }
  template <class A, class B>
  bool operator()(const A& a, const B& b) const {
    SiteView x = view(a), y = view(b);
    return x.line == y.line && x.file == y.file;
  }
};
// Live allocations per site. Sites are never erased, and the nodes of an
// unordered_map stay where they are, so a record may point at its count.
using SiteMap = std::unordered_map<SiteKey, int64_t, SiteHash, SiteEqual>;

struct Record {
  Held kind;
  size_t bytes;
  int64_t* site;  // the live count of the site that made it
};

struct State {
  std::mutex lock;  // guards sites and live
  SiteMap sites;
  std::unordered_map<const void*, Record> live;
};

// Never destroyed: tests and hosts may release blocks from static
// destructors after this translation unit's own would have run.
State& state() {
  static State* s = new State;
  return *s;
}

}  // namespace

constinit thread_local ThreadFaults faults [[gnu::tls_model("initial-exec")]];

bool allocationFails() { return countAndFail(faults.counts.allocations, faults.allocationAt); }

bool track(const void* p, Held kind, size_t bytes, const char* file, int32_t line) {
  State& s = state();
  std::lock_guard<std::mutex> g(s.lock);
  try {
    SiteView key{file ? std::string_view(file) : std::string_view(), line};
    auto site = s.sites.find(key);
    if (site == s.sites.end())
      site = s.sites.emplace(SiteKey{std::string(key.file), line}, 0).first;
    s.live.insert_or_assign(p, Record{kind, bytes, &site->second});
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
  --*it->second.site;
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
  // Moves the node itself to the new key, so that this needs no memory.
  auto node = s.live.extract(it);
  node.key() = to;
  node.mapped() = r;
  s.live.insert(std::move(node));
}

int64_t trackedSize(const void* p, Held kind) {
  if (!p) return -1;
  State& s = state();
  std::lock_guard<std::mutex> g(s.lock);
  auto it = s.live.find(p);
  if (it == s.live.end() || it->second.kind != kind) return -1;
  return int64_t(it->second.bytes);
}

bool openFails() { return countAndFail(faults.counts.opens, faults.openAt); }

void countSystemCall() { ++faults.counts.systemCalls; }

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
    auto it = s.sites.find(SiteView{file, line});
    if (it != s.sites.end()) total = it->second;
  } else {
    const std::string_view name(file);
    for (auto& [key, n] : s.sites)
      if (key.file == name) total += n;
  }
  return total > INT32_MAX ? INT32_MAX : int32_t(total);
}

KernCounters kernCounters(void) { return faults.counts; }

void kernFaultReset(void) { faults = ThreadFaults{}; }

void kernFaultAllocation(int64_t n) { faults.allocationAt = n > 0 ? n : 0; }

void kernFaultOpen(int64_t n) { faults.openAt = n > 0 ? n : 0; }

void kernFaultSeek(int64_t n) { faults.seekAt = n > 0 ? n : 0; }

void kernFaultTruncate(int64_t n) { faults.truncateAt = n > 0 ? n : 0; }

void kernFaultStat(int64_t n) { faults.statAt = n > 0 ? n : 0; }

void kernFaultClose(int64_t n) { faults.closeAt = n > 0 ? n : 0; }

void kernFaultWriteLimit(int64_t n) { faults.writeLimit = n < 0 ? -1 : n; }

void kernFaultReadLimit(int64_t n) { faults.readLimit = n < 0 ? -1 : n; }

void kernFaultShortReads(int32_t n) { faults.shortReads = n > 0 ? uint32_t(n) : 0; }

}  // extern "C"
