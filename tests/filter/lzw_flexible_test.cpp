// The flexible LZW encoder: its streams read back by giflib and by the
// filter's own decoder to the very indices, on images of every kind and
// depth, in both row orders; the choices it makes (shorter strings, Clear
// codes, going on with a full table) checked against the pixels by a
// decoder's own reading of the codes, and shown to matter by spoiling
// them; fltSave with and without the flag; and the lossy indices.
#include "encoder/lzw_flexible.h"

#include <gif_lib.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "encoder/lzw_encoder.h"
#include "encoder/lzw_lossy.h"
#include "gif.h"
#include "gif_builder.h"
#include "pellgif/pellgif.hpp"
#include "test_util.h"

namespace pellgif::test {
namespace {

// ---- images ------------------------------------------------------------------

using Pixels = std::vector<uint8_t>;

struct Image {
  int width, height;
  Pixels pixels;  // top-down
};

enum class Kind { Random, Photo, Flat, OneBit };

const char* kindName(Kind k) {
  switch (k) {
    case Kind::Random:
      return "random";
    case Kind::Photo:
      return "photo";
    case Kind::Flat:
      return "flat";
    case Kind::OneBit:
      return "1-bit";
  }
  return "?";
}

// Images of each kind at depth m: random noise, smooth gradients with
// noise (photo-like), flat areas with edges, and 0s and 1s in stripes.
Image makeImage(Kind kind, int m, int width, int height, uint32_t seed) {
  std::mt19937 rng(seed);
  Image image{width, height, Pixels(size_t(width) * size_t(height))};
  const int values = 1 << m;
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      int v = 0;
      switch (kind) {
        case Kind::Random:
          v = int(rng() % uint32_t(values));
          break;
        case Kind::Photo:
          v = ((x * 3 + y * 2) / 7 + int(rng() % 3)) % values;
          break;
        case Kind::Flat:
          v = ((x / 37) * 5 + (y / 23) * 3 + ((x + y) % 97 == 0)) % values;
          break;
        case Kind::OneBit:
          v = ((x / (1 + y % 5)) + (rng() % 16 == 0)) & 1;
          break;
      }
      image.pixels[size_t(y) * size_t(width) + size_t(x)] = uint8_t(v);
    }
  return image;
}

// The rows of an image in interlaced order.
Pixels interlacedOrder(const Image& image) {
  Pixels out;
  const int starts[4] = {0, 4, 2, 1}, steps[4] = {8, 8, 4, 2};
  for (int pass = 0; pass < 4; ++pass)
    for (int y = starts[pass]; y < image.height; y += steps[pass])
      out.insert(out.end(), image.pixels.begin() + long(y) * image.width,
                 image.pixels.begin() + long(y + 1) * image.width);
  return out;
}

// ---- encoding, and the codes it wrote --------------------------------------

struct Traced {
  int32_t code;
  int64_t first;
  int32_t length;
};

struct Encoded {
  int64_t result = 0;
  Bytes data;  // framed sub-blocks, no terminator
  std::vector<Traced> codes;
};

bool collect(void* context, const uint8_t* bytes, uint32_t length) {
  auto& out = *static_cast<Bytes*>(context);
  out.insert(out.end(), bytes, bytes + length);
  return true;
}

void traceCode(void* context, int32_t code, int64_t first, int32_t length) {
  static_cast<std::vector<Traced>*>(context)->push_back({code, first, length});
}

Encoded flexibleEncode(const Pixels& pixels, int m, LzwFlexible* state = nullptr) {
  std::unique_ptr<LzwFlexible> own;
  if (!state) {
    own = std::make_unique<LzwFlexible>();
    state = own.get();
  }
  Encoded e;
  state->trace = {traceCode, &e.codes};
  e.result = lzwFlexibleEncode(state, pixels.data(), pixels.size(), m, {collect, &e.data});
  state->trace = {};
  return e;
}

// The data sub-blocks' bytes, unframed.
Bytes unframe(const Bytes& framed) {
  Bytes out;
  for (size_t at = 0; at < framed.size();) {
    const size_t n = framed[at];
    out.insert(out.end(), framed.begin() + long(at + 1), framed.begin() + long(at + 1 + n));
    at += n + 1;
  }
  return out;
}

// A whole GIF of one image whose data is `framed` (sub-blocks).
Bytes gifOf(int width, int height, int m, const Bytes& framed, bool interlaced) {
  return GifBuilder()
      .header()
      .screen(uint16_t(width), uint16_t(height), uint8_t(0x80 | (m - 1)))
      .colorTable(m)
      .image(0, 0, uint16_t(width), uint16_t(height), interlaced ? 0x40 : 0)
      .byte(uint8_t(m))
      .raw(framed)
      .byte(0)
      .trailer()
      .bytes();
}

// giflib's reading of the image's indices (top-down), empty when it fails.
struct MemoryGif {
  const Bytes* bytes;
  size_t at = 0;
};

int readMemory(GifFileType* gif, GifByteType* to, int n) {
  auto& m = *static_cast<MemoryGif*>(gif->UserData);
  const size_t take = std::min(size_t(n), m.bytes->size() - m.at);
  std::memcpy(to, m.bytes->data() + m.at, take);
  m.at += take;
  return int(take);
}

Pixels giflibIndices(const Bytes& gif) {
  MemoryGif memory{&gif};
  int error = 0;
  GifFileType* g = DGifOpen(&memory, readMemory, &error);
  if (!g) return {};
  Pixels out;
  if (DGifSlurp(g) == GIF_OK && g->ImageCount == 1) {
    const SavedImage& image = g->SavedImages[0];
    out.assign(image.RasterBits,
               image.RasterBits + size_t(image.ImageDesc.Width) * size_t(image.ImageDesc.Height));
  }
  DGifCloseFile(g, &error);
  return out;
}

// The filter's own reading of the file's first page.
Pixels filterIndices(const Bytes& gif) {
  TempFile file(gif);
  try {
    return pellgif::readPage(file.path(), 1).indices;
  } catch (const std::exception&) {
    return {};
  }
}

// A decoder's reading of the codes: checks every width and every string
// against the pixels as the trace says it covers them, and what the
// stream decodes to. `codes` are (code, first, length) as traced.
struct CodeCheck {
  Pixels decoded;
  std::string failure;  // empty when every code decodes to its pixels
  int clears = 0;       // after the first
  int codesAtFullTable = 0;
  int shorterStrings = 0;  // codes that define a string the table held
  // The most pixels by which a string fell short of the longest string
  // the encoder's table held where it starts.
  int64_t mostShortOfLongest = 0;
};

CodeCheck checkCodes(const std::vector<Traced>& codes, const Pixels& pixels, int m) {
  CodeCheck c;
  const int clear = 1 << m, end = clear + 1;
  std::vector<Pixels> table;
  std::map<std::string, int> known;  // the strings defined, as bytes
  const auto key = [](const Pixels& p) { return std::string(p.begin(), p.end()); };
  auto resetTable = [&] {
    table.assign(size_t(clear + 2), {});
    known.clear();
    for (int i = 0; i < clear; ++i) {
      table[size_t(i)] = {uint8_t(i)};
      known[std::string(1, char(i))] = i;
    }
  };
  resetTable();
  int previous = -1;
  int64_t at = 0;
  for (size_t n = 0; n < codes.size(); ++n) {
    const Traced& t = codes[n];
    if (t.code == clear) {
      if (n > 0) ++c.clears;
      resetTable();
      previous = -1;
      continue;
    }
    if (t.code == end) break;
    if (t.first != at) {
      c.failure = "code " + std::to_string(n) + " starts at " + std::to_string(t.first) +
                  ", not at " + std::to_string(at);
      return c;
    }
    Pixels s;
    if (t.code < int(table.size()))
      s = table[size_t(t.code)];
    else if (t.code == int(table.size()) && previous >= 0) {
      s = table[size_t(previous)];
      s.push_back(s[0]);
    } else {
      c.failure = "code " + std::to_string(n) + " is not defined";
      return c;
    }
    if (table.size() >= 4096) ++c.codesAtFullTable;
    if (t.code == 4095 && table.size() >= 4096) {
      // The encoder keeps code 4095 out of its table (see lzw_flexible.h).
      c.failure = "code 4095 sent on a full table";
      return c;
    }
    if (previous >= 0 && table.size() < 4096) {
      Pixels added = table[size_t(previous)];
      added.push_back(s[0]);
      if (known.count(key(added)))
        ++c.shorterStrings;
      else
        known[key(added)] = int(table.size());
      table.push_back(added);
    }
    if (int64_t(s.size()) != t.length || at + t.length > int64_t(pixels.size()) ||
        !std::equal(s.begin(), s.end(), pixels.begin() + long(at))) {
      c.failure = "code " + std::to_string(n) + " does not cover its pixels";
      return c;
    }
    // The longest string the encoder could have taken here (its table
    // never holds code 4095).
    int64_t longest = 1;
    std::string run(1, char(pixels[size_t(at)]));
    while (at + longest < int64_t(pixels.size())) {
      run.push_back(char(pixels[size_t(at + longest)]));
      const auto found = known.find(run);
      if (found == known.end() || found->second == 4095) break;
      ++longest;
    }
    c.mostShortOfLongest = std::max(c.mostShortOfLongest, longest - t.length);
    c.decoded.insert(c.decoded.end(), s.begin(), s.end());
    at += t.length;
    previous = t.code;
  }
  return c;
}

// ---- read back by every decoder ----------------------------------------------

TEST(LzwFlexible, EveryDecoderReadsTheIndicesAtEveryDepthAndRowOrder) {
  auto state = std::make_unique<LzwFlexible>();  // one record for every image, as a save keeps it
  for (Kind kind : {Kind::Random, Kind::Photo, Kind::Flat, Kind::OneBit})
    for (int bits = 1; bits <= 8; ++bits)
      for (bool interlaced : {false, true}) {
        if (kind == Kind::OneBit && bits > 1) continue;
        const int m = std::max(bits, 2);
        SCOPED_TRACE(std::string(kindName(kind)) + " depth " + std::to_string(bits) +
                     (interlaced ? " interlaced" : ""));
        // Large enough to fill the table (and go on with it full) at 8 bits.
        const Image image = makeImage(kind, bits, 203, 157, uint32_t(bits * 31 + int(kind)));
        const Pixels order = interlaced ? interlacedOrder(image) : image.pixels;
        const Encoded e = flexibleEncode(order, m, state.get());
        ASSERT_EQ(e.result, int64_t(e.data.size()));
        const CodeCheck check = checkCodes(e.codes, order, m);
        EXPECT_EQ(check.failure, "");
        EXPECT_EQ(check.decoded, order);
        // The trace is the stream: the same codes packed at a decoder's widths.
        std::vector<int> codes;
        for (const Traced& t : e.codes) codes.push_back(t.code);
        EXPECT_EQ(packLzwCodes(m, codes), unframe(e.data));
        const Bytes gif = gifOf(image.width, image.height, m, e.data, interlaced);
        EXPECT_EQ(giflibIndices(gif), image.pixels);
        EXPECT_EQ(filterIndices(gif), image.pixels);
      }
}

// The images of a file as giflib reads them: indices (cut to the code
// size the file's table allows, as a save cuts them) and code size.
struct GiflibImage {
  int width, height, minCodeSize;
  Pixels indices;
};

struct GiflibImages {
  std::vector<GiflibImage> images;
  explicit GiflibImages(const std::filesystem::path& path) {
    int error = 0;
    GifFileType* g = DGifOpenFileName(path.c_str(), &error);
    if (!g) return;
    if (DGifSlurp(g) == GIF_OK) {
      for (int i = 0; i < g->ImageCount; ++i) {
        const SavedImage& s = g->SavedImages[i];
        const ColorMapObject* map = s.ImageDesc.ColorMap ? s.ImageDesc.ColorMap : g->SColorMap;
        GiflibImage image{
            s.ImageDesc.Width, s.ImageDesc.Height, std::max(2, map ? map->BitsPerPixel : 8), {}};
        const uint64_t n = uint64_t(image.width) * uint64_t(image.height);
        if (n == 0 || n > 4000000 || !s.RasterBits) continue;
        image.indices.assign(s.RasterBits, s.RasterBits + n);
        for (uint8_t& v : image.indices) v &= uint8_t((1 << image.minCodeSize) - 1);
        images.push_back(std::move(image));
      }
    }
    DGifCloseFile(g, &error);
  }
};

// Pillow's and ImageMagick's readings of a file's first image, as indices
// (Pillow) and as RGB (ImageMagick); empty when the program is missing or
// fails.
std::string runCapture(const std::string& command) {
  std::string out;
  if (FILE* pipe = popen(command.c_str(), "r")) {
    char buffer[65536];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
    if (pclose(pipe) != 0) out.clear();
  }
  return out;
}

Pixels pillowIndices(const std::filesystem::path& path) {
  const std::string out = runCapture(
      "/usr/bin/python3 -c \"import sys; from PIL import Image; "
      "sys.stdout.buffer.write(Image.open(sys.argv[1]).tobytes())\" '" +
      path.string() + "' 2>/dev/null");
  return Pixels(out.begin(), out.end());
}

Bytes imageMagickRgb(const std::filesystem::path& path) {
  const std::string out =
      runCapture("/usr/bin/convert-im6.q16 '" + path.string() + "[0]' -depth 8 rgb:- 2>/dev/null");
  return Bytes(out.begin(), out.end());
}

// The colours of the builder's table (colorTable(bits)) for the indices.
Bytes builderRgb(const Pixels& indices) {
  Bytes rgb;
  for (uint8_t i : indices)
    rgb.insert(rgb.end(), {uint8_t(i * 37), uint8_t(i * 91), uint8_t(i * 151)});
  return rgb;
}

TEST(LzwFlexible, PillowAndImageMagickReadTheFullTableAndTheClears) {
  const bool pillow = !runCapture("/usr/bin/python3 -c 'import PIL' && echo y").empty();
  const bool magick = std::filesystem::exists("/usr/bin/convert-im6.q16");
  if (!pillow && !magick) GTEST_SKIP() << "neither Pillow nor ImageMagick is installed";
  int codesAtFullTable = 0;
  for (Kind kind : {Kind::Random, Kind::Photo, Kind::OneBit}) {
    SCOPED_TRACE(kindName(kind));
    const int bits = kind == Kind::OneBit ? 1 : 8, m = std::max(bits, 2);
    const Image image = makeImage(kind, bits, 301, 211, 7);
    const Encoded e = flexibleEncode(image.pixels, m);
    const CodeCheck check = checkCodes(e.codes, image.pixels, m);
    ASSERT_EQ(check.failure, "");
    codesAtFullTable += check.codesAtFullTable;
    TempFile file(gifOf(image.width, image.height, m, e.data, false));
    if (pillow) {
      EXPECT_EQ(pillowIndices(file.path()), image.pixels);
    }
    if (magick) {
      EXPECT_EQ(imageMagickRgb(file.path()), builderRgb(image.pixels));
    }
  }
  EXPECT_GT(codesAtFullTable, 0);  // streams that go on with a full table were read
}

// Every image of every corpus file giflib reads: its indices encoded by
// the flexible encoder and read back by giflib to the same indices.
TEST(LzwFlexible, CorpusImagesReadBackByGiflib) {
  const auto files = corpusFiles();
  if (files.empty()) GTEST_SKIP() << "corpus not present";
  auto state = std::make_unique<LzwFlexible>();
  int images = 0;
  for (const auto& path : files) {
    GiflibImages original(path);
    for (const GiflibImage& image : original.images) {
      SCOPED_TRACE(path.string() + " image " + std::to_string(images));
      const Encoded e = flexibleEncode(image.indices, image.minCodeSize, state.get());
      ASSERT_GT(e.result, 0);
      EXPECT_EQ(giflibIndices(gifOf(image.width, image.height, image.minCodeSize, e.data, false)),
                image.indices);
      ++images;
    }
  }
  EXPECT_GT(images, 0);
}

// ---- the choices, and what spoiling each one does --------------------------

// An image of two halves the table cannot share: noise of values 0..127,
// then noise of values 128..255. A table built on the first half is of no
// use on the second.
Image twoHalves() {
  Image image = makeImage(Kind::Random, 7, 256, 160, 3);
  for (size_t n = image.pixels.size() / 2; n < image.pixels.size(); ++n) image.pixels[n] |= 0x80;
  return image;
}

std::vector<int> codesOf(const std::vector<Traced>& traced) {
  std::vector<int> codes;
  for (const Traced& t : traced) codes.push_back(t.code);
  return codes;
}

Bytes gifOfCodes(const Image& image, int m, const std::vector<int>& codes) {
  return GifBuilder()
      .header()
      .screen(uint16_t(image.width), uint16_t(image.height), uint8_t(0x80 | (m - 1)))
      .colorTable(m)
      .image(0, 0, uint16_t(image.width), uint16_t(image.height))
      .lzwCodes(m, codes)
      .trailer()
      .bytes();
}

// Code 4095 sent on a full table, several codes after it was defined:
// the filter and giflib read the string it was defined as. (The encoder
// does not send it all the same; see lzw_flexible.h.)
TEST(LzwFlexible, Code4095OnAFullTableReadsAsDefined) {
  const int m = 2, clear = 4;
  std::vector<int> codes = {clear};
  Pixels roots;
  // Roots 0, 1, 2, 0, 1, 2, ...: code 4095 is defined while the 4090th
  // root after the first is read, as that root's predecessor and itself;
  // a few roots more go on with the full table.
  for (int k = 0; k <= 4094; ++k) {
    codes.push_back(k % 3);
    roots.push_back(uint8_t(k % 3));
  }
  codes.push_back(4095);  // on the full table: roots 4089 and 4090, 0 then 1
  codes.push_back(clear + 1);
  Pixels expected = roots;
  expected.insert(expected.end(), {uint8_t(4089 % 3), uint8_t(4090 % 3)});
  Image image{int(expected.size()), 1, expected};
  const Bytes gif = gifOfCodes(image, m, codes);
  EXPECT_EQ(filterIndices(gif), expected);
  EXPECT_EQ(giflibIndices(gif), expected);
}

TEST(LzwFlexible, EachChoiceIsMadeAndSpoilingItLosesPixels) {
  const int m = 8;
  struct Case {
    const char* name;
    Image image;
  };
  const Case cases[] = {
      {"photo", makeImage(Kind::Photo, 8, 240, 200, 5)},
      {"two halves", twoHalves()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Encoded e = flexibleEncode(c.image.pixels, m);
    const CodeCheck check = checkCodes(e.codes, c.image.pixels, m);
    ASSERT_EQ(check.failure, "");
    EXPECT_GT(check.shorterStrings + check.codesAtFullTable, 0);
    std::vector<int> codes = codesOf(e.codes);
    ASSERT_EQ(giflibIndices(gifOfCodes(c.image, m, codes)), c.image.pixels);

    // A Clear where the encoder sent none: the code after it names a
    // string of the table the decoder has just dropped.
    size_t at = codes.size() / 2;
    while (at < codes.size() && codes[at] < (1 << m) + 2) ++at;
    ASSERT_LT(at, codes.size());
    std::vector<int> clearAdded = codes;
    clearAdded.insert(clearAdded.begin() + long(at), 1 << m);
    EXPECT_NE(giflibIndices(gifOfCodes(c.image, m, clearAdded)), c.image.pixels);
    EXPECT_NE(filterIndices(gifOfCodes(c.image, m, clearAdded)), c.image.pixels);

    // Each Clear the encoder sent, left out: the decoder goes on with the
    // old table.
    for (size_t n = 1; n < codes.size(); ++n) {
      if (codes[n] != (1 << m)) continue;
      std::vector<int> clearDropped = codes;
      clearDropped.erase(clearDropped.begin() + long(n));
      EXPECT_NE(giflibIndices(gifOfCodes(c.image, m, clearDropped)), c.image.pixels);
    }

    // A shorter string taken but the parse going on as if the longer one
    // had been: a pixel is skipped. Found by the trace: a code followed by
    // one that starts past its end.
    std::vector<Traced> skipped = e.codes;
    bool spoiled = false;
    for (size_t n = 1; n + 1 < skipped.size() && !spoiled; ++n)
      if (skipped[n].length >= 2 && skipped[n].code >= (1 << m) + 2) {
        ++skipped[n + 1].first;  // the next code's pixels begin one later
        spoiled = true;
      }
    ASSERT_TRUE(spoiled);
    EXPECT_NE(checkCodes(skipped, c.image.pixels, m).failure, "");
  }
  // The image of two halves takes a Clear after its table filled: the
  // fresh table wins the trial on the second half.
  const Encoded halves = flexibleEncode(cases[1].image.pixels, m);
  EXPECT_GT(checkCodes(halves.codes, cases[1].image.pixels, m).clears, 0);
}

TEST(LzwFlexible, ShorterThanThePlainEncoderAndMeasuredExactly) {
  auto state = std::make_unique<LzwFlexible>();
  auto plain = std::make_unique<LzwMeasure>();
  int64_t plainTotal = 0, flexibleTotal = 0;
  for (Kind kind : {Kind::Random, Kind::Photo, Kind::Flat, Kind::OneBit}) {
    SCOPED_TRACE(kindName(kind));
    const int bits = kind == Kind::OneBit ? 1 : kind == Kind::Random ? 4 : 8, m = std::max(bits, 2);
    const Image image = makeImage(kind, bits, 320, 240, 11);
    const int64_t measured =
        lzwMeasureImageFlexible(state.get(), image.pixels.data(), image.width, image.height, m);
    const Encoded e = flexibleEncode(image.pixels, m, state.get());
    // Every sub-block but the last holds 254 bytes.
    for (size_t at = 0; at < e.data.size(); at += size_t(e.data[at]) + 1)
      if (at + 255 < e.data.size()) {
        EXPECT_EQ(e.data[at], 254);
      }
    const int64_t plainBytes =
        lzwMeasureImage(plain.get(), image.pixels.data(), image.width, image.height, m);
    // The fewer of the two streams' bytes, as a flexible save writes.
    EXPECT_EQ(measured, std::min(int64_t(e.data.size()), plainBytes));
    plainTotal += plainBytes;
    flexibleTotal += measured;
  }
  EXPECT_LT(flexibleTotal, plainTotal);
  // Sizes the measure refuses, and an image without pixels (Clear, End).
  const uint8_t pixel = 0;
  EXPECT_EQ(lzwMeasureImageFlexible(state.get(), &pixel, 1, 1, 1), -1);
  EXPECT_EQ(lzwMeasureImageFlexible(state.get(), &pixel, 1, 1, 9), -1);
  EXPECT_EQ(lzwMeasureImageFlexible(state.get(), &pixel, 65536, 1, 8), -1);
  EXPECT_EQ(lzwMeasureImageFlexible(state.get(), &pixel, 0, 5, 2), 2);
  EXPECT_EQ(lzwMeasureImageFlexible(state.get(), &pixel, 1, 1, 2),
            3);  // 0x84 0x01 with its length byte
  // Indices beyond 2^m are cut to their low m bits, as a save cuts them.
  const Pixels high = {4, 5, 6, 7}, low = {0, 1, 2, 3};
  EXPECT_EQ(flexibleEncode(high, 2).data, flexibleEncode(low, 2).data);
}

// Each string is the longest the table holds, or at most `lookahead`
// pixels shorter where the one after it then covers more: a parse that
// misses a string its table holds, or a lookahead that goes further than
// it may, shows here while the stream still decodes.
TEST(LzwFlexible, StringsAreAtMostTheLookaheadShorterThanTheLongest) {
  auto state = std::make_unique<LzwFlexible>();
  struct Case {
    const char* name;
    Image image;
  };
  const Case cases[] = {
      {"photo", makeImage(Kind::Photo, 8, 203, 157, 9)},
      {"flat", makeImage(Kind::Flat, 8, 203, 157, 9)},
      {"1-bit", makeImage(Kind::OneBit, 1, 203, 157, 9)},
      {"runs of one index", Image{64, 64, Pixels(64 * 64, 3)}},
      {"two halves", twoHalves()},
  };
  for (const Case& c : cases)
    for (int lookahead : {-1, 1, 2}) {
      SCOPED_TRACE(std::string(c.name) + ", lookahead " + std::to_string(lookahead));
      const int m = 8;
      state->lookahead = lookahead;
      const Encoded e = flexibleEncode(c.image.pixels, m, state.get());
      const CodeCheck check = checkCodes(e.codes, c.image.pixels, m);
      ASSERT_EQ(check.failure, "");
      EXPECT_EQ(check.decoded, c.image.pixels);
      EXPECT_LE(check.mostShortOfLongest, std::max(lookahead, 0));
    }
}

TEST(LzwFlexible, SinkThatFailsEndsTheImage) {
  auto state = std::make_unique<LzwFlexible>();
  const Image image = makeImage(Kind::Random, 8, 200, 200, 1);
  int calls = 0;
  const LzwSink failing{[](void* context, const uint8_t*, uint32_t) {
                          ++*static_cast<int*>(context);
                          return false;
                        },
                        &calls};
  EXPECT_EQ(lzwFlexibleEncode(state.get(), image.pixels.data(), image.pixels.size(), 8, failing),
            -2);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(lzwFlexibleEncode(nullptr, image.pixels.data(), 4, 8, failing), -1);
}

// ---- fltSave with and without the flag ---------------------------------------

struct Host {
  Image image;
  int bits = 8;
  int rowOrder = KERN_ROWS_TOP_DOWN;
  int failAt = -1;  // the nth saveGetRow call returns 0
  int calls = 0;
  BitmapRecord converted{};
  PaletteInfo palette{};
};

int32_t hostBegin(BitmapRecord* bitmap, BitmapRecord** converted, int32_t bits, uint32_t*, int32_t,
                  int32_t, uintptr_t param, uintptr_t, PaletteInfo** palette) {
  Host& h = *reinterpret_cast<Host*>(param);
  h.converted = BitmapRecord{};
  h.converted.width = bitmap->width;
  h.converted.height = bitmap->height;
  h.converted.bitsPerPixel = bits;
  h.converted.bytesPerLine =
      bitmap->width;  // rows handed over at 8 bits, as kernConvertRow leaves them
  h.palette = PaletteInfo{};
  for (int i = 0; i < 256; ++i)
    h.palette.palette[i] = {uint8_t(i * 151), uint8_t(i * 91), uint8_t(i * 37), 0};
  h.palette.colorCount = 1 << bits;
  *converted = &h.converted;
  *palette = &h.palette;
  return 1;
}

int32_t hostRow(BitmapRecord*, BitmapRecord* converted, uint8_t* row, int32_t index, int32_t,
                uint32_t, uintptr_t param, uintptr_t, PaletteInfo*) {
  Host& h = *reinterpret_cast<Host*>(param);
  if (h.calls++ == h.failAt) return 0;
  // Packed MSB-first at the converted depth, as a host hands rows over.
  const int bits = converted->bitsPerPixel, w = h.image.width;
  std::memset(row, 0, size_t(w));
  for (int x = 0; x < w; ++x) {
    const int v = h.image.pixels[size_t(index) * size_t(w) + size_t(x)];
    const int bit = x * bits;
    row[bit / 8] |= uint8_t(v << (8 - bits - bit % 8));
  }
  return 1;
}

int32_t hostEnd(BitmapRecord*, BitmapRecord**, uint32_t*, int32_t, PaletteInfo**) { return 1; }

int32_t saveWith(Host& h, const TempFile& file, uint32_t optionFlags, uint32_t saveFlags = 0,
                 FileContext* context = nullptr) {
  BitmapRecord bitmap{};
  bitmap.width = h.image.width;
  bitmap.height = h.image.height;
  bitmap.bitsPerPixel = 8;
  bitmap.bytesPerLine = h.image.width;
  bitmap.rowOrder = h.rowOrder;
  FileOptions options{};
  options.flags = optionFlags;
  SaveRequest request{};
  request.fileName = file.name();
  request.bitmap = &bitmap;
  request.bitsPerPixel = h.bits;
  request.flags = saveFlags;
  request.convertParam1 = reinterpret_cast<uintptr_t>(&h);
  request.options = &options;
  request.saveBegin = hostBegin;
  request.saveEnd = hostEnd;
  request.saveGetRow = hostRow;
  request.context = context;
  return fltSave(&request);
}

TEST(SaveFlexible, FlagWritesTheFlexibleStreamAndPlainBytesStayWithoutIt) {
  int flexibleStreams = 0;
  for (int bits : {1, 4, 8})
    for (bool interlaced : {false, true})
      for (int rowOrder : {KERN_ROWS_TOP_DOWN, KERN_ROWS_BOTTOM_UP}) {
        SCOPED_TRACE("depth " + std::to_string(bits) + (interlaced ? " interlaced" : "") +
                     (rowOrder == KERN_ROWS_BOTTOM_UP ? " bottom-up" : ""));
        Host h;
        h.bits = bits;
        h.rowOrder = rowOrder;
        h.image = makeImage(bits == 1 ? Kind::OneBit : Kind::Photo, bits, 190, 130, uint32_t(bits));
        // The host's bitmap rows: bottom-up bitmaps hold the top row last.
        const Image shown = h.image;
        if (rowOrder == KERN_ROWS_BOTTOM_UP)
          for (int y = 0; y < h.image.height; ++y)
            std::memcpy(&h.image.pixels[size_t(y) * 190],
                        &shown.pixels[size_t(h.image.height - 1 - y) * 190], 190);
        const uint32_t interlace = interlaced ? GIF_OPT_INTERLACE : 0;
        const int live = filterLiveCount();
        TempFile plainFile, flexibleFile;
        ASSERT_EQ(saveWith(h, plainFile, interlace), GIF_OK);
        ASSERT_EQ(saveWith(h, flexibleFile, interlace | GIF_OPT_FLEXIBLE_LZW), GIF_OK);
        EXPECT_EQ(filterLiveCount(), live);
        const Bytes plain = plainFile.read(), flexible = flexibleFile.read();
        // The same file but for the image data, which is the flexible
        // encoder's stream of the pixels in GIF row order.
        const Pixels order = interlaced ? interlacedOrder(shown) : shown.pixels;
        const int m = std::max(bits, 2);
        // The plain file: the plain encoder's stream, byte for byte.
        auto measure = std::make_unique<LzwMeasure>();
        const int64_t plainData = lzwMeasureImage(measure.get(), order.data(), 190, 130, m);
        const size_t headerBytes = plain.size() - 2 - size_t(plainData);
        // The flexible file: the same blocks around the flexible stream
        // when that is shorter, else the plain file itself.
        const Bytes data = flexibleEncode(order, m).data;
        // The size-only run counts what the save writes.
        auto state = std::make_unique<LzwFlexible>();
        EXPECT_EQ(lzwMeasureImageFlexible(state.get(), order.data(), 190, 130, m),
                  int64_t(flexible.size() - headerBytes - 2));
        if (int64_t(data.size()) < plainData) {
          ++flexibleStreams;
          ASSERT_EQ(flexible.size(), headerBytes + data.size() + 2);
          EXPECT_EQ(Bytes(flexible.begin() + long(headerBytes), flexible.end() - 2), data);
          EXPECT_EQ(Bytes(flexible.begin(), flexible.begin() + long(headerBytes)),
                    Bytes(plain.begin(), plain.begin() + long(headerBytes)));
        } else {
          EXPECT_EQ(flexible, plain);
        }
        EXPECT_EQ(filterIndices(flexible), shown.pixels);
        EXPECT_EQ(giflibIndices(flexible), shown.pixels);
      }
  EXPECT_GT(flexibleStreams, 0);
}

TEST(SaveFlexible, HostStoppingTheImageWritesNoneOfIt) {
  Host h;
  h.image = makeImage(Kind::Photo, 8, 64, 64, 2);
  h.failAt = 10;
  TempFile file;
  const int live = filterLiveCount();
  EXPECT_EQ(saveWith(h, file, GIF_OPT_FLEXIBLE_LZW), 0);
  EXPECT_EQ(filterLiveCount(), live);
  const Bytes written = file.read();
  // The file ends after the minimum code size byte: terminator, trailer.
  ASSERT_GE(written.size(), 3u);
  EXPECT_EQ(written[written.size() - 3], 8);
  EXPECT_EQ(Bytes(written.end() - 2, written.end()), (Bytes{0x00, 0x3B}));
}

// Pages appended with the kept append, some with the flag and some
// without: the bytes of appends one by one, and nothing left after
// fltFreeData.
TEST(SaveFlexible, KeptAppendCarriesTheEncoderAndGivesTheSameBytes) {
  const bool flagged[] = {true, false, true, true, false};
  const int live = filterLiveCount();
  TempFile kept, alone;
  FileContext context{};
  for (int page = 0; page < 5; ++page) {
    SCOPED_TRACE(page);
    Host h;
    h.image = makeImage(page % 2 ? Kind::Flat : Kind::Photo, 8, 150, 110, uint32_t(page));
    const uint32_t flag = flagged[page] ? GIF_OPT_FLEXIBLE_LZW : 0;
    const uint32_t append = page > 0 ? GIF_SAVE_APPEND : 0;
    ASSERT_EQ(saveWith(h, kept, flag | GIF_OPT_KEEP_APPEND, append, &context), GIF_OK);
    h.calls = 0;
    ASSERT_EQ(saveWith(h, alone, flag, append), GIF_OK);
  }
  fltFreeData(context.filterData, 0);
  EXPECT_EQ(filterLiveCount(), live);
  EXPECT_EQ(kept.read(), alone.read());
  // The flagged pages are flexible streams: the file is shorter than one
  // of plain pages only.
  TempFile plain;
  for (int page = 0; page < 5; ++page) {
    Host h;
    h.image = makeImage(page % 2 ? Kind::Flat : Kind::Photo, 8, 150, 110, uint32_t(page));
    ASSERT_EQ(saveWith(h, plain, 0, page > 0 ? GIF_SAVE_APPEND : 0), GIF_OK);
  }
  EXPECT_LT(kept.read().size(), plain.read().size());
}

TEST(SaveFlexible, FailedAllocationsAndWritesLeaveNothingBehind) {
  Host h;
  h.image = makeImage(Kind::Photo, 8, 120, 90, 6);
  TempFile first;
  ASSERT_EQ(saveWith(h, first, 0), GIF_OK);
  const Bytes old = first.read();
  for (uint32_t saveFlags : {0u, uint32_t(GIF_SAVE_APPEND)}) {
    SCOPED_TRACE(saveFlags ? "append" : "new");
    const int live = filterLiveCount();
    // Every allocation in turn: refused before the file is touched.
    for (int64_t n = 1;; ++n) {
      SCOPED_TRACE(n);
      TempFile file(old);
      h.calls = 0;
      int32_t status;
      {
        FaultScope faults;
        kernFaultAllocation(n);
        status = saveWith(h, file, GIF_OPT_FLEXIBLE_LZW, saveFlags);
      }
      EXPECT_EQ(filterLiveCount(), live);
      EXPECT_EQ(kernOpenFileCount(), 0);
      if (status == GIF_OK) break;
      EXPECT_EQ(status, GIF_E_NOMEM);
      EXPECT_EQ(file.read(), old);
    }
    // Writes cut short at every few bytes: a failure, and nothing held.
    for (int64_t limit = 0; limit < int64_t(old.size()) * 2; limit += 97) {
      SCOPED_TRACE(limit);
      TempFile file(old);
      h.calls = 0;
      int32_t status;
      {
        FaultScope faults;
        kernFaultWriteLimit(limit);
        status = saveWith(h, file, GIF_OPT_FLEXIBLE_LZW, saveFlags);
      }
      EXPECT_EQ(filterLiveCount(), live);
      EXPECT_EQ(kernOpenFileCount(), 0);
      if (status == GIF_OK) continue;
      EXPECT_EQ(status, GIF_E_WRITE);
    }
  }
}

// ---- lossy indices -------------------------------------------------------------

struct LossyCase {
  Image image;
  std::vector<uint8_t> palette;  // RGB
  Bytes target;                  // RGBA
  Bytes below;                   // RGBA, empty for none
  int transparent = -1;
};

int squaredError(const uint8_t* a, const uint8_t* b) {
  int e = 0;
  for (int k = 0; k < 3; ++k) e += (int(a[k]) - b[k]) * (int(a[k]) - b[k]);
  return e;
}

// A photo-like page of 8 bits over a palette of close colours, its target
// the page's own colours plus a little noise; the transparent index 255
// where the frame below shows the target, and where the target is
// transparent.
LossyCase photoPage(uint32_t seed) {
  LossyCase c;
  c.image = makeImage(Kind::Photo, 8, 160, 120, seed);
  for (int i = 0; i < 256; ++i)
    c.palette.insert(c.palette.end(), {uint8_t(i), uint8_t(255 - i), uint8_t((i * 7) & 255)});
  c.transparent = 255;
  std::mt19937 rng(seed);
  const size_t n = c.image.pixels.size();
  c.target.resize(n * 4);
  c.below.resize(n * 4);
  for (size_t i = 0; i < n; ++i) {
    uint8_t& v = c.image.pixels[i];
    if (v == 255) v = 254;
    const uint8_t* colour = &c.palette[size_t(v) * 3];
    for (int k = 0; k < 3; ++k)
      c.target[i * 4 + size_t(k)] =
          uint8_t(std::clamp(int(colour[k]) + int(rng() % 5) - 2, 0, 255));
    c.target[i * 4 + 3] = 255;
    for (int k = 0; k < 4; ++k) c.below[i * 4 + size_t(k)] = c.target[i * 4 + size_t(k)];
    if (i % 53 == 0) c.below[i * 4] ^= 0x40;  // the frame below differs there
    if (i % 7 == 0) v = 255;                  // unchanged from below: left transparent
    if (i % 97 == 0) {                        // transparent in the frame
      v = 255;
      c.target[i * 4 + 3] = 0;
      c.below[i * 4 + 3] = 0;
    }
  }
  return c;
}

LzwLossyPage pageOf(const LossyCase& c) {
  return LzwLossyPage{c.image.pixels.data(),
                      c.image.width,
                      c.image.height,
                      8,
                      c.palette.data(),
                      256,
                      c.transparent,
                      c.target.data(),
                      c.below.empty() ? nullptr : c.below.data()};
}

// The squared error of index v at pixel i, -1 where v cannot show it.
int errorAt(const LossyCase& c, int v, size_t i) {
  const uint8_t* t = &c.target[i * 4];
  if (v == c.transparent) {
    if (c.below.empty()) return t[3] < 128 ? 0 : -1;
    const uint8_t* b = &c.below[i * 4];
    if ((t[3] >= 128) != (b[3] >= 128)) return -1;
    return t[3] < 128 ? 0 : squaredError(b, t);
  }
  return t[3] < 128 ? -1 : squaredError(&c.palette[size_t(v) * 3], t);
}

TEST(LzwLossy, EveryPixelStaysWithinTheErrorOfItsTarget) {
  auto state = std::make_unique<LzwLossy>();
  auto measure = std::make_unique<LzwMeasure>();
  auto flexible = std::make_unique<LzwFlexible>();
  const LossyCase c = photoPage(4);
  const size_t n = c.image.pixels.size();
  Pixels out(n);
  // N = 0: the indices as they are.
  ASSERT_EQ(lzwLossyIndices(state.get(), pageOf(c), 0, out.data()), 1);
  EXPECT_EQ(out, c.image.pixels);
  int64_t last = lzwMeasureImage(measure.get(), c.image.pixels.data(), 160, 120, 8);
  for (int lossy : {20, 80, 200}) {
    SCOPED_TRACE("lossy " + std::to_string(lossy));
    const int allowed = lzwLossyAllowedError(lossy);
    ASSERT_EQ(lzwLossyIndices(state.get(), pageOf(c), lossy, out.data()), 1);
    int changed = 0;
    for (size_t i = 0; i < n; ++i) {
      if (out[i] == c.image.pixels[i]) continue;
      ++changed;
      const int e = errorAt(c, out[i], i), own = errorAt(c, c.image.pixels[i], i);
      ASSERT_GE(e, 0) << "pixel " << i;
      ASSERT_LE(e, std::max(allowed * allowed, own)) << "pixel " << i;
    }
    EXPECT_GT(changed, 0);
    // Written over the page's own indices, the same.
    LossyCase inPlace = c;
    ASSERT_EQ(lzwLossyIndices(state.get(), pageOf(inPlace), lossy, inPlace.image.pixels.data()), 1);
    EXPECT_EQ(inPlace.image.pixels, out);
    // Smaller for the plain encoder and for the flexible one, more so as N grows.
    const int64_t bytes = lzwMeasureImage(measure.get(), out.data(), 160, 120, 8);
    EXPECT_LT(bytes, last);
    EXPECT_LE(lzwMeasureImageFlexible(flexible.get(), out.data(), 160, 120, 8), bytes);
    last = bytes;
  }
  // Run again on its own output with the same targets, the error stays
  // within the same bound: it is measured against the target each time.
  Pixels twice = out;
  LossyCase again = c;
  again.image.pixels = out;
  ASSERT_EQ(lzwLossyIndices(state.get(), pageOf(again), 200, twice.data()), 1);
  const int allowed = lzwLossyAllowedError(200);
  for (size_t i = 0; i < n; ++i) {
    const int e = errorAt(c, twice[i], i), own = errorAt(c, c.image.pixels[i], i);
    ASSERT_GE(e, 0);
    ASSERT_LE(e, std::max(allowed * allowed, own)) << "pixel " << i;
  }
}

TEST(LzwLossy, RefusedPagesLeaveTheOutputAlone) {
  auto state = std::make_unique<LzwLossy>();
  const LossyCase c = photoPage(1);
  Pixels out(c.image.pixels.size(), 0xEE);
  const Pixels untouched = out;
  struct Case {
    const char* name;
    void (*spoil)(LzwLossyPage&);
  };
  const Case cases[] = {
      {"code size 1", [](LzwLossyPage& p) { p.minCodeSize = 1; }},
      {"code size 9", [](LzwLossyPage& p) { p.minCodeSize = 9; }},
      {"257 colours", [](LzwLossyPage& p) { p.colorCount = 257; }},
      {"width beyond 65535", [](LzwLossyPage& p) { p.width = 65536; }},
      {"no targets", [](LzwLossyPage& p) { p.target = nullptr; }},
      {"no indices", [](LzwLossyPage& p) { p.indices = nullptr; }},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    LzwLossyPage page = pageOf(c);
    k.spoil(page);
    EXPECT_EQ(lzwLossyIndices(state.get(), page, 80, out.data()), -1);
    EXPECT_EQ(out, untouched);
  }
  EXPECT_EQ(lzwLossyIndices(nullptr, pageOf(c), 80, out.data()), -1);
}

}  // namespace
}  // namespace pellgif::test
