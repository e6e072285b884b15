// How a run ends, whatever goes wrong at its end: the report, the metrics
// and the exit status always tell the same story, and nothing the tests
// found is lost or hidden behind an older result. Memory that runs out,
// standard output that is lost, an option error once the report's path is
// known, and a stop signal that comes just as the tests end.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/resource.h>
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

using tarvelo::testing::kAddressSanitizer;

namespace fs = std::filesystem;
using Json = nlohmann::json;
using tarvelo::testing::file_text;
using tarvelo::testing::matches_report_schema;
using tarvelo::testing::my_cpus;
using tarvelo::testing::ProgramRun;
using tarvelo::testing::run_program;

constexpr const char* kOldReport = "{\"status\": \"complete\", \"verdict\": \"no errors detected\", \"exit_code\": 0}\n";
constexpr const char* kOldMetrics = "tarvelo_run_exit_code 0\ntarvelo_run_interrupted 0\n";

class RunEnd : public ::testing::Test {
 protected:
  std::string report() const { return (dir_.path() / "node.json").string(); }
  std::string metrics() const { return (dir_.path() / "node.prom").string(); }
  std::string report_option() const { return "--report=" + report(); }
  std::string metrics_option() const { return "--metrics=" + metrics(); }

  // An earlier clean run's files, which this run must replace or remove.
  void leave_old_files() const {
    std::ofstream(report()) << kOldReport;
    std::ofstream(metrics()) << kOldMetrics;
  }
  bool report_is_old() const { return fs::exists(report()) && file_text(report()) == kOldReport; }
  bool metrics_are_old() const { return fs::exists(metrics()) && file_text(metrics()) == kOldMetrics; }

  Json read_report() const { return Json::parse(file_text(report()), nullptr, false); }

  // The value of sample `name` in the metrics file; "" when it is not there.
  std::string metric(const std::string& name) const {
    std::stringstream text(fs::exists(metrics()) ? file_text(metrics()) : std::string());
    for (std::string line; std::getline(text, line);) {
      if (line.rfind(name + " ", 0) == 0) return line.substr(name.size() + 1);
    }
    return "";
  }

  // Checks every report in `paths` against the schema, with one start of
  // the validator.
  static void expect_valid_reports(const std::vector<std::string>& paths) {
    if (paths.empty() || std::string(TARVELO_PYTHON3).empty()) return;
    std::string messages;
    EXPECT_EQ(tarvelo::testing::validate_reports(paths, messages), 0) << messages;
  }

  tarvelo::testing::TemporaryDirectory dir_{"run-end"};
};

// Limits of the address space from too tight for the program to load at all
// to loose enough for every run: wherever the memory runs out, a run that
// tested a defective processor exits 2, never aborts, and leaves no older
// result: its report is its own (in progress, or final with the defective
// verdict and exit code 2), and its metrics say 2 or are gone.
TEST_F(RunEnd, MemoryThatRunsOutNeverHidesAFoundDefect) {
  if (kAddressSanitizer) GTEST_SKIP() << "AddressSanitizer needs more address space than these limits leave";
  struct Shape {
    const char* name;
    std::vector<std::string> args;
  };
  const std::vector<Shape> shapes = {
      {"on the main thread", {"--width=all"}},
      {"on a worker", {"--width=all", "--cpus=" + std::to_string(my_cpus()[0])}},
  };
  int tested_runs = 0;
  std::vector<std::string> kept;  // every report the runs left, for one check by the schema
  for (const Shape& shape : shapes) {
    for (rlim_t limit_kb = 4096; limit_kb <= 32768; limit_kb += 768) {
      SCOPED_TRACE(std::string(shape.name) + ", address space " + std::to_string(limit_kb) + " KB");
      leave_old_files();
      std::vector<std::string> args = shape.args;
      for (const std::string& arg : {report_option(), metrics_option(), std::string("--no-wait"), std::string("20000")}) {
        args.push_back(arg);
      }
      auto limited = [limit_kb] {
        setenv("TARVELO_TEST_DEFECT", "everywhere", 1);
        struct rlimit memory = {limit_kb << 10, limit_kb << 10};
        setrlimit(RLIMIT_AS, &memory);
      };
      // Where the dynamic loader cannot map the program and its libraries it
      // gives up (127) or itself dies of a signal, before any of the tool
      // runs: a limit at which even --version cannot run is such a limit.
      ProgramRun version = run_program(TARVELO_DEFECTIVE_BINARY, {"--version"}, limited);
      if (version.term_signal != 0 || version.exit_code != 0) continue;
      ProgramRun run = run_program(TARVELO_DEFECTIVE_BINARY, args, limited);
      ASSERT_EQ(run.term_signal, 0) << "no abort, no crash: " << run.err;
      if (run.exit_code == 127) continue;  // the loader could not map the program: it never ran
      const bool tested = run.out.find(" Tests ") != std::string::npos;
      if (!tested) {
        EXPECT_EQ(run.exit_code, 1) << run.err;
        EXPECT_FALSE(metrics_are_old()) << run.err;
        EXPECT_FALSE(report_is_old()) << run.err;
        continue;
      }
      ++tested_runs;
      EXPECT_EQ(run.exit_code, 2) << run.err;
      EXPECT_NE(run.out.find("oh dear, processor is defective\n"), std::string::npos) << run.out;
      EXPECT_FALSE(metrics_are_old());
      const std::string exit_metric = metric("tarvelo_run_exit_code");
      EXPECT_TRUE(exit_metric == "" || exit_metric == "2") << exit_metric;
      ASSERT_FALSE(report_is_old());
      kept.push_back((dir_.path() / ("kept-" + std::to_string(kept.size()) + ".json")).string());
      fs::copy_file(report(), kept.back());
      Json final_report = read_report();
      ASSERT_TRUE(final_report.is_object()) << file_text(report());
      if (final_report["status"] == "in_progress") continue;
      EXPECT_EQ(final_report["status"], "complete");
      EXPECT_EQ(final_report["verdict"], "oh dear, processor is defective");
      EXPECT_EQ(final_report["exit_code"], 2);
      EXPECT_EQ(exit_metric, "2") << "a final report comes before the metrics";
    }
  }
  EXPECT_GT(tested_runs, 0) << "no limit let the program test";
  expect_valid_reports(kept);
}

// Standard output on a full disk or closed, on a defective and a clean
// processor: the tests still run to their end (the report and the metrics
// carry the result), and the exit status, the report (valid by its schema)
// and the metrics give the same code: 2 after a mismatch, else 1.
TEST_F(RunEnd, LostStandardOutputTellsOneStoryInTheReportTheMetricsAndTheExitStatus) {
  struct Case {
    const char* name;
    const char* defect;  // nullptr: a clean processor
    bool closed;         // standard output closed; else on /dev/full
    int exit_code;
  };
  const Case cases[] = {
      {"defective, /dev/full", "everywhere", false, 2},
      {"defective, closed", "everywhere", true, 2},
      {"clean, /dev/full", nullptr, false, 1},
      {"clean, closed", nullptr, true, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    leave_old_files();
    ProgramRun run = run_program(TARVELO_DEFECTIVE_BINARY, {report_option(), metrics_option(), "--no-wait", "20000"},
                                 [&c] {
                                   if (c.defect != nullptr) setenv("TARVELO_TEST_DEFECT", c.defect, 1);
                                   if (c.closed) {
                                     close(1);
                                   } else {
                                     int full = open("/dev/full", O_WRONLY);
                                     dup2(full, 1);
                                     close(full);
                                   }
                                 });
    EXPECT_EQ(run.exit_code, c.exit_code) << run.err;
    EXPECT_NE(run.err.find("tarvelo: cannot write to standard output: "), std::string::npos) << run.err;
    ASSERT_TRUE(matches_report_schema(report()));
    Json final_report = read_report();
    EXPECT_EQ(final_report["status"], "complete");
    EXPECT_EQ(final_report["tests_run"], 20000) << "lost output does not stop the tests";
    EXPECT_EQ(final_report["exit_code"], c.exit_code);
    EXPECT_EQ(final_report["verdict"], c.defect != nullptr ? "oh dear, processor is defective" : "no errors detected");
    EXPECT_EQ(metric("tarvelo_run_exit_code"), std::to_string(c.exit_code));
    EXPECT_EQ(metric("tarvelo_run_interrupted"), "0");
  }
}

// Every failure to start that comes once the report's path is known (an
// option the parser refuses, before or after --report; counts that are not
// numbers; an option check; a metrics path that cannot take the file; a
// first test past the last test number) replaces an earlier clean report
// with one that says the run did not start and why, and the metrics (where
// their path takes a file) with exit code 1.
TEST_F(RunEnd, AFailureToStartReplacesAnEarlierReportAndMetrics) {
  struct Case {
    std::vector<std::string> args;  // besides --report, --metrics (unless given here) and --no-wait
    bool metrics_written;
  };
  const std::string missing_metrics = "--metrics=" + (dir_.path() / "missing" / "node.prom").string();
  const Case cases[] = {
      {{"--cpus=99999", "1000"}, true},
      {{"--bogus", "1000"}, true},
      {{"--from=0", "1000"}, true},
      {{"--rows=5", "1000"}, true},
      {{"--width=64", "x"}, true},
      {{"--from=18446744073709551615", "1000"}, true},
      {{"--from=18446744073709550617", "1000"}, true},
      {{"--from=8589934592", "--duration=1"}, true},
      {{missing_metrics, "1000"}, false},
  };
  for (const Case& c : cases) {
    std::string trace;
    for (const std::string& arg : c.args) trace += arg + " ";
    SCOPED_TRACE(trace);
    leave_old_files();
    // The report's path after the faulty option, so that it is found even
    // where the parser stopped before it.
    std::vector<std::string> args = c.args;
    args.insert(args.begin(), "--no-wait");
    args.push_back(report_option());
    if (c.metrics_written) args.push_back(metrics_option());
    ProgramRun run = run_program(TARVELO_BINARY, args);
    EXPECT_EQ(run.exit_code, 1) << run.out << run.err;
    const std::string last_line = run.err.substr(run.err.rfind("tarvelo: "));
    ASSERT_TRUE(matches_report_schema(report()));
    Json final_report = read_report();
    EXPECT_EQ(final_report["status"], "failed_to_start");
    EXPECT_EQ(final_report["failure_reason"].get<std::string>() + "\n", last_line.substr(9));
    EXPECT_EQ(final_report["exit_code"], 1);
    EXPECT_EQ(final_report["tests_run"], 0);
    if (c.metrics_written) {
      EXPECT_EQ(metric("tarvelo_run_exit_code"), "1");
    } else {
      EXPECT_TRUE(metrics_are_old()) << "the other metrics path was not given";
    }
  }
}

// The report is in progress from the moment its path is known, before the
// count arguments are read: while the usage screen for counts that are not
// numbers waits for a key on a terminal, the report already says this run
// is in progress, and after the key it says the run did not start. A run
// killed at that moment leaves no earlier verdict.
TEST_F(RunEnd, TheReportIsInProgressBeforeTheCountsAreRead) {
  leave_old_files();
  int terminal = -1;
  pid_t pid = forkpty(&terminal, nullptr, nullptr, nullptr);
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    const std::string option = report_option();
    execl(TARVELO_BINARY, TARVELO_BINARY, option.c_str(), "many", static_cast<char*>(nullptr));
    _exit(127);
  }
  std::string screen;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);  // hang protection
  while (screen.find("press any key") == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    struct pollfd ready = {terminal, POLLIN, 0};
    if (poll(&ready, 1, 100) <= 0) continue;
    char chunk[4096];
    ssize_t n = read(terminal, chunk, sizeof chunk);
    if (n <= 0) break;
    screen.append(chunk, static_cast<size_t>(n));
  }
  ASSERT_NE(screen.find("press any key"), std::string::npos) << screen;
  EXPECT_FALSE(report_is_old()) << "the usage screen waits with the earlier report in place";
  EXPECT_EQ(read_report()["status"], "in_progress");
  ASSERT_EQ(write(terminal, "k", 1), 1);
  int status = 0;
  waitpid(pid, &status, 0);
  close(terminal);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
  EXPECT_TRUE(matches_report_schema(report()));
  EXPECT_EQ(read_report()["status"], "failed_to_start");
}

// --from: the last start from which the planned tests stay numbered runs,
// and the replay command of a record is accepted by the tool.
TEST(FirstTest, TheLastStartThatFitsRunsAndItsNumberIsKept) {
  ProgramRun run = run_program(TARVELO_BINARY, {"--from=18446744073709551606", "--no-wait", "10"});
  EXPECT_EQ(run.exit_code, 0) << run.err;
  ProgramRun too_far = run_program(TARVELO_BINARY, {"--from=18446744073709551607", "--no-wait", "10"});
  EXPECT_EQ(too_far.exit_code, 1);
  EXPECT_EQ(too_far.err,
            "tarvelo: invalid value '18446744073709551607' for '--from': the tests would go past test "
            "18446744073709551615, the last number; at most 18446744073709551606 with this count and runs\n");
  ProgramRun replay = run_program(TARVELO_BINARY, {"--from=18446744073709551615", "--no-wait", "1"});
  EXPECT_EQ(replay.exit_code, 0) << replay.err;
}

// The line that opens a run on several CPUs counts its runs in words that
// agree with the number.
TEST(RunLine, OneRunIsARunAndTwoAreRuns) {
  const std::vector<int> cpus = my_cpus();
  if (cpus.size() < 2) GTEST_SKIP() << "needs two CPUs";
  const std::string both = "--cpus=" + std::to_string(cpus[0]) + "," + std::to_string(cpus[1]);
  const std::pair<const char*, const char*> cases[] = {{"1", " 1 run\n"}, {"2", " 2 runs\n"}};
  for (const auto& [runs, words] : cases) {
    ProgramRun run = run_program(TARVELO_BINARY, {both, "--no-wait", "1000", "1000", runs});
    EXPECT_EQ(run.exit_code, 0) << run.err;
    EXPECT_NE(run.out.find(std::string("1000 tests per run,") + words), std::string::npos) << run.out;
  }
}

// SIGTERM at random moments around the end of clean runs (60 of them): the
// moment the tests end decides. Before it the run is
// interrupted, its metrics say 128 + 15 and the process ends by SIGTERM;
// after it the run is complete, its metrics say 0 and the process exits 0.
// Never a mix of the two.
TEST_F(RunEnd, AStopSignalNearTheEndGivesOneOutcomeEverywhere) {
  std::mt19937 random(std::random_device{}());
  // Starts a run and waits until it has begun (its report says so).
  auto start_run = [this] {
    leave_old_files();
    int out_fd = open("/dev/null", O_WRONLY);
    pid_t pid = tarvelo::testing::start_detached(TARVELO_BINARY,
                                                 {report_option(), metrics_option(), "--no-wait", "2000000"}, out_fd,
                                                 out_fd);
    close(out_fd);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline && report_is_old()) {
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    return pid;
  };
  // How long a run lasts from then on, from one run without a signal: the
  // signals come from 60% to 105% of it, around the end of the tests.
  const auto began = std::chrono::steady_clock::now();
  pid_t pilot = start_run();
  waitpid(pilot, nullptr, 0);
  const int run_us = static_cast<int>(
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - began).count());
  std::uniform_int_distribution<int> moment(run_us * 6 / 10, run_us * 105 / 100);
  int before = 0, after = 0;
  std::vector<std::string> kept;
  for (int attempt = 0; attempt < 60; ++attempt) {
    pid_t pid = start_run();
    std::this_thread::sleep_for(std::chrono::microseconds(moment(random)));
    kill(pid, SIGTERM);
    int status = 0;
    waitpid(pid, &status, 0);
    SCOPED_TRACE("attempt " + std::to_string(attempt));
    kept.push_back((dir_.path() / ("kept-" + std::to_string(attempt) + ".json")).string());
    fs::copy_file(report(), kept.back());
    Json final_report = read_report();
    if (final_report["status"] == "interrupted") {
      ++before;
      EXPECT_EQ(final_report["stop_signal"], "SIGTERM");
      EXPECT_TRUE(final_report["exit_code"].is_null());
      EXPECT_EQ(metric("tarvelo_run_exit_code"), "143");
      EXPECT_EQ(metric("tarvelo_run_interrupted"), "1");
      EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
    } else {
      ++after;
      EXPECT_EQ(final_report["status"], "complete");
      EXPECT_EQ(final_report["exit_code"], 0);
      EXPECT_EQ(metric("tarvelo_run_exit_code"), "0");
      EXPECT_EQ(metric("tarvelo_run_interrupted"), "0");
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
  }
  expect_valid_reports(kept);
  std::printf("signals before the end of the tests: %d, after: %d\n", before, after);
}

}  // namespace

// A build whose own models fail their known answers tests nothing and ends
// with 3; a report or metrics path given says so in place of an earlier
// clean run's result, the line on standard error beside it. Without either
// file the line stays on standard output, as always.
TEST_F(RunEnd, ModelsThatFailTheirKnownAnswersSayNotTestedInTheReport) {
  const auto broken_build = [] { setenv("TARVELO_TEST_DEFECT", "wrong-model", 1); };
  leave_old_files();
  ProgramRun run =
      run_program(TARVELO_DEFECTIVE_BINARY, {report_option(), metrics_option(), "--no-wait", "1000"}, broken_build);
  EXPECT_EQ(run.exit_code, 3) << run.out << run.err;
  EXPECT_EQ(run.out, "");
  EXPECT_NE(run.err.find("the pmulhuw model of this build is broken"), std::string::npos) << run.err;
  ASSERT_TRUE(matches_report_schema(report()));
  Json final_report = read_report();
  EXPECT_EQ(final_report["status"], "failed_to_start");
  EXPECT_EQ(final_report["exit_code"], 3);
  EXPECT_EQ(final_report["tests_run"], 0);
  EXPECT_NE(final_report["failure_reason"].get<std::string>().find("the processor was not tested"),
            std::string::npos);
  EXPECT_EQ(metric("tarvelo_run_exit_code"), "3");
  expect_valid_reports({report()});

  ProgramRun plain = run_program(TARVELO_DEFECTIVE_BINARY, {"--no-wait", "1000"}, broken_build);
  EXPECT_EQ(plain.exit_code, 3);
  EXPECT_NE(plain.out.find("the pmulhuw model of this build is broken"), std::string::npos) << plain.out;
}
