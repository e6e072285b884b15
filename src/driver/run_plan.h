// The plan of a run: everything the command line and the probes decided,
// built and checked once before any test, then handed whole to the workers
// and to the reports. Nothing downstream reads the options again, and every
// figure derived from them (which widths run, how many rows a width sweeps,
// how much work a CPU has) is computed here.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "checks/catalogue/checks.h"
#include "checks/sweep/sweep.h"
#include "driver/options.h"
#include "driver/load_patterns.h"
#include "driver/report_file.h"
#include "driver/retries.h"
#include "driver/settings.h"
#include "driver/wide_count.h"

namespace tarvelo {

inline constexpr int kUnpinned = -1;

enum class RunMode {
  classic,  // no option: the console mode as it always was
  random,   // random tests with failure records
  sweep,    // the exhaustive sweep
};

// One chosen vector width.
struct WidthPlan {
  int width = 64;
  Availability availability;  // what the probe found at this width
  // In a sweep: rows first_row ... first_row + rows - 1; rows is 0 for a
  // width before the one the sweep resumes at.
  uint32_t first_row = 0;
  uint32_t rows = 0;
};

struct RunPlan {
  RunMode mode = RunMode::classic;
  Settings settings;
  uint64_t first_sequence = 1;  // --from: the first test's place in the operand sequence
  int64_t duration_ms = -1;     // -1: no time limit
  bool time_box = false;        // --duration without a count: the time alone ends the tests
  Availability mmx;             // the width-64 probe, made in every mode
  CheckFlags not_swept{};       // a sweep's checks that --checks named but the sweep does not take
  std::vector<WidthPlan> widths{WidthPlan{}};  // the chosen widths, ascending
  SweepReference sweep_reference = SweepReference::scalar;

  // The CPUs to run on, one worker each (kUnpinned: a worker bound to none).
  // Empty: the tests run on the main thread.
  std::vector<int> cpus;
  bool quiet = false;
  bool wait = true;
  OutputFile report;  // --report, checked; report.given() is false without it
  std::vector<std::string> command_line;  // argv as given, argv[0] first
  std::vector<LoadPattern> patterns;      // --pattern, in order; empty: the steady run as always

  bool sweep() const { return mode == RunMode::sweep; }
  // Whether width `plan` has anything to run.
  bool runs(const WidthPlan& plan) const { return plan.availability.any() && (!sweep() || plan.rows != 0); }
  bool runs_anything() const;
  // The plan of `width`, or nullptr when it was not chosen.
  const WidthPlan* find_width(int width) const;
  // What all CPUs together have to do: tests, or rows in a sweep. More than
  // 64 bits hold for `0 0 0` on several widths or CPUs.
  WideCount total_work() const;
  // The program name for replay commands.
  std::string program() const { return command_line.empty() ? std::string("tarvelo") : command_line[0]; }

  uint64_t first_period = 0;  // --from=P:N: the period of first_sequence
  int retries = kDefaultRetries;  // --retries: each failure's attempts on each CPU tried
  OutputFile plot;            // --plot, checked; plot.given() is false without it
};

// Problems that stop a run with options before any test: false with one line
// in `error`. Fills plan.cpus (the listed or all usable CPUs).
bool check_options(const Options& options, RunPlan& plan, std::string& error);

// The plan of a run with options, once check_options passed and the widths
// were probed: `availability` by width_index, for the chosen widths.
void complete_plan(const Options& options, const Availability availability[kWidthCount], RunPlan& plan);

}  // namespace tarvelo
