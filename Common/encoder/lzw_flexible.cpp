// The flexible LZW encoder; see lzw_flexible.h for its choices.
//
// Three parts: the string table (find, place, reset), the string loop
// that parses pixels with the one-step lookahead and hands each code on,
// and the image loop that, at the start and each time the table is full,
// runs the string loop as trials on up to three tables (two fresh ones,
// parsed two ways, and the full one) and keeps the trial of fewest bits
// per pixel. Codes go to a packer that keeps the code widths as every
// decoder does and either packs them into sub-blocks or counts their bits.
#include "lzw_flexible.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <utility>

namespace pellgif {
namespace {

constexpr uint32_t kSlotMask = kLzwFlexibleSlots - 1;
constexpr int32_t kHomeShift = 32 - std::countr_zero(uint32_t(kLzwFlexibleSlots));
constexpr int32_t kUnsentCode = kLzwMaxCodes - 1;  // 4095: defined, never looked up
constexpr int32_t kPendingLimit = kLzwOutputBlocks * kLzwBlockBytes;
constexpr int32_t kLengthShift = 12;  // trial codes: code | length << 12

// ---- String table ----------------------------------------------------------

struct Table {
  LzwFlexibleTable* t;

  static inline uint32_t home(uint32_t key) { return (key * 0x9E3779B1u) >> kHomeShift; }

  // The code of the string prefix, c, or -1. Ends at the key or an empty
  // slot: at most a quarter of the slots are used.
  inline int32_t find(int32_t prefix, uint32_t c) const {
    const uint32_t key = uint32_t(prefix) << 8 | c;
    uint32_t i = home(key);
    for (;;) {
      const uint32_t slot = t->slots[i];
      if (slot == 0) return -1;
      if ((slot >> kLengthShift) == key) return int32_t(slot & (kLzwMaxCodes - 1));
      i = (i + 1) & kSlotMask;
    }
  }

  // Places `code` as prefix, c; the string is not in the table.
  inline void place(int32_t prefix, uint32_t c, int32_t code) {
    const uint32_t key = uint32_t(prefix) << 8 | c;
    uint32_t i = home(key);
    while (t->slots[i] != 0) i = (i + 1) & kSlotMask;
    t->slots[i] = key << kLengthShift | uint32_t(code);
    t->parent[code] = uint16_t(prefix);
    t->placedSlots[t->placedCount++] = uint16_t(i);
  }

  // Empties the table: the slots filled since the last reset, or all of
  // them when the record is new.
  void reset() {
    if (!t->ready || t->placedCount < 0 || t->placedCount > kLzwMaxCodes) {
      std::memset(t->slots, 0, sizeof t->slots);
    } else {
      for (int32_t n = 0; n < t->placedCount; ++n) t->slots[t->placedSlots[n]] = 0;
    }
    t->placedCount = 0;
    t->ready = 1;
  }

  int32_t parent(int32_t code) const { return t->parent[code]; }
};

// One run of the table: the table and the code its next string defines.
struct Run {
  Table table;
  int32_t nextCode;  // clearCode + 2 .. 4096
  bool full() const { return nextCode >= kLzwMaxCodes; }
};

// ---- Code packing ----------------------------------------------------------

// The code widths as every decoder keeps them: after each code but Clear
// and End a code is defined (the decoder one code later, which the
// order of test and count here makes up for), and the width grows for the
// code after the one during which the next code passed 2^width - 1.
struct Widths {
  int32_t codeSize;
  int32_t maxCode;
  int32_t nextCode;
  int32_t initCodeSize;
  int32_t clearCode;
  uint64_t bits = 0;  // of every code put

  void begin(int32_t minCodeSize) {
    initCodeSize = minCodeSize + 1;
    clearCode = 1 << minCodeSize;
    codeSize = initCodeSize;
    maxCode = (1 << codeSize) - 1;
    nextCode = clearCode + 2;
  }

  // Counts one code at the current width and adjusts the width.
  inline void count(int32_t code) {
    bits += uint64_t(codeSize);
    if (code == clearCode) {
      codeSize = initCodeSize;
      maxCode = (1 << codeSize) - 1;
      nextCode = clearCode + 2;
      return;
    }
    if (nextCode > maxCode) {
      ++codeSize;
      maxCode = codeSize == kLzwMaxCodeSize ? kLzwMaxCodes : (1 << codeSize) - 1;
    }
    if (nextCode < kLzwMaxCodes) ++nextCode;
  }
};

// The packer of the image: codes into the state's pending bytes, handed
// to the sink as sub-blocks of 254 (or only counted without sink.write).
struct Packer {
  Widths widths;
  LzwFlexible* state;
  const LzwSink* sink;
  uint64_t bitBuffer = 0;
  int32_t bitCount = 0;
  int32_t length = 0;  // pending bytes
  uint64_t bytesOut = 0;
  bool failed = false;

  // Hands on the full sub-blocks of the pending bytes, and with `last`
  // the short one after them; keeps the rest.
  void flush(bool last) {
    const int32_t whole = last ? length : length - length % kLzwBlockBytes;
    uint8_t framed[kLzwOutputBlocks * (kLzwBlockBytes + 1) + kLzwBlockBytes + 1];
    int32_t framedLength = 0;
    for (int32_t at = 0; at < whole; at += kLzwBlockBytes) {
      const int32_t n = std::min(whole - at, kLzwBlockBytes);
      framed[framedLength] = uint8_t(n);
      std::memcpy(framed + framedLength + 1, state->pending + at, size_t(n));
      framedLength += n + 1;
    }
    bytesOut += uint64_t(framedLength);
    if (sink->write && framedLength > 0 && !failed &&
        !sink->write(sink->context, framed, uint32_t(framedLength)))
      failed = true;
    std::memmove(state->pending, state->pending + whole, size_t(length - whole));
    length -= whole;
  }

  void put(int32_t code) {
    bitBuffer |= uint64_t(uint32_t(code)) << bitCount;
    bitCount += widths.codeSize;
    while (bitCount >= 8) {
      state->pending[length++] = uint8_t(bitBuffer);
      bitBuffer >>= 8;
      bitCount -= 8;
    }
    if (length >= kPendingLimit) flush(false);
    widths.count(code);
  }

  // After the End code: the last partial byte and every sub-block.
  void finish() {
    if (bitCount > 0) state->pending[length++] = uint8_t(bitBuffer);
    bitBuffer = 0;
    bitCount = 0;
    flush(true);
  }
};

// ---- String loop -----------------------------------------------------------

// The longest string of the table at a pixel: its length and its code.
struct Walk {
  int32_t length;
  int32_t code;
};

struct Pixels {
  const uint8_t* p;
  int64_t count;
  uint8_t mask;  // 2^m - 1

  inline uint32_t at(int64_t i) const { return p[i] & mask; }

  // Goes on from `w`, the string at `from`, while the table holds a
  // longer one.
  inline void extend(const Table& table, int64_t from, Walk& w) const {
    int64_t i = from + w.length;
    // Ends at the image's end or at the first string the table lacks.
    while (i < count) {
      const int32_t code = table.find(w.code, at(i));
      if (code < 0) break;
      w.code = code;
      ++i;
    }
    w.length = int32_t(i - from);
  }

  inline Walk walk(const Table& table, int64_t from) const {
    Walk w{1, int32_t(at(from))};
    extend(table, from, w);
    return w;
  }

  // The walks from `a` and from `b` at once: the two chains of lookups
  // do not depend on each other, so the processor overlaps their waits
  // on the table.
  inline void walkPair(const Table& table, int64_t a, Walk& wa, int64_t b, Walk& wb) const {
    wa = Walk{1, int32_t(at(a))};
    wb = Walk{1, int32_t(at(b))};
    int64_t ia = a + 1, ib = b + 1;
    // Ends when either walk ends; the other then goes on alone.
    while (ia < count && ib < count) {
      const int32_t ca = table.find(wa.code, at(ia));
      const int32_t cb = table.find(wb.code, at(ib));
      if (ca < 0 || cb < 0) {
        if (ca >= 0) {
          wa.code = ca;
          ++ia;
        }
        if (cb >= 0) {
          wb.code = cb;
          ++ib;
        }
        wa.length = int32_t(ia - a);
        wb.length = int32_t(ib - b);
        if (ca >= 0) extend(table, a, wa);
        if (cb >= 0) extend(table, b, wb);
        return;
      }
      wa.code = ca;
      wb.code = cb;
      ++ia;
      ++ib;
    }
    wa.length = int32_t(ia - a);
    wb.length = int32_t(ib - b);
    extend(table, a, wa);
    extend(table, b, wb);
  }
};

// Parses strings from `pos` with the one-step lookahead of up to
// `lookahead` shorter strings (while the table fills only with
// `lookWhileFilling`: a shorter string spends a code then), on `run`, and
// hands each code to
// `emit(code, first, length)`, defining what a decoder defines. Stops
// after the string that reaches the image's end or `stop`, after
// `maxCodes` codes, or, with `untilFull`, after the one that fills the
// table. Returns the position after the last string.
template <typename Emit>
int64_t encodeStrings(Run& run, const Pixels& px, int64_t pos, int64_t stop, bool untilFull,
                      int32_t maxCodes, int32_t lookahead, bool lookWhileFilling, Emit&& emit) {
  Table& table = run.table;
  Walk current = px.walk(table, pos);
  // Ends at the image's end or at `stop`: every pass takes one string.
  for (;;) {
    int32_t take = current.length;
    int32_t code = current.code;
    Walk next{0, 0};
    const bool more = pos + take < px.count;
    if (more) {
      const int32_t tries = lookWhileFilling || run.full() ? lookahead : 0;
      const int32_t shortest = std::max(1, current.length - tries);
      // The first shorter string's follower is walked beside the longest
      // string's.
      Walk first{0, 0};
      if (shortest < current.length)
        px.walkPair(table, pos + take, next, pos + take - 1, first);
      else
        next = px.walk(table, pos + take);
      int64_t best = int64_t(take) + next.length;
      int32_t shorter = current.code;
      for (int32_t length = current.length - 1; length >= shortest; --length) {
        shorter = table.parent(shorter);
        const Walk after = length == current.length - 1 ? first : px.walk(table, pos + length);
        if (int64_t(length) + after.length > best) {
          best = int64_t(length) + after.length;
          take = length;
          code = shorter;
          next = after;
        }
      }
    }
    emit(code, pos, take);
    if (more && !run.full()) {
      // The string and the pixel after it: new when the longest string
      // was taken, else already in the table (the code is spent). Code
      // 4095 is defined but never placed, so never sent.
      if (take == current.length && run.nextCode != kUnsentCode) {
        const uint32_t c = px.at(pos + take);
        table.place(code, c, run.nextCode);
        // The new string extends the next one only where that one ended
        // on it: the same code, followed by the same pixel.
        const int64_t end = pos + take + next.length;
        if (next.code == code && end < px.count && px.at(end) == c) {
          next.code = run.nextCode;
          next.length += 1;
          px.extend(table, pos + take, next);
        }
      }
      ++run.nextCode;
    }
    pos += take;
    if (!more || pos >= stop || --maxCodes == 0 || (untilFull && run.full())) return pos;
    current = next;
  }
}

// ---- Image loop ------------------------------------------------------------

void traceCode(const LzwFlexible& state, int32_t code, int64_t first, int32_t length) {
  if (state.trace.code) state.trace.code(state.trace.context, code, first, length);
}

int64_t encodeImage(LzwFlexible& state, const Pixels& px, int32_t minCodeSize,
                    const LzwSink& sink) {
  Packer out{};
  out.state = &state;
  out.sink = &sink;
  out.widths.begin(minCodeSize);
  const int32_t clearCode = out.widths.clearCode;
  const int32_t lookahead = state.lookahead < 0    ? 0
                            : state.lookahead == 0 ? kLzwFlexibleLookahead
                                                   : std::min(state.lookahead, kLzwMaxCodes);
  const auto put = [&](int32_t code, int64_t first, int32_t length) {
    out.put(code);
    traceCode(state, code, first, length);
  };
  Run runs[3] = {{Table{&state.tables[0]}, clearCode + 2},
                 {Table{&state.tables[1]}, clearCode + 2},
                 {Table{&state.tables[2]}, clearCode + 2}};
  int32_t main = -1;      // the run whose table is at hand; none at the start
  int32_t rounds = 0;     // trials so far
  int32_t lookFresh = 1;  // which way of parsing a fresh table did better (1: the lookahead)
  put(clearCode, 0, 0);
  int64_t pos = 0;
  // Ends at the image's end: every pass encodes at least one string.
  while (pos < px.count && !out.failed) {
    // At the start, and whenever the table is full, the trials: a fresh
    // table until it is full, parsed with the lookahead and without it
    // while it fills; and the full table as it is over the pixels they
    // took (at most kLzwFlexibleTrialCodes codes). The trial of fewest
    // bits per pixel is kept.
    struct Trial {
      int32_t run;
      uint32_t* codes;
      int32_t count = 0;
      int64_t end = 0;
      Widths widths;
      bool look = true;  // the lookahead also while the table fills
    };
    Trial trials[3];
    int32_t trialCount = 0;
    // Both ways of parsing a fresh table at the first trials and every
    // kLzwFlexibleRetry-th one after; in between only the one that did
    // better the last time both were tried.
    // The lookahead goes first: where its table takes the whole image
    // without filling up (small images), the other way is the plain
    // encoder's, which a save and the measure weigh anyway.
    bool both = rounds % kLzwFlexibleRetry == 0;
    for (int32_t r = 0, variant = 1; r < 3 && variant >= 0; ++r) {
      if (r == main) continue;
      if (both || variant == lookFresh)
        trials[trialCount++] = {r, state.freshCodes[variant], 0, pos, out.widths, variant == 1};
      --variant;
    }
    ++rounds;
    if (main >= 0) trials[trialCount++] = {main, state.fullCodes, 0, pos, out.widths, true};
    int64_t freshEnd = pos;
    for (int32_t n = 0; n < trialCount; ++n) {
      Trial& t = trials[n];
      Run& run = runs[t.run];
      const bool fresh = t.run != main;
      if (fresh) {
        run.table.reset();
        run.nextCode = clearCode + 2;
        if (main >= 0) t.widths.count(clearCode);
      }
      const int64_t stop = fresh ? px.count : freshEnd;
      const int32_t limit = fresh ? -1 : kLzwFlexibleTrialCodes;
      t.end = encodeStrings(run, px, pos, stop, fresh, limit, lookahead, t.look,
                            [&](int32_t code, int64_t, int32_t length) {
                              t.widths.count(code);
                              t.codes[t.count++] = uint32_t(code) | uint32_t(length)
                                                                        << kLengthShift;
                            });
      if (fresh) freshEnd = std::max(freshEnd, t.end);
      if (main < 0 && n == 0 && t.look && t.end == px.count && !run.full()) {
        trialCount = 1;
        both = false;
      }
    }
    // Bits per pixel: fewer bits over pixels, compared as cross products.
    const auto better = [&](const Trial& a, const Trial& b) {
      return (a.widths.bits - out.widths.bits) * uint64_t(b.end - pos) <
             (b.widths.bits - out.widths.bits) * uint64_t(a.end - pos);
    };
    int32_t best = 0;
    for (int32_t n = 1; n < trialCount; ++n)
      if (better(trials[n], trials[best])) best = n;
    if (both) lookFresh = better(trials[0], trials[1]) ? 1 : 0;
    const Trial& kept = trials[best];
    if (kept.run != main && main >= 0) put(clearCode, pos, 0);
    main = kept.run;
    for (int32_t n = 0; n < kept.count; ++n) {
      const int32_t length = int32_t(kept.codes[n] >> kLengthShift);
      put(int32_t(kept.codes[n] & (kLzwMaxCodes - 1)), pos, length);
      pos += length;
    }
  }
  if (out.failed) return -2;
  put(clearCode + 1, pos, 0);
  out.finish();
  if (out.failed) return -2;
  return int64_t(out.bytesOut);
}

}  // namespace

int64_t lzwFlexibleEncode(LzwFlexible* state, const uint8_t* pixels, uint64_t count,
                          int32_t minCodeSize, const LzwSink& sink) {
  if (!state || minCodeSize < 2 || minCodeSize > 8 || (count > 0 && !pixels)) return -1;
  if (count > uint64_t(INT64_MAX)) return -1;
  const Pixels px{pixels, int64_t(count), uint8_t((1 << minCodeSize) - 1)};
  return encodeImage(*state, px, minCodeSize, sink);
}

int64_t lzwMeasureImageFlexible(LzwFlexible* state, const uint8_t* indices, int32_t width,
                                int32_t height, int32_t minCodeSize) {
  if (width < 0 || width > kLzwMaxImageSide || height < 0 || height > kLzwMaxImageSide) return -1;
  if (!state) return -1;
  const LzwSink none{nullptr, nullptr};
  const int64_t flexible =
      lzwFlexibleEncode(state, indices, uint64_t(width) * uint64_t(height), minCodeSize, none);
  if (flexible < 0) return flexible;
  return std::min(flexible, lzwMeasureImage(&state->plain, indices, width, height, minCodeSize));
}

}  // namespace pellgif
