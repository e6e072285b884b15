// The JSON report file: written, parsed back and read field by field.
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "driver/run_report.h"
#include "file_text.h"
#include "platform/platform.h"
#include "report_schema.h"
#include "temporary_directory.h"

namespace tarvelo {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// A directory of its own for every test, removed afterwards.
class JsonReport : public ::testing::Test {
 protected:
  // Writes `report` as a run that ended now writes it (with the identity
  // of a run of its plan and its end, unless it has them) and returns the file's text;
  // fails the test if it cannot.
  std::string write(const RunReport& report, const std::string& name = "report.json") {
    std::string path = (dir_ / name).string();
    // Works on a copy, so the identity filled in below does not leak into the caller's report and
    // a test can write the same one again.
    RunReport ended = report;
    // An identity that the test has set is kept, which lets a test check chosen values. The plan
    // is dereferenced here, so report.plan must point to one.
    if (ended.identity.run_id.empty()) ended.identity = start_identity(*report.plan);
    // Checked separately from run_id: a report can come with the identity of its start and still
    // need its end.
    if (ended.identity.end_time.empty()) end_identity(ended.identity);
    std::string error;
    EXPECT_TRUE(write_json_report(OutputFile{path, OutputPathKind::absent, false}, ended, error)) << error;
    EXPECT_EQ(error, "");
    // Each report that goes through this function is held to the schema, whatever else its test
    // looks at.
    EXPECT_TRUE(tarvelo::testing::matches_report_schema(path));
    return tarvelo::testing::file_text(path);
  }

  // Writes `report` and parses the file back; strict UTF-8, as any reader.
  json write_and_parse(const RunReport& report) { return json::parse(write(report)); }

  const tarvelo::testing::TemporaryDirectory temporary_{"json"};
  const fs::path dir_ = temporary_.path();
};

std::unique_ptr<CpuOutcome> outcome_on(int cpu, uint64_t tests_run) {
  auto outcome = std::make_unique<CpuOutcome>();
  outcome->cpu = cpu;
  // The CPU number decides this: a worker given kUnpinned counts as not pinned, and the tests then
  // expect null for its CPU in the report.
  outcome->pinned = cpu != kUnpinned;
  outcome->loop.tests_run = tests_run;
  return outcome;
}

// What a worker stamps on a failure right after the block that found it.
FailureConditions conditions_at(int64_t elapsed_ms, double mhz = 3987.46) {
  FailureConditions conditions;
  conditions.known = true;
  // The default of 3987.46 has one decimal more than the report gives, so the 3987.5 that the
  // tests expect shows the rounding.
  conditions.measured_clock_mhz = mhz;
  conditions.elapsed_ms = elapsed_ms;
  conditions.pattern = kSteadyPattern;
  return conditions;
}

void add_record(CpuOutcome& outcome, MismatchRecord record, RetestOutcome retest) {
  // The record has to go in first: the two lines below find it as the last one, at count - 1, and
  // attach its retest and conditions to it.
  outcome.failures.add(record);
  outcome.failures.records[outcome.failures.count - 1].retest = retest;
  outcome.failures.records[outcome.failures.count - 1].conditions = conditions_at(1500);
}

// What the report says about where `cpu` sits: the system's answer, null
// where it does not know.
void expect_place(const json& entry, int cpu) {
  CpuPlace place = cpu_place(cpu);
  // The platform marks an unknown place with a negative number, which must come out as null and
  // not as a number in the report.
  auto known = [](int value) { return value < 0 ? json(nullptr) : json(value); };
  EXPECT_EQ(entry["package"], known(place.package)) << "CPU " << cpu;
  EXPECT_EQ(entry["core"], known(place.core)) << "CPU " << cpu;
  EXPECT_EQ(entry["thread"], known(place.thread)) << "CPU " << cpu;
}

// Expected and got differ in lanes 1 and 3: 2222 against 2A22 gives the XOR 0800, and 0444 against
// 0445 gives 0001. The three numbers in front are the run, the test and the sequence number. With
// a first test of 41, test 7 of run 0 is 41 + 6 = 47.
const MismatchRecord kLowWordRecord{0,
                                    7,
                                    47,
                                    CheckKind::pmullw,
                                    {{0x3A59, 0x2817, 0xB793, 0x0FD7}},
                                    {{0x1234, 0x00FF, 0x8000, 0x7FFF}},
                                    {{0x1111, 0x2222, 0x3333, 0x0444}},
                                    {{0x1111, 0x2A22, 0x3333, 0x0445}}};
// Only lane 0 differs, and there in all sixteen bits. The sequence number fits 1000 tests per run
// from 41 on: run 2, test 999 is 41 + 2 * 1000 + 998 = 3039.
const MismatchRecord kHighWordRecord{2,
                                     999,
                                     3039,
                                     CheckKind::pmulhw,
                                     {{0xFFFF, 0x0001, 0x0002, 0x0003}},
                                     {{0x8000, 0x0004, 0x0005, 0x0006}},
                                     {{0x0000, 0x0000, 0x0000, 0x0000}},
                                     {{0xFFFF, 0x0000, 0x0000, 0x0000}}};

// Three pinned CPUs: 0 clean and stopped by the time limit, 1 with two
// recorded mismatches (the first retested: only CPU 1 gets it wrong) and
// four unlisted ones, 2 stopped by a fault. pmulhuw is not available.
TEST_F(JsonReport, PinnedRunReadsBackFieldByField) {
  std::vector<std::unique_ptr<CpuOutcome>> outcomes;
  outcomes.push_back(outcome_on(0, 3000));
  // The only CPU with this flag, so that stopped_by_duration can be seen to be taken per CPU and
  // not from the run's time limit.
  outcomes[0]->loop.deadline_reached = true;
  outcomes.push_back(outcome_on(1, 2500));
  // Five and one make six mismatches, of which two are recorded below and four are set as dropped.
  // The numbers have to agree for the report to make sense.
  outcomes[1]->counts.count[index_of(CheckKind::pmullw)] = 5;
  outcomes[1]->counts.count[index_of(CheckKind::pmulhw)] = 1;
  add_record(*outcomes[1], kLowWordRecord, RetestOutcome{true, true, 0, false});
  // A default RetestOutcome stands for a record that was not retested; the report must give null
  // for it, not a retest with empty fields.
  add_record(*outcomes[1], kHighWordRecord, RetestOutcome{});
  outcomes[1]->failures.dropped = 4;
  outcomes.push_back(outcome_on(2, 1200));
  outcomes[2]->fault = SIGILL;
  // Set beside tests_run because the report reads it on its own, as after_tests in the fault
  // entry.
  outcomes[2]->tests_before_fault = 1200;
  // CPU 1's clock: 4000 MHz at the start, 3600 once, 3990 at the end (4 million adds each).
  for (uint64_t ns : {1000000u, 1111111u, 1002506u}) outcomes[1]->clock.record(ClockReading{4000000, ns});
  // The end of the clock is a field of its own and has to be copied from the last reading. That
  // one is 4,000,000 adds in 1,002,506 ns, or 3.990 per ns, which the report gives as 3990.0 MHz.
  outcomes[1]->clock.end = outcomes[1]->clock.last;
  outcomes[1]->clock.series.offer(ClockSample{0, ClockReading{4000000, 1000000}, std::nullopt});
  // 4,000,000 adds in 1,111,111 ns come to 3600.0 MHz, the minimum. The sample before it has no
  // temperature and must show null, this one 68.5.
  outcomes[1]->clock.series.offer(ClockSample{5003, ClockReading{4000000, 1111111}, 68.5});
  // Replaces the conditions that add_record gave both records, so the two failures differ and a
  // report that mixed them up would fail.
  outcomes[1]->failures.records[1].conditions = conditions_at(2400, 3600.0);
  outcomes[1]->failures.records[1].conditions.temperature_c = 71.5;

  RunPlan plan;
  plan.mode = RunMode::random;
  plan.command_line = {"/opt/bin/tarvelo", "--cpus=0-2", "--report=r.json", "1000", "10", "3"};
  plan.settings = Settings{1000, 10, 3};
  plan.first_sequence = 41;
  plan.duration_ms = 2500;
  plan.mmx.available[index_of(CheckKind::pmulhuw)] = false;
  // The run's checks and those of its single width are held separately. The copy has to come after
  // pmulhuw was switched off, or the two would disagree.
  plan.widths[0].availability = plan.mmx;
  RunReport report;
  report.plan = &plan;
  report.outcomes = &outcomes;
  // Given in milliseconds and reported in seconds: 1234 becomes 1.234, as the 2500 of the time
  // limit becomes 2.5.
  report.elapsed_ms = 1234;
  report.defective = true;
  report.exit_code = 2;

  // A longer file at the path must not leave its tail behind.
  std::ofstream(dir_ / "report.json") << std::string(100000, 'x');
  std::string text = write(report);
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.back(), '\n');
  // Searching backwards from position 0 can match at the very start only, which makes this a test
  // of the prefix. Parsing would not notice a change of the order or the indent.
  EXPECT_EQ(text.rfind("{\n  \"tool\": {\n    \"name\": \"tarvelo\"", 0), 0u) << "two-space indent, tool first";
  json j = json::parse(text);

  EXPECT_EQ(j["tool"]["name"], "tarvelo");
  EXPECT_EQ(j["tool"]["version"], kVersion);
  EXPECT_EQ(j["command_line"], json(plan.command_line));
  EXPECT_EQ(j["processor"]["model"], processor_model());
  // The object is compared as a whole, so a setting added to the report or lost from it fails here
  // too. The extra parentheses keep the commas within the braces from splitting the macro's
  // arguments.
  EXPECT_EQ(j["settings"],
            (json{{"count", 1000}, {"disp", 10}, {"runs", 3}, {"first_test", 41}, {"duration_s", 2.5},
                  {"widths", {64}}, {"exhaustive", false}, {"first_period", 0}, {"retries", kDefaultRetries},
                    {"not_swept", json::array()}}));
  EXPECT_EQ(j["checks"], (json{{"pmullw", {{"available", true}}},
                               {"pmulhw", {{"available", true}}},
                               {"pmulhuw", {{"available", false}}}}));

  const json& cpus = j["cpus"];
  // Stops the test if the count is wrong, since the lines below index into the list.
  ASSERT_EQ(cpus.size(), 3u);
  for (int cpu = 0; cpu < 3; ++cpu) {
    EXPECT_EQ(cpus[cpu]["cpu"], cpu);
    EXPECT_EQ(cpus[cpu]["pinned"], true);
    expect_place(cpus[cpu], cpu);
  }
  EXPECT_EQ(cpus[0]["tests_run"], 3000);
  EXPECT_EQ(cpus[0]["stopped_by_duration"], true);
  // pmulhuw is left out and not listed as 0, because a 0 would read as a check that ran and found
  // nothing.
  EXPECT_EQ(cpus[0]["errors"], (json{{"pmullw", 0}, {"pmulhw", 0}})) << "only the available checks";
  EXPECT_EQ(cpus[0]["fault"], nullptr);
  EXPECT_EQ(cpus[0]["unlisted_mismatches"], 0);
  EXPECT_EQ(cpus[1]["tests_run"], 2500);
  EXPECT_EQ(cpus[1]["stopped_by_duration"], false);
  EXPECT_EQ(cpus[1]["errors"], (json{{"pmullw", 5}, {"pmulhw", 1}}));
  EXPECT_EQ(cpus[1]["fault"], nullptr);
  EXPECT_EQ(cpus[1]["unlisted_mismatches"], 4);
  // A fault is given by its name and by how many tests had passed before it, here 1200, the same
  // number as the CPU's tests_run.
  EXPECT_EQ(cpus[2]["fault"], (json{{"signal", fault_name(SIGILL)}, {"after_tests", 1200}}));
  // The minimum comes from the second of the three readings, which is neither the start nor the
  // end, so it cannot have been taken from those two.
  EXPECT_EQ(cpus[1]["measured_clock_mhz"],
            (json{{"start", 4000.0},
                  {"end", 3990.0},
                  {"min", 3600.0},
                  {"max", 4000.0},
                  {"series",
                   {{{"elapsed_ms", 0}, {"mhz", 4000.0}, {"temperature_c", nullptr}},
                    {{"elapsed_ms", 5003}, {"mhz", 3600.0}, {"temperature_c", 68.5}}}}}));
  EXPECT_EQ(cpus[0]["measured_clock_mhz"], nullptr) << "a worker that never measured";
  // Whether the system gives a frequency depends on the machine, so no value is expected. What
  // must hold anywhere is that the source is named exactly when there is a value.
  EXPECT_EQ(cpus[0]["os_frequency_mhz"]["source"].is_null(), cpus[0]["os_frequency_mhz"]["start"].is_null());
  // The sum over the CPUs, 3000 + 2500 + 1200, with the tests of the CPU that faulted included.
  EXPECT_EQ(j["tests_run"], 6700);
  EXPECT_DOUBLE_EQ(j["elapsed_s"].get<double>(), 1.234);

  const json& failures = j["failures"];
  ASSERT_EQ(failures.size(), 2u);
  const json& low = failures[0];
  EXPECT_EQ(low["cpu"], 1);
  EXPECT_EQ(low["run"], 0);
  EXPECT_EQ(low["test"], 7);
  EXPECT_EQ(low["sequence"], 47);
  EXPECT_EQ(low["check"], "pmullw");
  EXPECT_EQ(low["lanes"], (json{1, 3}));
  EXPECT_EQ(low["a"], (json{"3A59", "2817", "B793", "0FD7"}));
  EXPECT_EQ(low["b"], (json{"1234", "00FF", "8000", "7FFF"}));
  EXPECT_EQ(low["expected"], (json{"1111", "2222", "3333", "0444"}));
  EXPECT_EQ(low["got"], (json{"1111", "2A22", "3333", "0445"}));
  // The XOR shows the wrong bits themselves: bit 11 in lane 1 and bit 0 in lane 3. Lanes without
  // an error are listed as 0000, so the position in the list stays the lane number.
  EXPECT_EQ(low["xor"], (json{"0000", "0800", "0000", "0001"}));
  ASSERT_TRUE(low["retest"].is_object());
  EXPECT_EQ(low["retest"]["same_cpu_reproduced"], true);
  EXPECT_EQ(low["retest"]["other_cpu"], 0);
  EXPECT_EQ(low["retest"]["other_cpu_reproduced"], false);
  EXPECT_EQ(low["retest"]["verdict"], retest_verdict(RetestOutcome{true, true, 0, false}, 1));
  // The line above compares with the same function that a run would use, so it would accept any
  // wording. This one makes sure that the text really blames CPU 1.
  EXPECT_NE(low["retest"]["verdict"].get<std::string>().find("a defect of CPU 1"), std::string::npos);
  // The replay takes the program's name from the first word of the command line, and the CPU and
  // sequence number from the failure.
  EXPECT_EQ(low["replay"], replay_command("/opt/bin/tarvelo", 1, 47));
  EXPECT_EQ(low["conditions"], (json{{"measured_clock_mhz", 3987.5},
                                     {"temperature_c", nullptr},
                                     {"elapsed_ms", 1500},
                                     {"pattern", "steady"}}));

  const json& high = failures[1];
  EXPECT_EQ(high["cpu"], 1);
  EXPECT_EQ(high["run"], 2);
  EXPECT_EQ(high["test"], 999);
  EXPECT_EQ(high["sequence"], 3039);
  EXPECT_EQ(high["check"], "pmulhw");
  // The lanes are a list even when there is just one of them.
  EXPECT_EQ(high["lanes"], (json{0}));
  EXPECT_EQ(high["xor"], (json{"FFFF", "0000", "0000", "0000"}));
  EXPECT_EQ(high["retest"], nullptr) << "not retested";
  EXPECT_EQ(high["replay"], replay_command("/opt/bin/tarvelo", 1, 3039));
  EXPECT_EQ(high["conditions"], (json{{"measured_clock_mhz", 3600.0},
                                      {"temperature_c", 71.5},
                                      {"elapsed_ms", 2400},
                                      {"pattern", "steady"}}));

  EXPECT_EQ(j["verdict"], "oh dear, processor is defective");
  EXPECT_EQ(j["exit_code"], 2);
}

// Without pinning and without a time limit, every CPU number and place is
// null, and so is the other CPU of a retest that had none to try.
TEST_F(JsonReport, UnpinnedRunWithoutDurationHasNulls) {
  std::vector<std::unique_ptr<CpuOutcome>> outcomes;
  outcomes.push_back(outcome_on(kUnpinned, 10));
  outcomes[0]->counts.count[index_of(CheckKind::pmullw)] = 1;
  // The mismatch did not come back on the same CPU, and kUnpinned as the other CPU means that
  // there was none to try.
  add_record(*outcomes[0], kLowWordRecord, RetestOutcome{true, false, kUnpinned, false});

  RunPlan plan;
  plan.mode = RunMode::random;
  plan.command_line = {"./tarvelo", "10", "1", "1"};
  plan.settings = Settings{10, 1, 1};
  RunReport report;
  report.plan = &plan;
  report.outcomes = &outcomes;
  report.defective = true;
  report.exit_code = 2;
  json j = write_and_parse(report);

  EXPECT_EQ(j["settings"]["duration_s"], nullptr);
  // The plan leaves the first test at its default, which the report gives as 1.
  EXPECT_EQ(j["settings"]["first_test"], 1);
  const json& cpu = j["cpus"].at(0);
  for (const char* field : {"cpu", "package", "core", "thread", "numa_node", "microcode"}) {
    EXPECT_EQ(cpu[field], nullptr) << field;
  }
  // The objects stay in place with null inside, so a reader can look up start and end without
  // first testing for the object.
  EXPECT_EQ(cpu["frequency_mhz"], (json{{"start", nullptr}, {"end", nullptr}}));
  EXPECT_EQ(cpu["temperature_c"], (json{{"start", nullptr}, {"end", nullptr}}));
  EXPECT_EQ(cpu["pinned"], false);
  // All three checks are listed, since this plan leaves them available, and those without a
  // mismatch are shown as 0.
  EXPECT_EQ(cpu["errors"], (json{{"pmullw", 1}, {"pmulhw", 0}, {"pmulhuw", 0}}));

  const json& failure = j["failures"].at(0);
  EXPECT_EQ(failure["cpu"], nullptr);
  EXPECT_EQ(failure["retest"]["same_cpu_reproduced"], false);
  EXPECT_EQ(failure["retest"]["other_cpu"], nullptr);
  // Null and not false: false would say that another CPU was tried and computed correctly.
  EXPECT_EQ(failure["retest"]["other_cpu_reproduced"], nullptr);
  EXPECT_EQ(failure["retest"]["verdict"], retest_verdict(RetestOutcome{true, false, kUnpinned, false}, kUnpinned));
  EXPECT_EQ(failure["replay"], replay_command("./tarvelo", kUnpinned, 47));
}

TEST_F(JsonReport, CleanRunHasNoFailuresAndTheCleanVerdict) {
  std::vector<std::unique_ptr<CpuOutcome>> outcomes;
  outcomes.push_back(outcome_on(0, 500));
  RunPlan plan;
  plan.command_line = {"tarvelo"};
  // The report's defaults are kept for the verdict and the exit code, so this also fixes what a
  // run without findings starts from.
  RunReport report;
  report.plan = &plan;
  report.outcomes = &outcomes;
  json j = write_and_parse(report);

  // An empty list, not null, so that a reader can go through it without a special case.
  EXPECT_EQ(j["failures"], json::array());
  EXPECT_EQ(j["verdict"], "no errors detected");
  EXPECT_EQ(j["exit_code"], 0);
}

// The wide checks' records: operands and results in the lanes the
// instruction reads and writes, the lanes that differ counted in them, and
// a replay that names the check and the width.
TEST_F(JsonReport, WideRecordsInTheirOwnLanes) {
  struct Case {
    MismatchRecord record;
    // The expected values as the report writes them: whole lanes in hexadecimal, most significant
    // digit first, while the record holds 16-bit words with the lowest first. The words FFFF, 7FFF
    // become 7FFFFFFF.
    json lanes, a, b, expected, got, xor_;
    json c = nullptr;  // an accumulating check's accumulator; none for the others
  };
  // Each dword is the sum of two signed products and the accumulator. In the first, 0x8000 squared
  // twice gives 0x80000000; in the second, 1 * 1 is added to 0x7FFFFFFF, which gives 0x80000000 as
  // well. It is built apart from the table because its accumulator is set afterwards.
  MismatchRecord word_dot{0, 7, 47, CheckKind::vpdpwssd, {{0x8000, 0x8000, 0x0001, 0x0000}},
                          {{0x8000, 0x8000, 0x0001, 0x0000}}, {{0x0000, 0x8000, 0x0000, 0x8000}},
                          {{0x0000, 0x8000, 0x0000, 0x8001}}, 256, 2};
  word_dot.c = {{0x0000, 0x0000, 0xFFFF, 0x7FFF}};
  // A record holds 64 bits of the register, and quad says which. The lane number is counted over
  // the whole register: quad 1 with 32-bit lanes holds lanes 2 and 3, and quad 2 holds 4 and 5.
  // The pmuludq operands have upper halves that do not enter the product: FFFFFFFF squared gives
  // FFFFFFFE00000001.
  const Case cases[] = {
      {{0, 7, 47, CheckKind::pmulld, {{0xFFFF, 0x7FFF, 0x0000, 0x8000}}, {{0x8E08, 0x7FCE, 0xFFFF, 0xFFFF}},
        {{0x71F8, 0x8031, 0x0000, 0x8000}}, {{0x71F8, 0x8031, 0x0000, 0x8100}}, 128, 1},
       {3}, {"7FFFFFFF", "80000000"}, {"7FCE8E08", "FFFFFFFF"}, {"803171F8", "80000000"},
       {"803171F8", "81000000"}, {"00000000", "01000000"}},
      {{0, 7, 47, CheckKind::pmuludq, {{0xFFFF, 0xFFFF, 0xBEEF, 0xDEAD}}, {{0xFFFF, 0xFFFF, 0x5678, 0x1234}},
        {{0x0001, 0x0000, 0xFFFE, 0xFFFF}}, {{0x0001, 0x0000, 0xFFFE, 0x7FFF}}, 256, 2},
       {2}, {"DEADBEEFFFFFFFFF"}, {"12345678FFFFFFFF"}, {"FFFFFFFE00000001"}, {"7FFFFFFE00000001"},
       {"8000000000000000"}},
      {{0, 7, 47, CheckKind::vpmullq, {{0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF}}, {{0x0001, 0x0000, 0x0001, 0x0000}},
        {{0xFFFF, 0xFFFF, 0xFFFE, 0xFFFF}}, {{0xFEFF, 0xFFFF, 0xFFFE, 0xFFFF}}, 512, 7},
       {7}, {"FFFFFFFFFFFFFFFF"}, {"0000000100000001"}, {"FFFFFFFEFFFFFFFF"}, {"FFFFFFFEFFFFFEFF"},
       {"0000000000000100"}},
      {word_dot, {5}, {"80008000", "00000001"}, {"80008000", "00000001"}, {"80000000", "80000000"},
       {"80000000", "80010000"}, {"00000000", "00010000"}, {"00000000", "7FFFFFFF"}},
  };
  for (const Case& c : cases) {
    // Names the check in each failure message, as the expectations below are the same for all the
    // cases.
    SCOPED_TRACE(check_name(c.record.check));
    std::vector<std::unique_ptr<CpuOutcome>> outcomes;
    outcomes.push_back(outcome_on(1, 10));
    outcomes[0]->counts.count[index_of(c.record.check)] = 1;
    add_record(*outcomes[0], c.record, RetestOutcome{});
    RunPlan plan;
    plan.command_line = {"./tarvelo"};
    plan.mode = RunMode::random;
    RunReport report;
    report.plan = &plan;
    report.outcomes = &outcomes;
    report.defective = true;
    report.exit_code = 2;
    // Kept as a value and not as a reference, because the parsed report is a temporary that is
    // gone after this line.
    const json failure = write_and_parse(report)["failures"].at(0);
    EXPECT_EQ(failure["lane_bits"], lane_bits(c.record.check));
    EXPECT_EQ(failure["quad"], c.record.quad);
    EXPECT_EQ(failure["lanes"], c.lanes);
    EXPECT_EQ(failure["a"], c.a);
    EXPECT_EQ(failure["b"], c.b);
    EXPECT_EQ(failure["expected"], c.expected);
    EXPECT_EQ(failure["got"], c.got);
    EXPECT_EQ(failure["xor"], c.xor_);
    EXPECT_EQ(failure.contains("c"), !c.c.is_null());
    // A const JSON object must not be indexed with a key it lacks, so the accumulator is read only
    // where one is expected.
    if (!c.c.is_null()) {
      EXPECT_EQ(failure["c"], c.c);
    }
    // Written out in full and not taken from the function that builds it, so a change to the
    // command's form is noticed. Width and check are named because the record belongs to one of
    // each; the count of 1 repeats just test 47.
    EXPECT_EQ(failure["replay"], "./tarvelo --cpus=1 --width=" + std::to_string(c.record.width) +
                                     " --checks=" + check_name(c.record.check) + " --from=47 --no-wait 1");
  }
}

// A sweep that stopped early: the per-width entries of the run and of each
// CPU, and the sweep object with its failure and where to resume.
TEST_F(JsonReport, SweepObjectAndPerWidthEntries) {
  RunPlan plan;
  plan.mode = RunMode::sweep;
  plan.command_line = {"./tarvelo", "--exhaustive", "--width=64,128"};
  plan.sweep_reference = SweepReference::avx2;
  Availability no_pmulhw;
  no_pmulhw.available[index_of(CheckKind::pmulhw)] = false;
  // Each entry gives the width, its checks, the first row and the number of rows planned: rows 100
  // to 103 at 64 bits, rows 0 to 3 at 128 bits.
  plan.widths = {{64, Availability{}, 100, 4}, {128, no_pmulhw, 0, 4}};
  std::vector<std::unique_ptr<CpuOutcome>> outcomes;
  outcomes.push_back(outcome_on(2, 5));
  CpuOutcome& outcome = *outcomes[0];
  outcome.widths[width_index(64)] = {true, {}, {4, false}};
  // All four planned rows were swept, so nothing is left to resume at this width.
  outcome.sweep[width_index(64)] = {true, 100, 4};
  outcome.widths[width_index(128)] = {true, {}, {1, false}};
  outcome.widths[width_index(128)].counts.count[index_of(CheckKind::pmulhuw)] = 3;
  // One of four planned rows was swept, which is where the run stopped.
  outcome.sweep[width_index(128)] = {true, 0, 1};
  // The values are a true product: 0x2000 * 0x9ABC, shifted right by 16, is 0x9ABC / 8 = 0x1357,
  // and the result got is one less.
  outcome.failures.add(SweepMismatch{128, 0, 0x9ABC, 5, CheckKind::pmulhuw, 0x2000, 0x1357, 0x1356});
  // The numbers at the end are the attempts and how often the mismatch came back: 3 of 40 on the
  // same CPU, 0 of 40 on CPU 3.
  outcome.failures.records[0].retest = {true, true, 3, false, 40, 3, 40, 0};
  outcome.failures.records[0].conditions = conditions_at(40);
  // Together with the one recorded mismatch this makes the 3 counted for pmulhuw above.
  outcome.failures.dropped = 2;
  RunReport report;
  report.plan = &plan;
  report.outcomes = &outcomes;
  report.defective = true;
  report.exit_code = 2;
  json j = write_and_parse(report);

  EXPECT_EQ(j["settings"]["widths"], (json{64, 128}));
  EXPECT_EQ(j["settings"]["exhaustive"], true);
  ASSERT_EQ(j["widths"].size(), 2u);
  // The second width lacks pmulhw. Here it is listed as not available, while in the error counts
  // of the CPU below it is left out.
  EXPECT_EQ(j["widths"][1], (json{{"width", 128},
                                  {"extension", "SSE2"},
                                  {"checks",
                                   {{"pmullw", {{"available", true}}},
                                    {"pmulhw", {{"available", false}}},
                                    {"pmulhuw", {{"available", true}}}}}}));
  const json& widths = j["cpus"].at(0)["widths"];
  ASSERT_EQ(widths.size(), 2u);
  EXPECT_EQ(widths[0]["first_row"], 100);
  EXPECT_EQ(widths[0]["rows_swept"], 4);
  // The coverage is the share of 65536 rows that was swept, here one row. The planned four do not
  // enter into it.
  EXPECT_EQ(widths[1], (json{{"width", 128},
                             {"tested", true},
                             {"tests_run", 1},
                             {"errors", {{"pmullw", 0}, {"pmulhuw", 3}}},
                             {"first_row", 0},
                             {"rows_swept", 1},
                             {"coverage", 1.0 / 65536}}));
  EXPECT_EQ(j["cpus"][0]["unlisted_mismatches"], 2);

  // The list still exists and is empty, so a reader can tell a sweep's report by its sweep object
  // and not by a missing field.
  EXPECT_EQ(j["failures"], json::array()) << "a sweep's failures are in its own object";
  const json& sweep = j["sweep"];
  EXPECT_EQ(sweep["reference"], "avx2");
  // The row is the first one not yet swept: the width began at row 0 and did one, so it goes on at
  // 1.
  EXPECT_EQ(sweep["resume_from"], "128:1") << "64 is done, 128 stopped after its first row";
  ASSERT_EQ(sweep["failures"].size(), 1u);
  // The verdict is compared with that of an outcome without the attempt counts, so these must not
  // change its wording. No fault occurred in the retest, hence the two null entries.
  EXPECT_EQ(sweep["failures"][0], (json{{"cpu", 2},
                                        {"width", 128},
                                        {"row", 0},
                                        {"lane", 5},
                                        {"check", "pmulhuw"},
                                        {"lane_bits", 16},
                                        {"a", "2000"},
                                        {"b", "9ABC"},
                                        {"expected", "1357"},
                                        {"got", "1356"},
                                        {"xor", "0001"},
                                        {"retest",
                                         {{"same_cpu_reproduced", true},
                                          {"other_cpu", 3},
                                          {"other_cpu_reproduced", false},
                                          {"verdict", retest_verdict({true, true, 3, false}, 2)},
                                          {"attempts", 40},
                                          {"same_cpu_reproductions", 3},
                                          {"other_cpu_attempts", 40},
                                          {"other_cpu_reproductions", 0},
                                          {"same_cpu_fault", nullptr},
                                          {"other_cpu_fault", nullptr},
                                          {"pattern", "steady"}}},
                                        {"replay", sweep_replay_command("./tarvelo", 2, 128, 0)},
                                        {"conditions",
                                         {{"measured_clock_mhz", 3987.5},
                                          {"temperature_c", nullptr},
                                          {"elapsed_ms", 40},
                                          {"pattern", "steady"}}}}));
  EXPECT_EQ(j["verdict"], "oh dear, processor is defective");
}

// The command line comes from the user and need not be text at all: the
// file must still be valid JSON (strict UTF-8). Escapes come back exactly;
// each byte that is not UTF-8 becomes U+FFFD, the text around it stays.
TEST_F(JsonReport, CommandLineOfAnyBytesStaysValidJson) {
  // The UTF-8 form of U+FFFD, three bytes long, so a replaced byte makes the text longer.
  const std::string kReplacement = "\xEF\xBF\xBD";
  struct Case {
    std::string arg;
    std::string read_back;
  };
  // Two bad bytes in a row give two replacements, not one, and a sequence cut off at the end of
  // the argument gives one. Some literals are split in two because a letter from a to f right
  // after a hexadecimal escape would be read as part of it.
  const std::vector<Case> cases = {
      {"--report=\"quoted\" 'single'", "--report=\"quoted\" 'single'"},
      {"C:\\dir\\file\\", "C:\\dir\\file\\"},
      {"tab\tnewline\nbell\x07" "escape\x1b[0m\x7f", "tab\tnewline\nbell\x07" "escape\x1b[0m\x7f"},
      {"caf\xC3\xA9 \xE2\x82\xAC", "caf\xC3\xA9 \xE2\x82\xAC"},  // valid UTF-8 passes through
      {"bad\xFF\xFE" "end", "bad" + kReplacement + kReplacement + "end"},
      {"cut\xC3", "cut" + kReplacement},
  };
  RunPlan plan;
  // The program's own name has a bad byte and a space, since it also ends up in the replay
  // command, where it is quoted.
  plan.command_line = {"/tmp/odd\xFF dir/tarvelo"};
  for (const Case& c : cases) plan.command_line.push_back(c.arg);
  RunReport report;
  report.plan = &plan;
  std::vector<std::unique_ptr<CpuOutcome>> outcomes;
  outcomes.push_back(outcome_on(3, 10));
  // Without a failure the report would have no replay command to look at.
  add_record(*outcomes[0], kLowWordRecord, RetestOutcome{});
  report.outcomes = &outcomes;
  report.defective = true;  // as the recorded mismatch makes it
  report.exit_code = 2;

  std::string text = write(report);
  json j;
  // The parser refuses text that is not valid UTF-8, so reaching the next line already proves the
  // main point. The assertion stops the test before an empty value is indexed.
  ASSERT_NO_THROW(j = json::parse(text));
  // One more than the cases, for the program name in front. For the same reason the loop below
  // looks at i + 1.
  ASSERT_EQ(j["command_line"].size(), cases.size() + 1);
  EXPECT_EQ(j["command_line"][0], "/tmp/odd" + kReplacement + " dir/tarvelo");
  for (size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(j["command_line"][i + 1], cases[i].read_back) << "argument " << i + 1;
  }
  // The replay command quotes the odd program name; it too is valid text.
  EXPECT_NE(j["failures"][0]["replay"].get<std::string>().find("odd" + kReplacement + " dir"), std::string::npos);
}

// How the run ended decides what the report can say: nothing is judged
// while it is in progress or when it never started, and a run interrupted
// without a mismatch ends by its signal, without an exit code. Every one of
// these reports must match the schema (write checks it).
TEST_F(JsonReport, StatusSaysHowTheRunEndedAndWhatIsKnown) {
  struct Case {
    const char* what;
    bool in_progress;
    RunStatus status;
    int stop_signal;
    bool defective;
    int exit_code;
    json expected;  // status, stop_signal, failure_reason, verdict, exit_code
  };
  const char* kClean = "no errors detected";
  const char* kDefective = "oh dear, processor is defective";
  // The clean interrupted run is given exit code 0 and must report null, since it ends by its
  // signal. With a mismatch the run does have an exit code, 2, and keeps it.
  const std::vector<Case> cases = {
      {"in progress", true, RunStatus::complete, 0, false, 0, {"in_progress", nullptr, nullptr, nullptr, nullptr}},
      {"complete and clean", false, RunStatus::complete, 0, false, 0, {"complete", nullptr, nullptr, kClean, 0}},
      {"interrupted, clean so far", false, RunStatus::interrupted, SIGTERM, false, 0,
       {"interrupted", "SIGTERM", nullptr, kClean, nullptr}},
      {"interrupted after a mismatch", false, RunStatus::interrupted, SIGINT, true, 2,
       {"interrupted", "SIGINT", nullptr, kDefective, 2}},
      {"failed to start", false, RunStatus::failed_to_start, 0, false, 1,
       {"failed_to_start", nullptr, "tarvelo: cannot create a worker thread", nullptr, 1}},
  };
  RunPlan plan;
  plan.mode = RunMode::random;
  plan.command_line = {"tarvelo", "--cpus=0", "10"};
  plan.cpus = {0};
  for (const Case& c : cases) {
    std::vector<std::unique_ptr<CpuOutcome>> outcomes;
    // A run that failed to start has tested nothing, so its outcome has to say 0.
    outcomes.push_back(outcome_on(0, c.status == RunStatus::failed_to_start ? 0 : 10));
    if (c.defective) add_record(*outcomes[0], kLowWordRecord, RetestOutcome{});
    // Raised together with the record, so that the count and the list of failures agree.
    if (c.defective) outcomes[0]->counts.count[index_of(CheckKind::pmullw)] = 1;
    RunReport report;
    report.plan = &plan;
    report.outcomes = &outcomes;
    // Set here and not left to write, because the report in progress does not go through write and
    // needs a run ID and a start time too. The end time stays empty, so write still fills it for
    // the others.
    report.identity = start_identity(plan);
    report.status = c.status;
    report.stop_signal = c.stop_signal;
    if (c.status == RunStatus::failed_to_start) report.failure_reason = "tarvelo: cannot create a worker thread";
    report.defective = c.defective;
    report.exit_code = c.exit_code;
    json j;
    if (c.in_progress) {
      const std::string path = (dir_ / "in_progress.json").string();
      std::string error;
      // Calls the writer for runs in progress directly, as write would give the report an end. The
      // schema check that write does is therefore repeated on the next line.
      ASSERT_TRUE(write_in_progress_report(OutputFile{path, OutputPathKind::absent, false}, report, error)) << error;
      EXPECT_TRUE(tarvelo::testing::matches_report_schema(path));
      std::ifstream file(path);
      j = json::parse(file);
      EXPECT_EQ(j["end_time"], nullptr);
      // The outcome handed in has 10 tests on CPU 0. None of it may show in a report in progress.
      EXPECT_EQ(j["cpus"], json::array()) << "nothing tested yet";
      EXPECT_EQ(j["tests_run"], 0);
      // The ID must be the one the run was given at its start, not a new one made for the file.
      EXPECT_EQ(j["run_id"], report.identity.run_id);
      EXPECT_EQ(j["start_time"], report.identity.start_time);
    } else {
      j = write_and_parse(report);
      EXPECT_TRUE(j["end_time"].is_string()) << c.what;
    }
    // Five fields are compared as one list in a fixed order, so a single message shows the whole
    // state of a case.
    EXPECT_EQ((json{j["status"], j["stop_signal"], j["failure_reason"], j["verdict"], j["exit_code"]}), c.expected)
        << c.what;
  }
}

// The identity of the run: from the system, CPUID and the build, and each
// tested CPU's conditions at the start and at the end, null where unknown.
TEST_F(JsonReport, IdentityOfTheRunAndItsCpus) {
  RunPlan plan;
  plan.mode = RunMode::random;
  plan.command_line = {"tarvelo", "--cpus=0,1"};
  plan.cpus = {0, 1};
  std::vector<std::unique_ptr<CpuOutcome>> outcomes;
  outcomes.push_back(outcome_on(0, 10));
  outcomes.push_back(outcome_on(1, 10));
  RunReport report;
  report.plan = &plan;
  report.outcomes = &outcomes;
  report.identity = start_identity(plan);
  // One entry for each CPU of the plan. The lines below overwrite both, so the test must stop if
  // there are fewer.
  ASSERT_EQ(report.identity.cpus.size(), 2u);
  // Made-up facts in place of the machine's own, so the expected values hold wherever the test
  // runs. The second set differs in frequency and temperature alone, which shows whether start and
  // end are kept apart.
  CpuFacts hot;
  hot.numa_node = 1;
  hot.microcode_revision = 0xa201016;
  hot.frequency_mhz = 3000.5;
  hot.temperature_c = 41.0;
  hot.temperature_source = "k10temp Tccd3";
  CpuFacts hotter = hot;
  hotter.frequency_mhz = 2900.0;
  hotter.temperature_c = 55.5;
  report.identity.cpus[0] = CpuConditions{0, hot, hotter};
  report.identity.cpus[1] = CpuConditions{1, CpuFacts{}, CpuFacts{}};  // a virtual machine's: nothing to give
  // With the end time set, write does not end the identity itself, and the conditions given above
  // reach the report unchanged.
  report.identity.end_time = "2026-12-18T21:00:00Z";
  json j = write_and_parse(report);

  EXPECT_TRUE(std::regex_match(j["run_id"].get<std::string>(), std::regex("[0-9a-f]{32}"))) << j["run_id"];
  // A second ID has to differ from the first, which a constant of the right form would not.
  EXPECT_NE(j["run_id"], new_run_id());
  EXPECT_EQ(j["start_time"], report.identity.start_time);
  // The seconds may go up to 60 and beyond in this pattern, which leaves room for a leap second.
  EXPECT_TRUE(std::regex_match(j["start_time"].get<std::string>(),
                               std::regex("20[0-9]{2}-[01][0-9]-[0-3][0-9]T[0-2][0-9]:[0-5][0-9]:[0-6][0-9]Z")));
  // Twenty characters are the length of a UTC time without a fraction: ten for the date, eight for
  // the time, the T and the Z.
  EXPECT_EQ(j["end_time"].get<std::string>().size(), 20u);
  const SystemFacts system = system_facts();
  // An empty name means that the system gave none. The report has to say null then, not an empty
  // string.
  EXPECT_EQ(j["system"]["host_name"], system.host_name.empty() ? json(nullptr) : json(system.host_name));
  EXPECT_EQ(j["system"]["kernel_release"], system.kernel_release.empty() ? json(nullptr) : json(system.kernel_release));
  const CpuIdentity processor = cpu_identity();
  EXPECT_EQ(j["processor"]["vendor"], processor.vendor);
  EXPECT_EQ(j["processor"]["family"], processor.family);
  EXPECT_EQ(j["processor"]["model_number"], processor.model);
  EXPECT_EQ(j["processor"]["stepping"], processor.stepping);
  EXPECT_EQ(j["processor"]["hypervisor"], processor.hypervisor);
  EXPECT_EQ(j["tool"]["build"]["bits"], static_cast<int>(sizeof(void*) * 8));
  EXPECT_FALSE(j["tool"]["build"]["compiler"].get<std::string>().empty());

  const json& first = j["cpus"][0];
  EXPECT_EQ(first["numa_node"], 1);
  // The revision is a string in hexadecimal, without zeros added in front, because JSON has no
  // hexadecimal numbers.
  EXPECT_EQ(first["microcode"], "0xa201016");
  EXPECT_EQ(first["frequency_mhz"], (json{{"start", 3000.5}, {"end", 2900.0}}));
  EXPECT_EQ(first["temperature_c"], (json{{"start", 41.0}, {"end", 55.5}}));
  EXPECT_EQ(first["temperature_source"], (json{{"start", "k10temp Tccd3"}, {"end", "k10temp Tccd3"}}));
  const json& second = j["cpus"][1];
  // CpuFacts without values must give null in each field. A 0 would look like a real node number
  // or a real reading.
  EXPECT_EQ(second["numa_node"], nullptr);
  EXPECT_EQ(second["microcode"], nullptr);
  EXPECT_EQ(second["frequency_mhz"], (json{{"start", nullptr}, {"end", nullptr}}));
  EXPECT_EQ(second["temperature_source"], (json{{"start", nullptr}, {"end", nullptr}}));
}

TEST(RunIdentity, UtcTimesInRfc3339) {
  using namespace std::chrono;
  struct Case {
    sys_seconds time;
    const char* text;
  };
  // Besides an ordinary time: the epoch itself, the last second of a leap day, and the second
  // before the epoch, whose count is negative and must still give 1969.
  const Case cases[] = {
      {sys_days{1970y / 1 / 1}, "1970-01-01T00:00:00Z"},
      {sys_days{2026y / 12 / 18} + 20h + 5min + 3s, "2026-12-18T20:05:03Z"},
      {sys_days{2024y / 2 / 29} + 23h + 59min + 59s, "2024-02-29T23:59:59Z"},
      {sys_days{1969y / 12 / 31} + 23h + 59min + 59s, "1969-12-31T23:59:59Z"},
  };
  for (const Case& c : cases) EXPECT_EQ(utc_time_text(c.time), c.text);
  // A fraction of a second is cut, never rounded up into the next second.
  EXPECT_EQ(utc_time_text(sys_days{2026y / 12 / 31} + 23h + 59min + 59s + 999ms), "2026-12-31T23:59:59Z");
}

// Where a report can go is found before any test, with the system's reason
// and the path as option values are shown (control characters escaped).
TEST_F(JsonReport, ReportPathsCheckedBeforeTheRun) {
  struct Case {
    std::string path;
    std::string shown;
  };
  const std::string missing = (dir_ / "no such directory" / "report.json").string();
  // The line feed and the escape character are legal in a path here, but printed as they are they
  // would break the message into two lines or colour the terminal.
  const std::string odd = (dir_ / "no\nsuch\x1b[31m" / "r.json").string();
  // Three ways to be unusable: a parent directory that does not exist, a path that is itself a
  // directory, and a missing parent with control characters in its name.
  const std::vector<Case> cases = {
      {missing, missing},
      {dir_.string(), dir_.string()},
      {odd, (dir_ / "no\\x0Asuch\\x1B[31m" / "r.json").string()},
  };
  for (const Case& c : cases) {
    std::string reason;
    // The platform's own reason is fetched first and then expected word for word at the end of the
    // message, so the test does not depend on how a system words it.
    ASSERT_EQ(output_path_kind(c.path, &reason), OutputPathKind::unusable) << c.path;
    ASSERT_FALSE(reason.empty());
    OutputFile file;
    std::string error;
    EXPECT_FALSE(check_output_file(c.path, "report", file, error)) << c.path;
    EXPECT_EQ(error, "tarvelo: cannot write the report to '" + c.shown + "': " + reason);
  }
  // Checking a path must not create the directories that it lacks.
  EXPECT_FALSE(fs::exists(dir_ / "no such directory"));

  OutputFile file;
  std::string error;
  ASSERT_TRUE(check_output_file("-", "report", file, error));
  EXPECT_TRUE(file.standard_output);
  // A report in progress is later replaced by the final one. That works for a file, but what has
  // gone to standard output cannot be taken back.
  EXPECT_FALSE(file.replaceable()) << "standard output gets the final report only";
  // A file that does not exist yet in a directory that does is usable, and it can be replaced
  // later.
  ASSERT_TRUE(check_output_file((dir_ / "new.json").string(), "report", file, error)) << error;
  EXPECT_TRUE(file.replaceable());
}

// A write that fails, down to a full disk seen only when the data goes out,
// gives false and one line with the system's reason.
TEST_F(JsonReport, FailedWritesGiveTheReason) {
  if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  std::vector<std::unique_ptr<CpuOutcome>> outcomes;
  outcomes.push_back(outcome_on(0, 10));
  RunPlan plan;
  plan.command_line = {"tarvelo"};
  RunReport report;
  report.plan = &plan;
  report.outcomes = &outcomes;
  OutputFile full;
  std::string error;
  // The check passes, because the device can be opened for writing. Its lack of space does not
  // show until something is written, which is the point of this test.
  ASSERT_TRUE(check_output_file("/dev/full", "report", full, error)) << error;
  EXPECT_EQ(full.kind, OutputPathKind::special_file);
  EXPECT_FALSE(full.replaceable());
  // Gives true on a device where any write would fail, so nothing can have been written to it.
  EXPECT_TRUE(write_in_progress_report(full, report, error)) << "a device gets the final report only";
  EXPECT_FALSE(write_json_report(full, report, error));
  // The text for ENOSPC is taken from strerror, so the message has to carry the reason of the
  // write that failed, not a general one.
  EXPECT_EQ(error, std::string("tarvelo: cannot write the report to '/dev/full': ") + std::strerror(ENOSPC));
}

// The schema names exactly the declared checks, in their order, and says
// which of them have 32- and 64-bit lanes, which have dword operands and
// which the sweep takes, as the declarations do: a check added to the list
// and not to the schema, or the other way round, fails here.
TEST(ReportSchemaNames, ExactlyTheDeclaredChecks) {
  std::ifstream file(TARVELO_REPORT_SCHEMA);
  const json schema = json::parse(file);
  // Collects the names under the key of the schema definition they belong to. One check can be in
  // several lists, for instance by its lanes and by its operands.
  std::map<std::string, std::vector<std::string>> declared;
  for (CheckKind check : kAllChecks) {
    const std::string name = check_name(check);
    declared["check"].push_back(name);
    if (lane_bits(check) == 32) declared["checkWith32BitLanes"].push_back(name);
    if (lane_bits(check) == 64) declared["checkWith64BitLanes"].push_back(name);
    if (operand_record_bits(check) == 32) declared["checkWithDwordOperands"].push_back(name);
    // Here each check goes into exactly one of two lists, so a check that is in neither or in both
    // in the schema fails the comparison.
    declared[is_swept(check) ? "sweptCheck" : "wideCheck"].push_back(name);
  }
  for (const auto& [name, checks] : declared) {
    // Two vectors are equal only if their order is too, so the schema has to follow the order of
    // kAllChecks.
    EXPECT_EQ(schema["$defs"][name]["enum"].get<std::vector<std::string>>(), checks) << name;
  }
}

}  // namespace
}  // namespace tarvelo
