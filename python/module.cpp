// The extension behind the Python package `pellgif`: thin bindings of the
// C++ API. Pixels cross as NumPy arrays that own the library's buffers
// (no copy); the GIL is released around every call into the library; a
// pellgif::Error becomes the package's pellgif.Error(status, message).
// Argument checks and the friendlier signatures live in __init__.py.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "pellgif/pellgif.hpp"

namespace py = pybind11;

namespace {

// An array over `data`, which the array then owns.
py::array_t<uint8_t> ownArray(std::vector<uint8_t>&& data, std::vector<py::ssize_t> shape) {
  auto* owned = new std::vector<uint8_t>(std::move(data));
  py::capsule release(owned, [](void* p) { delete static_cast<std::vector<uint8_t>*>(p); });
  return py::array_t<uint8_t>(std::move(shape), owned->data(), release);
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

// The keys of a page's meta dict, interned once: a frame loop makes one
// dict per frame. They are never released; they live as long as the
// interpreter that imported the module.
struct MetaKeys {
  py::handle page, width, height, left, top, delay, disposal, transparentIndex, userInput;
};

const MetaKeys& metaKeys() {
  static const MetaKeys keys = [] {
    auto key = [](const char* text) { return py::handle(PyUnicode_InternFromString(text)); };
    return MetaKeys{key("page"),     key("width"), key("height"),   key("left"),
                    key("top"),      key("delay"), key("disposal"), key("transparentIndex"),
                    key("userInput")};
  }();
  return keys;
}

// A new reference to `value` as a Python int (small ones are shared).
PyObject* intObject(long value) {
  PyObject* object = PyLong_FromLong(value);
  if (!object) throw py::error_already_set();
  return object;
}

// The dict of a page's fields, built straight through the C API: it is
// made once per frame, as a copy of a dict that holds every key (so that
// no key is inserted), whose values are then set.
py::dict pageMeta(const pellgif::Page& page, int number) {
  const MetaKeys& k = metaKeys();
  static PyObject* const keyed = [&] {
    PyObject* d = PyDict_New();
    for (py::handle key : {k.page, k.width, k.height, k.left, k.top, k.delay, k.disposal,
                           k.transparentIndex, k.userInput})
      if (d && PyDict_SetItem(d, key.ptr(), Py_None) != 0) Py_CLEAR(d);
    return d;
  }();
  if (!keyed) throw py::error_already_set();
  py::dict meta = py::reinterpret_steal<py::dict>(PyDict_Copy(keyed));
  if (!meta) throw py::error_already_set();
  auto set = [&](py::handle key, PyObject* value) {
    const int failed = PyDict_SetItem(meta.ptr(), key.ptr(), value);
    Py_DECREF(value);
    if (failed) throw py::error_already_set();
  };
  auto boolean = [](bool value) {
    PyObject* object = value ? Py_True : Py_False;
    Py_INCREF(object);
    return object;
  };
  set(k.page, intObject(number));
  set(k.width, intObject(page.width));
  set(k.height, intObject(page.height));
  set(k.left, intObject(page.left));
  set(k.top, intObject(page.top));
  set(k.delay, intObject(page.delay));
  set(k.disposal, intObject(page.disposal));
  if (page.transparentIndex) set(k.transparentIndex, intObject(*page.transparentIndex));
  set(k.userInput, boolean(page.userInput));
  return meta;
}

// An RGBA array [h, w, 4] over the frame's own buffer, which the array
// then owns; made through NumPy's C API directly, as it is made once per
// frame.
py::array rgbaArray(pellgif::RgbaImage&& image) {
  auto* owned = new std::vector<uint8_t>(std::move(image.pixels));
  py::capsule release(owned, [](void* p) { delete static_cast<std::vector<uint8_t>*>(p); });
  auto& api = py::detail::npy_api::get();
  Py_intptr_t dims[3] = {image.height, image.width, 4};
  PyObject* descr = api.PyArray_DescrFromType_(py::detail::npy_api::NPY_UBYTE_);
  if (!descr) throw py::error_already_set();
  // The descriptor's reference goes to the array.
  auto array = py::reinterpret_steal<py::array>(api.PyArray_NewFromDescr_(
      api.PyArray_Type_, descr, 3, dims, nullptr, owned->data(),
      py::detail::npy_api::NPY_ARRAY_C_CONTIGUOUS_ | py::detail::npy_api::NPY_ARRAY_ALIGNED_ |
          py::detail::npy_api::NPY_ARRAY_WRITEABLE_,
      nullptr));
  if (!array) throw py::error_already_set();
  // The base takes over the capsule's reference.
  if (api.PyArray_SetBaseObject_(array.ptr(), release.release().ptr()) != 0)
    throw py::error_already_set();
  return array;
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
  out["file"] = path;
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

pellgif::ReadOptions readOptions(bool tolerant, std::optional<uint64_t> maxPixels) {
  pellgif::ReadOptions options;
  options.tolerant = tolerant;
  if (maxPixels) options.maxPixels = *maxPixels;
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
struct Frames {
  std::optional<pellgif::FrameReader> frames;
  std::optional<pellgif::PageReader> pages;
  int next = 1;

  // The next (rgba, meta), or no object after the last one.
  py::object step() {
    if (frames) {
      pellgif::Frame frame;
      bool more;
      {
        py::gil_scoped_release unlocked;
        more = frames->next(frame, false);
      }
      if (!more) return {};
      py::dict meta = pageMeta(frame.page, frame.number);
      return py::make_tuple(rgbaArray(std::move(frame.image)), meta);
    }
    if (next > pages->pageCount()) return {};
    pellgif::Page page;
    pellgif::RgbaImage image;
    {
      py::gil_scoped_release unlocked;
      page = pages->read(next);
      image = pellgif::toRgba(page);
    }
    py::dict meta = pageMeta(page, next++);
    return py::make_tuple(rgbaArray(std::move(image)), meta);
  }
};

// Sets the Python error for a pellgif::Error: pellgif.Error(status, message).
void raiseError(const pellgif::Error& e) {
  py::object error = py::module_::import("pellgif._pellgif").attr("Error");
  py::object value = error(e.status(), e.what());
  PyErr_SetObject(error.ptr(), value.ptr());
}

// The type's own tp_iternext: a `for` loop over the frames calls it
// straight, without a method lookup and the bindings' argument dispatch
// for every frame. It gives the same results and errors as __next__.
PyObject* nextFrame(PyObject* self) {
  try {
    return py::handle(self).cast<Frames&>().step().release().ptr();
  } catch (py::error_already_set& e) {
    e.restore();
  } catch (const pellgif::Error& e) {
    raiseError(e);
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (const std::exception& e) {
    PyErr_SetString(PyExc_RuntimeError, e.what());
  }
  return nullptr;
}

Frames openFrames(const std::string& path, bool coalesce, bool tolerant,
                  std::optional<uint64_t> maxPixels) {
  Frames out;
  const pellgif::ReadOptions options = readOptions(tolerant, maxPixels);
  py::gil_scoped_release unlocked;
  if (coalesce)
    out.frames.emplace(path, options);
  else
    out.pages.emplace(path, options);
  return out;
}

using Bytes = py::array_t<uint8_t, py::array::c_style | py::array::forcecast>;

std::vector<uint8_t> bytesOf(const Bytes& array) {
  return std::vector<uint8_t>(array.data(), array.data() + array.size());
}

// One frame as __init__.py hands it over: ("rgba", array[h, w, 4], delay)
// or ("indexed", indices[h, w], palette[n, 3], left, top, delay, disposal,
// transparent index or None).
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
  const std::string kind = item[0].cast<std::string>();
  if (kind == "rgba") {
    Bytes pixels = item[1].cast<Bytes>();
    out.rgba = true;
    out.image = {int(pixels.shape(1)), int(pixels.shape(0)), bytesOf(pixels)};
    out.page.delay = fieldValue(item[2], frame, "delay", 0, kMaxDelay);
    return out;
  }
  Bytes indices = item[1].cast<Bytes>();
  Bytes palette = item[2].cast<Bytes>();
  pellgif::Page& page = out.page;
  page.height = int(indices.shape(0));
  page.width = int(indices.shape(1));
  page.indices = bytesOf(indices);
  for (py::ssize_t i = 0; i < palette.shape(0); ++i)
    page.palette.push_back({palette.at(i, 0), palette.at(i, 1), palette.at(i, 2)});
  page.left = fieldValue(item[3], frame, "left", 0, 65535);
  page.top = fieldValue(item[4], frame, "top", 0, 65535);
  page.delay = fieldValue(item[5], frame, "delay", 0, kMaxDelay);
  page.disposal = fieldValue(item[6], frame, "disposal", 0, 7);
  if (!item[7].is_none())
    page.transparentIndex = fieldValue(item[7], frame, "transparentIndex", 0, 255);
  return out;
}

void writeFrames(const std::string& path, const py::list& items, std::optional<int> loop,
                 const std::optional<py::bytes>& commentBytes) {
  std::vector<Pending> pending;
  pending.reserve(items.size());
  for (const py::handle item : items)
    pending.push_back(pendingFrame(item.cast<py::tuple>(), pending.size() + 1));
  pellgif::WriteOptions options;
  if (loop) options.loop = uint16_t(*loop);
  if (commentBytes) options.comment = std::string(*commentBytes);
  py::gil_scoped_release unlocked;
  std::vector<pellgif::Page> pages;
  pages.reserve(pending.size());
  for (Pending& p : pending) {
    if (p.rgba) {
      int delay = p.page.delay;
      p.page = pellgif::indexRgba(p.image);
      p.page.delay = delay;
      p.image = {};
    }
    pages.push_back(std::move(p.page));
  }
  pellgif::writeAnimation(path, pages, options);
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

}  // namespace

PYBIND11_MODULE(_pellgif, m) {
  m.doc() = "Bindings of libpellgif++; use the package pellgif.";
  py::register_exception_translator([](std::exception_ptr raised) {
    try {
      if (raised) std::rethrow_exception(raised);
    } catch (const pellgif::Error& e) {
      raiseError(e);
    }
  });
  m.attr("Error") = py::none();  // set by __init__.py
  m.def("info", &info, py::arg("path"), py::arg("tolerant") = false);
  m.def("read", &readPage, py::arg("path"), py::arg("page") = 1, py::arg("tolerant") = false,
        py::arg("max_pixels") = py::none());
  py::class_<Frames> frames(m, "Frames");
  frames.def("__iter__", [](py::object self) { return self; }).def("__next__", [](Frames& self) {
    py::object item = self.step();
    if (!item) throw py::stop_iteration();
    return item;
  });
  // Set after __next__, whose definition sets the slot to its own lookup.
  reinterpret_cast<PyTypeObject*>(frames.ptr())->tp_iternext = nextFrame;
  m.def("frames", &openFrames, py::arg("path"), py::arg("coalesce") = true,
        py::arg("tolerant") = false, py::arg("max_pixels") = py::none());
  m.def("write", &writeFrames, py::arg("path"), py::arg("frames"), py::arg("loop"),
        py::arg("comment"));
  m.def("delete_page", &deletePage, py::arg("path"), py::arg("page"));
  m.def("comment", &comment, py::arg("path"), py::arg("page") = 1);
  m.def("status_name", &pellgif::statusName, py::arg("status"));
}
