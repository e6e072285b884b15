// End-to-end runs of the tool with options: several CPUs, failure records
// with retests and replays, faults, time limits, the report and the exit
// codes. The defective test binary plays processors that compute wrongly.
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "process_runner.h"
#include "report_schema.h"

namespace {

using tarvelo::testing::count_of;
using tarvelo::testing::lines_starting;
using tarvelo::testing::my_cpus;
using tarvelo::testing::ProgramRun;

// Runs the real program with nothing added to its environment, so the tests that use it look for
// exit code 0 or 1 and not for mismatches.
ProgramRun run_tool(const std::vector<std::string>& args) { return tarvelo::testing::run_program(TARVELO_BINARY, args); }

// The defect text must be one that read_defect knows: an unknown word leaves the kind at none, and
// the binary then computes correctly and finds nothing. The last argument of setenv replaces a
// value already in the environment. Without ",check=" in the text, PMULHW is the check that goes
// wrong.
ProgramRun run_defective(const std::string& defect, const std::vector<std::string>& args) {
  return tarvelo::testing::run_program(TARVELO_DEFECTIVE_BINARY, args,
                                       [&] { setenv("TARVELO_TEST_DEFECT", defect.c_str(), 1); });
}

TEST(Options, HelpAndVersionPrintAndExitAtOnce) {
  ProgramRun help = run_tool({"--help"});
  EXPECT_EQ(help.exit_code, 0);
  // rfind with position 0 can match only at the very start, so this is a test for a prefix; any
  // other output gives npos, which is not 0.
  EXPECT_EQ(help.out.rfind("usage: tarvelo [options] [count] [disp] [runs]\n", 0), 0u) << help.out;
  EXPECT_NE(help.out.find("Exit codes:"), std::string::npos);
  // The count before --version must not start a run: the output is compared whole, so a single
  // progress line would fail the test.
  ProgramRun version = run_tool({"5", "--version"});
  EXPECT_EQ(version.exit_code, 0);
  EXPECT_EQ(version.out, "tarvelo 1.0\n");
}

// A bad command line has to end with code 1 and one line on stderr that quotes the culprit. Code 1
// keeps such errors apart from code 2, which the tests below expect for a defect.
TEST(Options, ErrorsNameTheOptionAndExit1BeforeAnyTest) {
  struct Case {
    std::vector<std::string> args;
    const char* named;
  };
  // The cases cover an unknown name, a missing value, a value given to a plain switch, a number
  // below the first test, a bad time unit, a range that runs backwards, a CPU that is not there, a
  // report that cannot be created, and arguments that do not fit the mode.
  const Case cases[] = {
      {{"--bogus"}, "'--bogus'"},
      {{"25", "--cpus"}, "'--cpus'"},
      {{"--quiet=yes"}, "'--quiet'"},
      {{"--from=0"}, "'--from'"},
      {{"--duration=5x", "10"}, "'--duration'"},
      {{"--cpus=2-1"}, "'--cpus'"},
      {{"--cpus=9999"}, "CPU 9999 is not online"},
      {{"--report=/nonexistent-dir/report.json"}, "/nonexistent-dir/report.json"},
      // What a mode would ignore, before it reads or sweeps anything.
      {{"--summary=/nonexistent-dir", "--cpus=all"}, "--cpus does not apply to --summary"},
      {{"--exhaustive", "--rows=1", "1000"}, "the count '1000' does not apply to --exhaustive"},
  };
  for (const Case& c : cases) {
    ProgramRun run = run_tool(c.args);
    EXPECT_EQ(run.exit_code, 1) << c.args[0];
    // Exactly one newline means one message: neither a usage text nor a second error may follow
    // it.
    EXPECT_EQ(count_of(run.err, "\n"), 1) << run.err;
    EXPECT_NE(run.err.find(c.named), std::string::npos) << run.err;
    // Progress lines contain the word "Tests", as the clean run further down shows, so its absence
    // tells that the error came before any progress was printed.
    EXPECT_EQ(run.out.find("Tests"), std::string::npos) << c.args[0] << ": tested anyway";
  }
}

TEST(Options, CpuOutsideTheAllowedSetIsAnError) {
  std::vector<int> cpus = my_cpus();
  if (cpus.size() < 2) GTEST_SKIP() << "needs two CPUs";
  int allowed = cpus[0], forbidden = cpus[1];
  // The mask is narrowed to one CPU in the callback, and Linux keeps an affinity mask across exec,
  // so the tool starts with only the allowed CPU. The forbidden one is still online, which is why
  // the message differs from the one for CPU 9999.
  ProgramRun run = tarvelo::testing::run_program(TARVELO_BINARY, {"--cpus=" + std::to_string(forbidden), "10"}, [&] {
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(allowed, &set);
    sched_setaffinity(0, sizeof set, &set);
  });
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_NE(run.err.find("CPU " + std::to_string(forbidden) + " is outside the CPUs this process may use"),
            std::string::npos)
      << run.err;
}

TEST(Options, CleanRunWithoutWaitingEndsWithTheVerdictLine) {
  ProgramRun run = run_tool({"--no-wait", "25", "10"});
  EXPECT_EQ(run.exit_code, 0);
  // With a count of 25 and a step of 10 there are lines at 10 and 20 and a last one at 25 for the
  // remainder. Only the used time varies, so it is the only part matched by a pattern; regex_match
  // covers the whole output, so an extra line fails too.
  std::regex expected(
      "\\*\\*\\*\\*\\*  MMX multiplication test run 0 \\*\\*\\*\\*\n"
      "        10 Tests  pmullw err: 0 pmulhw err: 0 pmulhuw err: 0\n"
      "        20 Tests  pmullw err: 0 pmulhw err: 0 pmulhuw err: 0\n"
      "        25 Tests  pmullw err: 0 pmulhw err: 0 pmulhuw err: 0\n"
      "used time = +[0-9]+\\.[0-9]{2} s\nno errors detected\n");
  EXPECT_TRUE(std::regex_match(run.out, expected)) << run.out;
  ProgramRun quiet = run_tool({"--quiet", "--no-wait", "25", "10"});
  EXPECT_EQ(quiet.out, "no errors detected\n");
}

TEST(Options, AllCpusAtOnce) {
  // Each CPU does the full work rather than a share of it: 3000 tests in each of 2 runs make the
  // 6000 expected in every summary line.
  ProgramRun run = run_tool({"--cpus=all", "--no-wait", "3000", "1000", "2"});
  EXPECT_EQ(run.exit_code, 0) << run.out << run.err;
  std::vector<std::string> summaries = lines_starting(run.out, "CPU ");
  EXPECT_EQ(summaries.size(), my_cpus().size());
  for (const std::string& line : summaries) {
    EXPECT_NE(line.find("       6000 Tests  pmullw err: 0 pmulhw err: 0 pmulhuw err: 0"), std::string::npos) << line;
  }
  EXPECT_NE(run.out.find("no errors detected\n"), std::string::npos);
}

// --from puts the operand sequence where asked: every test mismatches here,
// so the record shows the operands of exactly that test.
TEST(Records, FromStartsAtTheGivenTest) {
  struct Case {
    const char* from;
    const char* a;
  };
  // The first two cases give all four lanes, the third only the leading one. The operands of
  // --from=2 are also those that the report test at the end expects for its second failure.
  const Case cases[] = {
      {"--from=1", "  A        3A59 2817 B793 0FD7\n"},
      {"--from=2", "  A        66C5 5515 CAFE 6931\n"},
      {"--from=30280219", "  A        0000 "},  // the first zero lane of the sequence
  };
  for (const Case& c : cases) {
    // The defect has to be every-test, because the others wait for an A lane 0 whose low ten bits
    // are 0x155. 3A59 ends in 0x259 and 66C5 in 0x2C5, so with `everywhere` these single tests
    // would pass and leave no record to read.
    ProgramRun run = run_defective("every-test", {c.from, "--no-wait", "1"});
    EXPECT_EQ(run.exit_code, 2);
    EXPECT_EQ(count_of(run.out, "mismatch: "), 1) << run.out;
    EXPECT_NE(run.out.find(c.a), std::string::npos) << c.from << "\n" << run.out;
  }
}

TEST(Records, DefectOfOneCpuIsRecordedRetestedAndReplayed) {
  std::vector<int> cpus = my_cpus();
  if (cpus.size() < 3) GTEST_SKIP() << "needs three CPUs";
  // The faulty CPU is the middle one of three, with a good CPU on either side in the list, so
  // blaming simply the first or the last one would be noticed.
  std::string list = std::to_string(cpus[0]) + "," + std::to_string(cpus[1]) + "," + std::to_string(cpus[2]);
  std::string bad = std::to_string(cpus[1]);
  // Ten bits of A select the affected tests, about one in 1024 if the values are evenly spread, or
  // some 20 of the 20000. That is enough to have records and well below the hundred that are
  // listed.
  ProgramRun run = run_defective("cpu=" + bad, {"--cpus=" + list, "--no-wait", "20000", "10000"});
  EXPECT_EQ(run.exit_code, 2);
  EXPECT_NE(run.out.find("oh dear, processor is defective\n"), std::string::npos);
  std::vector<std::string> records = lines_starting(run.out, "mismatch");
  ASSERT_FALSE(records.empty()) << run.out;
  for (const std::string& record : records) EXPECT_EQ(record.rfind("mismatch on CPU " + bad + ":", 0), 0u) << record;
  EXPECT_EQ(count_of(run.out, "retest: reproduced on CPU " + bad + ", not on CPU "), static_cast<int>(records.size()));
  EXPECT_EQ(count_of(run.out, "a defect of CPU " + bad), static_cast<int>(records.size()));
  // The error count can equal the number of record lines only while every mismatch is listed; a
  // longer run that passes the limit of a hundred would break this comparison.
  EXPECT_NE(run.out.find("pmulhw err: " + std::to_string(records.size())), std::string::npos) << run.out;

  // The first record's replay runs exactly that test on that CPU again.
  std::smatch replay;
  // The four groups are the replay's arguments, passed on unchanged below. The final 1 is the
  // count, so the replay consists of a single test.
  ASSERT_TRUE(std::regex_search(run.out, replay, std::regex("replay: \\S+ (--cpus=\\S+) (--from=\\d+) (--no-wait) (1)\n")));
  std::string first_record = run.out.substr(run.out.find("mismatch on CPU"));
  // The text is cut before the retest line, so that only the mismatch itself is compared with the
  // replay.
  first_record = first_record.substr(0, first_record.find("  retest:"));
  ProgramRun again = run_defective("cpu=" + bad, {replay[1], replay[2], replay[3], replay[4]});
  EXPECT_EQ(again.exit_code, 2);
  EXPECT_EQ(count_of(again.out, "mismatch on CPU " + bad + ":"), 1) << again.out;
  // The comparison starts at the check's name because the text before it holds the test's number
  // within the run, and a replay counts from 1 again.
  EXPECT_NE(again.out.find(first_record.substr(first_record.find(", pmulhw"))), std::string::npos);
  std::string operands = first_record.substr(first_record.find("  A "));
  EXPECT_NE(again.out.find(operands), std::string::npos) << again.out << "\n---\n" << operands;
}

// A run with options goes on past the end of the operand sequence into
// period 1, whose tests are new: a defect met there is recorded with its
// period, in the lines and in the report, and its replay line runs exactly
// that test again. The tests of period 0 before it keep today's lines.
TEST(Records, DefectInTheSecondPeriodIsRecordedWithItsPeriodAndReplayed) {
  constexpr uint64_t kPeriodTests = uint64_t{1} << 28;
  struct Case {
    int width;
    uint64_t period_tests;
  };
  // A 256-bit test takes four quads, so the same sequence is used up after a quarter of the tests:
  // 2^26 instead of 2^28.
  for (const Case& c : {Case{64, kPeriodTests}, Case{256, kPeriodTests / 4}}) {
    SCOPED_TRACE("width " + std::to_string(c.width));
    // At 64 bits this is 268435456 - 99 = 268435357. Counting both ends, the tests from there to
    // 268435456 are 100, and the run's test 101 is the first of period 1.
    const uint64_t first = c.period_tests - 99;  // 100 tests of period 0, then period 1
    char path[] = "/tmp/tarvelo-report-XXXXXX";
    // mkstemp creates the file under a name nobody else has; the descriptor is closed at once
    // because the tool opens the report by its path.
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    close(fd);
    const std::string width = "--width=" + std::to_string(c.width);
    ProgramRun run = run_defective("everywhere", {width, "--from=" + std::to_string(first), "--report=" + std::string(path),
                                                  "--no-wait", "30000", "30000", "1"});
    std::ifstream file(path);
    nlohmann::json report = nlohmann::json::parse(file);
    // The schema check takes the path and not the parsed object, so it has to come before the
    // unlink.
    EXPECT_TRUE(tarvelo::testing::matches_report_schema(path));
    unlink(path);
    ASSERT_EQ(run.exit_code, 2) << run.out << run.err;
    EXPECT_EQ(report["settings"]["first_period"], 0);

    // Every record's test number in the run and place in the sequence agree.
    std::smatch record;
    ASSERT_TRUE(std::regex_search(run.out, record,
                                  std::regex("mismatch: run 0, test (\\d+) \\(test (\\d+) of period 1's sequence\\)")))
        << run.out;
    const uint64_t test = std::stoull(record[1]), sequence = std::stoull(record[2]);
    // Both numbers count from 1: the run's test 101 is test 1 of period 1, hence the difference of
    // 100.
    EXPECT_EQ(test, sequence + 100);
    for (const nlohmann::json& failure : report["failures"]) {
      const uint64_t at = failure["test"].get<uint64_t>();
      const bool later = at > 100;
      EXPECT_EQ(failure["period"], later ? 1 : 0) << failure;
      // In period 0 the run's test 1 is `first` itself, so test 100 gives first + 99, the last of
      // the period. Test 101 gives 1 in period 1.
      EXPECT_EQ(failure["sequence"].get<uint64_t>(), later ? at - 100 : first + at - 1) << failure;
    }
    // The search for the replay starts at the first record of period 1; records of period 0 may
    // stand before it in the output, and their operands must not be taken for this one's.
    const std::string text = run.out.substr(record.position(0));
    std::smatch replay;
    ASSERT_TRUE(std::regex_search(text, replay, std::regex("replay: \\S+ ([^\n]*--from=1:(\\d+)[^\n]*)\n")));
    EXPECT_EQ(std::stoull(replay[2]), sequence);
    // The whole replay line is split at blanks and handed over, so options such as the width come
    // from the line itself. If the tool left one out, the second run would show it.
    std::vector<std::string> replay_args;
    std::istringstream words(replay[1].str());
    for (std::string word; words >> word;) replay_args.push_back(word);
    const std::string operands = text.substr(text.find("  A "), text.find("  expected") - text.find("  A "));

    ProgramRun again = run_defective("everywhere", replay_args);
    EXPECT_EQ(again.exit_code, 2) << again.out << again.err;
    EXPECT_EQ(count_of(again.out, "mismatch"), 1) << again.out;
    EXPECT_NE(again.out.find("mismatch: run 0, test 1 (test " + std::to_string(sequence) + " of period 1's sequence)"),
              std::string::npos)
        << again.out;
    EXPECT_NE(again.out.find(operands), std::string::npos) << again.out << "\n---\n" << operands;
    // A replay has to print the very line that started it, so that replaying can be repeated from
    // its own output.
    EXPECT_NE(again.out.find("replay: " + std::string(TARVELO_DEFECTIVE_BINARY) + " " + replay[1].str() + "\n"),
              std::string::npos)
        << again.out;
  }
}

TEST(Records, RetestTellsTransientsAndSoftwareFaultsApart) {
  std::vector<int> cpus = my_cpus();
  if (cpus.size() < 2) GTEST_SKIP() << "needs two CPUs";
  std::string list = std::to_string(cpus[0]) + "," + std::to_string(cpus[1]);
  // The defect does not look at the CPU, so the retest on the second CPU fails like the first, and
  // the verdict must not blame either of them.
  ProgramRun everywhere = run_defective("everywhere", {"--cpus=" + list, "--no-wait", "5000", "5000"});
  EXPECT_EQ(everywhere.exit_code, 2);
  EXPECT_GT(count_of(everywhere.out, "every CPU tried gets it wrong, which points at software rather than a core"), 0)
      << everywhere.out;
  EXPECT_EQ(count_of(everywhere.out, "a defect of CPU"), 0);

  // The defect's counter starts at 3 and fetch_sub returns the value before the subtraction: 3, 2
  // and 1 are wrong results, 0 and below are right ones. Three mismatches and no reproduction
  // therefore need all three errors to be used up before the first retest starts.
  ProgramRun transient = run_defective("transient", {"--no-wait", "20000", "20000"});
  EXPECT_EQ(transient.exit_code, 2);
  EXPECT_EQ(count_of(transient.out, "mismatch: "), 3) << transient.out;
  std::vector<std::string> retests = lines_starting(transient.out, "  retest: ");
  EXPECT_EQ(retests.size(), 3u) << transient.out;
  for (const std::string& retest : retests) {
    EXPECT_TRUE(std::regex_match(retest, std::regex("  retest: not reproduced when run again, nor on CPU \\d+: a "
                                                    "transient fault")))
        << retest;
  }
}

// Tests bound to no CPU (no --cpus) are run again the same way, and then on
// another usable CPU, as with --cpus.
TEST(Records, WithoutCpusARetestAlsoTriesAnotherCpu) {
  std::vector<int> cpus = my_cpus();
  if (cpus.size() < 2) GTEST_SKIP() << "needs two usable CPUs: with one there is no other CPU to try";
  char path[] = "/tmp/tarvelo-report-XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  close(fd);
  ProgramRun run = run_defective("everywhere", {"--report=" + std::string(path), "--no-wait", "5000", "5000"});
  std::ifstream file(path);
  nlohmann::json report = nlohmann::json::parse(file);
  EXPECT_TRUE(tarvelo::testing::matches_report_schema(path));
  unlink(path);
  EXPECT_EQ(run.exit_code, 2) << run.out << run.err;
  ASSERT_FALSE(report["failures"].empty()) << run.out;
  for (const nlohmann::json& failure : report["failures"]) {
    // A run without --cpus binds its tests to no CPU, so the record has none to name and holds
    // null.
    EXPECT_EQ(failure["cpu"], nullptr);
    const nlohmann::json& retest = failure["retest"];
    // This has to be an ASSERT: converting a null to int on the next line would throw instead of
    // reporting the record.
    ASSERT_TRUE(retest["other_cpu"].is_number()) << retest;
    const int other = retest["other_cpu"];
    EXPECT_NE(std::find(cpus.begin(), cpus.end(), other), cpus.end()) << other;
    EXPECT_EQ(retest["same_cpu_reproduced"], true);
    EXPECT_EQ(retest["other_cpu_reproduced"], true);
    const std::string verdict = "reproduced when run again, and also on CPU " + std::to_string(other) +
                                ": every CPU tried gets it wrong, which points at software rather than a core";
    EXPECT_EQ(retest["verdict"], verdict);
    EXPECT_TRUE(run.out.find("  retest: " + verdict + "\n") != std::string::npos) << run.out;
  }
  EXPECT_EQ(count_of(run.out, "  retest: "), static_cast<int>(report["failures"].size())) << run.out;
}

TEST(Records, TheFirstHundredAreListedTheRestCounted) {
  ProgramRun run = run_defective("every-test", {"--no-wait", "--quiet", "250", "250"});
  EXPECT_EQ(run.exit_code, 2);
  // Of 250 mismatches 100 are listed, which leaves 150 for the summary line.
  EXPECT_EQ(count_of(run.out, "mismatch: "), 100);
  EXPECT_NE(run.out.find("... and 150 more mismatches, not listed\n"), std::string::npos);
  // The verdict with its newline is 32 characters long, so this compares the very end of the
  // output: nothing may follow the verdict.
  EXPECT_EQ(run.out.substr(run.out.size() - 32), "oh dear, processor is defective\n");
}

// Every width fails every test, each width more often than the one before
// (a wide test has a record per wrong quad): the hundred records are shared
// among the widths, none left without examples.
TEST(Records, EveryWidthThatFailedKeepsExamples) {
  std::vector<int> widths;
  // Only the widths this processor can run are expected, so the sums below adapt to the machine.
  for (int width : {64, 128, 256, 512}) {
    if (tarvelo::testing::width_runs(width)) widths.push_back(width);
  }
  char path[] = "/tmp/tarvelo-report-XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  close(fd);
  ProgramRun run =
      run_defective("every-test", {"--width=all", "--report=" + std::string(path), "--no-wait", "--quiet", "250", "250"});
  std::ifstream file(path);
  nlohmann::json report = nlohmann::json::parse(file);
  EXPECT_TRUE(tarvelo::testing::matches_report_schema(path));
  unlink(path);
  EXPECT_EQ(run.exit_code, 2) << run.err;
  std::map<int, size_t> listed;
  for (const nlohmann::json& failure : report["failures"]) ++listed[failure["width"].get<int>()];
  uint64_t records = 0;  // one a test at 64 bits, one a quad above
  // With all four widths this is 250 * (1 + 2 + 4 + 8) = 3750 records, of which 100 are listed and
  // 3650 counted as unlisted. With 64 bits alone it is 250, still more than the limit.
  for (int width : widths) records += 250 * static_cast<uint64_t>(width / 64);
  ASSERT_EQ(report["failures"].size(), std::min<uint64_t>(records, 100)) << run.out;
  EXPECT_EQ(report["cpus"][0]["unlisted_mismatches"], records - report["failures"].size());
  // The division rounds down: four widths must have at least 25 records each, three at least 33. A
  // width without records is created as 0 by the map's operator[] and fails here.
  for (int width : widths) EXPECT_GE(listed[width], 100 / widths.size()) << width << "-bit records";
  EXPECT_EQ(count_of(run.out, "mismatch: "), static_cast<int>(report["failures"].size()));
}

TEST(Faults, AFaultingCpuStopsAndTheOthersFinish) {
  std::vector<int> cpus = my_cpus();
  if (cpus.size() < 2) GTEST_SKIP() << "needs two CPUs";
  std::string list = std::to_string(cpus[0]) + "," + std::to_string(cpus[1]);
  std::string bad = std::to_string(cpus[1]);
  // The defect executes ud2 when an affected test comes up on the bad CPU. The signal must end
  // only that CPU's work, while the other goes on to its full count.
  ProgramRun run = run_defective("fault=" + bad, {"--cpus=" + list, "--no-wait", "20000", "20000"});
  EXPECT_EQ(run.exit_code, 2) << run.out << run.err;
  EXPECT_NE(run.out.find("fault on CPU " + bad + ": SIGILL after "), std::string::npos) << run.out;
  std::vector<std::string> summaries = lines_starting(run.out, "CPU ");
  // ASSERT protects the indexing below, which also relies on the summaries keeping the order of
  // the --cpus list: the good CPU first, the bad one second.
  ASSERT_EQ(summaries.size(), 2u) << run.out;
  EXPECT_NE(summaries[0].find("      20000 Tests "), std::string::npos) << summaries[0];
  EXPECT_NE(summaries[1].find("fault: SIGILL"), std::string::npos) << summaries[1];
}

// A fault in period 1 is placed in period 1's sequence, as its records are.
TEST(Faults, AFaultInTheSecondPeriodNamesItsPeriod) {
  const std::string cpu = std::to_string(my_cpus().front());
  const uint64_t first = (uint64_t{1} << 28) - 99;  // 100 tests of period 0, then period 1
  ProgramRun run = run_defective("fault=" + cpu, {"--cpus=" + cpu, "--from=" + std::to_string(first), "--no-wait",
                                                  "30000", "30000", "1"});
  EXPECT_EQ(run.exit_code, 2) << run.out << run.err;
  std::smatch fault;
  ASSERT_TRUE(std::regex_search(run.out, fault,
                                std::regex("fault on CPU \\d+: SIGILL after (\\d+) tests, at test (\\d+) of (.*) or soon after")))
      << run.out;
  const uint64_t tests = std::stoull(fault[1]);
  // The fault can come on either side of the period's end, depending on where the first affected
  // operand lies, so both forms are accepted, each with its own arithmetic.
  if (tests < 100) {
    EXPECT_EQ(fault[3], "the sequence");
    EXPECT_EQ(std::stoull(fault[2]), first + tests);
  } else {
    EXPECT_EQ(fault[3], "period 1's sequence");
    // After 100 completed tests the next one is test 1 of period 1, and 100 - 99 = 1. In the
    // branch above, a fault after 0 tests is placed at `first`.
    EXPECT_EQ(std::stoull(fault[2]), tests - 99);
  }
}

TEST(Duration, StopsARunThatWouldLastForHours) {
  // Reaching the time limit is a normal end: the run must still give its verdict and exit with 0,
  // not count as broken off. The report goes to a device, which has to be accepted like a file.
  ProgramRun run = run_tool({"--cpus=all", "--duration=1s", "--no-wait", "--report=/dev/null", "0", "0"});
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_NE(run.out.find("no errors detected\n"), std::string::npos);
}

// A time box without a count plans no total worth showing: its progress
// line tells the time gone and left.
TEST(Duration, ATimeBoxShowsItsTimeNotATotal) {
  ProgramRun run = run_tool({"--cpus=all", "--duration=1s", "--no-wait"});
  EXPECT_EQ(run.exit_code, 0) << run.err;
  std::vector<std::string> progress = lines_starting(run.out, "progress: ");
  ASSERT_FALSE(progress.empty()) << run.out;
  for (const std::string& line : progress) {
    // regex_match takes the whole line, so a planned total added to the count, or a missing time,
    // fails the test.
    EXPECT_TRUE(std::regex_match(line, std::regex("progress: \\d+ tests \\(\\d+\\.\\d%\\), \\d+\\.\\d M tests/s, "
                                                  "\\d+:\\d\\d:\\d\\d elapsed, \\d+:\\d\\d:\\d\\d left, 0 mismatches")))
        << line;
  }
}

TEST(Report, WrittenWithTheVerdictAndTheFailures) {
  char path[] = "/tmp/tarvelo-report-XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  close(fd);
  // Three tests that all go wrong make the numbers exact: three tests run, three failures, and
  // sequence numbers that can be foretold.
  ProgramRun run = run_defective("every-test", {"--report=" + std::string(path), "--no-wait", "--quiet", "3", "3"});
  std::ifstream file(path);
  nlohmann::json report = nlohmann::json::parse(file);
  EXPECT_TRUE(tarvelo::testing::matches_report_schema(path));
  unlink(path);
  EXPECT_EQ(run.exit_code, 2);
  EXPECT_EQ(report["exit_code"], 2);
  EXPECT_EQ(report["verdict"], "oh dear, processor is defective");
  EXPECT_EQ(report["tests_run"], 3);
  ASSERT_EQ(report["failures"].size(), 3u);
  EXPECT_EQ(report["failures"][1]["sequence"], 2);
  EXPECT_EQ(report["failures"][1]["a"], nlohmann::json({"66C5", "5515", "CAFE", "6931"}));
  // The last argument is the progress step, so the report must hold the command line through to
  // its end.
  EXPECT_EQ(report["command_line"].back(), "3");
}

}  // namespace

// Each record says how often its retries reproduced it on each CPU tried,
// in the text and the report, and each CPU the time to its first failure.
TEST(Records, RetriesCountTheReproductionsOnEachCpu) {
  std::vector<int> cpus = my_cpus();
  if (cpus.size() < 2) GTEST_SKIP() << "needs two CPUs";
  const std::string good = std::to_string(cpus[0]), bad = std::to_string(cpus[1]);
  struct Case {
    std::string defect;
    int same_cpu, other_cpu;  // reproductions of 7
    // False means that the good CPU must show no error at all; true allows errors there without
    // demanding them.
    bool good_cpu_fails;  // may fail too
  };
  // For `transient` the three errors come from one counter shared by all workers, so either CPU
  // may get them. By the time of the retries it is used up, hence 0 of 7 on both.
  const Case cases[] = {
      {"cpu=" + bad, 7, 0, false},
      {"everywhere", 7, 7, true},
      {"transient", 0, 0, true},  // the first three affected tests, wherever they ran
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.defect);
    char path[] = "/tmp/tarvelo-report-XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    close(fd);
    ProgramRun run = run_defective(c.defect, {"--cpus=" + good + "," + bad, "--retries=7", "--report=" + std::string(path),
                                              "--no-wait", "20000", "20000"});
    std::ifstream file(path);
    nlohmann::json report = nlohmann::json::parse(file);
    EXPECT_TRUE(tarvelo::testing::matches_report_schema(path));
    unlink(path);
    EXPECT_EQ(run.exit_code, 2) << run.out << run.err;
    EXPECT_EQ(report["settings"]["retries"], 7);
    ASSERT_FALSE(report["failures"].empty()) << run.out;
    std::vector<std::string> lines = lines_starting(run.out, "  reproduced: ");
    // The text lines and the report's failures are compared pairwise by index, which needs equal
    // numbers and the same order in both.
    ASSERT_EQ(lines.size(), report["failures"].size()) << run.out;
    for (size_t i = 0; i < lines.size(); ++i) {
      const nlohmann::json& failure = report["failures"][i];
      const std::string cpu = std::to_string(failure["cpu"].get<int>());
      // With only two CPUs in the list, the other one tried must be the one that did not produce
      // the record.
      const std::string other = cpu == good ? bad : good;
      EXPECT_EQ(lines[i], "  reproduced: " + std::to_string(c.same_cpu) + " of 7 on CPU " + cpu + ", " +
                              std::to_string(c.other_cpu) + " of 7 on CPU " + other + ", retried under steady");
      const nlohmann::json& retest = failure["retest"];
      EXPECT_EQ(retest["attempts"], 7);
      EXPECT_EQ(retest["same_cpu_reproductions"], c.same_cpu);
      // The yes-or-no field has to follow from the count: one reproduction in 7 would already make
      // it true.
      EXPECT_EQ(retest["same_cpu_reproduced"], c.same_cpu > 0);
      EXPECT_EQ(retest["other_cpu"], std::stoi(other));
      EXPECT_EQ(retest["other_cpu_attempts"], 7);
      EXPECT_EQ(retest["other_cpu_reproductions"], c.other_cpu);
      EXPECT_EQ(retest["other_cpu_reproduced"], c.other_cpu > 0);
      EXPECT_EQ(retest["pattern"], "steady");
    }
    // The time to the first failure, where a CPU failed; none elsewhere.
    for (const nlohmann::json& cpu : report["cpus"]) {
      const std::string name = std::to_string(cpu["cpu"].get<int>());
      // Failure is read from the report's own error count, so the time is checked against what
      // each CPU really met and not against what the defect should have caused.
      const bool failed = cpu["errors"]["pmulhw"] != 0;
      if (!c.good_cpu_fails) {
        EXPECT_EQ(failed, name == bad);
      }
      if (!failed) {
        EXPECT_TRUE(cpu["first_failure_ms"].is_null()) << name;
        EXPECT_EQ(count_of(run.out, "first failure on CPU " + name + " "), 0) << run.out;
        continue;
      }
      ASSERT_TRUE(cpu["first_failure_ms"].is_number_integer()) << cpu;
      // The milliseconds are taken from the report and looked for in the text, since the value
      // itself cannot be foretold; the two must agree, and the line must appear just once per CPU.
      EXPECT_EQ(count_of(run.out, "first failure on CPU " + name + " after " +
                                      std::to_string(cpu["first_failure_ms"].get<int64_t>()) + " ms of its tests\n"),
                1)
          << run.out;
    }
  }
}
