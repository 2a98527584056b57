// Every page's comment from one walk of the file: the positions come from
// the filter (its block map, or the kept state's comment positions), and
// each distinct comment is read once through one open file with
// fltComment at its known position, so that no read walks the file from
// its start.
#include <algorithm>
#include <new>
#include <unordered_map>

#include "inner.h"

namespace pellgif {
namespace {

// Closes a kernel file handle on every path.
struct OpenFile {
  int32_t handle = -1;
  explicit OpenFile(int32_t h) : handle(h) {}
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;
  ~OpenFile() {
    if (handle != -1) kernCloseFile(handle);
  }
};

// The comment whose first sub-block stands at `position` of `file`.
int32_t readCommentAt(int32_t file, int32_t position, std::string& out) {
  out.clear();
  FileOptions options{};
  options.flags = GIF_OPT_COMMENT_AT;
  CommentAtRequest request{};
  request.request.commentKind = GIF_COMMENT_KIND;
  request.request.options = &options;
  request.fileHandle = file;
  request.position = position;
  // Most comments are short: one call into a buffer of this size reads
  // them whole; a longer one is read again into a string of its length.
  uint8_t first[512];
  request.request.buffer = first;
  request.request.bufferSize = sizeof first;
  const int32_t length = fltComment(&request.request);
  if (length < 0) return length;
  if (size_t(length) <= sizeof first) {
    out.assign(reinterpret_cast<const char*>(first), size_t(length));
    return GIF_OK;
  }
  out.resize(size_t(length));
  request.request.buffer = reinterpret_cast<uint8_t*>(out.data());
  request.request.bufferSize = uint32_t(out.size());
  const int32_t again = fltComment(&request.request);
  if (again < 0) return again;
  // The file may have changed between the two calls; keep what was copied.
  out.resize(std::min(out.size(), size_t(again)));
  return GIF_OK;
}

}  // namespace

const std::string* PageComments::of(int number) const {
  if (number < 1 || number > pageCount()) return nullptr;
  const int32_t text = pageText[size_t(number - 1)];
  return text < 0 ? nullptr : &texts[size_t(text)];
}

int32_t tryCommentsAt(const std::filesystem::path& path, std::span<const int32_t> positions,
                      PageComments& out) try {
  out = PageComments{};
  out.pageText.reserve(positions.size());
  std::wstring name;
  if (!widenPath(path, name)) return GIF_E_OPEN;
  OpenFile file(-1);
  // Each position read so far, and its text's index (-1: an empty comment).
  std::unordered_map<int32_t, int32_t> read;
  int32_t previous = 0, previousText = -1;
  std::string text;
  for (const int32_t position : positions) {
    if (position == 0) {
      out.pageText.push_back(-1);
      continue;
    }
    // Pages in order mostly share the comment of the page before.
    if (position != previous) {
      previous = position;
      if (auto known = read.find(position); known != read.end()) {
        previousText = known->second;
      } else {
        if (file.handle == -1) {
          file.handle = kernOpenFile(name.c_str(), KERN_OPEN_READ, KERN_PERM_READ);
          if (file.handle == -1) return GIF_E_OPEN;
        }
        const int32_t status = readCommentAt(file.handle, position, text);
        if (status != GIF_OK) return status;
        previousText = text.empty() ? -1 : int32_t(out.texts.size());
        if (!text.empty()) out.texts.push_back(std::move(text));
        read.emplace(position, previousText);
      }
    }
    out.pageText.push_back(previousText);
  }
  return GIF_OK;
} catch (const std::bad_alloc&) {
  return GIF_E_NOMEM;
}

int32_t tryPageComments(const std::filesystem::path& path, PageComments& out, bool tolerant) try {
  out = PageComments{};
  std::vector<GifBlock> blocks;
  const int32_t status = tryMapBlocks(path, blocks, tolerant);
  if (status != GIF_OK) return status;
  // A page shows the last comment before it, even one before an earlier
  // page.
  std::vector<int32_t> positions;
  int32_t current = 0;
  for (const GifBlock& block : blocks) {
    if (block.kind == GIF_BLOCK_COMMENT) current = block.first + 2;  // after 0x21 0xFE
    if (block.kind == GIF_BLOCK_IMAGE || block.kind == GIF_BLOCK_TEXT) positions.push_back(current);
  }
  blocks = {};
  return tryCommentsAt(path, positions, out);
} catch (const std::bad_alloc&) {
  return GIF_E_NOMEM;
}

}  // namespace pellgif
