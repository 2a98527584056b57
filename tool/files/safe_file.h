// Crash-safe file replacement for the tool's edits: the work is done on a
// copy in the target's folder, which is synced and renamed over the target
// only when the work succeeded, so an interrupted or failed edit leaves
// the target as it was.
#pragma once

#include <functional>
#include <string>
#include <vector>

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

// Removes the temporary file of an edit in progress, and those of a batch
// (below), when the process is ended by a signal (SIGINT, SIGTERM, SIGHUP,
// SIGQUIT, SIGPIPE), then exits.
void installInterruptCleanup();

// Many new files of one run (the pages of an extract), each written under
// a working name in its target's folder and renamed into place once it is
// whole, so that no file ever stands under its final name half-written,
// even when the process is killed; with far fewer system calls than
// replaceSafely, which syncs and locks each file: the folders written to
// are synced once, by finish(). The data is synced before each rename
// only when the batch is `durable`. A working file left by a killed run
// has a hidden name (".NAME.pellgif-PID-XXXXXX") and is removed by a later
// run that writes into its folder, as replaceSafely's are.
//
// begin() and write() may run on any thread; commit() and abandon() on
// one. Targets that do not exist or are regular files (not links) are
// written this way; begin() tells.
class FileBatch {
 public:
  explicit FileBatch(bool durable = false);
  ~FileBatch();  // abandons what was begun and not committed
  FileBatch(const FileBatch&) = delete;
  FileBatch& operator=(const FileBatch&) = delete;

  // One file on its way: open under its working name until committed.
  struct File {
    std::string target;
    std::string temporary;  // the working file's name
    int fd = -1;
    int slot = -1;  // in the interrupt handler's table, or -1
    bool replaces = false;
    unsigned mode = 0;  // of the target it replaces
    unsigned owner = 0, group = 0;
    File() = default;
    File(File&&) noexcept;
    File& operator=(File&&) noexcept;
    ~File();  // removes the working file of a file neither committed nor abandoned
  };

  // What begin() did.
  enum class Begun {
    Ready,         // the working file is open
    NotBatchable,  // a link, device, pipe or folder stands there: none is made
    Failed,        // with `error`
  };
  // Makes the working file of `target`, when no file stands there or a
  // regular file (not a link) that may be replaced.
  Begun begin(const std::string& target, File& out, std::string& error);
  // Writes `bytes` to the working file. False with `error`.
  static bool write(File& file, const void* bytes, size_t size, std::string& error);
  // Puts the working file in place of its target (with the permissions and
  // owner of a file it replaces). False with `error`; the working file is
  // then removed.
  bool commit(File& file, std::string& error);
  // Removes the working file.
  static void abandon(File& file);
  // Syncs each folder a file was committed into. False with `error`.
  bool finish(std::string& error);

 private:
  bool durable_;
  unsigned newMode_;
  std::vector<std::string> folders_;  // committed into, to be synced
};

}  // namespace pellgif_tool
