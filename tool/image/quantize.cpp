// Palettes for frames: an exact palette when the distinct opaque colours
// fit, otherwise libimagequant's palette from a histogram of the opaque
// colours (so that the transparent slot never costs a colour) and its
// dithered remapping; transparent pixels then take the slot after the
// colours.
#include "image/quantize.h"

#include <dlfcn.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>

#ifndef PELLGIF_HAVE_IMAGEQUANT
#define PELLGIF_HAVE_IMAGEQUANT 0
#endif
#if PELLGIF_HAVE_IMAGEQUANT
#include <libimagequant.h>
#endif

namespace pellgif_tool {
namespace {

uint32_t rgbAt(const RgbaImage& image, size_t pixel) {
  const uint8_t* p = &image.pixels[pixel * 4];
  return uint32_t(p[0]) << 16 | uint32_t(p[1]) << 8 | p[2];
}
bool transparentAt(const RgbaImage& image, size_t pixel) {
  return image.pixels[pixel * 4 + 3] == 0;
}

pellgif::Rgb toRgb(uint32_t rgb) { return {uint8_t(rgb >> 16), uint8_t(rgb >> 8), uint8_t(rgb)}; }

using Histogram = std::unordered_map<uint32_t, uint32_t>;

void addToHistogram(const RgbaImage& image, Histogram& histogram, bool& anyTransparent) {
  const size_t pixels = size_t(image.width) * size_t(image.height);
  for (size_t i = 0; i < pixels; ++i) {
    if (transparentAt(image, i)) {
      anyTransparent = true;
      continue;
    }
    uint32_t& count = histogram[rgbAt(image, i)];
    if (count < UINT32_MAX) ++count;
  }
}

#if PELLGIF_HAVE_IMAGEQUANT
// libimagequant is opened at the first frame that needs quantising, not
// linked: every other command (info, extract, most creates) then starts
// without loading it and the OpenMP runtime it pulls in. A tool whose
// library cannot be opened refuses such frames as a build without it does.
struct LiqApi {
  void* handle = nullptr;
  decltype(&liq_attr_create) attrCreate = nullptr;
  decltype(&liq_attr_destroy) attrDestroy = nullptr;
  decltype(&liq_set_max_colors) setMaxColors = nullptr;
  decltype(&liq_histogram_create) histogramCreate = nullptr;
  decltype(&liq_histogram_destroy) histogramDestroy = nullptr;
  decltype(&liq_histogram_add_colors) histogramAddColors = nullptr;
  decltype(&liq_histogram_quantize) histogramQuantize = nullptr;
  decltype(&liq_result_destroy) resultDestroy = nullptr;
  decltype(&liq_set_dithering_level) setDitheringLevel = nullptr;
  decltype(&liq_image_create_rgba) imageCreateRgba = nullptr;
  decltype(&liq_image_destroy) imageDestroy = nullptr;
  decltype(&liq_write_remapped_image) writeRemappedImage = nullptr;
  decltype(&liq_get_palette) getPalette = nullptr;
  void (*ompSetNumThreads)(int) = nullptr;  // null when the library has no OpenMP
};

template <class F>
bool bind(void* handle, const char* name, F& to) {
  to = reinterpret_cast<F>(dlsym(handle, name));
  return to != nullptr;
}

LiqApi openLiq() {
  LiqApi api;
  void* handle = dlopen("libimagequant.so.0", RTLD_NOW | RTLD_LOCAL);
  if (!handle) handle = dlopen(PELLGIF_IMAGEQUANT_PATH, RTLD_NOW | RTLD_LOCAL);
  if (!handle) return api;
  const bool all = bind(handle, "liq_attr_create", api.attrCreate) &&
                   bind(handle, "liq_attr_destroy", api.attrDestroy) &&
                   bind(handle, "liq_set_max_colors", api.setMaxColors) &&
                   bind(handle, "liq_histogram_create", api.histogramCreate) &&
                   bind(handle, "liq_histogram_destroy", api.histogramDestroy) &&
                   bind(handle, "liq_histogram_add_colors", api.histogramAddColors) &&
                   bind(handle, "liq_histogram_quantize", api.histogramQuantize) &&
                   bind(handle, "liq_result_destroy", api.resultDestroy) &&
                   bind(handle, "liq_set_dithering_level", api.setDitheringLevel) &&
                   bind(handle, "liq_image_create_rgba", api.imageCreateRgba) &&
                   bind(handle, "liq_image_destroy", api.imageDestroy) &&
                   bind(handle, "liq_write_remapped_image", api.writeRemappedImage) &&
                   bind(handle, "liq_get_palette", api.getPalette);
  if (!all) {
    dlclose(handle);
    return LiqApi{};
  }
  // Found in the library or in what it loaded (its OpenMP runtime).
  api.ompSetNumThreads = reinterpret_cast<void (*)(int)>(dlsym(handle, "omp_set_num_threads"));
  api.handle = handle;  // kept open for the life of the process
  return api;
}

// The library's functions, or null when it cannot be opened. Opened once,
// by whichever thread asks first.
const LiqApi* liqApi() {
  static const LiqApi api = openLiq();
  return api.handle ? &api : nullptr;
}

// libimagequant runs OpenMP teams of its own inside each call. Beside a
// pool that already keeps every core busy with one frame each, those
// teams only fight over the cores (ten frames took 25 times as long on a
// busy machine), so every thread that quantises asks for a team of one
// before it does. OpenMP keeps that setting per thread.
void oneOpenMpThreadHere(const LiqApi& api) {
  if (api.ompSetNumThreads) api.ompSetNumThreads(1);
}

// Owns the libimagequant objects of one quantisation.
struct Liq {
  const LiqApi& api;
  liq_attr* attr = api.attrCreate();
  liq_histogram* histogram = nullptr;
  liq_result* result = nullptr;
  explicit Liq(const LiqApi& a) : api(a) {}
  Liq(const Liq&) = delete;
  Liq& operator=(const Liq&) = delete;
  ~Liq() {
    if (result) api.resultDestroy(result);
    if (histogram) api.histogramDestroy(histogram);
    if (attr) api.attrDestroy(attr);
  }
};

bool remap(Liq& liq, const RgbaImage& image, bool withTransparent, IndexedFrame& out,
           std::string& error) {
  // Every pixel opaque for the remapping; transparent ones are set after.
  std::vector<uint8_t> opaque = image.pixels;
  for (size_t i = 3; i < opaque.size(); i += 4) opaque[i] = 255;
  liq_image* input = liq.api.imageCreateRgba(liq.attr, opaque.data(), image.width, image.height, 0);
  if (!input) {
    error = "cannot prepare the frame for quantising";
    return false;
  }
  const size_t pixels = size_t(image.width) * size_t(image.height);
  out.indices.assign(pixels, 0);
  liq.api.setDitheringLevel(liq.result, 1.0f);
  liq_error status = liq.api.writeRemappedImage(liq.result, input, out.indices.data(), pixels);
  liq.api.imageDestroy(input);
  if (status != LIQ_OK) {
    error = "quantising failed (libimagequant error " + std::to_string(int(status)) + ")";
    return false;
  }
  const liq_palette* palette = liq.api.getPalette(liq.result);
  out.width = image.width;
  out.height = image.height;
  out.palette.clear();
  for (unsigned i = 0; i < palette->count; ++i)
    out.palette.push_back({palette->entries[i].r, palette->entries[i].g, palette->entries[i].b});
  if (withTransparent) {
    out.transparentIndex = int(out.palette.size());
    out.palette.push_back({0, 0, 0});
    for (size_t i = 0; i < pixels; ++i)
      if (transparentAt(image, i)) out.indices[i] = uint8_t(*out.transparentIndex);
  }
  out.exact = false;
  return true;
}
#endif

// The most frequent colour: the palette when only one opaque colour fits.
uint32_t commonest(const Histogram& histogram) {
  uint32_t best = 0, bestCount = 0;
  for (auto [color, count] : histogram)
    if (count > bestCount || (count == bestCount && color < best)) best = color, bestCount = count;
  return best;
}

// The colours of frames that need no quantising, found in one pass: a
// small open-addressed table from colour to index (never more than a
// quarter full, as it holds at most 256 colours), and the colour of the
// pixel before, which most pixels repeat.
class ExactColors {
 public:
  // The index of `rgb`, given the next one when it is new; -1 when that
  // would make more than `limit` colours.
  [[gnu::always_inline]] int indexOf(uint32_t rgb, int limit) {
    if (rgb == lastRgb_) return lastIndex_;
    const uint32_t key = rgb + 1;  // 0 marks a free slot
    uint32_t slot = (key * 0x9E3779B1u) >> (32 - kBits);
    while (keys_[slot] != 0 && keys_[slot] != key) slot = (slot + 1) & (kSlots - 1);
    if (keys_[slot] == 0) {
      if (int(colors.size()) >= limit) return -1;
      keys_[slot] = key;
      values_[slot] = uint8_t(colors.size());
      colors.push_back(rgb);
    }
    lastRgb_ = rgb;
    lastIndex_ = values_[slot];
    return lastIndex_;
  }
  // The index of `rgb`, or -1 when it is not one of the colours.
  int find(uint32_t rgb) const {
    const uint32_t key = rgb + 1;
    uint32_t slot = (key * 0x9E3779B1u) >> (32 - kBits);
    while (keys_[slot] != 0 && keys_[slot] != key) slot = (slot + 1) & (kSlots - 1);
    return keys_[slot] == 0 ? -1 : values_[slot];
  }
  std::vector<uint32_t> colors;  // in order of first appearance

 private:
  static constexpr int kBits = 10;
  static constexpr uint32_t kSlots = 1u << kBits;
  uint32_t keys_[kSlots] = {};
  uint8_t values_[kSlots] = {};
  uint32_t lastRgb_ = 0xFFFFFFFFu;
  int lastIndex_ = 0;
};

// Indexes `images` exactly, with colours in order of first appearance
// and the transparent slot after them, when their colours fit in
// `maxColors`; false, with `out` untouched, when they do not.
bool indexExactInOnePass(const std::vector<const RgbaImage*>& images, int maxColors,
                         std::vector<IndexedFrame>& out) {
  auto colors = std::make_unique<ExactColors>();
  std::vector<IndexedFrame> frames(images.size());
  bool anyTransparent = false;
  for (size_t k = 0; k < images.size(); ++k) {
    const RgbaImage& image = *images[k];
    const size_t pixels = size_t(image.width) * size_t(image.height);
    IndexedFrame& frame = frames[k];
    frame.width = image.width;
    frame.height = image.height;
    frame.indices.resize(pixels);
    const uint8_t* p = image.pixels.data();
    for (size_t i = 0; i < pixels; ++i, p += 4) {
      if (p[3] == 0) {
        anyTransparent = true;
        frame.indices[i] = 0;
        continue;
      }
      const int index =
          colors->indexOf(uint32_t(p[0]) << 16 | uint32_t(p[1]) << 8 | p[2], maxColors);
      if (index < 0) return false;
      frame.indices[i] = uint8_t(index);
    }
  }
  const int count = int(colors->colors.size());
  if (anyTransparent && count + 1 > maxColors) return false;
  for (size_t k = 0; k < images.size(); ++k) {
    IndexedFrame& frame = frames[k];
    for (uint32_t c : colors->colors) frame.palette.push_back(toRgb(c));
    if (anyTransparent) {
      frame.transparentIndex = count;
      frame.palette.push_back({0, 0, 0});
      const RgbaImage& image = *images[k];
      for (size_t i = 0; i < frame.indices.size(); ++i)
        if (transparentAt(image, i)) frame.indices[i] = uint8_t(count);
    }
    frame.exact = true;
    frame.sourceColors = count;
    out.push_back(std::move(frame));
  }
  return true;
}

bool indexGroup(const std::vector<const RgbaImage*>& images, int maxColors,
                std::vector<IndexedFrame>& out, std::string& error) {
  if (indexExactInOnePass(images, maxColors, out)) return true;
  Histogram histogram;
  bool anyTransparent = false;
  for (const RgbaImage* image : images) addToHistogram(*image, histogram, anyTransparent);
  const int opaqueLimit = maxColors - (anyTransparent ? 1 : 0);
  const int sourceColors = int(histogram.size());
  if (opaqueLimit < 2) {
    std::vector<uint32_t> colors{commonest(histogram)};
    for (const RgbaImage* image : images) {
      IndexedFrame frame;
      frame.width = image->width;
      frame.height = image->height;
      frame.palette = {toRgb(colors[0]), {0, 0, 0}};
      frame.transparentIndex = 1;
      const size_t pixels = size_t(image->width) * size_t(image->height);
      frame.indices.assign(pixels, 0);
      for (size_t i = 0; i < pixels; ++i) frame.indices[i] = transparentAt(*image, i) ? 1 : 0;
      frame.exact = false;
      frame.sourceColors = sourceColors;
      out.push_back(std::move(frame));
    }
    return true;
  }
#if PELLGIF_HAVE_IMAGEQUANT
  if (const LiqApi* api = liqApi()) {
    oneOpenMpThreadHere(*api);
    Liq liq(*api);
    if (!liq.attr || api->setMaxColors(liq.attr, opaqueLimit) != LIQ_OK) {
      error = "cannot set up quantising";
      return false;
    }
    liq.histogram = api->histogramCreate(liq.attr);
    if (!liq.histogram) {
      error = "cannot set up quantising";
      return false;
    }
    std::vector<liq_histogram_entry> entries;
    entries.reserve(histogram.size());
    for (auto [color, count] : histogram)
      entries.push_back({{uint8_t(color >> 16), uint8_t(color >> 8), uint8_t(color), 255}, count});
    if (api->histogramAddColors(liq.histogram, liq.attr, entries.data(), int(entries.size()), 0) !=
            LIQ_OK ||
        api->histogramQuantize(liq.histogram, liq.attr, &liq.result) != LIQ_OK) {
      error = "quantising failed";
      return false;
    }
    for (const RgbaImage* image : images) {
      IndexedFrame frame;
      if (!remap(liq, *image, anyTransparent, frame, error)) return false;
      frame.sourceColors = sourceColors;
      out.push_back(std::move(frame));
    }
    return true;
  }
#endif
  error = "the frame has " + std::to_string(sourceColors) + " colours, more than a GIF page of " +
          std::to_string(maxColors) +
          " colours holds, and this build of pellgif has no quantiser (libimagequant)";
  return false;
}

bool indexOne(const RgbaImage& frame, int maxColors, IndexedFrame& out, std::string& error) {
  std::vector<IndexedFrame> one;
  try {
    if (!indexGroup({&frame}, maxColors, one, error)) return false;
  } catch (const std::bad_alloc&) {
    error = "not enough memory to index the frames";
    return false;
  }
  out = std::move(one[0]);
  return true;
}

}  // namespace

int usableCores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) return std::max(CPU_COUNT(&set), 1);
  return int(std::max(std::thread::hardware_concurrency(), 1u));
}

bool indexFramesInPool(const std::vector<const RgbaImage*>& frames, int maxColors, int threads,
                       std::vector<IndexedFrame>& out, std::string& error,
                       const std::function<void(int finished)>& done) {
  out.clear();
  maxColors = std::clamp(maxColors, 2, 256);
  try {
    out.resize(frames.size());
  } catch (const std::bad_alloc&) {
    error = "not enough memory to index the frames";
    return false;
  }
  std::atomic<size_t> nextFrame{0};
  std::atomic<bool> failed{false};
  std::mutex lock;  // guards `error`, `finished` and the calls of `done`
  int finished = 0;
  auto work = [&] {
    for (;;) {
      const size_t i = nextFrame.fetch_add(1);
      if (i >= frames.size() || failed.load()) return;
      std::string frameError;
      const bool ok = indexOne(*frames[i], maxColors, out[i], frameError);
      std::lock_guard<std::mutex> guard(lock);
      if (!ok) {
        if (!failed.exchange(true)) error = frameError;
        return;
      }
      ++finished;
      if (done) done(finished);
    }
  };
  const size_t poolSize = std::min<size_t>(size_t(std::max(threads, 1)), frames.size());
  std::vector<std::thread> pool;
  try {
    // The calling thread is one of the pool.
    for (size_t t = 1; t < poolSize; ++t) pool.emplace_back(work);
  } catch (const std::system_error&) {
    // Fewer threads than asked for: the ones started, and this one, share the frames.
  }
  work();
  for (std::thread& thread : pool) thread.join();
  if (failed.load()) {
    out.clear();
    return false;
  }
  return true;
}

struct SharedPalette::State {
  int maxColors = 256;
  // Exact: the colours in order of first appearance over all frames.
  ExactColors exact;
  bool overflowed = false;
  bool exactTransparent = false;
  // Otherwise: the histogram of every frame, and the quantiser's result.
  Histogram histogram;
  bool histogramTransparent = false;
  bool fits = false;
  int sourceColors = 0;
  uint32_t only = 0;  // the one colour, when only one fits beside transparency
  bool one = false;
#if PELLGIF_HAVE_IMAGEQUANT
  std::unique_ptr<Liq> liq;
#endif
};

SharedPalette::SharedPalette(int maxColors) : state_(std::make_unique<State>()) {
  state_->maxColors = std::clamp(maxColors, 2, 256);
}

SharedPalette::~SharedPalette() = default;

bool SharedPalette::addExact(const RgbaImage& image) {
  State& s = *state_;
  if (s.overflowed) return false;
  const size_t pixels = size_t(image.width) * size_t(image.height);
  const uint8_t* p = image.pixels.data();
  for (size_t i = 0; i < pixels; ++i, p += 4) {
    if (p[3] == 0) {
      s.exactTransparent = true;
      continue;
    }
    if (s.exact.indexOf(uint32_t(p[0]) << 16 | uint32_t(p[1]) << 8 | p[2], s.maxColors) < 0) {
      s.overflowed = true;
      return false;
    }
  }
  return true;
}

bool SharedPalette::exactFits() const {
  const State& s = *state_;
  return !s.overflowed && !(s.exactTransparent && int(s.exact.colors.size()) + 1 > s.maxColors);
}

void SharedPalette::addHistogram(const RgbaImage& image) {
  addToHistogram(image, state_->histogram, state_->histogramTransparent);
}

bool SharedPalette::finish(std::string& error) {
  State& s = *state_;
  if (exactFits()) {
    s.fits = true;
    s.sourceColors = int(s.exact.colors.size());
    return true;
  }
  const int opaqueLimit = s.maxColors - (s.histogramTransparent ? 1 : 0);
  s.sourceColors = int(s.histogram.size());
  if (opaqueLimit < 2) {
    s.one = true;
    s.only = commonest(s.histogram);
    return true;
  }
#if PELLGIF_HAVE_IMAGEQUANT
  if (const LiqApi* api = liqApi()) {
    oneOpenMpThreadHere(*api);
    s.liq = std::make_unique<Liq>(*api);
    Liq& liq = *s.liq;
    if (!liq.attr || api->setMaxColors(liq.attr, opaqueLimit) != LIQ_OK ||
        !(liq.histogram = api->histogramCreate(liq.attr))) {
      error = "cannot set up quantising";
      return false;
    }
    std::vector<liq_histogram_entry> entries;
    entries.reserve(s.histogram.size());
    for (auto [color, count] : s.histogram)
      entries.push_back({{uint8_t(color >> 16), uint8_t(color >> 8), uint8_t(color), 255}, count});
    if (api->histogramAddColors(liq.histogram, liq.attr, entries.data(), int(entries.size()), 0) !=
            LIQ_OK ||
        api->histogramQuantize(liq.histogram, liq.attr, &liq.result) != LIQ_OK) {
      error = "quantising failed";
      return false;
    }
    s.histogram = {};  // the quantiser holds what it needs
    return true;
  }
#endif
  error = "the frame has " + std::to_string(s.sourceColors) + " colours, more than a GIF page of " +
          std::to_string(s.maxColors) +
          " colours holds, and this build of pellgif has no quantiser (libimagequant)";
  return false;
}

bool SharedPalette::index(const RgbaImage& image, IndexedFrame& out, std::string& error) {
  State& s = *state_;
  out = IndexedFrame{};
  const size_t pixels = size_t(image.width) * size_t(image.height);
  out.width = image.width;
  out.height = image.height;
  out.sourceColors = s.sourceColors;
  if (s.fits) {
    const int count = int(s.exact.colors.size());
    out.indices.resize(pixels);
    const uint8_t* p = image.pixels.data();
    // Most pixels repeat the one before: looked up once.
    uint32_t lastRgb = 0xFFFFFFFFu;
    int lastIndex = -1;
    for (size_t i = 0; i < pixels; ++i, p += 4) {
      if (p[3] == 0 && s.exactTransparent) {
        out.indices[i] = uint8_t(count);
        continue;
      }
      const uint32_t rgb = uint32_t(p[0]) << 16 | uint32_t(p[1]) << 8 | p[2];
      if (rgb != lastRgb || p[3] == 0) {
        lastIndex = p[3] == 0 ? -1 : s.exact.find(rgb);
        lastRgb = p[3] == 0 ? 0xFFFFFFFFu : rgb;
      }
      if (lastIndex < 0) {
        error = "a frame changed while it was read";
        return false;
      }
      out.indices[i] = uint8_t(lastIndex);
    }
    for (uint32_t c : s.exact.colors) out.palette.push_back(toRgb(c));
    if (s.exactTransparent) {
      out.transparentIndex = count;
      out.palette.push_back({0, 0, 0});
    }
    out.exact = true;
    return true;
  }
  if (s.one) {
    out.palette = {toRgb(s.only), {0, 0, 0}};
    out.transparentIndex = 1;
    out.indices.assign(pixels, 0);
    for (size_t i = 0; i < pixels; ++i) out.indices[i] = transparentAt(image, i) ? 1 : 0;
    out.exact = false;
    return true;
  }
#if PELLGIF_HAVE_IMAGEQUANT
  if (s.liq) {
    if (!remap(*s.liq, image, s.histogramTransparent, out, error)) return false;
    out.sourceColors = s.sourceColors;
    return true;
  }
#endif
  error = "quantising failed";
  return false;
}

bool SharedPalette::exactColours(std::vector<pellgif::Rgb>& out) const {
  if (!state_->fits) return false;
  out.clear();
  for (uint32_t c : state_->exact.colors) out.push_back(toRgb(c));
  return true;
}

namespace {

// The entries of the exact palette of `image` (transparent slot included),
// or 0 when its colours do not fit in `maxColors`.
int exactPaletteSize(const RgbaImage& image, int maxColors) {
  auto colors = std::make_unique<ExactColors>();
  bool transparent = false;
  const size_t pixels = size_t(image.width) * size_t(image.height);
  const uint8_t* p = image.pixels.data();
  for (size_t i = 0; i < pixels; ++i, p += 4) {
    if (p[3] == 0)
      transparent = true;
    else if (colors->indexOf(uint32_t(p[0]) << 16 | uint32_t(p[1]) << 8 | p[2], maxColors) < 0)
      return 0;
  }
  const int count = int(colors->colors.size()) + (transparent ? 1 : 0);
  return count <= maxColors ? std::max(count, 1) : 0;
}

}  // namespace

bool fitsColours(const RgbaImage& image, int maxColors) {
  return exactPaletteSize(image, std::clamp(maxColors, 2, 256)) > 0;
}

int paletteSize(const RgbaImage& image, int maxColors, std::string& error) {
  maxColors = std::clamp(maxColors, 2, 256);
  try {
    if (const int exact = exactPaletteSize(image, maxColors)) return exact;
    IndexedFrame frame;
    if (!indexOne(image, maxColors, frame, error)) return 0;
    return std::max(int(frame.palette.size()), 1);
  } catch (const std::bad_alloc&) {
    error = "not enough memory to index the frames";
    return 0;
  }
}

bool canQuantize() {
#if PELLGIF_HAVE_IMAGEQUANT
  return liqApi() != nullptr;
#else
  return false;
#endif
}

bool indexFrames(const std::vector<RgbaImage>& frames, int maxColors, bool shared,
                 std::vector<IndexedFrame>& out, std::string& error) {
  out.clear();
  maxColors = std::clamp(maxColors, 2, 256);
  try {
    if (shared) {
      std::vector<const RgbaImage*> all;
      for (const RgbaImage& frame : frames) all.push_back(&frame);
      return indexGroup(all, maxColors, out, error);
    }
    for (const RgbaImage& frame : frames)
      if (!indexGroup({&frame}, maxColors, out, error)) return false;
  } catch (const std::bad_alloc&) {
    error = "not enough memory to index the frames";
    return false;
  }
  return true;
}

}  // namespace pellgif_tool
