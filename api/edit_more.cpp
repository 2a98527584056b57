// setFields: the fields of a file's pages and the file's loop count
// changed by writing the file anew, page by page, into a private file
// beside it that is checked and then renamed over it.
#include "pellgif/edit_more.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>

#include "inner.h"

namespace pellgif {

namespace {

// The private file of the rewrite, removed unless it took the file's place.
struct ScratchFile {
  std::filesystem::path path;
  ScratchFile() = default;
  ScratchFile(const ScratchFile&) = delete;
  ScratchFile& operator=(const ScratchFile&) = delete;
  ~ScratchFile() {
    if (!path.empty()) ::unlink(path.c_str());
  }
};

bool readBytes(const std::filesystem::path& path, std::vector<uint8_t>& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return !in.bad();
}

bool writeBytes(const std::filesystem::path& path, const std::vector<uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
  out.flush();
  return bool(out);
}

// What the block map says of the file: which pages carry a comment of
// their own, and the byte range of the blocks after the last image.
struct Layout {
  std::vector<bool> ownComment;  // per image, in order
  int32_t trailingFirst = 0;     // the blocks after the last image ...
  int32_t trailingEnd = 0;       // ... up to the trailer
};

Layout layoutOf(const std::filesystem::path& path) {
  std::vector<GifBlock> blocks;
  check(tryMapBlocks(path, blocks), path);
  Layout out;
  int comments = 0;
  for (const GifBlock& block : blocks) {
    switch (block.kind) {
      case GIF_BLOCK_IMAGE:
        if (comments > 1)
          refuse(GIF_E_FORMAT, path,
                 pageText(int(out.ownComment.size()) + 1) +
                     " carries two comments, which writing it again would merge");
        out.ownComment.push_back(comments == 1);
        comments = 0;
        out.trailingFirst = block.end;
        break;
      case GIF_BLOCK_COMMENT:
        ++comments;
        break;
      case GIF_BLOCK_GRAPHIC_CONTROL:
      case GIF_BLOCK_LOOP:
        break;
      case GIF_BLOCK_TRAILER:
        out.trailingEnd = block.first;
        break;
      default:
        refuse(GIF_E_FORMAT, path,
               "the file holds text pages or extensions that writing it again would lose");
    }
  }
  if (out.ownComment.empty() || out.trailingEnd < out.trailingFirst)
    refuse(GIF_E_FORMAT, path, "the file's blocks cannot be mapped");
  return out;
}

bool samePixels(const Page& a, const Page& b) {
  return a.width == b.width && a.height == b.height && toRgba(a).pixels == toRgba(b).pixels;
}

}  // namespace

void setFields(const std::filesystem::path& path, const FieldChanges& changes) {
  FileInfo d;
  check(tryDescribe(path, d), path);
  // The file is replaced rather than written in place, which its folder
  // allows; a file that may not be written is refused as an edit in place
  // would be.
  if (::access(path.c_str(), W_OK) != 0) fail(GIF_E_CREATE, path);
  const Layout layout = layoutOf(path);
  if (int(layout.ownComment.size()) != d.pageCount())
    refuse(GIF_E_FORMAT, path, "the file's blocks do not match its pages");
  std::vector<int> named = changes.pages;
  if (named.empty())
    for (int page = 1; page <= d.pageCount(); ++page) named.push_back(page);
  for (int page : named)
    if (page < 1 || page > d.pageCount()) fail(GIF_E_NOPAGE, path, pageText(page));
  if (changes.delay && (*changes.delay < 0 || *changes.delay > 655350))
    refuse(GIF_E_FORMAT, path, "a delay must be from 0 to 655350 ms");
  if (changes.disposal && (*changes.disposal < 0 || *changes.disposal > 7))
    refuse(GIF_E_FORMAT, path, "a disposal must be from 0 to 7");
  std::sort(named.begin(), named.end());
  const int commentPage = changes.changeComment ? named.front() : 0;

  // The pages as stored, and as they are to be.
  std::vector<Page> wanted;
  {
    PageReader reader(path);
    for (int page = 1; page <= d.pageCount(); ++page) {
      Page image = reader.read(page);
      if (std::binary_search(named.begin(), named.end(), page)) {
        if (changes.delay) image.delay = (*changes.delay + 5) / 10 * 10;
        if (changes.disposal) image.disposal = *changes.disposal;
      }
      wanted.push_back(std::move(image));
    }
  }
  std::optional<int> loop = d.loopCount;
  if (changes.changeLoop) loop = changes.loop ? std::optional<int>(*changes.loop) : std::nullopt;
  int depth = std::max(fileDepth(path), 1);
  for (const Page& image : wanted) depth = std::max(depth, depthFor(image));

  ScratchFile scratch;
  {
    std::string pattern = (path.parent_path() / ("." + path.filename().string() + ".XXXXXX"));
    const int fd = ::mkstemp(pattern.data());
    if (fd < 0) fail(GIF_E_CREATE, path, "a private file beside it");
    ::close(fd);
    scratch.path = pattern;
  }
  Writer writer;
  check(writer.tryOpen(scratch.path), path);
  for (int page = 1; page <= d.pageCount(); ++page) {
    const PageInfo& info = d.pages[size_t(page - 1)];
    SaveOptions save;
    save.bitsPerPixel = depth;
    save.append = page > 1;
    save.interlace = info.interlaced;
    if (page == commentPage)
      save.comment = changes.comment;
    else if (layout.ownComment[size_t(page - 1)])
      save.comment = info.comment;
    if (page == 1) {
      save.screenWidth = d.screenWidth;
      save.screenHeight = d.screenHeight;
      if (loop) save.loop = uint16_t(*loop);
      if (d.hasGlobalPalette) {
        save.background = d.backgroundIndex;
        save.globalTable = d.globalPalette;
      }
    }
    check(writer.tryAppend(wanted[size_t(page - 1)], save), path, pageText(page));
  }
  writer.close();

  // The blocks after the last image (closing comments) go back in front of
  // the new file's trailer, byte for byte.
  if (layout.trailingEnd > layout.trailingFirst) {
    std::vector<uint8_t> old, fresh;
    if (!readBytes(path, old) || old.size() < size_t(layout.trailingEnd) ||
        !readBytes(scratch.path, fresh) || fresh.empty() || fresh.back() != 0x3B)
      fail(GIF_E_READ, path);
    fresh.insert(fresh.end() - 1, old.begin() + layout.trailingFirst,
                 old.begin() + layout.trailingEnd);
    if (!writeBytes(scratch.path, fresh)) fail(GIF_E_WRITE, path, "a private file beside it");
  }

  // The new file must read back as wanted before it takes the old one's
  // place.
  {
    PageReader written(scratch.path);
    const FileInfo& got = written.file();
    bool same = got.pageCount() == d.pageCount() && got.loopCount == loop &&
                got.screenWidth == d.screenWidth && got.screenHeight == d.screenHeight;
    for (int page = 1; same && page <= d.pageCount(); ++page) {
      const Page image = written.read(page);
      const Page& want = wanted[size_t(page - 1)];
      same = image.left == want.left && image.top == want.top && image.delay == want.delay &&
             image.disposal == want.disposal && image.userInput == want.userInput &&
             image.transparentIndex.has_value() == want.transparentIndex.has_value() &&
             samePixels(image, want);
    }
    std::optional<std::string> before, after;
    same = same && tryClosingComment(path, before) == GIF_OK &&
           tryClosingComment(scratch.path, after) == GIF_OK && before == after;
    if (same && commentPage) {
      std::optional<std::string> shown;
      same = tryComment(scratch.path, commentPage, shown) == GIF_OK &&
             (!changes.comment || shown == changes.comment);
    }
    if (!same) refuse(GIF_E_FORMAT, path, "the file written anew does not read back as expected");
  }
  struct stat old {};
  if (::stat(path.c_str(), &old) == 0) ::chmod(scratch.path.c_str(), old.st_mode & 07777);
  if (::rename(scratch.path.c_str(), path.c_str()) != 0) fail(GIF_E_WRITE, path);
  scratch.path.clear();
}

}  // namespace pellgif
