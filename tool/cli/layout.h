// The block layout of a GIF file as the tool's edits see it: where each
// image's page begins and ends, what blocks stand with it, and the blocks
// after the last image. Edits go through the filter; this map only tells
// them what an edit would carry along or lose, and lets add and set keep
// the blocks that trail the last image where they stand. It is built from
// the filter's block map (GIF_CONTEXT_BLOCK_MAP): the tool parses no GIF
// block itself.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace pellgif_tool {

// One image and the blocks in front of it (since the previous image, or
// since the blocks in front of the first page for image 1).
struct ImageBlocks {
  size_t first = 0;                    // first byte of the page
  size_t end = 0;                      // one past the image's data
  std::optional<std::string> comment;  // the last comment among its blocks
  int comments = 0;                    // comment blocks among them
  int others = 0;                      // blocks other than comments and graphic controls
  bool text = false;                   // a text page stands among them
};

// Bytes [first, end) of the file.
struct ByteRange {
  size_t first = 0;
  size_t end = 0;
};

struct FileLayout {
  std::vector<ImageBlocks> images;
  size_t trailingFirst = 0;   // the blocks after the last image's data
  size_t streamEnd = 0;       // where the trailer stands
  bool trailingText = false;  // a text page stands after the last image
  int leadingOthers = 0;      // application blocks in front of page 1 other than a loop block
  // The comment blocks after the last page (image or text): the file's
  // closing comment, in file order.
  std::vector<ByteRange> closingComments;
};

// Maps the GIF file `path`; false when it is not one, is damaged or holds
// no image.
[[nodiscard]] bool mapLayout(const std::string& path, FileLayout& out);

// Reads `path` whole; false with `error`.
[[nodiscard]] bool readWhole(const std::string& path, std::vector<uint8_t>& bytes,
                             std::string& error);
// Writes `bytes` as the whole of `path`; false with `error`.
[[nodiscard]] bool writeWhole(const std::string& path, const std::vector<uint8_t>& bytes,
                              std::string& error);

// Takes the blocks after the last image out of the file `path` (when there
// are any, no text page is among them and the file can be mapped) into
// `blocks`. False with `error` when the file cannot be read or written.
[[nodiscard]] bool takeTrailingBlocks(const std::string& path, std::vector<uint8_t>& blocks,
                                      std::string& error);

// Puts `blocks` back after the last image of `path`, in front of its
// trailer. Nothing to do for no blocks.
[[nodiscard]] bool restoreTrailingBlocks(const std::string& path,
                                         const std::vector<uint8_t>& blocks, std::string& error);

// Gives the file `path` the closing comment `text` (none: no closing
// comment): the comment blocks after its last page go, and one holding
// `text` goes in front of the trailer. False with `error` when the file
// cannot be mapped, read or written.
[[nodiscard]] bool setClosingComment(const std::string& path,
                                     const std::optional<std::string>& text, std::string& error);

}  // namespace pellgif_tool
