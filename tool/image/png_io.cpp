// PNG reading and writing with libpng's simplified interface, which
// converts any stored format to 8-bit RGBA and back.
//
// The tool opens libpng with dlopen at its first PNG (PELLGIF_PNG_DLOPEN):
// the commands that read and write only GIF files then start without
// loading it and zlib. Other programs built from this file link it.
#include "image/png_io.h"

#include <png.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#if PELLGIF_PNG_DLOPEN
#include <dlfcn.h>
#endif

namespace pellgif_tool {
namespace {

// The four functions of libpng used here.
struct PngApi {
  decltype(&png_image_begin_read_from_file) beginRead = nullptr;
  decltype(&png_image_finish_read) finishRead = nullptr;
  decltype(&png_image_free) free = nullptr;
  decltype(&png_image_write_to_stdio) writeToStdio = nullptr;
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
  if (!api.beginRead || !api.finishRead || !api.free || !api.writeToStdio) {
    dlclose(handle);
    return PngApi{};
  }
  return api;  // the library stays open for the life of the process
}
#else
PngApi openPng() {
  return {&png_image_begin_read_from_file, &png_image_finish_read, &png_image_free,
          &png_image_write_to_stdio};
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

bool readPng(const std::string& path, RgbaImage& out, std::string& error, uint64_t maxPixels) {
  out = RgbaImage{};
  const PngApi* png = pngApi(error);
  if (!png) return false;
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  if (!png->beginRead(&image, path.c_str())) {
    error = image.message;
    return false;
  }
  image.format = PNG_FORMAT_RGBA;
  // GIF pages hold at most 65535 x 65535 pixels.
  if (image.width == 0 || image.height == 0 || image.width > 65535 || image.height > 65535) {
    error = "the image is " + std::to_string(image.width) + "x" + std::to_string(image.height) +
            " pixels; a GIF page holds 1 to 65535 in each direction";
    png->free(&image);
    return false;
  }
  if (!pellgif::withinBudget(image.width, image.height, maxPixels)) {
    error = "the image is " + std::to_string(image.width) + "x" + std::to_string(image.height) +
            ", " + std::to_string(uint64_t(image.width) * image.height) +
            " pixels, more than the budget of " + std::to_string(maxPixels) +
            " pixels per image; --max-pixels N raises it";
    png->free(&image);
    return false;
  }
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

}  // namespace pellgif_tool
