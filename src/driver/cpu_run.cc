#include "driver/cpu_run.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

#include "checks/probe/probe.h"
#include "driver/options.h"
#include "driver/retries.h"
#include "platform/platform.h"

namespace tarvelo {
namespace {

struct GuardedTests {
  const CpuJob* job;
  LoopControl* control;
  CpuOutcome* outcome;
};

// Each width in turn. The time box is shared: each width gets an equal part
// of the time still left when it starts, so a width that ends early leaves
// its rest to those after it and every width is tested.
void run_tests_in_guard(void* context) {
  GuardedTests& call = *static_cast<GuardedTests*>(context);
  const CpuJob& job = *call.job;
  const RunPlan& plan = *job.plan;
  CpuOutcome& outcome = *call.outcome;
  if (!plan.patterns.empty() && job.patterns != nullptr) {
    run_patterns(job, *call.control, outcome);
    return;
  }
  const int64_t deadline_ms = call.control->deadline_ms;
  int64_t widths_left = std::count_if(plan.widths.begin(), plan.widths.end(),
                                      [&](const WidthPlan& width) { return plan.runs(width); });
  for (const WidthPlan& width : plan.widths) {
    if (!plan.runs(width)) continue;
    WidthOutcome& result = outcome.widths[width_index(width.width)];
    result.tested = true;
    call.control->width = width.width;
    call.control->tests_done_before = outcome.loop.tests_run;
    if (deadline_ms >= 0) {
      int64_t now = ms_clock();
      call.control->deadline_ms = now + std::max<int64_t>(deadline_ms - now, 0) / widths_left;
    }
    --widths_left;
    OperandGenerator generator = generator_at({plan.first_period, plan.first_sequence}, width.width);
    result.loop =
        run_tests(plan.settings, width.availability, job.routines, generator, result.counts, *call.control);
    outcome.loop.tests_run += result.loop.tests_run;
    for (int k = 0; k < kCheckCount; ++k) outcome.counts.count[k] += result.counts.count[k];
    outcome.loop.deadline_reached = outcome.loop.deadline_reached || result.loop.deadline_reached;
    if (result.loop.stopped) {
      outcome.loop.stopped = true;
      break;
    }
  }
}

// The sweep: each width's rows in turn, until the deadline or a stop. The
// time box is not shared out here: the widths go in order, so that where an
// unfinished sweep goes on stays one point.
void sweep_in_guard(void* context) {
  GuardedTests& call = *static_cast<GuardedTests*>(context);
  const CpuJob& job = *call.job;
  const RunPlan& plan = *job.plan;
  CpuOutcome& outcome = *call.outcome;
  for (const WidthPlan& width : plan.widths) {
    if (!plan.runs(width)) continue;
    SweepCoverage& coverage = outcome.sweep[width_index(width.width)];
    WidthOutcome& result = outcome.widths[width_index(width.width)];
    coverage.swept = result.tested = true;
    coverage.first_row = width.first_row;
    const uint32_t end_row = width.first_row + width.rows;  // at most kSweepRows
    for (uint32_t row = coverage.first_row; row < end_row; ++row) {
      bool out_of_time = call.control->deadline_ms >= 0 && ms_clock() >= call.control->deadline_ms;
      bool stopped = job.stop != nullptr && job.stop->requested();
      if (out_of_time || stopped) {
        outcome.loop.deadline_reached = out_of_time;
        outcome.loop.stopped = stopped;
        return;
      }
      uint64_t before[kCheckCount];
      for (int k = 0; k < kCheckCount; ++k) before[k] = outcome.failures.mismatches[k];
      sweep_row(width.width, row, width.availability, *job.sweep_kernels, plan.sweep_reference, outcome.failures);
      uint64_t found_in_row = 0;
      for (int k = 0; k < kCheckCount; ++k) {
        uint64_t found = outcome.failures.mismatches[k] - before[k];
        result.counts.count[k] += found;
        outcome.counts.count[k] += found;
        found_in_row += found;
      }
      ++coverage.rows_done;
      ++result.loop.tests_run;
      ++outcome.loop.tests_run;
      outcome.tests_done.publish(outcome.loop.tests_run);
      if (found_in_row != 0) outcome.mismatches_found.add(found_in_row);
      if (call.control->between_blocks != nullptr) call.control->between_blocks(call.control->between_blocks_context);
    }
  }
}

bool contains(const std::vector<int>& cpus, int cpu) {
  return std::find(cpus.begin(), cpus.end(), cpu) != cpus.end();
}

// Start and abort signals from the main thread to the workers.
enum class Go : int { wait = 0, test = 1, abort = 2 };

// A mutex and a condition variable, not std::atomic wait/notify: GCC 12's
// libstdc++ loses wake-ups of those where the system has no futex (MinGW-w64),
// and the workers would then never start.
struct WorkerStart {
  std::mutex mutex;
  std::condition_variable changed;
  int bound = 0;  // workers that have tried to bind
  Go go = Go::wait;
  int64_t deadline_ms = -1;  // set together with `go`
};

void worker(const CpuJob& job, CpuOutcome& outcome, WorkerStart& start) {
  outcome.pinned = outcome.cpu != kUnpinned && pin_current_thread(outcome.cpu);
  outcome.cpu_at_start = current_cpu();
  std::unique_lock<std::mutex> lock(start.mutex);
  ++start.bound;
  start.changed.notify_all();
  start.changed.wait(lock, [&] { return start.go != Go::wait; });
  const Go go = start.go;
  const int64_t deadline_ms = start.deadline_ms;
  lock.unlock();
  if (go == Go::test) {
    LoopControl control;
    control.deadline_ms = deadline_ms;
    control.output = job.output;
    run_guarded_tests(job, control, outcome);
    outcome.cpu_at_end = current_cpu();
  }
  outcome.finished.store(true);
}

// The CPU to retest a mismatch of `cpu` on: the next tested one, else any
// other usable one; kUnpinned if there is none. A worker bound to no CPU
// (`cpu` kUnpinned) is retested on the usable CPU after the one it was last
// seen on (`last_seen`), else the first other one.
int other_cpu_for(int cpu, int last_seen, const std::vector<int>& tested) {
  if (cpu == kUnpinned) {
    if (last_seen < 0) return kUnpinned;  // where it ran is not known: no CPU is surely another
    const std::vector<int> usable = usable_cpus();
    auto next = std::upper_bound(usable.begin(), usable.end(), last_seen);
    if (next != usable.end()) return *next;
    return !usable.empty() && usable.front() != last_seen ? usable.front() : kUnpinned;
  }
  auto next = std::upper_bound(tested.begin(), tested.end(), cpu);
  if (next != tested.end()) return *next;
  if (tested.front() != cpu) return tested.front();
  for (int candidate : usable_cpus()) {
    if (candidate != cpu) return candidate;
  }
  return kUnpinned;
}

// The tests under the fault guard, which record a fault that stops them.
void run_tests_under_guard(const CpuJob& job, LoopControl& control, CpuOutcome& outcome) {
  control.first_sequence = job.plan->first_sequence;
  control.first_period = job.plan->first_period;
  control.new_periods = true;
  control.stop = job.stop;
  control.log = &outcome.failures;
  control.tests_done = &outcome.tests_done;
  control.mismatches_found = &outcome.mismatches_found;
  GuardedTests call{&job, &control, &outcome};
  int fault = 0;
  if (run_kernels_guarded(job.plan->sweep() ? sweep_in_guard : run_tests_in_guard, &call, &fault)) return;
  if (fault == kFaultGuardUnavailable) {
    outcome.guard_unavailable = true;
    return;
  }
  outcome.fault = fault;
  outcome.tests_before_fault = outcome.tests_done.read();
  if (job.plan->sweep()) return;  // the sweep keeps its totals row by row
  // The width that faulted never reached the totals: count it in.
  outcome.loop.tests_run = outcome.tests_before_fault;
  outcome.counts = ErrorCounts{};
  for (const WidthOutcome& width : outcome.widths) {
    for (int k = 0; k < kCheckCount; ++k) outcome.counts.count[k] += width.counts.count[k];
  }
}

}  // namespace

void run_guarded_tests(const CpuJob& job, LoopControl control, CpuOutcome& outcome) {
  ClockSampler sampler;
  sampler.clock = &outcome.clock;
  sampler.log = &outcome.failures;
  sampler.cpu = outcome.pinned ? outcome.cpu : kUnpinned;
  sampler.pattern = job.load_pattern;
  start_clock_sampling(sampler);
  control.between_blocks = sample_between_blocks;
  control.between_blocks_context = &sampler;
  outcome.sampler = &sampler;
  run_tests_under_guard(job, control, outcome);
  const int64_t fault_ms = outcome.fault != 0 ? ms_clock() - sampler.start_ms : -1;
  outcome.sampler = nullptr;
  finish_clock_sampling(sampler);  // the guard left the MMX state empty
  outcome.first_failure_ms = first_failure_ms(outcome.failures, fault_ms);
  leave_patterns(job, outcome);
  // Where the tests ended, which a retest of a worker bound to no CPU needs.
  outcome.cpu_at_end = current_cpu();
}

std::vector<int> usable_cpus() {
  std::vector<int> online = online_cpus(), usable;
  for (int cpu : allowed_cpus()) {
    if (contains(online, cpu)) usable.push_back(cpu);
  }
  return usable;
}

bool check_cpus(const std::vector<int>& cpus, std::string& error) {
  std::vector<int> online = online_cpus();
  std::vector<int> allowed = allowed_cpus();
  for (int cpu : cpus) {
    if (!contains(online, cpu)) {
      error = "tarvelo: CPU " + std::to_string(cpu) + " is not online (online: " + format_cpu_list(online) + ")";
      return false;
    }
    if (!contains(allowed, cpu)) {
      error = "tarvelo: CPU " + std::to_string(cpu) + " is outside the CPUs this process may use (" +
              format_cpu_list(allowed) + ")";
      return false;
    }
  }
  return true;
}

bool run_on_cpus(const std::vector<int>& cpus, const CpuJob& job, const ProgressWatcher& watcher,
                 std::vector<std::unique_ptr<CpuOutcome>>& outcomes, int64_t& elapsed_ms, std::string& error) {
  outcomes.clear();
  error.clear();
  for (int cpu : cpus) {
    outcomes.push_back(std::make_unique<CpuOutcome>());
    outcomes.back()->cpu = cpu;
    if (job.plan->sweep() && job.plan->plot.given()) {
      outcomes.back()->planes = planes_for_sweep(*job.plan);
      mark_sweep_pairs(outcomes.back()->failures, *outcomes.back()->planes);
    }
  }
  WorkerStart start;
  std::vector<std::thread> threads;
  // A thread the system will not give (too many processes, no memory for
  // its stack) means the run cannot start: the workers that exist test
  // nothing.
  try {
    for (auto& outcome : outcomes) threads.emplace_back(worker, std::cref(job), std::ref(*outcome), std::ref(start));
  } catch (const std::system_error& failure) {
    error = std::string("tarvelo: cannot start a worker thread for each CPU: ") + failure.code().message();
  }

  // Nothing is tested until every worker is bound where it belongs.
  {
    std::unique_lock<std::mutex> lock(start.mutex);
    start.changed.wait(lock, [&] { return start.bound == static_cast<int>(threads.size()); });
  }
  for (const auto& outcome : outcomes) {
    if (error.empty() && outcome->cpu != kUnpinned && !outcome->pinned) {
      error = "tarvelo: cannot bind a thread to CPU " + std::to_string(outcome->cpu);
      break;
    }
  }
  int64_t start_ms = ms_clock();
  {
    std::lock_guard<std::mutex> lock(start.mutex);
    start.deadline_ms = job.plan->duration_ms >= 0 ? start_ms + job.plan->duration_ms : -1;
    start.go = error.empty() ? Go::test : Go::abort;
  }
  start.changed.notify_all();

  if (error.empty() && watcher.report != nullptr) {
    auto all_finished = [&] {
      for (const auto& outcome : outcomes) {
        if (!outcome->finished.load()) return false;
      }
      return true;
    };
    int64_t next_report_ms = start_ms + watcher.interval_ms;
    while (!all_finished()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      int64_t now = ms_clock();
      if (now < next_report_ms) continue;
      watcher.report(outcomes, now - start_ms, false);
      next_report_ms = now + watcher.interval_ms;
    }
  }
  for (std::thread& thread : threads) thread.join();
  elapsed_ms = ms_clock() - start_ms;
  if (error.empty() && watcher.report != nullptr) watcher.report(outcomes, elapsed_ms, true);
  return error.empty();
}

void retest_mismatches(std::vector<std::unique_ptr<CpuOutcome>>& outcomes, const CpuJob& job) {
  std::vector<int> tested;
  for (const auto& outcome : outcomes) {
    if (outcome->cpu != kUnpinned) tested.push_back(outcome->cpu);
  }
  std::sort(tested.begin(), tested.end());
  std::vector<RetryOrder> own;
  std::vector<int> others;
  for (auto& outcome : outcomes) {
    if (outcome->failures.count == 0) continue;
    const int other = other_cpu_for(outcome->cpu, outcome->cpu_at_end, tested);
    for (size_t i = 0; i < outcome->failures.count; ++i) {
      RetestOutcome& retest = outcome->failures.records[i].retest;
      retest = RetestOutcome{};
      retest.done = true;
      retest.other_cpu = other;
    }
    own.push_back({outcome->cpu, outcome.get(), false});
    others.push_back(other);
  }
  const int retries = job.plan->retries;
  std::vector<bool> given;
  run_retries(own, job, retries, given);
  // Where its own CPU could not retry, nothing was retested; elsewhere the
  // other CPU tries as often.
  std::vector<RetryOrder> elsewhere;
  for (size_t i = 0; i < own.size(); ++i) {
    FailureLog& log = own[i].outcome->failures;
    if (!given[i]) {
      for (size_t k = 0; k < log.count; ++k) log.records[k].retest = RetestOutcome{};
    } else if (others[i] != kUnpinned) {
      elsewhere.push_back({others[i], own[i].outcome, true});
    }
  }
  run_retries(elsewhere, job, retries, given);
  for (size_t i = 0; i < elsewhere.size(); ++i) {
    FailureLog& log = elsewhere[i].outcome->failures;
    for (size_t k = 0; k < log.count; ++k) {
      RetestOutcome& retest = log.records[k].retest;
      if (given[i] && (retest.other_cpu_attempts != 0 || retest.other_cpu_fault != 0)) continue;
      retest.other_cpu = kUnpinned;
      retest.other_cpu_reproduced = false;
      retest.other_cpu_attempts = retest.other_cpu_reproductions = 0;
    }
  }
  // A failure that no attempt reached on its own CPU (the thread could not
  // be bound there, or the time ran out first) was not retested, whatever
  // the other CPU did: "not reproduced" would claim what nobody saw.
  for (const RetryOrder& order : own) {
    FailureLog& log = order.outcome->failures;
    for (size_t k = 0; k < log.count; ++k) {
      RetestOutcome& retest = log.records[k].retest;
      if (retest.done && retest.attempts == 0 && retest.same_cpu_fault == 0) retest = RetestOutcome{};
    }
  }
}

bool test_mismatches(uint64_t sequence, CheckKind check, const BlockRoutines& routines, int width, int quad,
                     uint64_t period) {
  TestBlock block;
  block.width = width;
  const size_t quads = quads_per_operand(width);
  OperandGenerator generator = generator_at({period, sequence}, width);
  const Availability only = only_check(check);
  fill_block(plain_block_routines(), generator, block, quads, only, period, sequence);
  run_kernels_alone(routines, block, quads, only);
  return !quads_equal(block.result[index_of(check)][quad], model_result(block, check, static_cast<size_t>(quad)));
}

}  // namespace tarvelo
