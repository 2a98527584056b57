// Edits of many pages in one pass over the file's bytes. The byte range
// of each image page (what fltDeletePage removes for it, and what a
// replacing fltSave puts a new page in place of) comes from the map of the
// file's blocks; the kept bytes are moved once. A delete of pages 2 to
// 100,000, or a change of that many pages, so costs one pass over the
// file instead of one walk and one move of the file's tail per page.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "cli/layout.h"

namespace pellgif_tool {

// The range of each of images `imageNumbers` (increasing, from 1) of the
// file mapped in `layout`: from the byte after the image before (for
// image 1, its first block that is not an application block in front of
// it) through the image's data. Blocks after the last image belong to
// none. False when a number is not an image of the map or out of order.
[[nodiscard]] bool imageRanges(const FileLayout& layout, const std::vector<int>& imageNumbers,
                               std::vector<ByteRange>& out);

// Removes `ranges` (increasing, apart, inside `bytes`) from `bytes`.
void cutRanges(std::vector<uint8_t>& bytes, const std::vector<ByteRange>& ranges);

// Deletes images `imageNumbers` (increasing, from 1) of the GIF file
// `path` as fltDeletePage deletes them one by one, in one pass. `images`
// is the number of images the filter counts: a map that finds another
// number is not used. GIF_OK; GIF_E_FORMAT when the file cannot be mapped
// so (nothing changed); GIF_E_READ or GIF_E_WRITE with `error`.
int32_t deleteImages(const std::string& path, const std::vector<int>& imageNumbers, int images,
                     std::string& error);

// A GIF without a name for the new pages of a replacement: the header,
// screen, global table and leading application blocks of the file being
// edited, and a trailer. A page appended to it by fltSave gets the bytes
// it would get appended to the edited file, which depend on those alone.
// Gone when destroyed. Move-only.
class ScratchGif {
 public:
  ScratchGif() = default;
  ~ScratchGif();
  ScratchGif(ScratchGif&& other) noexcept;
  ScratchGif& operator=(ScratchGif&& other) noexcept;
  ScratchGif(const ScratchGif&) = delete;
  ScratchGif& operator=(const ScratchGif&) = delete;

  // The name the filter opens it by.
  const std::string& path() const { return path_; }

  // Makes the scratch GIF of the GIF file `edited`; false with `error`.
  [[nodiscard]] bool open(const std::string& edited, std::string& error);

 private:
  int fd_ = -1;
  std::string path_;
};

// Puts the images of `scratch`, in order, in place of images
// `imageNumbers` (increasing, from 1) of the GIF file `path`, as replacing
// fltSaves put them one by one, in one pass; the stream then ends with a
// trailer. `images` is the number of images the filter counts in `path`.
// GIF_OK; GIF_E_FORMAT when either file cannot be mapped so (nothing
// changed); GIF_E_READ or GIF_E_WRITE with `error`.
int32_t replaceImages(const std::string& path, const std::vector<int>& imageNumbers, int images,
                      const std::string& scratch, std::string& error);

}  // namespace pellgif_tool
