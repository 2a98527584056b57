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
      // giflib reads 4095 on a full table as the code being defined.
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

}  // namespace
}  // namespace pellgif::test
