/*
 * Walks a GIF's bytes block by block, without decoding pixels, to note where each image's page
 * begins and ends and which blocks stand by it. Taking and restoring trailing blocks both read the
 * whole file into memory, map it, cut or insert bytes behind the last image, and write the file
 * back. Taking comes before an edit and restoring after it, each with a fresh map, because offsets
 * hold only for the bytes they were made from.
 */
#include "cli/layout.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

namespace pellgif_tool {

namespace {

// Skips data sub-blocks from `at` through their terminator; false when the
// bytes end first.
bool skipSubBlocks(const std::vector<uint8_t>& b, size_t& at) {
  while (at < b.size()) {
    size_t length = b[at++];
    if (length == 0) return true;
    // A length that runs past the end carries `at` beyond the bytes, so the loop stops and the
    // result is false.
    at += length;
  }
  return false;
}

// The joined data of the sub-blocks from `at`.
std::string subBlockData(const std::vector<uint8_t>& b, size_t at) {
  std::string data;
  while (at < b.size() && b[at] != 0) {
    size_t length = b[at++];
    // Clamped to the bytes left, because mapLayout collects a comment before skipSubBlocks has
    // checked that its blocks are complete.
    data.append(reinterpret_cast<const char*>(b.data()) + at, std::min(length, b.size() - at));
    at += length;
  }
  return data;
}

bool isLoopBlock(const std::vector<uint8_t>& b, size_t at) {
  static const char* const kNames[] = {"NETSCAPE2.0", "ANIMEXTS1.0"};
  // `at` is the size byte behind the label; it and the 11 bytes of the name must all be there
  // before memcmp reads them.
  if (at + 12 > b.size() || b[at] != 11) return false;
  for (const char* name : kNames)
    if (std::memcmp(b.data() + at + 1, name, 11) == 0) return true;
  return false;
}

struct FileCloser {
  void operator()(FILE* f) const { std::fclose(f); }
};

}  // namespace

bool mapLayout(const std::vector<uint8_t>& b, FileLayout& out) {
  out = FileLayout{};
  if (b.size() < 13 || std::memcmp(b.data(), "GIF", 3) != 0) return false;
  size_t at = 13;
  // The low three bits n stand for 2 << n colours of 3 bytes: n = 0 skips 6 bytes, n = 7 skips
  // 768.
  if (b[10] & 0x80) at += 3u << ((b[10] & 7) + 1);
  ImageBlocks current;
  bool started = false;  // the current page has begun
  for (;;) {
    if (at >= b.size()) break;
    const size_t block = at;
    const uint8_t introducer = b[at++];
    if (introducer == 0x21) {
      if (at >= b.size()) return false;
      const uint8_t label = b[at++];
      // Once a comment or graphic control has begun page 1, an application block behind it belongs
      // to that page and no longer leads.
      const bool leading = out.images.empty() && !started && label == 0xFF;
      if (leading) {
        if (!isLoopBlock(b, at)) ++out.leadingOthers;
      } else {
        if (!started) current.first = block;
        started = true;
        if (label == 0xFE) {
          current.comment = subBlockData(b, at);
          ++current.comments;
        } else if (label == 0x01) {
          current.text = true;
        } else if (label != 0xF9) {
          ++current.others;
        }
      }
      if (!skipSubBlocks(b, at)) return false;
    } else if (introducer == 0x2C) {
      if (!started) current.first = block;
      // The nine bytes are the position and size, four 16-bit numbers, and the packed byte at
      // offset 8.
      if (at + 9 > b.size()) return false;
      const uint8_t packed = b[at + 8];
      at += 9;
      if (packed & 0x80) at += 3u << ((packed & 7) + 1);
      at += 1;  // minimum code size
      if (!skipSubBlocks(b, at)) return false;
      current.end = at;
      out.images.push_back(current);
      current = ImageBlocks{};
      current.first = at;
      started = false;
    } else {
      // Back onto the trailer or unknown byte, so that streamEnd is where blocks can be inserted
      // in front of it.
      at = block;
      break;
    }
  }
  if (out.images.empty()) return false;
  out.trailingFirst = out.images.back().end;
  out.streamEnd = at;
  // After the last image `current` has gathered only the blocks that trail it.
  out.trailingText = current.text;
  return true;
}

bool readWhole(const std::string& path, std::vector<uint8_t>& bytes, std::string& error) {
  std::unique_ptr<FILE, FileCloser> f(std::fopen(path.c_str(), "rb"));
  if (!f) {
    error = "cannot read " + path + ": " + std::strerror(errno);
    return false;
  }
  bytes.clear();
  uint8_t buffer[65536];
  size_t got;
  while ((got = std::fread(buffer, 1, sizeof buffer, f.get())) > 0)
    bytes.insert(bytes.end(), buffer, buffer + got);
  if (std::ferror(f.get())) {
    error = "cannot read " + path;
    return false;
  }
  return true;
}

bool writeWhole(const std::string& path, const std::vector<uint8_t>& bytes, std::string& error) {
  std::unique_ptr<FILE, FileCloser> f(std::fopen(path.c_str(), "wb"));
  if (!f || std::fwrite(bytes.data(), 1, bytes.size(), f.get()) != bytes.size() ||
      std::fflush(f.get()) != 0) {
    error = "cannot write " + path + ": " + std::strerror(errno);
    return false;
  }
  FILE* raw = f.release();
  // Closed by hand, not by FileCloser, whose result is lost: an error may first show at the close.
  if (std::fclose(raw) != 0) {
    error = "cannot write " + path + ": " + std::strerror(errno);
    return false;
  }
  return true;
}

bool takeTrailingBlocks(const std::string& path, std::vector<uint8_t>& blocks, std::string& error) {
  blocks.clear();
  std::vector<uint8_t> bytes;
  if (!readWhole(path, bytes, error)) return false;
  // A file that cannot be mapped is left to the filter as it stands.
  FileLayout layout;
  if (!mapLayout(bytes, layout)) return true;
  // Here `blocks` stays empty and the file is not rewritten, so a later restore does nothing.
  if (layout.trailingText || layout.streamEnd == layout.trailingFirst) return true;
  const auto first = bytes.begin() + std::ptrdiff_t(layout.trailingFirst);
  const auto end = bytes.begin() + std::ptrdiff_t(layout.streamEnd);
  blocks.assign(first, end);
  bytes.erase(first, end);
  return writeWhole(path, bytes, error);
}

bool restoreTrailingBlocks(const std::string& path, const std::vector<uint8_t>& blocks,
                           std::string& error) {
  if (blocks.empty()) return true;
  std::vector<uint8_t> bytes;
  if (!readWhole(path, bytes, error)) return false;
  FileLayout layout;
  if (!mapLayout(bytes, layout)) {
    error = path + " cannot be mapped as a GIF";
    return false;
  }
  bytes.insert(bytes.begin() + std::ptrdiff_t(layout.streamEnd), blocks.begin(), blocks.end());
  return writeWhole(path, bytes, error);
}

}  // namespace pellgif_tool
