// Temporary files for the tests, and what a test wrote to one, read back.
#pragma once

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <process.h>
#include <sys/stat.h>
#endif

namespace tarvelo::testing {

// A new, empty file opened for reading and writing, gone when closed.
// Windows' tmpfile() picks names that test processes running side by side
// can both take, so there the name comes from the process id, and the file
// is created only if it does not exist yet.
inline FILE* temporary_file() {
#ifdef _WIN32
  static int counter = 0;
  const std::filesystem::path folder = std::filesystem::temp_directory_path();
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string name = "tarvelo-test-" + std::to_string(_getpid()) + "-" + std::to_string(++counter) + ".tmp";
    int fd = _open((folder / name).string().c_str(), _O_CREAT | _O_EXCL | _O_RDWR | _O_BINARY | _O_TEMPORARY,
                   _S_IREAD | _S_IWRITE);
    if (fd >= 0) return _fdopen(fd, "w+b");
  }
  return nullptr;
#else
  return std::tmpfile();
#endif
}

inline std::string read_all(FILE* file) {
  std::string text;
  std::rewind(file);
  char chunk[4096];
  size_t n;
  while ((n = std::fread(chunk, 1, sizeof chunk, file)) > 0) text.append(chunk, n);
  return text;
}

// The whole file at `path`, byte for byte; empty when it cannot be read.
inline std::string file_text(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

}  // namespace tarvelo::testing
