// The LZW encoder of a saved page; see lzw_encode.h for the code stream.
//
// Three parts: a row source (fetching rows from the host, interlaced or
// bottom-up order), a string table (find, insert, reset) and the pixel
// loop that joins them and packs codes into sub-blocks.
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
#include "lzw_encode.h"

#include <algorithm>
#include <bit>
#include <cstring>

namespace pellgif {
namespace {

// ---- Code packing ------------------------------------------------------------

constexpr int32_t kPendingLimit = kLzwOutputBlocks * kLzwBlockBytes;  // data bytes before a write

// Writes the full sub-blocks among the encoder's pending bytes [0, length)
// and, with `last`, the short one after them; moves what is left to the
// front. Returns the number of bytes left.
__attribute__((noinline)) int32_t writeBlocks(LzwEncoder& e, int32_t file, int32_t length,
                                              bool last) {
  uint8_t framed[kLzwOutputBlocks * (kLzwBlockBytes + 1) + kLzwBlockBytes + 1];
  int32_t at = 0, framedLength = 0;
  // Ends when fewer than a full block's bytes are left (all of them with
  // `last`); at most kLzwOutputBlocks + 1 blocks.
  while (length - at >= kLzwBlockBytes || (last && at < length)) {
    const int32_t n = std::min(length - at, kLzwBlockBytes);
    framed[framedLength] = uint8_t(n);
    std::memcpy(framed + framedLength + 1, e.pendingData + at, size_t(n));
    framedLength += n + 1;
    at += n;
  }
  if (framedLength > 0 && !e.writeFailed && !writeExact(file, framed, uint32_t(framedLength)))
    e.writeFailed = 1;
  std::memmove(e.pendingData, e.pendingData + at, size_t(length - at));
  return length - at;
}

// The fields of LzwEncoder that every code touches, held by value in the
// pixel loop so that they stay in registers. Bytes go to the encoder's
// pending bytes, whole 32-bit words at a time; the framing into
// sub-blocks of 254 happens when they are written.
struct Packer {
  uint64_t bits;     // bits not yet counted as stored, oldest in bit 0: 0 .. 7 between codes
  int32_t bitCount;  // how many
  int32_t codeSize;
  int32_t maxCode;
  int32_t nextCode;
  int32_t clearPending;
  int32_t initCodeSize;
  int32_t length;  // pending bytes stored

  void load(const LzwEncoder& e) {
    bits = e.bitBuffer;
    bitCount = e.bitBufferCount;
    codeSize = e.codeSize;
    maxCode = e.maxCode;
    nextCode = e.nextCode;
    clearPending = e.clearPending;
    initCodeSize = e.initCodeSize;
    length = e.pendingLength;
  }
  void store(LzwEncoder& e) const {
    e.bitBuffer = bits;
    e.bitBufferCount = bitCount;
    e.codeSize = codeSize;
    e.maxCode = maxCode;
    e.nextCode = nextCode;
    e.clearPending = clearPending;
    e.pendingLength = length;
  }

  // Appends one code at the current width and adjusts the width.
  inline __attribute__((always_inline)) void put(LzwEncoder& e, int32_t file, int32_t code) {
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
    if (length >= kPendingLimit) length = writeBlocks(e, file, length, false);
    // The width grows for the code after the one during which nextCode
    // passed maxCode, which is where a decoder, one definition behind,
    // grows it too.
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

  // Stores the whole bytes still in `bits`; with `all` the last partial
  // byte too (its bits beyond the last code are zero).
  void storeBytes(LzwEncoder& e, bool all) {
    while (bitCount >= 8 || (all && bitCount > 0)) {
      e.pendingData[length++] = uint8_t(bits);
      bits >>= 8;
      bitCount = std::max(bitCount - 8, 0);
    }
  }

  // After the End code: writes out everything held.
  void finish(LzwEncoder& e, int32_t file) {
    storeBytes(e, true);
    length = writeBlocks(e, file, length, true);
  }

  // The host stopped the image: the full sub-blocks go out, the rest is
  // dropped.
  void abandon(LzwEncoder& e, int32_t file) {
    storeBytes(e, false);
    writeBlocks(e, file, length, false);
    length = 0;
    bits = 0;
    bitCount = 0;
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

// Whether every one of the `width` pixels at `row` is 0 or 1.
inline bool allBelowTwo(const uint8_t* row, int32_t width) {
  uint64_t any = 0;
  int32_t x = 0;
  for (; x + 8 <= width; x += 8) {
    uint64_t word;
    std::memcpy(&word, row + x, 8);
    any |= word;
  }
  for (; x < width; ++x) any |= row[x];
  return (any & ~0x0101010101010101ull) == 0;
}

// ---- Row source ------------------------------------------------------------

// The rows of the source bitmap in GIF row order, each expanded to one
// colour index per byte in the row buffer.
struct RowSource {
  SaveRequest* request;
  BitmapRecord* source;
  BitmapRecord* converted;
  uint8_t* rowBuffer;
  uint32_t flags;
  uintptr_t convertParam1, convertParam2;
  PaletteInfo* paletteInfo;
  int32_t width, height;
  bool bottomUp, interlaced;
  // Pixels are indices below 2^m; anything above is cut to that range so
  // that no code the stream cannot hold is ever written. Rows expanded
  // from a depth of at most m bits cannot hold such pixels.
  uint8_t pixelMask;
  bool maskRows;
  int32_t gifRow = 0, pass = 0;  // the next row to fetch and its interlace pass

  bool done() const { return gifRow >= height; }

  // Fetches the next row into rowBuffer: 1, or what saveGetRow returned
  // when that was not 1.
  [[nodiscard]] int32_t fetch() {
    const int32_t bitmapRow = bottomUp ? height - 1 - gifRow : gifRow;
    const int32_t got = request->saveGetRow(source, converted, rowBuffer, bitmapRow, 1, flags,
                                            convertParam1, convertParam2, paletteInfo);
    if (got != 1) return got;
    kernConvertRow(rowBuffer, converted->width, converted->bitsPerPixel, 8, 1, 1,
                   paletteInfo->palette, paletteInfo->palette);
    if (maskRows)
      for (int32_t x = 0; x < width; ++x) rowBuffer[x] &= pixelMask;
    if (interlaced)
      advanceInterlaceRow(&gifRow, &pass, height);
    else
      ++gifRow;
    return 1;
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

  static inline uint32_t slotOf(uint32_t key) { return (key * 0x9E3779B1u) >> 19; }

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

  // The code of the string prefix, c, or -1.
  inline __attribute__((always_inline)) int32_t find(int32_t prefix, int32_t c) {
    if constexpr (kChild) {
      const int32_t code = t.child[prefix * kChildValues + c];
      return code ? code : -1;
    } else {
      const uint32_t key = uint32_t(prefix) << 8 | uint32_t(c);
      uint32_t i = slotOf(key);
      // Ends at the key or at an empty slot: at most half the slots are used.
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
      for (const uint32_t slot : t.slots)
        if (slot != 0)
          t.hashKey[slot & (kLzwMaxCodes - 1)] =
              (slot >> kLzwMaxCodeSize & 0xFF) << kLzwMaxCodeSize | slot >> (kLzwMaxCodeSize + 8);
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

void advanceInterlaceRow(int32_t* row, int32_t* pass, int32_t height) {
  static constexpr int32_t kStep[4] = {8, 8, 4, 2};
  static constexpr int32_t kFirstRow[4] = {0, 4, 2, 1};
  *row += kStep[*pass];
  // Ends after at most three passes; a pass whose first row lies beyond
  // the image is skipped.
  while (*row >= height && *pass < 3) {
    ++*pass;
    *row = kFirstRow[*pass];
  }
}

void lzwPutCode(LzwEncoder* encoder, int32_t file, int32_t code) {
  Packer p;
  p.load(*encoder);
  p.put(*encoder, file, code);
  if (code == encoder->endCode) p.finish(*encoder, file);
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
template <bool kChild, bool kPairs, bool kRuns, bool kCount>
void encodeRow(LzwEncoder& e, int32_t file, Packer& packer, StringTable<kChild>& table,
               const uint8_t* row, int32_t width, int32_t column, LoopState& st) {
  const int32_t clearCode = e.clearCode;
  Packer p = packer;  // a copy that lives in registers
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
    p.put(e, file, prefix);
    if (p.nextCode < kLzwMaxCodes) {
      table.insert(prefix, c, p.nextCode++, kRuns && runValue == c);
    } else {
      table.endRun(p.nextCode);
      table.reset();
      p.nextCode = clearCode + 2;
      p.clearPending = 1;
      p.put(e, file, clearCode);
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

// encodeRow for a row without runs in the probing table (photographs,
// where most strings are new after a pixel or two). The pixels go in
// stretches during which the table cannot fill up, so that the loop over
// them has no test for a full table and no packing: each pixel's string
// is found or placed in one step, its code gathered when it is new, and
// the gathered codes packed after the stretch. A full table takes one
// pixel at a time until the Clear code; where the hash is kept, the row
// goes on by encodeRow.
constexpr int32_t kStretchPixels = 512;

void encodeRowStretches(LzwEncoder& e, int32_t file, Packer& packer, StringTable<false>& table,
                        const uint8_t* row, int32_t width, int32_t column, LoopState& st) {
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
        packer.put(e, file, code);
        table.endRun(packer.nextCode);
        table.reset();
        packer.nextCode = e.clearCode + 2;
        packer.clearPending = 1;
        packer.put(e, file, e.clearCode);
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
      uint32_t slot = slots[i];
      // Ends at the string's slot or an empty one: at most half are used.
      while (slot != 0 && (slot >> kLzwMaxCodeSize) != key) [[unlikely]] {
          i = (i + 1) & kSlotMask;
          slot = slots[i];
        }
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
      packer.put(e, file, codes[j]);
      ++packer.nextCode;
    }
  }
  st.prefix = code;
  if (x > column) st.runValue = -1;
  if (x < width) encodeRow<false, false, false, false>(e, file, packer, table, row, width, x, st);
}

// Feeds every pixel of the image into the string table and packs the
// codes, starting from the Clear code; the first row is fetched. Returns
// GIF_OK or what the row source returned, with the packer as it stands.
// Ends after the last row: every row is fetched once.
template <bool kChild>
int32_t encodePixels(LzwEncoder& e, int32_t file, Packer& p, RowSource& rows,
                     StringTable<kChild>& table, int32_t& prefixOut) {
  table.reset();
  p.put(e, file, e.clearCode);  // the stream always begins with a Clear code
  const uint8_t* const row = rows.rowBuffer;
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
  int32_t status = GIF_OK;
  const auto encode = [&]<bool kPairs>() {
    if (lookForRuns)
      encodeRow<kChild, kPairs, true, true>(e, file, p, table, row, rows.width, column, st);
    else if (++plainRows % kPlainRowsCounted == 0)
      encodeRow<kChild, kPairs, false, true>(e, file, p, table, row, rows.width, column, st);
    else if constexpr (!kChild)
      encodeRowStretches(e, file, p, table, row, rows.width, column, st);
    else
      encodeRow<kChild, kPairs, false, false>(e, file, p, table, row, rows.width, column, st);
  };
  for (;;) {
    // Rows of 0s and 1s only (1-bit pages) take two pixels per table read.
    if (kChild && allBelowTwo(row, rows.width))
      encode.template operator()<kChild>();
    else
      encode.template operator()<false>();
    if (rows.done() || e.writeFailed) break;
    status = rows.fetch();
    if (status != 1) break;
    status = GIF_OK;
    if (lookForRuns || plainRows % kPlainRowsCounted == 0)
      lookForRuns = st.runStarts * 2 >= st.newStrings;
    column = 0;
  }
  table.endRun(p.nextCode);
  prefixOut = st.prefix;
  return status;
}

}  // namespace

int32_t lzwEncodeImage(LzwEncoder* encoder, int32_t initCodeSize, SaveRequest* request,
                       int32_t file, BitmapRecord* source, BitmapRecord* converted,
                       uint8_t* rowBuffer, uint32_t flags, uintptr_t convertParam1,
                       uintptr_t convertParam2, int32_t* hashTable, LzwStringTable* strings,
                       PaletteInfo* paletteInfo) {
  LzwEncoder& e = *encoder;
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
  const int32_t clearCode = e.clearCode;

  const uint8_t pixelMask = uint8_t(clearCode - 1);
  const int32_t depth = converted->bitsPerPixel;
  RowSource rows{request,
                 source,
                 converted,
                 rowBuffer,
                 flags,
                 convertParam1,
                 convertParam2,
                 paletteInfo,
                 source->width,
                 source->height,
                 source->rowOrder == KERN_ROWS_BOTTOM_UP,
                 (request->options->flags & GIF_OPT_INTERLACE) != 0,
                 pixelMask,
                 pixelMask != 0xFF && !(depth >= 1 && depth <= initCodeSize - 1 &&
                                        converted->width >= source->width)};
  int32_t status = rows.fetch();
  if (status != 1) return status;

  Packer p;
  p.load(e);
  int32_t prefix = 0;
  const int32_t values = std::min(clearCode, 256);
  if (clearCode <= kChildValues) {
    StringTable<true> table{*strings, hashTable, clearCode + 2};
    table.values = values;
    table.runCapacity = kLzwRunSlots / values;
    status = encodePixels(e, file, p, rows, table, prefix);
  } else {
    StringTable<false> table{*strings, hashTable, clearCode + 2};
    table.values = values;
    table.runCapacity = kLzwRunSlots / values;
    status = encodePixels(e, file, p, rows, table, prefix);
  }
  if (status != GIF_OK) {
    p.abandon(e, file);
  } else if (!e.writeFailed) {
    p.put(e, file, prefix);
    p.put(e, file, e.endCode);
    p.finish(e, file);
  }
  p.store(e);
  if (e.writeFailed) return GIF_E_WRITE;
  return status;
}

}  // namespace pellgif
