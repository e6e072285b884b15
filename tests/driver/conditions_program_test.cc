// Every failure the tool records says where it happened, as the report file
// gives it: the clock the worker measured right after it (within what the
// CPU's own series of measurements spans), the temperature then, the time
// since the start and the load pattern; and every CPU its measured clock
// beside the system's figure. The defective test binary plays processors
// that compute wrongly (see defective_tool.cc).
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "process_runner.h"
#include "report_schema.h"
#include "temporary_directory.h"

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using tarvelo::testing::my_cpus;
using tarvelo::testing::ProgramRun;

class Conditions : public ::testing::Test {
 protected:
  void SetUp() override {
    std::vector<int> cpus = my_cpus();
    if (cpus.size() < 2) GTEST_SKIP() << "needs two CPUs";
    cpu_a_ = std::to_string(cpus[0]);
    cpu_b_ = std::to_string(cpus[1]);
  }

  // Runs the defective tool with `defect` and --report; the report, parsed.
  Json run_with_report(const std::string& defect, std::vector<std::string> args, int expected_exit) {
    std::string path = (dir_ / ("report" + std::to_string(++reports_) + ".json")).string();
    args.insert(args.begin(), {"--report=" + path, "--no-wait"});
    ProgramRun run = tarvelo::testing::run_program(TARVELO_DEFECTIVE_BINARY, args,
                                                   [&] { setenv("TARVELO_TEST_DEFECT", defect.c_str(), 1); });
    EXPECT_EQ(run.exit_code, expected_exit) << defect << "\n" << run.out << run.err;
    EXPECT_TRUE(tarvelo::testing::matches_report_schema(path)) << defect;
    std::ifstream file(path);
    return Json::parse(file, nullptr, false);
  }

  std::string two_cpus() const { return "--cpus=" + cpu_a_ + "," + cpu_b_; }

  const tarvelo::testing::TemporaryDirectory temporary_{"conditions"};
  const fs::path dir_ = temporary_.path();
  std::string cpu_a_, cpu_b_;
  int reports_ = 0;
};

// The report's entry of the CPU a failure names.
const Json* cpu_entry(const Json& report, const Json& cpu) {
  for (const Json& entry : report["cpus"]) {
    if (entry["cpu"] == cpu) return &entry;
  }
  return nullptr;
}

void expect_measured_clock(const Json& cpu) {
  const Json& clock = cpu["measured_clock_mhz"];
  ASSERT_TRUE(clock.is_object()) << cpu.dump(2);
  const double min = clock["min"], max = clock["max"];
  for (const char* field : {"start", "end"}) {
    EXPECT_GE(clock[field].get<double>(), min) << field;
    EXPECT_LE(clock[field].get<double>(), max) << field;
  }
  ASSERT_FALSE(clock["series"].empty());
  EXPECT_EQ(clock["series"][0]["elapsed_ms"], 0) << "the first sample is the worker's start";
  EXPECT_EQ(clock["series"][0]["mhz"], clock["start"]);
}

TEST_F(Conditions, EveryFailureSaysWhereItHappened) {
  struct Case {
    const char* what;
    std::string defect;
    std::vector<std::string> args;
    const char* failures;  // where the report lists them
  };
  const std::vector<Case> cases = {
      {"random tests on one CPU of two", "cpu=" + cpu_b_, {two_cpus(), "20000", "5000", "2"}, "/failures"},
      {"more failures than the log lists, on an unbound worker", "every-test", {"250", "250"}, "/failures"},
      {"a wide mismatch", "wide=256", {"--width=256", "3000", "3000"}, "/failures"},
      {"a sweep's wrong pair on both CPUs", "sweep=128:3:0x10:5",
       {"--exhaustive", "--width=128", "--resume-from=128:3", "--rows=1", two_cpus()}, "/sweep/failures"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Json report = run_with_report(c.defect, c.args, 2);
    ASSERT_FALSE(report.is_discarded());
    for (const Json& cpu : report["cpus"]) expect_measured_clock(cpu);
    const Json& failures = report[Json::json_pointer(c.failures)];
    ASSERT_FALSE(failures.empty()) << report.dump(2);
    const double elapsed_ms = report["elapsed_s"].get<double>() * 1000.0;
    for (const Json& failure : failures) {
      const Json& conditions = failure["conditions"];
      ASSERT_TRUE(conditions.is_object()) << failure.dump(2);
      const Json* cpu = cpu_entry(report, failure["cpu"]);
      ASSERT_NE(cpu, nullptr) << failure.dump(2);
      const Json& clock = (*cpu)["measured_clock_mhz"];
      EXPECT_GE(conditions["measured_clock_mhz"].get<double>(), clock["min"].get<double>());
      EXPECT_LE(conditions["measured_clock_mhz"].get<double>(), clock["max"].get<double>());
      EXPECT_GE(conditions["elapsed_ms"].get<double>(), 0.0);
      EXPECT_LE(conditions["elapsed_ms"].get<double>(), elapsed_ms + 1000.0) << "within the run";
      EXPECT_EQ(conditions["pattern"], "steady");
      // The temperature is read where the system gives one: a bound CPU's, as its own readings are.
      if ((*cpu)["temperature_c"]["start"].is_null()) {
        EXPECT_TRUE(conditions["temperature_c"].is_null());
      }
    }
  }
}

// The system's figure is named as such, with where it came from, and the
// processor's hypervisor with its vendor.
TEST_F(Conditions, TheSystemsClockAndTheHypervisorAreNamed) {
  const Json report = run_with_report("cpu=" + cpu_b_, {two_cpus(), "2000", "1000", "1"}, 2);
  ASSERT_FALSE(report.is_discarded());
  for (const Json& cpu : report["cpus"]) {
    const Json& os = cpu["os_frequency_mhz"];
    EXPECT_EQ(os["start"], cpu["frequency_mhz"]["start"]);
    EXPECT_EQ(os["source"].is_null(), os["start"].is_null() && os["end"].is_null()) << os.dump();
    if (fs::exists("/sys/devices/system/cpu/cpu" + cpu["cpu"].dump() + "/cpufreq/scaling_cur_freq")) {
      EXPECT_EQ(os["source"], "cpufreq");
    } else if (!os["start"].is_null()) {
      EXPECT_EQ(os["source"], "/proc/cpuinfo");
    }
  }
  const Json& processor = report["processor"];
  EXPECT_EQ(processor["hypervisor_vendor"].is_string(), processor["hypervisor"].get<bool>())
      << "every hypervisor this runs under gives its signature";
}

}  // namespace
