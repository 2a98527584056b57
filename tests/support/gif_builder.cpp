/*
 * Appends the parts of a GIF stream to one growing byte vector, with 16-bit fields written low
 * byte first. Blocks land in call order and their field values go out as given, with no check of
 * one block against another, so malformed streams can be described too. Image data takes a longer
 * path: lzwEncode turns pixels into codes, packLzwCodes turns codes into bytes, and subBlocks cuts
 * those into length-prefixed pieces.
 */
#include "gif_builder.h"

#include <map>
#include <utility>

namespace pellgif::test {

GifBuilder& GifBuilder::header(const char* version) {
  raw({'G', 'I', 'F', uint8_t(version[0]), uint8_t(version[1]), uint8_t(version[2])});
  return *this;
}

GifBuilder& GifBuilder::screen(uint16_t width, uint16_t height, uint8_t flags, uint8_t background,
                               uint8_t aspect) {
  raw({uint8_t(width), uint8_t(width >> 8), uint8_t(height), uint8_t(height >> 8), flags,
       background, aspect});
  return *this;
}

GifBuilder& GifBuilder::colorTable(int bits) {
  std::vector<uint32_t> rgb;
  // Each channel wraps at 256 before it is shifted: entry 2 gives 74, 182 and 302 & 255 = 46, so
  // 0x4AB62E.
  for (int i = 0; i < (1 << bits); ++i)
    rgb.push_back(uint32_t(((i * 37) & 255) << 16 | ((i * 91) & 255) << 8 | ((i * 151) & 255)));
  return colorTable(rgb);
}

GifBuilder& GifBuilder::colorTable(const std::vector<uint32_t>& rgb) {
  for (uint32_t c : rgb) raw({uint8_t(c >> 16), uint8_t(c >> 8), uint8_t(c)});
  return *this;
}

GifBuilder& GifBuilder::gce(uint8_t flags, uint16_t delay, uint8_t transparent) {
  raw({0x21, 0xF9, 4, flags, uint8_t(delay), uint8_t(delay >> 8), transparent, 0});
  return *this;
}

GifBuilder& GifBuilder::image(uint16_t left, uint16_t top, uint16_t width, uint16_t height,
                              uint8_t flags) {
  raw({0x2C, uint8_t(left), uint8_t(left >> 8), uint8_t(top), uint8_t(top >> 8), uint8_t(width),
       uint8_t(width >> 8), uint8_t(height), uint8_t(height >> 8), flags});
  return *this;
}

// Follows the decoder's table only as a counter, since the width depends on how many entries
// exist, not on what they hold. With m = 2 the codes 4, 0, 1, 1, 0, 5 take 3, 3, 3, 3, 4 and 4
// bits and pack to the hex bytes 44 02 05.
Bytes packLzwCodes(int m, const std::vector<int>& codes) {
  Bytes out;
  const int clear = 1 << m;
  int width = m + 1, next = clear + 2;
  bool runStart = true;
  uint32_t acc = 0;
  int bits = 0;
  for (int code : codes) {
    // The mask keeps a code too large for the current width from spilling into the bits of the
    // next one.
    acc |= uint32_t(code & ((1 << width) - 1)) << bits;
    bits += width;
    while (bits >= 8) {
      out.push_back(uint8_t(acc));
      acc >>= 8;
      bits -= 8;
    }
    // Clear itself has already gone out at the old width; the reset applies from the following
    // code.
    if (code == clear) {
      width = m + 1;
      next = clear + 2;
      runStart = true;
    } else if (runStart) {
      // The first code after Clear has no predecessor to pair with, so it defines no entry.
      runStart = false;
    } else if (next < 4096) {
      ++next;
      // For m = 2 the width goes from 3 to 4 when next reaches 8; it stays at 12 once the table is
      // full.
      if (next >= (1 << width) && width < 12) ++width;
    }
  }
  if (bits > 0) out.push_back(uint8_t(acc));
  return out;
}

// Matches greedily: prefix is the code of the longest known run and is emitted only when the next
// pixel cannot extend it. Pixels 1, 1, 1 with m = 2 give 4, 1, 6, 5, where 6 is the pair just
// added. Pixels must be below 1 << m, or they collide with Clear, End and table codes.
std::vector<int> lzwEncode(int m, const std::vector<uint8_t>& pixels) {
  const int clear = 1 << m;
  std::vector<int> codes{clear};
  std::map<std::pair<int, int>, int> table;
  int next = clear + 2;
  int prefix = -1;
  for (uint8_t p : pixels) {
    if (prefix < 0) {
      prefix = p;
      continue;
    }
    auto it = table.find({prefix, p});
    if (it != table.end()) {
      prefix = it->second;
      continue;
    }
    codes.push_back(prefix);
    if (next < 4096) {
      table[{prefix, p}] = next++;
    } else {
      // No code is left for a new entry, so Clear makes the reader drop its table at the same
      // point as this one.
      codes.push_back(clear);
      table.clear();
      next = clear + 2;
    }
    prefix = p;
  }
  // prefix is still negative only when there were no pixels; the result is then just Clear and
  // End.
  if (prefix >= 0) codes.push_back(prefix);
  codes.push_back(clear + 1);
  return codes;
}

GifBuilder& GifBuilder::lzwCodes(int m, const std::vector<int>& codes, int chunk,
                                 bool terminate) {
  byte(uint8_t(m));
  return subBlocks(packLzwCodes(m, codes), chunk, terminate);
}

GifBuilder& GifBuilder::lzwPixels(int m, const std::vector<uint8_t>& pixels, int chunk) {
  return lzwCodes(m, lzwEncode(m, pixels), chunk);
}

// chunk must lie in 1..255, because the length is one byte and the loop advances by it. Empty data
// writes only the terminator.
GifBuilder& GifBuilder::subBlocks(const Bytes& data, int chunk, bool terminate) {
  for (size_t at = 0; at < data.size();) {
    size_t n = std::min<size_t>(size_t(chunk), data.size() - at);
    byte(uint8_t(n));
    bytes_.insert(bytes_.end(), data.begin() + long(at), data.begin() + long(at + n));
    at += n;
  }
  if (terminate) byte(0);
  return *this;
}

GifBuilder& GifBuilder::comment(const std::string& text, int chunk) {
  raw({0x21, 0xFE});
  return subBlocks(Bytes(text.begin(), text.end()), chunk);
}

GifBuilder& GifBuilder::application(const std::string& id11, const Bytes& data) {
  raw({0x21, 0xFF, 11});
  // The identifier field is fixed at 11 bytes: a shorter id is padded with zeros, a longer one
  // cut.
  for (int i = 0; i < 11; ++i) byte(i < int(id11.size()) ? uint8_t(id11[size_t(i)]) : 0);
  return subBlocks(data);
}

GifBuilder& GifBuilder::loop(uint16_t count, uint8_t id) {
  return application("NETSCAPE2.0", {id, uint8_t(count), uint8_t(count >> 8)});
}

GifBuilder& GifBuilder::plainText(uint16_t left, uint16_t top, uint16_t width, uint16_t height,
                                  uint8_t cellWidth, uint8_t cellHeight, uint8_t fg, uint8_t bg,
                                  const std::string& text, int chunk) {
  raw({0x21, 0x01, 12, uint8_t(left), uint8_t(left >> 8), uint8_t(top), uint8_t(top >> 8),
       uint8_t(width), uint8_t(width >> 8), uint8_t(height), uint8_t(height >> 8), cellWidth,
       cellHeight, fg, bg});
  return subBlocks(Bytes(text.begin(), text.end()), chunk);
}

GifBuilder& GifBuilder::trailer() { return byte(0x3B); }

GifBuilder& GifBuilder::raw(const Bytes& data) {
  bytes_.insert(bytes_.end(), data.begin(), data.end());
  return *this;
}

GifBuilder& GifBuilder::byte(uint8_t b) {
  bytes_.push_back(b);
  return *this;
}

}  // namespace pellgif::test
