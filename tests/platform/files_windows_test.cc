// Report files on Windows: the check of a path, the atomic replacement and
// the direct write to a device.
#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "file_text.h"
#include "platform/platform.h"

namespace tarvelo {
namespace {

namespace fs = std::filesystem;

// The steps build on each other in one directory: the path must start out absent, so that the
// first replacement creates the file and the second finds one to replace. The process id in the
// directory's name keeps test processes running at the same time apart.
TEST(OutputFiles, CheckReplaceAndWriteDirectly) {
  fs::path dir = fs::temp_directory_path() / ("tarvelo-files-" + std::to_string(GetCurrentProcessId()));
  fs::create_directories(dir);
  const std::string report = (dir / "report.json").string();
  std::string error;
  EXPECT_EQ(output_path_kind(report, &error), OutputPathKind::absent) << error;
  EXPECT_TRUE(replace_file_atomically(report, "first\n", &error)) << error;
  EXPECT_EQ(output_path_kind(report, &error), OutputPathKind::regular_file) << error;
  EXPECT_TRUE(replace_file_atomically(report, "second\n", &error)) << error;
  EXPECT_EQ(testing::file_text(report), "second\n");
  // Only regular files count, so report.json alone gives 1; a temporary file left by either
  // replacement would make it 2 or more.
  int entries = 0;
  for (const auto& entry : fs::directory_iterator(dir)) entries += entry.is_regular_file() ? 1 : 0;
  EXPECT_EQ(entries, 1);  // no temporary file left

  EXPECT_EQ(output_path_kind(dir.string(), &error), OutputPathKind::unusable);
  EXPECT_EQ(output_path_kind((dir / "missing" / "report.json").string(), &error), OutputPathKind::unusable);
  EXPECT_FALSE(error.empty());
  EXPECT_FALSE(replace_file_atomically((dir / "missing" / "report.json").string(), "x", &error));
  // NUL is the Windows null device, a name that needs no directory and discards what is written.
  EXPECT_EQ(output_path_kind("NUL", &error), OutputPathKind::special_file) << error;
  EXPECT_TRUE(write_file_directly("NUL", "anything", &error)) << error;
  // A direct write needs a target that exists: a missing path fails and is not created.
  EXPECT_FALSE(write_file_directly((dir / "not-there").string(), "x", &error));
  EXPECT_FALSE(fs::exists(dir / "not-there"));
  // EXPECT failures do not return from the test, so this cleanup still runs after one.
  fs::remove_all(dir);
}

}  // namespace
}  // namespace tarvelo
