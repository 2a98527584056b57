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
  return taps;
}

}  // namespace

RgbaImage resizeImage(const RgbaImage& image, int width, int height, ResizeFilter filter) {
  const size_t inPixels = size_t(std::max(image.width, 0)) * size_t(std::max(image.height, 0));
  if (image.width <= 0 || image.height <= 0 || image.pixels.size() != inPixels * 4)
    refuseImage(GIF_E_FORMAT, "resizeImage: an image of " + std::to_string(image.width) + "x" +
                                  std::to_string(image.height) + " with " +
                                  std::to_string(image.pixels.size()) + " bytes");
  if (width <= 0 || height <= 0)
    refuseImage(GIF_E_FORMAT,
                "resizeImage: the size " + std::to_string(width) + "x" + std::to_string(height));
  if (!withinBudget(uint64_t(width), uint64_t(height), kDefaultMaxPixels) ||
      !withinBudget(uint64_t(width), uint64_t(image.height), kDefaultMaxPixels))
    refuseImage(kErrorTooLarge, "resizeImage: the size " + std::to_string(width) + "x" +
                                    std::to_string(height) + " is beyond the pixel budget");
  if (width == image.width && height == image.height) return image;
  const ResizeFilter use = filter == ResizeFilter::Auto ? ResizeFilter::Lanczos3 : filter;
  const Taps across = makeTaps(image.width, width, use);
  const Taps down = makeTaps(image.height, height, use);

  bool opaque = true;
  for (size_t i = 3; i < image.pixels.size() && opaque; i += 4) opaque = image.pixels[i] == 255;

  // Pass 1: every source row resampled across, premultiplied, into `mid`
  // (height rows of `width` pixels of 4 floats).
  const size_t midRow = size_t(width) * 4;
  std::vector<float> mid(midRow * size_t(image.height));
  std::vector<float> row(size_t(image.width) * 4);
  for (int y = 0; y < image.height; ++y) {
    const uint8_t* src = &image.pixels[size_t(y) * size_t(image.width) * 4];
    if (opaque) {
      for (size_t i = 0; i < row.size(); ++i) row[i] = src[i];
    } else {
      for (int x = 0; x < image.width; ++x) {
        const float a = src[x * 4 + 3] * (1.0f / 255);
        row[size_t(x) * 4] = src[x * 4] * a;
        row[size_t(x) * 4 + 1] = src[x * 4 + 1] * a;
        row[size_t(x) * 4 + 2] = src[x * 4 + 2] * a;
        row[size_t(x) * 4 + 3] = src[x * 4 + 3];
      }
    }
    float* dst = &mid[size_t(y) * midRow];
    for (int x = 0; x < width; ++x) {
      const float* w = &across.weight[size_t(x) * size_t(across.size)];
      const float* s = &row[size_t(across.first[size_t(x)]) * 4];
      float r = 0, g = 0, b = 0, a = 0;
      for (int k = 0, n = across.count[size_t(x)]; k < n; ++k, s += 4) {
        r += s[0] * w[k];
        g += s[1] * w[k];
        b += s[2] * w[k];
        a += s[3] * w[k];
      }
      dst[size_t(x) * 4] = r;
      dst[size_t(x) * 4 + 1] = g;
      dst[size_t(x) * 4 + 2] = b;
      dst[size_t(x) * 4 + 3] = a;
    }
  }

  // Pass 2: each output row from a window of `mid` rows, then back from
  // premultiplied alpha.
  RgbaImage out{width, height, std::vector<uint8_t>(size_t(width) * size_t(height) * 4)};
  std::vector<float> sum(midRow);
  auto byte = [](float v) { return uint8_t(std::clamp(v + 0.5f, 0.0f, 255.0f)); };
  for (int y = 0; y < height; ++y) {
    std::fill(sum.begin(), sum.end(), 0.0f);
    const float* w = &down.weight[size_t(y) * size_t(down.size)];
    for (int k = 0, n = down.count[size_t(y)]; k < n; ++k) {
      const float* s = &mid[size_t(down.first[size_t(y)] + k) * midRow];
      const float wk = w[k];
      for (size_t i = 0; i < midRow; ++i) sum[i] += s[i] * wk;
    }
    uint8_t* dst = &out.pixels[size_t(y) * midRow];
    if (opaque) {
      for (size_t i = 0; i < midRow; ++i) dst[i] = byte(sum[i]);
      for (int x = 0; x < width; ++x) dst[x * 4 + 3] = 255;
      continue;
    }
    for (int x = 0; x < width; ++x) {
      const float* p = &sum[size_t(x) * 4];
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
  return out;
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
