// Shared helpers of the filter's modules: the source location every kernel
// allocation carries, little-endian access, exact reads and writes, and
// small guards that release a kernel resource on every path.
#pragma once

#include <cstdint>
#include <utility>

#include "gif/gif.h"

// Every allocation, release and drawing-object call names this file and
// the calling line for the kernel's accounting.
#define GIF_WHERE "Common\\gif", __LINE__

namespace pellgif {

inline uint16_t readLe16(const uint8_t* p) { return uint16_t(p[0] | (p[1] << 8)); }
inline void writeLe16(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
}

// True when all `count` bytes were read.
inline bool readExact(int32_t file, void* buffer, uint32_t count) {
  return kernRead(file, buffer, count) == int32_t(count);
}
// The next byte, or -1 when none could be read.
inline int32_t readByte(int32_t file) {
  uint8_t b;
  return kernRead(file, &b, 1) == 1 ? b : -1;
}
inline bool writeExact(int32_t file, const void* buffer, uint32_t count) {
  return kernWrite(file, buffer, count) == int32_t(count);
}
inline int32_t filePosition(int32_t file) { return kernSeek(file, 0, KERN_SEEK_CUR); }
// True when the file now stands at `position`.
inline bool seekTo(int32_t file, int32_t position) {
  return kernSeek(file, position, KERN_SEEK_SET) == position;
}
// Ends the file at `position` with the kernel's zero-length write, which
// also reports a buffered write that failed.
inline bool cutFileAt(int32_t file, int32_t position) {
  return seekTo(file, position) && kernWrite(file, "", 0) == 0;
}

// Closes a kernel file handle when it goes out of scope.
class FileGuard {
 public:
  explicit FileGuard(int32_t file) : file_(file) {}
  FileGuard(const FileGuard&) = delete;
  FileGuard& operator=(const FileGuard&) = delete;
  ~FileGuard() {
    if (file_ != -1) kernCloseFile(file_);
  }
  int32_t get() const { return file_; }
  bool ok() const { return file_ != -1; }
  // Hands the handle on; the guard no longer closes it.
  int32_t release() { return std::exchange(file_, -1); }
  // Closes the handle held, if any, and holds `file` instead.
  void reset(int32_t file = -1) {
    if (file_ != -1) kernCloseFile(file_);
    file_ = file;
  }

 private:
  int32_t file_;
};

// Frees a kernAlloc block when it goes out of scope; release() hands it on.
class BlockGuard {
 public:
  explicit BlockGuard(void* block = nullptr) : block_(block) {}
  BlockGuard(const BlockGuard&) = delete;
  BlockGuard& operator=(const BlockGuard&) = delete;
  ~BlockGuard() { reset(); }
  void reset(void* block = nullptr) {
    if (block_) kernFree(block_, GIF_WHERE);
    block_ = block;
  }
  void* release() { return std::exchange(block_, nullptr); }
  template <class T = uint8_t>
  T* get() const {
    return static_cast<T*>(block_);
  }
  explicit operator bool() const { return block_ != nullptr; }

 private:
  void* block_;
};

}  // namespace pellgif
