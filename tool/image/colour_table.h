// The distinct colours of an image of few colours, up to 256, found in
// one pass: a small open-addressed table from a colour (any 32-bit key) to
// its index in order of first appearance, never more than a quarter full,
// and the key of the pixel before, which most pixels repeat.
#pragma once

#include <algorithm>
#include <cstdint>
#include <iterator>

namespace pellgif_tool {

class ColourTable {
 public:
  ColourTable() { std::fill(std::begin(index_), std::end(index_), int16_t(-1)); }
  // The index of `key`, the next one when it is new; -1 when it would be
  // the 257th.
  int find(uint32_t key) {
    if (key == lastKey_ && lastIndex_ >= 0) return lastIndex_;
    uint32_t at = (key * 0x9E3779B1u) >> (32 - kBits);
    for (;; at = (at + 1) & (kSlots - 1)) {
      if (index_[at] < 0) {
        if (count_ == 256) return -1;
        keys_[at] = key;
        index_[at] = int16_t(count_);
        colours_[count_++] = key;
        break;
      }
      if (keys_[at] == key) break;
    }
    lastKey_ = key;
    lastIndex_ = index_[at];
    return lastIndex_;
  }
  int count() const { return count_; }
  // The key of index `i`, below count().
  uint32_t key(int i) const { return colours_[i]; }

 private:
  static constexpr int kBits = 10;
  static constexpr uint32_t kSlots = 1u << kBits;
  uint32_t keys_[kSlots];  // read only where index_ is set
  int16_t index_[kSlots];
  uint32_t colours_[256];
  int count_ = 0;
  uint32_t lastKey_ = 0;
  int lastIndex_ = -1;
};

}  // namespace pellgif_tool
