#include "driver/retries.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <system_error>
#include <thread>

#include "checks/random/blocks.h"
#include "checks/probe/probe.h"
#include "checks/random/generator.h"
#include "checks/sweep/sweep.h"
#include "driver/cpu_run.h"
#include "driver/load_patterns.h"
#include "platform/platform.h"

namespace tarvelo {
namespace {

// Rounds of other work after each block of tests in `mixed`, as the pattern does.
constexpr int kMixedOtherWorkRounds = 64;

LoadPattern pattern_named(const char* name) {
  for (LoadPattern pattern : kAllPatterns) {
    if (std::strcmp(name, pattern_name(pattern)) == 0) return pattern;
  }
  return LoadPattern::steady;
}

// Whether `failure` shows again when executed on this thread now.
bool executes_wrongly(const Failure& failure, const CpuJob& job) {
  if (failure.kind == FailureKind::random_test) {
    const MismatchRecord& test = failure.test;
    return test_mismatches(test.sequence, test.check, job.routines, test.width, test.quad, test.period);
  }
  const SweepMismatch& pair = failure.pair;
  return sweep_pair_mismatches(pair.width, pair.row, pair.b, pair.lane, pair.check, *job.sweep_kernels);
}

// The work around the attempts: blocks of random tests as the run did them
// (their results are screened as the run's were, and dropped: they are the
// load, not the test), at the failure's width or, for `switching`, at each
// tested width in turn; for `mixed` other vector work after each block.
// Each width's operands go on from after the last failure of it, so the
// work does not execute a failure again and its count stays its own.
struct RetryLoad {
  const CpuJob& job;
  LoadPattern pattern;
  std::unique_ptr<TestBlock> block = std::make_unique<TestBlock>();
  OperandGenerator generators[kWidthCount] = {};
  std::vector<int> widths;  // the tested ones, for switching
  size_t next_width = 0;
  uint64_t load_blocks = 0;

  RetryLoad(const CpuJob& run_job, LoadPattern load, const FailureLog& log) : job(run_job), pattern(load) {
    for (const WidthPlan& width : job.plan->widths) {
      if (width.availability.any()) widths.push_back(width.width);
    }
    SequencePlace after[kWidthCount];
    bool found[kWidthCount] = {};
    for (size_t i = 0; i < log.count; ++i) {
      const Failure& failure = log.records[i];
      if (failure.kind != FailureKind::random_test) continue;
      const int index = width_index(failure.test.width);
      const SequencePlace place = place_after({failure.test.period, failure.test.sequence}, 1, failure.test.width);
      if (!found[index] || place.period > after[index].period ||
          (place.period == after[index].period && place.sequence > after[index].sequence)) {
        after[index] = place;
        found[index] = true;
      }
    }
    for (int width : kWidths) {
      const int index = width_index(width);
      const SequencePlace start = found[index] ? after[index] : SequencePlace{job.plan->first_period, job.plan->first_sequence};
      generators[index] = generator_at(start, width);
    }
  }

  void block_of(int width) {
    const WidthPlan* plan = job.plan->find_width(width);
    if (plan == nullptr || !plan->availability.any()) return;
    const size_t quads = kMaxBlockTests / quads_per_operand(width) * quads_per_operand(width);
    block->width = width;
    // (The load's edge lanes take the block's count as their place: any
    // place serves, so long as the blocks differ.)
    fill_block(job.routines, generators[width_index(width)], *block, quads, plan->availability, 0, ++load_blocks);
    job.routines.kernels->run(*block, quads, plan->availability);
    MismatchCounts dropped = {};
    job.routines.count_mismatches(*block, quads, plan->availability, dropped);
    empty_mmx_state();
  }

  // Before an attempt at a failure of `width`.
  void before_attempt(int width) {
    if (pattern == LoadPattern::switching && !widths.empty()) {
      block_of(widths[next_width]);
      next_width = (next_width + 1) % widths.size();
      return;
    }
    block_of(width);
    if (pattern == LoadPattern::mixed) run_other_vector_work(kMixedOtherWorkRounds);
  }
};

// Runs `call` under the fault guard, which empties the MMX state after it.
// False after a fault (or without a guard): the call ended there, and
// `*fault` says which (kFaultGuardUnavailable: it never ran).
template <class Call>
bool guarded(Call& call, int* fault = nullptr) {
  int caught = 0;
  const bool ran = run_kernels_guarded([](void* context) { (*static_cast<Call*>(context))(); }, &call, &caught);
  if (fault != nullptr) *fault = caught;
  return ran;
}

// One CPU's retries of one pattern's failures: round robin over them,
// attempt after attempt, until each had `retries` or the deadline came.
// Under the fault guard, as the run's tests: a fault ends them where they
// are (the attempts made are counted), and what they use is allocated
// before, since a fault leaves the guarded call without unwinding it.
void retry_failures(const RetryOrder& order, LoadPattern pattern, const CpuJob& job, int retries,
                    int64_t deadline_ms) {
  FailureLog& log = order.outcome->failures;
  std::vector<Failure*> failures;
  for (size_t i = 0; i < log.count; ++i) {
    if (pattern_named(retry_pattern(log.records[i])) == pattern) failures.push_back(&log.records[i]);
  }
  if (failures.empty()) return;
  RetryLoad load(job, pattern, log);
  if (pattern == LoadPattern::mixed) run_other_vector_work(0);  // its set-up, once, outside the guard
  const int64_t start_ms = ms_clock();
  auto attempts = [&] {
    constexpr int64_t kPeriodMs = kBurstMs + kGapMs;
    for (int attempt = 0; attempt < retries; ++attempt) {
      for (Failure* failure : failures) {
        int64_t now = ms_clock();
        if (now >= deadline_ms) return;
        if (pattern == LoadPattern::bursty) {
          // The attempts and their work in bursts, idle in the gaps, as the pattern ran.
          const int64_t into_period = (now - start_ms) % kPeriodMs;
          if (into_period >= kBurstMs) {
            std::this_thread::sleep_for(std::chrono::milliseconds(std::min(kPeriodMs - into_period, deadline_ms - now)));
            if (ms_clock() >= deadline_ms) return;
          }
        }
        load.before_attempt(failure->width());
        const bool wrong = executes_wrongly(*failure, job);
        RetestOutcome& retest = failure->retest;
        if (order.other) {
          ++retest.other_cpu_attempts;
          if (wrong) ++retest.other_cpu_reproductions;
          retest.other_cpu_reproduced = retest.other_cpu_reproductions > 0;
        } else {
          ++retest.attempts;
          if (wrong) ++retest.same_cpu_reproductions;
          retest.same_cpu_reproduced = retest.same_cpu_reproductions > 0;
        }
      }
    }
  };
  int fault = 0;
  if (guarded(attempts, &fault) || fault == kFaultGuardUnavailable) return;
  // A fault in the retries is the CPU's answer too: every failure whose
  // retries it ended says so.
  for (Failure* failure : failures) (order.other ? failure->retest.other_cpu_fault : failure->retest.same_cpu_fault) = fault;
}

bool has_pattern(const CpuOutcome& outcome, LoadPattern pattern) {
  for (size_t i = 0; i < outcome.failures.count; ++i) {
    if (pattern_named(retry_pattern(outcome.failures.records[i])) == pattern) return true;
  }
  return false;
}

// The patterns an order retries on one thread: all but alone, or alone only.
std::vector<LoadPattern> patterns_of(const CpuOutcome& outcome, bool alone) {
  std::vector<LoadPattern> patterns;
  for (LoadPattern pattern : kAllPatterns) {
    if ((pattern == LoadPattern::alone) == alone && has_pattern(outcome, pattern)) patterns.push_back(pattern);
  }
  return patterns;
}

// Retries `patterns` of the order's failures in turn on this thread, each an
// equal share of the time left to `deadline_ms`.
void retry_patterns(const RetryOrder& order, const std::vector<LoadPattern>& patterns, const CpuJob& job, int retries,
                    int64_t deadline_ms) {
  int64_t left = static_cast<int64_t>(patterns.size());
  for (LoadPattern pattern : patterns) {
    const int64_t now = ms_clock();
    retry_failures(order, pattern, job, retries, now + std::max<int64_t>(deadline_ms - now, 0) / left--);
  }
}

// The time left to `deadline_ms` shared among `shares` parts: the end of the next.
int64_t share_of(int64_t deadline_ms, int64_t shares) {
  const int64_t now = ms_clock();
  return now + std::max<int64_t>(deadline_ms - now, 0) / std::max<int64_t>(shares, 1);
}

// Runs `body` on a thread bound to `cpu` (unbound for kUnpinned); it is
// started and returned, or null when the system would not give it. A
// binding that fails runs nothing.
template <class Body>
std::unique_ptr<std::thread> start_on(int cpu, Body body) {
  try {
    return std::make_unique<std::thread>([cpu, body] {
      if (cpu != kUnpinned && !pin_current_thread(cpu)) return;
      body();
    });
  } catch (const std::system_error&) {
    return nullptr;
  }
}

// Whether any of `chosen` retries failures of a pattern that kept every
// CPU busy.
bool busy_patterns_among(const std::vector<RetryOrder>& orders, const std::vector<size_t>& chosen) {
  for (size_t i : chosen) {
    for (LoadPattern pattern : {LoadPattern::steady, LoadPattern::switching, LoadPattern::mixed}) {
      if (has_pattern(*orders[i].outcome, pattern)) return true;
    }
  }
  return false;
}

// On a thread bound to `cpu`: blocks of tests at the first tested width, as
// the run's, until `retrying` ends; `ready` counts it in after the first
// (or at once when it cannot work there).
void keep_busy(int cpu, const CpuJob& job, const std::atomic<bool>& retrying, std::atomic<int>& ready) {
  const FailureLog none{};
  RetryLoad load(job, LoadPattern::steady, none);
  bool works = pin_current_thread(cpu) && !load.widths.empty();
  const int width = works ? load.widths.front() : 64;
  auto first_block = [&] { load.block_of(width); };
  if (works) works = guarded(first_block);
  ++ready;
  auto blocks = [&] {
    while (retrying.load()) load.block_of(width);
  };
  if (works) guarded(blocks);  // a fault ends them, as it ended the run's tests
}

}  // namespace

const char* retry_pattern(const Failure& failure) {
  return failure.conditions.known && failure.conditions.pattern != nullptr && failure.conditions.pattern[0] != '\0'
             ? failure.conditions.pattern
             : kSteadyPattern;
}

void run_retries(const std::vector<RetryOrder>& orders, const CpuJob& job, int retries, std::vector<bool>& given) {
  given.assign(orders.size(), true);
  const int64_t deadline_ms = ms_clock() + kRetryTimeBoundMs;
  // Alone: one CPU at a time, the others idle; each an equal share of the
  // time left among those to come and, if there are any, the rest together.
  std::vector<size_t> alone, together;
  for (size_t i = 0; i < orders.size(); ++i) {
    if (!patterns_of(*orders[i].outcome, true).empty()) alone.push_back(i);
    if (!patterns_of(*orders[i].outcome, false).empty()) together.push_back(i);
  }
  int64_t shares_left = static_cast<int64_t>(alone.size()) + (together.empty() ? 0 : 1);
  for (size_t i : alone) {
    const int64_t until = share_of(deadline_ms, shares_left--);
    const RetryOrder& order = orders[i];
    auto thread = start_on(order.cpu, [&order, &job, retries, until] {
      retry_patterns(order, {LoadPattern::alone}, job, retries, until);
    });
    if (thread == nullptr) {
      given[i] = false;
      continue;
    }
    thread->join();
  }
  // The rest at once, one thread on each CPU, so that the CPUs that failed
  // are busy together as in the run; orders for one CPU go in turn.
  std::vector<std::vector<size_t>> by_cpu;
  for (size_t i : together) {
    auto same = std::find_if(by_cpu.begin(), by_cpu.end(),
                             [&](const std::vector<size_t>& group) { return orders[group.front()].cpu == orders[i].cpu; });
    if (same == by_cpu.end()) {
      by_cpu.push_back({i});
    } else {
      same->push_back(i);
    }
  }
  // Steady, switching and mixed ran with every chosen CPU busy: the tested
  // CPUs that retry nothing run blocks of tests meanwhile (bursty's and
  // alone's idle ones stay idle).
  std::atomic<bool> retrying{true};
  std::atomic<int> crew_ready{0};
  std::vector<std::unique_ptr<std::thread>> crew;
  if (busy_patterns_among(orders, together)) {
    for (int cpu : job.plan->cpus) {
      const bool retries_here = std::any_of(by_cpu.begin(), by_cpu.end(), [&](const std::vector<size_t>& group) {
        return orders[group.front()].cpu == cpu;
      });
      if (cpu == kUnpinned || retries_here) continue;
      try {
        crew.push_back(std::make_unique<std::thread>([cpu, &job, &retrying, &crew_ready] {
          keep_busy(cpu, job, retrying, crew_ready);
        }));
      } catch (const std::system_error&) {
        // A CPU that stays idle: the retries go on all the same.
      }
    }
  }
  // Each of the crew is at work before the first attempt.
  while (crew_ready.load() < static_cast<int>(crew.size())) std::this_thread::yield();
  std::vector<std::unique_ptr<std::thread>> threads;
  for (const std::vector<size_t>& group : by_cpu) {
    auto thread = start_on(orders[group.front()].cpu, [&orders, &group, &job, retries, deadline_ms] {
      int64_t left = static_cast<int64_t>(group.size());
      for (size_t i : group) {
        retry_patterns(orders[i], patterns_of(*orders[i].outcome, false), job, retries, share_of(deadline_ms, left--));
      }
    });
    if (thread == nullptr) {
      for (size_t i : group) given[i] = false;
    }
    threads.push_back(std::move(thread));
  }
  for (auto& thread : threads) {
    if (thread != nullptr) thread->join();
  }
  retrying.store(false);
  for (auto& thread : crew) {
    if (thread != nullptr) thread->join();
  }
}

}  // namespace tarvelo
