#include "cli/layout.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <system_error>

#include "pellgif/pellgif.hpp"

namespace pellgif_tool {

namespace {

struct FileCloser {
  void operator()(FILE* f) const { std::fclose(f); }
};

bool isPage(const GifBlock& block) {
  return block.kind == GIF_BLOCK_IMAGE || block.kind == GIF_BLOCK_TEXT;
}

// The Comment Extension that fltSave writes in front of a page, for
// `text`: 0x21 0xFE, the text in sub-blocks of at most 255 bytes, 0x00.
std::vector<uint8_t> commentBlock(const std::string& text) {
  std::vector<uint8_t> block{0x21, 0xFE};
  for (size_t at = 0; at < text.size(); at += 255) {
    const size_t length = std::min<size_t>(255, text.size() - at);
    block.push_back(uint8_t(length));
    block.insert(block.end(), text.begin() + std::ptrdiff_t(at),
                 text.begin() + std::ptrdiff_t(at + length));
  }
  block.push_back(0x00);
  return block;
}

// True when every range of the layout lies within `size` bytes: the file
// read is the one mapped.
bool fits(const FileLayout& layout, size_t size) {
  if (layout.streamEnd > size) return false;
  for (const ImageBlocks& image : layout.images)
    if (image.end > size) return false;
  return true;
}

}  // namespace

bool mapLayout(const std::string& path, FileLayout& out) {
  out = FileLayout{};
  std::vector<GifBlock> blocks;
  if (pellgif::tryMapBlocks(path, blocks, true) != GIF_OK || blocks.empty()) return false;
  if (blocks.back().kind != GIF_BLOCK_TRAILER) {
    // A stream that ends where a block would begin, without its trailer,
    // ends there; any other damage is refused.
    std::error_code error;
    const uintmax_t size = std::filesystem::file_size(path, error);
    if (error || uintmax_t(blocks.back().end) != size) return false;
    blocks.push_back({GIF_BLOCK_TRAILER, blocks.back().end, blocks.back().end});
  }
  ImageBlocks current;
  bool started = false;  // the current page has begun
  int page = 0;          // pages so far, as the filter numbers them
  size_t lastPageEnd = 0;
  for (const GifBlock& block : blocks) {
    const size_t first = size_t(block.first), end = size_t(block.end);
    if (isPage(block)) {
      ++page;
      lastPageEnd = end;
    }
    if (block.kind == GIF_BLOCK_TRAILER) {
      out.streamEnd = first;
      break;
    }
    if (block.kind == GIF_BLOCK_IMAGE) {
      if (!started) current.first = first;
      current.end = end;
      // The comment of the page is the last one among its blocks, which
      // the filter gives as the comment in effect at the image.
      if (current.comments > 0) {
        if (pellgif::tryComment(path, page, current.comment) != GIF_OK) return false;
        // A comment of no bytes is a comment all the same.
        if (!current.comment) current.comment = std::string();
      }
      out.images.push_back(current);
      current = ImageBlocks{};
      current.first = end;
      started = false;
      continue;
    }
    const bool application = block.kind == GIF_BLOCK_LOOP || block.kind == GIF_BLOCK_APPLICATION;
    if (out.images.empty() && !started && application) {
      // Application blocks in front of the first page stand apart.
      if (block.kind != GIF_BLOCK_LOOP) ++out.leadingOthers;
      continue;
    }
    if (!started) current.first = first;
    started = true;
    if (block.kind == GIF_BLOCK_COMMENT)
      ++current.comments;
    else if (block.kind == GIF_BLOCK_TEXT)
      current.text = true;
    else if (block.kind != GIF_BLOCK_GRAPHIC_CONTROL)
      ++current.others;
  }
  if (out.images.empty()) return false;
  for (const GifBlock& block : blocks)
    if (block.kind == GIF_BLOCK_COMMENT && size_t(block.first) >= lastPageEnd)
      out.closingComments.push_back({size_t(block.first), size_t(block.end)});
  out.trailingFirst = out.images.back().end;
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
  // A file that cannot be mapped is left to the filter as it stands.
  FileLayout layout;
  if (!mapLayout(path, layout)) return true;
  if (layout.trailingText || layout.streamEnd == layout.trailingFirst) return true;
  std::vector<uint8_t> bytes;
  if (!readWhole(path, bytes, error)) return false;
  if (!fits(layout, bytes.size())) return true;
  const auto first = bytes.begin() + std::ptrdiff_t(layout.trailingFirst);
  const auto end = bytes.begin() + std::ptrdiff_t(layout.streamEnd);
  blocks.assign(first, end);
  bytes.erase(first, end);
  return writeWhole(path, bytes, error);
}

bool restoreTrailingBlocks(const std::string& path, const std::vector<uint8_t>& blocks,
                           std::string& error) {
  if (blocks.empty()) return true;
  FileLayout layout;
  std::vector<uint8_t> bytes;
  if (!mapLayout(path, layout)) {
    error = path + " cannot be mapped as a GIF";
    return false;
  }
  if (!readWhole(path, bytes, error)) return false;
  if (!fits(layout, bytes.size())) {
    error = path + " changed while it was edited";
    return false;
  }
  bytes.insert(bytes.begin() + std::ptrdiff_t(layout.streamEnd), blocks.begin(), blocks.end());
  return writeWhole(path, bytes, error);
}

bool setClosingComment(const std::string& path, const std::optional<std::string>& text,
                       std::string& error) {
  FileLayout layout;
  std::vector<uint8_t> bytes;
  if (!mapLayout(path, layout)) {
    error = path + " cannot be mapped as a GIF";
    return false;
  }
  if (!readWhole(path, bytes, error)) return false;
  if (!fits(layout, bytes.size())) {
    error = path + " changed while it was edited";
    return false;
  }
  if (!text && layout.closingComments.empty()) return true;
  // The blocks go from the last one back, so that the ranges before them
  // keep their places; all of them stand in front of the trailer.
  size_t trailer = layout.streamEnd;
  for (auto range = layout.closingComments.rbegin(); range != layout.closingComments.rend();
       ++range) {
    bytes.erase(bytes.begin() + std::ptrdiff_t(range->first),
                bytes.begin() + std::ptrdiff_t(range->end));
    trailer -= range->end - range->first;
  }
  if (text) {
    const std::vector<uint8_t> block = commentBlock(*text);
    bytes.insert(bytes.begin() + std::ptrdiff_t(trailer), block.begin(), block.end());
  }
  return writeWhole(path, bytes, error);
}

}  // namespace pellgif_tool
