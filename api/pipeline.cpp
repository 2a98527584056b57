// The planner and the writer of frames. Each frame waits until the next
// one comes: a page may keep its pixels on the screen (disposal 1) only
// when the next frame is not transparent where this one is opaque, and
// otherwise clears its rectangle (disposal 2), which must then cover those
// pixels. A page draws the rectangle of what differs from the screen under
// it; pixels that already show the right colour are drawn transparent when
// the table has a slot for it, so that a page's colours are those of what
// changed. The first page's colours become the global table, which every
// later page whose colours it holds shares.
#include "pellgif/pipeline.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <new>
#include <unordered_set>

#include "inner.h"

namespace pellgif {

int32_t tryRoundDelay(int64_t milliseconds, int& out) {
  if (milliseconds < 0) return GIF_E_FORMAT;
  out = int(std::min<int64_t>((milliseconds + 5) / 10 * 10, kMaxDelay));
  return GIF_OK;
}

int roundDelay(int64_t milliseconds) {
  int out = 0;
  if (tryRoundDelay(milliseconds, out) != GIF_OK)
    throw Error(GIF_E_FORMAT, "a delay of " + std::to_string(milliseconds) +
                                  " ms cannot be written (" + statusName(GIF_E_FORMAT) + ")");
  return out;
}

void drawPage(RgbaImage& screen, const Page& page) {
  if (screen.pixels.size() != size_t(screen.width) * size_t(screen.height) * 4) return;
  uint8_t colours[256][4];
  for (int index = 0; index < 256; ++index) colourOf(page, index, colours[index]);
  const int x0 = std::max(page.left, 0), y0 = std::max(page.top, 0);
  const int x1 = std::min<int64_t>(int64_t(page.left) + page.width, screen.width);
  const int y1 = std::min<int64_t>(int64_t(page.top) + page.height, screen.height);
  if (page.indices.size() != size_t(page.width) * size_t(page.height)) return;
  for (int y = y0; y < y1; ++y)
    for (int x = x0; x < x1; ++x) {
      const uint8_t index =
          page.indices[size_t(y - page.top) * size_t(page.width) + size_t(x - page.left)];
      if (colours[index][3] == 0) continue;
      std::memcpy(&screen.pixels[(size_t(y) * size_t(screen.width) + size_t(x)) * 4],
                  colours[index], 4);
    }
}

namespace {

// A pixel as the planner compares them: red | green << 8 | blue << 16 |
// 0xFF << 24 when opaque, 0 when transparent (whatever colour it had).
using Pixel = uint32_t;

// The pixels of `count` RGBA bytes, in a form the compiler vectorises:
// on a little-endian machine the four bytes load as the pixel itself.
// True when any pixel is transparent.
bool toPixels(const uint8_t* rgba, size_t count, Pixel* out) {
  uint32_t opaque = 0xFF000000u;
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(out, rgba, count * 4);
    for (size_t i = 0; i < count; ++i) {
      out[i] = (out[i] >> 24) == 0 ? 0u : (out[i] | 0xFF000000u);
      opaque &= out[i];
    }
  } else {
    for (size_t i = 0; i < count; ++i) {
      const uint8_t* p = rgba + i * 4;
      out[i] = p[3] == 0
                   ? 0u
                   : (uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | 0xFF000000u);
      opaque &= out[i];
    }
  }
  return opaque == 0;
}
inline Rgb rgbOf(Pixel p) { return {uint8_t(p), uint8_t(p >> 8), uint8_t(p >> 16)}; }
inline Pixel pixelOf(const Rgb& c) {
  return uint32_t(c.red) | uint32_t(c.green) << 8 | uint32_t(c.blue) << 16 | 0xFF000000u;
}

// A set of at most 256 colours with their indices: open addressing over
// 1024 slots, enough that probes stay short and never fill up.
class ColourSet {
 public:
  ColourSet() { clear(); }
  void clear() {
    std::fill(std::begin(keys_), std::end(keys_), 0u);
    count_ = 0;
    overflow_ = false;
    lastKey_ = 0;
  }
  // The index of `p` (opaque), added when new; -1 once more than `limit`
  // colours were asked for (the set then stays overflowed).
  int add(Pixel p, int limit) {
    if (p == lastKey_) return lastIndex_;
    size_t at = slot(p);
    while (keys_[at] != 0 && keys_[at] != p) at = (at + 1) & (kSlots - 1);
    if (keys_[at] == 0) {
      if (count_ >= limit) {
        overflow_ = true;
        return -1;
      }
      keys_[at] = p;
      values_[at] = uint8_t(count_);
      colours_[count_++] = p;
    }
    lastKey_ = p;
    lastIndex_ = values_[at];
    return lastIndex_;
  }
  // Adds `p` (opaque, not in the set, at most 256 in all) with index
  // `index`.
  void put(Pixel p, int index) {
    size_t at = slot(p);
    while (keys_[at] != 0) at = (at + 1) & (kSlots - 1);
    keys_[at] = p;
    values_[at] = uint8_t(index);
    colours_[count_++] = p;
  }
  // The index of `p`, or -1.
  int find(Pixel p) const {
    size_t at = slot(p);
    while (keys_[at] != 0) {
      if (keys_[at] == p) return values_[at];
      at = (at + 1) & (kSlots - 1);
    }
    return -1;
  }
  int count() const { return count_; }
  bool overflowed() const { return overflow_; }
  Pixel colour(int i) const { return colours_[i]; }

 private:
  static constexpr size_t kSlots = 1024;
  static size_t slot(Pixel p) { return (uint32_t(p * 2654435761u) >> 22) & (kSlots - 1); }
  Pixel keys_[kSlots];
  uint8_t values_[kSlots] = {};
  Pixel colours_[256] = {};
  int count_ = 0;
  bool overflow_ = false;
  Pixel lastKey_ = 0;
  int lastIndex_ = 0;
};

struct Rect {
  int x0 = 0, y0 = 0, x1 = 0, y1 = 0;  // x1, y1 past the last
  bool empty() const { return x1 <= x0 || y1 <= y0; }
  void add(const Rect& r) {
    if (r.empty()) return;
    if (empty()) {
      *this = r;
      return;
    }
    x0 = std::min(x0, r.x0), y0 = std::min(y0, r.y0);
    x1 = std::max(x1, r.x1), y1 = std::max(y1, r.y1);
  }
};

// The bounding box of the pixels of `area` (of a screen `width` wide)
// where `differs(i)` holds.
template <typename Differs>
Rect boundingBox(int width, const Rect& area, Differs differs) {
  Rect r{area.x1, area.y1, area.x0, area.y0};
  for (int y = area.y0; y < area.y1; ++y) {
    const size_t row = size_t(y) * size_t(width);
    int first = -1, last = -1;
    for (int x = area.x0; x < area.x1; ++x)
      if (differs(row + size_t(x))) {
        first = x;
        break;
      }
    if (first < 0) continue;
    for (int x = area.x1 - 1; x >= first; --x)
      if (differs(row + size_t(x))) {
        last = x;
        break;
      }
    r.x0 = std::min(r.x0, first), r.x1 = std::max(r.x1, last + 1);
    r.y0 = std::min(r.y0, y), r.y1 = std::max(r.y1, y + 1);
  }
  if (r.x1 <= r.x0) return Rect{};
  return r;
}
template <typename Differs>
Rect boundingBox(int width, int height, Differs differs) {
  return boundingBox(width, Rect{0, 0, width, height}, differs);
}

// The part of `area` on a screen of `width` x `height`; the whole screen
// when `area` is unset.
Rect areaOn(const std::optional<ScreenArea>& area, int width, int height) {
  if (!area) return {0, 0, width, height};
  Rect r{std::max(area->left, 0), std::max(area->top, 0),
         int(std::min<int64_t>(int64_t(area->left) + std::max(area->width, 0), width)),
         int(std::min<int64_t>(int64_t(area->top) + std::max(area->height, 0), height))};
  if (r.empty()) return Rect{};
  return r;
}

using PlanRect = Rect;

}  // namespace

struct AnimationWriter::State {
  std::filesystem::path path;
  AnimationOptions options;
  Writer writer;
  int width = 0, height = 0;
  int framesAdded = 0;
  int pages = 0;  // written
  // The screen under the waiting frame's page, the waiting frame, and the
  // frame that came after it.
  std::vector<Pixel> base, target, next;
  bool nextTransparent = false;  // `next` has a transparent pixel (in `nextArea`)
  // Where the waiting frame and the next one may differ from the frame
  // before each, and where the screen under the waiting frame's page may
  // differ from the frame before it (the last page's rectangle, when that
  // page cleared it or was quantised).
  PlanRect targetArea, nextArea, baseArea;
  bool finished = false;  // tryFinish() wrote the last page
  bool pending = false;
  int pendingDelay = 0;
  bool pendingUserInput = false;
  std::optional<std::string> pendingComment;
  // The waiting frame's page as stored: its table is the one preferred.
  std::vector<Rgb> pendingPalette;
  std::optional<int> pendingTransparent;
  ColourSet hintSet;
  // The global table, once the first page is written (or given).
  std::vector<Rgb> global;  // 2^globalDepth entries
  int globalDepth = 0;
  int globalTransparent = -1;
  ColourSet globalSet;
  std::optional<std::string> lastComment;  // the last comment written
  std::vector<int> quantised;
  int mostColours = 0;
  std::function<void(const PlannedPage&)> seen;
  ColourSet changed, same;  // the colours of one page, reused
};

AnimationWriter::AnimationWriter() = default;
AnimationWriter::~AnimationWriter() = default;
AnimationWriter::AnimationWriter(AnimationWriter&&) noexcept = default;
AnimationWriter& AnimationWriter::operator=(AnimationWriter&&) noexcept = default;

AnimationWriter::AnimationWriter(const std::filesystem::path& path,
                                 const AnimationOptions& options) {
  check(tryOpen(path, options), path);
}

namespace {

// Makes `global` the file's table: its colours (the first 256 distinct
// ones) padded to a power of two, with a transparent slot after them when
// there is room.
void setGlobalTable(AnimationWriter::State& s, const std::vector<Rgb>& colours) {
  s.globalSet.clear();
  s.global.clear();
  for (const Rgb& c : colours) {
    if (s.globalSet.find(pixelOf(c)) >= 0) continue;
    if (s.globalSet.add(pixelOf(c), 256) < 0) break;
    s.global.push_back(c);
  }
  s.globalTransparent = -1;
  if (int(s.global.size()) < s.options.maxColors) {
    s.globalTransparent = int(s.global.size());
    s.global.push_back({0, 0, 0});
  }
  s.globalDepth = bitsForCount(int(s.global.size()));
  s.global.resize(size_t(1) << s.globalDepth);
}

}  // namespace

int32_t AnimationWriter::tryOpen(const std::filesystem::path& path,
                                 const AnimationOptions& options) try {
  close();
  if (options.maxColors < 2 || options.maxColors > 256) return GIF_E_BPP;
  if (options.screenWidth < 0 || options.screenHeight < 0 || options.screenWidth > 65535 ||
      options.screenHeight > 65535)
    return GIF_E_FORMAT;
  auto state = std::make_unique<State>();
  state->path = path;
  state->options = options;
  state->width = options.screenWidth;
  state->height = options.screenHeight;
  if (!options.globalTable.empty()) setGlobalTable(*state, options.globalTable);
  int32_t status = state->writer.tryOpen(path);
  if (status != GIF_OK) return status;
  state_ = std::move(state);
  return GIF_OK;
} catch (const std::bad_alloc&) {
  return GIF_E_NOMEM;
}

void AnimationWriter::close() { state_.reset(); }

int AnimationWriter::framesAdded() const { return state_ ? state_->framesAdded : 0; }
int AnimationWriter::pagesWritten() const { return state_ ? state_->pages : 0; }
const std::vector<int>& AnimationWriter::quantisedFrames() const {
  static const std::vector<int> none;
  return state_ ? state_->quantised : none;
}
int AnimationWriter::mostColoursQuantised() const { return state_ ? state_->mostColours : 0; }
void AnimationWriter::onPage(std::function<void(const PlannedPage&)> seen) {
  if (state_) state_->seen = std::move(seen);
}

namespace {

// How one page draws the pixels inside its rectangle.
enum class Draw {
  GlobalSameClear,  // global table; pixels already right drawn transparent
  GlobalSameDrawn,  // global table; every opaque pixel drawn
  LocalSameClear,
  LocalSameDrawn,
  Quantised,  // a local table of quantised colours, every opaque pixel drawn
};

// True when `q` is `part` quantised as the writer needs it: the same size,
// at most `maxColors` entries, every index within them, and transparent
// exactly where the part is.
bool quantisedAsAsked(const RgbaImage& part, const Page& q, int maxColors) {
  if (q.width != part.width || q.height != part.height || q.palette.empty() ||
      int(q.palette.size()) > maxColors || q.indices.size() * 4 != part.pixels.size())
    return false;
  const int transparent = q.transparentIndex ? *q.transparentIndex : -1;
  for (size_t i = 0; i < q.indices.size(); ++i)
    if (q.indices[i] >= q.palette.size() ||
        (q.indices[i] == transparent) != (part.pixels[i * 4 + 3] == 0))
      return false;
  return true;
}

// The waiting frame's stored table as the page's, when it holds every
// colour drawn (`changed`, and `same` unless those are cleared) and a
// transparent slot where one is `needed` (or `wanted`): `palette` and
// `transparent` are set, and s.hintSet looks the colours up.
bool takeStoredTable(AnimationWriter::State& s, const ColourSet& changed, const ColourSet& same,
                     bool clearSame, bool needed, bool wanted, std::vector<Rgb>& palette,
                     int& transparent) {
  const std::vector<Rgb>& table = s.pendingPalette;
  if (table.empty() || int(table.size()) > s.options.maxColors || changed.overflowed() ||
      same.overflowed())
    return false;
  ColourSet& hint = s.hintSet;
  hint.clear();
  for (size_t k = 0; k < table.size(); ++k) {
    const Pixel c = pixelOf(table[k]);
    if ((s.pendingTransparent && int(k) == *s.pendingTransparent) || hint.find(c) >= 0) continue;
    hint.put(c, int(k));
  }
  for (int k = 0; k < changed.count(); ++k)
    if (hint.find(changed.colour(k)) < 0) return false;
  if (!clearSame)
    for (int k = 0; k < same.count(); ++k)
      if (hint.find(same.colour(k)) < 0) return false;
  int slot = -1;
  if (needed || wanted) {
    if (s.pendingTransparent && *s.pendingTransparent < int(table.size()))
      slot = *s.pendingTransparent;
    else if (int(table.size()) < s.options.maxColors)
      slot = int(table.size());
    else if (needed)
      return false;
  }
  palette = table;
  if (slot == int(table.size())) palette.push_back({0, 0, 0});
  transparent = slot;
  return true;
}

// Plans and writes the waiting frame's page; `after` is the next frame,
// or null at the end.
int32_t writePending(AnimationWriter::State& s, const std::vector<Pixel>* after) {
  const int W = s.width, H = s.height;
  const Pixel* base = s.base.data();
  Pixel* target = s.target.data();
  const bool whole = s.options.wholeFrames;

  // Pixels this frame shows that the next one does not: the page must
  // clear them away (disposal 2), so its rectangle holds them.
  // Only where the next frame differs from this one can it turn
  // transparent, and only where this frame differs from the one before, or
  // the last page left the screen otherwise, can it differ from the screen.
  Rect holes;
  if (after && s.nextTransparent) {
    const Pixel* next = after->data();
    holes = boundingBox(W, s.nextArea, [&](size_t i) { return target[i] != 0 && next[i] == 0; });
  }
  Rect r;
  if (whole) {
    r = {0, 0, W, H};
  } else {
    Rect area = s.targetArea;
    area.add(s.baseArea);
    r = boundingBox(W, area, [&](size_t i) { return target[i] != base[i]; });
    r.add(holes);
    if (r.empty()) r = {0, 0, 1, 1};  // the file needs a pixel: one already right
  }
  const int disposal = holes.empty() ? 1 : 2;

  PlannedPage plan;
  Page& page = plan.page;
  page.left = r.x0;
  page.top = r.y0;
  page.width = r.x1 - r.x0;
  page.height = r.y1 - r.y0;
  page.delay = s.pendingDelay;
  page.userInput = s.pendingUserInput;
  page.disposal = disposal;
  page.indices.resize(size_t(page.width) * size_t(page.height));
  uint8_t* out = page.indices.data();

  // The colours of what changes, and of what is already right. Each pixel
  // that changes gets its colour's place among them as its index, the
  // others kSkipped, so that the common plans need no second lookup.
  constexpr uint8_t kSkipped = 255;
  ColourSet& changed = s.changed;
  ColourSet& same = s.same;
  changed.clear();
  same.clear();
  bool transparentPixels = false, samePixels = false;
  for (int y = r.y0; y < r.y1; ++y)
    for (int x = r.x0; x < r.x1; ++x) {
      const size_t i = size_t(y) * size_t(W) + size_t(x);
      const Pixel t = target[i];
      if (t == 0) {
        transparentPixels = true;
        *out++ = kSkipped;
      } else if (!whole && t == base[i]) {
        samePixels = true;
        same.add(t, 256);
        *out++ = kSkipped;
      } else {
        *out++ = uint8_t(changed.add(t, 256));
      }
    }
  // The indices stand as recorded when kSkipped cannot be a colour's.
  const bool recorded =
      !changed.overflowed() && (changed.count() < 256 || !(transparentPixels || samePixels));
  const int maxColors = s.options.maxColors;
  const bool haveGlobal = !s.global.empty();
  auto inGlobal = [&](const ColourSet& set) {
    if (set.overflowed()) return false;
    for (int k = 0; k < set.count(); ++k)
      if (s.globalSet.find(set.colour(k)) < 0) return false;
    return true;
  };
  // The union of both sets' colours when it fits `limit`.
  auto unionCount = [&]() {
    if (changed.overflowed() || same.overflowed()) return 257;
    int n = changed.count();
    for (int k = 0; k < same.count(); ++k)
      if (changed.find(same.colour(k)) < 0) ++n;
    return n;
  };
  const bool needSlot = transparentPixels || samePixels;
  Draw draw;
  if (haveGlobal && s.globalTransparent >= 0 && inGlobal(changed))
    draw = Draw::GlobalSameClear;
  else if (haveGlobal && !transparentPixels && inGlobal(changed) && inGlobal(same))
    draw = Draw::GlobalSameDrawn;
  else if (!changed.overflowed() && changed.count() + (needSlot ? 1 : 0) <= maxColors)
    draw = Draw::LocalSameClear;
  else if (!transparentPixels && unionCount() <= maxColors)
    draw = Draw::LocalSameDrawn;
  else
    draw = Draw::Quantised;

  if (draw == Draw::Quantised) {
    RgbaImage part{page.width, page.height,
                   std::vector<uint8_t>(size_t(page.width) * size_t(page.height) * 4)};
    uint8_t* p = part.pixels.data();
    for (int y = r.y0; y < r.y1; ++y)
      for (int x = r.x0; x < r.x1; ++x, p += 4) {
        const Pixel t = target[size_t(y) * size_t(W) + size_t(x)];
        p[0] = uint8_t(t), p[1] = uint8_t(t >> 8), p[2] = uint8_t(t >> 16), p[3] = uint8_t(t >> 24);
      }
    std::vector<Pixel> original(size_t(page.width) * size_t(page.height));
    for (int y = r.y0; y < r.y1; ++y)
      std::copy_n(target + size_t(y) * size_t(W) + size_t(r.x0), page.width,
                  original.begin() + ptrdiff_t(size_t(y - r.y0) * size_t(page.width)));
    Page q;
    if (s.options.quantize) q = s.options.quantize(part, maxColors);
    if (!quantisedAsAsked(part, q, maxColors)) q = indexRgba(part, maxColors);
    page.indices = std::move(q.indices);
    page.palette = std::move(q.palette);
    page.transparentIndex = q.transparentIndex;
    // What the page shows is the frame from here on.
    size_t k = 0;
    for (int y = r.y0; y < r.y1; ++y)
      for (int x = r.x0; x < r.x1; ++x, ++k) {
        Pixel& t = target[size_t(y) * size_t(W) + size_t(x)];
        if (t != 0) t = pixelOf(page.palette[page.indices[k]]);
      }
    plan.quantised = true;
    s.quantised.push_back(s.framesAdded);
    std::unordered_set<Pixel> distinct;
    for (int y = r.y0; y < r.y1; ++y)
      for (int x = r.x0; x < r.x1; ++x)
        if (const Pixel t = original[size_t(y - r.y0) * size_t(page.width) + size_t(x - r.x0)])
          distinct.insert(t);
    s.mostColours = std::max(s.mostColours, int(distinct.size()));
  } else {
    const bool global = draw == Draw::GlobalSameClear || draw == Draw::GlobalSameDrawn;
    const bool clearSame = draw == Draw::GlobalSameClear || draw == Draw::LocalSameClear;
    int transparent = -1;
    const ColourSet* lookup = global ? &s.globalSet : &changed;
    if (global) {
      page.palette = s.global;
      transparent = needSlot && clearSame ? s.globalTransparent : -1;
      if (transparentPixels) transparent = s.globalTransparent;
    } else if (takeStoredTable(s, changed, same, clearSame,
                               (needSlot && clearSame) || transparentPixels, disposal == 2,
                               page.palette, transparent)) {
      lookup = &s.hintSet;
    } else {
      // The changed colours first, then (drawn) the colours already right,
      // then the transparent slot.
      for (int k = 0; k < changed.count(); ++k) page.palette.push_back(rgbOf(changed.colour(k)));
      if (!clearSame)
        for (int k = 0; k < same.count(); ++k)
          if (changed.add(same.colour(k), 256) == int(page.palette.size()))
            page.palette.push_back(rgbOf(same.colour(k)));
      if (needSlot && (clearSame || transparentPixels)) {
        transparent = int(page.palette.size());
        page.palette.push_back({0, 0, 0});
      }
      if (page.palette.empty()) page.palette.push_back({0, 0, 0});
    }
    uint8_t* out = page.indices.data();
    const size_t count = page.indices.size();
    if (recorded && lookup == &changed && clearSame) {
      // The palette is the changed colours in order, the slot after them.
      if (transparent >= 0 && transparent != kSkipped)
        for (size_t i = 0; i < count; ++i)
          if (out[i] == kSkipped) out[i] = uint8_t(transparent);
    } else if (recorded && lookup == &s.globalSet && clearSame) {
      uint8_t map[256];
      for (int k = 0; k < changed.count(); ++k)
        map[k] = uint8_t(s.globalSet.find(changed.colour(k)));
      if (changed.count() < 256) map[kSkipped] = uint8_t(transparent);
      for (size_t i = 0; i < count; ++i) out[i] = map[out[i]];
    } else {
      // Runs of one colour are looked up once.
      Pixel last = 0;
      int lastIndex = transparent;
      for (int y = r.y0; y < r.y1; ++y) {
        const size_t row = size_t(y) * size_t(W);
        for (int x = r.x0; x < r.x1; ++x) {
          const Pixel t = target[row + size_t(x)];
          int index;
          if (t == 0 || (clearSame && !whole && t == base[row + size_t(x)])) {
            index = transparent;
          } else if (t == last) {
            index = lastIndex;
          } else {
            index = lookup->find(t);
            last = t;
            lastIndex = index;
          }
          *out++ = uint8_t(index);
        }
      }
    }
    if (transparent >= 0) page.transparentIndex = transparent;
    plan.usesGlobalTable = global;
  }

  if (s.pages == 0 && !plan.usesGlobalTable) {
    // The first page's table becomes the file's: later pages of the same
    // colours share it.
    if (s.global.empty()) {
      std::vector<Rgb> colours = page.palette;
      if (page.transparentIndex) colours.erase(colours.begin() + *page.transparentIndex);
      setGlobalTable(s, colours);
      // The page in the global table's indices.
      std::vector<uint8_t> remap(256, 0);
      for (size_t k = 0; k < page.palette.size(); ++k)
        remap[k] = uint8_t(page.transparentIndex && int(k) == *page.transparentIndex
                               ? s.globalTransparent
                               : s.globalSet.find(pixelOf(page.palette[k])));
      const bool fits = !page.transparentIndex || s.globalTransparent >= 0;
      if (fits) {
        for (uint8_t& index : page.indices) index = remap[index];
        if (page.transparentIndex) page.transparentIndex = s.globalTransparent;
        page.palette = s.global;
        plan.usesGlobalTable = true;
      }
    }
  }
  // A page that clears its rectangle states a transparent index even when
  // it draws none: readers that clear to the page's transparent colour
  // (and to the background colour without one) then clear to transparent.
  if (disposal == 2 && !page.transparentIndex) {
    if (plan.usesGlobalTable && s.globalTransparent >= 0) {
      page.transparentIndex = s.globalTransparent;
    } else if (!plan.usesGlobalTable && int(page.palette.size()) < s.options.maxColors) {
      page.transparentIndex = int(page.palette.size());
      page.palette.push_back({0, 0, 0});
    }
  }
  plan.depth = plan.usesGlobalTable ? s.globalDepth : bitsForCount(int(page.palette.size()));

  // A comment where the comment in effect changes; the options' in place
  // of the first frame's.
  std::optional<std::string> comment = s.pendingComment;
  if (s.pages == 0 && s.options.comment) comment = s.options.comment;
  if (comment && comment != s.lastComment) {
    plan.comment = comment;
    s.lastComment = comment;
  }

  SaveOptions save;
  save.bitsPerPixel = plan.depth;
  save.interlace = s.options.interlace;
  save.comment = plan.comment;
  if (s.pages == 0) {
    save.loop = s.options.loop;
    save.screenWidth = W;
    save.screenHeight = H;
    save.globalPalette = plan.usesGlobalTable;
    if (!plan.usesGlobalTable && !s.global.empty()) save.globalTable = s.global;
  }
  const int32_t status = s.writer.tryAppend(page, save);
  if (status != GIF_OK) return status;
  ++s.pages;
  if (s.seen) s.seen(plan);

  // The screen now shows the frame; the page's disposal leaves the screen
  // the next page is drawn on.
  std::swap(s.base, s.target);
  s.baseArea = disposal == 2 || plan.quantised ? r : Rect{};
  if (disposal == 2)
    for (int y = r.y0; y < r.y1; ++y)
      std::fill_n(s.base.begin() + ptrdiff_t(size_t(y) * size_t(W) + size_t(r.x0)), r.x1 - r.x0,
                  Pixel(0));
  s.pending = false;
  return GIF_OK;
}

}  // namespace

int32_t AnimationWriter::tryAdd(const FrameIn& frame) try {
  if (!state_) return GIF_E_NULLARG;
  State& s = *state_;
  int delay = 0;
  if (s.finished || tryRoundDelay(frame.delay, delay) != GIF_OK) return GIF_E_FORMAT;
  if (s.framesAdded == 0 && s.width == 0 && s.height == 0) {
    if (frame.image.width > 65535 || frame.image.height > 65535) return GIF_E_FORMAT;
    s.width = frame.image.width;
    s.height = frame.image.height;
  }
  if (frame.image.width != s.width || frame.image.height != s.height || s.width < 1 ||
      s.height < 1 || frame.image.pixels.size() != size_t(s.width) * size_t(s.height) * 4)
    return GIF_E_FORMAT;
  const size_t count = size_t(s.width) * size_t(s.height);
  if (s.framesAdded > 0 && frame.changed && s.target.size() == count) {
    // Only the area that changed is read; the rest is the frame before.
    s.nextArea = areaOn(frame.changed, s.width, s.height);
    s.next = s.target;
    s.nextTransparent = false;
    const auto& a = s.nextArea;
    for (int y = a.y0; y < a.y1; ++y) {
      const size_t at = size_t(y) * size_t(s.width) + size_t(a.x0);
      s.nextTransparent |=
          toPixels(frame.image.pixels.data() + at * 4, size_t(a.x1 - a.x0), s.next.data() + at);
    }
  } else {
    s.nextArea = {0, 0, s.width, s.height};
    s.next.resize(count);
    s.nextTransparent = toPixels(frame.image.pixels.data(), count, s.next.data());
  }
  if (s.pending) {
    int32_t status = writePending(s, &s.next);
    if (status != GIF_OK) return status;
  }
  if (s.base.size() != count) s.base.assign(count, 0);
  std::swap(s.target, s.next);
  s.targetArea = s.nextArea;
  if (s.framesAdded == 0) s.baseArea = {0, 0, s.width, s.height};
  s.pending = true;
  s.pendingDelay = delay;
  s.pendingUserInput = frame.userInput;
  s.pendingComment = frame.comment;
  s.pendingPalette.clear();
  s.pendingTransparent.reset();
  if (frame.page && frame.page->palette.size() <= 256) {
    s.pendingPalette = frame.page->palette;
    s.pendingTransparent = frame.page->transparentIndex;
  }
  ++s.framesAdded;
  return GIF_OK;
} catch (const std::bad_alloc&) {
  return GIF_E_NOMEM;
} catch (const Error& e) {
  return e.status();
}

int32_t AnimationWriter::tryFinish() try {
  if (!state_) return GIF_E_NULLARG;
  State& s = *state_;
  if (!s.pending) return s.framesAdded == 0 ? GIF_E_FORMAT : GIF_OK;
  int32_t status = writePending(s, nullptr);
  s.writer.close();
  s.finished = true;
  return status;
} catch (const std::bad_alloc&) {
  return GIF_E_NOMEM;
} catch (const Error& e) {
  return e.status();
}

void AnimationWriter::add(const FrameIn& frame) {
  if (!state_) refuse(GIF_E_NULLARG, {}, "AnimationWriter: not open");
  check(tryAdd(frame), state_->path, "frame " + std::to_string(state_->framesAdded + 1));
}

void AnimationWriter::finish() {
  if (!state_) refuse(GIF_E_NULLARG, {}, "AnimationWriter: not open");
  if (state_->framesAdded == 0) refuse(GIF_E_FORMAT, state_->path, "no frames to write");
  check(tryFinish(), state_->path);
}

FrameSink sinkOf(AnimationWriter& writer) {
  return {[&writer](const FrameIn& frame) { return writer.tryAdd(frame); },
          [&writer]() { return writer.tryFinish(); }};
}

void writeFrames(const std::filesystem::path& path, std::span<const FrameIn> frames,
                 const AnimationOptions& options) {
  if (frames.empty()) refuse(GIF_E_FORMAT, path, "no frames to write");
  AnimationWriter writer(path, options);
  for (const FrameIn& frame : frames) writer.add(frame);
  writer.finish();
}

}  // namespace pellgif
