// PNG frames of the tool, read and written through libpng as 8-bit RGBA
// (red, green, blue, alpha per pixel, rows top-down). Whatever the file
// stores (palette, grey, 16 bits) is converted by libpng on reading.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "pellgif/pellgif.hpp"

namespace pellgif_tool {

using RgbaImage = pellgif::RgbaImage;

// False with a message in `error` when the file cannot be read as PNG, or
// when it holds more than `maxPixels` pixels (0: no limit), which is
// found from its header before its pixels are allocated.
bool readPng(const std::string& path, RgbaImage& out, std::string& error,
             uint64_t maxPixels = pellgif::kDefaultMaxPixels);
bool writePng(const std::string& path, const RgbaImage& image, std::string& error);

}  // namespace pellgif_tool
