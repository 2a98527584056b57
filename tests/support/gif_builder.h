// Builds GIF byte streams in tests, block by block, so that each fixture
// shows exactly the bytes it is about:
//   GifBuilder().header().screen(2, 2, 0x80).colorTable(2).image(0, 0, 2, 2)
//       .lzwPixels(2, {0, 1, 1, 0}).trailer().bytes()
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace pellgif::test {

using Bytes = std::vector<uint8_t>;

class GifBuilder {
 public:
  GifBuilder& header(const char* version = "89a");
  GifBuilder& screen(uint16_t width, uint16_t height, uint8_t flags = 0, uint8_t background = 0,
                     uint8_t aspect = 0);
  // 2^bits entries: entry i is (i*37, i*91, i*151) mod 256 unless given.
  GifBuilder& colorTable(int bits);
  GifBuilder& colorTable(const std::vector<uint32_t>& rgb);  // 0xRRGGBB each
  GifBuilder& gce(uint8_t flags, uint16_t delay, uint8_t transparent);
  GifBuilder& image(uint16_t left, uint16_t top, uint16_t width, uint16_t height,
                    uint8_t flags = 0);
  // Minimum code size byte, then `codes` packed LSB-first at the widths a
  // decoder reads them (width m+1 after Clear, growing as codes are
  // defined), as sub-blocks of `chunk` bytes, then the terminator.
  GifBuilder& lzwCodes(int minCodeSize, const std::vector<int>& codes, int chunk = 255,
                       bool terminate = true);
  // A plain encoder: Clear, codes for `pixels`, End.
  GifBuilder& lzwPixels(int minCodeSize, const std::vector<uint8_t>& pixels, int chunk = 255);
  GifBuilder& subBlocks(const Bytes& data, int chunk = 255, bool terminate = true);
  GifBuilder& comment(const std::string& text, int chunk = 255);
  GifBuilder& application(const std::string& id11, const Bytes& data);
  GifBuilder& loop(uint16_t count, uint8_t id = 1);
  GifBuilder& plainText(uint16_t left, uint16_t top, uint16_t width, uint16_t height,
                        uint8_t cellWidth, uint8_t cellHeight, uint8_t fg, uint8_t bg,
                        const std::string& text, int chunk = 255);
  GifBuilder& trailer();
  GifBuilder& raw(const Bytes& data);
  GifBuilder& byte(uint8_t b);

  const Bytes& bytes() const { return bytes_; }
  size_t size() const { return bytes_.size(); }

 private:
  Bytes bytes_;
};

// Packs codes as a decoder reads them (see lzwCodes); the bare data bytes.
Bytes packLzwCodes(int minCodeSize, const std::vector<int>& codes);
// Clear, the codes of a straightforward LZW encoding of `pixels`, End.
std::vector<int> lzwEncode(int minCodeSize, const std::vector<uint8_t>& pixels);

}  // namespace pellgif::test
