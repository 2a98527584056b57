// RGBA images to indexed pages: the exact palette when the opaque colours
// fit, otherwise a median cut over the histogram of the opaque colours
// (so the transparent slot never costs a colour) and each colour mapped
// to its nearest palette entry. No dithering: the same colour always gets
// the same index.
#include <algorithm>
#include <unordered_map>

#include "pellgif/pellgif.hpp"

namespace pellgif {
namespace {

struct Bin {
  uint32_t rgb;  // 0xRRGGBB
  uint32_t count;
};

int channel(uint32_t rgb, int c) { return int((rgb >> (16 - 8 * c)) & 0xFF); }

// A box of the colour cube: a run of bins, with the channel it spreads
// most along.
struct Box {
  size_t begin;
  size_t end;
  int widest = 0;
  int spread = 0;
  uint64_t population = 0;
};

void measure(Box& box, const std::vector<Bin>& bins) {
  int low[3] = {255, 255, 255}, high[3] = {0, 0, 0};
  box.population = 0;
  for (size_t i = box.begin; i < box.end; ++i) {
    for (int c = 0; c < 3; ++c) {
      low[c] = std::min(low[c], channel(bins[i].rgb, c));
      high[c] = std::max(high[c], channel(bins[i].rgb, c));
    }
    box.population += bins[i].count;
  }
  box.spread = -1;
  for (int c = 0; c < 3; ++c)
    if (high[c] - low[c] > box.spread) box.spread = high[c] - low[c], box.widest = c;
}

std::vector<Rgb> medianCut(std::vector<Bin>& bins, int colours) {
  std::vector<Box> boxes{{0, bins.size()}};
  measure(boxes[0], bins);
  while (int(boxes.size()) < colours) {
    // Split the box that spreads most, weighted by how many pixels it holds,
    // at the pixel median along its widest channel.
    size_t pick = boxes.size();
    double best = 0;
    for (size_t i = 0; i < boxes.size(); ++i) {
      if (boxes[i].end - boxes[i].begin < 2) continue;
      double score = double(boxes[i].spread + 1) * double(boxes[i].population);
      if (pick == boxes.size() || score > best) best = score, pick = i;
    }
    if (pick == boxes.size()) break;  // every box is one colour
    Box box = boxes[pick];
    const int c = box.widest;
    std::sort(bins.begin() + ptrdiff_t(box.begin), bins.begin() + ptrdiff_t(box.end),
              [c](const Bin& a, const Bin& b) { return channel(a.rgb, c) < channel(b.rgb, c); });
    uint64_t half = box.population / 2, seen = 0;
    size_t cut = box.begin;
    while (cut < box.end - 1 && seen + bins[cut].count <= half) seen += bins[cut++].count;
    cut = std::clamp(cut, box.begin + 1, box.end - 1);
    Box left{box.begin, cut}, right{cut, box.end};
    measure(left, bins);
    measure(right, bins);
    boxes[pick] = left;
    boxes.push_back(right);
  }
  std::vector<Rgb> palette;
  for (const Box& box : boxes) {
    uint64_t sum[3] = {0, 0, 0}, n = 0;
    for (size_t i = box.begin; i < box.end; ++i) {
      for (int c = 0; c < 3; ++c) sum[c] += uint64_t(channel(bins[i].rgb, c)) * bins[i].count;
      n += bins[i].count;
    }
    n = std::max<uint64_t>(n, 1);
    palette.push_back({uint8_t((sum[0] + n / 2) / n), uint8_t((sum[1] + n / 2) / n),
                       uint8_t((sum[2] + n / 2) / n)});
  }
  return palette;
}

int nearest(const std::vector<Rgb>& palette, uint32_t rgb) {
  int best = 0, bestDistance = -1;
  for (size_t i = 0; i < palette.size(); ++i) {
    int dr = palette[i].red - channel(rgb, 0), dg = palette[i].green - channel(rgb, 1),
        db = palette[i].blue - channel(rgb, 2);
    int d = dr * dr + dg * dg + db * db;
    if (bestDistance < 0 || d < bestDistance) bestDistance = d, best = int(i);
  }
  return best;
}

}  // namespace

Page indexRgba(const RgbaImage& image, int maxColors) {
  const size_t pixels = size_t(std::max(image.width, 0)) * size_t(std::max(image.height, 0));
  if (maxColors < 2 || maxColors > 256)
    throw Error(GIF_E_BPP, "indexRgba: " + std::to_string(maxColors) + " colours asked for (" +
                               statusName(GIF_E_BPP) + ")");
  if (image.pixels.size() != pixels * 4)
    throw Error(GIF_E_FORMAT, "indexRgba: an image of " + std::to_string(image.width) + "x" +
                                  std::to_string(image.height) + " with " +
                                  std::to_string(image.pixels.size()) + " bytes (" +
                                  statusName(GIF_E_FORMAT) + ")");
  const uint8_t* p = image.pixels.data();
  auto rgbAt = [p](size_t i) {
    return uint32_t(p[i * 4]) << 16 | uint32_t(p[i * 4 + 1]) << 8 | p[i * 4 + 2];
  };

  // Colours in order of first appearance, with their counts.
  std::unordered_map<uint32_t, uint32_t> slot;  // colour -> bin
  std::vector<Bin> bins;
  bool anyTransparent = false;
  for (size_t i = 0; i < pixels; ++i) {
    if (p[i * 4 + 3] == 0) {
      anyTransparent = true;
      continue;
    }
    auto [at, added] = slot.emplace(rgbAt(i), uint32_t(bins.size()));
    if (added)
      bins.push_back({rgbAt(i), 1});
    else if (bins[at->second].count < UINT32_MAX)
      ++bins[at->second].count;
  }
  const int colours = std::max(maxColors - (anyTransparent ? 1 : 0), 1);

  Page out;
  out.width = image.width;
  out.height = image.height;
  out.indices.assign(pixels, 0);
  if (int(bins.size()) <= colours) {
    for (const Bin& bin : bins)
      out.palette.push_back({uint8_t(bin.rgb >> 16), uint8_t(bin.rgb >> 8), uint8_t(bin.rgb)});
  } else {
    // The cut reorders the bins, so each colour is looked up anew: from
    // here on `slot` maps a colour to its palette index.
    out.palette = medianCut(bins, colours);
    for (const Bin& bin : bins) slot[bin.rgb] = uint32_t(nearest(out.palette, bin.rgb));
  }
  if (out.palette.empty()) out.palette.push_back({0, 0, 0});
  if (anyTransparent) {
    out.transparentIndex = int(out.palette.size());
    out.palette.push_back({0, 0, 0});
  }
  for (size_t i = 0; i < pixels; ++i)
    out.indices[i] = p[i * 4 + 3] == 0 ? uint8_t(*out.transparentIndex) : uint8_t(slot[rgbAt(i)]);
  return out;
}

}  // namespace pellgif
