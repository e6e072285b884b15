// End-to-end runs of the wide forms and the exhaustive sweep: coverage,
// defects found with their pair and replayed, resuming, time limits,
// Ctrl+C, and the option errors. The defective test binary plays processors
// that compute wrongly (see defective_tool.cc).
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "checks/catalogue/checks.h"
#include "file_text.h"
#include "process_runner.h"
#include "report_schema.h"
#include "temporary_directory.h"

namespace {

using tarvelo::testing::count_of;
using tarvelo::testing::my_cpus;
using tarvelo::testing::ProgramRun;
using tarvelo::testing::width_runs;

ProgramRun run_tool(const std::vector<std::string>& args, int timeout_s = 60) {
  return tarvelo::testing::run_program(TARVELO_BINARY, args, {}, timeout_s);
}

ProgramRun run_defective(const std::string& defect, const std::vector<std::string>& args) {
  return tarvelo::testing::run_program(
      TARVELO_DEFECTIVE_BINARY, args, [&] { setenv("TARVELO_TEST_DEFECT", defect.c_str(), 1); }, 60);
}

bool contains(const std::string& text, const std::string& piece) { return text.find(piece) != std::string::npos; }

std::vector<std::string> words_of(const std::string& text) {
  std::vector<std::string> words;
  std::stringstream stream(text);
  for (std::string word; stream >> word;) words.push_back(word);
  return words;
}

// A run that gets SIGINT after `delay_ms`, as from Ctrl+C, and is killed if
// it has not ended `timeout_s` later (hang protection).
ProgramRun run_interrupted(const std::vector<std::string>& args, int delay_ms, int timeout_s = 60) {
  return tarvelo::testing::run_program(TARVELO_BINARY, args, {}, timeout_s, delay_ms);
}

constexpr const char* kNoErrors = "pmullw err: 0 pmulhw err: 0 pmulhuw err: 0";

// The retest of a defect on every CPU, in a run bound to no CPU: run again,
// then on another usable CPU where there is one (a regular expression).
std::string reproduced_everywhere() {
  if (my_cpus().size() < 2) return "reproduced when run again";
  return "reproduced when run again, and also on CPU \\d+: every CPU tried gets it wrong, which points at software "
         "rather than a core";
}

TEST(Sweep, SomeRowsOfTheClassicWidth) {
  ProgramRun run = run_tool({"--exhaustive", "--rows=2", "--no-wait"});
  EXPECT_EQ(run.exit_code, 0) << run.out << run.err;
  EXPECT_EQ(run.err, "");
  EXPECT_TRUE(
      contains(run.out, "any CPU:  64-bit rows 0-1 swept,   0.00% of all pairs  " + std::string(kNoErrors) + "\n"))
      << run.out;
  EXPECT_FALSE(contains(run.out, "resume with")) << "every chosen row was swept";
  EXPECT_TRUE(contains(run.out, "no errors detected\n")) << run.out;
}

TEST(Sweep, EveryWidthOnTwoCpus) {
  std::vector<int> cpus = my_cpus();
  if (cpus.size() < 2) GTEST_SKIP() << "needs two CPUs";
  std::string list = std::to_string(cpus[0]) + "," + std::to_string(cpus[1]);
  ProgramRun run = run_tool({"--exhaustive", "--width=all", "--rows=1", "--cpus=" + list, "--no-wait"});
  EXPECT_EQ(run.exit_code, 0) << run.out << run.err;
  EXPECT_EQ(run.err, "");
  for (int cpu : {cpus[0], cpus[1]}) {
    for (int width : {64, 128, 256, 512}) {
      char line[128];
      std::snprintf(line, sizeof line, "CPU %3d: %3d-bit rows 0-0 swept,   0.00%% of all pairs  %s\n", cpu, width,
                    kNoErrors);
      EXPECT_EQ(contains(run.out, line), width_runs(width)) << line << run.out;
    }
  }
  EXPECT_FALSE(contains(run.out, "\nmismatch"));
  // "rows 0-0" would also show for a width with no row swept: the progress
  // total says that each CPU swept one row of each width that runs here.
  int rows = 0;
  for (int width : {64, 128, 256, 512}) rows += width_runs(width) ? 2 : 0;
  std::string all = std::to_string(rows);
  EXPECT_TRUE(contains(run.out, "progress: " + all + " of " + all + " rows (100.0%)")) << run.out;
  EXPECT_TRUE(contains(run.out, "no errors detected\n")) << run.out;
}

// Every check at every width that runs here, a few rows each: clean, each
// check with its own counter on each width's line.
TEST(Sweep, EveryCheckOnEveryWidth) {
  ProgramRun run = run_tool({"--exhaustive", "--checks=all", "--width=all", "--rows=2", "--no-wait"});
  EXPECT_EQ(run.exit_code, 0) << run.out << run.err;
  EXPECT_EQ(run.err, "");
  if (contains(run.out, "not supported")) GTEST_SKIP() << "this processor lacks some check: " << run.out;
  for (int width : {64, 128, 256, 512}) {
    char line[256];
    std::snprintf(line, sizeof line,
                  "any CPU: %3d-bit rows 0-1 swept,   0.00%% of all pairs  %s pmulhrsw err: 0 pmaddwd err: 0 "
                  "pmaddubsw err: 0\n",
                  width, kNoErrors);
    EXPECT_EQ(contains(run.out, line), width_runs(width)) << line << run.out;
  }
  EXPECT_FALSE(contains(run.out, "\nmismatch")) << run.out;
  EXPECT_TRUE(contains(run.out, "no errors detected\n")) << run.out;
}

// A sweep of every check takes the 16-bit ones; each wide one is said not
// to be swept, with why, once in the text and in the report, is on no
// line of counters, and the coverage is that of the rows swept, the same
// as a sweep of the classic checks alone.
TEST(Sweep, TheWideChecksAreNotSweptAndSaySo) {
  if (!width_runs(128)) GTEST_SKIP() << "needs SSE2";
  const tarvelo::testing::TemporaryDirectory temporary{"sweep-wide"};
  const std::string all_path = (temporary.path() / "all.json").string();
  const std::string classic_path = (temporary.path() / "classic.json").string();
  const std::vector<std::string> rows = {"--exhaustive", "--width=128", "--rows=1", "--no-wait"};
  std::vector<std::string> every_check = rows, classic = rows;
  every_check.insert(every_check.end(), {"--checks=all", "--report=" + all_path});
  classic.push_back("--report=" + classic_path);
  ProgramRun all = run_tool(every_check);
  ASSERT_EQ(all.exit_code, 0) << all.out << all.err;
  ASSERT_EQ(run_tool(classic).exit_code, 0);
  ASSERT_TRUE(tarvelo::testing::matches_report_schema(all_path));
  const nlohmann::json report = nlohmann::json::parse(tarvelo::testing::file_text(all_path));
  const nlohmann::json classic_report = nlohmann::json::parse(tarvelo::testing::file_text(classic_path));
  nlohmann::json not_swept = nlohmann::json::array();
  for (tarvelo::CheckKind check : tarvelo::kAllChecks) {
    const std::string name = tarvelo::check_name(check);
    SCOPED_TRACE(name);
    std::string inputs = tarvelo::operand_lane_bits(check) == 64 ? "2^128 operand pairs" : "2^64 operand pairs";
    if (tarvelo::is_accumulating(check)) {
      inputs = tarvelo::lane_bits(check) == 64 ? "2^168 operand triples" : "2^96 operand triples";
    }
    const std::string reason = inputs + " per lane, beyond any sweep; tested on random and edge operands only";
    EXPECT_EQ(count_of(all.out, name + " not swept: " + reason + "\n"), tarvelo::is_swept(check) ? 0 : 1) << all.out;
    EXPECT_EQ(count_of(all.out, " " + name + " err: "), tarvelo::is_swept(check) ? 1 : 0) << all.out;
    EXPECT_EQ(report["cpus"][0]["widths"][0]["errors"].contains(name), tarvelo::is_swept(check));
    if (!tarvelo::is_swept(check)) not_swept.push_back({{"check", name}, {"reason", reason}});
  }
  EXPECT_EQ(not_swept.size(), 10u);
  EXPECT_EQ(report["settings"]["not_swept"], not_swept);
  EXPECT_EQ(report["cpus"][0]["widths"][0]["coverage"], 1.0 / 65536);
  EXPECT_EQ(report["cpus"][0]["widths"][0]["coverage"], classic_report["cpus"][0]["widths"][0]["coverage"]);
  EXPECT_EQ(classic_report["settings"]["not_swept"], nlohmann::json::array());
  EXPECT_TRUE(contains(all.out, "any CPU: 128-bit rows 0-0 swept,   0.00% of all pairs  " + std::string(kNoErrors) +
                                    " pmulhrsw err: 0 pmaddwd err: 0 pmaddubsw err: 0\n"))
      << all.out;
}

// The checks chosen are the checks swept: a wrong PMULHW pair is no
// mismatch of a sweep of PMADDWD alone (PMULHW never runs), and is found in
// a sweep of every check, beside the others' clean counters.
TEST(Sweep, TheChosenChecksAreSwept) {
  if (!width_runs(128)) GTEST_SKIP() << "needs SSE2";
  const std::vector<std::string> rows = {"--exhaustive", "--width=128", "--resume-from=128:5", "--rows=1", "--no-wait"};
  std::vector<std::string> pmaddwd_alone = rows, every_check = rows;
  pmaddwd_alone.push_back("--checks=pmaddwd");
  every_check.push_back("--checks=all");
  ProgramRun alone = run_defective("sweep=128:5:0x8000:7", pmaddwd_alone);
  EXPECT_EQ(alone.exit_code, 0) << alone.out << alone.err;
  EXPECT_TRUE(contains(alone.out, "any CPU: 128-bit rows 5-5 swept,   0.00% of all pairs  pmaddwd err: 0\n"))
      << alone.out;
  EXPECT_FALSE(contains(alone.out, "pmulhw")) << alone.out;
  ProgramRun all = run_defective("sweep=128:5:0x8000:7", every_check);
  if (contains(all.out, "not supported")) GTEST_SKIP() << "this processor lacks some check: " << all.out;
  EXPECT_EQ(all.exit_code, 2) << all.out << all.err;
  EXPECT_EQ(count_of(all.out, "\nmismatch"), 1) << all.out;
  EXPECT_TRUE(contains(all.out,
                       "mismatch: pmulhw at 128 bits, row 5, lane 7: 0xE005 x 0x8000 gives 0x0EFD, expected 0x0FFD, "
                       "xor 0x0100\n"))
      << all.out;
  EXPECT_TRUE(contains(all.out,
                       "any CPU: 128-bit rows 5-5 swept,   0.00% of all pairs  pmullw err: 0 pmulhw err: 1 pmulhuw "
                       "err: 0 pmulhrsw err: 0 pmaddwd err: 0 pmaddubsw err: 0\n"))
      << all.out;
}

// One wrong PMULHW result in all 2^32 pairs of a width: found with its
// pair and lane, and the replay printed for it finds it again.
TEST(Sweep, AWrongPairIsFoundWithItsLaneAndReplayed) {
  struct Case {
    const char* defect;
    int width;
    std::vector<std::string> args;
    const char* record;
    const char* coverage;
    const char* replay_coverage;  // the one row of the replay
  };
  const Case cases[] = {
      {"sweep=128:5:0x8000:7",
       128,
       {"--exhaustive", "--width=128", "--resume-from=128:4", "--rows=3", "--no-wait"},
       "mismatch: pmulhw at 128 bits, row 5, lane 7: 0xE005 x 0x8000 gives 0x0EFD, expected 0x0FFD, xor 0x0100\n",
       "any CPU: 128-bit rows 4-6 swept",
       "any CPU: 128-bit rows 5-5 swept"},
      // The last lane of the last row, against b = 0; the rows end at 65535.
      {"sweep=512:65535:0:31",
       512,
       {"--exhaustive", "--width=all", "--resume-from=512:65534", "--rows=5", "--no-wait"},
       "mismatch: pmulhw at 512 bits, row 65535, lane 31: 0xF7FF x 0x0000 gives 0x0100, expected 0x0000, xor 0x0100\n",
       "any CPU: 512-bit rows 65534-65535 swept",
       "any CPU: 512-bit rows 65535-65535 swept"},
  };
  for (const Case& c : cases) {
    if (!width_runs(c.width)) continue;
    ProgramRun run = run_defective(c.defect, c.args);
    EXPECT_EQ(run.exit_code, 2) << c.defect << "\n" << run.out << run.err;
    EXPECT_EQ(count_of(run.out, "\nmismatch"), 1) << run.out;
    EXPECT_TRUE(contains(run.out, c.record)) << run.out;
    EXPECT_TRUE(contains(
        run.out, c.coverage + std::string(",   0.00% of all pairs  pmullw err: 0 pmulhw err: 1 pmulhuw err: 0\n")))
        << run.out;
    EXPECT_EQ(count_of(run.out, "-bit rows "), 1) << "the widths below the resume point are not swept: " << run.out;
    EXPECT_TRUE(std::regex_search(run.out, std::regex("  retest: " + reproduced_everywhere() + "\n"))) << run.out;
    EXPECT_TRUE(contains(run.out, "oh dear, processor is defective\n"));

    std::smatch replay;
    ASSERT_TRUE(std::regex_search(run.out, replay, std::regex("  replay: (\\S+) ([^\n]*)\n"))) << run.out;
    std::vector<std::string> again_args = words_of(replay[2]);
    ProgramRun again = run_defective(c.defect, again_args);
    EXPECT_EQ(again.exit_code, 2) << replay[0] << again.out << again.err;
    EXPECT_EQ(count_of(again.out, "\nmismatch"), 1) << again.out;
    EXPECT_TRUE(contains(again.out, c.record)) << replay[0] << "\n" << again.out;
    EXPECT_EQ(count_of(again.out, "-bit rows "), 1) << "one width: " << again.out;
    EXPECT_TRUE(contains(again.out, c.replay_coverage)) << "one row: " << again.out;
    EXPECT_TRUE(contains(again.out, "progress: 1 of 1 rows (100.0%)")) << again.out;
  }
}

// Where a sweep starts and how far it goes: a wrong pair in rows 100-102 is
// found, one just outside them is not.
TEST(Sweep, ResumeFromAndRowsChooseTheRows) {
  const std::vector<std::string> args = {"--resume-from=128:100", "--rows=3", "--width=128", "--exhaustive",
                                         "--no-wait"};
  ProgramRun clean = run_tool(args);
  EXPECT_EQ(clean.exit_code, 0) << clean.out << clean.err;
  EXPECT_TRUE(contains(clean.out, "any CPU: 128-bit rows 100-102 swept")) << clean.out;
  EXPECT_EQ(count_of(clean.out, "-bit rows "), 1) << clean.out;
  for (auto [row, found] : {std::pair{99, false}, std::pair{100, true}, std::pair{102, true}, std::pair{103, false}}) {
    ProgramRun run = run_defective("sweep=128:" + std::to_string(row) + ":1:0", args);
    EXPECT_EQ(run.exit_code, found ? 2 : 0) << "row " << row << "\n" << run.out;
    EXPECT_EQ(contains(run.out, "row " + std::to_string(row) + ", lane 0"), found) << run.out;
  }
}

// A time limit ends a sweep of all rows early, with where to resume; the
// resumed sweep starts exactly there.
TEST(Sweep, DurationStopsItAndTheResumePointContinues) {
  ProgramRun run = run_tool({"--duration=1s", "--exhaustive", "--no-wait"});
  EXPECT_EQ(run.exit_code, 0) << run.out << run.err;
  std::smatch hint;
  ASSERT_TRUE(std::regex_search(run.out, hint,
                                std::regex("the sweep stopped before the end: resume with --resume-from=64:(\\d+)\n")))
      << run.out;
  uint32_t row = static_cast<uint32_t>(std::stoul(hint[1]));
  ASSERT_GT(row, 0u) << run.out;
  ASSERT_LT(row, 65536u);
  EXPECT_TRUE(contains(run.out, "any CPU:  64-bit rows 0-" + std::to_string(row - 1) + " swept")) << run.out;
  EXPECT_TRUE(contains(run.out, "no errors detected\n")) << run.out;

  ProgramRun resumed = run_tool({"--exhaustive", "--resume-from=64:" + std::to_string(row), "--rows=2", "--no-wait"});
  EXPECT_EQ(resumed.exit_code, 0) << resumed.out << resumed.err;
  EXPECT_TRUE(
      contains(resumed.out, "any CPU:  64-bit rows " + std::to_string(row) + "-" + std::to_string(row + 1) + " swept"))
      << resumed.out;
  EXPECT_FALSE(contains(resumed.out, "resume with")) << resumed.out;
}

// Ctrl+C ends a sweep cleanly: what was swept is reported, with where to go
// on, and the process then ends by SIGINT.
TEST(Sweep, CtrlCEndsItCleanlyWithTheResumePoint) {
  ProgramRun run = run_interrupted({"--exhaustive", "--no-wait"}, 1000);
  EXPECT_EQ(run.term_signal, SIGINT) << run.out << run.err;
  std::smatch hint;
  ASSERT_TRUE(std::regex_search(
      run.out, hint, std::regex("the sweep stopped by SIGINT before the end: resume with --resume-from=64:(\\d+)\n")))
      << run.out;
  uint32_t row = static_cast<uint32_t>(std::stoul(hint[1]));
  ASSERT_GT(row, 0u) << run.out;
  EXPECT_TRUE(contains(run.out, "any CPU:  64-bit rows 0-" + std::to_string(row - 1) + " swept")) << run.out;
  EXPECT_TRUE(contains(run.out, "no errors detected\n")) << run.out;
  EXPECT_EQ(run.err, "");
}

// The random tests at every width, one after the other.
TEST(WideTests, EveryWidthRunsWithItsHeader) {
  ProgramRun run = run_tool({"--width=all", "--no-wait", "2000", "1000"});
  EXPECT_EQ(run.exit_code, 0) << run.out << run.err;
  const char* headers[] = {"*****  MMX multiplication test run 0 ****\n",
                           "*****  SSE2 128-bit multiplication test run 0 ****\n",
                           "*****  AVX2 256-bit multiplication test run 0 ****\n",
                           "*****  AVX-512BW 512-bit multiplication test run 0 ****\n"};
  int widths_run = 0;
  for (int w = 0; w < 4; ++w) {
    int width = 64 << w;
    widths_run += width_runs(width);
    EXPECT_EQ(contains(run.out, headers[w]), width_runs(width)) << run.out;
    char summary[96];
    std::snprintf(summary, sizeof summary, "any CPU: %3d-bit       2000 Tests  %s\n", width, kNoErrors);
    EXPECT_EQ(contains(run.out, summary), width_runs(width)) << summary << run.out;
  }
  // Each width that runs: its status line and its summary.
  EXPECT_EQ(count_of(run.out, "      2000 Tests  " + std::string(kNoErrors) + "\n"), 2 * widths_run) << run.out;
  EXPECT_TRUE(contains(run.out, "no errors detected\n"));
}

// The operand generator, drawn one test after the other from its start.
struct Generator {
  uint32_t state = 1;
  uint16_t draw() {
    state = state * 214013u + 2531011u;
    return static_cast<uint16_t>((state >> 16) & 0x7FFF);
  }
  std::string quad() {
    char text[24];
    uint16_t lanes[4];
    for (uint16_t& lane : lanes) lane = static_cast<uint16_t>(draw() + draw());
    std::snprintf(text, sizeof text, "%04X %04X %04X %04X", lanes[0], lanes[1], lanes[2], lanes[3]);
    return text;
  }
};

// A wrong PMULHW in lane 6 of some 128-bit tests: recorded with the width,
// its quad's lanes and operands (those of classic test 2n for test n), and
// replayed as that one test.
TEST(WideTests, AWideDefectIsRecordedWithItsWidthAndLanesAndReplayed) {
  if (!width_runs(128)) GTEST_SKIP() << "needs SSE2";
  ProgramRun run = run_defective("wide=128", {"--width=all", "--no-wait", "3000", "3000"});
  EXPECT_EQ(run.exit_code, 2) << run.out << run.err;
  std::regex record_pattern(
      "mismatch: run 0, test \\d+ \\(test (\\d+) of the sequence\\), pmulhw at (\\d+) bits, lanes 4-7\n"
      "  A        ([0-9A-F ]{19})\n  B        ([0-9A-F ]{19})\n(?:.*\n){3}  lane 6: [^\n]*\n  retest: ([^\n]*)\n"
      "  reproduced: [^\n]*\n  replay: \\S+ ([^\n]*)\n");
  auto records = std::sregex_iterator(run.out.begin(), run.out.end(), record_pattern);
  ASSERT_NE(records, std::sregex_iterator()) << run.out;
  EXPECT_EQ(count_of(run.out, "mismatch: "), static_cast<int>(std::distance(records, std::sregex_iterator())))
      << run.out;
  EXPECT_TRUE(contains(run.out, "any CPU: 128-bit       3000 Tests  pmullw err: 0 pmulhw err: " +
                                    std::to_string(count_of(run.out, "mismatch: ")) + " pmulhuw err: 0\n"))
      << run.out;
  EXPECT_TRUE(contains(run.out, "any CPU:  64-bit       3000 Tests  " + std::string(kNoErrors)));
  for (auto it = records; it != std::sregex_iterator(); ++it) {
    const std::smatch& record = *it;
    uint64_t test = std::stoull(record[1]);
    EXPECT_EQ(record[2], "128");
    Generator generator;
    for (uint64_t draw = 0; draw < 32 * test; ++draw) generator.draw();
    EXPECT_EQ(record[3], generator.quad()) << "A of classic test " << 2 * test;
    EXPECT_EQ(record[4], generator.quad()) << "B of classic test " << 2 * test;
    EXPECT_TRUE(std::regex_match(std::string(record[5]), std::regex(reproduced_everywhere()))) << record[5];
    EXPECT_EQ(record[6], "--width=128 --from=" + std::to_string(test) + " --no-wait 1");
  }

  const std::smatch& first = *records;
  std::string first_record = first[0];
  first_record = first_record.substr(first_record.find(", pmulhw"),
                                     first_record.find("  retest:") - first_record.find(", pmulhw"));
  ProgramRun again = run_defective("wide=128", words_of(first[6]));
  EXPECT_EQ(again.exit_code, 2) << again.out << again.err;
  EXPECT_EQ(count_of(again.out, "mismatch: "), 1) << again.out;
  EXPECT_TRUE(contains(again.out, "mismatch: run 0, test 1 (test " + std::string(first[1]) + " of the sequence)"))
      << again.out;
  EXPECT_TRUE(contains(again.out, first_record)) << again.out << "\n---\n" << first_record;
}

TEST(SweepOptions, ErrorsExit1WithOneLineBeforeAnyTest) {
  struct Case {
    std::vector<std::string> args;
    const char* message;
  };
  const Case cases[] = {
      {{"--rows=2", "--no-wait"}, "tarvelo: --resume-from and --rows go with --exhaustive\n"},
      // Even the largest value, which equals the default, is never ignored.
      {{"--rows=65536", "--no-wait", "10"}, "tarvelo: --resume-from and --rows go with --exhaustive\n"},
      {{"--resume-from=128:5", "--width=64", "--exhaustive", "--no-wait"},
       "tarvelo: --resume-from names width 128, which --width does not choose\n"},
      {{"--width=96", "--no-wait"}, "'--width'"},
      {{"--resume-from=64:65536", "--exhaustive", "--no-wait"}, "'--resume-from'"},
      // The wide checks alone: nothing the sweep takes.
      {{"--exhaustive", "--checks=pmulld", "--no-wait"},
       "tarvelo: --exhaustive sweeps the 16-bit multiplies only; pmulld not swept: their operands have 2^64 pairs per "
       "lane or more, beyond any sweep (test them without --exhaustive)\n"},
      {{"--exhaustive", "--checks=vpmullq,pmuludq", "--no-wait"},
       "tarvelo: --exhaustive sweeps the 16-bit multiplies only; pmuludq, vpmullq not swept:"},
  };
  for (const Case& c : cases) {
    ProgramRun run = run_tool(c.args);
    EXPECT_EQ(run.exit_code, 1) << c.args[0] << "\n" << run.out << run.err;
    EXPECT_EQ(count_of(run.err, "\n"), 1) << run.err;
    EXPECT_TRUE(contains(run.err, c.message)) << run.err;
    EXPECT_FALSE(contains(run.out, "Tests")) << c.args[0] << ": tested anyway";
    EXPECT_FALSE(contains(run.out, "swept")) << c.args[0] << ": swept anyway";
  }
}

}  // namespace
