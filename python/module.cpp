// The extension behind the Python package `pellgif`: thin bindings of the
// C++ API. Pixels cross as NumPy arrays that own the library's buffers
// (no copy); the GIL is released around every call into the library; a
// pellgif::Error becomes the package's pellgif.Error(status, message).
// Argument checks, sources other than paths and the friendlier signatures
// live in __init__.py.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "pellgif/pellgif.hpp"

namespace py = pybind11;

namespace {

// An array over `data`, which the array then owns.
py::array_t<uint8_t> ownArray(std::vector<uint8_t>&& data, std::vector<py::ssize_t> shape) {
  auto owned = std::make_unique<std::vector<uint8_t>>(std::move(data));
  uint8_t* pixels = owned->data();
  py::capsule release(owned.get(), [](void* p) { delete static_cast<std::vector<uint8_t>*>(p); });
  owned.release();  // the capsule holds it now
  return py::array_t<uint8_t>(std::move(shape), pixels, release);
}

py::array_t<uint8_t> paletteArray(const std::vector<pellgif::Rgb>& palette) {
  std::vector<uint8_t> bytes;
  bytes.reserve(palette.size() * 3);
  for (const pellgif::Rgb& c : palette) bytes.insert(bytes.end(), {c.red, c.green, c.blue});
  return ownArray(std::move(bytes), {py::ssize_t(palette.size()), 3});
}

py::object optionalInt(const std::optional<int>& value) {
  return value ? py::object(py::int_(*value)) : py::object(py::none());
}

// The keys of a page's meta dict, made once: a frame loop makes one dict
// per frame. The module holds them (its attributes _meta_keys and
// _meta_keyed), so these handles stay valid as long as the module does.
struct MetaKeys {
  py::handle page, width, height, left, top, delay, disposal, transparentIndex, userInput;
  py::handle keyed;  // a dict of every key, copied for each page so that no key is inserted
};
MetaKeys metaKeys;

void makeMetaKeys(py::module_& m) {
  py::tuple keys = py::make_tuple("page", "width", "height", "left", "top", "delay", "disposal",
                                  "transparentIndex", "userInput");
  py::dict keyed;
  for (py::handle key : keys) keyed[key] = py::none();
  m.attr("_meta_keys") = keys;
  m.attr("_meta_keyed") = keyed;
  metaKeys = {keys[0], keys[1], keys[2], keys[3], keys[4],
              keys[5], keys[6], keys[7], keys[8], keyed};
}

// The dict of a page's fields, as read() and frames() give it.
py::dict pageMeta(const pellgif::Page& page, int number) {
  const MetaKeys& k = metaKeys;
  auto meta = py::reinterpret_steal<py::dict>(PyDict_Copy(k.keyed.ptr()));
  if (!meta) throw py::error_already_set();
  const auto set = [&](py::handle key, const py::object& value) {
    if (PyDict_SetItem(meta.ptr(), key.ptr(), value.ptr()) != 0) throw py::error_already_set();
  };
  set(k.page, py::int_(number));
  set(k.width, py::int_(page.width));
  set(k.height, py::int_(page.height));
  set(k.left, py::int_(page.left));
  set(k.top, py::int_(page.top));
  set(k.delay, py::int_(page.delay));
  set(k.disposal, py::int_(page.disposal));
  if (page.transparentIndex) set(k.transparentIndex, py::int_(*page.transparentIndex));
  set(k.userInput, py::bool_(page.userInput));
  return meta;
}

py::array_t<uint8_t> rgbaArray(pellgif::RgbaImage&& image) {
  const py::ssize_t h = image.height, w = image.width;
  return ownArray(std::move(image.pixels), {h, w, 4});
}

// The keys and order of `pellgif info --json`; comments stay bytes here and
// __init__.py turns them into text the same way the tool does.
py::dict info(const std::string& path, bool tolerant) {
  pellgif::FileInfo d;
  {
    py::gil_scoped_release unlocked;
    d = pellgif::describe(path, {tolerant});
  }
  py::dict out;
  out["file"] = py::none();  // the name as the caller gave it, set by __init__.py
  py::dict screen;
  screen["width"] = d.screenWidth;
  screen["height"] = d.screenHeight;
  out["screen"] = screen;
  out["loopCount"] = optionalInt(d.loopCount);
  out["globalPalette"] = d.hasGlobalPalette;
  if (d.hasGlobalPalette) out["backgroundIndex"] = d.backgroundIndex;
  out["pageCount"] = d.pageCount();
  out["closingComment"] =
      d.closingComment ? py::object(py::bytes(*d.closingComment)) : py::object(py::none());
  py::list pages;
  for (const pellgif::PageInfo& p : d.pages) {
    py::dict page;
    page["page"] = p.page;
    page["width"] = p.width;
    page["height"] = p.height;
    page["bitsPerPixel"] = p.bitsPerPixel;
    page["compression"] = p.compression;
    page["interlaced"] = p.interlaced;
    page["text"] = p.text;
    page["comment"] = p.comment ? py::object(py::bytes(*p.comment)) : py::object(py::none());
    page["left"] = p.left;
    page["top"] = p.top;
    page["delay"] = p.delay;
    page["disposal"] = p.disposal;
    page["transparentIndex"] = optionalInt(p.transparentIndex);
    page["userInput"] = p.userInput;
    pages.append(page);
  }
  out["pages"] = pages;
  // The tool's key: a damaged file raises Error here rather than being
  // described in part.
  out["damage"] = py::none();
  return out;
}

// Options that libraries of some versions have: set when they are there,
// and a value other than the default refused when they are not.
template <class Options>
void setReadThreads(Options& options, std::optional<int> threads) {
  if constexpr (requires { options.threads; }) {
    if (threads) options.threads = *threads;
  } else if (threads && *threads != 1) {
    throw py::value_error("this build reads on one thread: threads must be None or 1");
  }
}
template <class Options>
void setLossy(Options& options, int lossy) {
  if constexpr (requires { options.lossy; }) {
    options.lossy = lossy;
  } else if (lossy != 0) {
    throw py::value_error("this build optimizes losslessly only: lossy must be 0");
  }
}
template <class Options>
constexpr bool kHasThreads = requires(Options o) {
  o.threads;
};
template <class Options>
constexpr bool kHasLossy = requires(Options o) {
  o.lossy;
};
constexpr bool kReadThreads = kHasThreads<pellgif::ReadOptions>;
constexpr bool kLossy = kHasLossy<pellgif::OptimizeOptions>;

pellgif::ReadOptions readOptions(bool tolerant, std::optional<uint64_t> maxPixels,
                                 std::optional<int> threads = std::nullopt) {
  pellgif::ReadOptions options;
  options.tolerant = tolerant;
  if (maxPixels) options.maxPixels = *maxPixels;
  setReadThreads(options, threads);
  return options;
}

py::tuple readPage(const std::string& path, int number, bool tolerant,
                   std::optional<uint64_t> maxPixels) {
  pellgif::Page page;
  {
    py::gil_scoped_release unlocked;
    page = pellgif::readPage(path, number, readOptions(tolerant, maxPixels));
  }
  py::dict meta = pageMeta(page, number);
  py::array_t<uint8_t> palette = paletteArray(page.palette);
  const py::ssize_t h = page.height, w = page.width;
  return py::make_tuple(ownArray(std::move(page.indices), {h, w}), palette, meta);
}

// The iterator of pellgif.frames: coalesced frames, or each page by itself.
// A lock lets threads share one: each frame goes to one of them, in order.
struct Frames {
  std::mutex lock;
  std::optional<pellgif::FrameReader> frames;
  std::optional<pellgif::PageReader> pages;
  int next = 1;
  // What the source needs kept alive while the file is read (the private
  // file of a bytes source), released with the iterator.
  py::object keep;
  // The private file's name in messages is what the caller gave instead.
  std::string path, shown;
};

// `e` with the name `shown` for `path` in its message.
pellgif::Error renamed(const pellgif::Error& e, const std::string& path, const std::string& shown) {
  std::string message = e.what();
  if (!path.empty() && path != shown)
    for (size_t at = message.find(path); at != std::string::npos;
         at = message.find(path, at + shown.size()))
      message.replace(at, path.size(), shown);
  return pellgif::Error(e.status(), message);
}

// The next (rgba, meta), or no object after the last one (or once closed).
py::object step(Frames& self) {
  pellgif::Page page;
  pellgif::RgbaImage image;
  int number = 0;
  try {
    py::gil_scoped_release unlocked;
    std::lock_guard<std::mutex> guard(self.lock);
    if (self.frames) {
      pellgif::Frame frame;
      if (!self.frames->next(frame, false)) return {};
      image = std::move(frame.image);
      page = std::move(frame.page);
      number = frame.number;
    } else if (self.pages && self.next <= self.pages->pageCount()) {
      page = self.pages->read(self.next);
      image = pellgif::toRgba(page);
      number = self.next++;
    } else {
      return {};
    }
  } catch (const pellgif::Error& e) {
    throw renamed(e, self.path, self.shown);
  }
  py::dict meta = pageMeta(page, number);
  return py::make_tuple(rgbaArray(std::move(image)), meta);
}

std::unique_ptr<Frames> openFrames(const std::string& path, bool coalesce, bool tolerant,
                                   std::optional<uint64_t> maxPixels, py::object keep,
                                   const std::string& shown, std::optional<int> threads) {
  auto out = std::make_unique<Frames>();
  out->keep = std::move(keep);
  out->path = path;
  out->shown = shown;
  const pellgif::ReadOptions options = readOptions(tolerant, maxPixels, threads);
  try {
    py::gil_scoped_release unlocked;
    if (coalesce)
      out->frames.emplace(path, options);
    else
      out->pages.emplace(path, options);
  } catch (const pellgif::Error& e) {
    throw renamed(e, path, shown);
  }
  return out;
}

// Releases the file at once, rather than when the iterator is collected.
void closeFrames(Frames& self) {
  {
    py::gil_scoped_release unlocked;
    std::lock_guard<std::mutex> guard(self.lock);
    self.frames.reset();
    self.pages.reset();
  }
  self.keep = py::none();
}

// Makes the pages of a fresh buffer present on a thread of its own, a few
// megabytes at a time from the start, while the caller writes into it from
// the start as well. Making them changes no byte: the two never race over
// the contents. A system that cannot (madvise without
// MADV_POPULATE_WRITE) leaves them to be made as they are first written.
struct Prefault {
  std::atomic<bool> stop{false};
  std::thread thread;
  void start(uint8_t* data, size_t size) {
    static constexpr size_t kChunk = size_t(4) << 20;
    if (size < 2 * kChunk) return;
    try {
      thread = std::thread([this, data, size] {
        const uintptr_t page = uintptr_t(sysconf(_SC_PAGESIZE));
        uintptr_t at = (uintptr_t(data) + page - 1) & ~(page - 1);
        const uintptr_t end = (uintptr_t(data) + size) & ~(page - 1);
        while (at < end && !stop.load(std::memory_order_relaxed)) {
          const size_t n = size_t(std::min<uintptr_t>(kChunk, end - at));
          if (madvise(reinterpret_cast<void*>(at), n, MADV_POPULATE_WRITE) != 0) break;
          at += n;
        }
      });
    } catch (const std::system_error&) {
      // No thread: the pages are made as they are written.
    }
  }
  ~Prefault() {
    stop.store(true, std::memory_order_relaxed);
    if (thread.joinable()) thread.join();
  }
};

// Every coalesced frame in one array [N, H, W, 4] (index none), or frame
// `index` alone as [H, W, 4] (from 0; below 0 counts from the end).
py::array_t<uint8_t> readFrames(const std::string& path, std::optional<long> wanted,
                                std::optional<uint64_t> maxPixels, std::optional<int> threads) {
  std::optional<pellgif::FrameReader> reader;
  const pellgif::ReadOptions options = readOptions(false, maxPixels, threads);
  {
    py::gil_scoped_release unlocked;
    reader.emplace(path, options);
  }
  const py::ssize_t count = reader->frameCount(), h = reader->screenHeight(),
                    w = reader->screenWidth();
  long index = -1;
  if (wanted) {
    index = *wanted < 0 ? long(count) + *wanted : *wanted;
    if (index < 0 || index >= count)
      throw py::index_error("frame index " + std::to_string(*wanted) + " out of range for " +
                            std::to_string(count) + " frames");
  }
  const py::ssize_t frameBytes = h * w * 4;
  py::array_t<uint8_t> out = index < 0 ? py::array_t<uint8_t>({count, h, w, py::ssize_t(4)})
                                       : py::array_t<uint8_t>({h, w, py::ssize_t(4)});
  uint8_t* data = out.mutable_data();
  py::ssize_t got = 0;
  {
    py::gil_scoped_release unlocked;
    // The array's pages are made on another thread while the frames are
    // read, rather than one by one as the first frame written into each
    // reaches it.
    Prefault prefault;
    if (index < 0 && options.threads != 1) prefault.start(data, size_t(count * frameBytes));
    pellgif::Frame frame;
    if (index < 0) {
      // Every frame, straight into the array.
      const int32_t status = reader->tryReadInto(data, size_t(count * frameBytes));
      if (status != GIF_OK)  // the reader stands at the frame that failed
        throw pellgif::Error(status, path + ": page " + std::to_string(reader->nextPage()) + ": " +
                                         pellgif::statusName(status) + " (" +
                                         pellgif::statusWords(status) + ")");
      got = count;
    }
    for (py::ssize_t at = 0; index >= 0 && at < count; ++at) {
      // Each frame is written where it goes in the array; one skipped
      // over is drawn into a buffer of its own.
      const bool wanted = index < 0 || at == index;
      const int page = reader->nextPage();
      const int32_t status = wanted
                                 ? reader->tryNextInto(data + got * frameBytes, size_t(frameBytes))
                                 : reader->tryNext(frame.image);
      if (status != GIF_OK)
        throw pellgif::Error(status, path + ": page " + std::to_string(page) + ": " +
                                         pellgif::statusName(status) + " (" +
                                         pellgif::statusWords(status) + ")");
      if (wanted && ++got == 1 && index >= 0) break;
    }
  }
  if (got != (index < 0 ? count : 1))
    throw pellgif::Error(GIF_E_FORMAT, path + ": the frames are not as described");
  return out;
}

using Bytes = py::array_t<uint8_t, py::array::c_style | py::array::forcecast>;

std::vector<uint8_t> bytesOf(const Bytes& array) {
  return std::vector<uint8_t>(array.data(), array.data() + array.size());
}

// One frame as __init__.py hands it over: (pixels, palette or None, left,
// top, delay, disposal, transparent index or None, user input), with
// pixels an RGBA array [h, w, 4] when there is no palette and indices
// [h, w] when there is one.
struct Pending {
  bool rgba = false;
  pellgif::RgbaImage image;
  pellgif::Page page;
};

// The whole number `value` of field `what` of frame `frame` (from 1),
// from `min` to `max`. A value the file cannot hold is a ValueError that
// names it, never a value cut or wrapped to fit.
int fieldValue(py::handle value, size_t frame, const char* what, long long min, long long max) {
  int overflow = 0;
  const long long number = PyLong_AsLongLongAndOverflow(value.ptr(), &overflow);
  if (number == -1 && !overflow && PyErr_Occurred()) throw py::error_already_set();
  if (overflow != 0 || number < min || number > max)
    throw py::value_error("frame " + std::to_string(frame) + ": " + what +
                          " must be a whole number from " + std::to_string(min) + " to " +
                          std::to_string(max) + ", not " + py::str(value).cast<std::string>());
  return int(number);
}

// The file stores delays in 10 ms steps in 16 bits.
constexpr long long kMaxDelay = 655350;

Pending pendingFrame(const py::tuple& item, size_t frame) {
  Pending out;
  pellgif::Page& page = out.page;
  page.left = fieldValue(item[2], frame, "left", 0, 65535);
  page.top = fieldValue(item[3], frame, "top", 0, 65535);
  // Rounded to the nearest 10 ms step, as every writer of the library rounds.
  page.delay = pellgif::roundDelay(fieldValue(item[4], frame, "delay", 0, kMaxDelay));
  page.disposal = fieldValue(item[5], frame, "disposal", 0, 7);
  if (!item[6].is_none())
    page.transparentIndex = fieldValue(item[6], frame, "transparentIndex", 0, 255);
  page.userInput = item[7].cast<bool>();
  Bytes pixels = item[0].cast<Bytes>();
  if (item[1].is_none()) {
    out.rgba = true;
    out.image = {int(pixels.shape(1)), int(pixels.shape(0)), bytesOf(pixels)};
    return out;
  }
  Bytes palette = item[1].cast<Bytes>();
  page.height = int(pixels.shape(0));
  page.width = int(pixels.shape(1));
  page.indices = bytesOf(pixels);
  for (py::ssize_t i = 0; i < palette.shape(0); ++i)
    page.palette.push_back({palette.at(i, 0), palette.at(i, 1), palette.at(i, 2)});
  return out;
}

// The page of a pending frame: an RGBA frame indexed with its exact
// colours, or quantised; its fields kept. Called without the GIL.
pellgif::Page pageOf(Pending& p) {
  if (!p.rgba) return std::move(p.page);
  pellgif::Page page = pellgif::indexRgba(p.image);
  page.left = p.page.left;
  page.top = p.page.top;
  page.delay = p.page.delay;
  page.disposal = p.page.disposal;
  page.userInput = p.page.userInput;
  p.image = {};
  return page;
}

std::vector<Pending> pendingFrames(const py::list& items) {
  std::vector<Pending> pending;
  pending.reserve(items.size());
  for (const py::handle item : items)
    pending.push_back(pendingFrame(item.cast<py::tuple>(), pending.size() + 1));
  return pending;
}

// write(): with `screens`, every item is an RGBA frame of the whole
// screen, and the frame pipeline plans the pages (rectangle, disposal,
// transparency, table) that give those frames back; otherwise each item
// is a page as given.
void writeFrames(const std::string& path, const py::list& items, std::optional<int> loop,
                 const std::optional<py::bytes>& commentBytes, bool screens) {
  std::vector<Pending> pending = pendingFrames(items);
  if (screens) {
    pellgif::AnimationOptions options;
    if (loop) options.loop = uint16_t(*loop);
    if (commentBytes) options.comment = std::string(*commentBytes);
    py::gil_scoped_release unlocked;
    std::vector<pellgif::FrameIn> frames(pending.size());
    for (size_t i = 0; i < pending.size(); ++i) {
      frames[i].image = std::move(pending[i].image);
      frames[i].delay = pending[i].page.delay;
      frames[i].userInput = pending[i].page.userInput;
    }
    pellgif::writeFrames(path, frames, options);
    return;
  }
  pellgif::WriteOptions options;
  if (loop) options.loop = uint16_t(*loop);
  if (commentBytes) options.comment = std::string(*commentBytes);
  py::gil_scoped_release unlocked;
  std::vector<pellgif::Page> pages;
  pages.reserve(pending.size());
  for (Pending& p : pending) pages.push_back(pageOf(p));
  pellgif::writeAnimation(path, pages, options);
}

// add_page, insert_page and replace_page: `how` is "add", "insert" or
// "replace", `number` the page number of the last two.
void editPage(const std::string& path, const std::string& how, int number, const py::tuple& item,
              const std::optional<py::bytes>& commentBytes, bool interlace) {
  std::vector<Pending> pending;
  pending.push_back(pendingFrame(item, 1));
  pellgif::EditOptions options;
  if (commentBytes) options.comment = std::string(*commentBytes);
  options.interlace = interlace;
  py::gil_scoped_release unlocked;
  const pellgif::Page page = pageOf(pending.front());
  if (how == "insert")
    pellgif::insertPage(path, number, page, options);
  else if (how == "replace")
    pellgif::replacePage(path, number, page, options);
  else
    pellgif::addPage(path, page, options);
}

// set_fields: `loop` and `comment` are only read when their change flag
// is set.
void setFields(const std::string& path, const std::vector<int>& pages, std::optional<int> delay,
               std::optional<int> disposal, bool changeLoop, std::optional<int> loop,
               bool changeComment, const std::optional<py::bytes>& commentBytes) {
  pellgif::FieldChanges changes;
  changes.pages = pages;
  changes.delay = delay;
  changes.disposal = disposal;
  changes.changeLoop = changeLoop;
  if (loop) changes.loop = uint16_t(*loop);
  changes.changeComment = changeComment;
  if (commentBytes) changes.comment = std::string(*commentBytes);
  py::gil_scoped_release unlocked;
  pellgif::setFields(path, changes);
}

void deletePage(const std::string& path, int number) {
  py::gil_scoped_release unlocked;
  pellgif::deletePage(path, number);
}

py::object comment(const std::string& path, int number) {
  std::optional<std::string> text;
  {
    py::gil_scoped_release unlocked;
    text = pellgif::comment(path, number);
  }
  return text ? py::object(py::bytes(*text)) : py::object(py::none());
}

// A failure of a whole-file job as a pellgif::Error: the job's own words
// (or the file's name) with the status's name and words.
[[noreturn]] void jobFailed(int32_t status, const std::string& words, const std::string& path) {
  throw pellgif::Error(status, (words.empty() ? path : words) + ": " + pellgif::statusName(status) +
                                   " (" + pellgif::statusWords(status) + ")");
}

void optimizeFile(const std::string& input, const std::string& output, int level, int threads,
                  int lossy) {
  pellgif::OptimizeOptions options;
  options.level = level;
  options.threads = threads;
  setLossy(options, lossy);
  std::string error;
  int32_t status;
  {
    py::gil_scoped_release unlocked;
    status = pellgif::tryOptimizeFile(input, output, options, &error);
  }
  if (status != GIF_OK) jobFailed(status, error, input);
}

pellgif::ResizeFilter resizeFilter(const std::string& name) {
  if (name == "auto") return pellgif::ResizeFilter::Auto;
  if (name == "lanczos") return pellgif::ResizeFilter::Lanczos3;
  if (name == "mitchell") return pellgif::ResizeFilter::Mitchell;
  if (name == "box") return pellgif::ResizeFilter::Box;
  throw py::value_error("filter must be \"auto\", \"lanczos\", \"mitchell\" or \"box\", not \"" +
                        name + "\"");
}

// transform(): the keyword arguments as __init__.py checked them.
void transformFile(const std::string& input, const std::string& output,
                   const std::vector<int>& frames, const std::optional<std::vector<int>>& crop,
                   int width, int height, double scale, const std::string& filter, int colors,
                   bool dither, bool sharedPalette, bool reverse, double speed) {
  pellgif::TransformOptions options;
  options.frames = frames;
  if (crop) options.crop = pellgif::Rect{(*crop)[0], (*crop)[1], (*crop)[2], (*crop)[3]};
  options.width = width;
  options.height = height;
  options.scale = scale;
  options.filter = resizeFilter(filter);
  options.colors = colors;
  options.dither = dither;
  options.sharedPalette = sharedPalette;
  options.reverse = reverse;
  options.speed = speed;
  std::string message;
  int32_t status;
  {
    py::gil_scoped_release unlocked;
    status = pellgif::tryTransformFile(input, output, options, &message);
  }
  if (status != GIF_OK) jobFailed(status, message, input);
}

pellgif::RgbaImage rgbaOf(const Bytes& pixels) {
  return {int(pixels.shape(1)), int(pixels.shape(0)), bytesOf(pixels)};
}

py::array_t<uint8_t> resizeArray(const Bytes& pixels, int width, int height,
                                 const std::string& filter) {
  pellgif::RgbaImage image = rgbaOf(pixels), out;
  const pellgif::ResizeFilter chosen = resizeFilter(filter);
  {
    py::gil_scoped_release unlocked;
    out = pellgif::resizeImage(image, width, height, chosen);
  }
  return rgbaArray(std::move(out));
}

py::tuple quantizeArray(const Bytes& pixels, int colors, bool dither) {
  pellgif::RgbaImage image = rgbaOf(pixels);
  pellgif::Page page;
  {
    py::gil_scoped_release unlocked;
    page = pellgif::quantizeImage(image, {colors, dither});
  }
  const py::ssize_t h = page.height, w = page.width;
  py::array_t<uint8_t> palette = paletteArray(page.palette);
  py::object transparent = optionalInt(page.transparentIndex);
  return py::make_tuple(ownArray(std::move(page.indices), {h, w}), palette, transparent);
}

// The contact sheet of `path` as RGBA [H, W, 4], its title naming the
// file `name`; a damaged file fails as the other readers do.
py::array_t<uint8_t> sheetArray(const std::string& path, const std::string& name, int columns,
                                double scale, std::optional<int> threads) {
  pellgif::SheetOptions options;
  options.columns = columns;
  options.scale = scale;
  pellgif::ReadOptions read;
  setReadThreads(read, threads);
  pellgif::SheetRun run;
  run.name = name;
  pellgif::Sheet sheet;
  std::string error;
  int32_t status;
  {
    py::gil_scoped_release unlocked;
    status = pellgif::trySheetFile(path, options, sheet, error, read, &run);
  }
  if (status != GIF_OK) throw pellgif::Error(status, path + ": " + error);
  return rgbaArray(std::move(sheet.image));
}

// The Python exception for a pellgif::Error, made by the package's
// factory (pellgif._pellgif.make_error, set by __init__.py).
void raiseError(const pellgif::Error& e) {
  py::object make = py::module_::import("pellgif._pellgif").attr("make_error");
  py::object value = make(e.status(), py::bytes(e.what()));
  PyErr_SetObject(value.get_type().ptr(), value.ptr());
}

}  // namespace

PYBIND11_MODULE(_pellgif, m) {
  m.doc() = "Bindings of libpellgif++; use the package pellgif.";
  m.attr("__version__") = PELLGIF_VERSION;
  makeMetaKeys(m);
  py::register_exception_translator([](std::exception_ptr raised) {
    try {
      if (raised) std::rethrow_exception(raised);
    } catch (const pellgif::Error& e) {
      raiseError(e);
    }
  });
  m.attr("make_error") = py::none();  // set by __init__.py
  m.def("info", &info, py::arg("path"), py::arg("tolerant") = false);
  m.def("read", &readPage, py::arg("path"), py::arg("page") = 1, py::arg("tolerant") = false,
        py::arg("max_pixels") = py::none());
  py::class_<Frames>(m, "Frames")
      .def("__iter__", [](py::object self) { return self; })
      .def("__next__",
           [](Frames& self) {
             py::object item = step(self);
             if (!item) throw py::stop_iteration();
             return item;
           })
      .def("close", &closeFrames)
      .def("__enter__", [](py::object self) { return self; })
      .def("__exit__", [](Frames& self, py::args) { closeFrames(self); });
  m.def("frames", &openFrames, py::arg("path"), py::arg("coalesce") = true,
        py::arg("tolerant") = false, py::arg("max_pixels") = py::none(),
        py::arg("keep") = py::none(), py::arg("shown") = "", py::arg("threads") = py::none());
  m.def("read_frames", &readFrames, py::arg("path"), py::arg("index"), py::arg("max_pixels"),
        py::arg("threads") = py::none());
  m.def("write", &writeFrames, py::arg("path"), py::arg("frames"), py::arg("loop"),
        py::arg("comment"), py::arg("screens"));
  m.def("edit_page", &editPage, py::arg("path"), py::arg("how"), py::arg("number"),
        py::arg("frame"), py::arg("comment"), py::arg("interlace"));
  m.def("set_fields", &setFields, py::arg("path"), py::arg("pages"), py::arg("delay"),
        py::arg("disposal"), py::arg("change_loop"), py::arg("loop"), py::arg("change_comment"),
        py::arg("comment"));
  m.def("optimize", &optimizeFile, py::arg("input"), py::arg("output"), py::arg("level"),
        py::arg("threads"), py::arg("lossy") = 0);
  // What this build's library offers beyond the first version's calls.
  py::dict features;
  features["read_threads"] = kReadThreads;
  features["lossy"] = kLossy;
  m.attr("features") = features;
  m.def("transform", &transformFile, py::arg("input"), py::arg("output"), py::arg("frames"),
        py::arg("crop"), py::arg("width"), py::arg("height"), py::arg("scale"), py::arg("filter"),
        py::arg("colors"), py::arg("dither"), py::arg("shared_palette"), py::arg("reverse"),
        py::arg("speed"));
  m.def("resize", &resizeArray, py::arg("rgba"), py::arg("width"), py::arg("height"),
        py::arg("filter"));
  m.def("quantize", &quantizeArray, py::arg("rgba"), py::arg("colors"), py::arg("dither"));
  m.def("sheet", &sheetArray, py::arg("path"), py::arg("name"), py::arg("columns"),
        py::arg("scale"), py::arg("threads") = py::none());
  m.def("delete_page", &deletePage, py::arg("path"), py::arg("page"));
  m.def("comment", &comment, py::arg("path"), py::arg("page") = 1);
  m.def("status_name", &pellgif::statusName, py::arg("status"));
}
