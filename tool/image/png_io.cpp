// PNG reading and writing with libpng's simplified interface, which
// converts any stored format to 8-bit RGBA and back.
//
// The tool opens libpng with dlopen at its first PNG (PELLGIF_PNG_DLOPEN):
// the commands that read and write only GIF files then start without
// loading it and zlib. Other programs built from this file link it.
#include "image/png_io.h"

#include <png.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <memory>

#include "image/colour_table.h"

#if PELLGIF_PNG_DLOPEN
#include <dlfcn.h>
#endif

namespace pellgif_tool {
namespace {

// The five functions of libpng used here.
struct PngApi {
  decltype(&png_image_begin_read_from_file) beginRead = nullptr;
  decltype(&png_image_finish_read) finishRead = nullptr;
  decltype(&png_image_free) free = nullptr;
  decltype(&png_image_write_to_stdio) writeToStdio = nullptr;
  decltype(&png_image_write_to_memory) writeToMemory = nullptr;
};

#if PELLGIF_PNG_DLOPEN
#define PELLGIF_STRING2(x) #x
#define PELLGIF_STRING(x) PELLGIF_STRING2(x)
PngApi openPng() {
  void* handle = dlopen(
      "libpng" PELLGIF_STRING(PNG_LIBPNG_VER_DLLNUM) ".so." PELLGIF_STRING(PNG_LIBPNG_VER_SONUM),
      RTLD_NOW | RTLD_LOCAL);
  if (!handle) handle = dlopen(PELLGIF_PNG_PATH, RTLD_NOW | RTLD_LOCAL);
  PngApi api;
  if (!handle) return api;
  api.beginRead =
      reinterpret_cast<decltype(api.beginRead)>(dlsym(handle, "png_image_begin_read_from_file"));
  api.finishRead =
      reinterpret_cast<decltype(api.finishRead)>(dlsym(handle, "png_image_finish_read"));
  api.free = reinterpret_cast<decltype(api.free)>(dlsym(handle, "png_image_free"));
  api.writeToStdio =
      reinterpret_cast<decltype(api.writeToStdio)>(dlsym(handle, "png_image_write_to_stdio"));
  api.writeToMemory =
      reinterpret_cast<decltype(api.writeToMemory)>(dlsym(handle, "png_image_write_to_memory"));
  if (!api.beginRead || !api.finishRead || !api.free || !api.writeToStdio || !api.writeToMemory) {
    dlclose(handle);
    return PngApi{};
  }
  return api;  // the library stays open for the life of the process
}
#else
PngApi openPng() {
  return {&png_image_begin_read_from_file, &png_image_finish_read, &png_image_free,
          &png_image_write_to_stdio, &png_image_write_to_memory};
}
#endif

// libpng's functions, or null when it cannot be opened; opened once, by
// whichever thread asks first.
const PngApi* pngApi(std::string& error) {
  static const PngApi api = openPng();
  if (api.beginRead) return &api;
  error = "libpng cannot be loaded, so PNG files cannot be read or written";
  return nullptr;
}

}  // namespace

namespace {

// Opens the PNG `path` and checks its size against what a GIF page holds
// and the budget; false with `error` (and `image` released).
bool beginPng(const PngApi& png, const std::string& path, png_image& image, std::string& error,
              uint64_t maxPixels) {
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  if (!png.beginRead(&image, path.c_str())) {
    error = image.message;
    return false;
  }
  image.format = PNG_FORMAT_RGBA;
  // GIF pages hold at most 65535 x 65535 pixels.
  if (image.width == 0 || image.height == 0 || image.width > 65535 || image.height > 65535) {
    error = "the image is " + std::to_string(image.width) + "x" + std::to_string(image.height) +
            " pixels; a GIF page holds 1 to 65535 in each direction";
    png.free(&image);
    return false;
  }
  if (!pellgif::withinBudget(image.width, image.height, maxPixels)) {
    error = "the image is " + std::to_string(image.width) + "x" + std::to_string(image.height) +
            ", " + std::to_string(uint64_t(image.width) * image.height) +
            " pixels, more than the budget of " + std::to_string(maxPixels) +
            " pixels per image; --max-pixels N raises it";
    png.free(&image);
    return false;
  }
  return true;
}

}  // namespace

bool readPngSize(const std::string& path, int& width, int& height, std::string& error,
                 uint64_t maxPixels) {
  const PngApi* png = pngApi(error);
  if (!png) return false;
  png_image image;
  if (!beginPng(*png, path, image, error, maxPixels)) return false;
  width = int(image.width);
  height = int(image.height);
  png->free(&image);
  return true;
}

bool readPng(const std::string& path, RgbaImage& out, std::string& error, uint64_t maxPixels) {
  out = RgbaImage{};
  const PngApi* png = pngApi(error);
  if (!png) return false;
  png_image image;
  if (!beginPng(*png, path, image, error, maxPixels)) return false;
  try {
    // In 64 bits: PNG_IMAGE_SIZE wraps at 32.
    out.pixels.resize(size_t(image.width) * size_t(image.height) * 4);
  } catch (const std::bad_alloc&) {
    error = "not enough memory for the image";
    png->free(&image);
    return false;
  }
  if (!png->finishRead(&image, nullptr, out.pixels.data(), 0, nullptr)) {
    error = image.message;
    png->free(&image);
    out = RgbaImage{};
    return false;
  }
  out.width = int(image.width);
  out.height = int(image.height);
  return true;
}

bool writePng(const std::string& path, const RgbaImage& rgba, std::string& error) {
  const PngApi* png = pngApi(error);
  if (!png) return false;
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  image.width = png_uint_32(rgba.width);
  image.height = png_uint_32(rgba.height);
  image.format = PNG_FORMAT_RGBA;
  // The file is opened here rather than by libpng, which removes the path
  // it wrote to when writing fails: a device or pipe named by `path` must
  // never be unlinked, and the caller decides what a failure leaves.
  FILE* file = std::fopen(path.c_str(), "wb");
  if (!file) {
    error = std::strerror(errno);
    return false;
  }
  bool ok = png->writeToStdio(&image, file, 0, rgba.pixels.data(), 0, nullptr) != 0;
  if (!ok) error = image.message;
  if (std::fclose(file) != 0 && ok) {
    error = std::strerror(errno);
    ok = false;
  }
  return ok;
}

namespace {

// The image's pixels as indices into `palette` (RGBA, 4 bytes each), the
// entries that are not opaque first; false when it has more than 256
// colours.
bool indexColours(const RgbaImage& image, std::vector<uint8_t>& indices,
                  std::vector<uint8_t>& palette) {
  const size_t pixels = size_t(image.width) * size_t(image.height);
  auto table = std::make_unique<ColourTable>();
  indices.resize(pixels);
  const uint8_t* p = image.pixels.data();
  for (size_t i = 0; i < pixels; ++i, p += 4) {
    uint32_t rgba;
    std::memcpy(&rgba, p, 4);
    const int index = table->find(rgba);
    if (index < 0) return false;
    indices[i] = uint8_t(index);
  }
  // tRNS holds the alpha of the entries up to the last that is not
  // opaque: those go first.
  const int count = table->count();
  uint8_t order[256];
  int placed = 0;
  for (int pass = 0; pass < 2; ++pass)
    for (int i = 0; i < count; ++i) {
      uint8_t bytes[4];
      const uint32_t colour = table->key(i);
      std::memcpy(bytes, &colour, 4);
      const bool opaque = bytes[3] == 0xFF;
      if (opaque == (pass == 1)) order[i] = uint8_t(placed++);
    }
  palette.assign(size_t(count) * 4, 0);
  bool moved = false;
  for (int i = 0; i < count; ++i) {
    const uint32_t rgba = table->key(i);
    std::memcpy(&palette[size_t(order[i]) * 4], &rgba, 4);
    moved = moved || order[i] != i;
  }
  if (moved)
    for (uint8_t& index : indices) index = order[index];
  return true;
}

}  // namespace

bool encodePng(const RgbaImage& rgba, std::vector<uint8_t>& out, std::string& error) {
  out.clear();
  const PngApi* png = pngApi(error);
  if (!png) return false;
  if (rgba.width < 1 || rgba.height < 1 ||
      rgba.pixels.size() != size_t(rgba.width) * size_t(rgba.height) * 4) {
    error = "the image has no pixels";
    return false;
  }
  try {
    png_image image;
    std::memset(&image, 0, sizeof image);
    image.version = PNG_IMAGE_VERSION;
    image.width = png_uint_32(rgba.width);
    image.height = png_uint_32(rgba.height);
    std::vector<uint8_t> indices, palette;
    const bool indexed = indexColours(rgba, indices, palette);
    const void* rows = rgba.pixels.data();
    const void* colormap = nullptr;
    size_t raw = rgba.pixels.size();
    if (indexed) {
      image.format = PNG_FORMAT_RGBA_COLORMAP;
      image.colormap_entries = png_uint_32(palette.size() / 4);
      rows = indices.data();
      colormap = palette.data();
      raw = indices.size();
    } else {
      image.format = PNG_FORMAT_RGBA;
      indices = {};
    }
    // Room for what deflate makes of the rows at worst, and the chunks;
    // a second call gets the room the first said it needs.
    png_alloc_size_t size = raw + raw / 8 + size_t(rgba.height) + 4096;
    for (int attempt = 0; attempt < 2; ++attempt) {
      out.resize(size);
      png_alloc_size_t room = size;
      if (png->writeToMemory(&image, out.data(), &room, 0, rows, 0, colormap)) {
        out.resize(room);
        return true;
      }
      if (room == size) break;  // a failure of its own, not of room
      size = room;
      std::memset(&image.opaque, 0, sizeof image.opaque);
      image.warning_or_error = 0;
    }
    error = image.message[0] ? image.message : "libpng could not write the image";
    png->free(&image);
  } catch (const std::bad_alloc&) {
    error = "not enough memory for the image";
  }
  out.clear();
  return false;
}

}  // namespace pellgif_tool
