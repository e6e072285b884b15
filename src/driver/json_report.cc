// The JSON report file: the run's settings, every CPU's counters and faults,
// and every recorded mismatch with its retest and the command that replays
// it. Keys keep the order they are written in, so the file reads top down
// like the text report.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <nlohmann/json.hpp>

#include "driver/run_report.h"
#include "driver/test_loop.h"
#include "platform/platform.h"

namespace tarvelo {
namespace {

using Json = nlohmann::ordered_json;

// A number the system does not know (-1) is null.
Json known_or_null(int value) { return value < 0 ? Json(nullptr) : Json(value); }

Json cpu_or_null(int cpu) { return cpu == kUnpinned ? Json(nullptr) : Json(cpu); }

// Four strings of four uppercase hex digits, lane 0 first.
Json lanes_json(const WordQuad& quad) {
  Json lanes = Json::array();
  for (uint16_t word : quad.lane) {
    char text[8];
    std::snprintf(text, sizeof text, "%04X", static_cast<unsigned>(word));
    lanes.push_back(text);
  }
  return lanes;
}

Json settings_json(const RunPlan& plan) {
  Json settings = Json::object();
  settings["count"] = plan.settings.count;
  settings["disp"] = plan.settings.disp;
  settings["runs"] = plan.settings.runs;
  settings["first_test"] = plan.first_sequence;
  settings["duration_s"] = plan.duration_ms < 0 ? Json(nullptr) : Json(plan.duration_ms / 1000.0);
  Json widths = Json::array();
  for (const WidthPlan& chosen : plan.widths) widths.push_back(chosen.width);
  settings["widths"] = widths;
  settings["exhaustive"] = plan.sweep();
  return settings;
}

std::string hex_word(uint16_t word) {
  char text[8];
  std::snprintf(text, sizeof text, "%04X", static_cast<unsigned>(word));
  return text;
}

Json checks_json(const Availability& availability) {
  Json checks = Json::object();
  for (CheckKind check : kAllChecks) checks[check_name(check)] = {{"available", availability.has(check)}};
  return checks;
}

Json errors_json(const Availability& availability, const ErrorCounts& counts) {
  Json errors = Json::object();
  for (CheckKind check : kAllChecks) {
    if (availability.has(check)) errors[check_name(check)] = counts.of(check);
  }
  return errors;
}

// Each chosen width's tests (or swept rows) and counters on one CPU.
Json cpu_widths_json(const CpuOutcome& outcome, const RunPlan& plan) {
  Json widths = Json::array();
  for (const WidthPlan& chosen : plan.widths) {
    const WidthOutcome& result = outcome.widths[width_index(chosen.width)];
    Json entry = Json::object();
    entry["width"] = chosen.width;
    entry["tested"] = result.tested;
    entry["tests_run"] = result.loop.tests_run;
    entry["errors"] = errors_json(chosen.availability, result.counts);
    if (plan.sweep()) {
      const SweepCoverage& coverage = outcome.sweep[width_index(chosen.width)];
      entry["first_row"] = coverage.first_row;
      entry["rows_swept"] = coverage.rows_done;
      entry["coverage"] = static_cast<double>(coverage.rows_done) / kSweepRows;
    }
    widths.push_back(entry);
  }
  return widths;
}

Json cpu_json(const CpuOutcome& outcome, const Availability& availability) {
  Json cpu = Json::object();
  cpu["cpu"] = cpu_or_null(outcome.cpu);
  CpuPlace place;  // all unknown
  if (outcome.cpu != kUnpinned) place = cpu_place(outcome.cpu);
  cpu["package"] = known_or_null(place.package);
  cpu["core"] = known_or_null(place.core);
  cpu["thread"] = known_or_null(place.thread);
  cpu["pinned"] = outcome.pinned;
  cpu["tests_run"] = outcome.loop.tests_run;
  cpu["stopped_by_duration"] = outcome.loop.deadline_reached;
  Json errors = Json::object();
  for (CheckKind check : kAllChecks) {
    if (availability.has(check)) errors[check_name(check)] = outcome.counts.of(check);
  }
  cpu["errors"] = errors;
  if (outcome.fault == 0) {
    cpu["fault"] = nullptr;
  } else {
    cpu["fault"] = {{"signal", fault_name(outcome.fault)}, {"after_tests", outcome.tests_before_fault}};
  }
  cpu["unlisted_mismatches"] = outcome.failures.dropped;
  return cpu;
}

Json retest_json(const RetestOutcome& retest, int cpu) {
  if (!retest.done) return nullptr;
  Json json = Json::object();
  json["same_cpu_reproduced"] = retest.same_cpu_reproduced;
  json["other_cpu"] = cpu_or_null(retest.other_cpu);
  json["other_cpu_reproduced"] =
      retest.other_cpu == kUnpinned ? Json(nullptr) : Json(retest.other_cpu_reproduced);
  json["verdict"] = retest_verdict(retest, cpu);
  return json;
}

Json failure_json(const MismatchRecord& record, const RetestOutcome& retest, int cpu, const std::string& program) {
  Json failure = Json::object();
  failure["cpu"] = cpu_or_null(cpu);
  failure["run"] = record.run;
  failure["test"] = record.test;
  failure["sequence"] = record.sequence;
  failure["check"] = check_name(record.check);
  failure["width"] = record.width;
  failure["quad"] = record.quad;
  Json lanes = Json::array();
  unsigned differing = differing_lanes(record);
  for (int lane = 0; lane < 4; ++lane) {
    if (differing & (1u << lane)) lanes.push_back(4 * record.quad + lane);
  }
  failure["lanes"] = lanes;
  failure["a"] = lanes_json(record.a);
  failure["b"] = lanes_json(record.b);
  failure["expected"] = lanes_json(record.expected);
  failure["got"] = lanes_json(record.got);
  failure["xor"] = lanes_json(xor_of(record.expected, record.got));
  failure["retest"] = retest_json(retest, cpu);
  failure["replay"] = replay_command(program, cpu, record.sequence, record.width);
  return failure;
}

Json sweep_failure_json(const SweepMismatch& record, const RetestOutcome& retest, int cpu, const std::string& program) {
  Json failure = Json::object();
  failure["cpu"] = cpu_or_null(cpu);
  failure["width"] = record.width;
  failure["row"] = record.row;
  failure["lane"] = record.lane;
  failure["check"] = check_name(record.check);
  failure["a"] = hex_word(record.a);
  failure["b"] = hex_word(record.b);
  failure["expected"] = hex_word(record.expected);
  failure["got"] = hex_word(record.got);
  failure["xor"] = hex_word(static_cast<uint16_t>(record.expected ^ record.got));
  failure["retest"] = retest_json(retest, cpu);
  failure["replay"] = sweep_replay_command(program, cpu, record.width, record.row);
  return failure;
}

Json widths_json(const RunPlan& plan) {
  Json widths = Json::array();
  for (const WidthPlan& chosen : plan.widths) {
    Json entry = Json::object();
    entry["width"] = chosen.width;
    entry["extension"] = width_extension(chosen.width);
    entry["checks"] = checks_json(chosen.availability);
    widths.push_back(entry);
  }
  return widths;
}

Json failure_json(const Failure& failure, int cpu, const std::string& program) {
  return failure.kind == FailureKind::random_test ? failure_json(failure.test, failure.retest, cpu, program)
                                                  : sweep_failure_json(failure.pair, failure.retest, cpu, program);
}

Json sweep_json(const RunReport& report, const Json& failures) {
  if (!report.plan->sweep()) return nullptr;
  Json sweep = Json::object();
  sweep["reference"] = sweep_reference_name(report.plan->sweep_reference);
  int width;
  uint32_t row;
  sweep["resume_from"] =
      report.outcomes != nullptr && sweep_resume_point(report, width, row)
          ? Json(std::to_string(width) + ":" + std::to_string(row))
          : Json(nullptr);
  sweep["failures"] = failures;
  return sweep;
}

Json report_json(const RunReport& report) {
  static const std::vector<std::unique_ptr<CpuOutcome>> kNoOutcomes;
  const auto& outcomes = report.outcomes != nullptr ? *report.outcomes : kNoOutcomes;
  const RunPlan& plan = *report.plan;
  const std::string program = plan.program();

  Json json = Json::object();
  json["tool"] = {{"name", "tarvelo"}, {"version", kVersion}};
  json["command_line"] = plan.command_line;
  json["processor"] = {{"model", processor_model()}};
  json["settings"] = settings_json(plan);
  json["checks"] = checks_json(plan.mmx);
  json["widths"] = widths_json(plan);
  Json cpus = Json::array();
  uint64_t tests_run = 0;
  for (const auto& outcome : outcomes) {
    Json cpu = cpu_json(*outcome, plan.mmx);
    cpu["widths"] = cpu_widths_json(*outcome, plan);
    cpus.push_back(cpu);
    tests_run += outcome->loop.tests_run;
  }
  json["cpus"] = cpus;
  json["tests_run"] = tests_run;
  json["elapsed_s"] = report.elapsed_ms / 1000.0;
  // The random tests' failures at the top, the sweep's inside its object.
  Json failures = Json::array(), sweep_failures = Json::array();
  if (report.outcomes != nullptr) {
    walk_failures(report, [&](const Failure& failure, const CpuOutcome& outcome) {
      Json& list = failure.kind == FailureKind::random_test ? failures : sweep_failures;
      list.push_back(failure_json(failure, outcome.cpu, program));
    });
  }
  json["failures"] = failures;
  json["sweep"] = sweep_json(report, sweep_failures);
  json["verdict"] = verdict_text(report.defective);
  json["exit_code"] = report.exit_code;
  return json;
}

std::string write_error(const std::string& path, int error_number) {
  return "tarvelo: cannot write the report to '" + path + "': " + std::strerror(error_number);
}

}  // namespace

bool write_json_report(const std::string& path, const RunReport& report, std::string& error) {
  // The command line and the processor's name come from outside and need not
  // be UTF-8: bytes that are not become U+FFFD, so the file always parses.
  const std::string text =
      report_json(report).dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";

  errno = 0;
  FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) {
    error = write_error(path, errno != 0 ? errno : EIO);
    return false;
  }
  // The data may reach the file only when it is flushed or closed, so every
  // step counts: a full disk often shows first at the flush.
  errno = 0;
  bool written = std::fwrite(text.data(), 1, text.size(), file) == text.size();
  if (written) written = std::fflush(file) == 0;
  int first_error = written ? 0 : (errno != 0 ? errno : EIO);
  errno = 0;
  bool closed = std::fclose(file) == 0;
  if (written && !closed) first_error = errno != 0 ? errno : EIO;
  if (!written || !closed) {
    error = write_error(path, first_error);
    return false;
  }
  return true;
}

}  // namespace tarvelo
