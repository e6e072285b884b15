// The JSON report against its schema (docs/report.schema.json): every kind
// of run writes a report the schema accepts, and the schema rejects reports
// broken in the ways a careless change to the writer or to the schema would
// let through. The defective test binary plays processors that compute
// wrongly (see defective_tool.cc).
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "process_runner.h"
#include "report_schema.h"
#include "temporary_directory.h"

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using tarvelo::testing::matches_report_schema;
using tarvelo::testing::my_cpus;
using tarvelo::testing::ProgramRun;

// A directory of its own for every test, removed afterwards.
class ReportSchema : public ::testing::Test {
 protected:
  // A skip here also keeps the test body from running, so both tests may count on two distinct
  // entries in cpu_a_ and cpu_b_. Without it they would stay empty and two_cpus() would build an
  // option that names no CPU.
  void SetUp() override {
    std::vector<int> cpus = my_cpus();
    if (cpus.size() < 2) GTEST_SKIP() << "needs two CPUs";
    // Kept as text because the CPU numbers are only ever pasted into options and defect
    // descriptions, such as "cpu=" + cpu_b_.
    cpu_a_ = std::to_string(cpus[0]);
    cpu_b_ = std::to_string(cpus[1]);
  }

  // Runs the tool (the defective one if `defect` is set) with --report and
  // returns the report's path.
  std::string run_with_report(const std::string& defect, std::vector<std::string> args, int expected_exit) {
    // The counter goes up before it is used, so the first run writes report1.json and the next
    // report2.json. RejectsBrokenReports makes three runs in one directory, and the numbers keep
    // them from overwriting each other.
    std::string path = (dir_ / ("report" + std::to_string(++reports_) + ".json")).string();
    // Inserted at the front so that the caller's arguments keep their own order after these three.
    // `args` is a copy, so the caller's row is left as it was.
    args.insert(args.begin(), {"--report=" + path, "--no-wait", "--quiet"});
    // One string decides both things: the binary to run and whether TARVELO_TEST_DEFECT is set for
    // it. With no defect the callback changes nothing.
    ProgramRun run = tarvelo::testing::run_program(defect.empty() ? TARVELO_BINARY : TARVELO_DEFECTIVE_BINARY, args,
                                                   [&] {
                                                     if (!defect.empty()) setenv("TARVELO_TEST_DEFECT", defect.c_str(), 1);
                                                   });
    // A fatal ASSERT_ would need a function returning void, so a wrong exit code is recorded and
    // the path is returned all the same. The caller may then hold the path of a report that was
    // never written, which read() has to cope with.
    EXPECT_EQ(run.exit_code, expected_exit) << defect << "\n" << run.out << run.err;
    return path;
  }

  // The `false` turns exceptions off: a missing, empty or malformed file gives a discarded value
  // instead of a throw. Callers must therefore test is_discarded() before they rely on the
  // content.
  static Json read(const std::string& path) {
    std::ifstream file(path);
    return Json::parse(file, nullptr, false);
  }

  // cpu_b_ comes second on purpose: rows that give the defect to cpu_b_ look for its effects in
  // the report's entry /cpus/1, and for a CPU without failures in /cpus/0.
  std::string two_cpus() const { return "--cpus=" + cpu_a_ + "," + cpu_b_; }

  // Must stay declared before dir_, since members are initialized in the order of their
  // declaration and dir_ is read from this one.
  const tarvelo::testing::TemporaryDirectory temporary_{"schema"};
  const fs::path dir_ = temporary_.path();
  std::string cpu_a_, cpu_b_;
  // Starts from 0 in each test, because gtest builds a new fixture object for each.
  int reports_ = 0;
};

// Each row makes the tool write one shape of the report (`shows` says it did,
// so that a row cannot quietly stop covering what it is for); every report
// must match the schema.
TEST_F(ReportSchema, EveryKindOfRunWritesAReportTheSchemaAccepts) {
  struct Case {
    const char* what;
    std::string defect;
    std::vector<std::string> args;
    // In this table the rows without a defect expect 0 and the rows with one expect 2.
    int exit_code;
    // Gets the report as const, where operator[] cannot add a missing key and must not be used on
    // one. For the same reason the rows that look into failures[0] check first that the list is
    // not empty.
    std::function<bool(const Json&)> shows;
  };
  // Built inside the test because the rows need the CPU numbers found in SetUp. The lengths
  // expected of `a` follow from the lane size: a record covers one quad of 64 bits, so pmulld with
  // 32-bit lanes lists 2 values and pmuldq with 64-bit lanes lists 1.
  const std::vector<Case> cases = {
      {"clean random tests, every width, two CPUs, two runs", "", {"--width=all", two_cpus(), "2000", "1000", "2"}, 0,
       [](const Json& j) { return j["widths"].size() == 4 && j["cpus"].size() == 2 && j["sweep"].is_null(); }},
      {"no runs at all (runs reads as 0)", "", {"10", "10", "x"}, 0, [](const Json& j) { return j["tests_run"] == 0; }},
      {"mismatches on one CPU of two, retested on the other", "cpu=" + cpu_b_, {two_cpus(), "20000", "20000"}, 2,
       [](const Json& j) {
         // Compared with false rather than negated: a null, as for a failure not retried on a
         // second CPU, is not equal to false and so fails the row.
         return !j["failures"].empty() && j["failures"][0]["retest"]["other_cpu_reproduced"] == false;
       }},
      {"more mismatches than are listed, on an unbound worker", "every-test", {"250", "250"}, 2,
       [](const Json& j) { return j["cpus"][0]["cpu"].is_null() && j["cpus"][0]["unlisted_mismatches"] > 0; }},
      {"a fault on one CPU", "fault=" + cpu_b_, {two_cpus(), "20000", "20000"}, 2,
       [](const Json& j) { return j["cpus"][1]["fault"].is_object(); }},
      {"a wide mismatch in quad 1", "wide=128", {"--width=64,128", "3000", "3000"}, 2,
       [](const Json& j) { return !j["failures"].empty() && j["failures"][0]["quad"] == 1; }},
      {"records of pmulld, its operands in dwords", "everywhere,check=pmulld", {"--width=128", "--checks=all", "3000"}, 2,
       [](const Json& j) { return !j["failures"].empty() && j["failures"][0]["a"].size() == 2; }},
      {"records of pmuldq, in qwords", "everywhere,check=pmuldq", {"--width=128", "--checks=pmuldq", "3000"}, 2,
       [](const Json& j) { return !j["failures"].empty() && j["failures"][0]["a"].size() == 1; }},
      {"a sweep of every check, the wide ones not swept", "", {"--exhaustive", "--checks=all", "--rows=1"}, 0,
       [](const Json& j) { return j["settings"]["not_swept"].size() == 10; }},
      {"random tests stopped by the time limit", "", {"--duration=1s", "0", "0"}, 0,
       [](const Json& j) { return j["cpus"][0]["stopped_by_duration"] == true && j["settings"]["duration_s"] == 1; }},
      {"a sweep of every width on two CPUs", "", {"--exhaustive", "--width=all", "--rows=1", two_cpus()}, 0,
       [](const Json& j) { return j["sweep"].is_object() && j["cpus"][1]["widths"][0].contains("coverage"); }},
      {"a sweep that finds a wrong pair on both CPUs", "sweep=128:3:0x10:5",
       {"--exhaustive", "--width=128", "--resume-from=128:3", "--rows=1", two_cpus()}, 2,
       [](const Json& j) { return j["sweep"]["failures"].size() == 2; }},
      {"a sweep stopped by the time limit, on a worker bound to no CPU", "", {"--exhaustive", "--duration=1s"}, 0,
       [](const Json& j) {
         // A string in resume_from shows that the limit cut the sweep short. The other two
         // conditions belong together: a null cpu goes with pinned false, and RejectsBrokenReports
         // checks that the schema refuses a null cpu that claims to be pinned.
         return j["sweep"]["resume_from"].is_string() && j["cpus"][0]["cpu"].is_null() &&
                j["cpus"][0]["pinned"] == false;
       }},
  };
  // The checks in this loop are all non-fatal, so one bad row does not hide the results of those
  // after it.
  for (const Case& c : cases) {
    std::string path = run_with_report(c.defect, c.args, c.exit_code);
    EXPECT_TRUE(matches_report_schema(path)) << c.what;
    Json report = read(path);
    // The discarded test has to come first, since `shows` indexes into the report straight away.
    EXPECT_TRUE(!report.is_discarded() && c.shows(report)) << c.what << ":\n" << report.dump(2);
  }
}

// Small breakages of real reports, each of which the schema must reject at
// the field concerned: wrong types, operands that are not four uppercase hex
// digits, unknown check names and fields, missing keys, values out of their
// range, and reports whose parts contradict each other.
TEST_F(ReportSchema, RejectsBrokenReports) {
  // The defect sits on cpu_b_ alone, so this one report holds a CPU without failures, a failing
  // one, and a retest on another CPU. Most rows below change a copy of it.
  const Json random = read(run_with_report("cpu=" + cpu_b_, {two_cpus(), "20000", "20000"}, 2));
  // The defect lies at 128:3, and the sweep starts there and covers a single row, so it meets the
  // wrong pair without a long run.
  const Json sweep = read(run_with_report(
      "sweep=128:3:0x10:5", {"--exhaustive", "--width=128", "--resume-from=128:3", "--rows=1", two_cpus()}, 2));
  // A check with a 64-bit lane: its records' operands and results are qwords.
  const Json wide = read(run_with_report("everywhere,check=pmuludq", {"--width=128", "--checks=pmuludq", "20000"}, 2));
  // The rows address /failures/0 and the like. On an empty list, assigning through a JSON pointer
  // would create that element with nothing but the changed key, and the schema would reject it for
  // the wrong reason.
  ASSERT_FALSE(random["failures"].empty()) << random.dump(2);
  // at(0) throws on an empty list, which gtest reports as a failure. The rows on `wide` count on
  // 64-bit lanes: four groups of four digits are wrong there but right for 16-bit lanes.
  ASSERT_EQ(wide["failures"].at(0)["lane_bits"], 64) << wide.dump(2);
  ASSERT_FALSE(sweep["sweep"]["failures"].empty()) << sweep.dump(2);

  struct Mutation {
    // A reference, so the reports above must outlive the table; each row is copied only when it is
    // broken.
    const Json& base;
    // Where the change is made. A key the report lacks is added, which is how the rows for unknown
    // fields such as /cpus/0/temperature work.
    std::string pointer;
    // Not to be confused with nullptr, which stores a JSON null and leaves the key in place.
    std::optional<Json> value;  // nullopt: the key is removed
    // Often not the same as `pointer`: a missing or unknown key is reported at the object around
    // it, and a contradiction can show at another field, as when the status in_progress is
    // rejected at /exit_code.
    std::string rejected_at;    // where the validator must name the fault
  };
  // One change per row, so a rejection can be traced to it. Mind the braces in new rows:
  // Json{"0000", "0000"} is an array, but Json{{"available", true}} is an object, as a list of
  // pairs that each start with a string is read as keys and values. Json::array forces an array.
  const std::vector<Mutation> mutations = {
      // wrong types
      {random, "/tests_run", "40000", "/tests_run"},
      {random, "/cpus/0/pinned", 1, "/cpus/0/pinned"},
      {random, "/settings/duration_s", "1s", "/settings/duration_s"},
      {random, "/failures/0/run", nullptr, "/failures/0/run"},
      {random, "/command_line", "tarvelo 20000", "/command_line"},
      // operands
      {random, "/failures/0/a/0", "3a59", "/failures/0/a/0"},
      {random, "/failures/0/xor/3", "0FD", "/failures/0/xor/3"},
      {random, "/failures/0/b/1", "0x12", "/failures/0/b/1"},
      {random, "/failures/0/got", Json{"0000", "0000", "0000"}, "/failures/0/got"},
      {random, "/failures/0/expected/2", 4660, "/failures/0/expected/2"},
      {sweep, "/sweep/failures/0/got", "FEFA0", "/sweep/failures/0/got"},
      {sweep, "/sweep/failures/0/a", Json{"A003"}, "/sweep/failures/0/a"},
      {sweep, "/sweep/failures/0/got", "0000FEFA", "/sweep/failures/0/got"},
      {random, "/failures/0/got", Json{"00000000", "00000000"}, "/failures/0/got"},
      // names
      {random, "/failures/0/check", "pmulhrw", "/failures/0/check"},
      {random, "/failures/0/c", Json{"0000", "0000", "0000", "0000"}, "/failures/0"},  // only an accumulating check has C
      {random, "/failures/0/check", "vpdpwssd", "/failures/0"},  // which must have it
      {random, "/failures/0/lane_bits", 32, "/failures/0/lane_bits"},
      {random, "/failures/0/check", "pmaddwd", "/failures/0/lane_bits"},
      {random, "/cpus/0/errors/pmulhrw", 0, "/cpus/0/errors"},
      {random, "/widths/0/checks/pmulhrw", Json{{"available", true}}, "/widths/0/checks"},
      {random, "/failures/0/check", "pmulld", "/failures/0/lane_bits"},
      {wide, "/failures/0/lane_bits", 32, "/failures/0/lane_bits"},
      {sweep, "/sweep/failures/0/check", "pmulld", "/sweep/failures/0/check"},
      {random, "/settings/not_swept", Json::array({{{"check", "pmulhw"}, {"reason", "no"}}}), "/settings/not_swept/0/check"},
      // a 64-bit lane's record: one qword each, one lane per quad
      {wide, "/failures/0/a", Json{"0000", "0000", "0000", "0000"}, "/failures/0/a"},
      {wide, "/failures/0/b/0", "0123456789ABCDE", "/failures/0/b/0"},
      {wide, "/failures/0/expected", Json{"00000000", "00000000"}, "/failures/0/expected"},
      {wide, "/failures/0/xor/0", "0123456789abcdef", "/failures/0/xor/0"},
      {wide, "/failures/0/lanes", Json{0, 1}, "/failures/0/lanes"},
      {random, "/checks/PMULLW", Json{{"available", true}}, "/checks"},
      {random, "/cpus/0/temperature", 40, "/cpus/0"},
      {random, "/widths/0/extension", "SSE2", "/widths/0/extension"},
      {sweep, "/sweep/reference", "avx", "/sweep/reference"},
      // missing keys
      {random, "/exit_code", std::nullopt, ""},
      {random, "/cpus/0/fault", std::nullopt, "/cpus/0"},
      {random, "/failures/0/replay", std::nullopt, "/failures/0"},
      {random, "/failures/0/retest/verdict", std::nullopt, "/failures/0/retest"},
      {random, "/widths/0/checks", Json::object(), "/widths/0/checks"},
      {random, "/failures/0/lane_bits", std::nullopt, "/failures/0"},
      {sweep, "/sweep/failures/0/lane_bits", std::nullopt, "/sweep/failures/0"},
      {sweep, "/sweep/resume_from", std::nullopt, "/sweep"},
      {sweep, "/cpus/0/widths/0/rows_swept", std::nullopt, "/cpus/0/widths/0"},
      // ranges
      {random, "/settings/widths/0", 96, "/settings/widths/0"},
      {random, "/failures/0/quad", 1, "/failures/0/quad"},
      {random, "/cpus/0/tests_run", -1, "/cpus/0/tests_run"},
      {random, "/failures/0/test", 0, "/failures/0/test"},
      {sweep, "/sweep/failures/0/lane", 8, "/sweep/failures/0/lane"},
      {sweep, "/sweep/resume_from", "128-4", "/sweep/resume_from"},
      {sweep, "/cpus/0/widths/0/coverage", 1.5, "/cpus/0/widths/0/coverage"},
      // the run's identity
      {random, "/run_id", "0123456789ABCDEF0123456789abcdef", "/run_id"},
      {random, "/status", "done", "/status"},
      {random, "/start_time", "2026-12-18 20:05:03", "/start_time"},
      {random, "/end_time", "2026-12-18T20:05:03+01:00", "/end_time"},
      {random, "/tool/build/bits", 16, "/tool/build/bits"},
      {random, "/processor/stepping", 16, "/processor/stepping"},
      {random, "/processor/hypervisor", nullptr, "/processor/hypervisor"},
      {random, "/system/host_name", "", "/system/host_name"},
      {random, "/cpus/0/microcode", 40960, "/cpus/0/microcode"},
      {random, "/cpus/0/frequency_mhz/start", "3000", "/cpus/0/frequency_mhz/start"},
      {random, "/cpus/0/temperature_c", nullptr, "/cpus/0/temperature_c"},
      {random, "/system", std::nullopt, ""},
      {random, "/processor/hypervisor_vendor", "KVM\u0001", "/processor/hypervisor_vendor"},
      {random, "/processor/hypervisor_vendor", std::nullopt, "/processor"},
      // the conditions: a failure without them, a clock that is not one
      {random, "/failures/0/conditions", nullptr, "/failures/0/conditions"},
      {sweep, "/sweep/failures/0/conditions", std::nullopt, "/sweep/failures/0"},
      {random, "/failures/0/conditions/pattern", "", "/failures/0/conditions/pattern"},
      {random, "/failures/0/conditions/measured_clock_mhz", 0, "/failures/0/conditions/measured_clock_mhz"},
      {random, "/cpus/0/measured_clock_mhz/series", Json::array(), "/cpus/0/measured_clock_mhz/series"},
      {random, "/cpus/0/measured_clock_mhz/max", nullptr, "/cpus/0/measured_clock_mhz/max"},
      {random, "/cpus/0/measured_clock_mhz", std::nullopt, "/cpus/0"},
      {random, "/cpus/0/os_frequency_mhz/source", "bios", "/cpus/0/os_frequency_mhz/source"},
      // what each status allows
      {random, "/end_time", nullptr, "/end_time"},
      {random, "/stop_signal", "SIGTERM", "/stop_signal"},
      {random, "/verdict", nullptr, "/verdict"},
      {random, "/status", "in_progress", "/exit_code"},
      {random, "/status", "failed_to_start", "/failure_reason"},
      {random, "/status", "interrupted", "/stop_signal"},
      {random, "/cpus/0/cpu", nullptr, "/cpus/0/pinned"},
      // parts that contradict each other
      {random, "/verdict", "no errors detected", "/verdict"},
      {random, "/exit_code", 0, "/exit_code"},
      {random, "/sweep", Json{{"reference", "avx2"}, {"resume_from", nullptr}, {"failures", Json::array()}},
       "/sweep"},
      {sweep, "/settings/exhaustive", false, "/sweep"},
      {random, "/failures/0/retest/other_cpu_reproduced", nullptr, "/failures/0/retest/other_cpu_reproduced"},
      {random, "/failures/0/retest/other_cpu_attempts", nullptr, "/failures/0/retest/other_cpu_attempts"},
      // the retries' counts and the time to the first failure
      {random, "/failures/0/retest/attempts", std::nullopt, "/failures/0/retest"},
      {sweep, "/sweep/failures/0/retest/same_cpu_reproductions", -1, "/sweep/failures/0/retest/same_cpu_reproductions"},
      {random, "/failures/0/retest/pattern", "calm", "/failures/0/retest/pattern"},
      {random, "/settings/retries", 0, "/settings/retries"},
      {random, "/cpus/1/first_failure_ms", "12", "/cpus/1/first_failure_ms"},
      {random, "/cpus/0/first_failure_ms", std::nullopt, "/cpus/0"},
  };
  // Every broken report written, then checked in one run of the validator.
  std::vector<std::string> paths;
  for (const Mutation& m : mutations) {
    // A fresh copy per row, so that changes do not pile up. Written with = because braces can wrap
    // the value in an array of one element.
    Json broken = m.base;
    const Json::json_pointer pointer(m.pointer);
    // Asks whether the row has a value at all, not whether that value is true: null, false and 0
    // are assigned like others.
    if (m.value) {
      broken[pointer] = *m.value;
    } else {
      // Erasing an absent key does nothing, and the unchanged report would then look like a gap in
      // the schema. This names the outdated row instead.
      ASSERT_TRUE(broken.contains(pointer)) << m.pointer;
      // For /cpus/0/fault the parent is /cpus/0 and the key is fault; for /exit_code the parent is
      // the whole report. Erasing by name works on objects only, so a row cannot remove an array
      // element this way.
      broken[pointer.parent_pointer()].erase(pointer.back());
    }
    // The number is the size before the push, so paths[i] is the file of mutations[i]; the loop
    // below depends on that.
    paths.push_back((dir_ / ("broken" + std::to_string(paths.size()) + ".json")).string());
    // The stream is a temporary, closed at the end of the statement, so the file is complete
    // before the validator reads it.
    std::ofstream(paths.back()) << broken.dump(2);
  }
  std::string messages;
  // A nonzero result shows only that at least one report was rejected. Which ones were is read
  // from the messages below.
  ASSERT_NE(tarvelo::testing::validate_reports(paths, messages), 0) << "all accepted";
  // Rules out files that could not be read, so that they do not pass for rejected ones.
  ASSERT_EQ(messages.find("cannot read"), std::string::npos) << messages;
  for (size_t i = 0; i < mutations.size(); ++i) {
    const Mutation& m = mutations[i];
    // The full path with its ending keeps broken1.json from matching the messages about
    // broken10.json.
    const std::string problems_of_this = paths[i] + ": at ";
    if (messages.find(problems_of_this) == std::string::npos) {
      ADD_FAILURE() << "accepted: " << m.pointer << " = " << (m.value ? m.value->dump() : "(removed)");
      // Without any message the check of the place would fail too and report the same row twice.
      continue;
    }
    // The closing ": " makes the place exact: a row expecting /failures/0 is not satisfied by a
    // message at /failures/0/lane_bits. Further messages about the same report are allowed. A
    // fault of the report as a whole, such as a missing exit_code, is looked for at "/".
    EXPECT_NE(messages.find(paths[i] + ": at " + (m.rejected_at.empty() ? "/" : m.rejected_at) + ": "),
              std::string::npos)
        << m.pointer << ":\n" << messages;
  }
}

}  // namespace
