// Crop and resize of frames. The resize is separable: each output column
// takes a weighted sum of a window of source columns, then each output row
// of a window of those rows, on premultiplied alpha in floating point, so
// that a transparent pixel lends no colour to the ones beside it. The
// windows and weights follow the usual resampling convention (pixel
// centres at i + 0.5, the window widened by the factor when scaling down,
// weights normalised over the part of the window inside the image).
#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <numbers>

#include "inner.h"
#include "pellgif/transform.hpp"

namespace pellgif {
namespace {

[[noreturn]] void refuseImage(int32_t status, const std::string& reason) {
  throw Error(status, reason + " (" + statusName(status) + ")");
}

bool inside(const Rect& rect, int width, int height) {
  return rect.width > 0 && rect.height > 0 && rect.x >= 0 && rect.y >= 0 &&
         rect.x <= width - rect.width && rect.y <= height - rect.height;
}

std::string rectText(const Rect& r) {
  return std::to_string(r.x) + "," + std::to_string(r.y) + "," + std::to_string(r.width) + "x" +
         std::to_string(r.height);
}

}  // namespace

RgbaImage cropImage(const RgbaImage& image, const Rect& rect) {
  if (image.pixels.size() != size_t(image.width) * size_t(image.height) * 4 ||
      !inside(rect, image.width, image.height))
    refuseImage(GIF_E_FORMAT, "cropImage: the rectangle " + rectText(rect) + " is not inside " +
                                  std::to_string(image.width) + "x" + std::to_string(image.height));
  RgbaImage out{rect.width, rect.height,
                std::vector<uint8_t>(size_t(rect.width) * rect.height * 4)};
  const size_t rowBytes = size_t(rect.width) * 4;
  for (int y = 0; y < rect.height; ++y)
    std::memcpy(&out.pixels[size_t(y) * rowBytes],
                &image.pixels[(size_t(rect.y + y) * size_t(image.width) + size_t(rect.x)) * 4],
                rowBytes);
  return out;
}

Page cropPage(const Page& page, const Rect& rect) {
  if (page.indices.size() != size_t(page.width) * size_t(page.height))
    refuseImage(GIF_E_FORMAT, "cropPage: a page of " + std::to_string(page.width) + "x" +
                                  std::to_string(page.height) + " without its indices");
  if (rect.width <= 0 || rect.height <= 0)
    refuseImage(GIF_E_FORMAT, "cropPage: the empty rectangle " + rectText(rect));
  // The page's rectangle on the screen, in 64 bits: position plus size
  // may pass the range of int.
  const int64_t left = std::max<int64_t>(page.left, rect.x);
  const int64_t top = std::max<int64_t>(page.top, rect.y);
  const int64_t right =
      std::min<int64_t>(int64_t(page.left) + page.width, int64_t(rect.x) + rect.width);
  const int64_t bottom =
      std::min<int64_t>(int64_t(page.top) + page.height, int64_t(rect.y) + rect.height);
  Page out = page;
  if (left >= right || top >= bottom) {
    // Nothing of the page is left: one pixel of its transparent index, so
    // that it keeps its place, delay and comment but draws nothing, and
    // disposes of nothing either.
    out.width = out.height = 1;
    out.left = out.top = 0;
    if (!out.transparentIndex) out.transparentIndex = 0;
    if (out.palette.empty()) out.palette.push_back({});
    out.indices.assign(1, uint8_t(*out.transparentIndex));
    out.disposal = 1;
    return out;
  }
  out.width = int(right - left);
  out.height = int(bottom - top);
  out.left = int(left - rect.x);
  out.top = int(top - rect.y);
  out.indices.resize(size_t(out.width) * size_t(out.height));
  for (int y = 0; y < out.height; ++y)
    std::memcpy(
        &out.indices[size_t(y) * size_t(out.width)],
        &page.indices[size_t(top - page.top + y) * size_t(page.width) + size_t(left - page.left)],
        size_t(out.width));
  return out;
}

namespace {

double sinc(double x) {
  if (x == 0) return 1;
  x *= std::numbers::pi;
  return std::sin(x) / x;
}

double lanczos3(double x) { return std::abs(x) < 3 ? sinc(x) * sinc(x / 3) : 0; }

double mitchell(double x) {
  constexpr double B = 1.0 / 3, C = 1.0 / 3;
  x = std::abs(x);
  if (x < 1)
    return ((12 - 9 * B - 6 * C) * x * x * x + (-18 + 12 * B + 6 * C) * x * x + (6 - 2 * B)) / 6;
  if (x < 2)
    return ((-B - 6 * C) * x * x * x + (6 * B + 30 * C) * x * x + (-12 * B - 48 * C) * x +
            (8 * B + 24 * C)) /
           6;
  return 0;
}

double box(double x) { return x > -0.5 && x <= 0.5 ? 1 : 0; }

// The window of source pixels and their weights for each output pixel
// of one axis.
struct Taps {
  int size = 0;               // taps per output pixel (the widest window)
  std::vector<int> first;     // per output pixel
  std::vector<int> count;     // per output pixel, at most `size`
  std::vector<float> weight;  // size per output pixel
  // For finding the output pixels a change reaches: the furthest a window
  // of this pixel or one before reaches, and the nearest a window of this
  // pixel or one after begins.
  std::vector<int> endsUpTo, firstFrom;
};

Taps makeTaps(int in, int out, ResizeFilter filter) {
  double (*kernel)(double) = lanczos3;
  double support = 3;
  if (filter == ResizeFilter::Mitchell) kernel = mitchell, support = 2;
  if (filter == ResizeFilter::Box) kernel = box, support = 0.5;
  const double scale = double(in) / out;
  const double filterScale = std::max(scale, 1.0);
  support *= filterScale;
  Taps taps;
  taps.size = int(std::ceil(support)) * 2 + 1;
  taps.first.resize(size_t(out));
  taps.count.resize(size_t(out));
  taps.weight.assign(size_t(out) * size_t(taps.size), 0.0f);
  std::vector<double> w(size_t(taps.size));
  for (int x = 0; x < out; ++x) {
    const double centre = (x + 0.5) * scale;
    const int low = std::max(int(centre - support + 0.5), 0);
    const int high = std::min(int(centre + support + 0.5), in);
    int n = std::min(high - low, taps.size);
    double sum = 0;
    for (int k = 0; k < n; ++k)
      sum += w[size_t(k)] = kernel((low + k - centre + 0.5) / filterScale);
    if (sum == 0) {  // cannot happen with these kernels; the nearest pixel then
      n = 1;
      w[0] = sum = 1;
    }
    taps.first[size_t(x)] = low;
    taps.count[size_t(x)] = n;
    for (int k = 0; k < n; ++k)
      taps.weight[size_t(x) * size_t(taps.size) + size_t(k)] = float(w[size_t(k)] / sum);
  }
  taps.endsUpTo.resize(size_t(out));
  taps.firstFrom.resize(size_t(out));
  for (int x = 0, reach = 0; x < out; ++x)
    taps.endsUpTo[size_t(x)] = reach =
        std::max(reach, taps.first[size_t(x)] + taps.count[size_t(x)]);
  for (int x = out - 1, begin = in; x >= 0; --x)
    taps.firstFrom[size_t(x)] = begin = std::min(begin, taps.first[size_t(x)]);
  return taps;
}

}  // namespace

// One pixel in floating point, red, green, blue and alpha: the four
// channels are filtered at once.
typedef float Pixel4 __attribute__((vector_size(16)));

// What resizeFrame keeps from one frame to the next: the sizes and
// filter, the taps, the source frame (with how many of its pixels are not
// opaque), its rows resampled across, and the output.
struct ResizeCache::Data {
  int inWidth = 0, inHeight = 0, width = 0, height = 0;
  ResizeFilter filter = ResizeFilter::Auto;
  bool opaque = true;
  size_t notOpaque = 0;  // pixels of `source` with alpha below 255
  Taps across, down;
  std::vector<uint8_t> source;
  std::vector<Pixel4> mid;
  std::vector<Pixel4> row, sum;            // one row each, reused
  std::vector<std::pair<int, int>> spans;  // per source row: its changed pixels
  RgbaImage out;
};

ResizeCache::ResizeCache() = default;
ResizeCache::~ResizeCache() = default;

RgbaImage resizeImage(const RgbaImage& image, int width, int height, ResizeFilter filter) {
  ResizeCache cache;
  return resizeFrame(image, width, height, filter, cache);
}

namespace {

void checkResize(int inHeight, int width, int height) {
  if (width <= 0 || height <= 0)
    refuseImage(GIF_E_FORMAT,
                "resizeImage: the size " + std::to_string(width) + "x" + std::to_string(height));
  if (!withinBudget(uint64_t(width), uint64_t(height), kDefaultMaxPixels) ||
      !withinBudget(uint64_t(width), uint64_t(inHeight), kDefaultMaxPixels))
    refuseImage(kErrorTooLarge, "resizeImage: the size " + std::to_string(width) + "x" +
                                    std::to_string(height) + " is beyond the pixel budget");
}

size_t countNotOpaque(const uint8_t* p, size_t pixels) {
  size_t n = 0;
  for (size_t i = 0; i < pixels; ++i) n += p[i * 4 + 3] != 255;
  return n;
}

// The output pixels [first, last) of one axis that hold every one whose
// window reaches into the source pixels [from, to).
std::pair<int, int> reached(const Taps& taps, int from, int to) {
  const auto first = std::upper_bound(taps.endsUpTo.begin(), taps.endsUpTo.end(), from);
  const auto last = std::lower_bound(taps.firstFrom.begin(), taps.firstFrom.end(), to);
  return {int(first - taps.endsUpTo.begin()), int(last - taps.firstFrom.begin())};
}

// The source pixels [first, last) that hold the windows of the output
// pixels [from, to) (not empty).
std::pair<int, int> windowsOf(const Taps& taps, int from, int to) {
  return {taps.firstFrom[size_t(from)], taps.endsUpTo[size_t(to - 1)]};
}

}  // namespace

PixelRect resizeChanges(const uint8_t* pixels, size_t stride, int inWidth, int inHeight, int width,
                        int height, ResizeFilter filter, ResizeCache& cache,
                        const PixelRect* mayDiffer) {
  if (inWidth <= 0 || inHeight <= 0)
    refuseImage(GIF_E_FORMAT, "resizeImage: an image of " + std::to_string(inWidth) + "x" +
                                  std::to_string(inHeight));
  checkResize(inHeight, width, height);
  const ResizeFilter use = filter == ResizeFilter::Auto ? ResizeFilter::Lanczos3 : filter;
  if (!cache.data) cache.data = std::make_unique<ResizeCache::Data>();
  ResizeCache::Data& c = *cache.data;
  const size_t sourceRow = size_t(inWidth) * 4;
  const size_t midRow = size_t(width) * 4;
  const bool fresh = c.inWidth != inWidth || c.inHeight != inHeight || c.width != width ||
                     c.height != height || c.filter != use || c.source.empty();

  // The pixels of each source row that differ from the frame before
  // (every pixel of a first frame), which the source copy then takes.
  c.spans.assign(size_t(inHeight), {0, 0});
  bool any = false;
  if (fresh) {
    c.inWidth = inWidth, c.inHeight = inHeight, c.width = width, c.height = height;
    c.filter = use;
    c.across = makeTaps(inWidth, width, use);
    c.down = makeTaps(inHeight, height, use);
    c.mid.assign(size_t(width) * size_t(inHeight), Pixel4{0, 0, 0, 0});
    c.out = RgbaImage{width, height, std::vector<uint8_t>(size_t(width) * size_t(height) * 4)};
    c.source.resize(sourceRow * size_t(inHeight));
    for (int y = 0; y < inHeight; ++y)
      std::memcpy(&c.source[size_t(y) * sourceRow], pixels + size_t(y) * stride, sourceRow);
    c.notOpaque = countNotOpaque(c.source.data(), size_t(inWidth) * size_t(inHeight));
    c.opaque = c.notOpaque == 0;
    c.spans.assign(size_t(inHeight), {0, inWidth});
    any = true;
  } else {
    PixelRect look{0, 0, inWidth, inHeight};
    if (mayDiffer)
      look = {std::max(mayDiffer->x0, 0), std::max(mayDiffer->y0, 0),
              std::min(mayDiffer->x1, inWidth), std::min(mayDiffer->y1, inHeight)};
    for (int y = look.y0; y < look.y1 && look.x0 < look.x1; ++y) {
      const uint8_t* now = pixels + size_t(y) * stride;
      uint8_t* before = &c.source[size_t(y) * sourceRow];
      const size_t from = size_t(look.x0) * 4;
      if (std::memcmp(now + from, before + from, size_t(look.x1 - look.x0) * 4) == 0) continue;
      int first = look.x0, last = look.x1 - 1;
      while (std::memcmp(now + size_t(first) * 4, before + size_t(first) * 4, 4) == 0) ++first;
      while (std::memcmp(now + size_t(last) * 4, before + size_t(last) * 4, 4) == 0) --last;
      const size_t columns = size_t(last + 1 - first);
      uint8_t* kept = before + size_t(first) * 4;
      c.notOpaque -= countNotOpaque(kept, columns);
      std::memcpy(kept, now + size_t(first) * 4, columns * 4);
      c.notOpaque += countNotOpaque(kept, columns);
      c.spans[size_t(y)] = {first, last + 1};
      any = true;
    }
    if (!any) return {};
    // Opaque frames skip the premultiplication; a frame that changes
    // between the two is resampled whole the other way.
    if ((c.notOpaque == 0) != c.opaque) {
      c.opaque = c.notOpaque == 0;
      c.spans.assign(size_t(inHeight), {0, inWidth});
    }
  }
  const bool opaque = c.opaque;
  const Taps& across = c.across;
  const Taps& down = c.down;

  // Pass 1: each changed source row resampled across, premultiplied, into
  // `mid` (height rows of `width` pixels), for the output columns whose
  // windows reach its change.
  c.row.resize(size_t(inWidth));
  Pixel4* row = c.row.data();
  PixelRect done{width, height, 0, 0};  // the output recomputed
  for (int y = 0; y < inHeight; ++y) {
    const auto [cx0, cx1] = c.spans[size_t(y)];
    if (cx0 >= cx1) continue;
    const auto [ox0, ox1] = reached(across, cx0, cx1);
    if (ox0 >= ox1) continue;
    const auto [sx0, sx1] = windowsOf(across, ox0, ox1);
    const uint8_t* src = &c.source[size_t(y) * sourceRow];
    if (opaque) {
      for (int x = sx0; x < sx1; ++x)
        row[x] = Pixel4{float(src[x * 4]), float(src[x * 4 + 1]), float(src[x * 4 + 2]),
                        float(src[x * 4 + 3])};
    } else {
      for (int x = sx0; x < sx1; ++x) {
        const float a = src[x * 4 + 3] * (1.0f / 255);
        row[x] =
            Pixel4{src[x * 4] * a, src[x * 4 + 1] * a, src[x * 4 + 2] * a, float(src[x * 4 + 3])};
      }
    }
    Pixel4* dst = &c.mid[size_t(y) * size_t(width)];
    for (int x = ox0; x < ox1; ++x) {
      const float* w = &across.weight[size_t(x) * size_t(across.size)];
      const Pixel4* s = &row[across.first[size_t(x)]];
      Pixel4 sum = {0, 0, 0, 0};
      for (int k = 0, n = across.count[size_t(x)]; k < n; ++k) sum += s[k] * w[k];
      dst[x] = sum;
    }
  }

  // Pass 2: each output row whose window reaches the change, from its
  // window of `mid` rows, then back from premultiplied alpha.
  c.sum.resize(size_t(width));
  Pixel4* sum = c.sum.data();
  auto byte = [](float v) { return uint8_t(std::clamp(v + 0.5f, 0.0f, 255.0f)); };
  for (int y = 0; y < height; ++y) {
    const int first = down.first[size_t(y)], count = down.count[size_t(y)];
    // The columns that reach a change of a row in this row's window.
    int cx0 = inWidth, cx1 = 0;
    for (int k = 0; k < count; ++k) {
      const auto [a, b] = c.spans[size_t(first + k)];
      if (a < b) cx0 = std::min(cx0, a), cx1 = std::max(cx1, b);
    }
    if (cx0 >= cx1) continue;
    const auto [ox0, ox1] = reached(across, cx0, cx1);
    if (ox0 >= ox1) continue;
    done.x0 = std::min(done.x0, ox0), done.x1 = std::max(done.x1, ox1);
    done.y0 = std::min(done.y0, y), done.y1 = std::max(done.y1, y + 1);
    for (int x = ox0; x < ox1; ++x) sum[x] = Pixel4{0, 0, 0, 0};
    const float* w = &down.weight[size_t(y) * size_t(down.size)];
    for (int k = 0; k < count; ++k) {
      const Pixel4* s = &c.mid[size_t(first + k) * size_t(width)];
      const float wk = w[k];
      for (int x = ox0; x < ox1; ++x) sum[x] += s[x] * wk;
    }
    uint8_t* dst = &c.out.pixels[size_t(y) * midRow];
    if (opaque) {
      for (int x = ox0; x < ox1; ++x) {
        dst[x * 4] = byte(sum[x][0]);
        dst[x * 4 + 1] = byte(sum[x][1]);
        dst[x * 4 + 2] = byte(sum[x][2]);
        dst[x * 4 + 3] = 255;
      }
      continue;
    }
    for (int x = ox0; x < ox1; ++x) {
      const Pixel4 p = sum[x];
      const uint8_t a = byte(p[3]);
      if (a == 0) {
        std::memset(dst + x * 4, 0, 4);
        continue;
      }
      const float undo = 255.0f / std::max(p[3], 1e-3f);
      dst[x * 4] = byte(p[0] * undo);
      dst[x * 4 + 1] = byte(p[1] * undo);
      dst[x * 4 + 2] = byte(p[2] * undo);
      dst[x * 4 + 3] = a;
    }
  }
  if (done.empty()) return {};
  return done;
}

const RgbaImage& resizedOf(const ResizeCache& cache) {
  static const RgbaImage none;
  return cache.data ? cache.data->out : none;
}

RgbaImage resizeFrame(const RgbaImage& image, int width, int height, ResizeFilter filter,
                      ResizeCache& cache) {
  const size_t inPixels = size_t(std::max(image.width, 0)) * size_t(std::max(image.height, 0));
  if (image.width <= 0 || image.height <= 0 || image.pixels.size() != inPixels * 4)
    refuseImage(GIF_E_FORMAT, "resizeImage: an image of " + std::to_string(image.width) + "x" +
                                  std::to_string(image.height) + " with " +
                                  std::to_string(image.pixels.size()) + " bytes");
  checkResize(image.height, width, height);
  if (width == image.width && height == image.height) return image;
  resizeChanges(image.pixels.data(), size_t(image.width) * 4, image.width, image.height, width,
                height, filter, cache);
  return cache.data->out;
}

Size fitSize(int width, int height, int toWidth, int toHeight) {
  if (toWidth > 0 && toHeight > 0) return {toWidth, toHeight};
  if (width <= 0 || height <= 0) return {std::max(toWidth, 0), std::max(toHeight, 0)};
  if (toWidth > 0)
    return {toWidth, std::max(1, int(std::lround(double(height) * toWidth / width)))};
  if (toHeight > 0)
    return {std::max(1, int(std::lround(double(width) * toHeight / height))), toHeight};
  return {width, height};
}

Size scaleSize(int width, int height, double scale) {
  auto side = [scale](int n) {
    const double v = std::round(double(n) * scale);
    return v >= 1 ? (v < 1e9 ? int(v) : 1000000000) : 1;
  };
  return {side(width), side(height)};
}

void thresholdAlpha(RgbaImage& image, int threshold) {
  for (size_t i = 0; i + 3 < image.pixels.size(); i += 4) {
    if (image.pixels[i + 3] < threshold)
      std::memset(&image.pixels[i], 0, 4);
    else
      image.pixels[i + 3] = 255;
  }
}

}  // namespace pellgif
