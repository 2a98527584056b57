// The LZW encoder's core; see lzw_encoder.h for the code stream.
//
// Three parts: a row source (the caller's rows, in the order they are
// encoded), a string table (find, insert, reset) and the pixel loop that
// joins them and packs codes into sub-blocks. Beside them, the size-only
// runs over an image in memory, and the run that chooses between two
// values at some pixels as it goes.
//
// The string table. Strings are pairs (prefix code, pixel). They are
// found in a table of their own: a child table at minimum code size 2,
// open addressing with linear probing above. Which strings the table
// holds must be what a 5003-slot hash (slot (c << 4) XOR prefix, stepping
// back hashSize - slot at a time) holds, and that hash differs from plain
// LZW in one way: its probe takes a slot holding key 0 (pixel 0 after
// code 0, the run of two 0s) for an empty one, and the new string placed
// there drops the two 0s until the next Clear. A string once placed is
// never passed over (its probe only crosses slots holding positive keys,
// which stay), so only that string can drop out. The two 0s have home
// slot 0, and no probe passes slot 0 (a probe from slot h visits 2h, 3h,
// ... modulo the prime 5003), so they drop out only when a string whose
// home is slot 0 came first and pushed them elsewhere. The hash is
// therefore kept only from the point a run defines the two 0s after such
// a string: it is built by placing the run's strings again in code order,
// which gives the same slots, and from then on every new string is placed
// in it too.
#include "lzw_encoder.h"

#include <algorithm>
#include <bit>
#include <cstring>

namespace pellgif {
namespace {

// ---- Code packing ------------------------------------------------------------

constexpr int32_t kPendingLimit = kLzwOutputBlocks * kLzwBlockBytes;  // data bytes before a write

// Hands the full sub-blocks among the encoder's pending bytes [0, length)
// and, with `last`, the short one after them to the sink (or counts
// them); moves what is left to the front. Returns the number of bytes
// left.
__attribute__((noinline)) int32_t writeBlocks(LzwEncoder& e, int32_t length, bool last) {
  int32_t at = 0;
  if (!e.sink.write) {
    at = last ? length : length - length % kLzwBlockBytes;
    e.bytesOut += uint64_t(at + (at + kLzwBlockBytes - 1) / kLzwBlockBytes);
  } else {
    uint8_t framed[kLzwOutputBlocks * (kLzwBlockBytes + 1) + kLzwBlockBytes + 1];
    int32_t framedLength = 0;
    // Ends when fewer than a full block's bytes are left (all of them
    // with `last`); at most kLzwOutputBlocks + 1 blocks.
    while (length - at >= kLzwBlockBytes || (last && at < length)) {
      const int32_t n = std::min(length - at, kLzwBlockBytes);
      framed[framedLength] = uint8_t(n);
      std::memcpy(framed + framedLength + 1, e.pendingData + at, size_t(n));
      framedLength += n + 1;
      at += n;
    }
    e.bytesOut += uint64_t(framedLength);
    if (framedLength > 0 && !e.writeFailed &&
        !e.sink.write(e.sink.context, framed, uint32_t(framedLength)))
      e.writeFailed = 1;
  }
  std::memmove(e.pendingData, e.pendingData + at, size_t(length - at));
  return length - at;
}

// The code widths, as both packers keep them: the width grows for the
// code after the one during which nextCode passed maxCode, which is where
// a decoder, one definition behind, grows it too.
struct CodeWidths {
  int32_t codeSize;
  int32_t maxCode;
  int32_t nextCode;
  int32_t clearPending;
  int32_t initCodeSize;

  void loadWidths(const LzwEncoder& e) {
    codeSize = e.codeSize;
    maxCode = e.maxCode;
    nextCode = e.nextCode;
    clearPending = e.clearPending;
    initCodeSize = e.initCodeSize;
  }
  void storeWidths(LzwEncoder& e) const {
    e.codeSize = codeSize;
    e.maxCode = maxCode;
    e.nextCode = nextCode;
    e.clearPending = clearPending;
  }

  // After a code is packed: the width for the next one.
  inline __attribute__((always_inline)) void adjustWidth() {
    if (nextCode > maxCode || clearPending) {
      if (clearPending) {
        codeSize = initCodeSize;
        maxCode = (1 << codeSize) - 1;
        clearPending = 0;
      } else {
        ++codeSize;
        maxCode = codeSize == kLzwMaxCodeSize ? kLzwMaxCodes : (1 << codeSize) - 1;
      }
    }
  }
};

// The fields of LzwEncoder that every code touches, held by value in the
// pixel loop so that they stay in registers. Bytes go to the encoder's
// pending bytes, whole 32-bit words at a time; the framing into
// sub-blocks of 254 happens when they are handed to the sink.
struct Packer : CodeWidths {
  uint64_t bits;     // bits not yet counted as stored, oldest in bit 0: 0 .. 7 between codes
  int32_t bitCount;  // how many
  int32_t length;    // pending bytes stored

  void load(const LzwEncoder& e) {
    loadWidths(e);
    bits = e.bitBuffer;
    bitCount = e.bitBufferCount;
    length = e.pendingLength;
  }
  void store(LzwEncoder& e) const {
    storeWidths(e);
    e.bitBuffer = bits;
    e.bitBufferCount = bitCount;
    e.pendingLength = length;
  }

  // Appends one code at the current width and adjusts the width.
  inline __attribute__((always_inline)) void put(LzwEncoder& e, int32_t code) {
    // The whole word is stored every time, without a branch on how many
    // bytes are complete; only those are counted, and the rest is stored
    // again with the next code.
    bits |= uint64_t(uint32_t(code)) << bitCount;
    bitCount += codeSize;
    uint64_t word = bits;
    if constexpr (std::endian::native == std::endian::big) word = __builtin_bswap64(word);
    std::memcpy(e.pendingData + length, &word, 8);
    const int32_t bytes = bitCount >> 3;
    length += bytes;
    bits >>= bytes * 8;
    bitCount &= 7;
    if (length >= kPendingLimit) length = writeBlocks(e, length, false);
    adjustWidth();
  }

  // Stores the whole bytes still in `bits`; with `all` the last partial
  // byte too (its bits beyond the last code are zero).
  void storeBytes(LzwEncoder& e, bool all) {
    while (bitCount >= 8 || (all && bitCount > 0)) {
      e.pendingData[length++] = uint8_t(bits);
      bits >>= 8;
      bitCount = std::max(bitCount - 8, 0);
    }
  }

  // After the End code: hands on everything held.
  void finish(LzwEncoder& e) {
    storeBytes(e, true);
    length = writeBlocks(e, length, true);
  }

  // The host stopped the image: the full sub-blocks go out, the rest is
  // dropped.
  void abandon(LzwEncoder& e) {
    storeBytes(e, false);
    writeBlocks(e, length, false);
    length = 0;
    bits = 0;
    bitCount = 0;
  }
};

// The packer of a size-only run: the codes' bits are counted, not stored,
// and the framing of the bytes they make is counted at the end, as the
// sink would have been handed them.
struct BitCounter : CodeWidths {
  uint64_t bits;  // of the image's codes so far

  void load(const LzwEncoder& e) {
    loadWidths(e);
    bits = 0;
  }
  void store(LzwEncoder& e) const { storeWidths(e); }

  inline __attribute__((always_inline)) void put(LzwEncoder&, int32_t) {
    bits += uint64_t(codeSize);
    adjustWidth();
  }

  // Every byte, the last one partial, in sub-blocks of up to 254.
  void finish(LzwEncoder& e) const {
    const uint64_t bytes = (bits + 7) / 8;
    e.bytesOut = bytes + (bytes + kLzwBlockBytes - 1) / kLzwBlockBytes;
  }
  // Only the full sub-blocks.
  void abandon(LzwEncoder& e) const {
    e.bytesOut = bits / 8 / kLzwBlockBytes * (kLzwBlockBytes + 1);
  }
};

// How many of the first `limit` bytes at `p` equal `value`: 8 at a time
// while whole words match, then byte by byte.
inline int32_t countRun(const uint8_t* p, uint8_t value, int32_t limit) {
  const uint64_t pattern = 0x0101010101010101ull * value;
  int32_t n = 0;
  // Ends at the first byte that differs or after `limit` bytes.
  while (n + 8 <= limit) {
    uint64_t word;
    std::memcpy(&word, p + n, 8);
    const uint64_t diff = word ^ pattern;
    if (diff) {
      // The first byte in memory is the word's low byte on a little-endian
      // machine, its high byte on a big-endian one.
      const int zeroBits = std::endian::native == std::endian::little ? std::countr_zero(diff)
                                                                      : std::countl_zero(diff);
      return n + zeroBits / 8;
    }
    n += 8;
  }
  while (n < limit && p[n] == value) ++n;
  return n;
}

// Whether any of the `count` bytes at `p` has a bit outside `mask`.
inline bool anyOutside(const uint8_t* p, uint64_t count, uint8_t mask) {
  if (mask == 0xFF) return false;
  const uint64_t outside = ~(0x0101010101010101ull * mask);
  uint64_t any = 0;
  uint64_t n = 0;
  for (; n + 8 <= count; n += 8) {
    uint64_t word;
    std::memcpy(&word, p + n, 8);
    any |= word;
  }
  for (; n < count; ++n) any |= p[n];
  return (any & outside) != 0;
}

// Whether every one of the `width` pixels at `row` is 0 or 1.
inline bool allBelowTwo(const uint8_t* row, int32_t width) {
  return !anyOutside(row, uint64_t(width), 0x01);
}

// ---- Row source ------------------------------------------------------------

// The caller's rows: counts them and holds the one fetched last.
struct RowSource {
  const LzwRowSource& from;
  int32_t fetched = 0;
  const uint8_t* row = nullptr;
  int32_t width = 0;  // of `row`

  bool done() const { return fetched >= from.rows; }

  // Fetches the next row: 1, or what the caller's fetch returned when
  // that was not 1.
  [[nodiscard]] int32_t fetch() {
    const int32_t got = from.fetch(from.context, &row, &width);
    if (got == 1) ++fetched;
    return got;
  }
};

// ---- String table ----------------------------------------------------------

constexpr int32_t kHashShift = 4;  // 8 less the doublings that take 5003 to 65536 or more
constexpr uint32_t kSlotMask = kLzwStringSlots - 1;
constexpr int32_t kChildValues = 4;
constexpr int32_t kPlainRowsCounted = 8;  // pixel values of the child table (m = 2)

// The slot a string of the 5003-slot hash takes: the first empty slot of
// its probe, or the first one holding key 0 after its home slot. The
// string is new, so its key is in no slot. Ends because the hash is never
// full (at most 4096 of 5003 slots) and the steps, i times the slot, visit
// every slot.
inline int32_t hashSlotFor(const int32_t* hash, int32_t key) {
  const int32_t c = key >> kLzwMaxCodeSize, prefix = key & (kLzwMaxCodes - 1);
  int32_t i = (c << kHashShift) ^ prefix;
  if (hash[i] < 0) return i;
  const int32_t step = i == 0 ? 1 : kLzwHashSize - i;
  for (;;) {
    i -= step;
    if (i < 0) i += kLzwHashSize;
    if (hash[i] <= 0) return i;
  }
}

// The strings of one run. kChild: the child table (4 pixel values), else
// linear probing. Codes from firstCode up are strings of the run.
template <bool kChild>
struct StringTable {
  LzwStringTable& t;
  int32_t* hash;               // the 5003-slot hash, kept once the run has the two 0s
  int32_t firstCode;           // clearCode + 2
  int32_t zeroCode = 0;        // code of the two 0s, 0 while the run has none
  bool hashKept = false;       // the hash holds every string of the run
  bool homeZeroTaken = false;  // a string other than the two 0s has hash slot 0
  uint32_t foundSlot = 0;      // where the last failed find stopped (probing)

  int32_t runCapacity = 0;  // run strings kept per pixel value
  int32_t values = 0;       // pixel values: 2^m, at most 256

  static inline uint32_t slotOf(uint32_t key) { return (key * 0x9E3779B1u) >> 18; }

  // Empties the table for a new run, after endRun told it where the last
  // one ended. Child rows are emptied as codes are defined; the roots'
  // rows here.
  void reset() {
    if constexpr (kChild) {
      std::memset(t.child, 0, sizeof(uint16_t) * size_t(firstCode) * kChildValues);
      std::memset(t.pairChild, 0, sizeof(uint16_t) * size_t(firstCode) * kChildValues);
      t.slotsUnknown = 1;
    } else {
      // A run of few strings (small images) empties its own slots; past
      // that, clearing the whole table is cheaper.
      const int32_t used = t.usedEnd - t.usedFirst;
      if (t.slotsUnknown || t.usedFirst < 0 || t.usedEnd > kLzwMaxCodes ||
          used > kLzwStringSlots / 8) {
        std::memset(t.slots, 0, sizeof t.slots);
      } else {
        for (int32_t code = t.usedFirst; code < t.usedEnd; ++code)
          t.slots[t.slotOfCode[code] & kSlotMask] = 0;
      }
      t.slotsUnknown = 0;
      t.usedFirst = t.usedEnd = firstCode;
    }
    std::memset(t.runCount, 0, sizeof(uint16_t) * size_t(values));
    zeroCode = 0;
    hashKept = false;
    homeZeroTaken = false;
  }

  // The run placed the codes below `nextCode`: reset empties their slots.
  void endRun(int32_t nextCode) {
    if constexpr (!kChild) t.usedEnd = std::clamp(nextCode, firstCode, kLzwMaxCodes);
  }

  // The longest run string of c known: c repeated runCount(c) + 1 times.
  inline int32_t runCount(int32_t c) const { return t.runCount[c]; }
  inline int32_t runString(int32_t c, int32_t length) const {
    return t.runCode[c * runCapacity + length - 2];
  }

  // The slot at or after `i` where the probe for `key` stops, with its
  // value: the key's slot, or the first empty one. The first two slots
  // are read together and chosen between without a branch, so that
  // neither whether the string is new (which a photograph makes random)
  // nor a string one slot from home costs a missed prediction; a probe
  // goes on past them only when both hold other strings. Ends at the key
  // or an empty slot: at most a quarter of them are used.
  inline __attribute__((always_inline)) uint32_t probeTwo(uint32_t& i, uint32_t key) const {
    const uint32_t* const slots = t.slots;
    const uint32_t j = (i + 1) & kSlotMask;
    const uint32_t first = slots[i], second = slots[j];
    const bool stopFirst = first == 0 || (first >> kLzwMaxCodeSize) == key;
    const bool stopSecond = second == 0 || (second >> kLzwMaxCodeSize) == key;
    if (!(stopFirst | stopSecond)) [[unlikely]] {
      i = j;
      uint32_t slot = second;
      do {
        i = (i + 1) & kSlotMask;
        slot = slots[i];
      } while (slot != 0 && (slot >> kLzwMaxCodeSize) != key);
      return slot;
    }
    i = stopFirst ? i : j;
    return stopFirst ? first : second;
  }

  // The code of the string prefix, c, or -1.
  inline __attribute__((always_inline)) int32_t find(int32_t prefix, int32_t c) {
    if constexpr (kChild) {
      const int32_t code = t.child[prefix * kChildValues + c];
      return code ? code : -1;
    } else {
      const uint32_t key = uint32_t(prefix) << 8 | uint32_t(c);
      uint32_t i = slotOf(key);
      // Ends at the key or at an empty slot: at most a quarter are used.
      for (;;) {
        const uint32_t slot = t.slots[i];
        if (slot == 0) {
          foundSlot = i;
          return -1;
        }
        if ((slot >> kLzwMaxCodeSize) == key) return int32_t(slot & (kLzwMaxCodes - 1));
        i = (i + 1) & kSlotMask;
      }
    }
  }

  // Defines `code` as prefix, c, right after a find of it failed.
  // `extendsRun`: prefix is c repeated runCount(c) + 1 times.
  inline __attribute__((always_inline)) void insert(int32_t prefix, int32_t c, int32_t code,
                                                    bool extendsRun) {
    if (extendsRun && t.runCount[c] < runCapacity)
      t.runCode[c * runCapacity + t.runCount[c]++] = uint16_t(code);
    const int32_t hashKey = (c << kLzwMaxCodeSize) + prefix;
    if (((c << kHashShift) ^ prefix) == 0) [[unlikely]] {
      // Slot 0 is the home of the two 0s. When it is free, they take it
      // and no probe can pass over them; when a string took it before
      // them, they land further on, and from then on the hash decides.
      if (hashKey != 0)
        homeZeroTaken = true;
      else if (!hashKept && homeZeroTaken)
        keepHash(code);
    }
    if (hashKept) {
      const int32_t i = hashSlotFor(hash, hashKey);
      if (hash[i] == 0) {
        dropZero();
        // Entries may have moved: find the string's empty slot again.
        if constexpr (!kChild) (void)find(prefix, c);
      }
      hash[i] = hashKey;
    }
    if (hashKey == 0) zeroCode = code;
    if constexpr (kChild) {
      uint64_t none = 0;
      std::memcpy(&t.child[code * kChildValues], &none, sizeof none);
      std::memcpy(&t.pairChild[code * kChildValues], &none, sizeof none);
      t.child[prefix * kChildValues + c] = uint16_t(code);
      // The string is its grandparent and two pixels: when both are 0 or
      // 1, it is the grandparent's pair child.
      t.hashKey[code] = uint32_t(hashKey);
      if (prefix >= firstCode && c < 2) {
        const uint32_t parentKey = t.hashKey[prefix];
        const uint32_t d = parentKey >> kLzwMaxCodeSize;
        if (d < 2)
          t.pairChild[(parentKey & (kLzwMaxCodes - 1)) * kChildValues + d * 2 + uint32_t(c)] =
              uint16_t(code);
      }
    } else {
      t.slots[foundSlot] =
          (uint32_t(prefix) << 8 | uint32_t(c)) << kLzwMaxCodeSize | uint32_t(code);
      t.slotOfCode[code] = uint16_t(foundSlot);
    }
  }

  // The part of insert that concerns the hash, for a string with home
  // slot 0 defined while the hash is not kept; the fast table holds it
  // already.
  __attribute__((noinline)) void homeZeroDefined(int32_t hashKey, int32_t code) {
    if (hashKey != 0) {
      homeZeroTaken = true;
      return;
    }
    if (homeZeroTaken) {
      keepHash(code);
      hash[hashSlotFor(hash, 0)] = 0;
    }
    zeroCode = code;
  }

  // Builds the hash from the run's strings so far, in the order they were
  // placed.
  __attribute__((noinline)) void keepHash(int32_t upTo) {
    // Every string of the run is in the fast table: the hash key of each
    // code from there.
    if constexpr (kChild) {
      for (int32_t prefix = 0; prefix < upTo; ++prefix)
        for (int32_t c = 0; c < kChildValues; ++c)
          if (const int32_t code = t.child[prefix * kChildValues + c]; code != 0)
            t.hashKey[code] = uint32_t(c << kLzwMaxCodeSize | prefix);
    } else {
      // Each code's string is still in the slot it was placed in: strings
      // move only once the hash is kept.
      for (int32_t code = firstCode; code < upTo; ++code) {
        const uint32_t slot = t.slots[t.slotOfCode[code] & kSlotMask];
        t.hashKey[code] =
            (slot >> kLzwMaxCodeSize & 0xFF) << kLzwMaxCodeSize | slot >> (kLzwMaxCodeSize + 8);
      }
    }
    for (int32_t i = 0; i < kLzwHashSize; ++i) hash[i] = -1;
    for (int32_t code = firstCode; code < upTo; ++code) {
      const int32_t key = int32_t(t.hashKey[code]);
      hash[hashSlotFor(hash, key)] = key;
    }
    hashKept = true;
  }

  // The two 0s leave the table: a new string took their slot in the hash.
  __attribute__((noinline)) void dropZero() {
    t.runCount[0] = 0;  // the longer runs of 0 are built on the two 0s
    if constexpr (kChild) {
      t.child[0] = 0;
      t.pairChild[0] = t.pairChild[1] = 0;  // 0 0 0 and 0 0 1
    } else {
      // Linear probing deletes by moving later entries of the cluster back
      // into the gap when their home slot allows. Ends at the cluster's
      // first empty slot.
      uint32_t gap = slotOf(0);
      while (t.slots[gap] != uint32_t(zeroCode)) gap = (gap + 1) & kSlotMask;
      for (uint32_t j = (gap + 1) & kSlotMask; t.slots[j] != 0; j = (j + 1) & kSlotMask) {
        const uint32_t home = slotOf(t.slots[j] >> kLzwMaxCodeSize);
        if (((j - home) & kSlotMask) >= ((j - gap) & kSlotMask)) {
          t.slots[gap] = t.slots[j];
          gap = j;
        }
      }
      t.slots[gap] = 0;
      t.slotsUnknown = 1;  // strings moved: the next run clears every slot
    }
    zeroCode = 0;
  }
};

}  // namespace

void lzwPutCodeToSink(LzwEncoder* encoder, int32_t code) {
  Packer p;
  p.load(*encoder);
  p.put(*encoder, code);
  if (code == encoder->endCode) p.finish(*encoder);
  p.store(*encoder);
}

namespace {

// ---- Pixel loop --------------------------------------------------------------

// What the pixel loop carries from one row to the next.
struct LoopState {
  int32_t prefix;  // code of the string being extended
  // The prefix is the longest run string of this value known (a single
  // pixel when there is none yet), or -1: a new string after it is the
  // next run string.
  int32_t runValue;
  int32_t newStrings, runStarts;  // of the row: new strings, and those a run follows
};

// Feeds the pixels of one row from `column` on into the string table and
// packs the codes. kRuns: after each new string, a run of its pixel is
// taken in one table read as far as a run string reaches. kPairs (child
// table, a row of 0s and 1s only): known strings are followed two pixels
// at a time. kCount: the
// row's new strings and those a run follows are counted.
template <bool kChild, bool kPairs, bool kRuns, bool kCount, typename Pack>
void encodeRow(LzwEncoder& e, Pack& packer, StringTable<kChild>& table, const uint8_t* row,
               int32_t width, int32_t column, LoopState& st) {
  const int32_t clearCode = e.clearCode;
  Pack p = packer;  // a copy that lives in registers
  int32_t prefix = st.prefix;
  int32_t runValue = st.runValue;
  int32_t newStrings = 0, runStarts = 0;
  // Whether row[column] after prefix is known to be a new string.
  bool knownNew = false;
  if (column == 0) {
    // The row's first pixel goes on from the previous row's last string.
    const int32_t known = table.find(prefix, row[0]);
    if (known >= 0) {
      prefix = known;
      runValue = -1;
      column = 1;
    } else {
      knownNew = true;
    }
  }
  // Each pass takes the known strings along the row, then at most one new
  // string; ends at the row's end.
  for (;;) {
    int32_t x = column, code = prefix;
    if (!knownNew) {
      if constexpr (kChild) {
        const uint16_t* const child = table.t.child;
        if constexpr (kPairs) {
          const uint16_t* const pairChild = table.t.pairChild;
          while (x + 1 < width) {
            const int32_t known = pairChild[code * kChildValues + row[x] * 2 + row[x + 1]];
            if (known == 0) break;
            code = known;
            x += 2;
          }
          // The pair after the string is not known, or the row ends
          // within it: its first pixel may still be, and then its second
          // pixel is new. One step, without a branch on whether it is
          // known.
          if (x < width) {
            const int32_t known = child[code * kChildValues + row[x]];
            x += known != 0;
            code = known != 0 ? known : code;
          }
        } else {
          while (x < width) {
            const int32_t known = child[code * kChildValues + row[x]];
            if (known == 0) break;
            code = known;
            ++x;
          }
        }
      } else {
        while (x < width) {
          const int32_t known = table.find(code, row[x]);
          if (known < 0) break;
          code = known;
          ++x;
        }
      }
      if (x > column) runValue = -1;
      prefix = code;
    }
    knownNew = false;
    if (x >= width) break;
    // row[x] after prefix is a new string.
    const int32_t c = row[x];
    column = x + 1;
    p.put(e, prefix);
    if (p.nextCode < kLzwMaxCodes) {
      table.insert(prefix, c, p.nextCode++, kRuns && runValue == c);
    } else {
      table.endRun(p.nextCode);
      table.reset();
      p.nextCode = clearCode + 2;
      p.clearPending = 1;
      p.put(e, clearCode);
    }
    prefix = c;
    const bool more = column < width;
    if constexpr (kCount) {
      ++newStrings;
      runStarts += more & (row[more ? column : 0] == c);
    }
    if constexpr (kRuns) {
      const int32_t runs = table.runCount(c);
      if (more && row[column] == c && runs > 0) {
        const int32_t length = countRun(row + column, uint8_t(c), std::min(runs, width - column));
        column += length;
        prefix = table.runString(c, length + 1);
        runValue = length == runs ? c : -1;
      } else {
        runValue = runs == 0 ? c : -1;
      }
    } else {
      runValue = -1;
    }
  }
  packer = p;
  st.prefix = prefix;
  st.runValue = runValue;
  st.newStrings = newStrings;
  st.runStarts = runStarts;
}

// encodeRow as a function of its own: the probing table's loops keep
// their values in registers better apart from the rest of the image's.
template <bool kChild, bool kPairs, bool kRuns, bool kCount, typename Pack>
__attribute__((noinline)) void encodeRowApart(LzwEncoder& e, Pack& packer,
                                              StringTable<kChild>& table, const uint8_t* row,
                                              int32_t width, int32_t column, LoopState& st) {
  encodeRow<kChild, kPairs, kRuns, kCount>(e, packer, table, row, width, column, st);
}

// encodeRow for a row without runs in the probing table (photographs,
// where most strings are new after a pixel or two). The pixels go in
// stretches during which the table cannot fill up, so that the loop over
// them has no test for a full table and no packing: each pixel's string
// is found or placed in one step, its code gathered when it is new, and
// the gathered codes packed after the stretch. A full table takes one
// pixel at a time until the Clear code; where the hash is kept, the row
// goes on by encodeRow.
constexpr int32_t kStretchPixels = 512;

template <typename Pack>
void encodeRowStretches(LzwEncoder& e, Pack& packer, StringTable<false>& table, const uint8_t* row,
                        int32_t width, int32_t column, LoopState& st) {
  int32_t code = st.prefix;
  int32_t x = column;
  uint32_t* const slots = table.t.slots;
  uint16_t* const slotOfCode = table.t.slotOfCode;
  uint16_t codes[kStretchPixels];
  // Ends at the row's end: every pass takes at least one pixel.
  while (x < width) {
    if (table.hashKept) break;
    if (packer.nextCode >= kLzwMaxCodes) {
      // The table is full: one pixel by the general step, which writes
      // the Clear code when its string is new.
      if (const int32_t known = table.find(code, row[x]); known >= 0) {
        code = known;
      } else {
        packer.put(e, code);
        table.endRun(packer.nextCode);
        table.reset();
        packer.nextCode = e.clearCode + 2;
        packer.clearPending = 1;
        packer.put(e, e.clearCode);
        code = row[x];
      }
      ++x;
      continue;
    }
    const int32_t n = std::min({width - x, kLzwMaxCodes - packer.nextCode, kStretchPixels});
    int32_t next = packer.nextCode;
    int32_t gathered = 0;
    int32_t k = 0;
    // Ends after n pixels, or after one that starts keeping the hash.
    while (k < n) {
      const uint32_t c = row[x + k];
      const uint32_t key = uint32_t(code) << 8 | c;
      uint32_t i = table.slotOf(key);
      uint32_t slot = table.probeTwo(i, key);
      const bool isNew = slot == 0;
      codes[gathered] = uint16_t(code);
      gathered += isNew;
      slots[i] = isNew ? key << kLzwMaxCodeSize | uint32_t(next) : slot;
      slotOfCode[next] = uint16_t(i);  // kept only once the code is placed
      const int32_t home = int32_t(c << kHashShift) ^ code;
      const int32_t prefix = code;
      code = isNew ? int32_t(c) : int32_t(slot & (kLzwMaxCodes - 1));
      ++k;
      if (isNew && home == 0) [[unlikely]] {
        table.homeZeroDefined(int32_t(c << kLzwMaxCodeSize) + prefix, next);
        ++next;
        if (table.hashKept) break;
        continue;
      }
      next += isNew;
    }
    x += k;
    for (int32_t j = 0; j < gathered; ++j) {
      packer.put(e, codes[j]);
      ++packer.nextCode;
    }
  }
  st.prefix = code;
  if (x > column) st.runValue = -1;
  if (x < width) encodeRow<false, false, false, false>(e, packer, table, row, width, x, st);
}

// Feeds every pixel of the image into the string table and packs the
// codes, starting from the Clear code; the first row is fetched. Returns
// 1 or what the row source returned, with the packer as it stands.
// Ends after the last row: every row is fetched once.
template <bool kChild, typename Pack>
int32_t encodePixels(LzwEncoder& e, Pack& p, RowSource& rows, StringTable<kChild>& table,
                     int32_t& prefixOut) {
  table.reset();
  p.put(e, e.clearCode);  // the stream always begins with a Clear code
  // The row at hand, held apart from `rows` so that it stays in registers.
  const uint8_t* row = rows.row;
  int32_t width = rows.width;
  LoopState st{row[0], -1, 0, 0};
  st.runValue = table.runCount(st.prefix) == 0 ? st.prefix : -1;
  int32_t column = 1;
  // Runs are looked for in a row when half the new strings of the row
  // before were followed by their own pixel; where fewer are
  // (photographs), the test costs more than it saves.
  // Rows without runs are counted one in kPlainRowsCounted: the count
  // costs a few per cent where runs are rare.
  bool lookForRuns = true;
  int32_t plainRows = 0;
  int32_t status = 1;
  const auto encode = [&]<bool kPairs>() {
    if (lookForRuns && !kChild)
      encodeRowApart<kChild, kPairs, true, true>(e, p, table, row, width, column, st);
    else if (lookForRuns)
      encodeRow<kChild, kPairs, true, true>(e, p, table, row, width, column, st);
    else if (++plainRows % kPlainRowsCounted == 0)
      encodeRow<kChild, kPairs, false, true>(e, p, table, row, width, column, st);
    else if constexpr (!kChild)
      encodeRowStretches(e, p, table, row, width, column, st);
    else
      encodeRow<kChild, kPairs, false, false>(e, p, table, row, width, column, st);
  };
  for (;;) {
    // Rows of 0s and 1s only (1-bit pages) take two pixels per table read.
    if (kChild && allBelowTwo(row, width))
      encode.template operator()<kChild>();
    else
      encode.template operator()<false>();
    if (rows.done() || e.writeFailed) break;
    status = rows.fetch();
    if (status != 1) break;
    row = rows.row;
    width = rows.width;
    if (lookForRuns || plainRows % kPlainRowsCounted == 0)
      lookForRuns = st.runStarts * 2 >= st.newStrings;
    column = 0;
  }
  table.endRun(p.nextCode);
  prefixOut = st.prefix;
  return status;
}

// Sets up the encoder for an image at initial code size `initCodeSize`.
void beginImage(LzwEncoder& e, int32_t initCodeSize) {
  e.codeSize = e.initCodeSize = initCodeSize;
  e.maxCode = (1 << initCodeSize) - 1;
  e.clearCode = 1 << (initCodeSize - 1);
  e.endCode = e.clearCode + 1;
  e.nextCode = e.clearCode + 2;
  e.clearPending = 0;
  e.bitBuffer = 0;
  e.bitBufferCount = 0;
  e.pendingLength = 0;
  e.writeFailed = 0;
  e.bytesOut = 0;
}

// Sets up the encoder for an image and hands `run` the string table its
// minimum code size takes.
template <typename Run>
auto withTable(LzwEncoder& e, int32_t initCodeSize, int32_t* hashTable, LzwStringTable& strings,
               Run run) {
  beginImage(e, initCodeSize);
  const int32_t clearCode = e.clearCode;
  const int32_t values = std::min(clearCode, 256);
  if (clearCode <= kChildValues) {
    StringTable<true> table{strings, hashTable, clearCode + 2};
    table.values = values;
    table.runCapacity = kLzwRunSlots / values;
    return run(table);
  }
  StringTable<false> table{strings, hashTable, clearCode + 2};
  table.values = values;
  table.runCapacity = kLzwRunSlots / values;
  return run(table);
}

// After the last pixel: the last string, the End code, and all that is
// held goes out. With a `status` other than 1 the image was stopped: the
// full sub-blocks go out and the rest is dropped.
template <typename Pack>
void finishImage(LzwEncoder& e, Pack& p, int32_t status, int32_t prefix) {
  if (status != 1) {
    p.abandon(e);
  } else if (!e.writeFailed) {
    p.put(e, prefix);
    p.put(e, e.endCode);
    p.finish(e);
  }
  p.store(e);
}

// Feeds the `count` pixels at `pixels` into the string table one at a
// time and packs the codes, from the Clear code on, choosing at each pixel
// marked in `free` between its value and `alternative` (see
// lzwMeasureImageChoosing) and storing the choice. Returns the code of
// the string left at the end.
template <bool kChild, typename Pack>
int32_t encodeChoosing(LzwEncoder& e, Pack& p, StringTable<kChild>& table, uint8_t* pixels,
                       const uint8_t* free, uint8_t alternative, uint64_t count) {
  table.reset();
  p.put(e, e.clearCode);
  const int32_t clearCode = e.clearCode;
  if (free[0]) pixels[0] = alternative;
  int32_t prefix = pixels[0];
  // One pixel per pass: found strings go on, new ones are defined.
  for (uint64_t n = 1; n < count; ++n) {
    int32_t c = pixels[n];
    if (free[n]) {
      // The alternative (transparency, which repeats the most) when it
      // goes on with the string, else the pixel's own value when that
      // does; a new string starts with the alternative.
      if (const int32_t known = table.find(prefix, alternative); known >= 0) {
        pixels[n] = alternative;
        prefix = known;
        continue;
      }
      if (c != alternative) {
        const uint32_t alternativeSlot = table.foundSlot;
        if (const int32_t known = table.find(prefix, c); known >= 0) {
          prefix = known;
          continue;
        }
        table.foundSlot = alternativeSlot;  // where the new string goes
        c = alternative;
        pixels[n] = alternative;
      }
    } else if (const int32_t known = table.find(prefix, c); known >= 0) {
      prefix = known;
      continue;
    }
    p.put(e, prefix);
    if (p.nextCode < kLzwMaxCodes) {
      table.insert(prefix, c, p.nextCode++, false);
    } else {
      table.endRun(p.nextCode);
      table.reset();
      p.nextCode = clearCode + 2;
      p.clearPending = 1;
      p.put(e, clearCode);
    }
    prefix = c;
  }
  table.endRun(p.nextCode);
  return prefix;
}

// The rows of an image in memory, top-down; where the image holds indices
// of 2^m and above, each row is cut into the measure's row.
struct MemoryRows {
  const uint8_t* next;
  int32_t width;
  uint8_t mask;  // 2^m - 1
  uint8_t* cut;  // width bytes

  static int32_t fetch(void* context, const uint8_t** row, int32_t* width) {
    MemoryRows& rows = *static_cast<MemoryRows*>(context);
    *row = rows.next;
    *width = rows.width;
    rows.next += rows.width;
    return 1;
  }
  static int32_t fetchCut(void* context, const uint8_t** row, int32_t* width) {
    MemoryRows& rows = *static_cast<MemoryRows*>(context);
    for (int32_t x = 0; x < rows.width; ++x) rows.cut[x] = rows.next[x] & rows.mask;
    *row = rows.cut;
    *width = rows.width;
    rows.next += rows.width;
    return 1;
  }
};

bool measurable(int32_t width, int32_t height, int32_t minCodeSize) {
  return width >= 0 && width <= kLzwMaxImageSide && height >= 0 && height <= kLzwMaxImageSide &&
         minCodeSize >= 2 && minCodeSize <= 8;
}

// The encoder of a size-only run: nothing written, everything counted.
LzwEncoder& countingEncoder(LzwMeasure& m) {
  LzwEncoder& e = m.encoder;
  e.maxCodeSize = kLzwMaxCodeSize;
  e.tableLimit = kLzwMaxCodes;
  e.hashSize = kLzwHashSize;
  e.sink = LzwSink{nullptr, nullptr};
  return e;
}

// An image without pixels: a Clear code and an End code.
int64_t emptyImageBytes(LzwEncoder& e, int32_t minCodeSize) {
  beginImage(e, minCodeSize + 1);
  BitCounter p;
  p.load(e);
  p.put(e, e.clearCode);
  p.put(e, e.endCode);
  p.finish(e);
  p.store(e);
  return int64_t(e.bytesOut);
}

template <typename Pack>
int32_t encodeRowsWith(LzwEncoder& e, int32_t initCodeSize, const LzwRowSource& source,
                       int32_t* hashTable, LzwStringTable& strings) {
  return withTable(e, initCodeSize, hashTable, strings, [&](auto& table) {
    RowSource rows{source};
    int32_t status = rows.fetch();
    if (status != 1) return status;
    Pack p;
    p.load(e);
    int32_t prefix = 0;
    status = encodePixels(e, p, rows, table, prefix);
    finishImage(e, p, status, prefix);
    return status;
  });
}

}  // namespace

int32_t lzwEncodeRows(LzwEncoder* encoder, int32_t initCodeSize, const LzwRowSource& source,
                      int32_t* hashTable, LzwStringTable* strings) {
  return encodeRowsWith<Packer>(*encoder, initCodeSize, source, hashTable, *strings);
}

int64_t lzwMeasureImage(LzwMeasure* measure, const uint8_t* indices, int32_t width, int32_t height,
                        int32_t minCodeSize) {
  if (!measurable(width, height, minCodeSize)) return -1;
  LzwEncoder& e = countingEncoder(*measure);
  if (width == 0 || height == 0) return emptyImageBytes(e, minCodeSize);
  const uint8_t mask = uint8_t((1 << minCodeSize) - 1);
  MemoryRows memory{indices, width, mask, measure->row};
  const bool cut = anyOutside(indices, uint64_t(width) * uint64_t(height), mask);
  const LzwRowSource rows{height, cut ? MemoryRows::fetchCut : MemoryRows::fetch, &memory};
  (void)encodeRowsWith<BitCounter>(e, minCodeSize + 1, rows, measure->hashTable, measure->strings);
  return int64_t(e.bytesOut);
}

int64_t lzwMeasureImageChoosing(LzwMeasure* measure, uint8_t* indices, const uint8_t* free,
                                uint8_t alternative, int32_t width, int32_t height,
                                int32_t minCodeSize) {
  if (!measurable(width, height, minCodeSize)) return -1;
  LzwEncoder& e = countingEncoder(*measure);
  if (width == 0 || height == 0) return emptyImageBytes(e, minCodeSize);
  const uint64_t count = uint64_t(width) * uint64_t(height);
  const uint8_t mask = uint8_t((1 << minCodeSize) - 1);
  if (anyOutside(indices, count, mask))
    for (uint64_t n = 0; n < count; ++n) indices[n] &= mask;
  alternative &= mask;
  return withTable(e, minCodeSize + 1, measure->hashTable, measure->strings, [&](auto& table) {
    BitCounter p;
    p.load(e);
    const int32_t prefix = encodeChoosing(e, p, table, indices, free, alternative, count);
    finishImage(e, p, 1, prefix);
    return int64_t(e.bytesOut);
  });
}

}  // namespace pellgif
