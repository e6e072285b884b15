#include "driver/fleet_summary.h"

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <system_error>
#include <vector>

#include "driver/options.h"
#include "platform/platform.h"

namespace tarvelo {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

constexpr int kUnboundCpu = -1;  // a worker the report lists with "cpu": null

// Where a report shows a wrong result or a fault.
struct Failures {
  std::set<std::tuple<std::string, int, int>> wrong;  // check, width (0: not known), CPU
  std::set<std::pair<std::string, int>> faults;       // signal, CPU
  bool any() const { return !wrong.empty() || !faults.empty(); }
};

// A name taken from a report, with control characters as '?': a damaged
// report must not add lines to the summary (or to a node's drain reason).
std::string printable(std::string name) {
  for (char& c : name) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';
  }
  return name;
}

// A count in the report; anything but a number is a malformed report.
uint64_t count_of(const Json& value) {
  if (value.is_number_unsigned()) return value.get<uint64_t>();
  if (value.is_number_integer()) return value.get<int64_t>() == 0 ? 0 : 1;  // negative: not clean either
  if (value.is_number_float()) return value.get<double>() == 0.0 ? 0 : 1;
  throw std::runtime_error("a count that is not a number");
}

int cpu_of(const Json& entry) {
  const Json& cpu = entry.at("cpu");
  return cpu.is_null() ? kUnboundCpu : cpu.get<int>();
}

// Every check with a nonzero count in an "errors" object.
void add_counts(const Json& errors, int width, int cpu, Failures& failures) {
  for (const auto& [check, count] : errors.items()) {
    if (count_of(count) != 0) failures.wrong.insert({printable(check), width, cpu});
  }
}

void add_records(const Json& records, Failures& failures) {
  for (const Json& record : records) {
    failures.wrong.insert(
        {printable(record.at("check").get<std::string>()), record.at("width").get<int>(), cpu_of(record)});
  }
}

// Counters per CPU and width, faults, and the failure records: a report
// that shows a failure in any of them is not clean.
Failures find_failures(const Json& report) {
  Failures failures;
  for (const Json& cpu : report.at("cpus")) {
    const int number = cpu_of(cpu);
    add_counts(cpu.at("errors"), 0, number, failures);
    if (cpu.contains("widths")) {
      for (const Json& width : cpu.at("widths")) {
        add_counts(width.at("errors"), width.at("width").get<int>(), number, failures);
      }
    }
    const Json& fault = cpu.at("fault");
    if (!fault.is_null()) failures.faults.insert({printable(fault.at("signal").get<std::string>()), number});
  }
  add_records(report.at("failures"), failures);
  const Json& sweep = report.value("sweep", Json());
  if (sweep.is_object()) add_records(sweep.at("failures"), failures);
  // A CPU's total count says no more than the same check's count at a width.
  for (auto it = failures.wrong.begin(); it != failures.wrong.end();) {
    const std::string& check = std::get<0>(*it);
    const int cpu = std::get<2>(*it);
    auto same_at_a_width = [&](const auto& other) {
      return std::get<0>(other) == check && std::get<2>(other) == cpu && std::get<1>(other) != 0;
    };
    bool located = std::get<1>(*it) == 0 && std::any_of(failures.wrong.begin(), failures.wrong.end(), same_at_a_width);
    it = located ? failures.wrong.erase(it) : std::next(it);
  }
  return failures;
}

// "CPU 3", "CPUs 0-3,8", "an unbound CPU", "CPU 1 and an unbound CPU".
std::string cpus_text(std::vector<int> cpus) {
  bool unbound = !cpus.empty() && cpus.front() == kUnboundCpu;  // sorted: -1 comes first
  if (unbound) cpus.erase(cpus.begin());
  std::string text;
  if (!cpus.empty()) text = (cpus.size() == 1 ? "CPU " : "CPUs ") + format_cpu_list(cpus);
  if (unbound) text += text.empty() ? "an unbound CPU" : " and an unbound CPU";
  return text;
}

std::string widths_text(const std::set<int>& widths) {
  if (widths.count(0) != 0) return "";
  std::string text = " at ";
  for (int width : widths) {
    if (text.size() > 4) text += ',';
    text += std::to_string(width);
  }
  text += "-bit";
  return text;
}

// "pmulhw at 64,128-bit on CPU 1; pmullw at 256-bit on CPUs 0-3; SIGILL on CPU 5":
// per check, the CPUs that failed at the same widths together.
std::string failures_text(const Failures& failures) {
  std::map<std::string, std::map<int, std::set<int>>> widths_by_cpu;  // check -> CPU -> widths
  for (const auto& [check, width, cpu] : failures.wrong) widths_by_cpu[check][cpu].insert(width);
  std::vector<std::string> parts;
  for (const auto& [check, cpus] : widths_by_cpu) {
    std::map<std::set<int>, std::vector<int>> cpus_by_widths;
    for (const auto& [cpu, widths] : cpus) cpus_by_widths[widths].push_back(cpu);
    for (const auto& [widths, group] : cpus_by_widths) {
      parts.push_back(check + widths_text(widths) + " on " + cpus_text(group));
    }
  }
  std::map<std::string, std::vector<int>> cpus_by_signal;
  for (const auto& [signal, cpu] : failures.faults) cpus_by_signal[signal].push_back(cpu);
  for (const auto& [signal, cpus] : cpus_by_signal) parts.push_back(signal + " on " + cpus_text(cpus));
  std::string text;
  for (const std::string& part : parts) text += (text.empty() ? "" : "; ") + part;
  return text;
}

NodeSummary judge(const Json& report) {
  using State = NodeSummary::State;
  const bool ours = report.is_object() && report.contains("tool") && report["tool"].is_object() &&
                    report["tool"].value("name", "") == "tarvelo";
  if (!ours) {
    return {State::unreadable, "not a tarvelo report"};
  }
  const std::string status = report.value("status", "");
  const bool unfinished = status == "in_progress" || status == "interrupted";
  // Null until the run ends (in progress) or when it never started.
  const Json verdict_field = report.value("verdict", Json(nullptr));
  const std::string verdict = verdict_field.is_string() ? verdict_field.get<std::string>() : "";
  const Json exit_code = report.value("exit_code", Json(0));
  Failures failures = find_failures(report);
  if (failures.any() || verdict == "oh dear, processor is defective" || exit_code == 2) {
    std::string detail = failures.any() ? failures_text(failures) : "the verdict says defective, no CPU named";
    if (unfinished) detail += std::string(" (run ") + (status == "in_progress" ? "in progress" : "interrupted") + ")";
    return {State::defective, detail};
  }
  if (status == "in_progress") return {State::incomplete, "in progress"};
  if (status == "interrupted") return {State::incomplete, "interrupted"};
  if (status == "failed_to_start") return {State::incomplete, "failed to start"};
  if (!report.contains("verdict")) return {State::incomplete, "no verdict"};
  if (verdict != "no errors detected") return {State::unreadable, "unknown verdict"};
  if (exit_code != 0) return {State::incomplete, std::string("exit code ") + exit_code.dump()};
  if (count_of(report.at("tests_run")) == 0) return {State::incomplete, "nothing tested"};
  const size_t cpus = report.at("cpus").size();
  return {State::clean, std::to_string(cpus) + (cpus == 1 ? " CPU" : " CPUs")};
}

const char* state_name(NodeSummary::State state) {
  switch (state) {
    case NodeSummary::State::clean: return "clean";
    case NodeSummary::State::defective: return "defective";
    case NodeSummary::State::incomplete: return "incomplete";
    case NodeSummary::State::unreadable: return "unreadable";
  }
  return "unreadable";
}

bool is_report_name(const fs::path& path) { return path.extension() == ".json" && path.stem() != ""; }

// The report files under `path`, by name; false with a reason if it cannot be read.
bool list_reports(const std::string& path, std::vector<fs::path>& reports, std::string& error) {
  std::error_code code;
  if (!fs::is_directory(path, code)) {
    if (fs::exists(path, code)) {
      reports.push_back(path);
      return true;
    }
    error = "tarvelo: no report or directory of reports at '" + path + "'";
    return false;
  }
  for (fs::directory_iterator it(path, code), end; !code && it != end; it.increment(code)) {
    if (is_report_name(it->path()) && it->is_regular_file(code)) reports.push_back(it->path());
  }
  if (code) {
    error = "tarvelo: cannot read the directory '" + path + "': " + code.message();
    return false;
  }
  std::sort(reports.begin(), reports.end());
  return true;
}

NodeSummary summarize_file(const fs::path& path) {
  std::string refused;
  if (!links_may_be_followed(path.string(), &refused)) return {NodeSummary::State::unreadable, refused};
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  if (!in) return {NodeSummary::State::unreadable, "cannot be read"};
  return summarize_report_text(text.str());
}

}  // namespace

NodeSummary summarize_report_text(const std::string& text) {
  Json report = Json::parse(text, nullptr, false);
  if (report.is_discarded()) return {NodeSummary::State::unreadable, "not valid JSON (cut short?)"};
  try {
    return judge(report);
  } catch (const std::exception&) {
    return {NodeSummary::State::unreadable, "fields missing or of the wrong type"};
  }
}

int summarize_reports(const std::string& path, std::FILE* out, std::FILE* err) {
  std::vector<fs::path> reports;
  std::string error;
  if (!list_reports(path, reports, error)) {
    std::fprintf(err, "%s\n", error.c_str());
    return 1;
  }
  int counts[4] = {};
  for (const fs::path& report : reports) {
    NodeSummary summary = summarize_file(report);
    ++counts[static_cast<int>(summary.state)];
    std::string node = report.stem().string();
    std::fprintf(out, "%s: %s: %s\n", node.c_str(), state_name(summary.state), summary.detail.c_str());
  }
  using State = NodeSummary::State;
  const int clean = counts[static_cast<int>(State::clean)];
  const int defective = counts[static_cast<int>(State::defective)];
  const int not_clean = counts[static_cast<int>(State::incomplete)] + counts[static_cast<int>(State::unreadable)];
  std::fprintf(out, "%zu report%s: %d clean, %d defective, %d incomplete or unreadable\n", reports.size(),
               reports.size() == 1 ? "" : "s", clean, defective, not_clean);
  std::fflush(out);
  if (defective > 0) return 2;
  return not_clean > 0 || reports.empty() ? 1 : 0;
}

}  // namespace tarvelo
