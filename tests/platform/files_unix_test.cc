// Report files: what the check finds at a path before the run, the atomic
// replacement and the direct write to FIFOs and devices.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <grp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "file_text.h"
#include "platform/platform.h"
#include "temporary_directory.h"

namespace tarvelo {
namespace {

namespace fs = std::filesystem;

std::vector<std::string> names_in(const std::string& directory) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(directory)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

const char* kind_name(OutputPathKind kind) {
  switch (kind) {
    case OutputPathKind::absent: return "absent";
    case OutputPathKind::regular_file: return "regular_file";
    case OutputPathKind::special_file: return "special_file";
    case OutputPathKind::unusable: return "unusable";
  }
  return "?";
}

// "kind" or "unusable: reason".
std::string described(const std::string& path) {
  std::string error;
  OutputPathKind kind = output_path_kind(path, &error);
  return kind == OutputPathKind::unusable ? "unusable: " + error : kind_name(kind);
}

// A directory of the test's own, open to every user (the unprivileged cases
// run as nobody), removed afterwards.
class OutputFiles : public ::testing::Test {
 protected:
  void SetUp() override { chmod(dir_.c_str(), 0777); }
  // A case may have taken the directory's permissions away.
  void TearDown() override {
    std::error_code ignored;
    fs::permissions(dir_, fs::perms::all, ignored);
  }
  std::string at(const std::string& name) const { return dir_ + "/" + name; }
  void write(const std::string& name, const std::string& contents, mode_t mode = 0644) {
    std::ofstream(at(name)) << contents;
    chmod(at(name).c_str(), mode);
  }
  const tarvelo::testing::TemporaryDirectory temporary_{"files"};
  const std::string dir_ = temporary_.path().string();
};

TEST_F(OutputFiles, KindOfWhatIsAtThePath) {
  write("old.json", "{}\n");
  fs::create_directory(at("sub"));
  ASSERT_EQ(mkfifo(at("fifo").c_str(), 0666), 0);
  fs::create_symlink(at("old.json"), at("link.json"));
  int sock = socket(AF_UNIX, SOCK_STREAM, 0);
  struct sockaddr_un address = {};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", at("socket").c_str());
  ASSERT_EQ(bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  struct {
    std::string path, expected;
  } cases[] = {
      {at("new.json"), "absent"},
      {at("old.json"), "regular_file"},
      {at("link.json"), "regular_file"},
      {at("fifo"), "special_file"},
      {"/dev/null", "special_file"},
      {at("sub"), "unusable: Is a directory"},
      {at("sub/"), "unusable: Is a directory"},
      {at("missing/new.json"), "unusable: No such file or directory"},
      {at("old.json/new.json"), "unusable: Not a directory"},
      {at("socket"), "unusable: not a regular file, FIFO or character device"},
      {"", "unusable: No such file or directory"},
  };
  for (const auto& c : cases) EXPECT_EQ(described(c.path), c.expected) << c.path;
  close(sock);
}

// Runs `probe` as the user nobody when the test runs as root, who may write
// anywhere; returns what it printed.
std::string as_unprivileged(const std::function<std::string()>& probe) {
  if (geteuid() != 0) return probe();
  int channel[2];
  if (pipe(channel) != 0) return "pipe failed";
  pid_t pid = fork();
  if (pid == 0) {
    close(channel[0]);
    std::string result = setgroups(0, nullptr) == 0 && setgid(65534) == 0 && setuid(65534) == 0
                             ? probe()
                             : "could not become nobody";
    ssize_t ignored = ::write(channel[1], result.data(), result.size());
    (void)ignored;
    _exit(0);
  }
  close(channel[1]);
  std::string result;
  char chunk[4096];
  for (ssize_t n; (n = read(channel[0], chunk, sizeof chunk)) > 0;) result.append(chunk, static_cast<size_t>(n));
  close(channel[0]);
  waitpid(pid, nullptr, 0);
  return result;
}

TEST_F(OutputFiles, PermissionsAsAnOrdinaryUser) {
  write("read-only.json", "{}\n", 0444);
  write("writable.json", "{}\n", 0666);
  fs::create_directory(at("closed"));
  std::ofstream(at("closed/writable.json")) << "{}\n";
  chmod(at("closed/writable.json").c_str(), 0666);
  chmod(at("closed").c_str(), 0555);
  std::string seen = as_unprivileged([&] {
    return described(at("read-only.json")) + "\n" + described(at("writable.json")) + "\n" +
           described(at("closed/new.json")) + "\n" + described(at("closed/writable.json")) + "\n" +
           described(at("new.json"));
  });
  EXPECT_EQ(seen,
            "unusable: Permission denied\n"
            "regular_file\n"
            "unusable: Permission denied\n"
            "unusable: Permission denied\n"  // writable, but it cannot be replaced
            "absent");
}

TEST_F(OutputFiles, ReplacesWholeAndLeavesNothingBehind) {
  std::string error;
  EXPECT_TRUE(replace_file_atomically(at("report.json"), "first\n", &error)) << error;
  EXPECT_EQ(testing::file_text(at("report.json")), "first\n");
  chmod(at("report.json").c_str(), 0640);
  EXPECT_TRUE(replace_file_atomically(at("report.json"), "second, longer\n", &error)) << error;
  EXPECT_EQ(testing::file_text(at("report.json")), "second, longer\n");
  struct stat status;
  ASSERT_EQ(stat(at("report.json").c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 07777, 0640u);  // the permissions stay

  // A link stays a link; the file it names is replaced.
  fs::create_directory(at("real"));
  write("real/target.json", "old\n");
  fs::create_symlink("real/target.json", at("link.json"));
  EXPECT_TRUE(replace_file_atomically(at("link.json"), "via link\n", &error)) << error;
  EXPECT_TRUE(fs::is_symlink(at("link.json")));
  EXPECT_EQ(testing::file_text(at("real/target.json")), "via link\n");
  EXPECT_EQ(names_in(at("real")), std::vector<std::string>{"target.json"});
  EXPECT_EQ(names_in(dir_), (std::vector<std::string>{"link.json", "real", "report.json"}));
}

TEST_F(OutputFiles, AFailedReplacementLeavesThePathAlone) {
  std::string error;
  EXPECT_FALSE(replace_file_atomically(at("missing/report.json"), "x", &error));
  EXPECT_EQ(error, "No such file or directory");
  fs::create_directory(at("report.json"));  // the rename fails, after the write
  write("report.json/inside", "kept\n");
  error.clear();
  EXPECT_FALSE(replace_file_atomically(at("report.json"), "x", &error));
  EXPECT_EQ(error, "Is a directory");
  EXPECT_EQ(testing::file_text(at("report.json/inside")), "kept\n");
  EXPECT_EQ(names_in(dir_), std::vector<std::string>{"report.json"});  // no temporary file left
}

// A writer killed at any moment leaves the old file or the new one, whole,
// and a reader never sees anything else.
TEST_F(OutputFiles, AKilledWriterLeavesAWholeFile) {
  const std::string a(1 << 20, 'a'), b((1 << 20) + 4096, 'b');
  std::string error;
  ASSERT_TRUE(replace_file_atomically(at("report.json"), a, &error)) << error;
  pid_t writer = fork();
  if (writer == 0) {
    for (int round = 0;; ++round) replace_file_atomically(at("report.json"), round % 2 ? a : b, nullptr);
  }
  int reads = 0, torn = 0;
  for (auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
       std::chrono::steady_clock::now() < end; ++reads) {
    std::string seen = testing::file_text(at("report.json"));
    if (seen != a && seen != b) ++torn;
  }
  kill(writer, SIGKILL);
  waitpid(writer, nullptr, 0);
  std::string last = testing::file_text(at("report.json"));
  EXPECT_TRUE(last == a || last == b) << last.size() << " bytes";
  EXPECT_EQ(torn, 0) << "of " << reads << " reads";
  for (const std::string& name : names_in(dir_)) {  // at most the killed writer's temporary file besides
    if (name == "report.json") continue;
    EXPECT_EQ(name.rfind(".report.json.tmp-" + std::to_string(writer) + "-", 0), 0u) << name;
  }
}

TEST_F(OutputFiles, WritesDirectlyToFifosAndDevices) {
  ASSERT_EQ(mkfifo(at("fifo").c_str(), 0666), 0);
  const std::string report(200000, 'r');  // more than a pipe holds
  std::string received;
  std::thread reader([&] { received = testing::file_text(at("fifo")); });
  std::string error;
  EXPECT_TRUE(write_file_directly(at("fifo"), report, &error)) << error;
  reader.join();
  EXPECT_EQ(received, report);

  EXPECT_TRUE(write_file_directly("/dev/null", report, &error)) << error;
  EXPECT_FALSE(write_file_directly("/dev/full", report, &error));
  EXPECT_EQ(error, "No space left on device");
  EXPECT_FALSE(write_file_directly(at("not-there"), report, &error));
  EXPECT_EQ(error, "No such file or directory");
  EXPECT_FALSE(fs::exists(at("not-there")));  // never created
}

// A reader that goes away early is a failure to report, not a SIGPIPE that
// ends the process.
TEST_F(OutputFiles, AFifoWhoseReaderLeavesIsAFailure) {
  ASSERT_EQ(mkfifo(at("fifo").c_str(), 0666), 0);
  std::thread reader([&] {
    int fd = open(at("fifo").c_str(), O_RDONLY);
    char byte;
    ssize_t ignored = read(fd, &byte, 1);
    (void)ignored;
    close(fd);
  });
  std::string error;
  EXPECT_FALSE(write_file_directly(at("fifo"), std::string(1 << 20, 'r'), &error));
  EXPECT_EQ(error, "Broken pipe");
  reader.join();
  sigset_t pending;
  sigpending(&pending);
  EXPECT_EQ(sigismember(&pending, SIGPIPE), 0);  // nothing left to end the process later
}

}  // namespace
}  // namespace tarvelo
