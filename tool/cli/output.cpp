#include "cli/output.h"

#include "cli/messages.h"
#include "png_io.h"
#include "safe_file.h"

namespace pellgif_tool {

bool validPattern(const std::string& pattern) {
  size_t count = 0;
  for (size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] != '%') continue;
    if (i + 1 < pattern.size() && pattern[i + 1] == 'd') {
      ++count;
      ++i;
    } else {
      return false;
    }
  }
  return count == 1;
}

std::string fillPattern(const std::string& pattern, int page) {
  size_t at = pattern.find("%d");
  return pattern.substr(0, at) + std::to_string(page) + pattern.substr(at + 2);
}

bool namesFile(const std::string& output, const struct stat& input) {
  struct stat st {};
  return stat(output.c_str(), &st) == 0 && st.st_dev == input.st_dev && st.st_ino == input.st_ino;
}

bool writeOutput(const std::string& path,
                 const std::function<bool(const std::string& file, std::string& error)>& write) {
  std::string error;
  struct stat st {};
  if (stat(path.c_str(), &st) == 0 && (S_ISCHR(st.st_mode) || S_ISFIFO(st.st_mode))) {
    if (write(path, error)) return true;
    fail("cannot write " + path + ": " + error);
    return false;
  }
  bool ok = replaceSafely(
      path, false,
      [&](const std::string& temporary, std::string& workError) {
        if (write(temporary, workError)) return true;
        workError = "cannot write " + path + ": " + workError;
        return false;
      },
      error, false);
  if (!ok) fail(error);
  return ok;
}

bool writePngOutput(const std::string& path, const pellhost::RgbaImage& image) {
  if (image.width < 1 || image.height < 1) {
    fail("cannot write " + path + ": the page has no pixels");
    return false;
  }
  return writeOutput(path, [&](const std::string& file, std::string& error) {
    return writePng(file, image, error);
  });
}

}  // namespace pellgif_tool
