// Report files on Unix systems: checked before the run, replaced atomically
// or, for FIFOs and devices, written once, directly.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/platform.h"
#include "platform/stop_signals_unix.h"

namespace tarvelo {
namespace {

bool fail(std::string* error, int reason) {
  if (error != nullptr) *error = std::strerror(reason);
  return false;
}

OutputPathKind unusable(std::string* error, int reason) {
  fail(error, reason);
  return OutputPathKind::unusable;
}

// The directory a path names its file in, and the file's name there.
std::string directory_of(const std::string& path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::string name_in_directory(const std::string& path) {
  size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Permission as the process has it (its effective ids, so root passes).
bool may(const std::string& path, int mode) { return faccessat(AT_FDCWD, path.c_str(), mode, AT_EACCESS) == 0; }

// A FIFO whose reader has gone raises SIGPIPE, which would end the process
// before the failure could be reported: it is blocked while writing and, if
// the write raised it, taken off again. (Blocked for this thread only.)
class SigpipeBlocked {
 public:
  SigpipeBlocked() {
    sigset_t pipe_only;
    sigemptyset(&pipe_only);
    sigaddset(&pipe_only, SIGPIPE);
    sigset_t pending;
    sigpending(&pending);
    was_pending_ = sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &pipe_only, &previous_);
  }
  ~SigpipeBlocked() {
    if (raised_ && !was_pending_) {
      sigset_t pipe_only;
      sigemptyset(&pipe_only);
      sigaddset(&pipe_only, SIGPIPE);
      struct timespec now = {0, 0};
      sigtimedwait(&pipe_only, nullptr, &now);
    }
    pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
  }
  void note_broken_pipe() { raised_ = true; }

 private:
  sigset_t previous_;
  bool was_pending_ = false;
  bool raised_ = false;
};

// Writes all of `contents`; false with errno set on failure.
bool write_all(int fd, const std::string& contents) {
  SigpipeBlocked blocked;
  const char* text = contents.data();
  size_t left = contents.size();
  while (left > 0) {
    ssize_t written = write(fd, text, left);
    if (written < 0 && errno == EINTR) continue;
    if (written < 0 && errno == EPIPE) blocked.note_broken_pipe();
    if (written < 0) return false;
    if (written == 0) {
      errno = EIO;
      return false;
    }
    text += written;
    left -= static_cast<size_t>(written);
  }
  return true;
}

// The kernel's protected_symlinks rule: in a sticky, world-writable
// directory (/tmp) a link is followed only when this user (effective id) or
// the directory's owner owns it. Applied here too, because the kernel may
// not (the setting is off) and because the path is resolved here before the
// open, where the kernel's rule does not apply.
bool link_may_be_followed(const std::string& directory, const struct stat& link, std::string* error) {
  struct stat holder;
  if (stat(directory.empty() ? "/" : directory.c_str(), &holder) != 0) return true;  // the open tells
  const bool shared = (holder.st_mode & S_ISVTX) != 0 && (holder.st_mode & S_IWOTH) != 0;
  if (!shared || link.st_uid == geteuid() || link.st_uid == holder.st_uid) return true;
  if (error != nullptr) {
    *error = "a symbolic link in a sticky, world-writable directory, owned by neither this user nor the directory's "
             "owner: not followed";
  }
  return false;
}

// Where a path leads, walked component by component as the kernel walks it,
// with every link checked as above. A link to a file stays a link: what is
// replaced is the file it names; a dangling link at the end is replaced
// itself. Components that do not exist are kept as given (the open that
// follows gives the reason). False with the reason in *error.
bool resolve_links(const std::string& path, std::string* resolved, std::string* error,
                   bool* opened_through_link = nullptr) {
  std::string done;  // the resolved part, absolute, without a trailing slash ("": the root)
  if (path.empty() || path[0] != '/') {
    char* here = getcwd(nullptr, 0);
    if (here == nullptr) return fail(error, errno);
    done = here;
    free(here);
    if (done == "/") done.clear();
  }
  std::string rest = path;
  int links = 0;
  while (!rest.empty()) {
    size_t start = rest.find_first_not_of('/');
    if (start == std::string::npos) break;
    size_t end = rest.find('/', start);
    std::string component = rest.substr(start, end == std::string::npos ? std::string::npos : end - start);
    rest = end == std::string::npos ? std::string() : rest.substr(end);
    if (component == ".") continue;
    if (component == "..") {
      done.erase(done.empty() ? 0 : done.find_last_of('/'));
      continue;
    }
    std::string next = done + "/" + component;
    struct stat link;
    if (lstat(next.c_str(), &link) != 0) {  // nothing further to resolve
      done = next + rest;
      break;
    }
    if (!S_ISLNK(link.st_mode)) {
      done = next;
      continue;
    }
    if (++links > 40) return fail(error, ELOOP);
    if (!link_may_be_followed(done, link, error)) return false;
    struct stat target;
    if (rest.find_first_not_of('/') == std::string::npos && stat(next.c_str(), &target) != 0) {
      done = next;  // a dangling link at the end
      break;
    }
    std::string contents(static_cast<size_t>(link.st_size > 0 ? link.st_size : 4096) + 1, '\0');
    ssize_t length = readlink(next.c_str(), contents.data(), contents.size());
    if (length < 0) return fail(error, errno);
    contents.resize(static_cast<size_t>(length));
    if (!contents.empty() && contents[0] == '/') done.clear();
    rest = contents + rest;
  }
  *resolved = done.empty() ? "/" : done;
  if (!path.empty() && path.back() == '/' && resolved->back() != '/') *resolved += '/';
  // A link the kernel makes (/dev/stdout, /proc/self/fd/N to a pipe) names
  // nothing a path can reach: it leads somewhere only when opened. Its links
  // were checked above; the path is kept as given.
  struct stat status;
  if (links > 0 && lstat(resolved->c_str(), &status) != 0 && stat(path.c_str(), &status) == 0) {
    *resolved = path;
    if (opened_through_link != nullptr) *opened_through_link = true;
  }
  return true;
}

// A temporary file of this naming (".<name>.tmp-<pid>-<n>") whose process
// is gone was left by a run that was killed while writing: removed, so that
// killed runs do not pile files up beside the report. A live process's file
// (of any program), a link and any other name are left alone.
void remove_stale_temporaries(const std::string& directory, const std::string& name) {
  DIR* listing = opendir(directory.c_str());
  if (listing == nullptr) return;
  const std::string prefix = "." + name + ".tmp-";
  while (struct dirent* entry = readdir(listing)) {
    const std::string file = entry->d_name;
    if (file.size() <= prefix.size() || file.compare(0, prefix.size(), prefix) != 0) continue;
    const std::string tail = file.substr(prefix.size());  // "<pid>-<n>"
    size_t dash = tail.find('-');
    if (dash == 0 || dash == std::string::npos || dash > 9 || dash + 1 == tail.size()) continue;
    if (tail.find_first_not_of("0123456789-") != std::string::npos || tail.find('-', dash + 1) != std::string::npos) {
      continue;
    }
    const pid_t pid = static_cast<pid_t>(std::stol(tail.substr(0, dash)));
    if (pid <= 0 || pid == getpid()) continue;
    if (kill(pid, 0) == 0 || errno != ESRCH) continue;  // alive (EPERM: alive, another user's)
    struct stat status;
    if (fstatat(dirfd(listing), file.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(status.st_mode)) {
      continue;
    }
    unlinkat(dirfd(listing), file.c_str(), 0);
  }
  closedir(listing);
}

// A new file of its own next to the target: hidden, with the process id and
// a counter, so that neither another process nor another thread takes it.
int create_temporary(const std::string& directory, const std::string& name, std::string* temporary) {
  static std::atomic<unsigned> counter{0};
  for (int attempt = 0; attempt < 100; ++attempt) {
    *temporary = directory + "/." + name + ".tmp-" + std::to_string(getpid()) + "-" + std::to_string(counter++);
    int fd = open(temporary->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0666);
    if (fd >= 0 || errno != EEXIST) return fd;  // EEXIST: left behind by a process of the same id
  }
  errno = EEXIST;
  return -1;
}

}  // namespace

OutputPathKind output_path_kind(const std::string& path, std::string* error) {
  if (path.empty()) return unusable(error, ENOENT);
  std::string target;
  if (!resolve_links(path, &target, error)) return OutputPathKind::unusable;
  struct stat status;
  if (stat(target.c_str(), &status) == 0) {
    if (S_ISDIR(status.st_mode)) return unusable(error, EISDIR);
    if (!may(target, W_OK)) return unusable(error, errno);
    if (S_ISFIFO(status.st_mode) || S_ISCHR(status.st_mode)) return OutputPathKind::special_file;
    if (!S_ISREG(status.st_mode)) {  // a socket or a block device: not for a report
      if (error != nullptr) *error = "not a regular file, FIFO or character device";
      return OutputPathKind::unusable;
    }
    // Replacing it takes a new file in its directory.
    std::string directory = directory_of(target);
    if (!may(directory, W_OK | X_OK)) return unusable(error, errno);
    return OutputPathKind::regular_file;
  }
  if (errno != ENOENT) return unusable(error, errno);
  if (path.back() == '/') return unusable(error, EISDIR);
  std::string directory = directory_of(target);
  if (stat(directory.c_str(), &status) != 0) return unusable(error, errno);
  if (!S_ISDIR(status.st_mode)) return unusable(error, ENOTDIR);
  if (!may(directory, W_OK | X_OK)) return unusable(error, errno);
  return OutputPathKind::absent;
}

bool replace_file_atomically(const std::string& path, const std::string& contents, std::string* error) {
  std::string target;
  if (!resolve_links(path, &target, error)) return false;
  const std::string directory = directory_of(target);
  remove_stale_temporaries(directory, name_in_directory(target));
  std::string temporary;
  int fd = create_temporary(directory, name_in_directory(target), &temporary);
  if (fd < 0) return fail(error, errno);
  // The replacement keeps the permissions of the file it replaces. (lstat:
  // a link put there since is replaced by the rename, never followed.)
  struct stat replaced;
  bool ok = (lstat(target.c_str(), &replaced) != 0 || !S_ISREG(replaced.st_mode) ||
             fchmod(fd, replaced.st_mode & 07777) == 0) &&
            write_all(fd, contents) && fsync(fd) == 0;
  int reason = errno;
  if (close(fd) != 0 && ok) {
    ok = false;
    reason = errno;
  }
  if (ok && rename(temporary.c_str(), target.c_str()) != 0) {
    ok = false;
    reason = errno;
  }
  if (!ok) {
    unlink(temporary.c_str());
    return fail(error, reason);
  }
  // The rename itself reaches the disk with the directory. The file is in
  // place already: a directory that cannot be flushed (some file systems
  // refuse) does not undo that.
  int directory_fd = open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (directory_fd >= 0) {
    fsync(directory_fd);
    close(directory_fd);
  }
  return true;
}

namespace {

// The stop signals stay blocked while a direct write looks at them, and are
// let in only while it waits (ppoll swaps the masks atomically), so that one
// arriving between the look and the wait still ends the wait.
class StopSignalsHeld {
 public:
  StopSignalsHeld() {
    sigset_t stops;
    sigemptyset(&stops);
    for (int stop_signal : kStopSignals) sigaddset(&stops, stop_signal);
    pthread_sigmask(SIG_BLOCK, &stops, &previous_);
    waiting_ = previous_;
    for (int stop_signal : kStopSignals) sigdelset(&waiting_, stop_signal);
  }
  ~StopSignalsHeld() { pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }
  // Waits until `fd` can take `events` (no descriptor: only a signal or the
  // pause). The pause bounds the wait: a FIFO's reader cannot be waited for
  // without opening it, and a signal may go to another thread.
  void wait(int fd, short events) const {
    struct pollfd ready = {fd, events, 0};
    struct timespec pause = {0, 50 * 1000 * 1000};
    ppoll(&ready, fd < 0 ? 0 : 1, &pause, &waiting_);
  }

 private:
  sigset_t previous_;
  sigset_t waiting_;
};

}  // namespace

// A FIFO without a reader would block the open, a slow reader the write, and
// the stop signals' handlers restart both: the file is opened and written
// without blocking, waiting in between. A stop signal ends the waiting: the
// first one to come during the write abandons it, and after one that came
// earlier (a stopped run still writes what it found) a FIFO's reader is not
// waited for: one that is there gets the file; the next signal ends the
// process anyway.
bool write_file_directly(const std::string& path, const std::string& contents, std::string* error) {
  std::string target;
  bool opened_through_link = false;
  if (!resolve_links(path, &target, error, &opened_through_link)) return false;
  SigpipeBlocked pipe_blocked;
  StopSignalsHeld held;
  const int caught_before = stop_signal_caught();
  auto give_up = [&] {
    if (error != nullptr) *error = "stopped by " + signal_name(stop_signal_caught()) + " before it was written";
    return false;
  };
  struct stat status;
  const bool fifo = stat(target.c_str(), &status) == 0 && S_ISFIFO(status.st_mode);
  int fd;
  for (;;) {
    if (caught_before == 0 && stop_signal_caught() != 0) return give_up();
    // O_NOFOLLOW: the path was resolved and checked; a link put there since is not followed.
    fd = open(target.c_str(), O_WRONLY | O_NONBLOCK | (opened_through_link ? 0 : O_NOFOLLOW) | O_CLOEXEC | O_NOCTTY);
    if (fd >= 0) break;
    if (errno == EINTR) continue;
    if (errno != ENXIO || !fifo) return fail(error, errno);
    if (caught_before != 0) return give_up();
    held.wait(-1, 0);  // ENXIO: the FIFO has no reader yet
  }
  const char* text = contents.data();
  size_t left = contents.size();
  bool ok = true;
  int reason = 0;
  while (ok && left > 0) {
    if (caught_before == 0 && stop_signal_caught() != 0) {
      close(fd);
      return give_up();
    }
    ssize_t written = write(fd, text, left);
    if (written > 0) {
      text += written;
      left -= static_cast<size_t>(written);
    } else if (written < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      held.wait(fd, POLLOUT);
    } else if (written < 0 && errno != EINTR) {
      if (errno == EPIPE) pipe_blocked.note_broken_pipe();
      ok = false;
      reason = errno;
    } else if (written == 0) {
      ok = false;
      reason = EIO;
    }
  }
  if (close(fd) != 0 && ok) {
    ok = false;
    reason = errno;
  }
  return ok || fail(error, reason);
}

bool links_may_be_followed(const std::string& path, std::string* error) {
  std::string resolved;
  return resolve_links(path, &resolved, error);
}

void remove_if_regular_file(const char* path) {
  struct stat status;
  if (lstat(path, &status) == 0 && S_ISREG(status.st_mode)) unlink(path);
}

}  // namespace tarvelo
