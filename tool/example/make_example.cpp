// Writes the project's example files into the folder named on the command
// line: example.gif, a three-page animation (global colour table, looping
// block, a comment, Graphic Control Extensions with delay, disposal and
// transparency, an interlaced page with a local colour table), built byte
// by byte here so that it depends on no part of the filter; and three PNG
// frames for the create/add round trip (two with few colours, one
// true-colour gradient).
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "image/png_io.h"

namespace {

using Bytes = std::vector<uint8_t>;

void put16(Bytes& out, int value) {
  out.push_back(uint8_t(value));
  out.push_back(uint8_t(value >> 8));
}

void subBlocks(Bytes& out, const Bytes& data) {
  for (size_t at = 0; at < data.size(); at += 255) {
    size_t n = std::min<size_t>(255, data.size() - at);
    out.push_back(uint8_t(n));
    out.insert(out.end(), data.begin() + long(at), data.begin() + long(at + n));
  }
  out.push_back(0);
}

// Image data of `pixels` at minimum code size m: every pixel as a literal
// code, with a Clear code before the table would make the codes wider, so
// all codes keep m + 1 bits.
Bytes lzwLiterals(int m, const Bytes& pixels) {
  const int clear = 1 << m, end = clear + 1, width = m + 1;
  const int run = clear - 2;  // literals after a Clear before the width grows
  Bytes data;
  uint32_t buffer = 0;
  int bits = 0;
  auto emit = [&](int code) {
    buffer |= uint32_t(code) << bits;
    bits += width;
    while (bits >= 8) {
      data.push_back(uint8_t(buffer));
      buffer >>= 8;
      bits -= 8;
    }
  };
  int inRun = run;
  for (uint8_t pixel : pixels) {
    if (inRun == run) {
      emit(clear);
      inRun = 0;
    }
    emit(pixel);
    ++inRun;
  }
  emit(end);
  if (bits > 0) data.push_back(uint8_t(buffer));
  Bytes out{uint8_t(m)};
  subBlocks(out, data);
  return out;
}

void graphicControl(Bytes& out, int disposal, int delayHundredths, int transparent) {
  out.insert(out.end(), {0x21, 0xF9, 0x04});
  out.push_back(uint8_t((disposal << 2) | (transparent >= 0 ? 1 : 0)));
  put16(out, delayHundredths);
  out.push_back(uint8_t(transparent >= 0 ? transparent : 0));
  out.push_back(0);
}

void imageDescriptor(Bytes& out, int left, int top, int width, int height, uint8_t flags) {
  out.push_back(0x2C);
  put16(out, left);
  put16(out, top);
  put16(out, width);
  put16(out, height);
  out.push_back(flags);
}

Bytes exampleGif() {
  Bytes gif{'G', 'I', 'F', '8', '9', 'a'};
  put16(gif, 8);
  put16(gif, 8);
  gif.insert(gif.end(), {0x91, 0x00, 0x00});  // global table of 4 entries
  gif.insert(gif.end(), {0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x00, 0xFF});
  // NETSCAPE2.0 looping block, loop forever.
  gif.insert(gif.end(), {0x21, 0xFF, 0x0B});
  for (char c : std::string("NETSCAPE2.0")) gif.push_back(uint8_t(c));
  gif.insert(gif.end(), {0x03, 0x01, 0x00, 0x00, 0x00});
  gif.insert(gif.end(), {0x21, 0xFE});
  std::string text = "Pellgif example: three pages";
  subBlocks(gif, Bytes(text.begin(), text.end()));

  // Page 1: 8x8 checker of white and black, 0.5 s.
  Bytes page1(64);
  for (int y = 0; y < 8; ++y)
    for (int x = 0; x < 8; ++x) page1[size_t(y * 8 + x)] = uint8_t((x + y) % 2);
  graphicControl(gif, 1, 50, -1);
  imageDescriptor(gif, 0, 0, 8, 8, 0x00);
  Bytes data = lzwLiterals(2, page1);
  gif.insert(gif.end(), data.begin(), data.end());

  // Page 2: a red 4x4 square at (2, 2) with a transparent centre, restored
  // to the background afterwards.
  Bytes page2(16, 2);
  page2[5] = page2[6] = page2[9] = page2[10] = 3;
  graphicControl(gif, 2, 30, 3);
  imageDescriptor(gif, 2, 2, 4, 4, 0x00);
  data = lzwLiterals(2, page2);
  gif.insert(gif.end(), data.begin(), data.end());

  // Page 3: interlaced 8x8 bands with a local table of 4 greys.
  Bytes page3(64);
  for (int y = 0; y < 8; ++y)
    for (int x = 0; x < 8; ++x) page3[size_t(y * 8 + x)] = uint8_t(y / 2);
  graphicControl(gif, 0, 100, -1);
  imageDescriptor(gif, 0, 0, 8, 8, 0x40 | 0x80 | 0x01);
  gif.insert(gif.end(), {0x00, 0x00, 0x00, 0x55, 0x55, 0x55, 0xAA, 0xAA, 0xAA, 0xFF, 0xFF, 0xFF});
  // The file stores the rows in interlaced order: 0, 4, 2, 6, 1, 3, 5, 7.
  Bytes stored;
  for (int row : {0, 4, 2, 6, 1, 3, 5, 7})
    stored.insert(stored.end(), page3.begin() + row * 8, page3.begin() + row * 8 + 8);
  data = lzwLiterals(2, stored);
  gif.insert(gif.end(), data.begin(), data.end());
  gif.push_back(0x3B);
  return gif;
}

pellgif_tool::RgbaImage frame(int width, int height, auto colour) {
  pellgif_tool::RgbaImage image{width, height, std::vector<uint8_t>(size_t(width * height * 4))};
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      uint32_t rgba = colour(x, y);
      uint8_t* p = &image.pixels[size_t((y * width + x) * 4)];
      p[0] = uint8_t(rgba >> 24);
      p[1] = uint8_t(rgba >> 16);
      p[2] = uint8_t(rgba >> 8);
      p[3] = uint8_t(rgba);
    }
  return image;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s FOLDER\n", argv[0]);
    return 2;
  }
  const std::string folder = argv[1];
  Bytes gif = exampleGif();
  std::ofstream out(folder + "/example.gif", std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(gif.data()), std::streamsize(gif.size()));
  out.close();
  if (!out) {
    std::fprintf(stderr, "%s: cannot write %s/example.gif\n", argv[0], folder.c_str());
    return 1;
  }
  std::string error;
  // Three colours and a transparent corner, in blocks of 4 x 4 pixels.
  auto frame1 = frame(32, 32, [](int x, int y) -> uint32_t {
    x /= 4, y /= 4;
    if (x < 2 && y < 2) return 0x00000000;
    return x < 4 ? 0xFF0000FF : (y < 4 ? 0x00FF00FF : 0x0000FFFF);
  });
  // A checkerboard of 4 x 4 squares.
  auto frame2 = frame(32, 32, [](int x, int y) -> uint32_t {
    return ((x / 4) ^ (y / 4)) & 1 ? 0xFFFFFFFF : 0x202020FF;
  });
  // A gradient of 1024 colours: needs quantising.
  auto frame3 = frame(32, 32, [](int x, int y) -> uint32_t {
    return uint32_t(x * 8) << 24 | uint32_t(y * 8) << 16 | uint32_t((x + y) * 4) << 8 | 0xFF;
  });
  for (auto [name, image] : {std::pair{"frame1.png", &frame1}, std::pair{"frame2.png", &frame2},
                             std::pair{"frame3.png", &frame3}}) {
    if (!pellgif_tool::writePng(folder + "/" + name, *image, error)) {
      std::fprintf(stderr, "%s: %s: %s\n", argv[0], name, error.c_str());
      return 1;
    }
  }
  return 0;
}
