// Crash-safe file replacement for the tool's edits: the work is done on a
// copy in the target's folder, which is synced and renamed over the target
// only when the work succeeded, so an interrupted or failed edit leaves
// the target as it was.
#pragma once

#include <functional>
#include <string>

namespace pellgif_tool {

// Makes a temporary file beside `target` (a copy of it when `copyTarget`),
// runs `work` on its path, and on success puts it in place of `target`
// with the target's permissions (or those of a new file). A `target` that
// is a symbolic link stands for the file it points to: that file is
// replaced, in its own folder, and the link stays. On any failure the
// temporary file is removed, `target` is untouched, `error` says why and
// the result is false. `work` reports its own failures through its result
// and `error`. With `durable` false the data and the folder are not synced
// to the disk (for files that can be made again, such as extracted pages);
// the rename still keeps a failed write from touching `target`.
bool replaceSafely(
    const std::string& target, bool copyTarget,
    const std::function<bool(const std::string& temporary, std::string& error)>& work,
    std::string& error, bool durable = true);

// Removes the temporary file of an edit in progress when the process is
// ended by a signal (SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE), then exits.
void installInterruptCleanup();

}  // namespace pellgif_tool
