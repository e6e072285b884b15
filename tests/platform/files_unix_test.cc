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
#include <atomic>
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
  // A link the kernel makes to a pipe (as /dev/stdout is one) leads nowhere
  // a path reaches: it is opened as given.
  int pipe_ends[2];
  ASSERT_EQ(pipe2(pipe_ends, O_NONBLOCK), 0);  // nothing written: the read does not wait
  const std::string pipe_path = "/proc/self/fd/" + std::to_string(pipe_ends[1]);
  EXPECT_EQ(described(pipe_path), "special_file");
  EXPECT_TRUE(write_file_directly(pipe_path, "to the pipe", &error)) << error;
  char piped[32] = {};
  EXPECT_EQ(read(pipe_ends[0], piped, sizeof piped - 1), 11);
  EXPECT_STREQ(piped, "to the pipe");
  close(pipe_ends[0]);
  close(pipe_ends[1]);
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

// The id of a process that has surely ended: a child, reaped.
pid_t ended_process() {
  pid_t child = fork();
  if (child == 0) _exit(0);
  waitpid(child, nullptr, 0);
  return child;
}

// Temporary files that killed runs left beside the target go with the next
// replacement of that target; what belongs to a live process, to another
// target, is not a plain file or only looks alike stays.
TEST_F(OutputFiles, StaleTemporariesOfKilledRunsAreRemoved) {
  const std::string gone = std::to_string(ended_process());
  const std::string live = std::to_string(getppid());
  write("elsewhere", "not a temporary file");
  struct Case {
    std::string name;
    bool link = false;
    bool stays;
  };
  const std::vector<Case> cases = {
      {".report.json.tmp-" + gone + "-0", false, false},
      {".report.json.tmp-" + gone + "-17", false, false},
      {".report.json.tmp-" + live + "-0", false, true},       // its writer still runs
      {".other.json.tmp-" + gone + "-0", false, true},        // another target's
      {".report.json.tmp-" + gone + "-0x", false, true},      // not this naming
      {".report.json.tmp-" + gone, false, true},
      {".report.json.tmp--" + gone + "-0", false, true},
      {"report.json.tmp-" + gone + "-0", false, true},
      {".report.json.tmp-" + gone + "-1", true, true},        // a link, not a file this tool made
  };
  for (const Case& c : cases) {
    if (c.link) {
      ASSERT_EQ(symlink(at("elsewhere").c_str(), at(c.name).c_str()), 0);
    } else {
      write(c.name, "cut short");
    }
  }
  std::string error;
  ASSERT_TRUE(replace_file_atomically(at("report.json"), "whole", &error)) << error;
  for (const Case& c : cases) {
    struct stat status;
    EXPECT_EQ(lstat(at(c.name).c_str(), &status) == 0, c.stays) << c.name;
  }
  EXPECT_EQ(testing::file_text(at("report.json")), "whole");
  EXPECT_EQ(testing::file_text(at("elsewhere")), "not a temporary file");
}

// A stop signal ends the wait for a FIFO's reader: in a child that watches
// the stop signals as a run does and writes to a FIFO nobody opens.
TEST_F(OutputFiles, AStopSignalEndsTheWaitForAFifosReader) {
  ASSERT_EQ(mkfifo(at("fifo").c_str(), 0666), 0);
  struct Case {
    const char* name;
    bool stopped_before;  // the run was stopped already when it came to write
  };
  for (const Case& c : {Case{"during", false}, Case{"before", true}}) {
    int result[2];
    ASSERT_EQ(pipe(result), 0);
    pid_t child = fork();
    if (child == 0) {
      static std::atomic<int> seen{0};
      watch_stop_signals(&seen);
      if (c.stopped_before) raise(SIGTERM);
      if (::write(result[1], "r", 1) != 1) _exit(3);  // ready: the signal may come
      std::string error;
      bool written = write_file_directly(at("fifo"), "report", &error);
      std::string told = (written ? "written" : error) + "|" + signal_name(seen.load());
      _exit(::write(result[1], told.data(), told.size()) == static_cast<ssize_t>(told.size()) ? 0 : 4);
    }
    close(result[1]);
    char ready;
    ASSERT_EQ(read(result[0], &ready, 1), 1) << c.name;
    if (!c.stopped_before) kill(child, SIGTERM);
    std::string told;
    char chunk[256];
    for (ssize_t n; (n = read(result[0], chunk, sizeof chunk)) > 0;) told.append(chunk, static_cast<size_t>(n));
    close(result[0]);
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << c.name << ": status " << status;
    EXPECT_EQ(told, "stopped by SIGTERM before it was written|SIGTERM") << c.name;
  }
}

// After a stop, a reader that is there still gets the whole file.
TEST_F(OutputFiles, AfterAStopAWaitingReaderGetsTheFile) {
  ASSERT_EQ(mkfifo(at("fifo").c_str(), 0666), 0);
  const std::string report(200000, 'r');  // more than a pipe holds: the writer waits for the reader
  int reader = open(at("fifo").c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  pid_t child = fork();
  if (child == 0) {
    static std::atomic<int> seen{0};
    watch_stop_signals(&seen);
    raise(SIGTERM);
    _exit(write_file_directly(at("fifo"), report, nullptr) ? 0 : 1);
  }
  fcntl(reader, F_SETFL, 0);
  std::string received;
  char chunk[65536];
  for (;;) {
    ssize_t n = read(reader, chunk, sizeof chunk);
    if (n > 0) received.append(chunk, static_cast<size_t>(n));
    if (n == 0 && waitpid(child, nullptr, WNOHANG) == child) break;  // no writer yet, or the writer is done
    if (n < 0) break;
    if (n == 0) std::this_thread::yield();
  }
  close(reader);
  EXPECT_EQ(received.size(), report.size());
}

// Links that another user planted in a sticky, world-writable directory
// (/tmp) are not followed; the kernel's protected_symlinks rule. Needs root
// to give a link another owner.
class PlantedLinks : public OutputFiles {
 protected:
  void SetUp() override {
    OutputFiles::SetUp();
    if (geteuid() != 0) GTEST_SKIP() << "needs root to create a link owned by another user";
    fs::create_directory(at("shared"));
    chmod(at("shared").c_str(), 01777);
    fs::create_directory(at("open"));
    chmod(at("open").c_str(), 0777);  // world-writable, not sticky
    write("secret", "root only", 0600);
    ASSERT_EQ(mkfifo(at("secret-fifo").c_str(), 0600), 0);
  }
  // A link at `name` to `target`, owned by `owner`.
  void plant(const std::string& name, const std::string& target, uid_t owner) {
    ASSERT_EQ(symlink(target.c_str(), at(name).c_str()), 0) << name;
    ASSERT_EQ(lchown(at(name).c_str(), owner, static_cast<gid_t>(-1)), 0) << name;
  }
};

constexpr uid_t kNobody = 65534;
const std::string kRefused =
    "a symbolic link in a sticky, world-writable directory, owned by neither this user nor the directory's owner: "
    "not followed";

TEST_F(PlantedLinks, RefusedUnlessOwnedByTheCallerOrTheDirectorysOwner) {
  struct Case {
    const char* name;
    std::string link;   // the path given, through the link
    std::string target;
    uid_t owner;        // of the link
    uid_t directory_owner;
    bool refused;
  };
  const std::vector<Case> cases = {
      {"AnotherUsersLinkInASharedDirectory", "shared/r.json", at("secret"), kNobody, 0, true},
      {"AnotherUsersLinkToAFifo", "shared/f", at("secret-fifo"), kNobody, 0, true},
      {"AnotherUsersLinkToADirectoryOnTheWay", "shared/d", at("."), kNobody, 0, true},
      {"TheCallersOwnLink", "shared/own.json", at("secret"), 0, 0, false},
      {"TheDirectoryOwnersLink", "shared/owners.json", at("secret"), kNobody, kNobody, false},
      {"AnotherUsersLinkInAnOrdinaryDirectory", "open/r.json", at("secret"), kNobody, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string directory = at(c.link.substr(0, c.link.find('/')));
    ASSERT_EQ(chown(directory.c_str(), c.directory_owner, static_cast<gid_t>(-1)), 0);
    plant(c.link, c.target, c.owner);
    // A link on the way names a directory: the file is the one beneath it.
    const std::string path = at(c.link) + (std::string(c.name).find("OnTheWay") != std::string::npos ? "/secret" : "");
    std::string error;
    EXPECT_EQ(links_may_be_followed(path, &error), !c.refused) << error;
    if (c.refused) {
      EXPECT_EQ(error, kRefused);
      EXPECT_EQ(described(path), "unusable: " + kRefused);
      error.clear();
      EXPECT_FALSE(replace_file_atomically(path, "replaced", &error));
      EXPECT_EQ(error, kRefused);
      error.clear();
      EXPECT_FALSE(write_file_directly(path, "replaced", &error));
      EXPECT_EQ(error, kRefused);
      EXPECT_EQ(testing::file_text(at("secret")), "root only");
      struct stat link;
      EXPECT_EQ(lstat(at(c.link).c_str(), &link), 0);
      EXPECT_TRUE(S_ISLNK(link.st_mode));
    } else {
      EXPECT_EQ(described(path), "regular_file");
      ASSERT_TRUE(replace_file_atomically(path, "replaced", &error)) << error;
      EXPECT_EQ(testing::file_text(at("secret")), "replaced");  // a link to a file replaces the file
      write("secret", "root only", 0600);
    }
    ASSERT_EQ(chown(directory.c_str(), 0, static_cast<gid_t>(-1)), 0);
  }
}

}  // namespace
}  // namespace tarvelo
