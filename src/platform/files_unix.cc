// Report files on Unix systems: checked before the run, replaced atomically
// or, for FIFOs and devices, written once, directly.
#include <fcntl.h>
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

// A link to a file stays a link: what is replaced is the file it names.
std::string followed(const std::string& path) {
  struct stat link;
  if (lstat(path.c_str(), &link) != 0 || !S_ISLNK(link.st_mode)) return path;
  char* target = realpath(path.c_str(), nullptr);
  if (target == nullptr) return path;  // a dangling link: replaced itself
  std::string resolved = target;
  free(target);
  return resolved;
}

// A new file of its own next to the target: hidden, with the process id and
// a counter, so that neither another process nor another thread takes it.
int create_temporary(const std::string& directory, const std::string& name, std::string* temporary) {
  static std::atomic<unsigned> counter{0};
  for (int attempt = 0; attempt < 100; ++attempt) {
    *temporary = directory + "/." + name + ".tmp-" + std::to_string(getpid()) + "-" + std::to_string(counter++);
    int fd = open(temporary->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, 0666);
    if (fd >= 0 || errno != EEXIST) return fd;  // EEXIST: left behind by a process of the same id
  }
  errno = EEXIST;
  return -1;
}

}  // namespace

OutputPathKind output_path_kind(const std::string& path, std::string* error) {
  if (path.empty()) return unusable(error, ENOENT);
  struct stat status;
  if (stat(path.c_str(), &status) == 0) {
    if (S_ISDIR(status.st_mode)) return unusable(error, EISDIR);
    if (!may(path, W_OK)) return unusable(error, errno);
    if (S_ISFIFO(status.st_mode) || S_ISCHR(status.st_mode)) return OutputPathKind::special_file;
    if (!S_ISREG(status.st_mode)) {  // a socket or a block device: not for a report
      if (error != nullptr) *error = "not a regular file, FIFO or character device";
      return OutputPathKind::unusable;
    }
    // Replacing it takes a new file in its directory.
    std::string directory = directory_of(followed(path));
    if (!may(directory, W_OK | X_OK)) return unusable(error, errno);
    return OutputPathKind::regular_file;
  }
  if (errno != ENOENT) return unusable(error, errno);
  if (path.back() == '/') return unusable(error, EISDIR);
  std::string directory = directory_of(path);
  if (stat(directory.c_str(), &status) != 0) return unusable(error, errno);
  if (!S_ISDIR(status.st_mode)) return unusable(error, ENOTDIR);
  if (!may(directory, W_OK | X_OK)) return unusable(error, errno);
  return OutputPathKind::absent;
}

bool replace_file_atomically(const std::string& path, const std::string& contents, std::string* error) {
  const std::string target = followed(path);
  const std::string directory = directory_of(target);
  std::string temporary;
  int fd = create_temporary(directory, name_in_directory(target), &temporary);
  if (fd < 0) return fail(error, errno);
  // The replacement keeps the permissions of the file it replaces.
  struct stat replaced;
  bool ok = (stat(target.c_str(), &replaced) != 0 || fchmod(fd, replaced.st_mode & 07777) == 0) &&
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

bool write_file_directly(const std::string& path, const std::string& contents, std::string* error) {
  int fd;
  do {
    fd = open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY);  // a FIFO: waits for its reader
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return fail(error, errno);
  bool ok = write_all(fd, contents);
  int reason = errno;
  if (close(fd) != 0 && ok) {
    ok = false;
    reason = errno;
  }
  return ok || fail(error, reason);
}

}  // namespace tarvelo
