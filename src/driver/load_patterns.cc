#include "driver/load_patterns.h"

#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <thread>

#include "checks/catalogue/cpu_features.h"
#include "driver/cpu_run.h"
#include "driver/run_report.h"
#include "platform/platform.h"

namespace tarvelo {

void run_other_vector_work_avx2(int rounds);  // mixed_work_avx2.cc

namespace {

// How often a blocked worker looks at the stop signal: rarely enough that
// an idle CPU stays idle, often enough that a stop ends the wait at once.
constexpr auto kWakeInterval = std::chrono::milliseconds(50);

// Rounds of other work after each block of tests in `mixed`: about as long
// as a block of 64-bit tests on this kind of machine.
constexpr int kOtherWorkRounds = 64;

bool stop_requested(const RunStop* stop) { return stop != nullptr && stop->requested(); }

}  // namespace

const char* pattern_name(LoadPattern pattern) {
  switch (pattern) {
    case LoadPattern::steady: return "steady";
    case LoadPattern::alone: return "alone";
    case LoadPattern::bursty: return "bursty";
    case LoadPattern::switching: return "switching";
    case LoadPattern::mixed: return "mixed";
  }
  return "?";
}

bool parse_pattern_list(const std::string& text, std::vector<LoadPattern>& patterns) {
  patterns.clear();
  auto add = [&](LoadPattern pattern) {
    if (std::find(patterns.begin(), patterns.end(), pattern) == patterns.end()) patterns.push_back(pattern);
  };
  size_t start = 0;
  while (start <= text.size()) {
    size_t comma = text.find(',', start);
    std::string item = text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    bool found = item == "all";
    for (LoadPattern pattern : kAllPatterns) {
      if (found && item == "all") add(pattern);
      if (item == pattern_name(pattern)) {
        add(pattern);
        found = true;
      }
    }
    if (!found) return false;
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return !patterns.empty();
}

std::string pattern_list_text(const std::vector<LoadPattern>& patterns) {
  std::string text;
  for (LoadPattern pattern : patterns) {
    if (!text.empty()) text += ", ";
    text += pattern_name(pattern);
  }
  return text;
}

// The barrier ---------------------------------------------------------------

void PatternSchedule::open_pattern_locked() {
  ++opened_;
  arrived_ = 0;
  start_ms_ = ms_clock();
  deadline_ms_ = box_deadline_ms_ < 0 ? -1
                                      : start_ms_ + std::max<int64_t>(box_deadline_ms_ - start_ms_, 0) /
                                                        std::max(patterns_left_, 1);
  turn_ = next_present_locked(-1);
  changed_.notify_all();
}

int PatternSchedule::next_present_locked(int after) const {
  for (size_t position = static_cast<size_t>(after + 1); position < gone_.size(); ++position) {
    if (!gone_[position]) return static_cast<int>(position);
  }
  return static_cast<int>(gone_.size());
}

bool PatternSchedule::begin_pattern(int patterns_left, int64_t box_deadline_ms, const RunStop* stop,
                                    int64_t& start_ms, int64_t& deadline_ms) {
  std::unique_lock<std::mutex> lock(mutex_);
  patterns_left_ = patterns_left;
  box_deadline_ms_ = box_deadline_ms;
  const uint64_t waiting_for = opened_ + 1;
  if (++arrived_ >= present_) {
    open_pattern_locked();
  } else {
    while (opened_ < waiting_for) {
      if (stop_requested(stop)) {
        --arrived_;
        return false;
      }
      changed_.wait_for(lock, kWakeInterval);
    }
  }
  start_ms = start_ms_;
  deadline_ms = deadline_ms_;
  return true;
}

bool PatternSchedule::wait_turn(int position, int64_t pattern_deadline_ms, const RunStop* stop,
                                int64_t& turn_deadline_ms) {
  std::unique_lock<std::mutex> lock(mutex_);
  while (turn_ != position) {
    if (stop_requested(stop)) return false;
    changed_.wait_for(lock, kWakeInterval);
  }
  if (pattern_deadline_ms < 0) return false;
  int turns_left = 0;
  for (size_t later = static_cast<size_t>(position); later < gone_.size(); ++later) turns_left += gone_[later] ? 0 : 1;
  const int64_t now = ms_clock();
  turn_deadline_ms = now + std::max<int64_t>(pattern_deadline_ms - now, 0) / std::max(turns_left, 1);
  return true;
}

void PatternSchedule::pass_turn(int position) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (turn_ != position) return;
  turn_ = next_present_locked(position);
  changed_.notify_all();
}

bool PatternSchedule::wait_turns_done(const RunStop* stop) {
  std::unique_lock<std::mutex> lock(mutex_);
  while (static_cast<size_t>(turn_) < gone_.size()) {
    if (stop_requested(stop)) return false;
    changed_.wait_for(lock, kWakeInterval);
  }
  return true;
}

void PatternSchedule::leave(int position) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (position < 0 || static_cast<size_t>(position) >= gone_.size() || gone_[position]) return;
  gone_[position] = true;
  --present_;
  if (turn_ == position) turn_ = next_present_locked(position);
  if (present_ > 0 && arrived_ >= present_) {
    open_pattern_locked();
  } else {
    changed_.notify_all();
  }
}

// The patterns on one worker ------------------------------------------------

namespace {

// Where a CPU's worker stands in the run: its place among the plan's CPUs.
int position_of(const RunPlan& plan, int cpu) {
  auto found = std::find(plan.cpus.begin(), plan.cpus.end(), cpu);
  return found == plan.cpus.end() ? 0 : static_cast<int>(found - plan.cpus.begin());
}

// A width's place in the operand sequence, which goes on from pattern to
// pattern: no pattern tests the operands another one did.
struct WidthState {
  const WidthPlan* plan = nullptr;
  OperandGenerator generator{};
  uint64_t done = 0;
};

// The widths a worker tests, each once, in fixed storage: a processor fault
// ends the worker where it is, so nothing it tests with may be allocated.
struct WidthStates {
  WidthState items[kWidthCount];
  size_t count = 0;

  WidthState* begin() { return items; }
  WidthState* end() { return items + count; }
  size_t size() const { return count; }
  void push_back(const WidthState& width) {
    if (count < kWidthCount) items[count++] = width;
  }
};

struct PatternWorker {
  const CpuJob& job;
  const LoopControl& control;
  CpuOutcome& outcome;
  WidthStates widths;
  int64_t pattern_start_ms = 0;

  // A measurement of the clock now, at the start or end of a span (a
  // pattern, a turn) of `span_ms`, where the worker samples at all and the
  // span lasts a second or more: a measurement takes some milliseconds, and
  // a shorter span would lose too much of its testing to it (the samples
  // between blocks still come).
  void sample_clock(int64_t span_ms) {
    constexpr int64_t kShortestSampledSpanMs = 1000;
    if (outcome.sampler != nullptr && span_ms >= kShortestSampledSpanMs) sample_clock_now(*outcome.sampler);
  }

  // Tests at `width` until `deadline_ms`, at most `most` of them (0: no
  // bound but the plan's). False when a stop ended them.
  bool test(WidthState& width, int64_t deadline_ms, uint64_t most, PatternOutcome& record) {
    const RunPlan& plan = *job.plan;
    Settings settings = plan.settings;
    if (most != 0) {
      settings.count = static_cast<uint32_t>(std::min<uint64_t>(most, settings.count));
      settings.disp = settings.count;
      settings.runs = 1;
    }
    LoopControl chunk = control;
    chunk.width = width.plan->width;
    chunk.output = nullptr;
    chunk.deadline_ms = deadline_ms;
    chunk.first_sequence = plan.first_sequence + width.done;
    chunk.tests_done_before = outcome.loop.tests_run;
    WidthOutcome& result = outcome.widths[width_index(width.plan->width)];
    result.tested = true;
    const uint64_t found_before = outcome.failures.added();
    const int64_t from_ms = ms_clock();
    LoopOutcome loop = run_tests(settings, width.plan->availability, job.routines, width.generator, result.counts, chunk);
    const int64_t to_ms = ms_clock();
    if (outcome.failures.added() != found_before) renumber_failures();
    width.done += loop.tests_run;
    result.loop.tests_run += loop.tests_run;
    result.loop.deadline_reached = result.loop.deadline_reached || loop.deadline_reached;
    outcome.loop.tests_run += loop.tests_run;
    record.tests += loop.tests_run;
    if (loop.tests_run != 0) {
      record.testing_ms += to_ms - from_ms;
      if (record.tested_from_ms < 0) record.tested_from_ms = from_ms - pattern_start_ms;
      record.tested_to_ms = to_ms - pattern_start_ms;
    }
    if (loop.stopped) {
      result.loop.stopped = outcome.loop.stopped = true;
      return false;
    }
    return true;
  }

  // Each run of tests numbers its runs and tests from the start; a failure
  // is numbered as in one run of the width's tests from plan.first_sequence.
  // All records, not only the last ones: a full log makes room for a new
  // width's or check's examples in the middle.
  void renumber_failures() {
    const RunPlan& plan = *job.plan;
    const uint64_t count = std::max<uint64_t>(plan.settings.count, 1);
    for (size_t i = 0; i < outcome.failures.count && i < kMaxFailureRecords; ++i) {
      Failure& failure = outcome.failures.records[i];
      if (failure.kind != FailureKind::random_test) continue;
      const uint64_t place = failure.test.sequence - plan.first_sequence;
      failure.test.run = static_cast<uint32_t>(place / count);
      failure.test.test = static_cast<uint32_t>(place % count + 1);
    }
  }

  // The widths in turn, each an equal share of the time left to
  // `deadline_ms`, each through `run_width`.
  template <typename RunWidth>
  bool widths_in_turn(int64_t deadline_ms, RunWidth run_width) {
    int64_t left = static_cast<int64_t>(widths.size());
    for (WidthState& width : widths) {
      const int64_t now = ms_clock();
      const int64_t width_deadline = now + std::max<int64_t>(deadline_ms - now, 0) / left--;
      if (!run_width(width, width_deadline)) return false;
    }
    return true;
  }

  bool steady(int64_t deadline_ms, PatternOutcome& record) {
    return widths_in_turn(deadline_ms, [&](WidthState& width, int64_t until) { return test(width, until, 0, record); });
  }

  bool alone(int64_t deadline_ms, PatternOutcome& record) {
    PatternSchedule& schedule = *job.patterns;
    const int position = position_of(*job.plan, outcome.cpu);
    int64_t turn_deadline;
    if (!schedule.wait_turn(position, deadline_ms, job.stop, turn_deadline)) {
      outcome.loop.stopped = stop_requested(job.stop);
      return !outcome.loop.stopped;
    }
    const int64_t turn_ms = turn_deadline - ms_clock();
    sample_clock(turn_ms);  // alone now: the clock the pattern is for
    const bool going_on = steady(turn_deadline, record);
    sample_clock(turn_ms);
    schedule.pass_turn(position);
    if (!going_on) return false;
    // Idle until the last turn ends, so that the next pattern starts for all at once.
    if (!schedule.wait_turns_done(job.stop)) {
      outcome.loop.stopped = true;
      return false;
    }
    return true;
  }

  bool bursty(int64_t deadline_ms, PatternOutcome& record) {
    constexpr int64_t kPeriodMs = kBurstMs + kGapMs;
    return widths_in_turn(deadline_ms, [&](WidthState& width, int64_t until) {
      for (int64_t now = ms_clock(); now < until; now = ms_clock()) {
        const int64_t into_period = (now - pattern_start_ms) % kPeriodMs;
        if (into_period < kBurstMs) {
          ++record.events;
          if (!test(width, std::min(until, now - into_period + kBurstMs), 0, record)) return false;
        } else {
          std::this_thread::sleep_for(std::chrono::milliseconds(std::min(kPeriodMs - into_period, until - now)));
          if (stop_requested(job.stop)) {
            outcome.loop.stopped = true;
            return false;
          }
        }
      }
      return true;
    });
  }

  // One block of tests of each width in turn, until the deadline.
  bool switching(int64_t deadline_ms, PatternOutcome& record) {
    while (ms_clock() < deadline_ms) {
      for (WidthState& width : widths) {
        if (widths.size() > 1) ++record.events;
        if (!test(width, deadline_ms, kMaxBlockTests / quads_per_operand(width.plan->width), record)) return false;
      }
    }
    return true;
  }

  bool mixed(int64_t deadline_ms, PatternOutcome& record) {
    return widths_in_turn(deadline_ms, [&](WidthState& width, int64_t until) {
      const uint64_t block = kMaxBlockTests / quads_per_operand(width.plan->width);
      while (ms_clock() < until) {
        if (!test(width, until, block, record)) return false;
        run_other_vector_work(kOtherWorkRounds);
        ++record.events;
      }
      return true;
    });
  }

  bool run(LoadPattern pattern, int64_t deadline_ms, PatternOutcome& record) {
    switch (pattern) {
      case LoadPattern::steady: return steady(deadline_ms, record);
      case LoadPattern::alone: return alone(deadline_ms, record);
      case LoadPattern::bursty: return bursty(deadline_ms, record);
      case LoadPattern::switching: return switching(deadline_ms, record);
      case LoadPattern::mixed: return mixed(deadline_ms, record);
    }
    return true;
  }
};

}  // namespace

void run_patterns(const CpuJob& job, const LoopControl& control, CpuOutcome& outcome) {
  const RunPlan& plan = *job.plan;
  PatternWorker worker{job, control, outcome, {}, 0};
  for (const WidthPlan& width : plan.widths) {
    if (plan.runs(width)) {
      worker.widths.push_back(WidthState{&width, generator_before_width_test(plan.first_sequence, width.width)});
    }
  }
  int patterns_left = static_cast<int>(plan.patterns.size());
  for (LoadPattern pattern : plan.patterns) {
    int64_t start_ms, deadline_ms;
    if (!job.patterns->begin_pattern(patterns_left--, control.deadline_ms, job.stop, start_ms, deadline_ms)) {
      outcome.loop.stopped = true;
      break;
    }
    PatternOutcome& record = outcome.patterns[pattern_index(pattern)];
    record.ran = true;
    worker.pattern_start_ms = start_ms;
    // Every measurement of the pattern goes to its range, and every failure
    // names it; alone measures in its turn only.
    if (outcome.sampler != nullptr) {
      outcome.sampler->pattern = pattern_name(pattern);
      outcome.sampler->range = &record.clock;
      if (pattern != LoadPattern::alone) worker.sample_clock(deadline_ms - start_ms);
    }
    const int64_t cpu_time_before = thread_cpu_time_ms();
    const bool going_on = worker.run(pattern, deadline_ms, record);
    const int64_t cpu_time_after = thread_cpu_time_ms();
    if (pattern != LoadPattern::alone) worker.sample_clock(deadline_ms - start_ms);
    if (outcome.sampler != nullptr) outcome.sampler->range = nullptr;
    record.elapsed_ms = ms_clock() - start_ms;
    if (cpu_time_before >= 0 && cpu_time_after >= 0) record.cpu_time_ms = cpu_time_after - cpu_time_before;
    if (!going_on) break;
  }
  outcome.loop.deadline_reached = !outcome.loop.stopped && control.deadline_ms >= 0;
  outcome.counts = ErrorCounts{};
  for (const WidthOutcome& width : outcome.widths) {
    for (int k = 0; k < kCheckCount; ++k) outcome.counts.count[k] += width.counts.count[k];
  }
}

void leave_patterns(const CpuJob& job, const CpuOutcome& outcome) {
  if (job.patterns != nullptr) job.patterns->leave(position_of(*job.plan, outcome.cpu));
}

void print_pattern_summary(FILE* out, const RunReport& report) {
  const RunPlan& plan = *report.plan;
  for (LoadPattern pattern : plan.patterns) {
    int64_t elapsed_ms = 0, testing_ms = 0, cpu_time_ms = 0;
    ClockRange clock;  // over every CPU's
    uint64_t tests = 0;
    bool cpu_time_known = true, ran = false;
    double rate_sum = 0;  // tests per second while testing, summed over the CPUs that tested
    int rates = 0;
    for (const auto& outcome : *report.outcomes) {
      const PatternOutcome& record = outcome->patterns[pattern_index(pattern)];
      if (!record.ran) continue;
      ran = true;
      elapsed_ms = std::max(elapsed_ms, record.elapsed_ms);
      testing_ms += record.testing_ms;
      tests += record.tests;
      if (record.testing_ms > 0) {
        rate_sum += static_cast<double>(record.tests) * 1000.0 / static_cast<double>(record.testing_ms);
        ++rates;
      }
      cpu_time_known = cpu_time_known && record.cpu_time_ms >= 0;
      cpu_time_ms += std::max<int64_t>(record.cpu_time_ms, 0);
      if (record.clock.measured) {
        clock.record(record.clock.slowest);
        clock.record(record.clock.fastest);
      }
    }
    if (!ran) {
      std::fprintf(out, "pattern %-9s not run\n", pattern_name(pattern));
      continue;
    }
    const double seconds = static_cast<double>(elapsed_ms) / 1000.0;
    std::fprintf(out, "pattern %-9s %7.2f s %12" PRIu64 " tests, %.0f tests/s per CPU while testing", pattern_name(pattern),
                 seconds, tests, rates == 0 ? 0.0 : rate_sum / rates);
    if (elapsed_ms > 0) {
      std::fprintf(out, ", %.2f CPUs testing", static_cast<double>(testing_ms) / static_cast<double>(elapsed_ms));
      if (cpu_time_known) {
        std::fprintf(out, ", %.2f CPUs busy", static_cast<double>(cpu_time_ms) / static_cast<double>(elapsed_ms));
      }
    }
    if (clock.measured) std::fprintf(out, ", measured clock %" PRId64 "-%" PRId64 " MHz", clock.low_mhz(), clock.high_mhz());
    std::fputs("\n", out);
  }
}

void run_other_vector_work(int rounds) {
  static const bool wide = [] {
    CpuFeatures features = detect_cpu_features();
    return features.avx2 && __builtin_cpu_supports("fma");
  }();
  if (wide) {
    run_other_vector_work_avx2(rounds);
    return;
  }
  // Without AVX2 and FMA: integer multiplies, the other work a multiplier
  // of any x86 processor does.
  uint64_t value = 0x9E3779B97F4A7C15u;
  for (int i = 0; i < rounds * 8; ++i) value = value * 0xD1342543DE82EF95u + static_cast<uint64_t>(i);
  volatile uint64_t sink = value;
  (void)sink;
}

}  // namespace tarvelo
