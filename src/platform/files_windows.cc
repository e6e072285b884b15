// Report files on Windows: checked before the run, replaced atomically or,
// for devices and pipes, written once, directly.
#include <windows.h>

#include <atomic>
#include <string>

#include "platform/platform.h"

namespace tarvelo {
namespace {

// The system's text for an error code, without the line break it ends with.
std::string system_message(DWORD code) {
  char text[512];
  // IGNORE_INSERTS leaves placeholders such as %1 in the text as they are; no arguments are passed
  // here to fill them.
  DWORD length = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0, text,
                                sizeof text, nullptr);
  // A failed lookup gives length 0, so the message is empty and the return falls back to the bare
  // number, such as "error 1234".
  std::string message(text, length);
  while (!message.empty() && (message.back() == '\n' || message.back() == '\r' || message.back() == ' ')) {
    message.pop_back();
  }
  return message.empty() ? "error " + std::to_string(code) : message;
}

// The result is false in every case, so a caller can return it directly. The code arrives by
// value, read before the message lookup can change the thread's last error.
bool fail(std::string* error, DWORD code) {
  if (error != nullptr) *error = system_message(code);
  return false;
}

OutputPathKind unusable(std::string* error, DWORD code) {
  fail(error, code);
  return OutputPathKind::unusable;
}

// Both separators count: "out/a\\r.txt" gives 5, the backslash. A bare name gives npos, which both
// callers test for.
size_t last_separator(const std::string& path) { return path.find_last_of("/\\"); }

// The path's directory with its separator ("dir\\"), "" for a bare name.
std::string directory_prefix(const std::string& path) {
  size_t separator = last_separator(path);
  return separator == std::string::npos ? "" : path.substr(0, separator + 1);
}

std::string name_in_directory(const std::string& path) {
  size_t separator = last_separator(path);
  return separator == std::string::npos ? path : path.substr(separator + 1);
}

bool write_all(HANDLE file, const std::string& contents) {
  const char* text = contents.data();
  size_t left = contents.size();
  while (left > 0) {
    // WriteFile takes a 32-bit count, so a large text goes out in pieces of at most 1 GiB: 2.5 GiB
    // takes at least three calls.
    DWORD chunk = left > (1u << 30) ? (1u << 30) : static_cast<DWORD>(left);
    DWORD written = 0;
    if (!WriteFile(file, text, chunk, &written, nullptr)) return false;
    // A success that wrote nothing would repeat forever. The error is set here because callers
    // read the reason from GetLastError.
    if (written == 0) {
      SetLastError(ERROR_WRITE_FAULT);
      return false;
    }
    // Advances by what was written, not by the chunk asked for, so a partial write continues where
    // it stopped.
    text += written;
    left -= written;
  }
  return true;
}

}  // namespace

OutputPathKind output_path_kind(const std::string& path, std::string* error) {
  if (path.empty()) return unusable(error, ERROR_FILE_NOT_FOUND);
  DWORD attributes = GetFileAttributesA(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    DWORD code = GetLastError();
    if (code != ERROR_FILE_NOT_FOUND) return unusable(error, code);
    // A bare name has an empty prefix and is looked up in the current directory. The prefix string
    // lives until the call ends, so its c_str() stays valid.
    DWORD directory = GetFileAttributesA(directory_prefix(path).empty() ? "." : directory_prefix(path).c_str());
    if (directory == INVALID_FILE_ATTRIBUTES) return unusable(error, GetLastError());
    if (!(directory & FILE_ATTRIBUTE_DIRECTORY)) return unusable(error, ERROR_DIRECTORY);
    return OutputPathKind::absent;
  }
  if (attributes & FILE_ATTRIBUTE_DIRECTORY) {
    if (error != nullptr) *error = "is a directory";
    return OutputPathKind::unusable;
  }
  // Replacing a read-only file would be refused by the move, so it is reported here already.
  if (attributes & FILE_ATTRIBUTE_READONLY) return unusable(error, ERROR_ACCESS_DENIED);
  // Opened for its attributes only: a pipe or device is not written to yet.
  HANDLE file = CreateFileA(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                            OPEN_EXISTING, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) return unusable(error, GetLastError());
  DWORD type = GetFileType(file);
  CloseHandle(file);
  // Whatever is not a disk file, an undetermined type included, is treated as special and so not
  // replaced by a rename.
  return type == FILE_TYPE_DISK ? OutputPathKind::regular_file : OutputPathKind::special_file;
}

// MOVEFILE_WRITE_THROUGH returns once the move is on disk: Windows has no
// separate flush of a directory.
bool replace_file_atomically(const std::string& path, const std::string& contents, std::string* error) {
  // Shared by all threads and calls, so two replacements running at once in this process get
  // different names.
  static std::atomic<unsigned> counter{0};
  std::string temporary;
  HANDLE file = INVALID_HANDLE_VALUE;
  for (int attempt = 0; attempt < 100 && file == INVALID_HANDLE_VALUE; ++attempt) {
    // Built in the target's own directory, so the move stays on one volume. For "out\\r.txt",
    // process 812 and counter 0 it is "out\\.r.txt.tmp-812-0".
    temporary = directory_prefix(path) + "." + name_in_directory(path) + ".tmp-" + std::to_string(GetCurrentProcessId()) +
                "-" + std::to_string(counter++);
    file = CreateFileA(temporary.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    // Only a name already taken is worth another try with the next number; other errors would come
    // back each time.
    if (file == INVALID_HANDLE_VALUE && GetLastError() != ERROR_FILE_EXISTS) return fail(error, GetLastError());
  }
  if (file == INVALID_HANDLE_VALUE) return fail(error, ERROR_FILE_EXISTS);
  bool ok = write_all(file, contents) && FlushFileBuffers(file);
  // Read before CloseHandle, which may change it; it means something only when ok is false.
  DWORD code = GetLastError();
  // The handle shares nothing, so the move would fail while it is open.
  CloseHandle(file);
  if (ok && !MoveFileExA(temporary.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    ok = false;
    code = GetLastError();
  }
  if (!ok) {
    // The target still has its old contents here; only the temporary file goes. The reason is
    // already in code, so this call cannot overwrite it.
    DeleteFileA(temporary.c_str());
    return fail(error, code);
  }
  return true;
}

bool write_file_directly(const std::string& path, const std::string& contents, std::string* error) {
  // OPEN_EXISTING makes a missing path fail instead of creating a file.
  HANDLE file = CreateFileA(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return fail(error, GetLastError());
  bool ok = write_all(file, contents);
  DWORD code = GetLastError();
  CloseHandle(file);
  return ok || fail(error, code);
}

// Windows has no such links in shared directories to guard against here.
bool links_may_be_followed(const std::string&, std::string*) { return true; }

void remove_if_regular_file(const char* path) {
  const DWORD attributes = GetFileAttributesA(path);
  if (attributes == INVALID_FILE_ATTRIBUTES) return;
  // The reparse-point bit covers symbolic links, so a link is left in place along with directories
  // and devices.
  if (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DEVICE)) return;
  DeleteFileA(path);
}

}  // namespace tarvelo
