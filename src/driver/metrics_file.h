// The metrics file of a run with options (--metrics=FILE): the run's result
// in the Prometheus text format for node_exporter's textfile collector.
// The path is checked before any test, and the file is written once at the
// end of the run, whichever way it ended, so that a collector never goes on
// serving an older run's file as the latest.
#pragma once

#include <cstdint>
#include <string>

#include "driver/metrics_text.h"
#include "driver/report_file.h"
#include "driver/run_report.h"

namespace tarvelo {

struct MetricsFile {
  OutputFile output;  // no path: the run writes no metrics
  double start_time_s = 0.0;  // Unix time at which the run began
  int64_t start_ms = 0;       // ms_clock() then: the duration does not follow changes of the system time
  bool written = false;       // written (or tried): the run's end has nothing left to do
};

// Checks that `path` can take the metrics file and notes the run's start.
// False with one line in `error` (the system's reason) when it cannot.
bool begin_metrics_file(const std::string& path, MetricsFile& file, std::string& error);

// What a run that tested reports: per CPU, each chosen width's tests (rows
// in a sweep, with their coverage) and mismatches of every available check,
// the CPU's faults, and whether the run was interrupted.
RunMetrics run_metrics(const RunReport& report);

// Writes `metrics` with the run's times, the version and `exit_code`,
// atomically (a reader sees the old file or the new one, never part of one)
// or directly to a FIFO or device. Returns the exit code the run ends with:
// `exit_code`, or 1 instead of 0 when the file could not be written (after
// one line on standard error; a regular file is then removed, so that no
// older run's file goes on standing there). Does nothing without a path.
int write_metrics_file(MetricsFile& file, RunMetrics metrics, int exit_code);

// Removes a regular metrics file without allocating memory, for an end
// that has none left: a collector then serves no result rather than an
// older one. Nothing is written after it.
void remove_metrics_file(MetricsFile& file);

// For a run that ended before it wrote its metrics (it could not start its
// tests): the file with the exit code and no counters.
int finish_metrics_file(MetricsFile& file, int exit_code);

}  // namespace tarvelo
