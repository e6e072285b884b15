// Testing on chosen logical CPUs: one worker thread pinned to each, all on
// the same operand sequence, each with its own counters and mismatch log,
// sharing nothing while the tests run. Afterwards every recorded mismatch is
// tested again on its own CPU and on another one.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "checks/random/blocks.h"
#include "checks/catalogue/checks.h"
#include "checks/catalogue/failures.h"
#include "checks/sweep/sweep.h"
#include "driver/clock_sampling.h"
#include "driver/load_patterns.h"
#include "driver/run_plan.h"
#include "driver/run_stop.h"
#include "driver/settings.h"
#include "driver/sweep_plane.h"
#include "driver/test_loop.h"

namespace tarvelo {

static_assert(RetestOutcome{}.other_cpu == kUnpinned, "a retest without another CPU names none");

// One vector width's share of a CPU's run.
struct WidthOutcome {
  bool tested = false;
  ErrorCounts counts;
  LoopOutcome loop;
};

// The rows of one width that a CPU's sweep covered: first_row up to, not
// including, first_row + rows_done.
struct SweepCoverage {
  bool swept = false;
  uint32_t first_row = 0;
  uint32_t rows_done = 0;
};

// One CPU's share of a run. Aligned so that no two workers' counters share
// a cache line. `counts` and `loop` add up all widths; in a sweep `counts`
// holds the wrong lane results and loop.tests_run the rows swept.
struct alignas(64) CpuOutcome {
  int cpu = kUnpinned;      // the CPU the worker was bound to; kUnpinned: not bound
  bool pinned = false;      // the binding took effect
  int cpu_at_start = -1;    // where the worker found itself before the first test
  int cpu_at_end = -1;      // and after the last
  ErrorCounts counts;
  LoopOutcome loop;
  WidthOutcome widths[kWidthCount];  // by width_index
  int fault = 0;                  // the processor fault that stopped the worker; 0: none
  uint64_t tests_before_fault = 0;  // tests finished before the block that faulted
  FailureLog failures;               // the random tests' or the sweep's, each with its retest
  SweepCoverage sweep[kWidthCount];  // by width_index
  bool guard_unavailable = false;    // the fault guard could not be installed: nothing ran
  SharedCounter tests_done;        // read by the progress monitor
  SharedCounter mismatches_found;  // likewise
  std::atomic<bool> finished{false};
  MeasuredClock clock;  // the core's clock as the worker measured it
  ClockSampler* sampler = nullptr;  // the worker's, while it tests: load patterns measure through it
  PatternOutcome patterns[kPatternCount];  // by pattern_index; none ran without --pattern
  // Ms from the worker's start to its first failure (a recorded mismatch,
  // as stamped, or the fault that stopped it); -1: none.
  int64_t first_failure_ms = -1;
  std::unique_ptr<SweepPlanes> planes;     // a sweep with --plot: every failing pair's cell

  bool defective() const { return counts.any() || fault != 0; }
};

// What every worker runs: the plan's widths in turn, through these
// routines (the processor's own, or a defective processor in a test).
struct CpuJob {
  const RunPlan* plan = nullptr;
  BlockRoutines routines;
  const SweepKernels* sweep_kernels = &processor_sweep_kernels();
  StatusOutput* output = nullptr;                  // run headers and status lines of a one-CPU run
  const RunStop* stop = nullptr;                   // a stop signal or lost output: finish the block and stop
  const char* load_pattern = kSteadyPattern;        // named in every failure's conditions
  PatternSchedule* patterns = nullptr;  // with plan->patterns: what the workers share to run them together
};

// Called on the main thread about every `interval_ms` while the workers
// run, and once more when all have finished; none when `report` is empty.
struct ProgressWatcher {
  int64_t interval_ms = 1000;
  std::function<void(const std::vector<std::unique_ptr<CpuOutcome>>& outcomes, int64_t elapsed_ms, bool finished)>
      report;
};

// Runs the job's tests (or its sweep) on the calling thread under a fault
// guard, into `outcome`: a fault stops them and is recorded. `control` says
// where to print and the deadline (its other fields are set here). Empties
// the MMX state at the end. When the guard cannot be installed nothing runs
// and outcome.guard_unavailable says so.
void run_guarded_tests(const CpuJob& job, LoopControl control, CpuOutcome& outcome);

// The CPUs that are online and that this process may use, ascending.
std::vector<int> usable_cpus();

// Checks that every CPU in `cpus` can be tested. False with one line in
// `error` naming the first CPU that is offline or outside the CPUs this
// process may use.
bool check_cpus(const std::vector<int>& cpus, std::string& error);

// Runs `job` on every CPU of `cpus` at once, one pinned worker thread each
// (a worker for kUnpinned is not bound), the tests of each under a fault
// guard. The workers start testing only once all of them are bound; if any
// binding fails, none tests and the result is false with `error` naming the
// CPU. The outcomes come in the order of `cpus`, either way, and the wall
// time from the first test to the last in `elapsed_ms`.
bool run_on_cpus(const std::vector<int>& cpus, const CpuJob& job, const ProgressWatcher& watcher,
                 std::vector<std::unique_ptr<CpuOutcome>>& outcomes, int64_t& elapsed_ms, std::string& error);

// Runs every recorded mismatch again, plan->retries times on its own CPU and
// as often on another (the next tested CPU, or else another usable one),
// under the load pattern it failed in (see run_retries), filling the
// retests. A worker bound to no CPU runs it again unbound, and then on the
// usable CPU after the one where its tests ended (outcome.cpu_at_end).
void retest_mismatches(std::vector<std::unique_ptr<CpuOutcome>>& outcomes, const CpuJob& job);

// Whether quad `quad` of test `sequence` of period `period` at `width`
// mismatches on `check` when executed on this thread now, through `routines`
// (whose kernels a test may replace).
bool test_mismatches(uint64_t sequence, CheckKind check, const BlockRoutines& routines, int width = 64,
                     int quad = 0, uint64_t period = 0);

}  // namespace tarvelo
