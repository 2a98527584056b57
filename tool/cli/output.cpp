/*
 * Sends finished output to standard output, to a device or pipe, or to an ordinary file. The
 * writers for PNG, raw bytes and GIF wrap their work in a callback and hand it to writeOutput,
 * which picks the name the callback writes to: a temporary one for "-" and for files, the path
 * itself for a character device or FIFO. Callbacks report through their result and `error`, and
 * writeOutput turns that into the printed message, while replaceOutput leaves the message to its
 * caller.
 */
#include "cli/output.h"

#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "cli/messages.h"
#include "files/safe_file.h"
#include "image/png_io.h"

namespace pellgif_tool {

namespace {

// Removes a temporary file when it goes out of scope.
struct TemporaryName {
  std::string name;
  ~TemporaryName() { unlink(name.c_str()); }
};

// The length of the directive at `at` (a '%'), %d or %0Nd, and its width
// (0 for %d); 0 when it is no directive of ours.
size_t directiveAt(const std::string& pattern, size_t at, int& width) {
  width = 0;
  if (pattern.compare(at, 2, "%d") == 0) return 2;
  // The bound covers the three characters read after the '%'. "%03d" gives width 3 and length 4;
  // "%3d", "%0d" and "%012d" are refused.
  if (at + 3 < pattern.size() && pattern[at + 1] == '0' && pattern[at + 2] >= '1' &&
      pattern[at + 2] <= '9' && pattern[at + 3] == 'd') {
    width = pattern[at + 2] - '0';
    return 4;
  }
  return 0;
}

// Copies what is left of `from` to `to`; false with `error` on a failure.
bool copyAll(int from, int to, std::string& error) {
  char buffer[65536];
  for (;;) {
    ssize_t got = read(from, buffer, sizeof buffer);
    // A signal arrived before any data was read, so the call is simply repeated.
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      error = std::strerror(errno);
      return false;
    }
    if (got == 0) return true;
    // write may take fewer bytes than it was offered; the loop goes on from `done` until the whole
    // chunk is out.
    for (ssize_t done = 0; done < got;) {
      ssize_t put = write(to, buffer + done, size_t(got - done));
      if (put < 0 && errno == EINTR) continue;
      if (put <= 0) {
        error = std::strerror(errno);
        return false;
      }
      done += put;
    }
  }
}

// The output written to a private temporary file, then copied to the
// descriptor `to` (standard output, or a device or pipe that cannot be
// written with seeks).
bool writeCopiedTo(int to,
                   const std::function<bool(const std::string& file, std::string& error)>& write,
                   std::string& error) {
  const char* folder = std::getenv("TMPDIR");
  std::string name = std::string(folder && *folder ? folder : "/tmp") + "/pellgif-out-XXXXXX";
  // mkstemp creates the file and replaces the X's in `name` itself, hence the writable data().
  int fd = mkstemp(name.data());
  if (fd < 0) {
    error = "cannot make a temporary file in " + name.substr(0, name.rfind('/')) + ": " +
            std::strerror(errno);
    return false;
  }
  // Only the name is needed by `write`. Opening it again afterwards starts the copy at byte 0, and
  // also finds the right file if `write` put a new one under that name.
  close(fd);
  // From here on, each return removes the temporary file, failed writes included.
  TemporaryName guard{name};
  if (!write(name, error)) return false;
  fd = open(name.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    error = std::strerror(errno);
    return false;
  }
  bool ok = copyAll(fd, to, error);
  close(fd);
  return ok;
}

}  // namespace

bool validPattern(const std::string& pattern) {
  size_t count = 0;
  for (size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] != '%') continue;
    int width = 0;
    size_t length = directiveAt(pattern, i, width);
    if (length == 0) return false;
    ++count;
    // Skips the directive just read; the loop's own ++i takes the last character.
    i += length - 1;
  }
  // "p%d.png" passes, while "p.png" with no directive and "%d-%d" with two do not.
  return count == 1;
}

// The position of the '%' is used unchecked, so validPattern must have accepted the pattern. For
// "p%03d.png" and page 7, `at` is 1, `length` 4 and `width` 3, which gives "p007.png"; page 1234
// keeps its four digits.
std::string fillPattern(const std::string& pattern, int page) {
  size_t at = pattern.find('%');
  int width = 0;
  size_t length = directiveAt(pattern, at, width);
  std::string number = std::to_string(page);
  if (number.size() < size_t(width)) number.insert(0, size_t(width) - number.size(), '0');
  return pattern.substr(0, at) + number + pattern.substr(at + length);
}

bool namesFile(const std::string& output, const struct stat& input) {
  struct stat st {};
  // Device and inode together identify a file. An output that does not exist yet fails stat, and
  // so names no input.
  return stat(output.c_str(), &st) == 0 && st.st_dev == input.st_dev && st.st_ino == input.st_ino;
}

bool writeOutput(const std::string& path,
                 const std::function<bool(const std::string& file, std::string& error)>& write) {
  std::string error;
  if (path == kStandardOutput) {
    if (writeCopiedTo(STDOUT_FILENO, write, error)) return true;
    fail("cannot write to standard output: " + error);
    return false;
  }
  struct stat st {};
  // Renaming a temporary file over a device or FIFO would put a plain file in its place, so these
  // are written directly. stat follows links, so a link to a pipe counts as one.
  if (stat(path.c_str(), &st) == 0 && (S_ISCHR(st.st_mode) || S_ISFIFO(st.st_mode))) {
    if (write(path, error)) return true;
    fail("cannot write " + path + ": " + error);
    return false;
  }
  bool ok = replaceSafely(
      path, false,
      [&](const std::string& temporary, std::string& workError) {
        if (write(temporary, workError)) return true;
        // The path is added here because `error` is printed below as it stands; `write` gives only
        // the bare reason.
        workError = "cannot write " + path + ": " + workError;
        return false;
      },
      error, false);
  if (!ok) fail(error);
  return ok;
}

bool replaceOutput(const std::string& path,
                   const std::function<bool(const std::string& file, std::string& error)>& work,
                   std::string& error) {
  if (path != kStandardOutput) return replaceSafely(path, false, work, error);
  if (writeCopiedTo(STDOUT_FILENO, work, error)) return true;
  error = "cannot write to standard output: " + error;
  return false;
}

bool writePngOutput(const std::string& path, const pellgif::RgbaImage& image) {
  // Refused before writeOutput is called, so a file already at `path` is not touched.
  if (image.width < 1 || image.height < 1) {
    fail("cannot write " + path + ": the page has no pixels");
    return false;
  }
  return writeOutput(path, [&](const std::string& file, std::string& error) {
    return writePng(file, image, error);
  });
}

bool writeBytesOutput(const std::string& path, const std::vector<uint8_t>& bytes) {
  return writeOutput(path, [&](const std::string& file, std::string& error) {
    // One set of flags serves both kinds of name: a file is created or emptied, and a pipe or
    // device is just opened for writing.
    int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) {
      error = std::strerror(errno);
      return false;
    }
    bool ok = true;
    for (size_t done = 0; ok && done < bytes.size();) {
      const ssize_t put = ::write(fd, bytes.data() + done, bytes.size() - done);
      if (put < 0 && errno == EINTR) continue;
      if (put <= 0) {
        error = std::strerror(errno);
        ok = false;
      } else {
        done += size_t(put);
      }
    }
    // close can report a write error that came late, so its failure counts too; an earlier error
    // keeps its own text.
    if (close(fd) != 0 && ok) {
      error = std::strerror(errno);
      ok = false;
    }
    return ok;
  });
}

bool isGifName(const std::string& path) {
  if (path.size() < 4) return false;
  std::string end = path.substr(path.size() - 4);
  // tolower is defined only for unsigned char values and EOF, and a plain char may be negative for
  // bytes above 0x7F, as in UTF-8 names.
  for (char& c : end) c = char(std::tolower(static_cast<unsigned char>(c)));
  return end == ".gif";
}

namespace {

bool saveGif(const std::string& file, const pellgif::Page& image,
             const pellgif::SaveOptions& options, std::string& error) {
  int32_t status = pellgif::trySavePage(file, image, options);
  if (status != GIF_OK) error = describeStatus(status);
  return status == GIF_OK;
}

}  // namespace

bool writeGifOutput(const std::string& path, const pellgif::Page& image,
                    const pellgif::SaveOptions& options) {
  return writeOutput(path, [&](const std::string& file, std::string& error) {
    auto save = [&](const std::string& name, std::string& saveError) {
      return saveGif(name, image, options, saveError);
    };
    // The callback is given `path` itself only for a character device or FIFO; another name is a
    // temporary file, which can be written with seeks.
    if (file != path || path == kStandardOutput) return save(file, error);
    // A device or pipe cannot be written with seeks: the GIF is written
    // whole to a temporary file first and then copied.
    int out = open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (out < 0) {
      error = std::strerror(errno);
      return false;
    }
    bool ok = writeCopiedTo(out, save, error);
    if (close(out) != 0 && ok) {
      error = std::strerror(errno);
      ok = false;
    }
    return ok;
  });
}

}  // namespace pellgif_tool
