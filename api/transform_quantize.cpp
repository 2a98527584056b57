// The library's colour quantiser: colours counted (exactly while few, in
// bins of 5 bits per channel beyond), a median cut that splits the box of
// the largest squared error where the split lowers it most, a k-means
// refinement of the cut's colours, and each pixel mapped to its nearest
// colour, with Floyd-Steinberg error diffusion on request. Everything is
// least squares in RGB, which is what the error of a reduction is
// measured in.
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

#include "inner.h"
#include "pellgif/transform.hpp"

namespace pellgif {
namespace {

constexpr size_t kBins = size_t(1) << 15;
constexpr size_t kExactLimit = 256;          // distinct colours counted exactly
constexpr size_t kExactSlots = 1024;         // open addressing, power of two
constexpr uint32_t kEmptySlot = 0xFFFFFFFF;  // no colour is this (colours are 24-bit)

uint32_t binOf(uint32_t rgb) {
  return (rgb >> 9 & 0x7C00) | (rgb >> 6 & 0x03E0) | (rgb >> 3 & 0x001F);
}

uint32_t rgbAt(const uint8_t* p) { return uint32_t(p[0]) << 16 | uint32_t(p[1]) << 8 | p[2]; }

size_t slotOf(uint32_t rgb) { return (rgb * 2654435761u >> 16) & (kExactSlots - 1); }

// A colour being fitted: its mean and weight.
struct Entry {
  float c[3];
  double weight;
};

}  // namespace

void countColours(ColourCounts& counts, const RgbaImage& image) {
  // `exact` is kept as an open-addressing table of kExactSlots while the
  // colours are few (kEmptySlot marks a free slot); the bins are made and
  // filled only once there are more, which most GIF frames never have.
  if (!counts.exactOverflow && counts.exact.empty())
    counts.exact.assign(kExactSlots, {kEmptySlot, 0});
  size_t distinct = 0;
  if (!counts.exactOverflow)
    for (const auto& [rgb, n] : counts.exact) distinct += rgb != kEmptySlot;
  auto toBins = [&counts](uint32_t rgb, uint64_t n) {
    ColourCounts::Bin& bin = counts.bins[binOf(rgb)];
    if (bin.count == 0) counts.used.push_back(binOf(rgb));
    bin.count += n;
    bin.red += uint64_t(rgb >> 16) * n;
    bin.green += uint64_t(rgb >> 8 & 0xFF) * n;
    bin.blue += uint64_t(rgb & 0xFF) * n;
  };
  const size_t pixels = image.pixels.size() / 4;
  const uint8_t* p = image.pixels.data();
  size_t i = 0;
  while (i < pixels) {
    if (p[i * 4 + 3] == 0) {
      counts.anyTransparent = true;
      ++i;
      continue;
    }
    // A run of one colour is counted at once: GIF frames have long ones.
    const uint32_t rgb = rgbAt(p + i * 4);
    size_t run = 1;
    while (i + run < pixels && p[(i + run) * 4 + 3] != 0 && rgbAt(p + (i + run) * 4) == rgb) ++run;
    i += run;
    if (counts.exactOverflow) {
      toBins(rgb, run);
      continue;
    }
    size_t s = slotOf(rgb);
    while (counts.exact[s].first != kEmptySlot && counts.exact[s].first != rgb)
      s = (s + 1) & (kExactSlots - 1);
    if (counts.exact[s].first == kEmptySlot && ++distinct > kExactLimit) {
      // Too many to keep exactly: what was counted goes into the bins.
      counts.bins.assign(kBins, {});
      counts.used.clear();
      for (const auto& [colour, n] : counts.exact)
        if (colour != kEmptySlot) toBins(colour, n);
      toBins(rgb, run);
      counts.exactOverflow = true;
      counts.exact.clear();
      continue;
    }
    counts.exact[s].first = rgb;
    counts.exact[s].second += run;
  }
}

bool countsFit(const ColourCounts& counts, int colors) {
  if (counts.exactOverflow) return false;
  size_t n = 0;
  for (const auto& e : counts.exact) n += e.first != kEmptySlot;
  return n <= size_t(std::max(colors, 0));
}

int opaqueColoursUpTo(const RgbaImage& image, int limit) {
  std::vector<uint32_t> table(kExactSlots, kEmptySlot);
  int distinct = 0;
  const size_t pixels = image.pixels.size() / 4;
  const uint8_t* p = image.pixels.data();
  uint32_t last = kEmptySlot;
  for (size_t i = 0; i < pixels; ++i) {
    if (p[i * 4 + 3] == 0) continue;
    const uint32_t rgb = rgbAt(p + i * 4);
    if (rgb == last) continue;
    last = rgb;
    size_t s = slotOf(rgb);
    while (table[s] != kEmptySlot && table[s] != rgb) s = (s + 1) & (kExactSlots - 1);
    if (table[s] == rgb) continue;
    if (++distinct > limit || distinct > int(kExactLimit)) return limit + 1;
    table[s] = rgb;
  }
  return distinct;
}

int coloursUpTo(const RgbaImage& image, int limit) {
  std::vector<uint32_t> table(kExactSlots, kEmptySlot);
  int distinct = 0;
  bool transparent = false;
  const size_t pixels = image.pixels.size() / 4;
  const uint8_t* p = image.pixels.data();
  uint32_t last = kEmptySlot;
  for (size_t i = 0; i < pixels; ++i) {
    if (p[i * 4 + 3] == 0) {
      if (!transparent && ++distinct > limit) return limit + 1;
      transparent = true;
      continue;
    }
    const uint32_t rgb = rgbAt(p + i * 4);
    if (rgb == last) continue;
    last = rgb;
    size_t s = slotOf(rgb);
    while (table[s] != kEmptySlot && table[s] != rgb) s = (s + 1) & (kExactSlots - 1);
    if (table[s] == rgb) continue;
    if (++distinct > limit || distinct > int(kExactLimit)) return limit + 1;
    table[s] = rgb;
  }
  return distinct;
}

namespace {

// Nearest palette colour by squared RGB distance: the palette sorted by
// green, searched outward from the nearest green until the green gap
// alone is farther than the best found.
struct Nearest {
  struct Colour {
    int g, r, b, index;
  };
  std::vector<Colour> sorted;

  explicit Nearest(std::span<const Rgb> palette) {
    for (size_t i = 0; i < palette.size(); ++i)
      sorted.push_back({palette[i].green, palette[i].red, palette[i].blue, int(i)});
    std::sort(sorted.begin(), sorted.end(),
              [](const Colour& a, const Colour& b) { return a.g < b.g; });
  }

  int find(int r, int g, int b) const {
    const int n = int(sorted.size());
    int hi = int(std::lower_bound(sorted.begin(), sorted.end(), g,
                                  [](const Colour& c, int v) { return c.g < v; }) -
                 sorted.begin());
    int lo = hi - 1;
    int best = -1, bestDistance = 1 << 30;
    while (lo >= 0 || hi < n) {
      if (hi < n) {
        const Colour& c = sorted[size_t(hi)];
        const int dg = c.g - g;
        if (dg * dg >= bestDistance) {
          hi = n;
        } else {
          const int d = dg * dg + (c.r - r) * (c.r - r) + (c.b - b) * (c.b - b);
          if (d < bestDistance) bestDistance = d, best = c.index;
          ++hi;
        }
      }
      if (lo >= 0) {
        const Colour& c = sorted[size_t(lo)];
        const int dg = g - c.g;
        if (dg * dg >= bestDistance) {
          lo = -1;
        } else {
          const int d = dg * dg + (c.r - r) * (c.r - r) + (c.b - b) * (c.b - b);
          if (d < bestDistance) bestDistance = d, best = c.index;
          --lo;
        }
      }
    }
    return best;
  }
};

// Recently found colours, so that the many pixels of one colour are looked
// up once; as many slots as the image has pixels, up to 16384. Each slot
// keeps the colour's index and its squared distance to it.
struct NearestCache {
  size_t shift;
  std::vector<uint32_t> key;
  std::vector<uint8_t> value;
  std::vector<uint32_t> distance;
  const Nearest& nearest;
  std::span<const Rgb> palette;

  NearestCache(const Nearest& n, std::span<const Rgb> colours, size_t pixels)
      : nearest(n), palette(colours) {
    int bits = 8;
    while (bits < 14 && (size_t(1) << bits) < pixels) ++bits;
    shift = size_t(32 - bits);
    key.assign(size_t(1) << bits, kEmptySlot);
    value.resize(size_t(1) << bits);
    distance.resize(size_t(1) << bits);
  }
  // The slot of `rgb`, filled when it held another colour.
  size_t slot(uint32_t rgb) {
    const size_t s = (rgb * 2654435761u) >> shift;
    if (key[s] != rgb) {
      key[s] = rgb;
      const int r = int(rgb >> 16), g = int(rgb >> 8 & 0xFF), b = int(rgb & 0xFF);
      const int index = nearest.find(r, g, b);
      const Rgb& c = palette[size_t(index)];
      value[s] = uint8_t(index);
      distance[s] = uint32_t((r - c.red) * (r - c.red) + (g - c.green) * (g - c.green) +
                             (b - c.blue) * (b - c.blue));
    }
    return s;
  }
  uint8_t find(uint32_t rgb) { return value[slot(rgb)]; }
  // The same for a colour as it loads from RGBA bytes on a little-endian
  // machine: red | green << 8 | blue << 16.
  size_t slotOfLoaded(uint32_t key) {
    const size_t s = (key * 2654435761u) >> shift;
    if (key != this->key[s]) {
      this->key[s] = key;
      const int r = int(key & 0xFF), g = int(key >> 8 & 0xFF), b = int(key >> 16);
      const int index = nearest.find(r, g, b);
      const Rgb& c = palette[size_t(index)];
      value[s] = uint8_t(index);
      distance[s] = uint32_t((r - c.red) * (r - c.red) + (g - c.green) * (g - c.green) +
                             (b - c.blue) * (b - c.blue));
    }
    return s;
  }
};

// A box of the median cut: a run of entries with their sums.
struct Box {
  size_t begin = 0, end = 0;
  double weight = 0;
  double sum[3] = {0, 0, 0};
  double squares[3] = {0, 0, 0};
  double error() const {
    double e = 0;
    for (int c = 0; c < 3; ++c) e += squares[c] - (weight > 0 ? sum[c] * sum[c] / weight : 0);
    return e;
  }
};

void measure(Box& box, const std::vector<Entry>& entries) {
  box.weight = 0;
  for (int c = 0; c < 3; ++c) box.sum[c] = box.squares[c] = 0;
  for (size_t i = box.begin; i < box.end; ++i) {
    const Entry& e = entries[i];
    box.weight += e.weight;
    for (int c = 0; c < 3; ++c) {
      box.sum[c] += e.weight * e.c[c];
      box.squares[c] += e.weight * e.c[c] * e.c[c];
    }
  }
}

std::vector<Box> medianCut(std::vector<Entry>& entries, int colours) {
  std::vector<Box> boxes(1);
  boxes[0].end = entries.size();
  measure(boxes[0], entries);
  std::vector<double> errors{boxes[0].error()};
  while (int(boxes.size()) < colours) {
    size_t pick = boxes.size();
    for (size_t i = 0; i < boxes.size(); ++i)
      if (boxes[i].end - boxes[i].begin >= 2 && errors[i] > 0 &&
          (pick == boxes.size() || errors[i] > errors[pick]))
        pick = i;
    if (pick == boxes.size()) break;  // every box is one colour
    Box& box = boxes[pick];
    // Along the channel of the largest variance ...
    int axis = 0;
    double spread = -1;
    for (int c = 0; c < 3; ++c) {
      const double v = box.squares[c] - box.sum[c] * box.sum[c] / box.weight;
      if (v > spread) spread = v, axis = c;
    }
    std::sort(entries.begin() + ptrdiff_t(box.begin), entries.begin() + ptrdiff_t(box.end),
              [axis](const Entry& a, const Entry& b) { return a.c[axis] < b.c[axis]; });
    // ... at the place where the two halves' errors add up least.
    double w = 0, s[3] = {0, 0, 0}, q[3] = {0, 0, 0};
    double best = -1;
    size_t cut = box.begin + 1;
    for (size_t i = box.begin; i + 1 < box.end; ++i) {
      const Entry& e = entries[i];
      w += e.weight;
      for (int c = 0; c < 3; ++c) s[c] += e.weight * e.c[c], q[c] += e.weight * e.c[c] * e.c[c];
      if (entries[i + 1].c[axis] == e.c[axis]) continue;  // equal values stay together
      const double rw = box.weight - w;
      double total = 0;
      for (int c = 0; c < 3; ++c) {
        const double rs = box.sum[c] - s[c], rq = box.squares[c] - q[c];
        total += q[c] - s[c] * s[c] / w + (rw > 0 ? rq - rs * rs / rw : 0);
      }
      if (best < 0 || total < best) best = total, cut = i + 1;
    }
    if (best < 0) cut = box.begin + (box.end - box.begin) / 2;
    Box left, right;
    left.begin = box.begin, left.end = cut;
    right.begin = cut, right.end = box.end;
    measure(left, entries);
    measure(right, entries);
    boxes[pick] = left;
    errors[pick] = left.error();
    boxes.push_back(right);
    errors.push_back(right.error());
  }
  return boxes;
}

uint8_t toByte(double v) { return uint8_t(std::clamp(std::lround(v), 0L, 255L)); }

std::vector<Rgb> fit(std::vector<Entry>& entries, int colours) {
  const std::vector<Box> boxes = medianCut(entries, colours);
  std::vector<double> centre;
  for (const Box& box : boxes)
    for (int c = 0; c < 3; ++c) centre.push_back(box.weight > 0 ? box.sum[c] / box.weight : 0);
  const size_t k = boxes.size();
  // k-means: each entry to its nearest centre, each centre to the mean of
  // its entries, until almost nothing moves (or a few rounds). Where the
  // cut's boxes hold only a few entries each, its means are as good as
  // k-means makes them, and the rounds would only cost time.
  std::vector<Rgb> palette(k);
  std::vector<int> assigned(entries.size(), -1);
  const int rounds = entries.size() <= 4 * k ? 0 : entries.size() <= 16 * k ? 3 : 8;
  for (int round = 0; round < rounds; ++round) {
    for (size_t j = 0; j < k; ++j)
      palette[j] = {toByte(centre[j * 3]), toByte(centre[j * 3 + 1]), toByte(centre[j * 3 + 2])};
    const Nearest nearest(palette);
    std::vector<double> sums(k * 4, 0.0);
    size_t moved = 0;
    for (size_t i = 0; i < entries.size(); ++i) {
      const Entry& e = entries[i];
      const int j = nearest.find(int(std::lround(e.c[0])), int(std::lround(e.c[1])),
                                 int(std::lround(e.c[2])));
      moved += j != assigned[i];
      assigned[i] = j;
      for (int c = 0; c < 3; ++c) sums[size_t(j) * 4 + size_t(c)] += e.weight * e.c[c];
      sums[size_t(j) * 4 + 3] += e.weight;
    }
    for (size_t j = 0; j < k; ++j)
      if (sums[j * 4 + 3] > 0)
        for (int c = 0; c < 3; ++c)
          centre[j * 3 + size_t(c)] = sums[j * 4 + size_t(c)] / sums[j * 4 + 3];
    if (moved <= entries.size() / 1000) break;
  }
  for (size_t j = 0; j < k; ++j)
    palette[j] = {toByte(centre[j * 3]), toByte(centre[j * 3 + 1]), toByte(centre[j * 3 + 2])};
  // Two centres may have met on one colour: keep each colour once.
  auto key = [](const Rgb& c) { return uint32_t(c.red) << 16 | uint32_t(c.green) << 8 | c.blue; };
  std::sort(palette.begin(), palette.end(),
            [&](const Rgb& a, const Rgb& b) { return key(a) < key(b); });
  palette.erase(std::unique(palette.begin(), palette.end()), palette.end());
  return palette;
}

}  // namespace

std::vector<Rgb> paletteFor(const ColourCounts& counts, int colors) {
  colors = std::clamp(colors, 1, 256);
  std::vector<Entry> entries;
  if (!counts.exactOverflow) {
    for (const auto& [rgb, n] : counts.exact)
      if (rgb != kEmptySlot)
        entries.push_back(
            {{float(rgb >> 16), float(rgb >> 8 & 0xFF), float(rgb & 0xFF)}, double(n)});
    if (int(entries.size()) <= colors) {
      std::vector<Rgb> out;
      for (const Entry& e : entries)
        out.push_back({uint8_t(e.c[0]), uint8_t(e.c[1]), uint8_t(e.c[2])});
      if (out.empty()) out.push_back({});
      return out;
    }
  } else {
    for (uint32_t b : counts.used) {
      const ColourCounts::Bin& bin = counts.bins[b];
      const double n = double(bin.count);
      entries.push_back({{float(bin.red / n), float(bin.green / n), float(bin.blue / n)}, n});
    }
  }
  if (entries.empty()) return {Rgb{}};
  return fit(entries, colors);
}

namespace {

// Each opaque pixel of `image` on `palette`: its nearest colour, or with
// `dither` the colour that diffuses the error onward; `emit(i, index)`
// takes the index of pixel i (transparent pixels are not given).
template <typename Emit>
void mapPixels(const RgbaImage& image, std::span<const Rgb> palette, bool dither, Emit&& emit) {
  const size_t pixels = size_t(image.width) * size_t(image.height);
  const uint8_t* p = image.pixels.data();
  const Nearest nearest(palette);
  NearestCache cache(nearest, palette, pixels);
  if (!dither) {
    for (size_t i = 0; i < pixels; ++i)
      if (p[i * 4 + 3] != 0) emit(i, cache.find(rgbAt(p + i * 4)));
    return;
  }
  // Floyd-Steinberg, serpentine: the error of each pixel (in sixteenths)
  // goes 7 to the next pixel of the row, 3, 5 and 1 to the row below.
  const int w = image.width;
  std::vector<int> current(size_t(w + 2) * 3, 0), below(size_t(w + 2) * 3, 0);
  for (int y = 0; y < image.height; ++y) {
    const bool forward = y % 2 == 0;
    std::fill(below.begin(), below.end(), 0);
    for (int step = 0; step < w; ++step) {
      const int x = forward ? step : w - 1 - step;
      const int dx = forward ? 1 : -1;
      const size_t i = size_t(y) * size_t(w) + size_t(x);
      int* err = &current[size_t(x + 1) * 3];
      if (p[i * 4 + 3] == 0) continue;  // transparent pixels neither take nor pass on an error
      int c[3];
      for (int k = 0; k < 3; ++k)
        c[k] = std::clamp(int(p[i * 4 + size_t(k)]) + (err[k] + 8) / 16, 0, 255);
      const uint8_t index = cache.find(uint32_t(c[0]) << 16 | uint32_t(c[1]) << 8 | uint32_t(c[2]));
      emit(i, index);
      const int e[3] = {c[0] - palette[index].red, c[1] - palette[index].green,
                        c[2] - palette[index].blue};
      int* next = &current[size_t(x + 1 + dx) * 3];
      int* belowBack = &below[size_t(x + 1 - dx) * 3];
      int* belowHere = &below[size_t(x + 1) * 3];
      int* belowNext = &below[size_t(x + 1 + dx) * 3];
      for (int k = 0; k < 3; ++k) {
        next[k] += e[k] * 7;
        belowBack[k] += e[k] * 3;
        belowHere[k] += e[k] * 5;
        belowNext[k] += e[k];
      }
    }
    std::swap(current, below);
  }
}

}  // namespace

Page remapImage(const RgbaImage& image, std::span<const Rgb> palette, bool dither) {
  const size_t pixels = size_t(std::max(image.width, 0)) * size_t(std::max(image.height, 0));
  if (image.pixels.size() != pixels * 4 || palette.empty() || palette.size() > 256)
    throw Error(GIF_E_FORMAT, "remapImage: an image of " + std::to_string(image.width) + "x" +
                                  std::to_string(image.height) + " on " +
                                  std::to_string(palette.size()) + " colours (" +
                                  statusName(GIF_E_FORMAT) + ")");
  const uint8_t* p = image.pixels.data();
  bool anyTransparent = false;
  for (size_t i = 0; i < pixels && !anyTransparent; ++i) anyTransparent = p[i * 4 + 3] == 0;
  if (anyTransparent && palette.size() == 256)
    throw Error(GIF_E_FORMAT, std::string("remapImage: 256 colours leave no transparent slot (") +
                                  statusName(GIF_E_FORMAT) + ")");
  Page out;
  out.width = image.width;
  out.height = image.height;
  out.palette.assign(palette.begin(), palette.end());
  uint8_t transparent = 0;
  if (anyTransparent) {
    transparent = uint8_t(out.palette.size());
    out.transparentIndex = transparent;
    out.palette.push_back({});
  }
  out.indices.assign(pixels, transparent);
  uint8_t* indices = out.indices.data();
  mapPixels(image, palette, dither, [indices](size_t i, uint8_t index) { indices[i] = index; });
  return out;
}

double mapToPalette(RgbaImage& image, std::span<const Rgb> palette, bool dither, size_t* opaque) {
  const size_t pixels = size_t(std::max(image.width, 0)) * size_t(std::max(image.height, 0));
  if (image.pixels.size() != pixels * 4 || palette.empty() || palette.size() > 256)
    throw Error(GIF_E_FORMAT, "mapToPalette: an image of " + std::to_string(image.width) + "x" +
                                  std::to_string(image.height) + " on " +
                                  std::to_string(palette.size()) + " colours (" +
                                  statusName(GIF_E_FORMAT) + ")");
  uint8_t* p = image.pixels.data();
  size_t shown = 0;
  if (!dither && std::endian::native == std::endian::little) {
    // Runs of one colour, and colours seen before, are looked up once.
    const Nearest nearest(palette);
    NearestCache cache(nearest, palette, pixels);
    uint32_t colours[256];
    for (size_t k = 0; k < palette.size(); ++k)
      colours[k] = uint32_t(palette[k].red) | uint32_t(palette[k].green) << 8 |
                   uint32_t(palette[k].blue) << 16;
    uint64_t error = 0;
    uint32_t last = kEmptySlot;
    size_t at = 0;
    for (size_t i = 0; i < pixels; ++i) {
      uint32_t v;
      std::memcpy(&v, p + i * 4, 4);
      if ((v >> 24) == 0) continue;
      ++shown;
      const uint32_t key = v & 0xFFFFFF;
      if (key != last) at = cache.slotOfLoaded(key), last = key;
      error += cache.distance[at];
      v = (v & 0xFF000000u) | colours[cache.value[at]];
      std::memcpy(p + i * 4, &v, 4);
    }
    if (opaque) *opaque = shown;
    return double(error);
  }
  double error = 0;
  mapPixels(image, palette, dither, [&](size_t i, uint8_t index) {
    ++shown;
    uint8_t* q = p + i * 4;
    const Rgb& c = palette[index];
    const int dr = q[0] - c.red, dg = q[1] - c.green, db = q[2] - c.blue;
    error += double(dr * dr + dg * dg + db * db);
    q[0] = c.red, q[1] = c.green, q[2] = c.blue;
  });
  if (opaque) *opaque = shown;
  return error;
}

Page quantizeImage(const RgbaImage& image, const QuantizeOptions& options) {
  if (options.colors < 2 || options.colors > 256)
    throw Error(GIF_E_BPP, "quantizeImage: " + std::to_string(options.colors) +
                               " colours asked for (" + statusName(GIF_E_BPP) + ")");
  if (image.pixels.size() !=
      size_t(std::max(image.width, 0)) * size_t(std::max(image.height, 0)) * 4)
    throw Error(GIF_E_FORMAT, "quantizeImage: an image of " + std::to_string(image.width) + "x" +
                                  std::to_string(image.height) + " with " +
                                  std::to_string(image.pixels.size()) + " bytes (" +
                                  statusName(GIF_E_FORMAT) + ")");
  ColourCounts counts;
  countColours(counts, image);
  const int colours = options.colors - (counts.anyTransparent ? 1 : 0);
  const std::vector<Rgb> palette = paletteFor(counts, colours);
  // An exact palette maps every pixel to its own colour: nothing to dither.
  return remapImage(image, palette, options.dither && !countsFit(counts, colours));
}

}  // namespace pellgif
