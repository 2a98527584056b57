// The optimizer plans one page per frame, front to back. For frame i it
// knows the screen the viewer holds before page i is drawn for each
// disposal page i-1 could have (1 keeps frame i-1, 2 clears page i-1's
// rectangle, 3 restores the screen from before page i-1), keeps those
// that can still show frame i (a page cannot make an opaque pixel
// transparent), and encodes page i over each: the rectangle of what
// changed, its unchanged pixels kept or made transparent. The smallest
// encoding wins and fixes page i-1's disposal. Whole-file choices (one
// global table or local tables, the depth, a transparent slot) are
// planned in full and the smaller file is kept.
#include "pellgif/optimize.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <queue>
#include <stdexcept>
#include <thread>
#include <unordered_map>

#include "lzw_code_size.h"
#include "lzw_encoder.h"
#include "lzw_flexible.h"
#include "lzw_lossy.h"
#include "pellgif/pipeline.hpp"

namespace pellgif {
namespace {

constexpr Pixel kClear = 0;
constexpr Pixel kOpaque = 0xFF000000u;
constexpr Pixel kNoPixel = 0x01000000u;  // an alpha no frame pixel has
constexpr int kMaxColours = 256;
// Bytes of every page besides its colour table and image data: the
// Graphic Control Extension (8), the image descriptor with its separator
// (10) and the minimum code size (1).
constexpr size_t kPageOverhead = 8 + 10 + 1;
constexpr size_t kHeaderBytes = 13;
constexpr size_t kLoopBlockBytes = 19;
constexpr size_t kTrailerBytes = 1;

// The frames the planner reads: the screen, the timing of every frame,
// and the rows of the frames it holds. An animation in memory gives it
// every frame; a streamed one a window of `ring` frames that moves along
// as the planner goes (row(frame, y) is then valid for the frames in it).
struct Frames {
  int width = 0;
  int height = 0;
  std::optional<uint16_t> loop;
  std::vector<int> delays;  // per frame
  std::vector<bool> userInput;
  std::vector<uint32_t> commentOf;                      // per frame, into commentList
  std::vector<std::optional<std::string>> commentList;  // the comments in effect, in order
  size_t ring = 0;
  std::vector<const Pixel*> table;  // ring * height rows

  size_t frameCount() const { return delays.size(); }
  const std::optional<std::string>& comment(size_t frame) const {
    return commentList[commentOf[frame]];
  }
  const Pixel* row(size_t frame, int y) const {
    return table[(frame % ring) * size_t(height) + size_t(y)];
  }
  void addTiming(int delay, bool input, const std::optional<std::string>& comment) {
    delays.push_back(delay);
    userInput.push_back(input);
    if (commentList.empty() || commentList.back() != comment) commentList.push_back(comment);
    commentOf.push_back(uint32_t(commentList.size() - 1));
  }
};

// Every frame of an animation in memory.
Frames framesOf(const Animation& a) {
  Frames f;
  f.width = a.width;
  f.height = a.height;
  f.loop = a.loop;
  for (size_t i = 0; i < a.frameCount(); ++i)
    f.addTiming(a.delays[i], a.userInput[i], a.comments[i]);
  f.ring = std::max<size_t>(a.frameCount(), 1);
  f.table.resize(a.frameCount() * size_t(a.height));
  for (size_t k = 0; k < f.table.size(); ++k) f.table[k] = a.pool.data() + a.rows[k];
  return f;
}

struct Rect {
  int left = 0;
  int top = 0;
  int width = 0;
  int height = 0;
  bool empty() const { return width <= 0 || height <= 0; }
  size_t area() const { return size_t(width) * size_t(height); }
};

bool sameRect(const Rect& a, const Rect& b) {
  return a.left == b.left && a.top == b.top && a.width == b.width && a.height == b.height;
}

Rect unite(const Rect& a, const Rect& b) {
  if (a.empty()) return b;
  if (b.empty()) return a;
  const int left = std::min(a.left, b.left), top = std::min(a.top, b.top);
  const int right = std::max(a.left + a.width, b.left + b.width);
  const int bottom = std::max(a.top + a.height, b.top + b.height);
  return {left, top, right - left, bottom - top};
}

int bitsFor(int count) {
  int bits = 1;
  while (bits < 8 && (1 << bits) < count) ++bits;
  return bits;
}

// Colour to index for at most 256 colours: open addressing over 1024
// slots, the key 0 (the transparent pixel, never stored) marking a free
// slot.
class ColourIndex {
 public:
  // Indices are handed out from `base` on.
  void clear(int base = 0) {
    std::memset(keys_, 0, sizeof keys_);
    order_.clear();
    base_ = base;
  }
  [[gnu::always_inline]] int find(Pixel p) const {
    for (unsigned slot = hash(p);; slot = (slot + 1) & (kSlots - 1)) {
      if (keys_[slot] == p) return base_ + values_[slot];
      if (keys_[slot] == 0) return -1;
    }
  }
  // Moves every index handed out so far (and later ones) to start at `base`.
  void setBase(int base) { base_ = base; }
  // The index of `p`, added when new; -1 when `limit` colours are held.
  [[gnu::always_inline]] int add(Pixel p, int limit) {
    unsigned slot = hash(p);
    for (; keys_[slot] != 0; slot = (slot + 1) & (kSlots - 1))
      if (keys_[slot] == p) return base_ + values_[slot];
    if (base_ + int(order_.size()) >= limit) return -1;
    keys_[slot] = p;
    values_[slot] = uint8_t(order_.size());
    order_.push_back(p);
    return base_ + int(order_.size()) - 1;
  }
  int count() const { return int(order_.size()); }
  int base() const { return base_; }
  // One past the last index handed out.
  int end() const { return base_ + int(order_.size()); }
  const std::vector<Pixel>& colours() const { return order_; }

 private:
  static constexpr unsigned kSlots = 1024;  // at most a quarter full
  static unsigned hash(Pixel p) { return (p * 0x9E3779B1u) >> 22; }
  Pixel keys_[kSlots] = {};
  uint8_t values_[kSlots] = {};
  std::vector<Pixel> order_;
  int base_ = 0;
};

// How the unchanged pixels inside a page's rectangle are written.
enum class Fill {
  Opaque,       // with their colour
  Transparent,  // with the transparent index
  Runs,         // transparent, unless their colour continues the run before them
  Matched,      // whichever of the two continues the string the encoder is matching
};

// The file-wide colour decisions a plan is made under.
struct Tables {
  bool global = false;
  int depth = 8;
  // Local tables: each page at the depth its own colours need (`depth`
  // the largest), its table and code size as small as they can be.
  bool perPage = false;
  const ColourIndex* colours = nullptr;  // global: every colour of the animation
  int transparent = -1;                  // global: the transparent index, or -1
};

struct PagePlan {
  Rect rect;
  Fill fill = Fill::Opaque;
  int disposal = 1;
  std::vector<uint8_t> indices;
  std::vector<Pixel> palette;  // local tables: the page's colours in index order
  int paletteBase = 0;         // local tables: the index of the first colour
  int transparent = -1;        // the index written for transparent pixels, or -1
  bool usesTransparent = false;
  size_t bytes = 0;       // in the file, comment aside
  bool flexible = false;  // written with the flexible encoder, which makes it shorter
  int depth = 0;          // its own depth (Tables::perPage), else 0
};

// The bytes of a page's image data as the filter's encoder writes them:
// a size-only run of it, its data sub-blocks and the block terminator.
// Keeps the encoder's tables from page to page.
class ImageSizer {
 public:
  // Sizes of the flexible encoder (the pages are then written with it).
  void setFlexible(bool flexible) {
    if (flexible && !flexible_) flexible_ = std::make_unique<LzwFlexible>();
    if (!flexible) flexible_.reset();
  }
  bool flexible() const { return bool(flexible_); }

  // Pages are written at the smallest code size that holds their indices
  // (SaveOptions::smallCodeSize), and measured so. With the flexible
  // encoder, the shorter of the two encodings: which one it is stays in
  // lastFlexible() for the page's save.
  size_t imageBytes(const uint8_t* indices, const Rect& rect, int minCodeSize) {
    minCodeSize = lzwSmallestCodeSize(indices, rect.area(), minCodeSize);
    const size_t plain =
        bytesOf(lzwMeasureImage(measure_.get(), indices, rect.width, rect.height, minCodeSize));
    lastFlexible_ = false;
    if (!flexible_) return plain;
    // (lzwMeasureImageFlexible would run the plain encoder again.)
    const LzwSink none{nullptr, nullptr};
    const size_t flexible = bytesOf(lzwFlexibleEncode(
        flexible_.get(), indices, uint64_t(rect.width) * uint64_t(rect.height), minCodeSize, none));
    lastFlexible_ = flexible < plain;
    return std::min(plain, flexible);
  }
  bool lastFlexible() const { return lastFlexible_; }
  // The same, where each pixel marked in `free` may also be `alternative`:
  // the encoder picks between the two as it goes and stores the choice in
  // `indices`, whose save then writes the size returned. (The flexible
  // encoder measures the indices the plain one picked.)
  size_t imageBytesChoosing(uint8_t* indices, const uint8_t* free, uint8_t alternative,
                            const Rect& rect, int minCodeSize) {
    // Whatever the choices, the page's indices lie below 2^m for the code
    // size m of them all and the alternative: the choices are made at it,
    // and measured again only when they leave a smaller one still.
    const uint8_t alone = alternative;
    minCodeSize = std::max(lzwSmallestCodeSize(indices, rect.area(), minCodeSize),
                           lzwSmallestCodeSize(&alone, 1, minCodeSize));
    const size_t plain = bytesOf(lzwMeasureImageChoosing(measure_.get(), indices, free, alternative,
                                                         rect.width, rect.height, minCodeSize));
    lastFlexible_ = false;
    if (flexible_ || lzwSmallestCodeSize(indices, rect.area(), minCodeSize) < minCodeSize)
      return imageBytes(indices, rect, minCodeSize);
    return plain;
  }

 private:
  static size_t bytesOf(int64_t subBlocks) {
    if (subBlocks < 0) throw std::logic_error("a page the encoder cannot measure");
    return size_t(subBlocks) + 1;  // and the block terminator
  }
  std::unique_ptr<LzwMeasure> measure_ = std::make_unique<LzwMeasure>();
  std::unique_ptr<LzwFlexible> flexible_;
  bool lastFlexible_ = false;
};

// Scratch kept across candidates so that trying one allocates nothing.
struct Workspace {
  ImageSizer sizer;
  ColourIndex local;
  std::vector<uint8_t> free;      // Fill::Matched: 1 where a pixel may be either
  uint32_t repeats[kMaxColours];  // local tables: how often each index follows itself
  // False: pages that keep their indices as built are not measured, their
  // bytes leave out the image data (see measurePages).
  bool measure = true;
};

constexpr uint8_t kTransparentMark = 255;

// Encodes the page that turns `before` into `target` inside `rect`.
// False when the page cannot be written under `tables` (too many
// colours, or a transparent pixel and no transparent index).
// Encodes the page that turns `before` into `target` inside `rect`.
// False when the page cannot be written under `tables` (too many
// colours, or a transparent pixel and no transparent index). A local
// table leaves index 0 unused where a slot is free: the encoder's table
// treats the string of two 0s apart, and images without index 0 are
// measured by a faster table.
bool buildPage(const Pixel* const* before, const Pixel* const* target, const Rect& rect, Fill fill,
               const Tables& tables, Workspace& work, PagePlan& out) {
  out.rect = rect;
  out.fill = fill;
  out.indices.resize(rect.area());
  out.palette.clear();
  out.usesTransparent = false;
  const int limit = 1 << tables.depth;
  ColourIndex& local = work.local;
  if (!tables.global) {
    local.clear();
    std::memset(work.repeats, 0, sizeof work.repeats);
  }
  out.paletteBase = 0;
  int written = -1;  // the index written last, transparency aside
  int transparentValue = tables.global ? tables.transparent : kTransparentMark;
  const bool matched = fill == Fill::Matched;
  if (tables.global && transparentValue < 0) {
    // No index is set aside for transparency: the page takes one that its
    // changed pixels do not use, best the colour most of its unchanged
    // pixels have, since they look the same either way.
    bool used[kMaxColours] = {};
    uint32_t kept[kMaxColours] = {};
    Pixel cached = kClear;
    int index = 0;
    for (int y = rect.top; y < rect.top + rect.height; ++y) {
      const Pixel* targetRow = target[y];
      const Pixel* beforeRow = before[y];
      for (int x = rect.left; x < rect.left + rect.width; ++x) {
        const Pixel t = targetRow[x];
        if (t == kClear) continue;
        if (t != cached) {
          index = tables.colours->find(t);
          cached = t;
        }
        if (t != beforeRow[x])
          used[index] = true;
        else
          ++kept[index];
      }
    }
    // Within the smallest code size that the changed pixels need, where
    // there is a free index there, so that the page can keep that size.
    int top = 0;
    for (int k = 0; k < limit; ++k)
      if (used[k]) top = k;
    const int room = std::min(limit, 1 << std::max(2, bitsFor(top + 1)));
    for (int range : {room, limit}) {
      for (int k = 1; k <= range; ++k) {
        const int candidate = k % range;  // index 0 last
        if (!used[candidate] && (transparentValue < 0 || kept[candidate] > kept[transparentValue]))
          transparentValue = candidate;
      }
      if (transparentValue >= 0) break;
    }
  }
  if (matched) {
    // The encoder picks between colour and transparency as it goes, so the
    // transparent index must be known first: every colour of the
    // rectangle is indexed before it.
    if (!tables.global) {
      for (int y = rect.top; y < rect.top + rect.height; ++y)
        for (int x = rect.left; x < rect.left + rect.width; ++x) {
          const Pixel t = target[y][x];
          if (t != kClear && local.add(t, limit) < 0) return false;
        }
      if (local.count() >= limit) return false;
      // Index 0 is left free where that costs no depth.
      const int room = tables.perPage ? 1 << bitsFor(local.count() + 1) : limit;
      local.setBase(local.count() + 1 < room ? 1 : 0);
      out.paletteBase = local.base();
      transparentValue = local.end();
    }
    if (transparentValue < 0) return false;  // no choice to make
    work.free.resize(rect.area());
  }
  uint8_t* freeAt = matched ? work.free.data() : nullptr;
  bool needsTransparent = false;
  Pixel cachedPixel = kClear;
  int cachedIndex = -1;
  int previous = -1;  // the value written last, for Fill::Runs
  uint8_t* write = out.indices.data();
  for (int y = rect.top; y < rect.top + rect.height; ++y) {
    const Pixel* targetRow = target[y];
    const Pixel* beforeRow = before[y];
    for (int x = rect.left; x < rect.left + rect.width; ++x) {
      const Pixel t = targetRow[x];
      const Pixel b = beforeRow[x];
      bool transparent;
      if (t == kClear) {
        transparent = true;  // the screen is clear here already (checked by the caller)
      } else if (t != b || fill == Fill::Opaque || matched) {
        transparent = false;
      } else if (fill == Fill::Transparent) {
        transparent = true;
      } else {
        transparent = !(previous >= 0 && t == cachedPixel && previous == cachedIndex);
      }
      if (freeAt) *freeAt++ = t != kClear && t == b;
      if (transparent) {
        if (transparentValue < 0) return false;
        needsTransparent = true;
        *write++ = uint8_t(transparentValue);
        previous = -1;
        continue;
      }
      if (t != cachedPixel || cachedIndex < 0) {
        cachedIndex = tables.global ? tables.colours->find(t) : local.add(t, limit);
        if (cachedIndex < 0) return false;
        cachedPixel = t;
      }
      *write++ = uint8_t(cachedIndex);
      if (cachedIndex == written) ++work.repeats[cachedIndex];
      written = previous = cachedIndex;
    }
  }
  int pageDepth = tables.depth;
  if (matched && tables.perPage) pageDepth = bitsFor(local.end() + 1);
  int minCodeSize = std::max(pageDepth, 2);
  size_t imageBytes = 0;
  if (matched) {
    imageBytes = work.sizer.imageBytesChoosing(out.indices.data(), work.free.data(),
                                               uint8_t(transparentValue), rect, minCodeSize);
    needsTransparent = std::find(out.indices.begin(), out.indices.end(),
                                 uint8_t(transparentValue)) != out.indices.end();
  } else if (tables.global && work.measure) {
    imageBytes = work.sizer.imageBytes(out.indices.data(), rect, minCodeSize);
  }
  out.usesTransparent = needsTransparent;
  out.transparent = -1;
  if (matched) {
    if (needsTransparent) out.transparent = transparentValue;
    if (!tables.global) out.palette = local.colours();
  } else if (tables.global) {
    if (needsTransparent) out.transparent = transparentValue;
  } else {
    const int colours = local.count();
    const int slots = colours + (needsTransparent ? 1 : 0);
    if (slots > limit) return false;
    // Colour indices stay below 255 while a transparent pixel is marked,
    // so the mark is unambiguous.
    if (tables.perPage) {
      pageDepth = bitsFor(slots);
      minCodeSize = std::max(pageDepth, 2);
    }
    const int shift = slots < (1 << pageDepth) ? 1 : 0;
    if (needsTransparent || shift)
      for (uint8_t& v : out.indices)
        v = needsTransparent && v == kTransparentMark ? uint8_t(colours + shift)
                                                      : uint8_t(v + shift);
    if (needsTransparent) out.transparent = colours + shift;
    out.paletteBase = shift;
    out.palette = local.colours();
    if (shift == 0 && colours > 1 && work.repeats[0] > 0) {
      // Index 0 must be used: it goes to the colour that least often
      // follows itself, so that the string of two 0s stays rare (or never
      // comes, and the faster measure serves).
      int rarest = 0;
      for (int k = 1; k < colours; ++k)
        if (work.repeats[k] < work.repeats[rarest]) rarest = k;
      if (rarest != 0) {
        for (uint8_t& v : out.indices)
          if (v == 0 || v == rarest) v = v == 0 ? uint8_t(rarest) : uint8_t(0);
        std::swap(out.palette[0], out.palette[size_t(rarest)]);
      }
    }
    if (work.measure) imageBytes = work.sizer.imageBytes(out.indices.data(), rect, minCodeSize);
  }
  out.depth = tables.perPage ? pageDepth : 0;
  out.bytes = kPageOverhead + (tables.global ? 0 : size_t(3) << pageDepth) + imageBytes;
  out.flexible = imageBytes > 0 && work.sizer.lastFlexible();
  return true;
}

// True when a page over `changed` (with `count` changed pixels) has
// unchanged pixels, whose fill is a choice.
bool anyUnchangedIn(const Rect& changed, size_t count) {
  return !changed.empty() && count < changed.area();
}

// A screen as its rows, top-down. Rows no page has touched point into
// the animation's frames (or at one clear row), so that screens which
// differ in a few rows share the rest, and a row two screens share is
// compared once.
struct Screen {
  std::vector<const Pixel*> rows;
  std::vector<Pixel> own;  // the rows of the screen's own, width * height
  const Pixel* const* data() const { return rows.data(); }
};

// Points `screen` at frame `frame` of the animation.
void showFrame(const Frames& a, size_t frame, Screen& screen) {
  for (int y = 0; y < a.height; ++y) screen.rows[size_t(y)] = a.row(frame, y);
}

// `out` becomes `frame` with `rect` cleared: the rows it crosses copied.
void clearRect(const Screen& frame, const Rect& rect, int width, Screen& out) {
  out.rows = frame.rows;
  out.own.resize(frame.rows.size() * size_t(width));
  for (int y = rect.top; y < rect.top + rect.height; ++y) {
    Pixel* row = out.own.data() + size_t(y) * size_t(width);
    std::memcpy(row, frame.rows[size_t(y)], size_t(width) * sizeof(Pixel));
    std::fill_n(row + rect.left, size_t(rect.width), kClear);
    out.rows[size_t(y)] = row;
  }
}

// What changes from a screen to the target frame: `possible` is false
// when the target is transparent where the screen is opaque (no page can
// clear a pixel).
struct Change {
  bool possible = true;
  Rect rect;
  size_t count = 0;  // changed pixels
};

// Compares `count` screens (3 at most) with `target` in one pass over
// the rows; a row a screen shares with the first, or with the target, is
// not compared again.
void analyse(const Screen* const* screens, int count, const Screen& target, int width, int height,
             Change* out) {
  int left[3], right[3], top[3], bottom[3];
  for (int s = 0; s < count; ++s) {
    left[s] = width, right[s] = -1, top[s] = height, bottom[s] = -1;
    out[s] = Change{};
  }
  for (int y = 0; y < height; ++y) {
    const Pixel* t = target.rows[size_t(y)];
    int first = -1, last = -1;
    size_t changed = 0;
    bool possible = true;
    const Pixel* compared = nullptr;  // the row `first` to `possible` describe
    for (int s = 0; s < count; ++s) {
      if (!out[s].possible) continue;
      const Pixel* b = screens[s]->rows[size_t(y)];
      if (b == t) continue;
      if (b != compared) {
        compared = b;
        first = last = -1;
        changed = 0;
        possible = true;
        if (std::memcmp(b, t, size_t(width) * sizeof(Pixel)) != 0) {
          // The ends first, then the count between them without a branch
          // per pixel (changes in dithered rows do not follow a pattern).
          first = 0;
          while (b[first] == t[first]) ++first;
          last = width - 1;
          while (b[last] == t[last]) --last;
          bool clears = false;
          for (int x = first; x <= last; ++x) {
            const bool differs = b[x] != t[x];
            changed += differs;
            clears |= differs & (t[x] == kClear);
          }
          possible = !clears;
        }
      }
      if (!possible) {
        out[s].possible = false;
        continue;
      }
      if (first < 0) continue;
      out[s].count += changed;
      left[s] = std::min(left[s], first);
      right[s] = std::max(right[s], last);
      top[s] = std::min(top[s], y);
      bottom[s] = y;
    }
  }
  for (int s = 0; s < count; ++s)
    if (out[s].possible && right[s] >= 0)
      out[s].rect = Rect{left[s], top[s], right[s] - left[s] + 1, bottom[s] - top[s] + 1};
}

size_t commentBytes(const std::optional<std::string>& comment) {
  if (!comment) return 0;
  const size_t length = comment->size();
  return 2 + length + (length + 254) / 255 + 1;
}

struct Plan {
  Tables tables;
  std::vector<PagePlan> pages;
  size_t bytes = 0;
};

// Progress over every plan, shared by the planners of all threads.
struct ProgressCount {
  const std::function<void(int, int)>& report;
  int total = 0;
  int done = 0;
  std::mutex lock;
};

struct PagePlanning;
class Lookahead;
struct FrameWindow;
// A streamed plan's pages once they are final (page i after frame i+1 is
// planned), in order.
using PageOut = std::function<void(size_t page, PagePlan& planned)>;

struct Planner {
  const Frames& animation;
  int level;
  ProgressCount& progress;
  Workspace work;
  // Threads that plan frames ahead of the planner (see Lookahead); 0 or 1:
  // none, the planner goes alone.
  int threads = 0;
  // Streamed: the frames are read into a window as the planner goes, and
  // each page is handed on once final.
  FrameWindow* window = nullptr;
  const PageOut* emit = nullptr;
};

// Moves the window so that frame i and those the helpers plan ahead are
// in it, dropping the frames the planner is past.
void reachFrame(FrameWindow& window, size_t i, PagePlanning& p, Lookahead* ahead);

void step(Planner& planner) {
  ProgressCount& progress = planner.progress;
  if (!progress.report) return;
  std::lock_guard<std::mutex> guard(progress.lock);
  progress.done = std::min(progress.done + 1, progress.total);
  progress.report(progress.done, progress.total);
}

// A screen page i may be drawn over: the disposal page i-1 takes to leave
// it, and what changes from it to frame i.
struct Choice {
  int disposal;
  const Pixel* const* screen;
  Rect changed;
  size_t changedCount;
};

// The screens that can show frame i, at most one per disposal.
struct Choices {
  Choice at[3];
  int count = 0;
};

// What the planning of one whole-file variant carries from frame to
// frame: the screens it compares with frame i, and two pages to build
// candidates in, so that trying one allocates nothing.
struct PagePlanning {
  Planner& planner;
  const Tables& tables;
  Plan& plan;
  std::vector<Pixel> clearRow;
  Screen current, previous;  // frames i and i-1
  Screen before;             // the screen before page i-1
  Screen cleared;            // frame i-1 with page i-1's rectangle cleared
  std::vector<Fill> fills;   // tried over every screen
  PagePlan trial, best;
  // False where page i-1 is not this planning's to change: a frame that
  // needs it grown (growPreviousPage) is left to the planner.
  bool mayGrow = true;
  // Streamed: rows of the screen before page i that outlive the frames
  // they came from, one per row of the screen.
  std::vector<Pixel> pinned = {};
};

void startPlanning(PagePlanning& p) {
  const Frames& a = p.planner.animation;
  p.plan.tables = p.tables;
  p.plan.pages.assign(a.frameCount(), PagePlan{});
  p.clearRow.assign(size_t(a.width), kClear);
  for (Screen* s : {&p.current, &p.previous, &p.before, &p.cleared})
    s->rows.resize(size_t(a.height));
  std::fill(p.before.rows.begin(), p.before.rows.end(), p.clearRow.data());
  // Level 3 tries the other fills over the best screen only.
  if (p.planner.level == 1)
    p.fills = {Fill::Opaque, Fill::Transparent};
  else
    p.fills = {Fill::Opaque, Fill::Matched};
}

// Compares the screens each disposal leaves with frame i at once and
// keeps those that can show it.
void consider(const PagePlanning& p,
              std::initializer_list<std::pair<int, const Screen*>> candidates, Choices& choices) {
  const Frames& a = p.planner.animation;
  const Screen* screens[3] = {};
  int disposals[3], count = 0;
  for (const auto& [disposal, candidate] : candidates) {
    disposals[count] = disposal;
    screens[count++] = candidate;
  }
  Change changes[3];
  analyse(screens, count, p.current, a.width, a.height, changes);
  for (int s = 0; s < count; ++s)
    if (changes[s].possible)
      choices.at[choices.count++] = {disposals[s], screens[s]->data(), changes[s].rect,
                                     changes[s].count};
}

// Frame i is clear where frame i-1 is opaque outside page i-1's
// rectangle: page i-1 grows to cover those pixels and is cleared. False
// when it cannot be built so, or frame i still cannot be shown.
bool growPreviousPage(PagePlanning& p, size_t i, Choices& choices) {
  const Frames& a = p.planner.animation;
  const Pixel* const* target = p.current.data();
  const Pixel* const* previousFrame = p.previous.data();
  Rect needed;
  for (int y = 0; y < a.height; ++y)
    for (int x = 0; x < a.width; ++x)
      if (target[y][x] == kClear && previousFrame[y][x] != kClear)
        needed = unite(needed, Rect{x, y, 1, 1});
  PagePlan& grown = p.plan.pages[i - 1];
  const Rect rect = unite(grown.rect, needed);
  bool built = false;
  for (Fill fill : {grown.fill, Fill::Transparent, Fill::Opaque})
    if ((built = buildPage(p.before.data(), previousFrame, rect, fill, p.tables, p.planner.work,
                           p.trial)))
      break;
  if (!built) return false;
  p.trial.disposal = grown.disposal;
  std::swap(grown, p.trial);
  clearRect(p.previous, rect, a.width, p.cleared);
  consider(p, {{2, &p.cleared}}, choices);
  return choices.count > 0;
}

// The screens page i can be drawn over, each with the disposal of page
// i-1 that leaves it; false when no page can show frame i.
bool screensFor(PagePlanning& p, size_t i, Choices& choices) {
  if (i == 0) {
    consider(p, {{0, &p.before}}, choices);
    return choices.count > 0;
  }
  const int level = p.planner.level;
  const Rect& previousRect = p.plan.pages[i - 1].rect;
  // Level 1 takes the first screen that works: the others are looked at
  // only when keeping frame i-1 cannot show frame i.
  if (level == 1) consider(p, {{1, &p.previous}}, choices);
  if (level >= 2 || choices.count == 0) {
    clearRect(p.previous, previousRect, p.planner.animation.width, p.cleared);
    if (level >= 2)
      consider(p, {{1, &p.previous}, {2, &p.cleared}, {3, &p.before}}, choices);
    else
      consider(p, {{2, &p.cleared}, {3, &p.before}}, choices);
    if (level == 1 && choices.count > 1) choices.count = 1;
  }
  return choices.count > 0 || (p.mayGrow && growPreviousPage(p, i, choices));
}

// The choice over which the fewest pixels change, the smaller rectangle
// on a tie.
int fewestChanges(const Choices& choices) {
  int fewest = 0;
  for (int c = 1; c < choices.count; ++c) {
    const Choice &a = choices.at[c], &b = choices.at[fewest];
    if (a.changedCount < b.changedCount ||
        (a.changedCount == b.changedCount && a.changed.area() < b.changed.area()))
      fewest = c;
  }
  return fewest;
}

// The rectangle of the page over a choice: an unchanged frame still
// needs its page.
Rect pageRect(const Choice& choice) {
  return choice.changed.empty() ? Rect{0, 0, 1, 1} : choice.changed;
}

// The rectangles whose page that keeps every colour was built over one
// screen already, each with whether its colours filled a local table.
struct OpaqueBuilt {
  Rect rects[3];
  bool tableFull[3];
  int count = 0;

  // Whether `rect` is among them; `tableFull` then says what it said.
  bool find(const Rect& rect, bool& full) const {
    for (int k = 0; k < count; ++k)
      if (sameRect(rects[k], rect)) {
        full = tableFull[k];
        return true;
      }
    return false;
  }
  void add(const Rect& rect, bool full) {
    rects[count] = rect;
    tableFull[count++] = full;
  }
};

// Builds the pages of the fills over the screens and keeps the smallest
// in `best`, `chosen` the screen it is drawn over. Level 1 takes the
// first screen that works; level 2 the one over which the fewest pixels
// change, level 3 tries them all but those over which clearly more
// changes. False when no fill fits.
bool tryFills(PagePlanning& p, const Choices& choices, int& chosen) {
  const int level = p.planner.level;
  const Tables& tables = p.tables;
  const Pixel* const* target = p.current.data();
  const int fewest = fewestChanges(choices);
  const size_t fewestCount = choices.at[fewest].changedCount;
  bool found = false;
  // Under a local table, or a global one with a transparent slot, the
  // page that keeps every colour depends on the rectangle alone: over a
  // second screen with the same rectangle it is the same page, which
  // cannot be smaller, and is not built again.
  const bool opaqueOfRectAlone = !tables.global || tables.transparent >= 0;
  OpaqueBuilt opaque;
  for (int c = 0; c < choices.count && !(found && level == 1); ++c) {
    const Choice& choice = choices.at[c];
    if (level == 2 && c != fewest) continue;
    if (choice.changedCount > fewestCount + fewestCount / 8) continue;
    const Rect rect = pageRect(choice);
    // Where every pixel of the rectangle changes, all fills are one.
    const bool anyUnchanged = choice.changedCount < rect.area();
    bool tableFull = false;  // the rectangle's colours fill a local table
    for (Fill fill : p.fills) {
      if (fill != Fill::Opaque && !anyUnchanged && found) continue;
      // Matching needs every colour and a transparent slot beside them;
      // when nearly all of the rectangle changes, so do the others.
      if (tableFull && (fill == Fill::Matched || choice.changedCount * 10 >= rect.area() * 9))
        continue;
      if (fill == Fill::Opaque && opaqueOfRectAlone && opaque.find(rect, tableFull)) continue;
      const bool built =
          buildPage(choice.screen, target, rect, fill, tables, p.planner.work, p.trial);
      if (fill == Fill::Opaque && !tables.global)
        tableFull = !built || int(p.trial.palette.size()) >= (1 << tables.depth);
      if (fill == Fill::Opaque && opaqueOfRectAlone) opaque.add(rect, tableFull);
      if (!built) continue;
      if (!found || p.trial.bytes < p.best.bytes) {
        std::swap(p.best, p.trial);
        chosen = c;
        found = true;
      }
      if (level == 1) break;
    }
  }
  return found;
}

// Level 3: the other fills over the winning screen, where its page has
// unchanged pixels. (Over a local table, a page that changes nearly
// everywhere gains nothing from either.)
void tryMoreFills(PagePlanning& p, const Choice& winner) {
  if (!anyUnchangedIn(winner.changed, winner.changedCount) ||
      !(p.tables.global || winner.changedCount * 10 < winner.changed.area() * 9))
    return;
  for (Fill fill : {Fill::Transparent, Fill::Runs})
    if (buildPage(winner.screen, p.current.data(), winner.changed, fill, p.tables, p.planner.work,
                  p.trial) &&
        p.trial.bytes < p.best.bytes)
      std::swap(p.best, p.trial);
}

// The fills that keep colours may need more than a table holds; one that
// leaves every unchanged pixel transparent needs the fewest. The first
// screen over which it fits goes into `best`.
bool tryTransparentOnly(PagePlanning& p, const Choices& choices, int& chosen) {
  for (int c = 0; c < choices.count; ++c)
    if (buildPage(choices.at[c].screen, p.current.data(), pageRect(choices.at[c]),
                  Fill::Transparent, p.tables, p.planner.work, p.best)) {
      chosen = c;
      return true;
    }
  return false;
}

// The smallest page that shows frame i over one of the screens, in
// `best`; false when none can be written under the tables.
bool bestPage(PagePlanning& p, const Choices& choices, int& chosen) {
  chosen = 0;
  if (tryFills(p, choices, chosen)) {
    if (p.planner.level == 3) tryMoreFills(p, choices.at[chosen]);
    return true;
  }
  return tryTransparentOnly(p, choices, chosen);
}

// Page i becomes `best`, drawn over the screen `choice`: page i-1 takes
// the choice's disposal, and the screen before page i becomes the one
// chosen.
void keepPage(PagePlanning& p, size_t i, const Choice& choice) {
  if (i > 0) {
    p.plan.pages[i - 1].disposal = choice.disposal;
    // With disposal 3 it is the screen before page i-1, which `before`
    // holds already.
    if (choice.disposal == 1)
      p.before.rows = p.previous.rows;
    else if (choice.disposal == 2)
      std::swap(p.before, p.cleared);
  }
  // Outside the rows page i covers, the screen before it is frame i:
  // those rows are taken from the frame, so that later comparisons find
  // them shared.
  const Rect& rect = p.best.rect;
  for (int y = 0; y < p.planner.animation.height; ++y)
    if (y < rect.top || y >= rect.top + rect.height)
      p.before.rows[size_t(y)] = p.current.rows[size_t(y)];
  p.best.disposal = 1;
  std::swap(p.plan.pages[i], p.best);
}

// A first page whose control block would say nothing (a delay under
// 10 ms, disposal 0 or 1, no user input, no transparency) is written
// without one (SaveOptions::barePage): 8 bytes fewer.
bool bareFirstPage(int delay, int disposal, bool userInput, bool transparent) {
  return delay >= 0 && roundDelay(delay) == 0 && disposal <= 1 && !userInput && !transparent;
}

// The bytes of the file the plan's pages make.
size_t fileBytes(const Frames& a, const Plan& plan) {
  size_t bytes = kHeaderBytes + (plan.tables.global ? size_t(3) << plan.tables.depth : 0) +
                 (a.loop ? kLoopBlockBytes : 0) + kTrailerBytes;
  if (!plan.pages.empty() && bareFirstPage(a.delays[0], plan.pages[0].disposal, a.userInput[0],
                                           plan.pages[0].usesTransparent))
    bytes -= 8;
  std::optional<std::string> previousComment;
  for (size_t i = 0; i < plan.pages.size(); ++i) {
    bytes += plan.pages[i].bytes;
    if (a.comment(i) && a.comment(i) != previousComment) bytes += commentBytes(a.comment(i));
    previousComment = a.comment(i);
  }
  return bytes;
}

// Frames planned ahead on other threads. Page i depends on the pages
// before it only through the screen before page i-1 and page i-1's
// rectangle. Most often page i-1 is drawn over frame i-2 kept (over the
// clear screen for page 0) and covers what changed from it: a helper then
// plans frame i alone from frames i-2, i-1 and i, as the planner would
// under that guess. The planner takes the helper's page when its own
// screen and page i-1 are what the helper assumed (the same rows, the
// same rectangle), and plans the frame itself otherwise, so that the plan
// is the one a single thread makes.
struct Guess {
  size_t frame = 0;        // the frame it is for
  bool busy = false;       // taken by a helper, not yet given back by the planner
  bool ready = false;      // the helper is done with it
  bool abandoned = false;  // the planner went on without it: the helper gives it back

  bool usable = false;               // the helper found a page under its assumption
  Rect previousRect;                 // page i-1's rectangle, assumed
  std::vector<const Pixel*> before;  // the screen before page i-1, assumed
  int disposal = 0;                  // of page i-1, for the page found
  PagePlan page;
  std::exception_ptr failure;
};

class Lookahead {
 public:
  // Frames from `loaded` on are not to be read until setLoaded() says so.
  Lookahead(Planner& planner, const Tables& tables, const Pixel* clearRow, int threads,
            size_t loaded)
      : planner_(planner), tables_(tables), clearRow_(clearRow), loaded_(loaded) {
    const Frames& a = planner.animation;
    // A window of frames in flight: enough to keep every helper busy while
    // the planner takes them in order, few enough that their pages stay
    // small beside the frames.
    slots_.resize(size_t(threads) * 3);
    next_ = 1;  // page 0 has no page before it: the planner's
    const int helpers = int(std::min<size_t>(size_t(threads), a.frameCount() - 1));
    try {
      for (int t = 0; t < helpers; ++t) pool_.emplace_back([this] { run(); });
    } catch (...) {
      stop();
      throw;
    }
  }
  ~Lookahead() { stop(); }
  Lookahead(const Lookahead&) = delete;
  Lookahead& operator=(const Lookahead&) = delete;

  // Waits for the guess at frame i (from 1, in order); the planner calls
  // done(i) when it has taken what it needs of it.
  Guess& wait(size_t i) {
    std::unique_lock<std::mutex> guard(lock_);
    Guess& g = slots_[i % slots_.size()];
    ready_.wait(guard, [&] { return g.ready; });
    if (g.failure) std::rethrow_exception(g.failure);
    return g;
  }
  void done(size_t i) {
    std::lock_guard<std::mutex> guard(lock_);
    Guess& g = slots_[i % slots_.size()];
    g.busy = g.ready = false;
    taken_ = i + 1;
    free_.notify_all();
  }
  // Frames before `count` may be read.
  void setLoaded(size_t count) {
    std::lock_guard<std::mutex> guard(lock_);
    loaded_ = count;
    free_.notify_all();
  }
  // Waits until no helper reads frame `frame` (a guess at frame j reads
  // frames j-2 to j), also one the planner went on without.
  void waitPast(size_t frame) {
    std::unique_lock<std::mutex> guard(lock_);
    ready_.wait(guard, [&] {
      for (const Guess& g : slots_)
        if (g.busy && !g.ready && g.frame <= frame + 2) return false;
      return true;
    });
  }
  // The planner plans frame i without its guess (frame i, from 1, in
  // order): a helper that has not taken it never does.
  void skip(size_t i) {
    std::lock_guard<std::mutex> guard(lock_);
    Guess& g = slots_[i % slots_.size()];
    if (next_ == i) {
      ++next_;
    } else if (g.ready) {
      g.busy = g.ready = false;
    } else {
      g.abandoned = true;
    }
    taken_ = i + 1;
    free_.notify_all();
  }

 private:
  void stop() {
    {
      std::lock_guard<std::mutex> guard(lock_);
      stopping_ = true;
    }
    free_.notify_all();
    for (std::thread& t : pool_) t.join();
    pool_.clear();
  }

  void run() {
    const Frames& a = planner_.animation;
    const std::function<void(int, int)> none;
    ProgressCount progress{none, 0, 0, {}};
    Planner own{a, planner_.level, progress, {}};
    own.work.measure = planner_.work.measure;
    Plan plan;
    PagePlanning p{own, tables_, plan, {}, {}, {}, {}, {}, {}, {}, {}};
    Screen older;
    // A helper that cannot set up hands its failure on with every frame
    // it takes.
    std::exception_ptr broken;
    try {
      own.work.sizer.setFlexible(planner_.work.sizer.flexible());
      startPlanning(p);
      p.mayGrow = false;
      older.rows.resize(size_t(a.height));
    } catch (...) {
      broken = std::current_exception();
    }
    for (;;) {
      size_t i;
      {
        std::unique_lock<std::mutex> guard(lock_);
        free_.wait(guard, [&] {
          return stopping_ ||
                 (next_ < a.frameCount() && next_ < loaded_ && next_ < taken_ + slots_.size() &&
                  !slots_[next_ % slots_.size()].busy);
        });
        if (stopping_) return;
        i = next_++;
        slots_[i % slots_.size()].busy = true;
        slots_[i % slots_.size()].frame = i;
      }
      Guess& g = slots_[i % slots_.size()];
      try {
        if (broken) std::rethrow_exception(broken);
        guess(p, older, i, g);
      } catch (...) {
        g.usable = false;
        g.failure = std::current_exception();
      }
      {
        std::lock_guard<std::mutex> guard(lock_);
        if (g.abandoned) {
          g.busy = g.abandoned = false;
          free_.notify_all();
          ready_.notify_all();
          continue;
        }
        g.ready = true;
      }
      ready_.notify_all();
    }
  }

  // Plans frame i under the guess that page i-1 is drawn over frame i-2
  // kept (the clear screen for i = 1) and covers what changed from it.
  void guess(PagePlanning& p, Screen& older, size_t i, Guess& g) {
    const Frames& a = planner_.animation;
    g.usable = false;
    g.failure = nullptr;
    if (i >= 2)
      showFrame(a, i - 2, older);
    else
      std::fill(older.rows.begin(), older.rows.end(), clearRow_);
    showFrame(a, i - 1, p.previous);
    showFrame(a, i, p.current);
    const Screen* screens[1] = {&older};
    Change change;
    analyse(screens, 1, p.previous, a.width, a.height, &change);
    if (!change.possible) return;  // page i-1 cannot be drawn over it
    g.previousRect = change.rect.empty() ? Rect{0, 0, 1, 1} : change.rect;
    p.plan.pages[i - 1].rect = g.previousRect;
    g.before.resize(size_t(a.height));
    for (int y = 0; y < a.height; ++y) {
      const bool inside = y >= g.previousRect.top && y < g.previousRect.top + g.previousRect.height;
      g.before[size_t(y)] = inside ? older.rows[size_t(y)] : p.previous.rows[size_t(y)];
    }
    p.before.rows = g.before;
    Choices choices;
    if (!screensFor(p, i, choices)) return;
    int chosen = 0;
    if (!bestPage(p, choices, chosen)) return;
    g.disposal = choices.at[chosen].disposal;
    std::swap(g.page, p.best);
    g.usable = true;
  }

  Planner& planner_;
  const Tables& tables_;
  const Pixel* clearRow_;
  std::vector<Guess> slots_;
  std::vector<std::thread> pool_;
  std::mutex lock_;
  std::condition_variable ready_, free_;
  size_t next_ = 1;   // the next frame a helper takes
  size_t taken_ = 1;  // frames before this one are the planner's again
  size_t loaded_;     // frames from this one on are not yet read
  bool stopping_ = false;
};

// Takes the helper's page for frame i when the planner stands where the
// helper assumed; false when it must plan frame i itself.
bool takeGuess(PagePlanning& p, size_t i, Guess& g) {
  if (!g.usable || !sameRect(p.plan.pages[i - 1].rect, g.previousRect) || p.before.rows != g.before)
    return false;
  if (g.disposal == 2)
    clearRect(p.previous, p.plan.pages[i - 1].rect, p.planner.animation.width, p.cleared);
  std::swap(p.best, g.page);
  Choice choice{g.disposal, nullptr, {}, 0};
  keepPage(p, i, choice);
  return true;
}

// Plans every page under `tables`, front to back: for frame i the screens
// that can show it, the smallest page over one of them, and page i-1's
// disposal that leaves that screen. False when some frame cannot be
// written under the tables.
bool planPages(Planner& planner, const Tables& tables, Plan& plan) {
  PagePlanning p{planner, tables, plan, {}, {}, {}, {}, {}, {}, {}, {}};
  startPlanning(p);
  const Frames& a = planner.animation;
  if (planner.window) reachFrame(*planner.window, 0, p, nullptr);
  std::optional<Lookahead> ahead;
  if (planner.threads > 1 && a.frameCount() > 2)
    ahead.emplace(planner, tables, p.clearRow.data(), planner.threads,
                  planner.window ? 0 : a.frameCount());
  if (ahead && planner.window) reachFrame(*planner.window, 0, p, &*ahead);
  // Page i-1 is final once frame i is planned.
  auto finished = [&](size_t page) {
    if (planner.emit) (*planner.emit)(page, plan.pages[page]);
  };
  for (size_t i = 0; i < a.frameCount(); ++i) {
    if (planner.window && i > 0) reachFrame(*planner.window, i, p, ahead ? &*ahead : nullptr);
    if (i > 0) std::swap(p.previous.rows, p.current.rows);
    showFrame(a, i, p.current);
    // The guess assumes page i-1 drawn over frame i-2 kept: when page i-2
    // took another disposal, it is not waited for.
    if (ahead && i > 0 && (i == 1 || p.plan.pages[i - 2].disposal == 1)) {
      const bool taken = takeGuess(p, i, ahead->wait(i));
      ahead->done(i);
      if (taken) {
        step(planner);
        finished(i - 1);
        continue;
      }
    } else if (ahead && i > 0) {
      ahead->skip(i);
    }
    Choices choices;
    if (!screensFor(p, i, choices)) return false;
    int chosen = 0;
    if (!bestPage(p, choices, chosen)) return false;
    keepPage(p, i, choices.at[chosen]);
    step(planner);
    if (i > 0) finished(i - 1);
  }
  if (a.frameCount() > 0) finished(a.frameCount() - 1);
  plan.bytes = fileBytes(a, plan);
  return true;
}

// Adds the image data to the bytes of a plan made without measuring it:
// what the pages would have counted had they been measured as built.
// The pages are independent: measured on the planner's threads.
void measurePages(Planner& planner, Plan& plan) {
  const int minCodeSize = std::max(plan.tables.depth, 2);
  std::vector<size_t> image(plan.pages.size());
  std::atomic<size_t> next{0};
  auto measure = [&](ImageSizer& sizer) {
    for (size_t k = next++; k < plan.pages.size(); k = next++)
      image[k] = sizer.imageBytes(
          plan.pages[k].indices.data(), plan.pages[k].rect,
          plan.pages[k].depth > 0 ? std::max(plan.pages[k].depth, 2) : minCodeSize);
  };
  std::vector<std::thread> pool;
  std::exception_ptr failure;
  std::mutex failureLock;
  const size_t helpers =
      std::min<size_t>(size_t(std::max(planner.threads, 1)) - 1, plan.pages.size() / 2);
  try {
    for (size_t t = 0; t < helpers; ++t)
      pool.emplace_back([&] {
        try {
          ImageSizer sizer;
          sizer.setFlexible(planner.work.sizer.flexible());
          measure(sizer);
        } catch (...) {
          std::lock_guard<std::mutex> guard(failureLock);
          if (!failure) failure = std::current_exception();
          next = plan.pages.size();
        }
      });
    measure(planner.work.sizer);
  } catch (...) {
    next = plan.pages.size();
    for (std::thread& t : pool) t.join();
    throw;
  }
  for (std::thread& t : pool) t.join();
  if (failure) std::rethrow_exception(failure);
  for (size_t k = 0; k < plan.pages.size(); ++k) {
    plan.pages[k].bytes += image[k];
    plan.bytes += image[k];
  }
}

bool planUniform(Planner& planner, Tables tables, Plan& plan);

// Local tables: planned at depth 8, then again at the depth the pages
// turned out to need. Level 1 picks each page without comparing sizes,
// so its plan at depth 8 is made without measuring the image data: its
// bytes are then a bound below the true size, and the pages are measured
// only when the smaller depth does not beat that bound.
bool planLocal(Planner& planner, Plan& plan) {
  Tables tables;
  tables.global = false;
  tables.depth = 8;
  // Levels 2 and 3: each page at its own depth; level 3 also tries one
  // depth for all.
  if (planner.level >= 2) {
    tables.perPage = true;
    if (!planPages(planner, tables, plan)) return false;
    if (planner.level == 2) return true;
    tables.perPage = false;
  }
  Plan uniform;
  if (!planUniform(planner, tables, uniform)) return planner.level >= 2;
  if (planner.level < 2 || uniform.bytes < plan.bytes) plan = std::move(uniform);
  return true;
}

// Local tables at one depth for all pages: planned at depth 8, then again
// at the depth the pages turned out to need.
bool planUniform(Planner& planner, Tables tables, Plan& plan) {
  const bool sizesChoose = planner.level > 1;
  planner.work.measure = sizesChoose;
  const bool planned = planPages(planner, tables, plan);
  planner.work.measure = true;
  if (!planned) return false;
  bool measured = sizesChoose;
  int needed = 1;
  for (const PagePlan& page : plan.pages)
    needed = std::max(needed, bitsFor(int(page.palette.size()) + (page.usesTransparent ? 1 : 0)));
  // (index 0 is left free only where that costs no depth)
  if (needed < 8) {
    tables.depth = needed;
    Plan smaller;
    if (planPages(planner, tables, smaller)) {
      if (!measured && smaller.bytes >= plan.bytes) {
        measurePages(planner, plan);
        measured = true;
      }
      if (smaller.bytes < plan.bytes) {
        plan = std::move(smaller);
        measured = true;
      }
    }
  }
  if (!measured) measurePages(planner, plan);
  return true;
}

Rgb entryOf(Pixel p) { return {uint8_t(p), uint8_t(p >> 8), uint8_t(p >> 16)}; }

// The file's global table of a plan under one table.
std::vector<Rgb> sharedColours(const Tables& tables) {
  std::vector<Rgb> shared;
  if (tables.global) {
    const ColourIndex& colours = *tables.colours;
    shared.resize(size_t(colours.base()));  // the free index 0, black
    for (Pixel p : colours.colours()) shared.push_back(entryOf(p));
    if (tables.transparent >= 0) shared.resize(size_t(tables.transparent) + 1);
  }
  return shared;
}

// Planned page i as the page written (`shared`: the global table of a
// plan under one).
Page toPage(const Frames& a, const Tables& tables, const std::vector<Rgb>& shared, size_t i,
            const PagePlan& page) {
  Page image;
  image.width = page.rect.width;
  image.height = page.rect.height;
  image.left = page.rect.left;
  image.top = page.rect.top;
  image.indices = page.indices;
  if (tables.global) {
    image.palette = shared;
  } else {
    image.palette.resize(size_t(page.paletteBase));
    for (Pixel p : page.palette) image.palette.push_back(entryOf(p));
    if (page.usesTransparent) image.palette.resize(size_t(page.transparent) + 1);
    // A local table of nothing but black would read as no table at all
    // (the filter writes none when it equals the missing global one):
    // one unused slot turns white.
    bool allBlack = std::all_of(image.palette.begin(), image.palette.end(), [](const Rgb& e) {
      return e.red == 0 && e.green == 0 && e.blue == 0;
    });
    if (allBlack) {
      size_t slot = page.paletteBase > 0 ? 0 : page.palette.size();
      if (slot >= image.palette.size()) image.palette.resize(slot + 1);
      image.palette[slot] = {255, 255, 255};
    }
  }
  if (page.usesTransparent) image.transparentIndex = page.transparent;
  image.delay = a.delays[i];
  image.disposal = page.disposal;
  image.userInput = a.userInput[i];
  return image;
}

// The comment written before page i: the one in effect where it changes.
std::optional<std::string> commentBefore(const Frames& a, size_t i) {
  const bool changes = a.comment(i) && (i == 0 || a.comment(i) != a.comment(i - 1));
  return changes ? a.comment(i) : std::nullopt;
}

void toPages(const Frames& a, const Plan& plan, OptimizedAnimation& out) {
  out.width = a.width;
  out.height = a.height;
  out.loop = a.loop;
  out.depth = plan.tables.depth;
  out.globalTable = plan.tables.global;
  out.bytes = plan.bytes;
  out.pages.clear();
  out.comments.clear();
  out.flexibleLzw.clear();
  out.smallCodeSize = true;
  out.depths.clear();
  out.sharedTable.clear();
  const std::vector<Rgb> shared = sharedColours(plan.tables);
  for (size_t i = 0; i < plan.pages.size(); ++i) {
    const PagePlan& page = plan.pages[i];
    out.pages.push_back(toPage(a, plan.tables, shared, i, page));
    out.flexibleLzw.push_back(page.flexible);
    out.depths.push_back(page.depth > 0 ? page.depth : plan.tables.depth);
    out.comments.push_back(commentBefore(a, i));
  }
}

}  // namespace

Pixel pixelOf(const uint8_t* rgba) {
  if (rgba[3] == 0) return kClear;
  return kOpaque | uint32_t(rgba[2]) << 16 | uint32_t(rgba[1]) << 8 | rgba[0];
}

namespace {

// Appends row `y` of the frame being added (frame `frame`), sharing the
// row of the frame before when it is the same.
void appendRow(Animation& a, size_t frame, int y, const Pixel* row) {
  const size_t width = size_t(a.width);
  if (frame > 0) {
    const size_t above = a.rows[(frame - 1) * size_t(a.height) + size_t(y)];
    if (std::memcmp(a.pool.data() + above, row, width * sizeof(Pixel)) == 0) {
      a.rows.push_back(above);
      return;
    }
  }
  a.rows.push_back(a.pool.size());
  a.pool.insert(a.pool.end(), row, row + width);
}

void addTiming(Animation& a, int delay, bool userInput, std::optional<std::string> comment) {
  a.delays.push_back(delay);
  a.userInput.push_back(userInput);
  a.comments.push_back(std::move(comment));
}

}  // namespace

void Animation::copyFrame(size_t frame, Pixel* out) const {
  for (int y = 0; y < height; ++y)
    std::memcpy(out + size_t(y) * size_t(width), row(frame, y), size_t(width) * sizeof(Pixel));
}

std::vector<Pixel> Animation::frame(size_t frame) const {
  std::vector<Pixel> pixels(size_t(width) * size_t(height));
  copyFrame(frame, pixels.data());
  return pixels;
}

void addFrame(Animation& animation, const RgbaImage& frame, int delay, bool userInput,
              std::optional<std::string> comment) {
  const size_t index = animation.frameCount();
  std::vector<Pixel> row(size_t(animation.width), kClear);
  const int width = std::min(frame.width, animation.width);
  for (int y = 0; y < animation.height; ++y) {
    if (y < frame.height) {
      // RGBA bytes read as one little-endian number are the pixel already,
      // but for the alpha, which becomes all or nothing.
      const uint8_t* source = &frame.pixels[size_t(y) * size_t(frame.width) * 4];
      // A row whose bytes equal the stored row above holds every pixel in
      // stored form already (alpha all or nothing, clear pixels 0): it is
      // shared without a conversion.
      if (std::endian::native == std::endian::little && index > 0 && width == animation.width) {
        const size_t above = animation.rows[(index - 1) * size_t(animation.height) + size_t(y)];
        if (std::memcmp(animation.pool.data() + above, source, size_t(width) * sizeof(Pixel)) ==
            0) {
          animation.rows.push_back(above);
          continue;
        }
      }
      if constexpr (std::endian::native == std::endian::little) {
        std::memcpy(row.data(), source, size_t(width) * sizeof(Pixel));
        for (int x = 0; x < width; ++x)
          row[size_t(x)] = row[size_t(x)] >> 24 ? row[size_t(x)] | kOpaque : kClear;
      } else {
        for (int x = 0; x < width; ++x) row[size_t(x)] = pixelOf(source + size_t(x) * 4);
      }
    } else {
      std::fill(row.begin(), row.end(), kClear);
    }
    appendRow(animation, index, y, row.data());
  }
  addTiming(animation, delay, userInput, std::move(comment));
}

void addPixels(Animation& animation, const std::vector<Pixel>& frame, int delay, bool userInput,
               std::optional<std::string> comment) {
  const size_t index = animation.frameCount();
  for (int y = 0; y < animation.height; ++y)
    appendRow(animation, index, y, frame.data() + size_t(y) * size_t(animation.width));
  addTiming(animation, delay, userInput, std::move(comment));
}

void addCoalescedPages(Animation& animation, const std::vector<Page>& pages) {
  const int width = animation.width, height = animation.height;
  RgbaImage canvas{width, height, std::vector<uint8_t>(size_t(width) * height * 4, 0)};
  for (const Page& page : pages) {
    RgbaImage saved;
    if (page.disposal == 3) saved = canvas;
    for (int y = 0; y < page.height; ++y) {
      const int cy = page.top + y;
      if (cy < 0 || cy >= height) continue;
      for (int x = 0; x < page.width; ++x) {
        const int cx = page.left + x;
        if (cx < 0 || cx >= width) continue;
        const int index = page.indices[size_t(y) * size_t(page.width) + size_t(x)];
        if (page.transparentIndex && index == *page.transparentIndex) continue;
        colourOf(page, index, &canvas.pixels[(size_t(cy) * size_t(width) + cx) * 4]);
      }
    }
    addFrame(animation, canvas, page.delay, page.userInput);
    if (page.disposal == 2) {
      for (int y = std::max(page.top, 0); y < std::min(page.top + page.height, height); ++y)
        for (int x = std::max(page.left, 0); x < std::min(page.left + page.width, width); ++x)
          std::memset(&canvas.pixels[(size_t(y) * size_t(width) + size_t(x)) * 4], 0, 4);
    } else if (page.disposal == 3) {
      canvas = std::move(saved);
    }
  }
}

namespace {

// The bytes of a page's image data as written (with the flexible encoder
// where `flexible`), block terminator included.
size_t writtenImageBytes(ImageSizer& plain, ImageSizer* flexible, const Page& page, int minCodeSize,
                         bool& shorterFlexible) {
  const Rect rect{page.left, page.top, page.width, page.height};
  shorterFlexible = false;
  if (!flexible) return plain.imageBytes(page.indices.data(), rect, minCodeSize);
  const size_t bytes = flexible->imageBytes(page.indices.data(), rect, minCodeSize);
  shorterFlexible = flexible->lastFlexible();
  return bytes;
}

// Pages as the choice of a shared table reads them: one at a time, held
// in memory or read back from where a streamed plan put them.
struct PageSource {
  size_t count = 0;
  std::function<const Page&(size_t)> page;  // valid until the next call
  std::function<int(size_t)> depth;
};

// A table shared by pages that had their own: whose it is, and which
// pages move onto it (with the encoder their save then uses).
struct TableShare {
  std::vector<Rgb> table;  // empty: no table is shared
  int depth = 0;
  std::vector<uint8_t> moved, movedFlexible;
  std::ptrdiff_t change = 0;  // in the file's bytes
};

// The colours a page shows (its opaque pixels' entries), and whether it
// has transparent pixels.
void shownColours(const Page& page, std::vector<Pixel>& shown, bool& clear) {
  shown.clear();
  clear = false;
  bool used[kMaxColours] = {};
  for (uint8_t v : page.indices) used[v] = true;
  for (int v = 0; v < kMaxColours; ++v) {
    if (!used[v]) continue;
    if (page.transparentIndex && v == *page.transparentIndex) {
      clear = true;
      continue;
    }
    const Rgb c = size_t(v) < page.palette.size() ? page.palette[size_t(v)] : Rgb{};
    shown.push_back(kOpaque | uint32_t(c.blue) << 16 | uint32_t(c.green) << 8 | c.red);
  }
}

// The index of each colour of a page's table at `depth` bits.
void tableIndex(const Page& page, int depth, ColourIndex& index) {
  index.clear();
  const size_t size = size_t(1) << depth;
  for (size_t v = 0; v < size; ++v) {
    const Rgb c = v < page.palette.size() ? page.palette[v] : Rgb{};
    const Pixel p = kOpaque | uint32_t(c.blue) << 16 | uint32_t(c.green) << 8 | c.red;
    if (index.find(p) < 0) index.add(p, kMaxColours + 1);
  }
}

// `page` on the shared table (`table`, 2^depth entries): its indices
// remapped to the first entry of each colour, a transparent index where
// it needs one taken from the entries it leaves free. False when it needs
// one and none is free.
// The first entry of each colour of a shared table.
struct TableEntries {
  ColourIndex colours;
  std::vector<int> first;  // per colour of `colours`
};

void entriesOf(const std::vector<Rgb>& table, TableEntries& out) {
  out.colours.clear();
  out.first.clear();
  for (size_t v = 0; v < table.size(); ++v) {
    const Rgb& c = table[v];
    const Pixel p = kOpaque | uint32_t(c.blue) << 16 | uint32_t(c.green) << 8 | c.red;
    if (out.colours.find(p) < 0) {
      out.colours.add(p, kMaxColours + 1);
      out.first.push_back(int(v));
    }
  }
}

bool remapOnto(const Page& page, const std::vector<Rgb>& table, const TableEntries& entries,
               bool clear, Page& remapped) {
  const size_t size = table.size();
  auto entryOfColour = [&](Pixel p) -> int {
    const int k = entries.colours.find(p);
    return k < 0 ? -1 : entries.first[size_t(k)];
  };
  int map[kMaxColours];
  std::vector<bool> taken(size, false);
  for (int v = 0; v < kMaxColours; ++v) {
    map[v] = -1;
    if (page.transparentIndex && v == *page.transparentIndex) continue;
    if (size_t(v) >= page.palette.size()) continue;
    const Rgb c = page.palette[size_t(v)];
    map[v] = entryOfColour(kOpaque | uint32_t(c.blue) << 16 | uint32_t(c.green) << 8 | c.red);
  }
  bool used[kMaxColours] = {};
  for (uint8_t v : page.indices) used[v] = true;
  for (int v = 0; v < kMaxColours; ++v)
    if (used[v] && map[v] >= 0) taken[size_t(map[v])] = true;
  int transparent = -1;
  if (page.transparentIndex) {
    for (size_t v = size; v-- > 0;)
      if (!taken[v]) {
        transparent = int(v);
        break;
      }
    if (transparent < 0 && clear) return false;
  }
  remapped = page;
  for (uint8_t& v : remapped.indices) {
    const bool isClear = page.transparentIndex && v == *page.transparentIndex;
    v = uint8_t(isClear ? transparent : std::max(map[v], 0));
  }
  remapped.palette = table;
  remapped.transparentIndex =
      page.transparentIndex && clear ? std::optional<int>(transparent) : std::nullopt;
  return true;
}

// Local tables: one page's table may serve other pages as the file's
// global table, where their colours are all in it (and it has an index
// their colours leave free, for their transparency): those pages then
// need no table of their own. The page whose table covers the most table
// bytes of the others is taken, and each page it covers is moved onto it
// where that is smaller, measured (its indices at the table's depth).
// The pages are read three times, one at a time.
TableShare chooseSharedTable(ImageSizer& sizer, const PageSource& pages) {
  TableShare share;
  const size_t n = pages.count;
  if (n < 2) return share;
  const auto& depthOf = pages.depth;
  // How many colours each page shows, and whether it has transparent
  // pixels.
  std::vector<size_t> shownCount(n);
  std::vector<bool> clear(n);
  std::vector<Pixel> shown;
  for (size_t i = 0; i < n; ++i) {
    bool isClear = false;
    shownColours(pages.page(i), shown, isClear);
    shownCount[i] = shown.size();
    clear[i] = isClear;
  }
  // Whether page j's colours (`shownJ`) are in the table (`index` over
  // page k's entries) with a free index beside them when it needs one.
  auto covers = [&](size_t k, size_t j, const std::vector<Pixel>& shownJ,
                    const ColourIndex& index) {
    if (depthOf(j) > depthOf(k)) return false;
    for (Pixel p : shownJ)
      if (index.find(p) < 0) return false;
    return !clear[j] || shownJ.size() < (size_t(1) << depthOf(k));
  };
  // Candidates: the pages of the largest tables, a few.
  std::vector<size_t> order(n);
  for (size_t i = 0; i < n; ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(),
                   [&](size_t a, size_t b) { return shownCount[a] > shownCount[b]; });
  order.resize(std::min<size_t>(order.size(), 8));
  std::erase_if(order, [&](size_t k) {
    return depthOf(0) > depthOf(k);
  });  // the first page sets the table's depth
  if (order.empty()) return share;
  std::vector<ColourIndex> indices(order.size());
  for (size_t c = 0; c < order.size(); ++c)
    tableIndex(pages.page(order[c]), depthOf(order[c]), indices[c]);
  std::vector<size_t> gains(order.size(), 0);
  for (size_t j = 0; j < n; ++j) {
    bool isClear = false;
    shownColours(pages.page(j), shown, isClear);
    for (size_t c = 0; c < order.size(); ++c)
      if (j != order[c] && covers(order[c], j, shown, indices[c]))
        gains[c] += size_t(3) << depthOf(j);
  }
  size_t best = order.size(), bestGain = 0;
  for (size_t c = 0; c < order.size(); ++c)
    if (gains[c] > bestGain) {
      best = c;
      bestGain = gains[c];
    }
  if (best == order.size()) return share;
  const size_t k = order[best];
  const ColourIndex& index = indices[best];
  const int depth = depthOf(k);
  const size_t size = size_t(1) << depth;
  std::vector<Rgb> table = pages.page(k).palette;
  table.resize(size);
  const int minCodeSize = std::max(depth, 2);
  std::ptrdiff_t change = std::ptrdiff_t(size) * 3;  // the global table
  share.moved.assign(n, 0);
  share.movedFlexible.assign(n, 0);
  TableEntries entries;
  entriesOf(table, entries);
  Page remapped;
  for (size_t j = 0; j < n; ++j) {
    const Page& page = pages.page(j);
    bool isClear = false;
    shownColours(page, shown, isClear);
    const bool mine = j == k;
    if (mine || covers(k, j, shown, index)) {
      if (remapOnto(page, table, entries, clear[j], remapped)) {
        const Rect rect{page.left, page.top, page.width, page.height};
        const size_t before = (size_t(3) << depthOf(j)) +
                              sizer.imageBytes(page.indices.data(), rect, std::max(depthOf(j), 2));
        const size_t after = sizer.imageBytes(remapped.indices.data(), rect, minCodeSize);
        if (mine || after < before) {
          share.movedFlexible[j] = sizer.lastFlexible();
          change += std::ptrdiff_t(after) - std::ptrdiff_t(before);
          share.moved[j] = 1;
          continue;
        }
      }
    }
    // A page left as it is whose table happens to be the shared one loses
    // its own table all the same.
    if (depthOf(j) != depth) continue;
    std::vector<Rgb> own = page.palette;
    own.resize(size);
    if (own == table) change -= std::ptrdiff_t(size) * 3;
  }
  // The first page sets the global table's depth: when it keeps a table
  // of its own at a smaller depth, it grows to the table's.
  if (!share.moved[0] && depthOf(0) < depth) return TableShare{};
  if (change >= 0) return TableShare{};
  share.table = std::move(table);
  share.depth = depth;
  share.change = change;
  return share;
}

// Local tables in memory: the shared table chosen and the pages moved.
void shareOneTable(ImageSizer& sizer, OptimizedAnimation& out) {
  if (out.globalTable || out.pages.size() < 2) return;
  PageSource pages;
  pages.count = out.pages.size();
  pages.page = [&](size_t i) -> const Page& { return out.pages[i]; };
  pages.depth = [&](size_t i) { return i < out.depths.size() ? out.depths[i] : out.depth; };
  TableShare share = chooseSharedTable(sizer, pages);
  if (share.table.empty()) return;
  TableEntries entries;
  entriesOf(share.table, entries);
  std::vector<Pixel> shown;
  Page remapped;
  for (size_t j = 0; j < out.pages.size(); ++j) {
    if (!share.moved[j]) continue;
    bool clear = false;
    shownColours(out.pages[j], shown, clear);
    if (!remapOnto(out.pages[j], share.table, entries, clear, remapped))
      throw std::logic_error("a page that no longer fits the shared table");
    out.pages[j] = std::move(remapped);
    if (j < out.depths.size()) out.depths[j] = share.depth;
    if (j < out.flexibleLzw.size()) out.flexibleLzw[j] = share.movedFlexible[j];
  }
  out.sharedTable = share.table;
  out.bytes = size_t(std::ptrdiff_t(out.bytes) + share.change);
}

inline int distanceSquared3(const uint8_t* a, const uint8_t* b) {
  const int r = int(a[0]) - b[0], g = int(a[1]) - b[1], bl = int(a[2]) - b[2];
  return r * r + g * g + bl * bl;
}

// A transparent index for a page that has none, so that the lossy
// routine may show what is below where it is close enough: an index of
// its table the page leaves unused, else the used colour that costs least to give up (its
// pixels times the squared distance to its nearest other entry), its
// pixels moved to that entry, which must lie within `allowedError` of
// each of their targets (or no further than before). False when no
// colour can be given up so.
bool giveTransparentIndex(Page& page, const std::vector<Pixel>& target, int allowedError) {
  uint32_t count[kMaxColours] = {};
  for (uint8_t v : page.indices) ++count[v];
  const size_t colours = page.palette.size();
  for (size_t v = 0; v < colours; ++v)
    if (count[v] == 0) {
      page.transparentIndex = int(v);
      return true;
    }
  auto distance = [&](size_t a, size_t b) {
    const Rgb &x = page.palette[a], &y = page.palette[b];
    const int r = int(x.red) - y.red, g = int(x.green) - y.green, bl = int(x.blue) - y.blue;
    return uint64_t(r * r + g * g + bl * bl);
  };
  const uint64_t allowed = uint64_t(allowedError) * uint64_t(allowedError);
  uint64_t bestCost = UINT64_MAX;
  size_t dropped = 0, into = 0;
  for (size_t v = 0; v < colours; ++v) {
    if (count[v] == 0) continue;
    for (size_t u = 0; u < colours; ++u) {
      if (u == v || distance(v, u) > allowed) continue;
      const uint64_t cost = uint64_t(count[v]) * distance(v, u);
      if (cost < bestCost) {
        bestCost = cost;
        dropped = v;
        into = u;
      }
    }
  }
  if (bestCost == UINT64_MAX) return false;
  // Each pixel moved stays within the allowed error of its target (or no
  // further from it than before).
  const uint8_t* t = reinterpret_cast<const uint8_t*>(target.data());
  const Rgb& from = page.palette[dropped];
  const Rgb& to = page.palette[into];
  const uint8_t fromRgb[3] = {from.red, from.green, from.blue},
                toRgb[3] = {to.red, to.green, to.blue};
  for (size_t k = 0; k < page.indices.size(); ++k)
    if (page.indices[k] == dropped &&
        uint64_t(distanceSquared3(toRgb, t + k * 4)) >
            std::max<uint64_t>(allowed, uint64_t(distanceSquared3(fromRgb, t + k * 4))))
      return false;
  for (uint8_t& v : page.indices)
    if (v == dropped) v = uint8_t(into);
  page.transparentIndex = int(dropped);
  return true;
}

// The squared RGB error of the page's pixels against `target` (RGBA
// bytes, the page's rectangle), transparent pixels showing `below`; a
// pixel whose transparency differs counts in full.
uint64_t addedError(const Page& page, const std::vector<Pixel>& target,
                    const std::vector<Pixel>& below) {
  const uint8_t* t = reinterpret_cast<const uint8_t*>(target.data());
  const uint8_t* b = reinterpret_cast<const uint8_t*>(below.data());
  uint64_t total = 0;
  for (size_t k = 0; k < page.indices.size(); ++k) {
    const int v = page.indices[k];
    uint8_t shown[4] = {0, 0, 0, 255};
    if (page.transparentIndex && v == *page.transparentIndex) {
      std::memcpy(shown, b + k * 4, 4);
    } else if (size_t(v) < page.palette.size()) {
      shown[0] = page.palette[size_t(v)].red;
      shown[1] = page.palette[size_t(v)].green;
      shown[2] = page.palette[size_t(v)].blue;
    }
    const bool opaque = t[k * 4 + 3] >= 128;
    if (opaque != (shown[3] >= 128))
      total += 3 * 255 * 255;
    else if (opaque)
      total += uint64_t(distanceSquared3(shown, t + k * 4));
  }
  return total;
}

// The state of making pages lossy one after the other, in order.
struct LossyPass {
  const Frames& a;
  int lossy;
  std::vector<Pixel> screen, saved;
  std::vector<Pixel> target, below;
  std::vector<uint8_t> palette;
  Page candidate, kept;  // the lossy tries of a page
  std::unique_ptr<LzwLossy> state = std::make_unique<LzwLossy>();
  ImageSizer plain, flexibleSizer;
  ImageSizer* chooser = nullptr;

  LossyPass(const Frames& frames, int lossiness, bool flexible) : a(frames), lossy(lossiness) {
    screen.assign(size_t(a.width) * size_t(a.height), kClear);
    flexibleSizer.setFlexible(flexible);
    chooser = flexible ? &flexibleSizer : nullptr;
  }
};

// Makes page i (at `depth` bits) lossy where that is shorter, `flexible`
// then set to the encoder its save uses; gives the change of its size
// (0 when the lossless page stays). Frame i must be held.
//
// The page is made lossy as planned; then a second pass runs, with a
// transparent index of the page's own where it has none and can take one
// (see giveTransparentIndex). The second pass starts from the first's
// indices where those were kept: a pass over lossy indices (errors still
// against the targets) finds longer strings. Lossy pages smaller than the
// lossless one compete on their bits (measured by the plain encoder, the
// faster) and their added error; the one kept is measured as it will be
// written and kept where that is smaller than the lossless page.
std::ptrdiff_t lossyPage(LossyPass& pass, size_t i, Page& page, int depth, bool& flexible) {
  const Frames& a = pass.a;
  std::vector<Pixel>& screen = pass.screen;
  std::vector<Pixel>& target = pass.target;
  std::vector<Pixel>& below = pass.below;
  const size_t width = size_t(a.width);
  const int minCodeSize = std::max(depth, 2);
  const size_t w = size_t(page.width), h = size_t(page.height);
  target.resize(w * h);
  below.resize(w * h);
  bool anyBelow = false;
  for (size_t y = 0; y < h; ++y) {
    const Pixel* row = a.row(i, page.top + int(y));
    std::memcpy(&target[y * w], row + page.left, w * sizeof(Pixel));
    const Pixel* under = &screen[(size_t(page.top) + y) * width + size_t(page.left)];
    std::memcpy(&below[y * w], under, w * sizeof(Pixel));
    for (size_t x = 0; x < w && !anyBelow; ++x) anyBelow = under[x] != kClear;
  }
  if (std::endian::native != std::endian::little) {
    for (Pixel& p : target) p = __builtin_bswap32(p);
    for (Pixel& p : below) p = __builtin_bswap32(p);
  }
  bool unused = false;
  const size_t lossless = writtenImageBytes(pass.plain, pass.chooser, page, minCodeSize, unused);
  const double weight = lzwLossyErrorWeight(pass.lossy);
  double bestCost = HUGE_VAL;
  bool anyKept = false;
  Page& candidate = pass.candidate;
  Page& kept = pass.kept;
  for (int round = 0; round < 2; ++round) {
    candidate = round && anyKept ? kept : page;
    const bool clearOne = round == 1 && !candidate.transparentIndex && anyBelow &&
                          giveTransparentIndex(candidate, target, lzwLossyAllowedError(pass.lossy));
    if (round == 1 && !anyKept && !clearOne) break;
    if (clearOne) {
      // Pixels where what is below shows the target as well as their
      // own colour does start out transparent, so that strings of the
      // transparent index exist for the lossy routine to go on with.
      const int clear = *candidate.transparentIndex;
      const uint8_t* t = reinterpret_cast<const uint8_t*>(target.data());
      const uint8_t* b = reinterpret_cast<const uint8_t*>(below.data());
      for (size_t k = 0; k < w * h; ++k) {
        const uint8_t v = candidate.indices[k];
        if (v == clear || b[k * 4 + 3] < 128 || t[k * 4 + 3] < 128) continue;
        const Rgb c = candidate.palette[v];
        const uint8_t own[3] = {c.red, c.green, c.blue};
        if (distanceSquared3(b + k * 4, t + k * 4) <= distanceSquared3(own, t + k * 4))
          candidate.indices[k] = uint8_t(clear);
      }
    }
    pass.palette.clear();
    for (const Rgb& c : candidate.palette)
      pass.palette.insert(pass.palette.end(), {c.red, c.green, c.blue});
    LzwLossyPage lossyPage{
        candidate.indices.data(),
        candidate.width,
        candidate.height,
        minCodeSize,
        pass.palette.data(),
        int32_t(candidate.palette.size()),
        candidate.transparentIndex ? *candidate.transparentIndex : -1,
        reinterpret_cast<const uint8_t*>(target.data()),
        candidate.transparentIndex ? reinterpret_cast<const uint8_t*>(below.data()) : nullptr};
    if (lzwLossyIndices(pass.state.get(), lossyPage, pass.lossy, candidate.indices.data()) != 1)
      throw std::logic_error("a page the lossy routine cannot take");
    const size_t bytes = writtenImageBytes(pass.plain, nullptr, candidate, minCodeSize, unused);
    const double cost = double(bytes) * 8 + weight * double(addedError(candidate, target, below));
    if (bytes < lossless && cost < bestCost) {
      bestCost = cost;
      std::swap(kept, candidate);
      anyKept = true;
    }
  }
  std::ptrdiff_t change = 0;
  if (anyKept) {
    bool shorterFlexible = false;
    const size_t bytes =
        writtenImageBytes(pass.plain, pass.chooser, kept, minCodeSize, shorterFlexible);
    if (bytes < lossless) {
      flexible = shorterFlexible;
      change = std::ptrdiff_t(bytes) - std::ptrdiff_t(lossless);
      std::swap(page, kept);
    }
  }
  // The page drawn as a viewer draws it, then disposed of.
  if (page.disposal == 3) pass.saved = screen;
  for (size_t y = 0; y < h; ++y)
    for (size_t x = 0; x < w; ++x) {
      const int index = page.indices[y * w + x];
      if (page.transparentIndex && index == *page.transparentIndex) continue;
      const Rgb c = size_t(index) < page.palette.size() ? page.palette[size_t(index)] : Rgb{};
      screen[(size_t(page.top) + y) * width + size_t(page.left) + x] =
          kOpaque | uint32_t(c.blue) << 16 | uint32_t(c.green) << 8 | c.red;
    }
  if (page.disposal == 2) {
    for (size_t y = 0; y < h; ++y)
      std::fill_n(&screen[(size_t(page.top) + y) * width + size_t(page.left)], w, kClear);
  } else if (page.disposal == 3) {
    screen.swap(pass.saved);
  }
  return change;
}

// Local tables, where no one page's table could serve the others: one
// global table made of the colours of several pages, as many as fit in
// 256 entries, the pages with the largest tables first. Its colours are
// ordered so that the pages of fewer colours find theirs at the low
// indices (and keep a small code size), each page's transparent index
// the lowest its colours leave free. Each page moves onto it where that is
// smaller, measured, and the table is kept when the file gets smaller.
constexpr size_t kMergedTablePages = 256;

void shareMergedTable(ImageSizer& sizer, OptimizedAnimation& out) {
  const size_t n = out.pages.size();
  if (out.globalTable || !out.sharedTable.empty() || n < 2) return;
  auto depthOf = [&](size_t i) { return i < out.depths.size() ? out.depths[i] : out.depth; };
  auto pixelOf = [](const Rgb& c) {
    return kOpaque | uint32_t(c.blue) << 16 | uint32_t(c.green) << 8 | c.red;
  };
  // The colours each page shows and whether it has transparent pixels.
  std::vector<std::vector<Pixel>> shown(n);
  std::vector<bool> clear(n);
  for (size_t i = 0; i < n; ++i) {
    const Page& page = out.pages[i];
    bool used[kMaxColours] = {};
    for (uint8_t v : page.indices) used[v] = true;
    for (int v = 0; v < kMaxColours; ++v) {
      if (!used[v]) continue;
      if (page.transparentIndex && v == *page.transparentIndex) {
        clear[i] = true;
        continue;
      }
      shown[i].push_back(
          pixelOf(size_t(v) < page.palette.size() ? page.palette[size_t(v)] : Rgb{}));
    }
  }
  // The members: from each of a few pages of the largest tables, the page
  // that adds the fewest colours is taken in turn while the union fits
  // in 256 entries; kept is the set of members whose tables, left out,
  // save the most bytes beside the global table's. Colour sets as bits
  // over every colour of the pages, so the search is bounded: animations
  // of at most 256 pages and 4096 colours.
  if (n > kMergedTablePages) return;
  std::vector<Pixel> distinct;
  std::unordered_map<Pixel, uint32_t> idOf;
  for (size_t i = 0; i < n; ++i)
    for (Pixel p : shown[i])
      if (idOf.emplace(p, uint32_t(distinct.size())).second) distinct.push_back(p);
  if (distinct.size() > 4096) return;
  const size_t words = (distinct.size() + 63) / 64;
  std::vector<uint64_t> sets(n * words, 0);
  for (size_t i = 0; i < n; ++i)
    for (Pixel p : shown[i]) {
      const uint32_t id = idOf[p];
      sets[i * words + id / 64] |= uint64_t(1) << (id % 64);
    }
  auto tableBytes = [](int count) { return std::ptrdiff_t(3) << std::max(bitsFor(count), 1); };
  std::vector<size_t> bySize(n);
  for (size_t i = 0; i < n; ++i) bySize[i] = i;
  std::stable_sort(bySize.begin(), bySize.end(),
                   [&](size_t l, size_t r) { return depthOf(l) > depthOf(r); });
  bySize.resize(std::min<size_t>(n, 8));
  std::vector<bool> member;
  std::ptrdiff_t bestGain = 0;
  for (size_t seed : bySize) {
    if (shown[seed].size() >= size_t(kMaxColours)) continue;
    std::vector<uint64_t> have(sets.begin() + long(seed * words),
                               sets.begin() + long((seed + 1) * words));
    std::vector<bool> in(n, false);
    in[seed] = true;
    int count = int(shown[seed].size());
    std::ptrdiff_t saved = std::ptrdiff_t(3) << depthOf(seed);
    std::vector<bool> bestHere;
    std::ptrdiff_t bestHereGain = 0;
    for (;;) {
      size_t pick = n;
      int fewest = INT32_MAX;
      for (size_t j = 0; j < n; ++j) {
        if (in[j] || shown[j].size() >= size_t(kMaxColours)) continue;
        int added = 0;
        for (size_t w = 0; w < words; ++w) added += std::popcount(sets[j * words + w] & ~have[w]);
        if (count + added <= kMaxColours && added < fewest) {
          fewest = added;
          pick = j;
        }
      }
      if (pick == n) break;
      in[pick] = true;
      count += fewest;
      for (size_t w = 0; w < words; ++w) have[w] |= sets[pick * words + w];
      saved += std::ptrdiff_t(3) << depthOf(pick);
      if (saved - tableBytes(count) > bestHereGain) {
        bestHereGain = saved - tableBytes(count);
        bestHere = in;
      }
    }
    if (bestHereGain > bestGain) {
      bestGain = bestHereGain;
      member = std::move(bestHere);
    }
  }
  if (member.empty()) return;
  ColourIndex all;
  all.clear();
  size_t members = 0;
  for (size_t j = 0; j < n; ++j)
    if (member[j]) {
      ++members;
      for (Pixel p : shown[j]) all.add(p, kMaxColours);
    }
  const int depth = std::max(bitsFor(all.count()), 1);
  if (!member[0] && depthOf(0) != depth) return;  // the first page sets the table's depth
  // The order: the member that adds the fewest colours not placed yet
  // places them, in turn.
  std::vector<Pixel> table;
  {
    ColourIndex placed;
    placed.clear();
    std::vector<bool> done(n, false);
    for (size_t round = 0; round < members; ++round) {
      size_t pick = n;
      size_t fewest = SIZE_MAX;
      for (size_t j = 0; j < n; ++j) {
        if (!member[j] || done[j]) continue;
        size_t added = 0;
        for (Pixel p : shown[j]) added += placed.find(p) < 0 ? 1 : 0;
        if (added < fewest) {
          fewest = added;
          pick = j;
        }
      }
      done[pick] = true;
      for (Pixel p : shown[pick])
        if (placed.find(p) < 0) {
          placed.add(p, kMaxColours);
          table.push_back(p);
        }
    }
  }
  const size_t size = size_t(1) << depth;
  table.resize(size, kOpaque);
  ColourIndex entry;
  entry.clear();
  for (size_t v = 0; v < size; ++v)
    if (entry.find(table[v]) < 0) entry.add(table[v], kMaxColours + 1);
  std::vector<Rgb> rgb(size);
  for (size_t v = 0; v < size; ++v)
    rgb[v] = {uint8_t(table[v]), uint8_t(table[v] >> 8), uint8_t(table[v] >> 16)};
  // Entries after the colours are black: the first entry of that colour
  // is the one pages use.
  const int minCodeSize = std::max(depth, 2);
  std::ptrdiff_t change = std::ptrdiff_t(size) * 3;  // the global table
  std::vector<Page> moved(n);
  std::vector<bool> movedFlexible(n);
  for (size_t j = 0; j < n; ++j) {
    if (!member[j]) continue;
    const Page& page = out.pages[j];
    Page remapped = page;
    int map[kMaxColours];
    bool taken[kMaxColours] = {};
    bool used[kMaxColours] = {};
    for (uint8_t v : page.indices) used[v] = true;
    for (int v = 0; v < kMaxColours; ++v) {
      map[v] = -1;
      if (page.transparentIndex && v == *page.transparentIndex) continue;
      if (size_t(v) >= page.palette.size()) continue;
      map[v] = entry.find(pixelOf(page.palette[size_t(v)]));
      if (used[v] && map[v] >= 0) taken[map[v]] = true;
    }
    int transparent = -1;
    if (clear[j])
      for (size_t v = 0; v < size && transparent < 0; ++v)
        if (!taken[v]) transparent = int(v);
    if (clear[j] && transparent < 0) continue;
    for (uint8_t& v : remapped.indices) {
      const bool isClear = page.transparentIndex && v == *page.transparentIndex;
      v = uint8_t(isClear ? transparent : std::max(map[v], 0));
    }
    remapped.palette = rgb;
    remapped.transparentIndex = clear[j] ? std::optional<int>(transparent) : std::nullopt;
    const Rect rect{page.left, page.top, page.width, page.height};
    const size_t before = (size_t(3) << depthOf(j)) +
                          sizer.imageBytes(page.indices.data(), rect, std::max(depthOf(j), 2));
    const size_t after = sizer.imageBytes(remapped.indices.data(), rect, minCodeSize);
    if (after >= before) continue;
    movedFlexible[j] = sizer.lastFlexible();
    change += std::ptrdiff_t(after) - std::ptrdiff_t(before);
    moved[j] = std::move(remapped);
  }
  if (moved[0].palette.empty() && depthOf(0) != depth) return;
  if (change >= 0) return;
  for (size_t j = 0; j < n; ++j) {
    if (moved[j].palette.empty()) continue;
    out.pages[j] = std::move(moved[j]);
    if (j < out.depths.size()) out.depths[j] = depth;
    if (j < out.flexibleLzw.size()) out.flexibleLzw[j] = movedFlexible[j];
  }
  out.sharedTable = rgb;
  out.bytes = size_t(std::ptrdiff_t(out.bytes) + change);
}

// Level 3 writes each page with the flexible encoder where that is
// shorter than the plain encoder's stream, as a flexible save would
// choose: each page is encoded both ways here once (the pages on
// `threads` threads), and the choice and the bytes saved are kept for
// the write.
void chooseFlexible(OptimizedAnimation& out, int threads) {
  const size_t n = out.pages.size();
  std::vector<uint8_t> shorter(n, 0);
  std::vector<size_t> saved(n, 0);
  std::atomic<size_t> next{0};
  const LzwSink none{nullptr, nullptr};
  auto run = [&] {
    auto flexible = std::make_unique<LzwFlexible>();
    auto plain = std::make_unique<LzwMeasure>();
    for (size_t k = next++; k < n; k = next++) {
      const Page& page = out.pages[k];
      const uint64_t count = uint64_t(page.width) * uint64_t(page.height);
      int minCodeSize = std::max(k < out.depths.size() ? out.depths[k] : out.depth, 2);
      if (out.smallCodeSize)
        minCodeSize = lzwSmallestCodeSize(page.indices.data(), count, minCodeSize);
      const int64_t plainBytes =
          lzwMeasureImage(plain.get(), page.indices.data(), page.width, page.height, minCodeSize);
      const int64_t flexibleBytes =
          lzwFlexibleEncode(flexible.get(), page.indices.data(), count, minCodeSize, none);
      if (plainBytes < 0 || flexibleBytes < 0)
        throw std::logic_error("a page the encoder cannot measure");
      if (flexibleBytes < plainBytes) {
        shorter[k] = 1;
        saved[k] = size_t(plainBytes - flexibleBytes);
      }
    }
  };
  std::vector<std::thread> pool;
  std::exception_ptr failure;
  std::mutex failureLock;
  const size_t helpers = std::min<size_t>(size_t(std::max(threads, 1)) - 1, n / 2);
  try {
    for (size_t t = 0; t < helpers; ++t)
      pool.emplace_back([&] {
        try {
          run();
        } catch (...) {
          std::lock_guard<std::mutex> guard(failureLock);
          if (!failure) failure = std::current_exception();
          next = n;
        }
      });
    run();
  } catch (...) {
    next = n;
    for (std::thread& t : pool) t.join();
    throw;
  }
  for (std::thread& t : pool) t.join();
  if (failure) std::rethrow_exception(failure);
  out.flexibleLzw.assign(n, false);
  for (size_t k = 0; k < n; ++k) {
    out.flexibleLzw[k] = shorter[k] != 0;
    out.bytes -= saved[k];
  }
}

// Makes the planned pages lossy: each page's indices may take another
// colour of its table (or the transparent index, over what the screen
// shows there) within the error lossiness `lossy` allows, measured against
// the original frame, so that errors do not pile up from page to page.
// The screen the pages draw is followed as a viewer composites them, so
// that what a transparent pixel shows is what the viewer sees there.
void makeLossy(const Frames& a, int lossy, bool flexible, OptimizedAnimation& out) {
  LossyPass pass(a, lossy, flexible);
  for (size_t i = 0; i < out.pages.size(); ++i) {
    bool pageFlexible = i < out.flexibleLzw.size() && out.flexibleLzw[i];
    const std::ptrdiff_t change = lossyPage(
        pass, i, out.pages[i], i < out.depths.size() ? out.depths[i] : out.depth, pageFlexible);
    if (change != 0) {
      if (i < out.flexibleLzw.size()) out.flexibleLzw[i] = pageFlexible;
      out.bytes = size_t(std::ptrdiff_t(out.bytes) + change);
    }
  }
}

// The bits of `codes` LZW codes from minimum code size m on, the table
// starting afresh whenever it fills: what a page's code size costs.
int64_t codeBits(int m, int64_t codes) {
  int64_t bits = 0;
  const int64_t perTable = 4096 - ((int64_t(1) << m) + 2);
  while (codes > 0) {
    const int64_t run = std::min(codes, perTable);
    int64_t next = (int64_t(1) << m) + 2;  // the next free code
    int64_t left = run;
    for (int width = m + 1; left > 0; ++width) {
      const int64_t upTo = width == 12 ? INT64_MAX : int64_t(1) << width;
      const int64_t take = std::min(left, upTo - next);
      bits += take * width;
      left -= take;
      next += take;
    }
    codes -= run;
  }
  return bits;
}

// Adds the colours of a row to `colours`, up to one more than a table
// holds: false once there are too many. A pixel met lately (in `seen`, a
// small table by a hash of its value, the same colour always in the same
// slot) is no new colour; a transparent one sets `anyClear`.
bool scanColours(const Pixel* row, size_t width, std::vector<Pixel>& seen, ColourIndex& colours,
                 bool& anyClear) {
  Pixel last = kNoPixel;
  for (size_t x = 0; x < width; ++x) {
    const Pixel p = row[x];
    if (p == last) continue;
    last = p;
    Pixel& slot = seen[(p * 0x9E3779B1u) >> 20];
    if (slot == p) continue;
    slot = p;
    if (p == kClear)
      anyClear = true;
    else if (colours.add(p, kMaxColours) < 0)
      return false;
  }
  return true;
}

// The animation's colours in the order a global table holds them best.
// Pages are written at the smallest code size that holds their largest
// index, so a frame whose changes use few colours gains when those
// colours have low indices. Candidates: the order they were first seen
// in, frames with the fewest changing colours placing theirs first, and
// the colours that change in the most frames first; kept is the one
// whose code sizes cost the fewest bits over the frames' changes (about
// three pixels a code).
// The colours a frame changes in (its pixels that differ from the frame
// before, transparency aside), as bits over the colours' indices, and how
// many pixels change.
struct FrameColours {
  uint64_t set[4] = {};
  int64_t changed = 0;
  int size = 0;
  size_t frame = 0;
};

// Adds one row of a frame, against the same row of the frame before
// (null for the first frame); every colour of it is in `colours`.
void addRowColours(const Pixel* row, const Pixel* above, int width, const ColourIndex& colours,
                   FrameColours& f) {
  Pixel last = kNoPixel;
  int index = -1;
  for (int x = 0; x < width;) {
    // Spans the frame keeps from the one before are passed over whole.
    constexpr int kSpan = 16;
    if (above && x + kSpan <= width &&
        std::memcmp(row + x, above + x, kSpan * sizeof(Pixel)) == 0) {
      x += kSpan;
      continue;
    }
    for (const int end = std::min(width, x + kSpan); x < end; ++x) {
      const Pixel p = row[x];
      if (p == kClear || (above && above[x] == p)) continue;
      ++f.changed;
      if (p != last) {
        last = p;
        index = colours.find(p) - colours.base();
      }
      if (index >= 0) f.set[index >> 6] |= uint64_t(1) << (index & 63);
    }
  }
}

// Of long animations, a sample of the frames' colours: every frame while
// there are at most kSampledFrames, then every second, fourth, ... frame,
// the step doubling whenever the sample would grow past that, so that the
// frames read one by one and all at once give the same sample.
struct ColourSample {
  static constexpr size_t kSampledFrames = 1024;
  size_t stride = 1;
  std::vector<FrameColours> frames;

  bool wants(size_t frame) const { return frame % stride == 0; }
  void add(FrameColours&& f) {
    for (uint64_t w : f.set) f.size += std::popcount(w);
    frames.push_back(std::move(f));
    if (frames.size() <= kSampledFrames) return;
    stride *= 2;
    std::erase_if(frames, [&](const FrameColours& g) { return g.frame % stride != 0; });
  }
};

void orderColours(const std::vector<FrameColours>& frames, ColourIndex& colours);

void orderForCodeSizes(const Animation& a, ColourIndex& colours) {
  if (colours.count() < 2) return;
  ColourSample sample;
  for (size_t i = 0; i < a.frameCount(); ++i) {
    if (!sample.wants(i)) continue;
    FrameColours f;
    f.frame = i;
    for (int y = 0; y < a.height; ++y) {
      const Pixel* row = a.row(i, y);
      const Pixel* above = i > 0 ? a.row(i - 1, y) : nullptr;
      if (row != above) addRowColours(row, above, a.width, colours, f);
    }
    sample.add(std::move(f));
  }
  orderColours(sample.frames, colours);
}

void orderColours(const std::vector<FrameColours>& frames, ColourIndex& colours) {
  const int count = colours.count();
  if (count < 2) return;
  const int base = colours.base();
  const int depth = bitsFor(count + base);
  auto cost = [&](const std::vector<int>& order) {  // order[k]: the colour at index k
    int position[kMaxColours];
    for (int k = 0; k < count; ++k) position[order[size_t(k)]] = k + base;
    int64_t bits = 0;
    for (const FrameColours& f : frames) {
      int top = 0;
      for (int w = 0; w < 4; ++w)
        for (uint64_t m = f.set[w]; m; m &= m - 1)
          top = std::max(top, position[w * 64 + std::countr_zero(m)]);
      const int m = std::clamp(bitsFor(top + 1), 2, std::max(depth, 2));
      bits += codeBits(m, f.changed / 3 + 1);
    }
    return bits;
  };
  std::vector<int> seen(static_cast<size_t>(count));
  for (int k = 0; k < count; ++k) seen[size_t(k)] = k;
  // Frames in turn, each time the one that adds the fewest colours not
  // placed yet (the one that changes more pixels on a tie), placing
  // those: the first 2^m indices then hold whole frames' colours for as
  // many frames as they can.
  std::vector<int> fewest;
  std::vector<bool> placed(size_t(count), false);
  auto place = [&](int c) {
    if (c < count && !placed[size_t(c)]) {
      placed[size_t(c)] = true;
      fewest.push_back(c);
    }
  };
  {
    // How many colours each frame would add, kept as colours are placed;
    // the frames each colour changes in.
    std::vector<int> added(frames.size());
    std::vector<std::vector<uint32_t>> framesOf(static_cast<size_t>(count));
    for (size_t i = 0; i < frames.size(); ++i) {
      added[i] = frames[i].size;
      for (int w = 0; w < 4; ++w)
        for (uint64_t m = frames[i].set[w]; m; m &= m - 1)
          framesOf[size_t(w * 64 + std::countr_zero(m))].push_back(uint32_t(i));
    }
    // The frames by (colours added, more pixels changed first, earlier
    // first); an entry whose count has since gone down is passed over.
    struct Waiting {
      int added;
      int64_t changed;
      uint32_t frame;
      bool operator<(const Waiting& o) const {  // the heap's top is the least
        if (added != o.added) return added > o.added;
        if (changed != o.changed) return changed < o.changed;
        return frame > o.frame;
      }
    };
    std::priority_queue<Waiting> waiting;
    for (size_t i = 0; i < frames.size(); ++i)
      waiting.push({added[i], frames[i].changed, uint32_t(i)});
    std::vector<bool> done(frames.size(), false);
    while (!waiting.empty()) {
      const Waiting next = waiting.top();
      waiting.pop();
      if (done[next.frame] || next.added != added[next.frame]) continue;
      done[next.frame] = true;
      for (int w = 0; w < 4; ++w)
        for (uint64_t m = frames[next.frame].set[w]; m; m &= m - 1) {
          const int c = w * 64 + std::countr_zero(m);
          if (c >= count || placed[size_t(c)]) continue;
          place(c);
          for (uint32_t f : framesOf[size_t(c)])
            if (!done[f]) waiting.push({--added[f], frames[f].changed, f});
        }
    }
  }
  for (int c = 0; c < count; ++c) place(c);
  // The colours that change in the most frames first.
  int inFrames[kMaxColours] = {};
  for (const FrameColours& f : frames)
    for (int w = 0; w < 4; ++w)
      for (uint64_t m = f.set[w]; m; m &= m - 1) ++inFrames[w * 64 + std::countr_zero(m)];
  std::vector<int> most = seen;
  std::stable_sort(most.begin(), most.end(),
                   [&](int l, int r) { return inFrames[l] > inFrames[r]; });
  const std::vector<int>* best = &seen;
  int64_t bestBits = cost(seen);
  for (const std::vector<int>* order : {&fewest, &most})
    if (const int64_t bits = cost(*order); bits < bestBits) {
      bestBits = bits;
      best = order;
    }
  if (best == &seen) return;
  const std::vector<Pixel> first = colours.colours();
  colours.clear(base);
  for (int c : *best) colours.add(first[size_t(c)], kMaxColours);
}

}  // namespace

bool optimizeAnimation(const Animation& a, const OptimizeOptions& options, OptimizedAnimation& out,
                       std::string& error) {
  if (a.width < 1 || a.height < 1 || a.width > 65535 || a.height > 65535 || a.delays.empty()) {
    error = "the animation has no frames or no screen";
    return false;
  }
  const size_t n = a.frameCount();
  if (a.userInput.size() != n || a.comments.size() != n || a.rows.size() != n * size_t(a.height) ||
      std::any_of(a.rows.begin(), a.rows.end(), [&](size_t at) {
        return at > a.pool.size() || a.pool.size() - at < size_t(a.width);
      })) {
    error = "the frames do not match the screen";
    return false;
  }
  const int level = std::clamp(options.level, 1, 3);
  const Frames frames = framesOf(a);

  // Every colour of the animation, up to one more than a table holds.
  ColourIndex colours;
  colours.clear();
  bool anyClear = false, tooMany = false;
  // Rows that equal the frame before hold no colour not seen already. A
  // pixel met lately (in a small table by a hash of its value, the same
  // colour always in the same slot) is no new colour either.
  // Level 1 keeps local tables and needs no count of the whole.
  std::vector<Pixel> seen(size_t(1) << 12, kNoPixel);
  for (size_t i = 0; i < n && !tooMany && level >= 2; ++i) {
    for (int y = 0; y < a.height && !tooMany; ++y) {
      // A row stored once for both frames was scanned already.
      if (i > 0 && a.rows[i * size_t(a.height) + size_t(y)] ==
                       a.rows[(i - 1) * size_t(a.height) + size_t(y)])
        continue;
      if (!scanColours(a.row(i, y), size_t(a.width), seen, colours, anyClear)) tooMany = true;
    }
  }
  const int colourCount = colours.count();
  const bool globalFits = !tooMany && colourCount + (anyClear ? 1 : 0) <= kMaxColours;
  if (globalFits) orderForCodeSizes(a, colours);

  // The whole-file variants to plan, smallest file kept. One global
  // table at the depth its colours need, each page taking a transparent
  // index its changes leave unused; or a table with a slot set aside for
  // transparency, which may cost another bit. Local tables when the
  // colours do not fit, and at level 3 in any case.
  std::vector<Tables> variants, fallbacks;
  bool tryLocal = level == 1 || !globalFits;
  if (level == 3 && globalFits) {
    // Local tables can only win with a smaller depth: the colours of what
    // changes from frame to frame must need fewer bits than the whole.
    ColourIndex changing;
    int most = 0;
    for (size_t i = 0; i < n && most <= colourCount; ++i) {
      changing.clear();
      for (int y = 0; y < a.height; ++y) {
        const Pixel* row = a.row(i, y);
        const Pixel* above = i > 0 ? a.row(i - 1, y) : nullptr;
        if (row == above) continue;
        for (int x = 0; x < a.width; ++x)
          if (row[x] != kClear && (!above || row[x] != above[x])) changing.add(row[x], kMaxColours);
      }
      most = std::max(most, changing.count() + 1);
    }
    tryLocal = bitsFor(most) < bitsFor(colourCount);
  }
  // The same colours from index 1, for tables with a slot to spare.
  ColourIndex shifted;
  shifted.clear(1);
  for (Pixel p : colours.colours()) shifted.add(p, kMaxColours);
  auto tablesOf = [&](int slots) {  // slots: the colours and a transparent slot, if any
    Tables global;
    global.global = true;
    global.depth = bitsFor(slots);
    global.colours = slots < (1 << global.depth) ? &shifted : &colours;
    return global;
  };
  if (level >= 2 && globalFits) {
    variants.push_back(tablesOf(colourCount));
    if (colourCount < kMaxColours) {
      Tables global = tablesOf(colourCount + 1);
      global.transparent = global.colours->end();
      (level == 3 ? variants : fallbacks).push_back(global);
    }
  }
  // The whole-file plans are independent of one another: each is made
  // by a planner of its own, up to `options.threads` at once, and the
  // smallest is taken in the order listed (the first on a tie), so that
  // the result is the one a single thread gives. The fallbacks are planned
  // only when no variant can be written.
  ProgressCount progress{options.progress, 0, 0, {}};
  progress.total =
      int(std::min<size_t>(n * (variants.size() + (tryLocal ? 2 : 0)), size_t(INT32_MAX)));
  struct Job {
    const Tables* tables = nullptr;  // none: local tables
    Plan plan;
    bool ok = false;
  };
  std::vector<Job> jobs;
  for (const Tables& tables : variants) jobs.push_back({&tables, {}, false});
  if (tryLocal) jobs.push_back({nullptr, {}, false});
  int lookaheadThreads = 0;
  auto runJobs = [&]() {
    // Plans made side by side share the threads; each plans its frames
    // ahead on its share.
    const size_t sideBySide = std::min(jobs.size(), size_t(std::max(options.threads, 1)));
    lookaheadThreads = std::max(options.threads, 1) / int(std::max<size_t>(sideBySide, 1));
    std::atomic<size_t> next{0};
    std::exception_ptr failure;
    std::mutex failureLock;
    auto work = [&]() {
      try {
        // Every level plans with the plain encoder's sizes; level 3 weighs
        // the pages chosen against the flexible encoder afterwards
        // (chooseFlexible), which costs one flexible run per page written
        // instead of one per page tried.
        Planner planner{frames, level, progress, {}, lookaheadThreads};
        for (size_t j = next++; j < jobs.size(); j = next++) {
          Job& job = jobs[j];
          job.ok =
              job.tables ? planPages(planner, *job.tables, job.plan) : planLocal(planner, job.plan);
        }
      } catch (...) {
        std::lock_guard<std::mutex> guard(failureLock);
        if (!failure) failure = std::current_exception();
        next = jobs.size();
      }
    };
    const size_t helpers = std::min(jobs.size(), size_t(std::max(options.threads, 1))) - 1;
    std::vector<std::thread> pool;
    for (size_t t = 0; t < helpers; ++t) pool.emplace_back(work);
    work();
    for (std::thread& thread : pool) thread.join();
    if (failure) std::rethrow_exception(failure);
  };
  if (!jobs.empty()) runJobs();
  bool anyVariant = false;
  for (const Job& job : jobs) anyVariant = anyVariant || (job.tables && job.ok);
  if (!anyVariant && !fallbacks.empty()) {
    // Planned in front of the local tables, as they are compared first.
    std::vector<Job> local;
    if (tryLocal) local.push_back(std::move(jobs.back()));
    jobs.clear();
    for (const Tables& tables : fallbacks) jobs.push_back({&tables, {}, false});
    runJobs();
    for (Job& job : local) jobs.push_back(std::move(job));
  }
  Plan best;
  bool found = false;
  for (Job& job : jobs)
    if (job.ok && (!found || job.plan.bytes < best.bytes)) {
      best = std::move(job.plan);
      found = true;
    }
  if (!found) {
    error = "a frame changes in more than 256 colours at once, which one page cannot hold";
    return false;
  }
  toPages(frames, best, out);
  if (level >= 2 && !out.globalTable) {
    ImageSizer sizer;
    // One page's table, or one made of several pages' colours: the
    // smaller file (the streamed level 2 makes the same choice).
    OptimizedAnimation oneTable;
    if (out.pages.size() <= kMergedTablePages) oneTable = out;
    shareOneTable(sizer, out);
    if (!oneTable.pages.empty()) {
      shareMergedTable(sizer, oneTable);
      if (oneTable.bytes < out.bytes) out = std::move(oneTable);
    }
  }
  if (level == 3) chooseFlexible(out, options.threads);
  if (options.lossy > 0) makeLossy(frames, options.lossy, level == 3, out);
  return true;
}

namespace {

// A page that clears its rectangle (disposal 2) states a transparent
// index: readers that follow the format's wording clear to the background
// colour when the page has none, where browsers clear to transparent. An
// index that no pixel of the page uses (within its depth) draws nothing,
// so the pixels and the size stay as planned; a page that uses every
// index keeps none.
std::optional<int> unusedIndex(const Page& page, int depth) {
  bool used[256] = {};
  for (uint8_t index : page.indices) used[index] = true;
  const int slots = 1 << std::clamp(depth, 1, 8);
  for (int index = 0; index < slots; ++index)
    if (!used[index]) return index;
  return std::nullopt;
}

// Appends page i of a file whose whole-file fields `plan` gives (its
// pages aside), at `depth` bits.
int32_t appendPlanned(Writer& writer, const OptimizedAnimation& plan, size_t i, const Page& planned,
                      int depth, const std::optional<std::string>& comment, bool flexible) {
  SaveOptions save;
  save.bitsPerPixel = depth;
  save.screenWidth = plan.width;
  save.screenHeight = plan.height;
  save.comment = comment;
  save.interlace = plan.interlace;
  save.flexibleLzw = flexible;
  save.smallCodeSize = plan.smallCodeSize;
  save.barePage = i == 0;
  if (i == 0) {
    save.loop = plan.loop;
    save.globalPalette = plan.globalTable;
    if (!plan.globalTable) save.globalTable = plan.sharedTable;
  }
  if (planned.disposal == 2 && !planned.transparentIndex) {
    Page stated = planned;
    stated.transparentIndex =
        unusedIndex(planned, save.bitsPerPixel ? save.bitsPerPixel : depthFor(planned));
    return writer.tryAppend(stated, save);
  }
  return writer.tryAppend(planned, save);
}

}  // namespace

int32_t writeOptimized(const std::filesystem::path& path, const OptimizedAnimation& plan,
                       int* failedPage) {
  Writer writer;
  int32_t status = writer.tryOpen(path);
  for (size_t i = 0; status == GIF_OK && i < plan.pages.size(); ++i) {
    status = appendPlanned(writer, plan, i, plan.pages[i],
                           i < plan.depths.size() ? plan.depths[i] : plan.depth, plan.comments[i],
                           i < plan.flexibleLzw.size() && plan.flexibleLzw[i]);
    if (status != GIF_OK && failedPage) *failedPage = int(i + 1);
  }
  return status;
}

// ---- streamed: levels 1 and 2 through a window of frames -------------------

namespace {

// A failure of the feed, the writer or a temporary file inside a streamed
// plan.
struct StreamFailure {
  int32_t status;
  std::string why;
};

// The frames a streamed planner holds: read from the feed ahead of it,
// dropped behind it. Each row is held in a slot of its own, shared by the
// frames after it that have the same row, and freed with the last of them.
struct FrameWindow {
  const FrameFeed& feed;
  Frames& frames;
  size_t lead = 0;                                    // frames read ahead of the one planned
  size_t loaded = 0;                                  // frames read so far
  size_t dropped = 0;                                 // frames before this one are gone
  std::vector<std::unique_ptr<Pixel[]>> chunks = {};  // `height` slots each
  std::vector<uint32_t> refs = {};                    // per slot: the frames holding it
  std::vector<uint32_t> freeSlots = {};
  std::vector<uint32_t> slotOf = {};  // per frame of the ring and row
  std::vector<Pixel> row = {};        // one row converted
  FrameIn frame = {};

  Pixel* at(uint32_t slot) const {
    const size_t height = size_t(frames.height);
    return chunks[slot / height].get() + (slot % height) * size_t(frames.width);
  }
};

void startWindow(FrameWindow& w, size_t lead) {
  Frames& f = w.frames;
  w.lead = lead;
  f.ring = lead + 4;  // frames i-2 to i + lead, and one to spare
  f.table.assign(f.ring * size_t(f.height), nullptr);
  w.slotOf.assign(f.ring * size_t(f.height), 0);
  w.row.resize(size_t(f.width));
}

uint32_t takeSlot(FrameWindow& w) {
  if (w.freeSlots.empty()) {
    const size_t height = size_t(w.frames.height);
    const uint32_t first = uint32_t(w.chunks.size() * height);
    w.chunks.push_back(std::unique_ptr<Pixel[]>(new Pixel[height * size_t(w.frames.width)]));
    w.refs.resize(w.refs.size() + height, 0);
    for (size_t k = height; k-- > 0;) w.freeSlots.push_back(first + uint32_t(k));
  }
  const uint32_t slot = w.freeSlots.back();
  w.freeSlots.pop_back();
  return slot;
}

// Converts RGBA bytes to stored pixels (alpha all or nothing, clear 0).
void convertRow(const uint8_t* source, size_t width, Pixel* out) {
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(out, source, width * sizeof(Pixel));
    for (size_t x = 0; x < width; ++x) out[x] = out[x] >> 24 ? out[x] | kOpaque : kClear;
  } else {
    for (size_t x = 0; x < width; ++x) out[x] = pixelOf(source + x * 4);
  }
}

void loadFrame(FrameWindow& w, size_t f) {
  bool done = false;
  const int32_t status = w.feed.next(w.frame, done);
  if (status != GIF_OK) throw StreamFailure{status, "a frame cannot be read again"};
  Frames& a = w.frames;
  const RgbaImage& image = w.frame.image;
  const size_t width = size_t(a.width), height = size_t(a.height);
  if (done || image.width != a.width || image.height != a.height ||
      image.pixels.size() != width * height * 4)
    throw StreamFailure{GIF_E_FORMAT, "the frames read again differ from those read first"};
  const size_t base = (f % a.ring) * height;
  const size_t above = ((f + a.ring - 1) % a.ring) * height;
  for (size_t y = 0; y < height; ++y) {
    const uint8_t* source = &image.pixels[y * width * 4];
    bool converted = false;
    uint32_t slot = 0;
    bool shared = false;
    if (f > 0) {
      slot = w.slotOf[above + y];
      const Pixel* stored = w.at(slot);
      // A row whose bytes equal the stored row above holds every pixel in
      // stored form already.
      shared = std::endian::native == std::endian::little &&
               std::memcmp(stored, source, width * sizeof(Pixel)) == 0;
      if (!shared) {
        convertRow(source, width, w.row.data());
        converted = true;
        shared = std::memcmp(stored, w.row.data(), width * sizeof(Pixel)) == 0;
      }
    }
    if (shared) {
      ++w.refs[slot];
    } else {
      if (!converted) convertRow(source, width, w.row.data());
      slot = takeSlot(w);
      std::memcpy(w.at(slot), w.row.data(), width * sizeof(Pixel));
      w.refs[slot] = 1;
    }
    w.slotOf[base + y] = slot;
    a.table[base + y] = w.at(slot);
  }
}

// Frame f leaves the window; rows of the screen before the page being
// planned that were its last holder are copied to the planning's own.
void dropFrame(FrameWindow& w, size_t f, PagePlanning* p) {
  const Frames& a = w.frames;
  const size_t width = size_t(a.width), height = size_t(a.height);
  const size_t base = (f % a.ring) * height;
  for (size_t y = 0; y < height; ++y) {
    const uint32_t slot = w.slotOf[base + y];
    if (--w.refs[slot] != 0) continue;
    const Pixel* row = w.at(slot);
    if (p && p->before.rows[y] == row) {
      if (p->pinned.empty()) p->pinned.resize(width * height);
      Pixel* pin = p->pinned.data() + y * width;
      std::memcpy(pin, row, width * sizeof(Pixel));
      p->before.rows[y] = pin;
    }
    w.freeSlots.push_back(slot);
  }
}

void reachFrame(FrameWindow& w, size_t i, PagePlanning& p, Lookahead* ahead) {
  // Frame i-2 stays for the guesses at frame i.
  const size_t keepFrom = i >= 2 ? i - 2 : 0;
  if (w.dropped < keepFrom) {
    if (ahead) ahead->waitPast(keepFrom - 1);
    while (w.dropped < keepFrom) dropFrame(w, w.dropped++, &p);
  }
  const size_t target = std::min(w.frames.frameCount(), i + 1 + w.lead);
  while (w.loaded < target) loadFrame(w, w.loaded++);
  if (ahead) ahead->setLoaded(w.loaded);
}

// A file of nobody's name, in $TMPDIR (else /tmp), gone when closed.
FILE* anonymousFile() {
  const char* dir = std::getenv("TMPDIR");
  if (!dir || !*dir) dir = "/tmp";
  int fd = open(dir, O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd < 0) {
    std::string name = std::string(dir) + "/pellgif-pages-XXXXXX";
    fd = mkstemp(name.data());
    if (fd >= 0) unlink(name.c_str());
  }
  if (fd < 0) return nullptr;
  FILE* file = fdopen(fd, "w+b");
  if (!file) close(fd);
  return file;
}

// Planned pages put aside in an anonymous temporary file, read back one
// at a time.
struct PageSpill {
  std::unique_ptr<FILE, int (*)(FILE*)> file{nullptr, &std::fclose};
  std::vector<uint64_t> at;  // where each page starts
  std::vector<int> depth;
  std::vector<uint8_t> flexible;
  Page page;  // the page read last
  size_t held = SIZE_MAX;
  uint64_t end = 0;
};

void spillWrite(PageSpill& spill, const void* data, size_t size) {
  if (size > 0 && std::fwrite(data, 1, size, spill.file.get()) != size)
    throw StreamFailure{GIF_E_WRITE, "cannot write the pages to a temporary file"};
  spill.end += size;
}

void spillRead(PageSpill& spill, void* data, size_t size) {
  if (size > 0 && std::fread(data, 1, size, spill.file.get()) != size)
    throw StreamFailure{GIF_E_READ, "cannot read the pages back from the temporary file"};
}

void putPage(PageSpill& spill, const Page& page, int depth, bool flexible) {
  if (!spill.file) {
    spill.file.reset(anonymousFile());
    if (!spill.file)
      throw StreamFailure{GIF_E_CREATE, "cannot make a temporary file for the pages"};
  }
  spill.at.push_back(spill.end);
  spill.depth.push_back(depth);
  spill.flexible.push_back(flexible);
  const int32_t fields[9] = {page.width,
                             page.height,
                             page.left,
                             page.top,
                             page.delay,
                             page.disposal,
                             page.transparentIndex ? *page.transparentIndex : -1,
                             page.userInput ? 1 : 0,
                             int32_t(page.palette.size())};
  spillWrite(spill, fields, sizeof fields);
  spillWrite(spill, page.palette.data(), page.palette.size() * sizeof(Rgb));
  spillWrite(spill, page.indices.data(), page.indices.size());
}

const Page& getPage(PageSpill& spill, size_t i) {
  if (spill.held == i) return spill.page;
  spill.held = SIZE_MAX;
  if (std::fseek(spill.file.get(), long(spill.at[i]), SEEK_SET) != 0)
    throw StreamFailure{GIF_E_READ, "cannot read the pages back from the temporary file"};
  int32_t fields[9];
  spillRead(spill, fields, sizeof fields);
  Page& page = spill.page;
  page.width = fields[0];
  page.height = fields[1];
  page.left = fields[2];
  page.top = fields[3];
  page.delay = fields[4];
  page.disposal = fields[5];
  page.transparentIndex = fields[6] >= 0 ? std::optional<int>(fields[6]) : std::nullopt;
  page.userInput = fields[7] != 0;
  page.palette.resize(size_t(fields[8]));
  page.indices.resize(size_t(page.width) * size_t(page.height));
  spillRead(spill, page.palette.data(), page.palette.size() * sizeof(Rgb));
  spillRead(spill, page.indices.data(), page.indices.size());
  spill.held = i;
  return page;
}

// What the streamed passes share: the feed, the options, and the frames'
// timing from the first pass.
struct StreamRun {
  const FrameFeed& feed;
  const OptimizeOptions& options;
  int level;
  Frames frames;
  std::function<void(int, int)> report;
  ProgressCount progress{report, 0, 0, {}};
};

// One planning of every page under `tables` through a window of frames,
// each page handed to `out` once final. False when some frame cannot be
// written under the tables.
bool streamPlan(StreamRun& run, const Tables& tables, bool measure, const PageOut& out,
                Plan& plan) {
  const int32_t status = run.feed.rewind();
  if (status != GIF_OK) throw StreamFailure{status, "the frames cannot be read again"};
  FrameWindow window{run.feed, run.frames};
  const int threads = std::max(run.options.threads, 1);
  startWindow(window, threads > 1 ? size_t(threads) * 2 : 0);
  Planner planner{run.frames, run.level, run.progress, {}, threads};
  planner.window = &window;
  planner.emit = &out;
  planner.work.measure = measure;
  return planPages(planner, tables, plan);
}

// Writes pages in order as they come, made lossy first when asked.
struct PageWriter {
  const Frames& frames;
  OptimizedAnimation header;  // the whole-file fields; no pages
  Writer writer;
  std::optional<LossyPass> lossy;
  std::filesystem::path path;

  PageWriter(const Frames& a, const std::filesystem::path& to, bool global, int lossiness)
      : frames(a), path(to) {
    header.width = a.width;
    header.height = a.height;
    header.loop = a.loop;
    header.globalTable = global;
    header.smallCodeSize = true;  // as the pages are measured
    if (lossiness > 0) lossy.emplace(a, lossiness, false);
    std::error_code ec;
    std::filesystem::remove(to, ec);
    const int32_t status = writer.tryOpen(to);
    if (status != GIF_OK) throw StreamFailure{status, "cannot write " + to.string()};
  }
  void add(size_t i, Page& page, int depth, bool flexible) {
    if (lossy) lossyPage(*lossy, i, page, depth, flexible);
    const int32_t status =
        appendPlanned(writer, header, i, page, depth, commentBefore(frames, i), flexible);
    if (status != GIF_OK)
      throw StreamFailure{
          status, "cannot write " + path.string() + " (page " + std::to_string(i + 1) + ")"};
  }
  void finish() { writer.close(); }
};

// The page's pixels are no longer needed once handed on.
void release(PagePlan& planned) {
  std::vector<uint8_t>().swap(planned.indices);
  std::vector<Pixel>().swap(planned.palette);
}

// A unique empty file beside `path` for a plan that may replace it.
std::filesystem::path fileBeside(const std::filesystem::path& path) {
  std::string name = (path.parent_path() / ("." + path.filename().string() + ".XXXXXX")).string();
  const int fd = mkstemp(name.data());
  if (fd < 0)
    throw StreamFailure{GIF_E_CREATE, "cannot make a working file beside " + path.string()};
  close(fd);
  return name;
}

// Removes a working file unless it was kept.
struct RemoveGuard {
  std::filesystem::path path;
  ~RemoveGuard() {
    std::error_code ec;
    if (!path.empty()) std::filesystem::remove(path, ec);
  }
};

// Level 1, local tables at one depth: planned at depth 8 and written, then,
// when every page fits fewer bits, planned at that depth into a file beside,
// which replaces the first when it is smaller.
bool streamLevelOne(StreamRun& run, const std::filesystem::path& path) {
  const Frames& a = run.frames;
  Tables tables;
  tables.global = false;
  tables.depth = 8;
  int needed = 1;
  size_t imageBytes = 0;  // the first plan's image data, while a smaller depth may do
  ImageSizer sizer;
  Plan first;
  {
    PageWriter out(a, path, false, run.options.lossy);
    const std::vector<Rgb> none;
    const PageOut emit = [&](size_t i, PagePlan& planned) {
      needed = std::max(needed,
                        bitsFor(int(planned.palette.size()) + (planned.usesTransparent ? 1 : 0)));
      if (needed < 8)
        imageBytes +=
            sizer.imageBytes(planned.indices.data(), planned.rect,
                             std::max(planned.depth > 0 ? planned.depth : tables.depth, 2));
      Page page = toPage(a, tables, none, i, planned);
      release(planned);
      out.add(i, page, planned.depth > 0 ? planned.depth : tables.depth, planned.flexible);
    };
    if (!streamPlan(run, tables, false, emit, first)) return false;
    out.finish();
  }
  if (needed >= 8) return true;
  tables.depth = needed;
  RemoveGuard beside{fileBeside(path)};
  Plan smaller;
  bool planned = false;
  {
    PageWriter out(a, beside.path, false, run.options.lossy);
    const std::vector<Rgb> none;
    const PageOut emit = [&](size_t i, PagePlan& page) {
      Page written = toPage(a, tables, none, i, page);
      release(page);
      out.add(i, written, page.depth > 0 ? page.depth : tables.depth, page.flexible);
    };
    planned = streamPlan(run, tables, true, emit, smaller);
    if (planned) out.finish();
  }
  if (planned && smaller.bytes < first.bytes + imageBytes) {
    std::error_code ec;
    std::filesystem::rename(beside.path, path, ec);
    if (ec) throw StreamFailure{GIF_E_WRITE, "cannot write " + path.string() + ": " + ec.message()};
    beside.path.clear();
  }
  return true;
}

// Level 2 under one global table: the pages written as they are planned.
bool streamGlobal(StreamRun& run, const Tables& tables, const std::filesystem::path& path) {
  const Frames& a = run.frames;
  const std::vector<Rgb> shared = sharedColours(tables);
  PageWriter out(a, path, true, run.options.lossy);
  const PageOut emit = [&](size_t i, PagePlan& planned) {
    Page page = toPage(a, tables, shared, i, planned);
    release(planned);
    out.add(i, page, planned.depth > 0 ? planned.depth : tables.depth, planned.flexible);
  };
  Plan plan;
  if (!streamPlan(run, tables, true, emit, plan)) return false;
  out.finish();
  return true;
}

// Level 2 under local tables: the pages put aside as planned, one page's
// table chosen to serve the others, then written.
bool streamLocal(StreamRun& run, const std::filesystem::path& path, uint64_t largest,
                 uint64_t& skipped) {
  const Frames& a = run.frames;
  Tables tables;
  tables.global = false;
  tables.depth = 8;
  tables.perPage = true;
  PageSpill spill;
  const std::vector<Rgb> none;
  const PageOut emit = [&](size_t i, PagePlan& planned) {
    putPage(spill, toPage(a, tables, none, i, planned),
            planned.depth > 0 ? planned.depth : tables.depth, planned.flexible);
    release(planned);
  };
  Plan plan;
  if (!streamPlan(run, tables, true, emit, plan)) return false;
  if (std::fflush(spill.file.get()) != 0)
    throw StreamFailure{GIF_E_WRITE, "cannot write the pages to a temporary file"};
  PageSource pages;
  pages.count = spill.at.size();
  pages.page = [&](size_t i) -> const Page& { return getPage(spill, i); };
  pages.depth = [&](size_t i) { return spill.depth[i]; };
  ImageSizer sizer;
  // Lossy pages are measured against their frames: read once more, one
  // at a time, as the pages are written.
  std::optional<FrameWindow> window;
  auto startWriting = [&](PageWriter& out) {
    if (!out.lossy) return;
    const int32_t status = run.feed.rewind();
    if (status != GIF_OK) throw StreamFailure{status, "the frames cannot be read again"};
    window.emplace(FrameWindow{run.feed, run.frames});
    startWindow(*window, 0);
  };
  auto frameFor = [&](size_t j) {
    if (!window) return;
    // (frame j's rows are compared with frame j-1's, held until then)
    loadFrame(*window, j);
    if (j > 0) dropFrame(*window, j - 1, nullptr);
  };
  if (pages.count <= kMergedTablePages) {
    // Few pages: a table made of several pages' colours may do better
    // than one page's; both are tried on the pages held, as for an
    // animation in memory.
    OptimizedAnimation whole;
    whole.width = a.width;
    whole.height = a.height;
    whole.loop = a.loop;
    whole.depth = tables.depth;
    whole.bytes = plan.bytes;
    for (size_t j = 0; j < pages.count; ++j) {
      whole.pages.push_back(getPage(spill, j));
      whole.depths.push_back(spill.depth[j]);
      whole.flexibleLzw.push_back(spill.flexible[j] != 0);
      whole.comments.push_back(commentBefore(a, j));
    }
    spill.file.reset();
    OptimizedAnimation oneTable = whole;
    shareOneTable(sizer, whole);
    shareMergedTable(sizer, oneTable);
    if (oneTable.bytes < whole.bytes) whole = std::move(oneTable);
    if (largest > 0 && run.options.lossy == 0 && whole.bytes > largest) {
      skipped = whole.bytes;
      return true;
    }
    PageWriter out(a, path, false, run.options.lossy);
    out.header.sharedTable = whole.sharedTable;
    startWriting(out);
    for (size_t j = 0; j < whole.pages.size(); ++j) {
      frameFor(j);
      out.add(j, whole.pages[j], whole.depths[j], whole.flexibleLzw[j]);
    }
    out.finish();
    return true;
  }
  const TableShare share = chooseSharedTable(sizer, pages);
  // Lossless, the size is known before a byte is written.
  const uint64_t planned = uint64_t(std::ptrdiff_t(plan.bytes) + share.change);
  if (largest > 0 && run.options.lossy == 0 && planned > largest) {
    skipped = planned;
    return true;
  }
  PageWriter out(a, path, false, run.options.lossy);
  out.header.sharedTable = share.table;
  startWriting(out);
  TableEntries entries;
  if (!share.table.empty()) entriesOf(share.table, entries);
  std::vector<Pixel> shown;
  Page page;
  for (size_t j = 0; j < pages.count; ++j) {
    frameFor(j);
    page = getPage(spill, j);
    int depth = spill.depth[j];
    bool flexible = spill.flexible[j] != 0;
    if (!share.table.empty() && share.moved[j]) {
      bool clear = false;
      shownColours(page, shown, clear);
      Page remapped;
      if (!remapOnto(page, share.table, entries, clear, remapped))
        throw std::logic_error("a page that no longer fits the shared table");
      page = std::move(remapped);
      depth = share.depth;
      flexible = share.movedFlexible[j] != 0;
    }
    out.add(j, page, depth, flexible);
  }
  out.finish();
  return true;
}

}  // namespace

int32_t tryOptimizeFeed(const FrameFeed& feed, const std::filesystem::path& path,
                        const OptimizeOptions& options, std::optional<uint16_t> loop,
                        std::string* error, uint64_t* bytes, uint64_t largest) {
  auto fail = [&](int32_t status, const std::string& why) {
    if (error) *error = why;
    return status;
  };
  bool writing = false;  // `path` is being made: a failure removes it
  uint64_t skipped = 0;  // the size of a plan larger than `largest`, not written
  auto failWriting = [&](int32_t status, const std::string& why) {
    std::error_code ec;
    if (writing) std::filesystem::remove(path, ec);
    return fail(status, why);
  };
  try {
    const int level = std::clamp(options.level, 1, 3);
    int32_t status = feed.rewind();
    if (status != GIF_OK) return fail(status, "the frames cannot be read");
    FrameIn frame;
    if (level == 3) {
      // The whole animation, as the sink gathers it.
      FrameSink sink = optimizingSink(path, options, loop, error);
      for (;;) {
        bool done = false;
        status = feed.next(frame, done);
        if (status != GIF_OK) return fail(status, "a frame cannot be read");
        if (done) break;
        status = sink.add(frame);
        if (status != GIF_OK) return fail(status, "a frame of another size or a negative delay");
      }
      status = sink.finish();
      if (status != GIF_OK) return status;
    } else {
      StreamRun run{feed, options, level, {}, options.progress};
      Frames& a = run.frames;
      a.loop = loop;
      // The first pass: every frame's timing, and at level 2 every colour
      // of the animation, up to one more than a table holds (in the order
      // the whole animation's scan finds them; a row equal to the one
      // above it in the frame before holds no colour not seen already).
      ColourIndex colours;
      colours.clear();
      bool anyClear = false, tooMany = false;
      std::vector<Pixel> seen(size_t(1) << 12, kNoPixel);
      auto scanRow = [&](const Pixel* row, size_t width) {
        if (!scanColours(row, width, seen, colours, anyClear)) tooMany = true;
      };
      // A small animation is held whole (rows equal to the frame before
      // once) and optimized as such: the same bytes, one read of it. Past
      // the budget the frames held are scanned and dropped.
      Animation held;
      held.loop = loop;
      bool holding = true;
      std::vector<Pixel> current, previous;
      ColourSample sample;  // the colours each frame changes in, for their order
      for (;;) {
        bool done = false;
        status = feed.next(frame, done);
        if (status != GIF_OK) return fail(status, "a frame cannot be read");
        if (done) break;
        const RgbaImage& image = frame.image;
        if (a.frameCount() == 0) {
          if (image.width < 1 || image.height < 1 || image.width > 65535 || image.height > 65535)
            return fail(GIF_E_FORMAT, "the animation has no frames or no screen");
          a.width = image.width;
          a.height = image.height;
          held.width = a.width;
          held.height = a.height;
          // Room for the budget and one frame, so that the pool is not
          // copied into a larger one on its way there.
          held.pool.reserve(options.holdBytes / sizeof(Pixel) + size_t(a.width) * size_t(a.height));
        }
        const size_t width = size_t(a.width), height = size_t(a.height);
        if (image.width != a.width || image.height != a.height || frame.delay < 0 ||
            image.pixels.size() != width * height * 4)
          return fail(GIF_E_FORMAT, "a frame of another size than the first, or a negative delay");
        if (holding) {
          addFrame(held, image, frame.delay, frame.userInput, frame.comment);
          if (held.pool.size() * sizeof(Pixel) + held.rows.size() * sizeof(size_t) >
              options.holdBytes) {
            holding = false;
            for (size_t i = 0; i < held.frameCount() && level >= 2 && !tooMany; ++i) {
              FrameColours changes;
              changes.frame = i;
              const bool wanted = sample.wants(i);
              for (size_t y = 0; y < height && !tooMany; ++y)
                if (i == 0 || held.rows[i * height + y] != held.rows[(i - 1) * height + y]) {
                  scanRow(held.row(i, int(y)), width);
                  if (!tooMany && wanted)
                    addRowColours(held.row(i, int(y)), i > 0 ? held.row(i - 1, int(y)) : nullptr,
                                  a.width, colours, changes);
                }
              if (wanted) sample.add(std::move(changes));
            }
            previous.resize(width * height);
            held.copyFrame(held.frameCount() - 1, previous.data());
            held = Animation{};
          }
        } else if (level >= 2 && !tooMany) {
          current.resize(width * height);
          const size_t index = a.frameCount();
          FrameColours changes;
          changes.frame = index;
          for (size_t y = 0; y < height && !tooMany; ++y) {
            Pixel* row = current.data() + y * width;
            convertRow(&image.pixels[y * width * 4], width, row);
            const Pixel* above = previous.data() + y * width;
            if (std::memcmp(row, above, width * sizeof(Pixel)) != 0) {
              scanRow(row, width);
            }
            if (!tooMany && sample.wants(index))
              addRowColours(row, index > 0 ? previous.data() + y * width : nullptr, a.width,
                            colours, changes);
          }
          if (sample.wants(index)) sample.add(std::move(changes));
          current.swap(previous);
        }
        a.addTiming(frame.delay, frame.userInput, frame.comment);
      }
      if (holding && a.frameCount() > 0) {
        OptimizedAnimation plan;
        std::string why;
        if (!optimizeAnimation(held, options, plan, why)) return fail(GIF_E_FORMAT, why);
        held = Animation{};
        if (largest > 0 && plan.bytes > largest) {
          if (bytes) *bytes = plan.bytes;
          return GIF_OK;
        }
        writing = true;
        std::error_code ec;
        std::filesystem::remove(path, ec);
        int failedPage = 0;
        status = writeOptimized(path, plan, &failedPage);
        if (status != GIF_OK)
          return failWriting(status, "cannot write " + path.string() + " (page " +
                                         std::to_string(failedPage) + ")");
        if (bytes) *bytes = std::filesystem::file_size(path, ec);
        return ec ? failWriting(GIF_E_WRITE, "cannot write " + path.string()) : GIF_OK;
      }
      const size_t n = a.frameCount();
      if (n == 0) return fail(GIF_E_FORMAT, "the animation has no frames or no screen");
      std::vector<Pixel>().swap(current);
      std::vector<Pixel>().swap(previous);
      const int colourCount = colours.count();
      const bool globalFits =
          level >= 2 && !tooMany && colourCount + (anyClear ? 1 : 0) <= kMaxColours;
      if (globalFits) orderColours(sample.frames, colours);
      std::vector<FrameColours>().swap(sample.frames);
      ColourIndex shifted;
      shifted.clear(1);
      for (Pixel p : colours.colours()) shifted.add(p, kMaxColours);
      auto tablesOf = [&](int slots) {
        Tables global;
        global.global = true;
        global.depth = bitsFor(slots);
        global.colours = slots < (1 << global.depth) ? &shifted : &colours;
        return global;
      };
      std::vector<Tables> variants;
      if (globalFits) {
        variants.push_back(tablesOf(colourCount));
        if (colourCount < kMaxColours) {
          Tables global = tablesOf(colourCount + 1);
          global.transparent = global.colours->end();
          variants.push_back(global);  // when the first cannot be written
        }
      }
      run.progress.total = int(std::min<size_t>(n * (globalFits ? 1 : 2), size_t(INT32_MAX)));
      writing = true;
      bool written = false;
      for (const Tables& tables : variants)
        if ((written = streamGlobal(run, tables, path))) break;
      if (!globalFits)
        written = level == 1 ? streamLevelOne(run, path) : streamLocal(run, path, largest, skipped);
      if (!written) {
        std::error_code ec;
        std::filesystem::remove(path, ec);
        return fail(GIF_E_FORMAT,
                    "a frame changes in more than 256 colours at once, which one page cannot hold");
      }
    }
    if (skipped > 0) {
      if (bytes) *bytes = skipped;
    } else if (bytes) {
      std::error_code ec;
      *bytes = std::filesystem::file_size(path, ec);
      if (ec) return fail(GIF_E_WRITE, "cannot write " + path.string());
    }
    return GIF_OK;
  } catch (const StreamFailure& failure) {
    return failWriting(failure.status, failure.why);
  } catch (const std::bad_alloc&) {
    return failWriting(GIF_E_NOMEM, "out of memory");
  }
}

}  // namespace pellgif
