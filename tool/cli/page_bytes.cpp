/*
 * Edits whole images of a GIF as byte ranges, dropping or copying their blocks without decoding a
 * pixel. Each edit starts with readMapped, which gets layout and bytes together; imageRanges turns
 * image numbers into ranges, and the new content is built in memory before it is written.
 * ScratchGif::open makes a GIF with the start of the edited file and no images, and replaceImages
 * takes its new pages from a scratch file that holds one image for each number.
 */
#include "cli/page_bytes.h"

#include <unistd.h>

#include <cstring>

#include "cli/input.h"
#include "gif.h"

namespace pellgif_tool {

namespace {

constexpr uint8_t kTrailer = 0x3B;

// Reads and maps the GIF file `path`, which must hold `images` images
// (any number for -1). GIF_OK, GIF_E_READ with `error`, or GIF_E_FORMAT.
int32_t readMapped(const std::string& path, int images, std::vector<uint8_t>& bytes,
                   FileLayout& layout, std::string& error) {
  // A count other than -1 must match exactly, so that image numbers chosen for one state of the
  // file are not applied to another.
  if (!mapLayout(path, layout) || (images >= 0 && int(layout.images.size()) != images)) {
    error = "the file's blocks cannot be mapped";
    return GIF_E_FORMAT;
  }
  if (!readWhole(path, bytes, error)) return GIF_E_READ;
  // The bytes must be those the filter mapped.
  if (layout.streamEnd > bytes.size()) {
    error = "the file changed while it was edited";
    return GIF_E_FORMAT;
  }
  return GIF_OK;
}

void append(std::vector<uint8_t>& out, const std::vector<uint8_t>& from, size_t first, size_t end) {
  out.insert(out.end(), from.begin() + std::ptrdiff_t(first), from.begin() + std::ptrdiff_t(end));
}

}  // namespace

// Numbers count from 1 and must rise strictly: `previous` starts at 0, so 0, negatives, repeats
// such as {2, 2} and falling orders fail. The ranges therefore come out in file order without
// overlap, which cutRanges and replaceImages rely on.
bool imageRanges(const FileLayout& layout, const std::vector<int>& imageNumbers,
                 std::vector<ByteRange>& out) {
  out.clear();
  int previous = 0;
  for (int image : imageNumbers) {
    if (image <= previous || image > int(layout.images.size())) return false;
    const ImageBlocks& blocks = layout.images[size_t(image - 1)];
    out.push_back({blocks.first, blocks.end});
    previous = image;
  }
  return true;
}

// Closes the gaps in one pass, with `from` reading and `to` writing. Ranges must be in order,
// disjoint and within `bytes`. With 10 bytes and ranges [2, 4) and [6, 7), bytes 4-5 move to 2,
// bytes 7-9 move to 4, and the size becomes 7.
void cutRanges(std::vector<uint8_t>& bytes, const std::vector<ByteRange>& ranges) {
  size_t to = 0, from = 0;
  for (const ByteRange& range : ranges) {
    const size_t kept = range.first - from;
    // Source and destination can overlap, which memmove allows and memcpy does not.
    if (to != from && kept > 0) std::memmove(bytes.data() + to, bytes.data() + from, kept);
    to += kept;
    from = range.end;
  }
  const size_t rest = bytes.size() - from;
  if (to != from && rest > 0) std::memmove(bytes.data() + to, bytes.data() + from, rest);
  bytes.resize(to + rest);
}

int32_t deleteImages(const std::string& path, const std::vector<int>& imageNumbers, int images,
                     std::string& error) {
  std::vector<uint8_t> bytes;
  FileLayout layout;
  std::vector<ByteRange> ranges;
  int32_t status = readMapped(path, images, bytes, layout, error);
  if (status != GIF_OK) return status;
  if (!imageRanges(layout, imageNumbers, ranges)) return GIF_E_FORMAT;
  cutRanges(bytes, ranges);
  // The file is changed only here, so the earlier returns leave it as it was.
  return writeWhole(path, bytes, error) ? GIF_OK : GIF_E_WRITE;
}

ScratchGif::~ScratchGif() {
  if (fd_ >= 0) close(fd_);
}

ScratchGif::ScratchGif(ScratchGif&& other) noexcept
    : fd_(other.fd_), path_(std::move(other.path_)) {
  // The source gives up the descriptor; otherwise both destructors would close the same number.
  other.fd_ = -1;
}

ScratchGif& ScratchGif::operator=(ScratchGif&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) close(fd_);
    fd_ = other.fd_;
    path_ = std::move(other.path_);
    other.fd_ = -1;
  }
  return *this;
}

bool ScratchGif::open(const std::string& edited, std::string& error) {
  std::vector<uint8_t> bytes;
  FileLayout layout;
  if (readMapped(edited, -1, bytes, layout, error) != GIF_OK) return false;
  // Keeps what stands before the first page, such as the header and leading application blocks.
  // front() needs an image, and mapLayout refuses a file without one.
  bytes.resize(layout.images.front().first);
  bytes.push_back(kTrailer);
  // Built in a local object, so that a failure closes the new descriptor and leaves this object as
  // it was.
  ScratchGif made;
  made.fd_ = anonymousFile(error);
  if (made.fd_ < 0) return false;
  // This name reaches the file through its descriptor, so it holds only within this process and
  // while `fd_` stays open.
  made.path_ = "/proc/self/fd/" + std::to_string(made.fd_);
  if (!writeWhole(made.path_, bytes, error)) return false;
  *this = std::move(made);
  return true;
}

int32_t replaceImages(const std::string& path, const std::vector<int>& imageNumbers, int images,
                      const std::string& scratch, std::string& error) {
  std::vector<uint8_t> bytes, pages;
  FileLayout layout, pagesLayout;
  std::vector<ByteRange> ranges;
  int32_t status = readMapped(path, images, bytes, layout, error);
  if (status == GIF_OK)
    status = readMapped(scratch, int(imageNumbers.size()), pages, pagesLayout, error);
  if (status != GIF_OK) return status;
  if (!imageRanges(layout, imageNumbers, ranges)) return GIF_E_FORMAT;
  std::vector<uint8_t> out;
  out.reserve(bytes.size());
  size_t from = 0;
  for (size_t k = 0; k < ranges.size(); ++k) {
    // Untouched bytes up to the old image come first, then scratch image k in its place. A range
    // includes the blocks in front of its image, so the old page's comments and graphic controls
    // go with it and the new page brings its own.
    append(out, bytes, from, ranges[k].first);
    append(out, pages, pagesLayout.images[k].first, pagesLayout.images[k].end);
    from = ranges[k].end;
  }
  // The blocks after the last image stay; the stream ends with its
  // trailer, as after a save.
  append(out, bytes, from, layout.streamEnd);
  out.push_back(kTrailer);
  return writeWhole(path, out, error) ? GIF_OK : GIF_E_WRITE;
}

}  // namespace pellgif_tool
