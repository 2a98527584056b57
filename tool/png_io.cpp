// PNG reading and writing with libpng's simplified interface, which
// converts any stored format to 8-bit RGBA and back.
#include "png_io.h"

#include <png.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace pellgif_tool {

bool readPng(const std::string& path, RgbaImage& out, std::string& error, uint64_t maxPixels) {
  out = RgbaImage{};
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_file(&image, path.c_str())) {
    error = image.message;
    return false;
  }
  image.format = PNG_FORMAT_RGBA;
  // GIF pages hold at most 65535 x 65535 pixels.
  if (image.width == 0 || image.height == 0 || image.width > 65535 || image.height > 65535) {
    error = "the image is " + std::to_string(image.width) + "x" + std::to_string(image.height) +
            " pixels; a GIF page holds 1 to 65535 in each direction";
    png_image_free(&image);
    return false;
  }
  if (!pellhost::withinBudget(image.width, image.height, maxPixels)) {
    error = "the image is " + std::to_string(image.width) + "x" + std::to_string(image.height) +
            ", " + std::to_string(uint64_t(image.width) * image.height) +
            " pixels, more than the budget of " + std::to_string(maxPixels) +
            " pixels per image; --max-pixels N raises it";
    png_image_free(&image);
    return false;
  }
  try {
    // In 64 bits: PNG_IMAGE_SIZE wraps at 32.
    out.pixels.resize(size_t(image.width) * size_t(image.height) * 4);
  } catch (const std::bad_alloc&) {
    error = "not enough memory for the image";
    png_image_free(&image);
    return false;
  }
  if (!png_image_finish_read(&image, nullptr, out.pixels.data(), 0, nullptr)) {
    error = image.message;
    png_image_free(&image);
    out = RgbaImage{};
    return false;
  }
  out.width = int(image.width);
  out.height = int(image.height);
  return true;
}

bool writePng(const std::string& path, const RgbaImage& rgba, std::string& error) {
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
  bool ok = png_image_write_to_stdio(&image, file, 0, rgba.pixels.data(), 0, nullptr) != 0;
  if (!ok) error = image.message;
  if (std::fclose(file) != 0 && ok) {
    error = std::strerror(errno);
    ok = false;
  }
  return ok;
}

}  // namespace pellgif_tool
