/*
 * Collects the results of a run into plain counters and writes them out once as a metrics file.
 * begin_metrics_file comes first, since it stores the output and the two start times from which
 * write_metrics_file later fills in the run's times; run_metrics builds the counters from the
 * report in between. The written flag in MetricsFile ties the ends together: finish_metrics_file
 * does nothing once a write or a removal has set it.
 */
#include "driver/metrics_file.h"

#include <chrono>
#include <cmath>
#include <cstdio>

#include "checks/sweep/sweep.h"
#include "platform/platform.h"

namespace tarvelo {
namespace {

double unix_time_now() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

WidthMetrics width_metrics(const WidthPlan& chosen, const CpuOutcome& outcome, bool sweep) {
  const WidthOutcome& result = outcome.widths[width_index(chosen.width)];
  WidthMetrics metrics;
  metrics.width = chosen.width;
  metrics.sweep = sweep;
  if (sweep) {
    const SweepCoverage& coverage = outcome.sweep[width_index(chosen.width)];
    metrics.tests = coverage.rows_done;
    // Cast before dividing, so that a quarter of the rows gives 0.25 and not an integer 0.
    metrics.coverage = static_cast<double>(coverage.rows_done) / kSweepRows;
  } else {
    metrics.tests = result.loop.tests_run;
  }
  for (CheckKind check : kAllChecks) {
    if (chosen.availability.has(check)) metrics.checks.push_back({check_name(check), result.counts.of(check)});
  }
  return metrics;
}

}  // namespace

bool begin_metrics_file(const std::string& path, MetricsFile& file, std::string& error) {
  if (!check_output_path(path, "metrics", file.output, error)) return false;
  file.start_time_s = unix_time_now();
  file.start_ms = ms_clock();
  return true;
}

RunMetrics run_metrics(const RunReport& report) {
  RunMetrics metrics;
  metrics.interrupted = report.status == RunStatus::interrupted;
  if (report.status == RunStatus::failed_to_start) return metrics;  // nothing was tested: no counters
  for (const WidthPlan& chosen : report.plan->widths) {
    for (CheckKind check : kAllChecks) {
      // reports decides whether the check is listed and has gives its value, so a check the
      // processor lacks can appear as unsupported while width_metrics gives it no mismatch count.
      if (chosen.availability.reports(check)) {
        metrics.support.push_back({chosen.width, check_name(check), chosen.availability.has(check)});
      }
    }
  }
  for (const auto& outcome : *report.outcomes) {
    CpuMetrics cpu;
    cpu.cpu = outcome->cpu;
    cpu.faults = outcome->fault != 0 ? 1 : 0;
    // Rounds to a tenth: 3912.37 becomes 39123.7, then 39124, then 3912.4. Without a measurement
    // the field stays unset, and metrics_text writes no series for it.
    if (outcome->clock.measured) cpu.measured_clock_mhz = std::round(outcome->clock.last.mhz() * 10.0) / 10.0;
    cpu.temperature_c = outcome->clock.last_temperature_c;
    for (const WidthPlan& chosen : report.plan->widths) {
      cpu.widths.push_back(width_metrics(chosen, *outcome, report.plan->sweep()));
    }
    metrics.cpus.push_back(cpu);
  }
  return metrics;
}

int write_metrics_file(MetricsFile& file, RunMetrics metrics, int exit_code) {
  if (!file.output.given()) return exit_code;
  // Set before the attempt, so that after a failed write finish_metrics_file does not try again
  // with empty counters.
  file.written = true;
  metrics.version = kVersion;
  metrics.start_time_s = file.start_time_s;
  metrics.end_time_s = unix_time_now();
  metrics.duration_s = static_cast<double>(ms_clock() - file.start_ms) / 1000.0;
  metrics.exit_code = exit_code;
  std::string error;
  if (write_output_file(file.output, "metrics", metrics_text(metrics), error)) return exit_code;
  std::fprintf(stderr, "%s\n", error.c_str());
  remove_metrics_file(file);
  return exit_code == 0 ? 1 : exit_code;
}

void remove_metrics_file(MetricsFile& file) {
  file.written = true;
  if (file.output.given() && file.output.replaceable()) std::remove(file.output.path.c_str());
}

int finish_metrics_file(MetricsFile& file, int exit_code) {
  if (file.written) return exit_code;
  return write_metrics_file(file, RunMetrics{}, exit_code);
}

}  // namespace tarvelo
