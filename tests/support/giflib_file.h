// giflib's reading of a whole file, as the differential tests compare
// against it.
#pragma once

#include <gif_lib.h>

#include <filesystem>

namespace pellgif::test {

// Owns a giflib reading of a whole file (DGifSlurp); `gif` is null when
// giflib cannot open or read it.
struct GiflibFile {
  GifFileType* gif = nullptr;
  explicit GiflibFile(const std::filesystem::path& path) {
    int error = 0;
    gif = DGifOpenFileName(path.c_str(), &error);
    if (gif && DGifSlurp(gif) != GIF_OK) {
      DGifCloseFile(gif, &error);
      gif = nullptr;
    }
  }
  ~GiflibFile() {
    int error = 0;
    if (gif) DGifCloseFile(gif, &error);
  }
  GiflibFile(const GiflibFile&) = delete;
  GiflibFile& operator=(const GiflibFile&) = delete;
};

}  // namespace pellgif::test
