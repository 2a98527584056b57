// The lock that keeps two edits of one file from losing each other's
// work. An edit reads the file, writes its working copy and renames the
// copy over the file's name; an edit that read the file before another's
// rename would put back the old pages beside its own change. So every
// command that rewrites a file in place (add, delete, set, optimize and
// unoptimize with OUT the same file as IN) holds an exclusive flock(2)
// on the file from before its first read until after the rename: a
// second edit waits for it, or with --no-wait gives up at once.
//
// The rename gives the name a new file, so the lock an edit waited for
// may be on a file that no longer has the name. Once it holds the lock,
// an edit checks that the name still names the file it locked, and
// otherwise opens the name again and locks the new file.
//
// The lock is advisory: it keeps pellgif's edits apart (and any program
// that takes flock on the file the same way), not other writers.
#pragma once

#include <string>

#include "cli/args.h"

namespace pellgif_tool {

// --no-wait: fail at once when another edit holds the file.
extern const OptionSpec kNoWaitSpec;

// Holds the lock on one file until it is destroyed (or released), and
// with it the descriptor it was taken on. Move-only.
class EditLock {
 public:
  EditLock() = default;
  ~EditLock();
  EditLock(EditLock&& other) noexcept;
  EditLock& operator=(EditLock&& other) noexcept;
  EditLock(const EditLock&) = delete;
  EditLock& operator=(const EditLock&) = delete;

  bool held() const { return fd_ >= 0; }
  void release();

 private:
  friend bool lockForEdit(const std::string&, bool, EditLock&);
  int fd_ = -1;
};

// Locks the file that `path` names (a symbolic link stands for the file
// it points to) for an edit. When another edit holds it, says so on
// stderr and waits for it, or with `wait` false fails with a message
// naming the file. A name that is not a regular file that can be opened
// (none yet, standard input, a pipe) gets no lock and true: the edit
// finds and reports what is wrong itself, and a new file has no earlier
// content to lose. False only after a message.
[[nodiscard]] bool lockForEdit(const std::string& path, bool wait, EditLock& out);

// lockForEdit with `wait` unless `a` has --no-wait.
[[nodiscard]] bool lockForEdit(const std::string& path, const Arguments& a, EditLock& out);

// For a command that reads `input` and writes `output` (optimize,
// unoptimize): the lock of an edit on `output` when the two name one
// file, and no lock otherwise. False only after a message.
[[nodiscard]] bool lockWhenInPlace(const std::string& input, const std::string& output,
                                   const Arguments& a, EditLock& out);

}  // namespace pellgif_tool
