// PNG frames of the tool, read and written through libpng as 8-bit RGBA
// (red, green, blue, alpha per pixel, rows top-down). Whatever the file
// stores (palette, grey, 16 bits) is converted by libpng on reading;
// encodePng writes a frame of few colours as an indexed PNG.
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
// The size of the PNG `path` from its header, with the checks readPng
// makes before it reads the pixels; false with `error`.
bool readPngSize(const std::string& path, int& width, int& height, std::string& error,
                 uint64_t maxPixels = pellgif::kDefaultMaxPixels);
bool writePng(const std::string& path, const RgbaImage& image, std::string& error);

// The PNG file of `image` in memory, in the image's own colours: indexed
// (a palette with the alpha of its entries in tRNS, the transparent ones
// first, at 1, 2, 4 or 8 bits per pixel as the count allows) when it has
// at most 256 distinct RGBA values, else 8-bit RGBA. Either way it reads
// back as exactly the RGBA pixels given. Safe to call from several
// threads at once. False with a message in `error`.
bool encodePng(const RgbaImage& image, std::vector<uint8_t>& out, std::string& error);

}  // namespace pellgif_tool
