// Inputs named on the command line. Every reader opens its file by name,
// often more than once (describing, then loading each page), so standard
// input ("-"), a pipe, a FIFO, a socket or a character device is read once
// into an unnamed temporary file, and the readers take that. A regular
// file is read where it stands, under a /proc/self/fd name when its own
// is not UTF-8 (the readers take UTF-8 names only).
#pragma once

#include <string>

namespace pellgif_tool {

// The name under which the input `name` can be opened again and again:
// `name` itself for a regular file, or a /proc/self/fd name of the copy
// (made once per name, removed by the system when the process ends, however
// it ends). False after a message "cannot read NAME: ...".
bool openInput(const std::string& name, std::string& path);

// True when `name` is read through a copy: "-" or a file that is not a
// regular one or a folder.
bool isStreamInput(const std::string& name);

// A new file without a name in the temporary folder (TMPDIR, else /tmp),
// open for reading and writing: gone when its descriptor is closed or the
// process ends. Its descriptor, or -1 with `error`.
int anonymousFile(std::string& error);

}  // namespace pellgif_tool
