// The metrics as the real node_exporter reads them: a file in a textfile
// directory, from a fixture or written by a run of the tool with --metrics,
// node_exporter (Debian's prometheus-node-exporter) with only its textfile
// collector on 127.0.0.1, scrapes over HTTP. The collector serves nothing of
// a file it cannot parse and says so only in node_textfile_scrape_error, so
// that and the values are what is checked.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <string>

#include "driver/metrics_text.h"
#include "file_text.h"
#include "fleet/lab_daemon.h"
#include "metrics_samples.h"
#include "process_runner.h"
#include "temporary_directory.h"

namespace tarvelo {
namespace {

namespace fs = std::filesystem;
using testing::file_text;
using testing::my_cpus;
using testing::ProgramRun;
using testing::run_program;
using testing::samples_of;

// node_exporter on a temporary directory's textfile directory, stopped by
// its process id when the test ends, pass or fail.
class NodeExporter : public ::testing::Test {
 protected:
  void SetUp() override { fs::create_directories(dir_ / "textfiles"); }
  void TearDown() override {
    stop();
    if (HasFailure()) std::printf("node_exporter's log:\n%s\n", file_text(dir_ / "node_exporter.log").c_str());
  }

  // Written as the tool will write it: under a name node_exporter does not
  // read (not ending in .prom), then renamed into place.
  void write_textfile(const std::string& name, const std::string& text) {
    fs::path temporary = dir_ / "textfiles" / ("." + name + ".tmp");
    std::ofstream(temporary, std::ios::binary) << text;
    fs::rename(temporary, dir_ / "textfiles" / name);
  }

  bool start() {
    return exporter_.start([&](int port) { return testing::node_exporter_arguments(port, dir_ / "textfiles"); },
                           "/metrics");
  }

  void stop() { exporter_.stop(); }

  std::map<std::string, std::string> scrape() {
    std::string body;
    EXPECT_TRUE(exporter_.get("/metrics", body));
    return samples_of(body);
  }

  const tarvelo::testing::TemporaryDirectory temporary_{"node-exporter"};
  const fs::path dir_ = temporary_.path();
  testing::LabDaemon exporter_{TARVELO_NODE_EXPORTER, dir_ / "node_exporter.log"};
};

// A run on two CPUs of which CPU 1 got PMULHW wrong at two widths, with
// values that only an exact reading keeps (2^64-1, a fraction, a version
// with characters that need escaping).
RunMetrics defective_run() {
  RunMetrics run;
  run.version = "1.0 \"lab\" \\ build";
  run.start_time_s = 1766080800.5;
  run.end_time_s = 1766080830.75;
  run.duration_s = 30.25;
  run.exit_code = 2;
  for (int number : {0, 1}) {
    CpuMetrics cpu;
    cpu.cpu = number;
    uint64_t wrong = number == 1 ? 19546 : 0;
    cpu.widths.push_back({64, 20000000, false, 0.0, {{"pmullw", 0}, {"pmulhw", wrong}, {"pmulhuw", 0}}});
    cpu.widths.push_back({128, UINT64_MAX, false, 0.0, {{"pmullw", 0}, {"pmulhw", 2 * wrong}, {"pmulhuw", 0}}});
    cpu.widths.push_back({512, 1024, true, 1024.0 / 65536, {{"pmulhw", 0}}});
    cpu.faults = number;
    run.cpus.push_back(cpu);
  }
  return run;
}

TEST_F(NodeExporter, ServesTheMetricsFileWithTheRightValues) {
  write_textfile("tarvelo.prom", metrics_text(defective_run()));
  ASSERT_TRUE(start()) << "node_exporter did not answer on 127.0.0.1";
  std::map<std::string, std::string> samples = scrape();
  const std::pair<const char*, const char*> expected[] = {
      {"node_textfile_scrape_error", "0"},
      {"tarvelo_mismatches{check=\"pmulhw\",cpu=\"1\",width=\"64\"}", "19546"},
      {"tarvelo_mismatches{check=\"pmulhw\",cpu=\"1\",width=\"128\"}", "39092"},
      {"tarvelo_mismatches{check=\"pmulhw\",cpu=\"0\",width=\"64\"}", "0"},
      {"tarvelo_mismatches{check=\"pmulhuw\",cpu=\"0\",width=\"128\"}", "0"},
      {"tarvelo_tests{cpu=\"0\",width=\"64\"}", "2e+07"},
      {"tarvelo_tests{cpu=\"1\",width=\"128\"}", "1.8446744073709552e+19"},  // Prometheus values are doubles
      {"tarvelo_sweep_rows{cpu=\"1\",width=\"512\"}", "1024"},
      {"tarvelo_sweep_coverage_ratio{cpu=\"0\",width=\"512\"}", "0.015625"},
      {"tarvelo_faults{cpu=\"1\"}", "1"},
      {"tarvelo_run_start_time_seconds", "1.7660808005e+09"},
      {"tarvelo_run_end_time_seconds", "1.76608083075e+09"},
      {"tarvelo_run_duration_seconds", "30.25"},
      {"tarvelo_run_exit_code", "2"},
      {"tarvelo_run_interrupted", "0"},
      {"tarvelo_build_info{version=\"1.0 \\\"lab\\\" \\\\ build\"}", "1"},
  };
  for (const auto& [series, value] : expected) {
    auto found = samples.find(series);
    ASSERT_NE(found, samples.end()) << series << " missing from the scrape";
    EXPECT_EQ(found->second, value) << series;
  }
  // Every line of the file became a series: none was dropped or merged.
  size_t file_samples = 0;
  for (const auto& [series, value] : samples_of(metrics_text(defective_run()))) {
    file_samples += series.rfind("tarvelo_", 0) == 0;
  }
  size_t served = 0;
  for (const auto& [series, value] : samples) served += series.rfind("tarvelo_", 0) == 0;
  EXPECT_EQ(served, file_samples);

  // The check above would see a file the collector rejects: a second file
  // with a malformed line turns the error on and leaves ours served.
  write_textfile("broken.prom", "tarvelo_other{cpu=\"0\" 1\n");
  samples = scrape();
  EXPECT_EQ(samples["node_textfile_scrape_error"], "1");
  EXPECT_EQ(samples["tarvelo_run_exit_code"], "2");
}

// The series of a scrape that came from the tool's file.
size_t tarvelo_series(const std::map<std::string, std::string>& samples) {
  size_t count = 0;
  for (const auto& [series, value] : samples) count += series.rfind("tarvelo_", 0) == 0;
  return count;
}

// The defective-processor build on two CPUs, PMULHW wrong on the second:
// what node_exporter serves of its --metrics file is what its JSON report
// says. Then a run that cannot start replaces the file, and the scrape says
// that the node's last check failed instead of the older result.
TEST_F(NodeExporter, ServesWhatARunOfTheToolWrote) {
  std::vector<int> cpus = my_cpus();
  if (cpus.size() < 2) GTEST_SKIP() << "needs two CPUs";
  const std::string second = std::to_string(cpus[1]);
  const fs::path metrics = dir_ / "textfiles" / "tarvelo.prom", report_path = dir_ / "report.json";
  ProgramRun run = run_program(
      TARVELO_DEFECTIVE_BINARY,
      {"--cpus=" + std::to_string(cpus[0]) + "," + second, "--width=64,128", "--quiet", "--no-wait",
       "--metrics=" + metrics.string(), "--report=" + report_path.string(), "30000"},
      [&] { setenv("TARVELO_TEST_DEFECT", ("cpu=" + second).c_str(), 1); });
  ASSERT_EQ(run.exit_code, 2) << run.out << run.err;
  ASSERT_TRUE(start()) << "node_exporter did not answer on 127.0.0.1";
  std::map<std::string, std::string> samples = scrape();
  EXPECT_EQ(samples["node_textfile_scrape_error"], "0");
  EXPECT_EQ(tarvelo_series(samples), samples_of(file_text(metrics)).size()) << "a line was dropped or merged";

  const nlohmann::json report = nlohmann::json::parse(file_text(report_path));
  auto served = [&](const std::string& series) {
    auto found = samples.find(series);
    EXPECT_NE(found, samples.end()) << series << " missing from the scrape";
    return found == samples.end() ? -1.0 : std::stod(found->second);
  };
  uint64_t wrong = 0;
  for (const auto& cpu : report["cpus"]) {
    const std::string at_cpu = "cpu=\"" + cpu["cpu"].dump() + "\"";
    EXPECT_EQ(served("tarvelo_faults{" + at_cpu + "}"), 0.0);
    for (const auto& width : cpu["widths"]) {
      const std::string at_width = at_cpu + ",width=\"" + width["width"].dump() + "\"";
      EXPECT_EQ(served("tarvelo_tests{" + at_width + "}"), 30000.0);
      for (const auto& [check, count] : width["errors"].items()) {
        // node_exporter orders the labels by name.
        EXPECT_EQ(served("tarvelo_mismatches{check=\"" + check + "\"," + at_width + "}"), count.get<double>());
        wrong += count.get<uint64_t>();
      }
    }
  }
  EXPECT_GT(wrong, 0u);
  EXPECT_GT(served("tarvelo_mismatches{check=\"pmulhw\",cpu=\"" + second + "\",width=\"128\"}"), 0.0);
  EXPECT_EQ(served("tarvelo_run_exit_code"), 2.0);
  EXPECT_EQ(served("tarvelo_run_interrupted"), 0.0);
  EXPECT_EQ(served("tarvelo_build_info{version=\"" + report["tool"]["version"].get<std::string>() + "\"}"), 1.0);
  EXPECT_LE(served("tarvelo_run_start_time_seconds"), served("tarvelo_run_end_time_seconds"));

  run = run_program(TARVELO_DEFECTIVE_BINARY, {"--cpus=65535", "--no-wait", "--metrics=" + metrics.string()});
  ASSERT_EQ(run.exit_code, 1) << run.out << run.err;
  samples = scrape();
  EXPECT_EQ(samples["node_textfile_scrape_error"], "0");
  EXPECT_EQ(served("tarvelo_run_exit_code"), 1.0);
  for (const auto& [series, value] : samples) {
    EXPECT_NE(series.rfind("tarvelo_mismatches", 0), 0u) << "the older run's counters are still served: " << series;
  }
}

}  // namespace
}  // namespace tarvelo
