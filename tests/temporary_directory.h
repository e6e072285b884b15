// A directory of a test's own, for the files a test or the tool writes.
#pragma once

#include <filesystem>
#include <random>
#include <string>
#include <system_error>

namespace tarvelo::testing {

// A new, empty directory in the system's temporary directory, removed with
// all it holds when this goes. `what` goes into its name, so that one left
// behind by a killed test says whose it was. A name that is taken is never
// shared: create_directory is false for it, and another is tried.
class TemporaryDirectory {
 public:
  explicit TemporaryDirectory(const std::string& what) {
    std::random_device random;
    const std::filesystem::path base = std::filesystem::temp_directory_path();
    do {
      path_ = base / ("tarvelo-" + what + "-" + std::to_string(random()) + std::to_string(random()));
    } while (!std::filesystem::create_directory(path_));
  }
  ~TemporaryDirectory() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TemporaryDirectory(const TemporaryDirectory&) = delete;
  TemporaryDirectory& operator=(const TemporaryDirectory&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace tarvelo::testing
