// End-to-end runs of the tool in load patterns: the summary lines, the
// report's account of each pattern, and failures found in a pattern.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "file_text.h"
#include "process_runner.h"
#include "report_schema.h"
#include "temporary_directory.h"

namespace {

using Json = nlohmann::json;
using tarvelo::testing::count_of;
using tarvelo::testing::file_text;
using tarvelo::testing::matches_report_schema;
using tarvelo::testing::my_cpus;
using tarvelo::testing::ProgramRun;
using tarvelo::testing::run_program;

// Up to `most` of the CPUs this process may use, as a --cpus list.
std::string some_cpus(size_t most) {
  std::vector<int> cpus = my_cpus();
  std::string list;
  // With CPUs 0, 2, 5 and 7 and `most` 3 this gives "0,2,5". With fewer CPUs than `most` the list
  // is shorter, and with none it is empty.
  for (size_t i = 0; i < cpus.size() && i < most; ++i) {
    if (i != 0) list += ',';
    list += std::to_string(cpus[i]);
  }
  return list;
}

// Each case pairs a rejected command line with a piece of the message that must name the mistake.
// Checking only a piece leaves the rest of the wording free to change.
TEST(Patterns, OptionErrorsStopBeforeAnyTest) {
  const struct {
    std::vector<std::string> args;
    const char* named;
  } cases[] = {
      {{"--pattern=idle", "--duration=1"}, "invalid value 'idle' for '--pattern'"},
      {{"--pattern=", "--duration=1"}, "'--pattern'"},
      {{"--pattern=alone"}, "--pattern needs --duration and no count"},
      {{"--pattern=alone", "--duration=1", "1000"}, "--pattern needs --duration and no count"},
      {{"--exhaustive", "--pattern=alone"}, "--pattern does not apply to --exhaustive"},
      {{"--summary=/nonexistent-dir", "--pattern=alone"}, "--pattern does not apply to --summary"},
  };
  for (const auto& c : cases) {
    ProgramRun run = run_program(TARVELO_BINARY, c.args);
    EXPECT_EQ(run.exit_code, 1) << c.args[0];
    // One newline in the whole error output means the message is a single line, with no usage text
    // or second error after it.
    EXPECT_EQ(count_of(run.err, "\n"), 1) << run.err;
    EXPECT_NE(run.err.find(c.named), std::string::npos) << run.err;
    EXPECT_EQ(run.out.find("Tests"), std::string::npos) << c.args[0] << ": tested anyway";
  }
}

TEST(Patterns, SummaryAndReportSayWhatEachPatternDid) {
  tarvelo::testing::TemporaryDirectory dir("patterns");
  const std::string report = (dir.path() / "report.json").string();
  const std::string cpus = some_cpus(3);
  // The duration is the total for the run: 2 s over two patterns gives the "1.0 s each" expected
  // below.
  ProgramRun run = run_program(TARVELO_BINARY, {"--cpus=" + cpus, "--duration=2", "--pattern=bursty,alone",
                                                "--report=" + report, "--no-wait"});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_NE(run.out.find("in the patterns bursty, alone, 1.0 s each\n"), std::string::npos) << run.out;
  // The leading newline ties the match to the start of a line, so a mention of the pattern inside
  // another line does not count.
  const size_t bursty_line = run.out.find("\npattern bursty ");
  const size_t alone_line = run.out.find("\npattern alone ");
  // Both positions must be found before they are compared: npos is the largest size_t, so a
  // missing "alone" line would pass the order check.
  ASSERT_NE(bursty_line, std::string::npos) << run.out;
  ASSERT_NE(alone_line, std::string::npos) << run.out;
  EXPECT_LT(bursty_line, alone_line) << "in the order given";
  // The search starts at the "alone" line, so the same words on the bursty line before it cannot
  // satisfy it.
  EXPECT_NE(run.out.find(" tests/s per CPU while testing", alone_line), std::string::npos) << run.out;

  ASSERT_TRUE(matches_report_schema(report));
  const Json json = Json::parse(file_text(report));
  // Must stop the test on a wrong size, as the two references below index the array without a
  // check.
  ASSERT_EQ(json["patterns"].size(), 2u);
  const Json& bursty = json["patterns"][0];
  const Json& alone = json["patterns"][1];
  EXPECT_EQ(bursty["pattern"], "bursty");
  EXPECT_EQ(bursty["burst_ms"], 10);
  EXPECT_EQ(bursty["gap_ms"], 10);
  EXPECT_EQ(alone["pattern"], "alone");
  EXPECT_TRUE(alone["burst_ms"].is_null());
  uint64_t tests = 0;
  for (const Json& pattern : json["patterns"]) {
    // Each its share of the time box, 1 s; one that starts late behind the
    // other on a loaded host has a little less of it.
    EXPECT_GE(pattern["elapsed_s"].get<double>(), 0.75);
    EXPECT_LE(pattern["elapsed_s"].get<double>(), 1.5);
    tests += pattern["tests"].get<uint64_t>();
    ASSERT_EQ(pattern["cpus"].size(), json["cpus"].size());
  }
  // The patterns' counts add up to the run's total, so no test is counted twice or left out of its
  // pattern.
  EXPECT_EQ(tests, json["tests_run"].get<uint64_t>());
  // Alone: the CPUs' times of testing follow one another.
  std::vector<std::pair<double, double>> turns;
  for (const Json& cpu : alone["cpus"]) {
    turns.emplace_back(cpu["tested_from_s"].get<double>(), cpu["tested_to_s"].get<double>());
  }
  // Pairs sort by start time, so comparing neighbours is enough to rule out any overlap. Turns
  // (0.0, 0.4) and (0.4, 0.8) pass, since touching is allowed; (0.0, 0.4) and (0.3, 0.7) fail.
  // With one CPU there is nothing to compare.
  std::sort(turns.begin(), turns.end());
  for (size_t i = 1; i < turns.size(); ++i) EXPECT_LE(turns[i - 1].second, turns[i].first);
}

TEST(Patterns, AFailureInAPatternReplaysByItsCommand) {
  tarvelo::testing::TemporaryDirectory dir("patterns");
  const std::string report = (dir.path() / "report.json").string();
  ProgramRun run = run_program(TARVELO_DEFECTIVE_BINARY,
                               {"--cpus=" + some_cpus(2), "--duration=1", "--pattern=switching,mixed",
                                "--width=64,128", "--report=" + report, "--no-wait", "--quiet"},
                               [] { setenv("TARVELO_TEST_DEFECT", "everywhere", 1); });
  ASSERT_EQ(run.exit_code, 2) << run.err;
  ASSERT_TRUE(matches_report_schema(report));
  const Json json = Json::parse(file_text(report));
  ASSERT_FALSE(json["failures"].empty());
  // The first failure of each width: its replay finds it again.
  std::vector<int> widths_replayed;
  for (const Json& failure : json["failures"]) {
    const int width = failure["width"].get<int>();
    // Each replay is a whole run of the program, so later failures of a width already replayed are
    // passed over.
    if (std::find(widths_replayed.begin(), widths_replayed.end(), width) != widths_replayed.end()) continue;
    widths_replayed.push_back(width);
    std::string command = failure["replay"].get<std::string>();
    SCOPED_TRACE(command);
    const std::string program = "tarvelo_defective";
    // The replay has to name the defective binary, the one this run started.
    ASSERT_NE(command.find(program), std::string::npos);
    // The defect is set by an environment variable rather than an argument, so it is given again
    // here. setsid runs the replay in a session of its own, and its output is dropped because only
    // the exit status is judged.
    command = "TARVELO_TEST_DEFECT=everywhere setsid " + command + " </dev/null >/dev/null 2>&1";
    const int status = std::system(command.c_str());
    // WEXITSTATUS has a meaning only after a normal exit, not after death by a signal.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 2);
  }
  // Both 64 and 128 must have failed and been replayed; a width without a failure would otherwise
  // go unnoticed.
  EXPECT_EQ(widths_replayed.size(), 2u);
}

}  // namespace
