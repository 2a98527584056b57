// Lossy LZW indices; see lzw_lossy.h.
//
// The run is the plain encoder's: strings (prefix code, pixel) in a table
// that is emptied when all 4096 codes are defined. At each pixel the
// string at hand goes on with the pixel's own index when the table holds
// that string; else with another index, among the strings that do go on
// from it, whose colour is within the allowed error of the pixel's target;
// else a new string begins with the pixel's own index. Where the string
// taken could go on with the next pixel's own index, it does, so that a
// save of the indices that come out finds the same strings.
#include "lzw_lossy.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>

namespace pellgif {
namespace {

constexpr uint32_t kSlotMask = kLzwLossySlots - 1;
constexpr int32_t kCodeShift = 12;
constexpr int32_t kNever = INT32_MAX;  // an error no pixel may take

struct Table {
  LzwLossy& t;

  static inline uint32_t home(uint32_t key) { return (key * 0x9E3779B1u) >> 18; }

  inline int32_t find(int32_t prefix, uint32_t c) const {
    const uint32_t key = uint32_t(prefix) << 8 | c;
    uint32_t i = home(key);
    // Ends at the key or an empty slot: at most a quarter are used.
    for (;;) {
      const uint32_t slot = t.slots[i];
      if (slot == 0) return -1;
      if ((slot >> kCodeShift) == key) return int32_t(slot & (kLzwMaxCodes - 1));
      i = (i + 1) & kSlotMask;
    }
  }

  inline void place(int32_t prefix, uint32_t c, int32_t code) {
    const uint32_t key = uint32_t(prefix) << 8 | c;
    uint32_t i = home(key);
    while (t.slots[i] != 0) i = (i + 1) & kSlotMask;
    t.slots[i] = key << kCodeShift | uint32_t(code);
    t.placedSlots[t.placedCount++] = uint16_t(i);
    t.suffix[code] = uint8_t(c);
    t.firstChild[code] = 0;
    t.nextSibling[code] = t.firstChild[prefix];
    t.firstChild[prefix] = uint16_t(code);
  }

  void reset(int32_t firstCode) {
    if (!t.ready || t.placedCount < 0 || t.placedCount > kLzwMaxCodes / 4) {
      std::memset(t.slots, 0, sizeof t.slots);
    } else {
      for (int32_t n = 0; n < t.placedCount; ++n) t.slots[t.placedSlots[n]] = 0;
    }
    std::memset(t.firstChild, 0, sizeof(uint16_t) * size_t(firstCode));
    t.placedCount = 0;
    t.ready = 1;
  }
};

inline int32_t distanceSquared(const uint8_t* a, const uint8_t* b) {
  const int32_t r = int32_t(a[0]) - b[0], g = int32_t(a[1]) - b[1], bl = int32_t(a[2]) - b[2];
  return r * r + g * g + bl * bl;
}

// The squared error of index v at pixel i, kNever where v cannot show the
// pixel's target.
inline int32_t errorOf(const LzwLossyPage& page, int32_t v, uint64_t i) {
  const uint8_t* target = page.target + i * 4;
  const bool opaque = target[3] >= 128;
  if (v == page.transparent) {
    if (!page.below) return opaque ? kNever : 0;
    const uint8_t* below = page.below + i * 4;
    const bool belowOpaque = below[3] >= 128;
    if (opaque != belowOpaque) return kNever;
    return opaque ? distanceSquared(below, target) : 0;
  }
  if (v >= page.colorCount || !opaque) return kNever;
  return distanceSquared(page.palette + v * 3, target);
}

}  // namespace

int32_t lzwLossyAllowedError(int32_t lossy) {
  return int32_t(std::lround(2.9 * std::sqrt(double(std::clamp(lossy, 0, 10000)))));
}

double lzwLossyErrorWeight(int32_t lossy) {
  // Bits per unit of squared error: at N = 80 a string of the largest
  // error allowed on one pixel costs about 6 bits more.
  return 0.72 / double(std::clamp(lossy, 1, 10000));
}

int32_t lzwLossyIndices(LzwLossy* state, const LzwLossyPage& page, int32_t lossy, uint8_t* out) {
  if (!state || !out || page.width < 0 || page.width > 65535 || page.height < 0 ||
      page.height > 65535 || page.minCodeSize < 2 || page.minCodeSize > 8 || page.colorCount < 0 ||
      page.colorCount > 256)
    return -1;
  const uint64_t count = uint64_t(page.width) * uint64_t(page.height);
  if (count == 0) return 1;
  if (!page.indices || !page.target || (page.colorCount > 0 && !page.palette)) return -1;
  const uint8_t mask = uint8_t((1 << page.minCodeSize) - 1);
  const int32_t allowedError = lzwLossyAllowedError(lossy);
  if (lossy <= 0) {
    if (out != page.indices) std::memmove(out, page.indices, count);
    return 1;
  }
  const int32_t allowedSquared = allowedError * allowedError;
  const int32_t clearCode = 1 << page.minCodeSize;
  Table table{*state};
  table.reset(clearCode + 2);
  int32_t nextCode = clearCode + 2;
  // The error of index v at pixel i when it may stand there, else -1: its
  // own index always, another within the allowed error or no further
  // from the target than its own.
  const auto fitError = [&](int32_t v, uint64_t i) {
    const int32_t own = page.indices[i] & mask;
    const int32_t ownError = errorOf(page, own, i);
    if (v == own) return ownError == kNever ? 0 : ownError;
    if (ownError == kNever) return -1;
    const int32_t e = errorOf(page, v, i);
    return e != kNever && e <= std::max(allowedSquared, ownError) ? e : -1;
  };
  uint16_t* const stack = state->stack;
  uint16_t* const best = state->best;
  uint16_t* const next = state->nextChild;
  uint8_t* const phase = state->phase;
  int64_t* const excess = state->excess;
  const double weight = lzwLossyErrorWeight(lossy);
  uint16_t* const after = state->after;
  // Takes the own indices after string[0 .. depth] from pixel i where the
  // table goes on with them; returns the depth reached.
  const auto extend = [&](uint64_t i, int32_t depth, uint16_t* string) {
    for (uint64_t at = i + uint64_t(depth) + 1; at < count; ++at) {
      const int32_t child = table.find(string[depth], page.indices[at] & mask);
      if (child < 0) break;
      string[++depth] = uint16_t(child);
    }
    return depth;
  };
  // The longest string from pixel i over pixels that fit, into `found`
  // (codes, from the root); returns its length less one.
  const auto search = [&](uint64_t i, uint16_t* found) {
    // The string begins with the pixel's own index; the longest string of
    // the table that goes on from it over pixels that fit is searched
    // depth first, at most kLzwLossySearch strings tried.
    const int32_t root = page.indices[i] & mask;
    int32_t depth = 0, bestDepth = 0;
    bool bestOnStack = true;  // stack[0 .. bestDepth] is the best string
    stack[0] = uint16_t(root);
    phase[0] = 0;
    excess[0] = 0;
    int64_t bestExcess = 0;
    const double codeBits = 12.0;  // a code's bits, on a table mostly full
    // The first descent, along the own indices, is free: a lossless
    // encoder would take that string.
    int32_t budget = kLzwLossySearch;
    bool firstDescent = true;
    // Ends when the search is spent or every branch is tried.
    while (depth >= 0 && budget > 0) {
      const uint64_t at = i + uint64_t(depth) + 1;
      int32_t child = 0;
      int64_t childExcess = 0;
      if (at < count) {
        // The own index first (the string a lossless encoder takes), then
        // the others that fit.
        const int32_t own = page.indices[at] & mask;
        if (phase[depth] == 0) {
          phase[depth] = 1;
          next[depth] = state->firstChild[stack[depth]];
          child = std::max(table.find(stack[depth], uint32_t(own)), 0);
          if (child && !firstDescent) --budget;
          childExcess = 0;
        }
        if (!child && phase[depth] == 1) {
          for (int32_t c = next[depth]; c != 0; c = state->nextSibling[c]) {
            if (state->suffix[c] == own) continue;
            const int32_t e = fitError(state->suffix[c], at);
            if (e >= 0) {
              child = c;
              const int32_t ownError = errorOf(page, own, at);
              childExcess = int64_t(e) - (ownError == kNever ? 0 : ownError);
              break;
            }
          }
          next[depth] = child ? state->nextSibling[child] : 0;
          if (child)
            --budget;
          else
            phase[depth] = 2;
        }
      }
      if (child > 0) {
        ++depth;
        stack[depth] = uint16_t(child);
        phase[depth] = 0;
        excess[depth] = excess[depth - 1] + childExcess;
        // Fewer bits and less added error per pixel: the code's bits and
        // the error's weight over the pixels the string covers.
        if ((codeBits + weight * double(excess[depth])) * double(bestDepth + 1) <
            (codeBits + weight * double(bestExcess)) * double(depth + 1)) {
          bestDepth = depth;
          bestExcess = excess[depth];
          bestOnStack = true;
        }
        continue;
      }
      // Nothing more goes on from here: back one pixel, keeping the best.
      firstDescent = false;
      if (bestOnStack && depth >= bestDepth) {
        std::memcpy(found, stack, sizeof(uint16_t) * size_t(bestDepth + 1));
        bestOnStack = false;
      }
      --depth;
    }
    if (bestOnStack) std::memcpy(found, stack, sizeof(uint16_t) * size_t(bestDepth + 1));
    // A spent search may stop where the own index still goes on: the
    // string takes it, as an encoder of the indices will.
    return extend(i, bestDepth, found);
  };
  uint64_t i = 0;
  // Ends at the last pixel: every pass takes one string of at least one.
  while (i < count) {
    int32_t bestDepth = search(i, best);
    // One string of lookahead: a string up to kLzwLossyCuts pixels
    // shorter is taken when the string after it then reaches further.
    // (The shorter ones are strings of the table: every prefix of a
    // string is.) A cut where the own index goes on is no cut: an
    // encoder of the indices would go on.
    if (bestDepth >= 1 && i + uint64_t(bestDepth) + 1 < count) {
      const uint64_t end = i + uint64_t(bestDepth) + 1;
      uint64_t reach = end + uint64_t(search(end, after)) + 1;
      int32_t chosen = bestDepth;
      for (int32_t cut = bestDepth - 1; cut >= 0 && cut >= bestDepth - kLzwLossyCuts; --cut) {
        const uint64_t from = i + uint64_t(cut) + 1;
        if (table.find(best[cut], page.indices[from] & mask) >= 0) continue;
        const uint64_t shortEnd = from + uint64_t(search(from, after)) + 1;
        if (shortEnd > reach) {
          reach = shortEnd;
          chosen = cut;
        }
      }
      bestDepth = chosen;
    }
    out[i] = uint8_t(page.indices[i] & mask);
    for (int32_t d = 1; d <= bestDepth; ++d) out[i + uint64_t(d)] = state->suffix[best[d]];
    i += uint64_t(bestDepth) + 1;
    if (i >= count) break;
    // A new string: this one and the next pixel's own index.
    if (nextCode < kLzwMaxCodes) {
      table.place(best[bestDepth], page.indices[i] & mask, nextCode++);
    } else {
      table.reset(clearCode + 2);
      nextCode = clearCode + 2;
    }
  }
  return 1;
}

}  // namespace pellgif
