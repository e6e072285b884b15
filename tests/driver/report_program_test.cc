// The report file as a scheduler or a collector meets it: never stale, empty
// or cut short. An in-progress report stands in the file from the start, so
// a run that is killed leaves that, never an earlier verdict; a FIFO gets one
// whole report at the end; --report=- puts the JSON on standard output and
// the human lines on standard error; a path that cannot be used is an error
// before any test, with the system's reason.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "file_text.h"
#include "process_runner.h"
#include "report_schema.h"
#include "temporary_directory.h"

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using tarvelo::testing::count_of;
using tarvelo::testing::file_text;
using tarvelo::testing::matches_report_schema;
using tarvelo::testing::ProgramRun;
using tarvelo::testing::run_program;

class ReportFile : public ::testing::Test {
 protected:
  std::string path(const std::string& name) const { return (dir_ / name).string(); }


  // The report at `file`, or a discarded value while it is absent or partial.
  static Json read(const std::string& file) { return Json::parse(file_text(file), nullptr, false); }

  // Waits (up to 30 s, hang protection only) until the report at `file`
  // says the run is in progress.
  static bool wait_for_in_progress(const std::string& file) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
      Json report = read(file);
      if (!report.is_discarded() && report.value("status", "") == "in_progress") return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  // The names in the directory: a replaced report leaves no temporary file.
  std::vector<std::string> names() const {
    std::vector<std::string> found;
    for (const auto& entry : fs::directory_iterator(dir_)) found.push_back(entry.path().filename().string());
    return found;
  }

  const tarvelo::testing::TemporaryDirectory temporary_{"report-file"};
  const fs::path dir_ = temporary_.path();
};

int random_ms(int limit) {
  std::random_device random;
  return static_cast<int>(random() % static_cast<unsigned>(limit));
}

// A run killed with SIGKILL (or a power loss) cannot write its final report:
// what stays is its in-progress report, which replaced the last run's verdict
// at the start.
TEST_F(ReportFile, AKilledRunLeavesItsInProgressReportOverAnOldOne) {
  const std::string report = path("report.json");
  ProgramRun earlier = run_program(TARVELO_BINARY, {"--report=" + report, "--no-wait", "--quiet", "100", "100"});
  ASSERT_EQ(earlier.exit_code, 0) << earlier.err;
  const Json old = read(report);
  ASSERT_EQ(old.value("verdict", ""), "no errors detected");

  int null_fd = open("/dev/null", O_WRONLY);
  pid_t pid = tarvelo::testing::start_detached(
      TARVELO_BINARY, {"--report=" + report, "--cpus=all", "--no-wait", "0", "0"}, null_fd, null_fd);
  close(null_fd);
  const bool in_progress = wait_for_in_progress(report);
  std::this_thread::sleep_for(std::chrono::milliseconds(random_ms(300)));  // a moment of testing
  kill(pid, SIGKILL);
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(in_progress) << file_text(report);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);

  EXPECT_TRUE(matches_report_schema(report));
  const Json left = read(report);
  EXPECT_EQ(left["status"], "in_progress");
  EXPECT_NE(left["run_id"], old["run_id"]);
  EXPECT_TRUE(left["start_time"].is_string());
  EXPECT_EQ(left["end_time"], nullptr);
  EXPECT_EQ(left["verdict"], nullptr) << "no verdict before the end";
  EXPECT_EQ(names(), std::vector<std::string>{"report.json"}) << "no temporary file left behind";
}

// Ctrl+C at a random moment of a sweep: the final report replaces the
// in-progress one, says the run was interrupted and by which signal, and
// gives the coverage reached.
TEST_F(ReportFile, AnInterruptedSweepSaysSoInItsReport) {
  const std::string report = path("report.json");
  int out_pipe[2];
  ASSERT_EQ(pipe(out_pipe), 0);
  pid_t pid = tarvelo::testing::start_detached(TARVELO_BINARY, {"--report=" + report, "--exhaustive", "--no-wait"},
                                               out_pipe[1], out_pipe[1]);
  close(out_pipe[1]);
  const bool in_progress = wait_for_in_progress(report);
  std::this_thread::sleep_for(std::chrono::milliseconds(100 + random_ms(400)));
  kill(pid, SIGINT);
  std::string output;
  char chunk[4096];
  for (ssize_t n; (n = ::read(out_pipe[0], chunk, sizeof chunk)) > 0;) output.append(chunk, static_cast<size_t>(n));
  close(out_pipe[0]);
  waitpid(pid, nullptr, 0);
  ASSERT_TRUE(in_progress);

  EXPECT_TRUE(matches_report_schema(report)) << output;
  const Json final_report = read(report);
  EXPECT_EQ(final_report["status"], "interrupted") << output;
  EXPECT_EQ(final_report["stop_signal"], "SIGINT");
  EXPECT_EQ(final_report["verdict"], "no errors detected");
  EXPECT_TRUE(final_report["end_time"].is_string());
  EXPECT_TRUE(final_report["sweep"]["resume_from"].is_string());
  EXPECT_LT(final_report["cpus"][0]["widths"][0]["coverage"].get<double>(), 1.0);
}

// A FIFO as the report: nothing reaches the reader until the run ends, then
// the whole report once, and the run does not block on it.
TEST_F(ReportFile, AFifoGetsOneWholeReportAtTheEnd) {
  const std::string fifo = path("report.fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  std::string received;
  std::thread reader([&] {
    int fd = open(fifo.c_str(), O_RDONLY);  // waits for the writer
    char chunk[4096];
    for (ssize_t n; (n = ::read(fd, chunk, sizeof chunk)) > 0;) received.append(chunk, static_cast<size_t>(n));
    close(fd);
  });
  ProgramRun run = run_program(TARVELO_BINARY, {"--report=" + fifo, "--no-wait", "--quiet", "2000", "1000"}, {}, 30);
  // A reader still waiting (the run never opened the FIFO) is let go.
  int fd = open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
  if (fd >= 0) close(fd);
  reader.join();
  EXPECT_EQ(run.exit_code, 0) << run.err;
  const std::string copy = path("received.json");
  std::ofstream(copy) << received;
  EXPECT_TRUE(matches_report_schema(copy)) << received;
  const Json report = Json::parse(received, nullptr, false);
  ASSERT_FALSE(report.is_discarded()) << received;
  EXPECT_EQ(report["status"], "complete");
  EXPECT_EQ(report["tests_run"], 2000);
}

// --report=-: the JSON alone on standard output, for a pipe into a collector;
// the lines a person reads go to standard error.
TEST_F(ReportFile, DashPutsTheJsonOnStandardOutputAndTheLinesOnStandardError) {
  struct Case {
    const char* binary;
    std::vector<std::string> args;
    int exit_code;
    const char* on_stderr;
  };
  const Case cases[] = {
      {TARVELO_BINARY, {"--report=-", "--no-wait", "2000", "1000"}, 0, "      2000 Tests  pmullw err: 0"},
      {TARVELO_DEFECTIVE_BINARY, {"--report=-", "--no-wait", "--quiet", "3", "3"}, 2, "mismatch: "},
  };
  for (const Case& c : cases) {
    ProgramRun run = run_program(c.binary, c.args, [] { setenv("TARVELO_TEST_DEFECT", "every-test", 1); });
    EXPECT_EQ(run.exit_code, c.exit_code) << run.err;
    const std::string copy = path("stdout.json");
    std::ofstream(copy) << run.out;
    EXPECT_TRUE(matches_report_schema(copy)) << run.out;
    const Json report = Json::parse(run.out, nullptr, false);
    ASSERT_FALSE(report.is_discarded()) << "standard output holds the JSON only:\n" << run.out;
    EXPECT_EQ(report["status"], "complete");
    EXPECT_EQ(report["exit_code"], c.exit_code);
    EXPECT_NE(run.err.find(c.on_stderr), std::string::npos) << run.err;
    EXPECT_NE(run.err.find(c.exit_code == 0 ? "no errors detected\n" : "oh dear, processor is defective\n"),
              std::string::npos)
        << run.err;
  }
}

// A report that reached nobody is a failure: standard output on a full disk.
TEST_F(ReportFile, DashOnAFullDiskIsAFailure) {
  if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  ProgramRun run = run_program(TARVELO_BINARY, {"--report=-", "--no-wait", "--quiet", "100", "100"}, [] {
    int fd = open("/dev/full", O_WRONLY);
    dup2(fd, 1);
  });
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_NE(run.err.find("tarvelo: cannot write the report to standard output: No space left on device\n"),
            std::string::npos)
      << run.err;
}

// A path that cannot take the report is an error before any test: one line
// with the system's reason, the path shown like an option value, nothing
// created.
TEST_F(ReportFile, PathProblemsAreFoundBeforeAnyTest) {
  std::ofstream(path("plain")) << "x";
  struct Case {
    std::string report;
    std::string line;
  };
  std::vector<Case> cases = {
      {"/", "tarvelo: cannot write the report to '/': Is a directory\n"},
      {path("missing/r.json"), "tarvelo: cannot write the report to '" + path("missing/r.json") +
                                   "': No such file or directory\n"},
      {path("plain/r.json"), "tarvelo: cannot write the report to '" + path("plain/r.json") + "': Not a directory\n"},
      {path("new\nline\x1b[2J/r.json"),
       "tarvelo: cannot write the report to '" + path("new\\x0Aline\\x1B[2J/r.json") + "': No such file or directory\n"},
  };
  if (geteuid() != 0) {  // root may write anywhere
    fs::create_directory(dir_ / "locked");
    fs::permissions(dir_ / "locked", fs::perms::owner_read | fs::perms::owner_exec);
    cases.push_back({path("locked/r.json"),
                     "tarvelo: cannot write the report to '" + path("locked/r.json") + "': Permission denied\n"});
  }
  for (const Case& c : cases) {
    ProgramRun run = run_program(TARVELO_BINARY, {"--report=" + c.report, "--no-wait", "100", "10"});
    EXPECT_EQ(run.exit_code, 1) << c.report;
    EXPECT_EQ(run.err, c.line);
    EXPECT_EQ(count_of(run.out, "Tests"), 0) << "tested anyway:\n" << run.out;
  }
  EXPECT_EQ(names(), std::vector<std::string>{"plain"}) << "nothing created";
}

}  // namespace
