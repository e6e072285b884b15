// `tarvelo --summary` on the reports the tool itself writes: the nodes of
// a fleet run, one of them with a processor that computes wrongly on one CPU
// or faults on another.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "process_runner.h"
#include "report_schema.h"
#include "temporary_directory.h"

namespace {

using tarvelo::testing::kAddressSanitizer;

namespace fs = std::filesystem;
using tarvelo::testing::my_cpus;
using tarvelo::testing::ProgramRun;
using tarvelo::testing::run_program;

// Runs one node of the fleet. An empty defect leaves TARVELO_TEST_DEFECT as the environment has
// it; otherwise the 1 passed to setenv makes the given value replace one already set.
ProgramRun run_node(const char* binary, const std::string& defect, const std::vector<std::string>& args) {
  return run_program(binary, args, [&] {
    if (!defect.empty()) setenv("TARVELO_TEST_DEFECT", defect.c_str(), 1);
  });
}

TEST(FleetSummaryProgram, NamesTheNodesCpusAndChecksThatFailed) {
  std::vector<int> cpus = my_cpus();
  // The defect is placed on one CPU and the fault on the other, so a summary that named the wrong
  // CPU would show up. One CPU could not tell them apart.
  if (cpus.size() < 2) GTEST_SKIP() << "needs two CPUs";
  const std::string first = std::to_string(cpus[0]), second = std::to_string(cpus[1]);
  const std::string list = "--cpus=" + first + "," + second;
  const tarvelo::testing::TemporaryDirectory temporary("fleet-run");
  const fs::path dir = temporary.path();
  // The summary takes the node's name from the file name without its extension: n2.json is
  // reported as "n2".
  auto report = [&](const char* node) { return "--report=" + (dir / node).string() + ".json"; };
  const std::vector<std::string> run = {list, "--width=64,128", "--quiet", "--no-wait", "20000", "0", "1"};
  // Takes the argument list by value, so each call adds its own report path and the shared list
  // stays as it is for the next node.
  auto with = [&](std::vector<std::string> args, const std::string& extra) {
    args.push_back(extra);
    return args;
  };

  EXPECT_EQ(run_node(TARVELO_BINARY, "", with(run, report("n1"))).exit_code, 0);
  EXPECT_EQ(run_node(TARVELO_DEFECTIVE_BINARY, "cpu=" + second, with(run, report("n2"))).exit_code, 2);
  EXPECT_EQ(run_node(TARVELO_DEFECTIVE_BINARY, "fault=" + first, with(run, report("n3"))).exit_code, 2);
  // The reports are checked against the schema before they are summarised, so a wrong summary
  // further down is not blamed on a malformed report.
  for (const char* node : {"n1", "n2", "n3"}) {
    EXPECT_TRUE(tarvelo::testing::matches_report_schema((dir / node).string() + ".json")) << node;
  }

  ProgramRun summary = run_program(TARVELO_BINARY, {"--summary=" + dir.string()});
  EXPECT_EQ(summary.exit_code, 2) << summary.out << summary.err;
  // The whole text is compared, so the order by name counts too. The widths 64 and 128 share one
  // entry because the same check failed on the same CPU at both; a fault names its signal in place
  // of a check.
  EXPECT_EQ(summary.out, "n1: clean: 2 CPUs\n"
                         "n2: defective: pmulhw at 64,128-bit on CPU " + second + "\n"
                         "n3: defective: SIGILL on CPU " + first + "\n"
                         "3 reports: 1 clean, 2 defective, 0 incomplete or unreadable\n");

  // With the two defective nodes gone the same directory gives 0, which shows that the 2 above
  // came from their reports.
  fs::remove(dir / "n2.json");
  fs::remove(dir / "n3.json");
  EXPECT_EQ(run_program(TARVELO_BINARY, {"--summary=" + dir.string()}).exit_code, 0);
}


// Reports of one CPU in the fields the summary reads.
const char* const kCleanReport =
    R"({"tool": {"name": "tarvelo"}, "status": "complete", "cpus": [{"cpu": 0, "errors": {"pmullw": 0}, )"
    R"("fault": null}], "tests_run": 5, "failures": [], "sweep": null, "verdict": "no errors detected", "exit_code": 0})";
// Three mismatches of pmullw, but no entries per width, so the summary can say "pmullw on CPU 0"
// and no width.
const char* const kDefectiveReport =
    R"({"tool": {"name": "tarvelo"}, "status": "complete", "cpus": [{"cpu": 0, "errors": {"pmullw": 3}, )"
    R"("fault": null}], "tests_run": 5, "failures": [], "sweep": null, "verdict": "oh dear, processor is defective", )"
    R"("exit_code": 2})";

// The temporary stream is closed at the end of the statement, so the file is complete before a
// program is started to read it. Binary mode keeps the bytes as given.
void write_file(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

// Lost standard output is a failure, as in a run of the tests: one line with
// the reason, exit code 1 in place of 0; a defective node keeps it at 2.
TEST(FleetSummaryProgram, LostOutputIsAFailureWithTheReason) {
  auto to_dev_full = [] {
    // Opening /dev/full succeeds and writing to it fails with ENOSPC, so the loss shows up when
    // output is written, not before.
    int fd = open("/dev/full", O_WRONLY);
    dup2(fd, 1);
  };
  auto closed = [] { close(1); };
  // Both ways of losing output are crossed with both second reports. The first report is clean in
  // all four cases, so the second alone decides between exit code 1 and 2.
  const struct {
    const char* name;
    std::function<void()> prepare;
    const char* second_report;
    int exit_code;
    const char* reason;
  } cases[] = {
      {"all clean, a full disk", to_dev_full, kCleanReport, 1, "No space left on device"},
      {"all clean, output closed", closed, kCleanReport, 1, "Bad file descriptor"},
      {"a defective node, a full disk", to_dev_full, kDefectiveReport, 2, "No space left on device"},
      {"a defective node, output closed", closed, kDefectiveReport, 2, "Bad file descriptor"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const tarvelo::testing::TemporaryDirectory temporary("fleet-lost");
    write_file(temporary.path() / "n1.json", kCleanReport);
    write_file(temporary.path() / "n2.json", c.second_report);
    ProgramRun run = run_program(TARVELO_BINARY, {"--summary=" + temporary.path().string()}, c.prepare);
    EXPECT_EQ(run.exit_code, c.exit_code) << run.err;
    // Comparing all of standard error also proves that the reason is printed once and nothing else
    // with it.
    EXPECT_EQ(run.err, std::string("tarvelo: cannot write to standard output: ") + c.reason + "\n");
  }
}

// A report that would exhaust the stack (nested 200,000 deep in a field the
// summary reads) or the memory (a 48 MB verdict under a 128 MB address
// space) is unreadable, and the defective node beside it is still found.
TEST(FleetSummaryProgram, AReportTooDeepOrTooLargeForMemoryHidesNoOtherNode) {
  const tarvelo::testing::TemporaryDirectory temporary("fleet-hostile");
  const fs::path dir = temporary.path();
  write_file(dir / "n1.json", kDefectiveReport);
  // The brackets balance, so the depth is what makes this report unreadable, not a syntax error.
  const std::string deep = std::string(R"({"tool": {"name": "tarvelo"}, "exit_code": )") + std::string(200000, '[') +
                           std::string(200000, ']') + "}";
  write_file(dir / "n2.json", deep);
  ProgramRun run = run_program(TARVELO_BINARY, {"--summary=" + dir.string()});
  EXPECT_EQ(run.exit_code, 2) << run.out << run.err;
  EXPECT_EQ(run.out,
            "n1: defective: pmullw on CPU 0\n"
            "n2: unreadable: nested deeper than 64 levels\n"
            "2 reports: 0 clean, 1 defective, 1 incomplete or unreadable\n");

  // Skipping here, and not at the top, keeps the nesting half of the test running under
  // AddressSanitizer.
  if (kAddressSanitizer) GTEST_SKIP() << "AddressSanitizer needs more address space than the limit leaves";
  fs::remove(dir / "n2.json");
  write_file(dir / "n3.json", std::string(R"({"tool": {"name": "tarvelo"}, "verdict": ")") + std::string(48 << 20, 'x') + "\"}");
  run = run_program(TARVELO_BINARY, {"--summary=" + dir.string()}, [] {
    // Sets the soft and the hard limit to 134,217,728 bytes. The report's verdict alone takes
    // 50,331,648 of them, before any copy of it is made.
    struct rlimit memory = {128 << 20, 128 << 20};
    setrlimit(RLIMIT_AS, &memory);
  });
  EXPECT_EQ(run.exit_code, 2) << run.out << run.err;
  EXPECT_EQ(run.out,
            "n1: defective: pmullw on CPU 0\n"
            "n3: unreadable: not enough memory to read it\n"
            "2 reports: 0 clean, 1 defective, 1 incomplete or unreadable\n");
  EXPECT_EQ(run.err, "");
}

}  // namespace
