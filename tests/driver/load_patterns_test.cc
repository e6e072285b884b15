#include "driver/load_patterns.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "driver/cpu_run.h"
#include "platform/platform.h"

namespace tarvelo {
namespace {

TEST(PatternList, ReadsNamesInOrderOnceEach) {
  using P = LoadPattern;
  const struct {
    const char* text;
    bool valid;
    std::vector<LoadPattern> patterns;
  } cases[] = {
      {"steady", true, {P::steady}},
      {"alone,steady", true, {P::alone, P::steady}},
      {"bursty,bursty,mixed", true, {P::bursty, P::mixed}},
      {"all", true, {P::steady, P::alone, P::bursty, P::switching, P::mixed}},
      {"mixed,all", true, {P::mixed, P::steady, P::alone, P::bursty, P::switching}},
      {"", false, {}},
      {"steady,", false, {}},
      {",alone", false, {}},
      {"Steady", false, {}},
      {"idle", false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    std::vector<LoadPattern> patterns;
    ASSERT_EQ(parse_pattern_list(c.text, patterns), c.valid);
    if (c.valid) {
      EXPECT_EQ(patterns, c.patterns);
    }
  }
}

int64_t process_cpu_time_ms() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  auto ms = [](const timeval& time) { return int64_t{time.tv_sec} * 1000 + time.tv_usec / 1000; };
  return ms(usage.ru_utime) + ms(usage.ru_stime);
}

// A time-boxed run of `patterns` on `cpus` at `widths`, as the tool plans
// one, with the CPU time the whole process used while it ran.
struct PatternRun {
  RunPlan plan;
  CpuJob job;
  std::unique_ptr<PatternSchedule> schedule;
  std::vector<std::unique_ptr<CpuOutcome>> outcomes;
  int64_t elapsed_ms = 0;
  int64_t cpu_time_ms = 0;

  PatternRun(std::vector<int> cpus, std::vector<LoadPattern> patterns, int64_t duration_ms,
             const BlockRoutines& routines = best_block_routines(), std::vector<int> widths = {64}) {
    plan.mode = RunMode::random;
    plan.settings = Settings{UINT32_MAX, UINT32_MAX, UINT32_MAX};
    plan.time_box = true;
    plan.duration_ms = duration_ms;
    plan.patterns = patterns;
    plan.cpus = cpus;
    plan.widths.clear();
    for (int width : widths) {
      WidthPlan chosen;
      chosen.width = width;
      chosen.availability.selected = classic_checks();
      chosen.availability.available = classic_checks();
      plan.widths.push_back(chosen);
    }
    schedule = std::make_unique<PatternSchedule>(static_cast<int>(cpus.size()));
    job.plan = &plan;
    job.routines = routines;
    job.patterns = schedule.get();
  }

  void run() {
    std::string error;
    const int64_t cpu_before = process_cpu_time_ms();
    auto running = std::async(std::launch::async, [&] {
      return run_on_cpus(plan.cpus, job, ProgressWatcher{}, outcomes, elapsed_ms, error);
    });
    // Only against a hang: the run is never expected to take this long.
    if (running.wait_for(std::chrono::minutes(5)) != std::future_status::ready) {
      std::fprintf(stderr, "a run of patterns did not end\n");
      std::abort();
    }
    ASSERT_TRUE(running.get()) << error;
    cpu_time_ms = process_cpu_time_ms() - cpu_before;
  }
};

// Up to `most` usable CPUs, in ascending order, from a place chosen by the
// test's name: the tests run side by side under ctest, and all pinned to the
// first CPUs they would starve each other's turns.
std::vector<int> some_cpus(size_t most) {
  std::vector<int> usable = usable_cpus();
  if (usable.size() <= most) return usable;
  const std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
  const size_t from = std::hash<std::string>{}(name) % usable.size();
  std::vector<int> cpus;
  for (size_t i = 0; i < most; ++i) cpus.push_back(usable[(from + i) % usable.size()]);
  std::sort(cpus.begin(), cpus.end());
  return cpus;
}

TEST(Patterns, AloneTestsOneCpuAtATimeWhileTheOthersUseNoProcessorTime) {
  std::vector<int> cpus = some_cpus(4);
  if (cpus.size() < 2) GTEST_SKIP() << "needs two CPUs";
  PatternRun run(cpus, {LoadPattern::alone}, 1200);
  run.run();
  std::vector<std::pair<int64_t, int64_t>> turns;  // when each CPU tested
  for (const auto& outcome : run.outcomes) {
    SCOPED_TRACE("CPU " + std::to_string(outcome->cpu));
    const PatternOutcome& alone = outcome->patterns[pattern_index(LoadPattern::alone)];
    ASSERT_TRUE(alone.ran);
    EXPECT_GT(alone.tests, 0u);
    ASSERT_GE(alone.tested_from_ms, 0);
    turns.emplace_back(alone.tested_from_ms, alone.tested_to_ms);
    // The thread's own processor time: its turn, not the pattern.
    ASSERT_GE(alone.cpu_time_ms, 0);
    EXPECT_LE(alone.cpu_time_ms, alone.testing_ms + 100);
    EXPECT_LT(alone.testing_ms, alone.elapsed_ms * 3 / 4);
  }
  std::sort(turns.begin(), turns.end());
  for (size_t i = 1; i < turns.size(); ++i) {
    EXPECT_LE(turns[i - 1].second, turns[i].first) << "turns " << i - 1 << " and " << i << " overlap";
  }
  // The system's count for the whole process: about one CPU busy, not all.
  EXPECT_LT(run.cpu_time_ms, run.elapsed_ms * 3 / 2 + 100)
      << "the process used " << run.cpu_time_ms << " ms of processor time in " << run.elapsed_ms << " ms";
}

TEST(Patterns, BurstyLeavesIdleGapsOnEveryCpu) {
  std::vector<int> cpus = some_cpus(4);
  PatternRun run(cpus, {LoadPattern::bursty}, 1000);
  run.run();
  int64_t testing_ms = 0;
  for (const auto& outcome : run.outcomes) {
    SCOPED_TRACE("CPU " + std::to_string(outcome->cpu));
    const PatternOutcome& bursty = outcome->patterns[pattern_index(LoadPattern::bursty)];
    ASSERT_TRUE(bursty.ran);
    EXPECT_GT(bursty.tests, 0u);
    // A burst every kBurstMs + kGapMs: about 50 in a second, tests half the
    // time. A loaded host stretches the gaps' sleeps and the bursts' last
    // blocks, so a tenth of them is the floor.
    EXPECT_GE(bursty.events, 5u);
    EXPECT_LE(bursty.events, 1000 / (kBurstMs + kGapMs) + 1);
    // The gaps, by the processor time the worker took (the wall time in
    // blocks of tests grows with a loaded host's preemptions, this does not).
    ASSERT_GE(bursty.cpu_time_ms, 0);
    EXPECT_LT(bursty.cpu_time_ms, bursty.elapsed_ms * 3 / 4);
    testing_ms += bursty.testing_ms;
  }
  const int64_t all_busy_ms = run.elapsed_ms * static_cast<int64_t>(cpus.size());
  EXPECT_LT(run.cpu_time_ms, all_busy_ms * 3 / 4 + 100);
  EXPECT_GT(testing_ms, 0);
}

TEST(Patterns, ThePatternsShareTheTimeBoxInOrder) {
  const std::vector<LoadPattern> patterns = {LoadPattern::mixed, LoadPattern::steady, LoadPattern::alone,
                                             LoadPattern::bursty, LoadPattern::switching};
  const int64_t box_ms = 1500, share_ms = box_ms / 5;
  PatternRun run(some_cpus(3), patterns, box_ms, best_block_routines(), {64, 128});
  run.run();
  EXPECT_GE(run.elapsed_ms, box_ms);
  EXPECT_LT(run.elapsed_ms, box_ms + 500);
  for (const auto& outcome : run.outcomes) {
    SCOPED_TRACE("CPU " + std::to_string(outcome->cpu));
    uint64_t pattern_tests = 0;
    for (LoadPattern pattern : patterns) {
      SCOPED_TRACE(pattern_name(pattern));
      const PatternOutcome& record = outcome->patterns[pattern_index(pattern)];
      ASSERT_TRUE(record.ran);
      EXPECT_GT(record.tests, 0u);
      EXPECT_GE(record.elapsed_ms, share_ms / 2);
      EXPECT_LE(record.elapsed_ms, share_ms * 2);
      pattern_tests += record.tests;
    }
    EXPECT_EQ(pattern_tests, outcome->loop.tests_run);
    EXPECT_EQ(outcome->tests_done.read(), outcome->loop.tests_run);
    EXPECT_EQ(outcome->widths[width_index(64)].loop.tests_run + outcome->widths[width_index(128)].loop.tests_run,
              outcome->loop.tests_run);
    EXPECT_GT(outcome->patterns[pattern_index(LoadPattern::switching)].events, 0u);
    EXPECT_GT(outcome->patterns[pattern_index(LoadPattern::mixed)].events, 0u);
    EXPECT_TRUE(outcome->loop.deadline_reached);
    EXPECT_FALSE(outcome->defective());
  }
}

// A processor whose PMULHW gets lane 0 wrong for one quad of A in 16, at
// every width, from ms_clock() time `from_ms` on: often enough that the
// shortest turn of a sanitizer build on a loaded host still meets it.
struct WrongPmulhwFrom final : BlockKernels {
  int64_t from_ms;
  explicit WrongPmulhwFrom(int64_t wrong_from_ms) : from_ms(wrong_from_ms) {}
  static bool hits(const WordQuad& a) { return (a.lane[0] & 0xF) == 0x4; }
  void run(TestBlock& block, size_t n, const Availability& availability) const override {
    run_kernels_on_block(block, n, availability);
    if (!availability.has(CheckKind::pmulhw) || ms_clock() < from_ms) return;
    for (size_t i = 0; i < n; ++i) {
      if (hits(block.a[i])) block.result[index_of(CheckKind::pmulhw)][i].lane[0] ^= 0x0001;
    }
  }
};

// Every pattern goes on along each width's operand sequence: a failure's
// number replays its operands, is numbered as in one run of the width's
// tests, and no operands are tested twice, nor again by a later pattern; a
// failure names the pattern whose tests found it.
TEST(Patterns, FailuresUnderEveryPatternReplayFromTheirNumbers) {
  using P = LoadPattern;
  const struct {
    std::vector<LoadPattern> patterns;
    std::vector<int> widths;
    int64_t box_ms;
    int64_t wrong_after_ms;  // into the run: from then on the defect shows
  } cases[] = {
      {{P::steady}, {64, 256}, 400, 0},    {{P::alone}, {64, 256}, 400, 0},
      {{P::bursty}, {64, 256}, 400, 0},    {{P::switching}, {64, 256}, 400, 0},
      {{P::mixed}, {64, 256}, 400, 0},
      // One width, the defect showing from the second pattern's time on:
      // its failures lie beyond the first pattern's tests (those of a first
      // pattern that overran its time, within them).
      {{P::steady, P::bursty}, {64}, 800, 500},
      {{P::switching, P::mixed}, {64}, 800, 500},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(pattern_list_text(c.patterns));
    WrongPmulhwFrom kernels(ms_clock() + c.wrong_after_ms);
    BlockRoutines routines = best_block_routines();
    routines.kernels = &kernels;
    PatternRun run(some_cpus(2), c.patterns, c.box_ms, routines, c.widths);
    run.plan.first_sequence = 1000;
    run.run();
    for (const auto& outcome : run.outcomes) {
      SCOPED_TRACE("CPU " + std::to_string(outcome->cpu));
      const uint64_t first_pattern_tests = outcome->patterns[pattern_index(c.patterns[0])].tests;
      ASSERT_GT(outcome->failures.count, 0u) << "no failure to check in " << outcome->loop.tests_run << " tests";
      std::set<std::tuple<int, uint64_t, int>> seen;
      for (size_t i = 0; i < outcome->failures.count; ++i) {
        const Failure& failure = outcome->failures.records[i];
        const MismatchRecord& record = failure.test;
        SCOPED_TRACE("width " + std::to_string(record.width) + " test " + std::to_string(record.sequence));
        EXPECT_TRUE(WrongPmulhwFrom::hits(record.a));
        EXPECT_TRUE(test_mismatches(record.sequence, record.check, routines, record.width, record.quad));
        EXPECT_EQ(record.run, 0u);
        EXPECT_EQ(uint64_t{record.test}, record.sequence - run.plan.first_sequence + 1);
        EXPECT_TRUE(seen.emplace(record.width, record.sequence, record.quad).second) << "tested twice";
        ASSERT_TRUE(failure.conditions.known);
        if (c.patterns.size() == 1) {
          EXPECT_STREQ(failure.conditions.pattern, pattern_name(c.patterns[0]));
        } else if (std::string(failure.conditions.pattern) == pattern_name(c.patterns[0])) {
          EXPECT_LT(record.sequence - run.plan.first_sequence, first_pattern_tests);
        } else {
          EXPECT_STREQ(failure.conditions.pattern, pattern_name(c.patterns[1]));
          EXPECT_GE(record.sequence - run.plan.first_sequence, first_pattern_tests);
        }
      }
      uint64_t by_width = 0;
      for (int width : c.widths) by_width += outcome->widths[width_index(width)].counts.of(CheckKind::pmulhw);
      EXPECT_EQ(outcome->counts.of(CheckKind::pmulhw), by_width);
    }
  }
}

// A processor that faults on CPU `cpu` in its first block.
struct FaultingOn final : BlockKernels {
  int cpu;
  explicit FaultingOn(int faulting_cpu) : cpu(faulting_cpu) {}
  void run(TestBlock& block, size_t n, const Availability& availability) const override {
    if (current_cpu() == cpu) asm volatile("ud2");
    run_kernels_on_block(block, n, availability);
  }
};

TEST(Patterns, AFaultingCpuDoesNotHoldUpTheOthers) {
  std::vector<int> cpus = some_cpus(3);
  if (cpus.size() < 2) GTEST_SKIP() << "needs two CPUs";
  FaultingOn kernels(cpus[0]);
  BlockRoutines routines = best_block_routines();
  routines.kernels = &kernels;
  PatternRun run(cpus, {LoadPattern::steady, LoadPattern::alone, LoadPattern::bursty}, 900, routines);
  run.run();
  EXPECT_NE(run.outcomes[0]->fault, 0);
  for (size_t i = 1; i < run.outcomes.size(); ++i) {
    const CpuOutcome& outcome = *run.outcomes[i];
    SCOPED_TRACE("CPU " + std::to_string(outcome.cpu));
    EXPECT_EQ(outcome.fault, 0);
    for (LoadPattern pattern : {LoadPattern::alone, LoadPattern::bursty}) {
      EXPECT_GT(outcome.patterns[pattern_index(pattern)].tests, 0u) << pattern_name(pattern);
    }
  }
}

}  // namespace
}  // namespace tarvelo
