// Crash-safe file replacement for the tool's edits: the work is done on a
// copy in the target's folder, which is synced and renamed over the target
// only when the work succeeded, so an interrupted or failed edit leaves
// the target as it was.
#pragma once

#include <atomic>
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

// Many new files of one run (the pages of an extract), each written where
// no name reaches it and given its name only once it is whole, so that no
// file ever stands under its final name half-written, even when the
// process is killed; with far fewer system calls than replaceSafely,
// which syncs and locks each file: the folders written to are synced
// once, by finish(). A new file is made without a name in its target's
// folder (O_TMPFILE) and linked to its name; a file that replaces another,
// or one on a system without unnamed files, is written under a working
// name in the folder and renamed into place. The data is synced before a
// file gets its name only when the batch is `durable`. A working name
// left by a killed run is hidden (".NAME.pellgif-PID-XXXXXX") and removed
// by a later run that writes into its folder, as replaceSafely's are; an
// unnamed file goes with the process.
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
    int slot = -1;         // in the interrupt handler's table, or -1
    bool unnamed = false;  // made without a name (O_TMPFILE); `temporary` reaches it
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
  // regular file (not a link) that may be replaced. `absent`: the caller
  // found no file there a moment ago (with lstat), and it is not looked
  // for again; one that appears meanwhile is replaced by the rename.
  Begun begin(const std::string& target, File& out, std::string& error, bool absent = false);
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
  bool makeWorkingName(File& out, const std::string& folder, const std::string& base,
                       std::string& error) const;
  static bool nameUnnamed(File& file, std::string& error);

  bool durable_;
  unsigned newMode_;
  std::atomic<bool> unnamedFiles_{true};  // until the system refuses them
  std::vector<std::string> folders_;      // committed into, to be synced
};

}  // namespace pellgif_tool
