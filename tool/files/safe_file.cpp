// The temporary-copy-and-rename edit. The temporary file is made with
// mkstemp in the target's own folder (a rename across file systems would
// not be atomic); its data is flushed with fsync before the rename and the
// folder is synced after it, so that after a crash either the old or the
// new file is there whole. A target given through a symbolic link is
// resolved first: renaming over the link would put a regular file in its
// place and leave the file it points to unchanged.
#include "files/safe_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <map>
#include <new>
#include <utility>
#include <vector>

#include "pellgif/pellgif.hpp"

namespace pellgif_tool {
namespace {

// The path the interrupt handler removes; empty when no edit is running.
char pendingPath[4096];
volatile sig_atomic_t pendingSet = 0;

// The signals that end the process while a temporary file may exist. A
// closed pipe (SIGPIPE) counts: the tool writes to standard output and
// standard error, which a reader may close part way.
constexpr int kCleanupSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE};

// The working files of batches, each slot's path complete before its flag
// is set; a slot whose file was renamed already names nothing.
constexpr int kBatchSlots = 64;
char batchPaths[kBatchSlots][4096];
std::atomic<int> batchSet[kBatchSlots];
static_assert(std::atomic<int>::is_always_lock_free, "the handler reads the flags");

// Other threads may be making a batch's working file while the handler
// runs on one of them. Each making is counted from before its slot is
// claimed until the file stands under the slot's path; the handler first
// says the process is ending, so that no making starts after, then waits
// (briefly) for those under way, and only then removes what the slots
// name. Without the wait a file made just after the handler looked at its
// slot would stay behind.
std::atomic<int> makingFiles{0};
std::atomic<bool> ending{false};
static_assert(std::atomic<bool>::is_always_lock_free, "the handler sets the flag");

void onInterrupt(int signal) {
  ending.store(true);
  // At most about 200 ms: a making on the handler's own thread never ends.
  for (int wait = 0; wait < 2000 && makingFiles.load() > 0; ++wait) {
    struct timespec tick {
      0, 100000
    };
    nanosleep(&tick, nullptr);
  }
  if (pendingSet) unlink(pendingPath);
  for (int slot = 0; slot < kBatchSlots; ++slot)
    if (batchSet[slot].load(std::memory_order_acquire) == 2) unlink(batchPaths[slot]);
  _exit(128 + signal);
}

// Counts a working file's making for the handler (above). Once the process
// is ending, a thread that would start one waits for the handler's exit
// instead of making a file that nothing would remove.
class Making {
 public:
  Making() {
    makingFiles.fetch_add(1);
    if (ending.load()) {
      makingFiles.fetch_sub(1);
      for (;;) pause();
    }
  }
  ~Making() { makingFiles.fetch_sub(1); }
  Making(const Making&) = delete;
  Making& operator=(const Making&) = delete;
};

// A slot for `path`, or -1 when all are taken (the file is then left to a
// later run's cleanup if a signal ends this one).
int claimSlot(const std::string& path) {
  if (path.size() >= sizeof batchPaths[0]) return -1;
  for (int slot = 0; slot < kBatchSlots; ++slot) {
    int expected = 0;
    if (!batchSet[slot].compare_exchange_strong(expected, 1, std::memory_order_acquire)) continue;
    std::memcpy(batchPaths[slot], path.c_str(), path.size() + 1);
    batchSet[slot].store(2, std::memory_order_release);
    return slot;
  }
  return -1;
}

void releaseSlot(int slot) {
  if (slot >= 0) batchSet[slot].store(0, std::memory_order_release);
}

std::string systemError(const std::string& what) { return what + ": " + std::strerror(errno); }

bool writeAll(int fd, const uint8_t* data, size_t size) {
  while (size > 0) {
    ssize_t n = write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= size_t(n);
  }
  return true;
}

bool copyInto(const std::string& from, int to, std::string& error) {
  int fd = open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    error = systemError("cannot read " + from);
    return false;
  }
  std::vector<uint8_t> buffer(1 << 16);
  for (;;) {  // ends at end of file or on an error
    ssize_t n = read(fd, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      error = systemError("cannot read " + from);
      close(fd);
      return false;
    }
    if (n == 0) break;
    if (!writeAll(to, buffer.data(), size_t(n))) {
      error = systemError("cannot write a working copy of " + from);
      close(fd);
      return false;
    }
  }
  close(fd);
  return true;
}

// The file that `path` names: `path` itself, or, when it is a symbolic
// link, the file at the end of its chain of links. False with `error` for
// a link that cannot be followed (a loop, or one to a file that does not
// exist: creating a file at the end of a dangling link could put it
// anywhere).
bool resolveLink(const std::string& path, std::string& out, std::string& error) {
  out = path;
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return true;
  char resolved[PATH_MAX];
  if (realpath(path.c_str(), resolved)) {
    out = resolved;
    return true;
  }
  error = systemError("cannot follow the link " + path);
  return false;
}

// The tag in the names of working copies: ".NAME.pellgif-PID-XXXXXX".
constexpr char kCopyTag[] = "pellgif";

// The names in `folder` that look like working copies of processes that
// are gone, read once per folder and run: a job that writes many files
// into one folder would otherwise read the whole folder for each file.
std::vector<std::string>& deadCopiesIn(const std::string& folder) {
  static std::map<std::string, std::vector<std::string>> scanned;
  auto [entry, fresh] = scanned.try_emplace(folder);
  std::vector<std::string>& names = entry->second;
  if (!fresh) return names;
  DIR* dir = opendir(folder.c_str());
  if (!dir) return names;
  const std::string tag = std::string(".") + kCopyTag + "-";
  while (struct dirent* item = readdir(dir)) {
    const std::string name = item->d_name;
    const size_t at = name.rfind(tag);
    if (at == std::string::npos) continue;
    const long pid = std::strtol(name.c_str() + at + tag.size(), nullptr, 10);
    if (pid <= 0 || pid == long(getpid()) || kill(pid_t(pid), 0) == 0 || errno != ESRCH) continue;
    names.push_back(name);
  }
  closedir(dir);
  return names;
}

// Removes the working copies in `folder` whose names begin with `prefix`
// and that no running edit holds: their process is gone, and no one holds
// their lock (a process number can be taken again, or belong to another
// namespace). Says so on stderr for each.
void removeDeadCopies(const std::string& folder, const std::string& prefix) {
  std::vector<std::string>& candidates = deadCopiesIn(folder);
  for (auto it = candidates.begin(); it != candidates.end();) {
    const std::string& name = *it;
    if (name.compare(0, prefix.size(), prefix) != 0) {
      ++it;
      continue;
    }
    // PID-XXXXXX after the prefix.
    const std::string rest = name.substr(prefix.size());
    const size_t dash = rest.find('-');
    const long pid = std::strtol(rest.c_str(), nullptr, 10);
    const std::string path = folder + "/" + name;
    int fd = -1;
    if (dash != 0 && dash != std::string::npos && rest.size() == dash + 7 &&
        rest.find_first_not_of("0123456789") == dash)
      fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) {
      struct stat st {};
      const bool unused =
          fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && flock(fd, LOCK_EX | LOCK_NB) == 0;
      if (unused && unlink(path.c_str()) == 0)
        std::fprintf(stderr,
                     "pellgif: removed %s, the working copy of an edit that did not finish "
                     "(process %ld)\n",
                     path.c_str(), pid);
      close(fd);
    }
    it = candidates.erase(it);
  }
}

void syncFolder(const std::string& folder) {
  int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    fsync(fd);
    close(fd);
  }
}

}  // namespace

void installInterruptCleanup() {
  struct sigaction action {};
  action.sa_handler = onInterrupt;
  sigemptyset(&action.sa_mask);
  for (int signal : kCleanupSignals) sigaction(signal, &action, nullptr);
}

bool replaceSafely(const std::string& givenTarget, bool copyTarget,
                   const std::function<bool(const std::string&, std::string&)>& work,
                   std::string& error, bool durable) {
  namespace fs = std::filesystem;
  std::string target = givenTarget;
  if (!resolveLink(givenTarget, target, error)) return false;
  fs::path targetPath(target);
  std::string folder = targetPath.has_parent_path() ? targetPath.parent_path().string() : ".";
  std::string base = targetPath.filename().string();

  struct stat targetStat {};
  bool exists = stat(target.c_str(), &targetStat) == 0;
  if (exists && !S_ISREG(targetStat.st_mode)) {
    error = target + " is not a regular file";
    return false;
  }
  if (!exists && copyTarget) {
    error = systemError("cannot read " + target);
    return false;
  }
  // The rename would replace a file that its mode keeps from us, since
  // only the folder's permission counts for it.
  if (exists && faccessat(AT_FDCWD, target.c_str(), W_OK, AT_EACCESS) != 0) {
    error = systemError(std::string(copyTarget ? "cannot edit " : "cannot write ") + target) +
            (copyTarget ? "; the file was not changed" : "");
    return false;
  }
  mode_t mode;
  if (exists) {
    mode = targetStat.st_mode & 07777;
  } else {
    mode_t mask = umask(0);
    umask(mask);
    mode = 0666 & ~mask;
  }

  const std::string prefix =
      base.size() > 200 ? "." + std::string(kCopyTag) + "-" : "." + base + "." + kCopyTag + "-";
  removeDeadCopies(folder, prefix);
  std::string pattern = folder + "/" + prefix + std::to_string(getpid()) + "-XXXXXX";
  if (pattern.size() >= sizeof pendingPath) {
    error = "the path of " + target + " is too long";
    return false;
  }
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  // The handler must see a complete path before the file exists: on this
  // thread the signals wait until it is set; a handler on another thread
  // (frames may be read on a pool meanwhile) waits for the making to end.
  int fd = -1;
  int mkstempErrno = 0;
  {
    Making making;
    sigset_t block, previous;
    sigemptyset(&block);
    for (int signal : kCleanupSignals) sigaddset(&block, signal);
    pthread_sigmask(SIG_BLOCK, &block, &previous);
    fd = mkostemp(name.data(), O_CLOEXEC);
    if (fd >= 0) {
      std::memcpy(pendingPath, name.data(), name.size());
      pendingSet = 1;
    }
    mkstempErrno = errno;
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  }
  if (fd < 0) {
    errno = mkstempErrno;
    error = systemError("cannot make a working file in " + folder);
    return false;
  }
  // The lock tells a later run that this copy is in use, whatever became
  // of the process number in its name; the system drops it when the
  // process ends, however it ends.
  flock(fd, LOCK_EX | LOCK_NB);
  const std::string temporary(name.data());
  // Removes the working copy on every way out but the rename, exceptions
  // included.
  struct Pending {
    int fd;
    const std::string& path;
    bool done = false;
    ~Pending() {
      if (done) return;
      if (fd >= 0) close(fd);
      unlink(path.c_str());
      pendingSet = 0;
    }
  } pending{fd, temporary};
  auto fail = [&](const std::string& message) {
    error = message;
    return false;
  };

  if (copyTarget && (!copyInto(target, fd, error) || (durable && fsync(fd) != 0))) {
    if (error.empty()) error = systemError("cannot write a working copy of " + target);
    return false;
  }
  // The readers and writers take UTF-8 names only; a working copy in a
  // folder of another name is reached through its descriptor.
  std::wstring wide;
  const std::string workName =
      pellgif::widenPath(temporary, wide) ? temporary : "/proc/self/fd/" + std::to_string(fd);
  std::string workError;
  bool worked = false;
  try {
    worked = work(workName, workError);
  } catch (const std::bad_alloc&) {
    workError = "not enough memory to write " + target;
  }
  if (!worked) return fail(workError);
  // Flushing reports a full disk that delayed writing hid so far.
  if (durable && fsync(fd) != 0) return fail(systemError("cannot write " + target));
  bool ownerKept = true;
  if (exists) {
    // Keep the owner and group where we may: an ordinary user may keep a
    // group they belong to, but not another user's ownership.
    if (fchown(fd, targetStat.st_uid, targetStat.st_gid) != 0) {
      ownerKept = targetStat.st_uid == geteuid();
      [[maybe_unused]] int ignored = fchown(fd, uid_t(-1), targetStat.st_gid);
    }
  }
  // After the owner: a change of owner clears the set-user and set-group
  // bits.
  if (fchmod(fd, mode) != 0) return fail(systemError("cannot set the permissions of " + target));
  const int closing = fd;
  pending.fd = -1;
  if (close(closing) != 0) return fail(systemError("cannot write " + target));
  if (rename(temporary.c_str(), target.c_str()) != 0)
    return fail(systemError("cannot replace " + target));
  pending.done = true;
  pendingSet = 0;
  if (!ownerKept)
    std::fprintf(stderr, "pellgif: %s now belongs to you; its owner (user %u) could not be kept\n",
                 target.c_str(), unsigned(targetStat.st_uid));
  if (durable) syncFolder(folder);
  return true;
}

// ---- batch ---------------------------------------------------------------

namespace {

// The folder and the file name of `target`.
void splitTarget(const std::string& target, std::string& folder, std::string& base) {
  const size_t slash = target.rfind('/');
  folder = slash == std::string::npos ? "." : slash == 0 ? "/" : target.substr(0, slash);
  base = slash == std::string::npos ? target : target.substr(slash + 1);
}

// The working copies' prefix for `base`, as replaceSafely names them.
std::string copyPrefix(const std::string& base) {
  return base.size() > 200 ? "." + std::string(kCopyTag) + "-" : "." + base + "." + kCopyTag + "-";
}

// Six characters of `n` in base 36: the working names of one run differ in
// them.
std::string sixDigits(uint64_t n) {
  static const char digits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
  std::string out(6, '0');
  for (int i = 5; i >= 0; --i, n /= 36) out[size_t(i)] = digits[n % 36];
  return out;
}

std::atomic<uint64_t> batchNames{0};

}  // namespace

FileBatch::File::File(File&& other) noexcept { *this = std::move(other); }

FileBatch::File& FileBatch::File::operator=(File&& other) noexcept {
  if (this != &other) {
    FileBatch::abandon(*this);
    target = std::move(other.target);
    temporary = std::move(other.temporary);
    fd = std::exchange(other.fd, -1);
    slot = std::exchange(other.slot, -1);
    unnamed = other.unnamed;
    replaces = other.replaces;
    mode = other.mode;
    owner = other.owner;
    group = other.group;
    other.temporary.clear();
  }
  return *this;
}

FileBatch::File::~File() { FileBatch::abandon(*this); }

FileBatch::FileBatch(bool durable) : durable_(durable) {
  const mode_t mask = umask(0);
  umask(mask);
  newMode_ = 0666 & ~unsigned(mask);
  // An unnamed file is written and named through /proc/self/fd: without
  // it, files are made under working names.
  if (access("/proc/self/fd", X_OK) != 0) unnamedFiles_.store(false, std::memory_order_relaxed);
}

FileBatch::~FileBatch() = default;

FileBatch::Begun FileBatch::begin(const std::string& target, File& out, std::string& error,
                                  bool absent) {
  abandon(out);
  out.target = target;
  out.replaces = false;
  struct stat st {};
  if (absent) {
    // Nothing stands there to be kept.
  } else if (lstat(target.c_str(), &st) == 0) {
    if (!S_ISREG(st.st_mode)) return Begun::NotBatchable;
    // The rename would replace a file that its mode keeps from us, since
    // only the folder's permission counts for it.
    if (faccessat(AT_FDCWD, target.c_str(), W_OK, AT_EACCESS) != 0) {
      error = systemError("cannot write " + target);
      return Begun::Failed;
    }
    out.replaces = true;
    out.mode = st.st_mode & 07777;
    out.owner = st.st_uid;
    out.group = st.st_gid;
  } else if (errno != ENOENT) {
    error = systemError("cannot write " + target);
    return Begun::Failed;
  }
  std::string folder, base;
  splitTarget(target, folder, base);
  // A new file is made without a name, and gets its name once it is whole
  // (commit): a killed run leaves nothing behind, and the folder sees one
  // change per file instead of a create and a rename.
  if (!out.replaces && unnamedFiles_.load(std::memory_order_relaxed)) {
    out.fd = open(folder.c_str(), O_WRONLY | O_TMPFILE | O_CLOEXEC, mode_t(newMode_));
    if (out.fd >= 0) {
      out.unnamed = true;
      out.temporary = "/proc/self/fd/" + std::to_string(out.fd);
      return Begun::Ready;
    }
    // A file system (or a system) without unnamed files: named ones.
    if (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL || errno == ENOENT)
      unnamedFiles_.store(false, std::memory_order_relaxed);
  }
  return makeWorkingName(out, folder, base, error) ? Begun::Ready : Begun::Failed;
}

bool FileBatch::makeWorkingName(File& out, const std::string& folder, const std::string& base,
                                std::string& error) const {
  static const std::string pid = std::to_string(getpid());  // one process per run
  const std::string stem = folder + "/" + copyPrefix(base) + pid + "-";
  out.unnamed = false;
  // A name of a killed run of the same process number may stand there.
  for (int attempt = 0; attempt < 100; ++attempt) {
    out.temporary = stem + sixDigits(batchNames.fetch_add(1, std::memory_order_relaxed));
    // The slot is set before the file exists, so that a signal never
    // leaves it; unlinking a name not yet made is harmless.
    int openErrno = 0;
    {
      Making making;
      out.slot = claimSlot(out.temporary);
      out.fd = open(out.temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                    mode_t(out.replaces ? 0600 : newMode_));
      openErrno = errno;
    }
    if (out.fd >= 0) return true;
    releaseSlot(std::exchange(out.slot, -1));
    if (openErrno != EEXIST) {
      errno = openErrno;
      error = systemError("cannot make a working file in " + folder);
      out.temporary.clear();
      return false;
    }
  }
  error = "cannot make a working file in " + folder + ": every name tried is taken";
  out.temporary.clear();
  return false;
}

bool FileBatch::nameUnnamed(File& file, std::string& error) {
  if (linkat(AT_FDCWD, file.temporary.c_str(), AT_FDCWD, file.target.c_str(), AT_SYMLINK_FOLLOW) ==
      0) {
    file.temporary.clear();
    return true;
  }
  if (errno != EEXIST) {
    error = systemError("cannot write " + file.target);
    return false;
  }
  // A file appeared under the name meanwhile: the new one takes its place
  // through a working name and a rename, as a file that replaces another.
  const std::string unnamed = file.temporary;
  std::string folder, base;
  splitTarget(file.target, folder, base);
  File named;  // removes its working name on the ways out below
  named.target = file.target;
  for (int attempt = 0; named.temporary.empty(); ++attempt) {
    if (attempt == 100) {
      error = "cannot make a working file in " + folder + ": every name tried is taken";
      return false;
    }
    const std::string candidate = folder + "/" + copyPrefix(base) + std::to_string(getpid()) + "-" +
                                  sixDigits(batchNames.fetch_add(1, std::memory_order_relaxed));
    int linked, linkErrno;
    {
      Making making;
      named.slot = claimSlot(candidate);
      linked = linkat(AT_FDCWD, unnamed.c_str(), AT_FDCWD, candidate.c_str(), AT_SYMLINK_FOLLOW);
      linkErrno = errno;
    }
    if (linked == 0) {
      named.temporary = candidate;
      continue;
    }
    releaseSlot(std::exchange(named.slot, -1));
    if (linkErrno != EEXIST) {
      errno = linkErrno;
      error = systemError("cannot write " + file.target);
      return false;
    }
  }
  if (rename(named.temporary.c_str(), file.target.c_str()) != 0) {
    error = systemError("cannot write " + file.target);
    return false;  // `named` removes its working name
  }
  releaseSlot(std::exchange(named.slot, -1));
  named.temporary.clear();
  file.temporary.clear();
  return true;
}

bool FileBatch::write(File& file, const void* bytes, size_t size, std::string& error) {
  if (writeAll(file.fd, static_cast<const uint8_t*>(bytes), size)) return true;
  error = systemError("cannot write " + file.target);
  return false;
}

bool FileBatch::commit(File& file, std::string& error) {
  auto fail = [&](const std::string& message) {
    error = message;
    abandon(file);
    return false;
  };
  if (file.fd < 0) return fail("cannot write " + file.target + ": no working file");
  bool ownerKept = true;
  if (file.replaces) {
    // Keep the owner and group where we may (see replaceSafely), and then
    // the permissions: a change of owner clears the set-user and set-group
    // bits.
    if ((file.owner != geteuid() || file.group != getegid()) &&
        fchown(file.fd, file.owner, file.group) != 0) {
      ownerKept = file.owner == geteuid();
      [[maybe_unused]] int ignored = fchown(file.fd, uid_t(-1), file.group);
    }
    if (fchmod(file.fd, mode_t(file.mode)) != 0)
      return fail(systemError("cannot set the permissions of " + file.target));
  }
  // Flushing reports a full disk that delayed writing hid so far.
  if (durable_ && fdatasync(file.fd) != 0) return fail(systemError("cannot write " + file.target));
  if (file.unnamed) {
    // The file has its name while its descriptor still holds it.
    if (!nameUnnamed(file, error)) return fail(error);
    const int closing = std::exchange(file.fd, -1);
    if (close(closing) != 0) {
      // Delayed writing failed after all: the name goes again.
      unlink(file.target.c_str());
      return fail(systemError("cannot write " + file.target));
    }
  } else {
    const int closing = std::exchange(file.fd, -1);
    if (close(closing) != 0) return fail(systemError("cannot write " + file.target));
    if (rename(file.temporary.c_str(), file.target.c_str()) != 0)
      return fail(systemError("cannot write " + file.target));
    releaseSlot(std::exchange(file.slot, -1));
    file.temporary.clear();
  }
  std::string folder, base;
  splitTarget(file.target, folder, base);
  if (std::find(folders_.begin(), folders_.end(), folder) == folders_.end())
    folders_.push_back(folder);
  // Working copies that killed runs left for this name.
  removeDeadCopies(folder, copyPrefix(base));
  if (!ownerKept)
    std::fprintf(stderr, "pellgif: %s now belongs to you; its owner (user %u) could not be kept\n",
                 file.target.c_str(), file.owner);
  return true;
}

void FileBatch::abandon(File& file) {
  if (file.fd >= 0) close(std::exchange(file.fd, -1));
  // An unnamed file goes with its descriptor.
  if (!file.temporary.empty() && !file.unnamed) unlink(file.temporary.c_str());
  file.temporary.clear();
  releaseSlot(std::exchange(file.slot, -1));
}

bool FileBatch::finish(std::string& error) {
  for (const std::string& folder : folders_) {
    // A folder that cannot be opened or synced on its own (some file
    // systems refuse it) holds its names as the system keeps them; an
    // error of the disk is said.
    int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) continue;
    const bool failed = fsync(fd) != 0 && errno == EIO;
    close(fd);
    if (failed) {
      errno = EIO;
      error = systemError("cannot sync the folder " + folder);
      return false;
    }
  }
  folders_.clear();
  return true;
}

}  // namespace pellgif_tool
