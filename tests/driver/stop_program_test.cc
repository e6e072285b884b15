// End-to-end runs as a scheduler or a script runs the tool: stop signals at
// a random moment in every mode, standard output that cannot be written,
// a thread limit, the time box alone, and runs that could test nothing.
// Every report they write is checked against the schema.
#include <fcntl.h>
#include <sched.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include "process_runner.h"
#include "report_schema.h"
#include "temporary_directory.h"


namespace {

using tarvelo::testing::kAddressSanitizer;

using tarvelo::testing::my_cpus;
using tarvelo::testing::ProgramRun;
using tarvelo::testing::run_program;
using tarvelo::testing::run_program_signalled;
using tarvelo::testing::SignalAt;
using tarvelo::testing::width_runs;

bool contains(const std::string& text, const std::string& piece) { return text.find(piece) != std::string::npos; }

// A report path in a directory of its own, removed with it.
class ReportFile {
 public:
  const std::string& path() const { return path_; }
  std::string option() const { return "--report=" + path_; }
  // The report, once checked against the schema.
  nlohmann::json read() const {
    EXPECT_TRUE(tarvelo::testing::matches_report_schema(path_));
    std::ifstream file(path_);
    return nlohmann::json::parse(file, nullptr, false);
  }

 private:
  const tarvelo::testing::TemporaryDirectory directory_{"stop"};
  const std::string path_ = (directory_.path() / "report.json").string();
};

std::string two_cpus() {
  std::vector<int> cpus = my_cpus();
  return std::to_string(cpus[0]) + "," + std::to_string(cpus[1]);
}

// SIGTERM and SIGINT at a random moment once the run has begun, in each mode:
// the run stops after its block, says so, prints what it covered and writes
// the report, then ends by that very signal.
TEST(StopSignals, EndEveryModeCleanlyAndThenBySignal) {
  struct Mode {
    const char* name;
    std::vector<std::string> args;
    bool several_cpus;
    bool sweep;
    std::vector<int> signals;
  };
  const bool two = my_cpus().size() >= 2;
  std::vector<Mode> modes = {
      {"random tests on this thread", {"0", "100000"}, false, false, {SIGTERM, SIGINT, SIGHUP}},
      {"the sweep", {"--exhaustive"}, false, true, {SIGTERM, SIGINT}},
  };
  if (two) modes.push_back({"random tests on two CPUs", {"--cpus=" + two_cpus(), "0"}, true, false, {SIGTERM, SIGINT}});
  std::mt19937 random(std::random_device{}());
  for (const Mode& mode : modes) {
    for (int signal_number : mode.signals) {
      const std::string name = signal_number == SIGTERM ? "SIGTERM" : signal_number == SIGINT ? "SIGINT" : "SIGHUP";
      // At least 200 ms: the header of a run on workers comes before they start.
      const int delay_ms = std::uniform_int_distribution<int>(200, 600)(random);
      SCOPED_TRACE(std::string(mode.name) + ", " + name + " " + std::to_string(delay_ms) + " ms after the first output");
      ReportFile report_file;
      std::vector<std::string> args = mode.args;
      args.push_back("--no-wait");
      args.push_back(report_file.option());
      ProgramRun run = run_program_signalled(TARVELO_BINARY, args, SignalAt{signal_number, delay_ms, true}, {}, 60);
      EXPECT_EQ(run.term_signal, signal_number) << run.out << run.err;
      EXPECT_EQ(run.err, "");
      EXPECT_TRUE(contains(run.out, "the run was interrupted by " + name + " before its end\n")) << run.out;
      EXPECT_TRUE(contains(run.out, "no errors detected\n")) << run.out;
      if (mode.several_cpus) {
        for (int cpu : {my_cpus()[0], my_cpus()[1]}) {
          char summary[16];
          std::snprintf(summary, sizeof summary, "CPU %3d: ", cpu);
          EXPECT_TRUE(contains(run.out, summary)) << run.out;
        }
      }
      if (mode.sweep) {
        EXPECT_TRUE(std::regex_search(run.out, std::regex("the sweep stopped by " + name +
                                                          " before the end: resume with --resume-from=64:\\d+\n")))
            << run.out;
      }
      nlohmann::json report = report_file.read();
      ASSERT_TRUE(report.is_object()) << "no report";
      EXPECT_EQ(report["status"], "interrupted");
      EXPECT_EQ(report["stop_signal"], name);
      EXPECT_EQ(report["exit_code"], nullptr);  // it ends by the signal
      EXPECT_EQ(report["verdict"], "no errors detected");
      uint64_t tests = 0;
      for (const auto& cpu : report["cpus"]) tests += cpu["tests_run"].get<uint64_t>();
      EXPECT_GT(tests, 0u);
      EXPECT_EQ(report["tests_run"], tests);
    }
  }
}

// timeout(1), the way a script bounds a run, sends its SIGTERM to the tool
// and then to its process group, which the tool is in: the tool may take the
// first before the second comes (most often when timeout shares the busy
// CPUs with the tool's workers, as here). That is one request: every run
// writes its interrupted report and ends by SIGTERM.
TEST(StopSignals, AStopByTimeoutIsOneRequest) {
  if (my_cpus().size() < 2) GTEST_SKIP() << "needs two CPUs";
  cpu_set_t busy_cpus;
  CPU_ZERO(&busy_cpus);
  for (int cpu : {my_cpus()[0], my_cpus()[1]}) CPU_SET(cpu, &busy_cpus);
  for (int run_number = 0; run_number < 8; ++run_number) {
    SCOPED_TRACE("run " + std::to_string(run_number));
    ReportFile report_file;
    ProgramRun run = run_program("/usr/bin/timeout",
                                 {"--preserve-status", "-s", "TERM", "0.5", TARVELO_BINARY, "--cpus=" + two_cpus(),
                                  "--width=all", "--checks=all", "--quiet", "--no-wait", report_file.option()},
                                 [&busy_cpus] { sched_setaffinity(0, sizeof busy_cpus, &busy_cpus); }, 60);
    EXPECT_EQ(run.exit_code, 128 + SIGTERM) << run.out << run.err;  // as timeout passes the tool's ending on
    nlohmann::json report = report_file.read();
    ASSERT_TRUE(report.is_object()) << "no report";
    EXPECT_EQ(report["status"], "interrupted");
    EXPECT_EQ(report["stop_signal"], "SIGTERM");
  }
}

// A mismatch found before the stop decides the exit code: 2, not the signal.
TEST(StopSignals, AMismatchBeforeTheStopExitsWith2) {
  ReportFile report_file;
  ProgramRun run = run_program_signalled(
      TARVELO_DEFECTIVE_BINARY, {"--no-wait", report_file.option(), "0"}, SignalAt{SIGTERM, 200, true},
      [] { setenv("TARVELO_TEST_DEFECT", "everywhere", 1); }, 60);
  EXPECT_EQ(run.exit_code, 2) << run.out << run.err;
  EXPECT_TRUE(contains(run.out, "the run was interrupted by SIGTERM before its end\n")) << run.out;
  EXPECT_TRUE(contains(run.out, "oh dear, processor is defective\n")) << run.out;
  nlohmann::json report = report_file.read();
  EXPECT_EQ(report["exit_code"], 2);
  EXPECT_EQ(report["status"], "interrupted");
  EXPECT_EQ(report["stop_signal"], "SIGTERM");
}

// A background job of a script starts with SIGINT ignored: it stays ignored,
// and the time box ends the run as planned.
TEST(StopSignals, ASignalIgnoredAtStartStaysIgnored) {
  ReportFile report_file;
  ProgramRun run = run_program_signalled(TARVELO_BINARY, {"--exhaustive", "--duration=2", "--no-wait", report_file.option()},
                                         SignalAt{SIGINT, 200, true}, [] { signal(SIGINT, SIG_IGN); }, 60);
  EXPECT_EQ(run.exit_code, 0) << run.out << run.err;
  EXPECT_FALSE(contains(run.out, "interrupted")) << run.out;
  EXPECT_TRUE(contains(run.out, "the sweep stopped before the end: resume with")) << run.out;
  nlohmann::json report = report_file.read();
  EXPECT_EQ(report["status"], "complete");
  EXPECT_EQ(report["stop_signal"], nullptr);
  EXPECT_TRUE(report["cpus"][0]["stopped_by_duration"].get<bool>());
}

// Standard output that cannot be written is a failure, in every mode: one
// line on standard error with the system's reason, exit code 1 (2 with a
// mismatch), and where the reader is gone the workers stop.
TEST(LostOutput, IsAFailureWithTheReason) {
  auto to_dev_full = [] {
    int fd = open("/dev/full", O_WRONLY);
    dup2(fd, 1);
  };
  auto closed = [] { close(1); };
  auto reader_gone = [] {
    int ends[2];
    if (pipe(ends) != 0) _exit(125);
    close(ends[0]);
    dup2(ends[1], 1);
    signal(SIGPIPE, SIG_IGN);
  };
  struct Case {
    const char* name;
    const char* binary;
    std::vector<std::string> args;
    std::function<void()> prepare;
    int exit_code;
    const char* reason;
  };
  const std::string cpu = "--cpus=" + std::to_string(my_cpus()[0]);
  const Case cases[] = {
      {"the default mode on a full disk", TARVELO_BINARY, {"100000", "1000"}, to_dev_full, 1, "No space left on device"},
      {"the default mode, output closed", TARVELO_BINARY, {"100000", "1000"}, closed, 1, "Bad file descriptor"},
      {"a mismatch on a full disk", TARVELO_DEFECTIVE_BINARY, {"--no-wait", "--quiet", "3"}, to_dev_full, 2,
       "No space left on device"},
      // Without a stop these would test for hours.
      {"reader gone, random tests on this thread", TARVELO_BINARY, {"--no-wait", "0", "1000"}, reader_gone, 1,
       "Broken pipe"},
      {"reader gone, random tests on a CPU", TARVELO_BINARY, {"--no-wait", cpu, "0", "1000"}, reader_gone, 1,
       "Broken pipe"},
      {"reader gone, the sweep", TARVELO_BINARY, {"--no-wait", "--exhaustive"}, reader_gone, 1, "Broken pipe"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ProgramRun run = run_program(
        c.binary, c.args,
        [&] {
          setenv("TARVELO_TEST_DEFECT", "every-test", 1);
          c.prepare();
        },
        60);
    EXPECT_EQ(run.exit_code, c.exit_code) << run.err;
    EXPECT_EQ(run.err, std::string("tarvelo: cannot write to standard output: ") + c.reason + "\n");
  }
}

// A worker thread that the system will not give ends the run before any
// test: one line, exit code 1, and a report of a run that failed to start.
// (The address space is limited to 100 MB and a thread's stack is as large
// as the stack limit, 128 MB here: no worker fits, on any number of CPUs.)
TEST(Resources, AThreadThatCannotBeCreatedIsOneLineAndExit1) {
  if (kAddressSanitizer) GTEST_SKIP() << "AddressSanitizer needs more address space than the limit leaves";
  ReportFile report_file;
  const std::string cpu = "--cpus=" + std::to_string(my_cpus()[0]);
  ProgramRun run = run_program(TARVELO_BINARY, {cpu, "--no-wait", report_file.option(), "1000"}, [] {
    struct rlimit stack = {128 << 20, 128 << 20}, memory = {100 << 20, 100 << 20};
    setrlimit(RLIMIT_STACK, &stack);
    setrlimit(RLIMIT_AS, &memory);
  });
  EXPECT_EQ(run.exit_code, 1) << run.out << run.err;
  EXPECT_EQ(run.err, "tarvelo: cannot start a worker thread for each CPU: Resource temporarily unavailable\n");
  nlohmann::json report = report_file.read();
  EXPECT_EQ(report["status"], "failed_to_start");
  EXPECT_EQ(report["failure_reason"], "cannot start a worker thread for each CPU: Resource temporarily unavailable");
  EXPECT_EQ(report["verdict"], nullptr);
  EXPECT_EQ(report["exit_code"], 1);
  EXPECT_EQ(report["tests_run"], 0);
}

// A fault guard that cannot be installed for the probe: nothing is tested,
// one line and exit code 1, in the default mode too; with a report path the
// report there says that the run failed to start, in place of an earlier one.
TEST(Resources, AFaultGuardThatCannotBeInstalledIsOneLineAndAFailedToStartReport) {
  const char* const line = "tarvelo: cannot install the fault guard; the processor was not tested\n";
  auto no_guard = [] { setenv("TARVELO_TEST_DEFECT", "no-fault-guard", 1); };
  ProgramRun classic = run_program(TARVELO_DEFECTIVE_BINARY, {"1000"}, no_guard);
  EXPECT_EQ(classic.exit_code, 1) << classic.out << classic.err;
  EXPECT_EQ(classic.err, line);
  EXPECT_EQ(classic.out, "");

  ReportFile report_file;
  std::ofstream(report_file.path()) << "{\"verdict\": \"no errors detected\"}\n";
  ProgramRun run = run_program(TARVELO_DEFECTIVE_BINARY, {"--no-wait", "--width=all", report_file.option(), "1000"}, no_guard);
  EXPECT_EQ(run.exit_code, 1) << run.out << run.err;
  EXPECT_EQ(run.err, line);
  nlohmann::json report = report_file.read();
  ASSERT_TRUE(report.is_object()) << "no report";
  EXPECT_EQ(report["status"], "failed_to_start");
  EXPECT_EQ(report["failure_reason"], "cannot install the fault guard; the processor was not tested");
  EXPECT_EQ(report["verdict"], nullptr);
  EXPECT_EQ(report["exit_code"], 1);
  EXPECT_EQ(report["tests_run"], 0);
}

// --duration without a count tests until the time is up, shared among the
// widths so that every one is tested, and ends within the time.
TEST(TimeBox, DurationAloneTestsEveryWidthUntilTheTimeIsUp) {
  ReportFile report_file;
  ProgramRun run = run_program(TARVELO_BINARY, {"--duration=3", "--width=all", "--no-wait", "--quiet", report_file.option()});
  EXPECT_EQ(run.exit_code, 0) << run.out << run.err;
  nlohmann::json report = report_file.read();
  EXPECT_GE(report["elapsed_s"].get<double>(), 2.9);
  EXPECT_LE(report["elapsed_s"].get<double>(), 4.5);  // not 3 s per width
  const nlohmann::json& cpu = report["cpus"][0];
  EXPECT_TRUE(cpu["stopped_by_duration"].get<bool>());
  for (const auto& width : cpu["widths"]) {
    SCOPED_TRACE(width.dump());
    EXPECT_EQ(width["tested"].get<bool>(), width_runs(width["width"].get<int>()));
    if (width["tested"].get<bool>()) {
      EXPECT_GT(width["tests_run"].get<uint64_t>(), 0u);
    }
  }
}

// A run in which nothing could be tested is no clean result: it says why,
// also with --quiet, and exits with 1.
TEST(NothingTested, SaysWhyAndExits1) {
  if (width_runs(512)) GTEST_SKIP() << "this processor has AVX-512BW";
  for (bool quiet : {false, true}) {
    SCOPED_TRACE(quiet ? "--quiet" : "not quiet");
    ReportFile report_file;
    std::vector<std::string> args = {"--width=512", "--no-wait", report_file.option()};
    if (quiet) args.push_back("--quiet");
    ProgramRun run = run_program(TARVELO_BINARY, args);
    EXPECT_EQ(run.exit_code, 1) << run.out << run.err;
    EXPECT_TRUE(contains(run.out, "pmullw (512-bit, AVX-512BW) not supported")) << run.out;
    EXPECT_TRUE(contains(run.out, "nothing was tested: the processor has none of the chosen instructions\n")) << run.out;
    EXPECT_FALSE(contains(run.out, "no errors detected")) << run.out;
    EXPECT_EQ(report_file.read()["exit_code"], 1);
  }
}

// --quiet keeps what a stopped sweep did not cover and where to go on.
TEST(QuietSweep, SaysWhatWasNotSweptAndWhereToResume) {
  ProgramRun run = run_program(TARVELO_BINARY, {"--exhaustive", "--quiet", "--duration=1", "--no-wait"});
  EXPECT_EQ(run.exit_code, 0) << run.out << run.err;
  std::smatch found;
  ASSERT_TRUE(std::regex_search(run.out, found,
                                std::regex("^not swept at 64 bits: rows (\\d+)-65535, [0-9.]+% of all pairs\n"
                                           "the sweep stopped before the end: resume with --resume-from=64:(\\d+)\n"
                                           "no errors detected\n$")))
      << run.out;
  EXPECT_EQ(found[1], found[2]);
}

}  // namespace
