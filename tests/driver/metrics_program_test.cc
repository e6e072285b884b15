// `--metrics=FILE` on the built tool: the file says what the run's JSON
// report says (two writers over the same result), for a defective processor,
// a fault and a sweep; it is replaced by every run that gets past its
// options, also one that could not test; its path is checked before any
// test; and it only ever appears whole, under its own name.
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <csignal>
#include <string>
#include <vector>

#include "file_text.h"
#include "metrics_samples.h"
#include "process_runner.h"
#include "report_schema.h"
#include "temporary_directory.h"

namespace {

namespace fs = std::filesystem;
using tarvelo::testing::file_text;
using tarvelo::testing::my_cpus;
using tarvelo::testing::ProgramRun;
using tarvelo::testing::run_program;
using tarvelo::testing::samples_of;
using Samples = std::map<std::string, std::string>;

class MetricsProgram : public ::testing::Test {
 protected:
  ProgramRun run(const char* binary, const std::string& defect, std::vector<std::string> args,
                 int interrupt_after_ms = -1) {
    args.push_back("--metrics=" + metrics().string());
    args.push_back("--report=" + (dir_ / "report.json").string());
    return run_program(
        binary, args, [&] { if (!defect.empty()) setenv("TARVELO_TEST_DEFECT", defect.c_str(), 1); }, 120,
        interrupt_after_ms);
  }
  fs::path metrics() const { return dir_ / "tarvelo.prom"; }
  // The run's report, once checked against the schema.
  nlohmann::json report() const {
    EXPECT_TRUE(tarvelo::testing::matches_report_schema((dir_ / "report.json").string()));
    return nlohmann::json::parse(file_text(dir_ / "report.json"));
  }

  const tarvelo::testing::TemporaryDirectory temporary_{"metrics"};
  const fs::path dir_ = temporary_.path();
};

std::string series(const std::string& name, const nlohmann::json& cpu, int width, const char* check = nullptr) {
  std::string text = name + "{cpu=\"" + (cpu.is_null() ? std::string("unbound") : std::to_string(cpu.get<int>())) +
                     "\",width=\"" + std::to_string(width) + "\"";
  if (check != nullptr) text += std::string(",check=\"") + check + "\"";
  return text + "}";
}

std::string value(const Samples& samples, const std::string& name) {
  auto found = samples.find(name);
  return found == samples.end() ? "(missing)" : found->second;
}

// Every counter of the report has its sample with the same value, and the
// file has no CPU, width or check that the report lacks.
void expect_as_the_report_says(const Samples& samples, const nlohmann::json& report) {
  const bool sweep = report["settings"]["exhaustive"];
  size_t per_cpu_series = 0;
  for (const auto& cpu : report["cpus"]) {
    for (const auto& width : cpu["widths"]) {
      const int bits = width["width"];
      for (const auto& [check, count] : width["errors"].items()) {
        EXPECT_EQ(value(samples, series("tarvelo_mismatches", cpu["cpu"], bits, check.c_str())), count.dump());
        ++per_cpu_series;
      }
      EXPECT_EQ(value(samples, series(sweep ? "tarvelo_sweep_rows" : "tarvelo_tests", cpu["cpu"], bits)),
                width[sweep ? "rows_swept" : "tests_run"].dump());
      ++per_cpu_series;
      if (sweep) {
        double coverage = std::stod(value(samples, series("tarvelo_sweep_coverage_ratio", cpu["cpu"], bits)));
        EXPECT_EQ(coverage, width["coverage"].get<double>());
        ++per_cpu_series;
      }
    }
    std::string cpu_label = cpu["cpu"].is_null() ? std::string("unbound") : cpu["cpu"].dump();
    EXPECT_EQ(value(samples, "tarvelo_faults{cpu=\"" + cpu_label + "\"}"), cpu["fault"].is_null() ? "0" : "1");
    ++per_cpu_series;
    // The last measured clock, as the report's end figure (a worker that never ran has none).
    if (!cpu["measured_clock_mhz"].is_null()) {
      EXPECT_EQ(std::stod(value(samples, "tarvelo_cpu_measured_clock_mhz{cpu=\"" + cpu_label + "\"}")),
                cpu["measured_clock_mhz"]["end"].get<double>());
      ++per_cpu_series;
    }
    // The temperature where the CPU has a sensor (the report read the same one at the run's end).
    const bool has_temperature = !cpu["temperature_c"]["end"].is_null();
    EXPECT_EQ(samples.count("tarvelo_cpu_temperature_celsius{cpu=\"" + cpu_label + "\"}"), has_temperature ? 1u : 0u);
    if (has_temperature) ++per_cpu_series;
  }
  // Each selected check at each chosen width: whether the processor has it.
  size_t support_series = 0;
  for (const auto& width : report["widths"]) {
    for (const auto& [check, entry] : width["checks"].items()) {
      EXPECT_EQ(value(samples, "tarvelo_check_supported{width=\"" + width["width"].dump() + "\",check=\"" + check + "\"}"),
                entry["available"].get<bool>() ? "1" : "0");
      ++support_series;
    }
  }
  // A clean run that a signal ended has no exit code in its report: it ends
  // by the signal, and its metrics give the status a shell shows (the tests
  // here stop runs with SIGINT only).
  if (report["exit_code"].is_null()) {
    EXPECT_EQ(report["status"], "interrupted");
    EXPECT_EQ(report["stop_signal"], "SIGINT");
    EXPECT_EQ(value(samples, "tarvelo_run_exit_code"), std::to_string(128 + SIGINT));
  } else {
    EXPECT_EQ(value(samples, "tarvelo_run_exit_code"), report["exit_code"].dump());
  }
  EXPECT_EQ(value(samples, "tarvelo_build_info{version=\"" + report["tool"]["version"].get<std::string>() + "\"}"),
            "1");
  double start = std::stod(value(samples, "tarvelo_run_start_time_seconds"));
  double end = std::stod(value(samples, "tarvelo_run_end_time_seconds"));
  double duration = std::stod(value(samples, "tarvelo_run_duration_seconds"));
  EXPECT_GT(start, 1.7e9);  // a Unix time, not one from a monotonic clock
  EXPECT_LE(start, end);
  EXPECT_GE(duration, report["elapsed_s"].get<double>() - 0.001);  // the whole run, its tests included
  EXPECT_LE(duration, end - start + 1.0);
  // The run's samples: start, end, duration, exit code, interrupted, build info.
  EXPECT_EQ(samples.size(), per_cpu_series + support_series + 6);
}

TEST_F(MetricsProgram, ADefectiveProcessorAsTheReportSaysIt) {
  std::vector<int> cpus = my_cpus();
  if (cpus.size() < 2) GTEST_SKIP() << "needs two CPUs";
  const std::string first = std::to_string(cpus[0]), second = std::to_string(cpus[1]);
  struct Case {
    std::string defect;
    std::string wrong_series;  // the sample that must be above zero
  };
  const Case cases[] = {
      {"cpu=" + second, "tarvelo_mismatches{cpu=\"" + second + "\",width=\"128\",check=\"pmulhw\"}"},
      {"fault=" + first, "tarvelo_faults{cpu=\"" + first + "\"}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.defect);
    ProgramRun result = run(TARVELO_DEFECTIVE_BINARY, c.defect,
                            {"--cpus=" + first + "," + second, "--width=64,128", "--quiet", "--no-wait", "20000"});
    ASSERT_EQ(result.exit_code, 2) << result.out << result.err;
    Samples samples = samples_of(file_text(metrics()));
    expect_as_the_report_says(samples, report());
    EXPECT_NE(value(samples, c.wrong_series), "0");
    EXPECT_EQ(value(samples, "tarvelo_run_interrupted"), "0");
  }
}

TEST_F(MetricsProgram, ASweepGivesItsRowsAndCoverageAlsoWhenInterrupted) {
  ProgramRun swept = run(TARVELO_BINARY, "", {"--exhaustive", "--rows=3", "--no-wait"});
  ASSERT_EQ(swept.exit_code, 0) << swept.out << swept.err;
  Samples samples = samples_of(file_text(metrics()));
  expect_as_the_report_says(samples, report());
  EXPECT_EQ(value(samples, "tarvelo_sweep_rows{cpu=\"unbound\",width=\"64\"}"), "3");
  EXPECT_EQ(value(samples, "tarvelo_run_interrupted"), "0");

  // All 65536 rows take seconds: Ctrl+C after a moment stops the sweep early.
  ProgramRun interrupted = run(TARVELO_BINARY, "", {"--exhaustive", "--no-wait"}, 300);
  // Nothing wrong found: the tool ends by the signal it got, after its files.
  ASSERT_EQ(interrupted.term_signal, SIGINT) << interrupted.exit_code << interrupted.out << interrupted.err;
  ASSERT_NE(interrupted.out.find("resume with"), std::string::npos) << interrupted.out;
  samples = samples_of(file_text(metrics()));
  expect_as_the_report_says(samples, report());
  EXPECT_EQ(value(samples, "tarvelo_run_interrupted"), "1");
  EXPECT_LT(std::stod(value(samples, "tarvelo_sweep_coverage_ratio{cpu=\"unbound\",width=\"64\"}")), 1.0);
}

// The file of an earlier run is replaced also by a run that tested nothing:
// left in place it would go on saying that the node is fine.
TEST_F(MetricsProgram, ARunThatCannotTestReplacesTheFileWithItsExitCode) {
  const char* const failed_runs[][2] = {
      {"--cpus=65535", "no such CPU"},
      {"x", "the usage screen (a count that reads as zero)"},
  };
  for (const auto& [arg, what] : failed_runs) {
    SCOPED_TRACE(what);
    ASSERT_EQ(run(TARVELO_BINARY, "", {"--no-wait", "100"}).exit_code, 0);
    ASSERT_EQ(value(samples_of(file_text(metrics())), "tarvelo_run_exit_code"), "0");
    ProgramRun failed = run(TARVELO_BINARY, "", {"--no-wait", arg});
    EXPECT_EQ(failed.exit_code, 1) << failed.out << failed.err;
    std::string text = file_text(metrics());
    Samples samples = samples_of(text);
    EXPECT_EQ(value(samples, "tarvelo_run_exit_code"), "1") << text;
    EXPECT_EQ(value(samples, "tarvelo_run_interrupted"), "0");
    EXPECT_EQ(text.find("tarvelo_mismatches{"), std::string::npos) << "nothing was tested:\n" << text;
    EXPECT_EQ(text.find("tarvelo_tests{"), std::string::npos) << text;
    EXPECT_NE(text.find("# TYPE tarvelo_mismatches gauge\n"), std::string::npos) << text;
  }
}

TEST_F(MetricsProgram, APathThatCannotTakeTheFileStopsTheRunBeforeAnyTest) {
  std::ofstream(dir_ / "plain") << "x";
  fs::create_directories(dir_ / "a.prom");
  const std::pair<fs::path, const char*> cases[] = {
      {dir_ / "missing" / "tarvelo.prom", "No such file or directory"},
      {dir_ / "a.prom", "Is a directory"},
      {dir_ / "plain" / "tarvelo.prom", "Not a directory"},
  };
  for (const auto& [path, reason] : cases) {
    SCOPED_TRACE(path);
    ProgramRun result = run_program(TARVELO_BINARY, {"--metrics=" + path.string(), "--no-wait", "1000000000"});
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_EQ(result.err, "tarvelo: cannot write the metrics to '" + path.string() + "': " + reason + "\n");
    EXPECT_EQ(result.out, "") << "nothing is tested";
  }
  // A path with a control character in it is shown escaped, never raw.
  const fs::path odd = dir_ / "missing\x1b[2J" / "tarvelo.prom";
  ProgramRun result = run_program(TARVELO_BINARY, {"--metrics=" + odd.string(), "--no-wait", "1000000000"});
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_EQ(result.err, "tarvelo: cannot write the metrics to '" + dir_.string() +
                            "/missing\\x1B[2J/tarvelo.prom': No such file or directory\n");
}

// node_exporter reads every *.prom in its directory, hidden ones too: the
// file must be written under another name and renamed into place, so that
// the only event under its own name is the rename, on the first run and on
// one that replaces it.
TEST_F(MetricsProgram, TheFileAppearsOnlyWholeUnderItsName) {
  int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  ASSERT_GE(inotify_add_watch(watch, dir_.c_str(), IN_CREATE | IN_MODIFY | IN_CLOSE_WRITE | IN_MOVED_TO), 0);
  for (int round = 0; round < 2; ++round) {
    ASSERT_EQ(run_program(TARVELO_BINARY, {"--metrics=" + metrics().string(), "--no-wait", "100"}).exit_code, 0);
  }
  std::vector<std::pair<uint32_t, std::string>> events;
  alignas(inotify_event) char buffer[65536];
  for (ssize_t n; (n = read(watch, buffer, sizeof buffer)) > 0;) {
    for (char* at = buffer; at < buffer + n;) {
      auto* event = reinterpret_cast<inotify_event*>(at);
      events.emplace_back(event->mask, event->len > 0 ? std::string(event->name) : std::string());
      at += sizeof(inotify_event) + event->len;
    }
  }
  close(watch);
  int renames_into_place = 0;
  for (const auto& [mask, name] : events) {
    SCOPED_TRACE(name);
    if (name == "tarvelo.prom") {
      EXPECT_EQ(mask, static_cast<uint32_t>(IN_MOVED_TO)) << "written in place";
      ++renames_into_place;
    } else {
      EXPECT_FALSE(name.size() >= 5 && name.compare(name.size() - 5, 5, ".prom") == 0) << "node_exporter reads it";
    }
  }
  EXPECT_EQ(renames_into_place, 2);
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(dir_)) left.push_back(entry.path().filename().string());
  EXPECT_EQ(left, std::vector<std::string>{"tarvelo.prom"}) << "a temporary file was left behind";
}

}  // namespace
