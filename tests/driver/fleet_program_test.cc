// `tarvelo --summary` on the reports the tool itself writes: the nodes of
// a fleet run, one of them with a processor that computes wrongly on one CPU
// or faults on another.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "process_runner.h"
#include "report_schema.h"
#include "temporary_directory.h"

namespace {

namespace fs = std::filesystem;
using tarvelo::testing::my_cpus;
using tarvelo::testing::ProgramRun;
using tarvelo::testing::run_program;

ProgramRun run_node(const char* binary, const std::string& defect, const std::vector<std::string>& args) {
  return run_program(binary, args, [&] {
    if (!defect.empty()) setenv("TARVELO_TEST_DEFECT", defect.c_str(), 1);
  });
}

TEST(FleetSummaryProgram, NamesTheNodesCpusAndChecksThatFailed) {
  std::vector<int> cpus = my_cpus();
  if (cpus.size() < 2) GTEST_SKIP() << "needs two CPUs";
  const std::string first = std::to_string(cpus[0]), second = std::to_string(cpus[1]);
  const std::string list = "--cpus=" + first + "," + second;
  const tarvelo::testing::TemporaryDirectory temporary("fleet-run");
  const fs::path dir = temporary.path();
  auto report = [&](const char* node) { return "--report=" + (dir / node).string() + ".json"; };
  const std::vector<std::string> run = {list, "--width=64,128", "--quiet", "--no-wait", "20000", "0", "1"};
  auto with = [&](std::vector<std::string> args, const std::string& extra) {
    args.push_back(extra);
    return args;
  };

  EXPECT_EQ(run_node(TARVELO_BINARY, "", with(run, report("n1"))).exit_code, 0);
  EXPECT_EQ(run_node(TARVELO_DEFECTIVE_BINARY, "cpu=" + second, with(run, report("n2"))).exit_code, 2);
  EXPECT_EQ(run_node(TARVELO_DEFECTIVE_BINARY, "fault=" + first, with(run, report("n3"))).exit_code, 2);
  for (const char* node : {"n1", "n2", "n3"}) {
    EXPECT_TRUE(tarvelo::testing::matches_report_schema((dir / node).string() + ".json")) << node;
  }

  ProgramRun summary = run_program(TARVELO_BINARY, {"--summary=" + dir.string()});
  EXPECT_EQ(summary.exit_code, 2) << summary.out << summary.err;
  EXPECT_EQ(summary.out, "n1: clean: 2 CPUs\n"
                         "n2: defective: pmulhw at 64,128-bit on CPU " + second + "\n"
                         "n3: defective: SIGILL on CPU " + first + "\n"
                         "3 reports: 1 clean, 2 defective, 0 incomplete or unreadable\n");

  fs::remove(dir / "n2.json");
  fs::remove(dir / "n3.json");
  EXPECT_EQ(run_program(TARVELO_BINARY, {"--summary=" + dir.string()}).exit_code, 0);
}

}  // namespace
