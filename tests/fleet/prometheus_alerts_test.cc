// From a wrong multiply to a firing alert: the defective-processor build
// writes its metrics into node_exporter's textfile directory, a real
// Prometheus (Debian's prometheus) scrapes node_exporter and evaluates the
// shipped rules every second, and its /api/v1/alerts must show
// TarveloDefectiveCpu for exactly the CPUs, widths and checks that the run's
// report says mismatched, and nothing else; a clean run's metrics then
// resolve it. Both daemons listen on 127.0.0.1 only, keep their data in a
// temporary directory and are stopped by their process ids.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "file_text.h"
#include "fleet/lab_daemon.h"
#include "process_runner.h"
#include "temporary_directory.h"

namespace tarvelo {
namespace {

namespace fs = std::filesystem;
using testing::file_text;
using testing::LabDaemon;
using testing::ProgramRun;
using testing::run_program;

struct Alert {
  std::string name;
  std::string state;  // "pending" or "firing"
  std::map<std::string, std::string> labels;

  std::string label(const std::string& label_name) const {
    auto found = labels.find(label_name);
    return found == labels.end() ? "(none)" : found->second;
  }
};

// The CPU, width and check an alert or a report's count is about.
using Site = std::tuple<std::string, std::string, std::string>;

class PrometheusAlerts : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::string(TARVELO_PROMETHEUS).empty()) {
      GTEST_SKIP() << "prometheus is not installed (Debian package prometheus): the alert rules were not tried on it";
    }
    if (std::string(TARVELO_NODE_EXPORTER).empty()) {
      GTEST_SKIP() << "node_exporter is not installed (Debian package prometheus-node-exporter)";
    }
    fs::create_directories(textfiles_);
  }

  void TearDown() override {
    prometheus_.stop();
    exporter_.stop();
    if (HasFailure()) {
      for (const LabDaemon* daemon : {&exporter_, &prometheus_}) {
        std::printf("----- %s\n%s\n", daemon->log().c_str(), file_text(daemon->log()).c_str());
      }
    }
  }

  // Prometheus scraping this test's node_exporter with the shipped rules.
  bool start_prometheus() {
    const fs::path config = dir_ / "prometheus.yml";
    std::ofstream(config) << "global:\n"
                             "  scrape_interval: 1s\n"
                             "  scrape_timeout: 1s\n"
                             "  evaluation_interval: 1s\n"
                             "rule_files:\n"
                             "  - '" TARVELO_ALERT_RULES "'\n"
                             "scrape_configs:\n"
                             "  - job_name: node\n"
                             "    static_configs:\n"
                             "      - targets: ['127.0.0.1:"
                          << exporter_.port() << "']\n";
    return prometheus_.start(
        [&](int port) {
          return std::vector<std::string>{"--config.file=" + config.string(),
                                          "--storage.tsdb.path=" + (dir_ / "data").string(),
                                          "--web.listen-address=127.0.0.1:" + std::to_string(port)};
        },
        "/-/ready");
  }

  // The alerts pending or firing now; false if Prometheus did not answer.
  bool active_alerts(std::vector<Alert>& alerts) {
    std::string body;
    if (!prometheus_.get("/api/v1/alerts", body)) return false;
    const nlohmann::json answer = nlohmann::json::parse(body, nullptr, false);
    if (answer.is_discarded() || answer.value("status", "") != "success") return false;
    alerts.clear();
    for (const auto& alert : answer["data"]["alerts"]) {
      Alert active{alert["labels"]["alertname"], alert["state"], {}};
      for (const auto& [name, value] : alert["labels"].items()) active.labels[name] = value;
      alerts.push_back(active);
    }
    return true;
  }

  // Polls the alerts until `done` holds of them, for at most a minute (the
  // first needs Prometheus's first scrape and rule evaluation after its
  // start); the last alerts seen in `alerts`.
  bool wait_for_alerts(std::vector<Alert>& alerts, const std::function<bool(const std::vector<Alert>&)>& done) {
    return testing::wait_until(60, [&] { return active_alerts(alerts) && done(alerts); });
  }

  const testing::TemporaryDirectory temporary_{"prometheus"};
  const fs::path dir_ = temporary_.path();
  const fs::path textfiles_ = dir_ / "textfiles";
  LabDaemon exporter_{TARVELO_NODE_EXPORTER, dir_ / "node_exporter.log"};
  LabDaemon prometheus_{TARVELO_PROMETHEUS, dir_ / "prometheus.log"};
};

// What a run's report says mismatched.
std::set<Site> mismatched_in(const fs::path& report_path) {
  std::set<Site> sites;
  const nlohmann::json report = nlohmann::json::parse(file_text(report_path));
  for (const auto& cpu : report["cpus"]) {
    for (const auto& width : cpu["widths"]) {
      for (const auto& [check, count] : width["errors"].items()) {
        if (count.get<uint64_t>() > 0) sites.insert({cpu["cpu"].dump(), width["width"].dump(), check});
      }
    }
  }
  return sites;
}

std::string described(const std::vector<Alert>& alerts) {
  std::string text;
  for (const Alert& alert : alerts) {
    text += alert.state + ":";
    for (const auto& [name, value] : alert.labels) text += " " + name + "=" + value;
    text += "\n";
  }
  return text.empty() ? "no alerts\n" : text;
}

TEST_F(PrometheusAlerts, ADefectiveCpuFiresWithItsLabelsAndACleanRunResolvesIt) {
  std::vector<int> cpus = testing::my_cpus();
  cpus.resize(std::min<size_t>(cpus.size(), 2));
  const std::string defective = std::to_string(cpus.back());
  std::string cpu_list;
  for (int cpu : cpus) cpu_list.append(cpu_list.empty() ? "" : ",").append(std::to_string(cpu));
  const fs::path metrics = textfiles_ / "tarvelo.prom", report = dir_ / "report.json";
  const std::vector<std::string> run_arguments = {"--cpus=" + cpu_list, "--width=64,128", "--quiet", "--no-wait",
                                                  "--metrics=" + metrics.string(), "--report=" + report.string(),
                                                  "30000"};
  const std::string defect = std::string("cpu=").append(defective);
  ProgramRun run = run_program(TARVELO_DEFECTIVE_BINARY, run_arguments,
                               [&] { setenv("TARVELO_TEST_DEFECT", defect.c_str(), 1); });
  ASSERT_EQ(run.exit_code, 2) << run.out << run.err;
  const std::set<Site> expected = mismatched_in(report);
  ASSERT_FALSE(expected.empty());

  ASSERT_TRUE(exporter_.start([&](int port) { return testing::node_exporter_arguments(port, textfiles_); },
                              "/metrics"))
      << "node_exporter did not answer on 127.0.0.1";
  ASSERT_TRUE(start_prometheus()) << "Prometheus did not get ready on 127.0.0.1";
  const std::string instance = "127.0.0.1:" + std::to_string(exporter_.port());

  // Every mismatching CPU, width and check fires, and no other alert is
  // active: the run was recent, complete and not interrupted.
  std::vector<Alert> alerts;
  auto firing_sites = [](const std::vector<Alert>& now) {
    std::set<Site> sites;
    for (const Alert& alert : now) {
      if (alert.name == "TarveloDefectiveCpu" && alert.state == "firing") {
        sites.insert({alert.label("cpu"), alert.label("width"), alert.label("check")});
      }
    }
    return sites;
  };
  ASSERT_TRUE(wait_for_alerts(alerts, [&](const std::vector<Alert>& now) { return firing_sites(now) == expected; }))
      << "expected TarveloDefectiveCpu for each mismatch of CPU " << defective << ", got\n" << described(alerts);
  EXPECT_EQ(alerts.size(), expected.size()) << described(alerts);
  for (const Alert& alert : alerts) {
    EXPECT_EQ(alert.name, "TarveloDefectiveCpu");
    EXPECT_EQ(alert.label("cpu"), defective);
    EXPECT_EQ(alert.label("instance"), instance);
    EXPECT_EQ(alert.label("job"), "node");
    EXPECT_EQ(alert.label("severity"), "critical");
  }

  // The clean build on the same CPUs and widths replaces the file.
  run = run_program(TARVELO_BINARY, run_arguments);
  ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
  ASSERT_TRUE(mismatched_in(report).empty());
  EXPECT_TRUE(wait_for_alerts(alerts, [](const std::vector<Alert>& now) { return now.empty(); }))
      << "the clean run did not resolve the alerts:\n" << described(alerts);
}

}  // namespace
}  // namespace tarvelo
