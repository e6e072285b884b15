// A run's result in the Prometheus text exposition format, for
// node_exporter's textfile collector. The collector drops a whole file for
// one malformed line or a sample with a timestamp, and hides a metric whose
// HELP differs between files, so the text is one file's worth, every metric
// has fixed HELP and TYPE lines, and no sample has a timestamp.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tarvelo {

struct CheckMetrics {
  std::string check;  // as the check is named in every text
  uint64_t mismatches = 0;
};

// Whether the processor executes a selected check at a width: a check it
// lacks has no mismatch counter there, and this says why.
struct SupportMetrics {
  int width = 64;
  std::string check;
  bool supported = true;
};

struct WidthMetrics {
  int width = 64;
  uint64_t tests = 0;     // tests finished; in a sweep, rows swept
  bool sweep = false;     // the exhaustive sweep: `coverage` applies
  double coverage = 0.0;  // the fraction of all operand pairs swept
  std::vector<CheckMetrics> checks;  // the checks tested at this width
};

struct CpuMetrics {
  int cpu = -1;  // -1: a worker not bound to any CPU (label cpu="unbound")
  uint64_t faults = 0;
  std::vector<WidthMetrics> widths;
  std::optional<double> measured_clock_mhz;  // the worker's last measurement; none if it never ran
  std::optional<double> temperature_c;       // read with it; none where the system gives none
};

struct RunMetrics {
  std::string version;
  double start_time_s = 0.0;  // Unix time
  double end_time_s = 0.0;
  double duration_s = 0.0;
  int exit_code = 0;
  bool interrupted = false;
  std::vector<SupportMetrics> support;  // each selected check at each chosen width
  std::vector<CpuMetrics> cpus;
};

// The whole file's text: HELP and TYPE for every metric (also one without
// samples), samples without timestamps, lines ending in "\n".
std::string metrics_text(const RunMetrics& run);

}  // namespace tarvelo
