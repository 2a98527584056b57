// Where the tool's outputs go: the names of the pages written by --all,
// and writing an output so that a failed write leaves what stood there.
#pragma once

#include <sys/stat.h>

#include <functional>
#include <string>
#include <vector>

#include "pellgif/pellgif.hpp"

namespace pellgif_tool {

// The output name that stands for standard output.
constexpr const char* kStandardOutput = "-";

// True when `pattern` holds exactly one page-number directive, %d or %0Nd
// (N from 1 to 9: the number zero-padded to N digits), and no other %.
bool validPattern(const std::string& pattern);

// `pattern` with its directive replaced by `page`; `pattern` must be valid.
std::string fillPattern(const std::string& pattern, int page);

// True when `output` names the file `input` stands for, through any name
// or link.
bool namesFile(const std::string& output, const struct stat& input);

// Writes the output `path` through `write`, which gets the name to write
// and reports a failure through its result and `error`. A device or a
// pipe (such as /dev/stdout) is written as it stands; a file is written
// to a temporary file beside it that is renamed into place, so that a
// failed write leaves whatever was there before and no half-written file.
// "-" is standard output: the output is written whole to a temporary file
// first and copied to standard output only when that succeeded, so that a
// failure sends nothing down the pipe.
// The data is not synced to the disk: an output can be made again. False
// after a message "cannot write PATH: ...".
bool writeOutput(const std::string& path,
                 const std::function<bool(const std::string& file, std::string& error)>& write);

// Writes the file `path` crash-safe through `work` (as replaceSafely
// does), or, for "-", to a temporary file that is copied to standard
// output once it is written whole. False with `error`; no message.
bool replaceOutput(const std::string& path,
                   const std::function<bool(const std::string& file, std::string& error)>& work,
                   std::string& error);

// writeOutput of `image` as a PNG; an image without pixels is refused.
bool writePngOutput(const std::string& path, const pellgif::RgbaImage& image);

// writeOutput of the file `bytes`.
bool writeBytesOutput(const std::string& path, const std::vector<uint8_t>& bytes);

// True when `path` ends in ".gif" (in any case): an output written as GIF.
bool isGifName(const std::string& path);

// writeOutput of `image` as a new one-page GIF saved with `options`. A
// device or a pipe gets the bytes of the file once it is written whole.
[[nodiscard]] bool writeGifOutput(const std::string& path, const pellgif::Page& image,
                                  const pellgif::SaveOptions& options);

}  // namespace pellgif_tool
