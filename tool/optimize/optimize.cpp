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
#include "optimize.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstring>
#include <exception>
#include <mutex>
#include <thread>

namespace pellgif_tool {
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
  size_t bytes = 0;  // in the file, comment aside
};

// Scratch kept across candidates so that trying one allocates nothing.
struct Workspace {
  LzwSizer sizer;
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
    for (int k = 1; k <= limit; ++k) {
      const int candidate = k % limit;  // index 0 last
      if (!used[candidate] && (transparentValue < 0 || kept[candidate] > kept[transparentValue]))
        transparentValue = candidate;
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
      local.setBase(local.count() + 1 < limit ? 1 : 0);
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
  const int minCodeSize = std::max(tables.depth, 2);
  size_t imageBytes = 0;
  if (matched) {
    imageBytes =
        work.sizer.imageBytesChoosing(out.indices.data(), work.free.data(),
                                      uint8_t(transparentValue), out.indices.size(), minCodeSize);
    needsTransparent = std::find(out.indices.begin(), out.indices.end(),
                                 uint8_t(transparentValue)) != out.indices.end();
  } else if (tables.global && work.measure) {
    imageBytes = work.sizer.imageBytes(out.indices.data(), out.indices.size(), minCodeSize);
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
    const int shift = slots < limit ? 1 : 0;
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
    if (work.measure)
      imageBytes = work.sizer.imageBytes(out.indices.data(), out.indices.size(), minCodeSize);
  }
  out.bytes = kPageOverhead + (tables.global ? 0 : size_t(3) << tables.depth) + imageBytes;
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
void showFrame(const Animation& a, size_t frame, Screen& screen) {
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

struct Planner {
  const Animation& animation;
  int level;
  ProgressCount& progress;
  Workspace work;
};

void step(Planner& planner) {
  ProgressCount& progress = planner.progress;
  if (!progress.report) return;
  std::lock_guard<std::mutex> guard(progress.lock);
  progress.done = std::min(progress.done + 1, progress.total);
  progress.report(progress.done, progress.total);
}

// Plans every page under `tables`; false when some frame cannot be
// written under them.
bool planPages(Planner& planner, const Tables& tables, Plan& plan) {
  const Animation& a = planner.animation;
  const int width = a.width, height = a.height;
  const int level = planner.level;
  plan.tables = tables;
  plan.pages.assign(a.frameCount(), PagePlan{});
  const std::vector<Pixel> clearRow(size_t(width), kClear);
  Screen current, previous;  // frames i and i-1
  Screen before;             // the screen before page i-1
  Screen cleared;            // frame i-1 with page i-1's rectangle cleared
  for (Screen* s : {&current, &previous, &before, &cleared}) s->rows.resize(size_t(height));
  std::fill(before.rows.begin(), before.rows.end(), clearRow.data());
  std::vector<Fill> fills;
  if (level == 1)
    fills = {Fill::Opaque, Fill::Transparent};
  else if (level == 2)
    fills = {Fill::Opaque, Fill::Matched};
  else
    fills = {Fill::Opaque, Fill::Matched};  // over every screen; the other fills over the best
  const Fill moreFills[] = {Fill::Transparent, Fill::Runs};
  PagePlan trial, best;

  for (size_t i = 0; i < a.frameCount(); ++i) {
    if (i > 0) std::swap(previous.rows, current.rows);
    showFrame(a, i, current);
    const Pixel* const* target = current.data();
    struct Choice {
      int disposal;
      const Pixel* const* screen;
      Rect changed;
      size_t changedCount;
    };
    Choice choices[3];
    int choiceCount = 0;
    // Compares the screens each disposal leaves with frame i at once and
    // keeps those that can show it.
    auto consider = [&](std::initializer_list<std::pair<int, const Screen*>> candidates) {
      const Screen* screens[3];
      int disposals[3], count = 0;
      for (const auto& [disposal, candidate] : candidates) {
        disposals[count] = disposal;
        screens[count++] = candidate;
      }
      Change changes[3];
      analyse(screens, count, current, width, height, changes);
      for (int s = 0; s < count; ++s)
        if (changes[s].possible)
          choices[choiceCount++] = {disposals[s], screens[s]->data(), changes[s].rect,
                                    changes[s].count};
    };
    if (i == 0) {
      consider({{0, &before}});
    } else {
      const Pixel* const* previousFrame = previous.data();
      const Rect& previousRect = plan.pages[i - 1].rect;
      // Level 1 takes the first screen that works: the others are looked
      // at only when keeping frame i-1 cannot show frame i.
      if (level == 1) consider({{1, &previous}});
      if (level >= 2 || choiceCount == 0) {
        clearRect(previous, previousRect, width, cleared);
        if (level >= 2)
          consider({{1, &previous}, {2, &cleared}, {3, &before}});
        else
          consider({{2, &cleared}, {3, &before}});
        if (level == 1 && choiceCount > 1) choiceCount = 1;
      }
      if (choiceCount == 0) {
        // Frame i is clear where frame i-1 is opaque outside page i-1's
        // rectangle: page i-1 grows to cover those pixels and is cleared.
        Rect needed;
        for (int y = 0; y < height; ++y)
          for (int x = 0; x < width; ++x)
            if (target[y][x] == kClear && previousFrame[y][x] != kClear)
              needed = unite(needed, Rect{x, y, 1, 1});
        PagePlan& grown = plan.pages[i - 1];
        const Rect rect = unite(grown.rect, needed);
        bool built = false;
        for (Fill fill : {grown.fill, Fill::Transparent, Fill::Opaque})
          if ((built = buildPage(before.data(), previousFrame, rect, fill, tables, planner.work,
                                 trial)))
            break;
        if (!built) return false;
        trial.disposal = grown.disposal;
        std::swap(grown, trial);
        clearRect(previous, rect, width, cleared);
        consider({{2, &cleared}});
        if (choiceCount == 0) return false;
      }
    }

    // Level 1 takes the first screen that works; level 2 the one over
    // which the fewest pixels change (the smaller rectangle on a tie),
    // level 3 tries them all; the smallest page wins.
    int fewest = 0;
    for (int c = 1; c < choiceCount; ++c)
      if (choices[c].changedCount < choices[fewest].changedCount ||
          (choices[c].changedCount == choices[fewest].changedCount &&
           choices[c].changed.area() < choices[fewest].changed.area()))
        fewest = c;
    bool found = false;
    int chosen = 0;
    // Under a local table, or a global one with a transparent slot, the
    // page that keeps every colour depends on the rectangle alone: over a
    // second screen with the same rectangle it is the same page, which
    // cannot be smaller, and is not built again.
    const bool opaqueOfRectAlone = !tables.global || tables.transparent >= 0;
    Rect opaqueRects[3];
    bool opaqueTableFull[3];
    int opaqueCount = 0;
    for (int c = 0; c < choiceCount && !(found && level == 1); ++c) {
      if (level == 2 && c != fewest) continue;
      // Level 3 leaves out screens over which clearly more changes.
      if (choices[c].changedCount > choices[fewest].changedCount + choices[fewest].changedCount / 8)
        continue;
      Rect rect = choices[c].changed;
      if (rect.empty()) rect = Rect{0, 0, 1, 1};  // an unchanged frame still needs its page
      // Where every pixel of the rectangle changes, all fills are one.
      const bool anyUnchanged = choices[c].changedCount < rect.area();
      bool tableFull = false;  // the rectangle's colours fill a local table
      for (Fill fill : fills) {
        if (fill != Fill::Opaque && !anyUnchanged && found) continue;
        // Matching needs every colour and a transparent slot beside them;
        // when nearly all of the rectangle changes, so do the others.
        if (tableFull && (fill == Fill::Matched || choices[c].changedCount * 10 >= rect.area() * 9))
          continue;
        if (fill == Fill::Opaque && opaqueOfRectAlone) {
          int same = 0;
          while (same < opaqueCount && !sameRect(opaqueRects[same], rect)) ++same;
          if (same < opaqueCount) {
            tableFull = opaqueTableFull[same];
            continue;
          }
        }
        const bool built =
            buildPage(choices[c].screen, target, rect, fill, tables, planner.work, trial);
        if (fill == Fill::Opaque && !tables.global)
          tableFull = !built || int(trial.palette.size()) >= (1 << tables.depth);
        if (fill == Fill::Opaque && opaqueOfRectAlone) {
          opaqueRects[opaqueCount] = rect;
          opaqueTableFull[opaqueCount++] = tableFull;
        }
        if (!built) continue;
        if (!found || trial.bytes < best.bytes) {
          std::swap(best, trial);
          chosen = c;
          found = true;
        }
        if (level == 1) break;
      }
    }
    // (Over a local table, a page that changes nearly everywhere gains
    // nothing from either.)
    const Choice& winner = choices[chosen];
    if (found && level == 3 && anyUnchangedIn(winner.changed, winner.changedCount) &&
        (tables.global || winner.changedCount * 10 < winner.changed.area() * 9)) {
      Rect rect = choices[chosen].changed;
      for (Fill fill : moreFills)
        if (buildPage(choices[chosen].screen, target, rect, fill, tables, planner.work, trial) &&
            trial.bytes < best.bytes)
          std::swap(best, trial);
    }
    if (!found) {
      // The fills that keep colours may need more than a table holds; one
      // that leaves every unchanged pixel transparent needs the fewest.
      for (int c = 0; c < choiceCount && !found; ++c) {
        Rect rect = choices[c].changed;
        if (rect.empty()) rect = Rect{0, 0, 1, 1};
        if (buildPage(choices[c].screen, target, rect, Fill::Transparent, tables, planner.work,
                      best)) {
          chosen = c;
          found = true;
        }
      }
    }
    if (!found) return false;

    if (i > 0) {
      plan.pages[i - 1].disposal = choices[chosen].disposal;
      // The screen before page i becomes the one chosen; with disposal 3
      // it is the screen before page i-1, which `before` holds already.
      if (choices[chosen].disposal == 1)
        before.rows = previous.rows;
      else if (choices[chosen].disposal == 2)
        std::swap(before, cleared);
    }
    // Outside the rows page i covers, the screen before it is frame i:
    // those rows are taken from the frame, so that later comparisons find
    // them shared.
    for (int y = 0; y < height; ++y)
      if (y < best.rect.top || y >= best.rect.top + best.rect.height)
        before.rows[size_t(y)] = current.rows[size_t(y)];
    best.disposal = 1;
    std::swap(plan.pages[i], best);
    step(planner);
  }

  plan.bytes = kHeaderBytes + (tables.global ? size_t(3) << tables.depth : 0) +
               (a.loop ? kLoopBlockBytes : 0) + kTrailerBytes;
  std::optional<std::string> previousComment;
  for (size_t i = 0; i < plan.pages.size(); ++i) {
    plan.bytes += plan.pages[i].bytes;
    if (a.comments[i] && a.comments[i] != previousComment)
      plan.bytes += commentBytes(a.comments[i]);
    previousComment = a.comments[i];
  }
  return true;
}

// Adds the image data to the bytes of a plan made without measuring it:
// what the pages would have counted had they been measured as built.
void measurePages(Planner& planner, Plan& plan) {
  const int minCodeSize = std::max(plan.tables.depth, 2);
  for (PagePlan& page : plan.pages) {
    const size_t image =
        planner.work.sizer.imageBytes(page.indices.data(), page.indices.size(), minCodeSize);
    page.bytes += image;
    plan.bytes += image;
  }
}

// Local tables: planned at depth 8, then again at the depth the pages
// turned out to need. Level 1 picks each page without comparing sizes,
// so its plan at depth 8 is made without measuring the image data: its
// bytes are then a bound below the true size, and the pages are measured
// only when the smaller depth does not beat that bound.
bool planLocal(Planner& planner, Plan& plan) {
  Tables tables;
  tables.global = false;
  tables.depth = 8;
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

pellgif::Rgb entryOf(Pixel p) { return {uint8_t(p), uint8_t(p >> 8), uint8_t(p >> 16)}; }

void toPages(const Animation& a, const Plan& plan, OptimizedAnimation& out) {
  out.width = a.width;
  out.height = a.height;
  out.loop = a.loop;
  out.depth = plan.tables.depth;
  out.globalTable = plan.tables.global;
  out.bytes = plan.bytes;
  out.pages.clear();
  out.comments.clear();
  std::vector<pellgif::Rgb> shared;
  if (plan.tables.global) {
    const ColourIndex& colours = *plan.tables.colours;
    shared.resize(size_t(colours.base()));  // the free index 0, black
    for (Pixel p : colours.colours()) shared.push_back(entryOf(p));
    if (plan.tables.transparent >= 0) shared.resize(size_t(plan.tables.transparent) + 1);
  }
  std::optional<std::string> previousComment;
  for (size_t i = 0; i < plan.pages.size(); ++i) {
    const PagePlan& page = plan.pages[i];
    pellgif::Page image;
    image.width = page.rect.width;
    image.height = page.rect.height;
    image.left = page.rect.left;
    image.top = page.rect.top;
    image.indices = page.indices;
    if (plan.tables.global) {
      image.palette = shared;
    } else {
      image.palette.resize(size_t(page.paletteBase));
      for (Pixel p : page.palette) image.palette.push_back(entryOf(p));
      if (page.usesTransparent) image.palette.resize(size_t(page.transparent) + 1);
      // A local table of nothing but black would read as no table at all
      // (the filter writes none when it equals the missing global one):
      // one unused slot turns white.
      bool allBlack = std::all_of(
          image.palette.begin(), image.palette.end(),
          [](const pellgif::Rgb& e) { return e.red == 0 && e.green == 0 && e.blue == 0; });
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
    out.pages.push_back(std::move(image));
    const bool newComment = a.comments[i] && a.comments[i] != previousComment;
    out.comments.push_back(newComment ? a.comments[i] : std::nullopt);
    previousComment = a.comments[i];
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

void addFrame(Animation& animation, const pellgif::RgbaImage& frame, int delay, bool userInput,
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

void addCoalescedPages(Animation& animation, const std::vector<pellgif::Page>& pages) {
  const int width = animation.width, height = animation.height;
  pellgif::RgbaImage canvas{width, height, std::vector<uint8_t>(size_t(width) * height * 4, 0)};
  for (const pellgif::Page& page : pages) {
    pellgif::RgbaImage saved;
    if (page.disposal == 3) saved = canvas;
    for (int y = 0; y < page.height; ++y) {
      const int cy = page.top + y;
      if (cy < 0 || cy >= height) continue;
      for (int x = 0; x < page.width; ++x) {
        const int cx = page.left + x;
        if (cx < 0 || cx >= width) continue;
        const int index = page.indices[size_t(y) * size_t(page.width) + size_t(x)];
        if (page.transparentIndex && index == *page.transparentIndex) continue;
        pellgif::colourOf(page, index, &canvas.pixels[(size_t(cy) * size_t(width) + cx) * 4]);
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
      const Pixel* row = a.row(i, y);
      Pixel last = kNoPixel;
      for (int x = 0; x < a.width; ++x) {
        const Pixel p = row[x];
        if (p == last) continue;
        last = p;
        Pixel& slot = seen[(p * 0x9E3779B1u) >> 20];
        if (slot == p) continue;
        slot = p;
        if (p == kClear) {
          anyClear = true;
        } else if (colours.add(p, kMaxColours) < 0) {
          tooMany = true;
          break;
        }
      }
    }
  }
  const int colourCount = colours.count();
  const bool globalFits = !tooMany && colourCount + (anyClear ? 1 : 0) <= kMaxColours;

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
  auto runJobs = [&]() {
    std::atomic<size_t> next{0};
    std::exception_ptr failure;
    std::mutex failureLock;
    auto work = [&]() {
      try {
        Planner planner{a, level, progress, {}};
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
  toPages(a, best, out);
  return true;
}

int32_t writeOptimized(const std::filesystem::path& path, const OptimizedAnimation& plan,
                       int* failedPage) {
  pellgif::Writer writer;
  int32_t status = writer.tryOpen(path);
  for (size_t i = 0; status == GIF_OK && i < plan.pages.size(); ++i) {
    pellgif::SaveOptions save;
    save.bitsPerPixel = plan.depth;
    save.screenWidth = plan.width;
    save.screenHeight = plan.height;
    save.comment = plan.comments[i];
    save.interlace = plan.interlace;
    if (i == 0) {
      save.loop = plan.loop;
      save.globalPalette = plan.globalTable;
    }
    status = writer.tryAppend(plan.pages[i], save);
    if (status != GIF_OK && failedPage) *failedPage = int(i + 1);
  }
  return status;
}

// ---- LzwSizer ---------------------------------------------------------

namespace {
constexpr int32_t kHashSlots = 5003;
constexpr int32_t kHashShift = 4;  // 8 less the doublings that take 5003 to 65536
}  // namespace

LzwSizer::LzwSizer()
    : keys_(size_t(kHashSlots)),
      runSlots_(size_t(kRunTableSize), 0u),
      runCodes_(size_t(kRunTableSize)) {}

size_t LzwSizer::imageBytes(const uint8_t* indices, size_t count, int minCodeSize) {
  return encode(const_cast<uint8_t*>(indices), nullptr, 0, count, minCodeSize);
}

size_t LzwSizer::imageBytesChoosing(uint8_t* indices, const uint8_t* free, uint8_t alternative,
                                    size_t count, int minCodeSize) {
  return encode(indices, free, alternative, count, minCodeSize);
}

size_t LzwSizer::encode(uint8_t* indices, const uint8_t* free, uint8_t alternative, size_t count,
                        int minCodeSize) {
  // The encoder's choices, followed exactly for their widths: a Clear code
  // first, strings run on across rows, a Clear code when all 4096 codes
  // are defined, the width growing after the code during which the next
  // code passed the current width's range.
  //
  // The encoder keeps its strings in an open-addressing table of 5003
  // slots whose searches also end at the slot of the key 0 (the string of
  // two 0s); a new string then takes that slot and the two 0s are
  // forgotten. Every other string, once defined, is found until the next
  // Clear code, so a plain set of strings answers every search, and the
  // encoder's table matters only to know when the two 0s are forgotten.
  // It is built only in runs that define them: by replaying the strings
  // defined so far, in order, the moment the two 0s are first defined.
  const int clearCode = 1 << minCodeSize;
  const int initialSize = minCodeSize + 1;
  int codeSize = initialSize;
  int maxCode = (1 << codeSize) - 1;
  int nextCode = clearCode + 2;
  bool clearPending = false;
  uint64_t bits = 0;
  auto put = [&]() {
    bits += uint64_t(codeSize);
    if (nextCode > maxCode || clearPending) {
      if (clearPending) {
        codeSize = initialSize;
        maxCode = (1 << codeSize) - 1;
        clearPending = false;
      } else {
        ++codeSize;
        maxCode = codeSize == 12 ? 4096 : (1 << codeSize) - 1;
      }
    }
  };

  // The set: slots of the run number (12 bits) over the key (20 bits).
  uint32_t* const slots = runSlots_.data();
  uint16_t* const codes = runCodes_.data();
  auto newRun = [&]() {
    if (++run_ == kRuns) {  // the run numbers wrap: start from an empty set
      std::fill(runSlots_.begin(), runSlots_.end(), 0u);
      run_ = 1;
    }
  };
  bool zeroForgotten = false;  // the two 0s keep their slot in the set, as not found
  auto find = [&](uint32_t key, uint32_t& i) {
    const uint32_t tag = run_ << 20 | key;
    for (i = (key * 0x9E3779B1u) >> (32 - kRunTableBits);; i = (i + 1) & (kRunTableSize - 1)) {
      const uint32_t slot = slots[i];
      if (slot == tag) return key != 0 || !zeroForgotten;
      if ((slot >> 20) != run_) return false;
    }
  };

  // The encoder's table, while a run has defined the two 0s.
  int32_t* const keys = keys_.data();
  bool exact = false;
  defined_.clear();
  // Where the encoder puts the new string `key`: the first free slot of
  // its search, or the slot of the key 0 when the search meets it first.
  auto place = [&](int32_t key) {
    const int32_t c = key >> 12, prefix = key & 0xFFF;
    int32_t i = (c << kHashShift) ^ prefix;
    if (keys[i] >= 0 && keys[i] != key) {
      const int32_t step = i == 0 ? 1 : kHashSlots - i;
      do {
        i -= step;
        if (i < 0) i += kHashSlots;
      } while (keys[i] > 0 && keys[i] != key);
    }
    return i;
  };
  auto define = [&](uint32_t key, uint32_t setSlot) {
    if (key == 0 && !exact) {
      exact = true;
      std::fill_n(keys, kHashSlots, -1);
      for (int32_t k : defined_) keys[place(k)] = k;
    }
    if (exact) {
      const int32_t i = place(int32_t(key));
      if (keys[i] == 0 && key != 0) zeroForgotten = true;
      if (key == 0) zeroForgotten = false;
      keys[i] = int32_t(key);
    } else {
      defined_.push_back(int32_t(key));
    }
    slots[setSlot] = run_ << 20 | key;
    codes[setSlot] = uint16_t(nextCode++);
  };

  newRun();
  put();  // Clear
  if (count > 0) {
    if (free && free[0]) indices[0] = alternative;
    uint32_t prefix = indices[0];
    for (size_t n = 1; n < count; ++n) {
      uint32_t c = indices[n];
      uint32_t i = 0;
      if (free && free[n]) {
        // Either value will do: the alternative (transparency, which
        // repeats the most) when it goes on with the string, else the
        // pixel's own value when that does; a new string starts with the
        // alternative.
        uint32_t j = 0;
        if (find(uint32_t(alternative) << 12 | prefix, j)) {
          indices[n] = alternative;
          prefix = codes[j];
          continue;
        }
        if (find(c << 12 | prefix, i)) {
          prefix = codes[i];
          continue;
        }
        c = alternative;
        indices[n] = alternative;
        i = j;
      } else if (find(c << 12 | prefix, i)) {
        prefix = codes[i];
        continue;
      }
      put();  // the prefix
      if (nextCode < 4096) {
        define(c << 12 | prefix, i);
      } else {
        newRun();
        exact = false;
        zeroForgotten = false;
        defined_.clear();
        nextCode = clearCode + 2;
        clearPending = true;
        put();  // Clear
      }
      prefix = c;
    }
    put();  // the last string
  }
  put();  // End
  const size_t bytes = size_t((bits + 7) / 8);
  return bytes + (bytes + 253) / 254 + 1;
}

}  // namespace pellgif_tool
