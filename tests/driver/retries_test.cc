// The retries of recorded failures: how often each reproduces on its own CPU
// and on another, under every load pattern, and each CPU's time to its
// first failure.
#include "driver/retries.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "driver/cpu_run.h"
#include "driver/load_patterns.h"
#include "driver/run_report.h"
#include "platform/platform.h"
#include "invalid_opcode_fault.h"

namespace tarvelo {
namespace {

struct Operands {
  WordQuad a, b;
};

Operands operands_of_test(uint64_t sequence) {
  OperandGenerator generator = generator_before_test(sequence);
  Operands test;
  fill_quad(generator, test.a);
  fill_quad(generator, test.b);
  return test;
}

// When a processor gets the one test it is defective in wrong: `n` counts
// the executions of that test on the CPU it runs on, from 1.
enum class Showing { on_one_cpu, every_time, every_third_time, first_time_only };

bool shows(Showing showing, int n, int cpu, int defective_cpu) {
  switch (showing) {
    case Showing::on_one_cpu: return cpu == defective_cpu;
    case Showing::every_time: return true;
    case Showing::every_third_time: return (n - 1) % 3 == 0;
    case Showing::first_time_only: return n == 1;
  }
  return false;
}

// A processor whose PMULLW gets lane 0 of one test (its operands `at`)
// wrong as `showing` says, counting that test's executions CPU by CPU.
struct CountedDefect final : BlockKernels {
  Operands at;
  Showing showing;
  int defective_cpu;
  mutable std::array<std::atomic<int>, 4096> executions{};
  mutable std::array<std::atomic<int>, 4096> calls{};  // blocks run, CPU by CPU
  std::atomic<bool> faulting{false};  // then the defective CPU faults in every block of more than one test

  CountedDefect(const Operands& operands, Showing when, int cpu) : at(operands), showing(when), defective_cpu(cpu) {}
  void run(TestBlock& block, size_t n, const Availability& availability) const override {
    run_kernels_on_block(block, n, availability);
    ++calls[static_cast<size_t>(current_cpu()) % calls.size()];
    if (faulting.load() && current_cpu() == defective_cpu && n > 1) asm volatile("ud2");
    for (size_t i = 0; i < n; ++i) {
      if (!quads_equal(block.a[i], at.a) || !quads_equal(block.b[i], at.b)) continue;
      const int cpu = current_cpu();
      const int count = ++executions[static_cast<size_t>(cpu) % executions.size()];
      if (shows(showing, count, cpu, defective_cpu)) block.result[index_of(CheckKind::pmullw)][i].lane[0] ^= 0x0100;
    }
  }
};

struct PlannedJob {
  RunPlan plan;
  CpuJob job;

  PlannedJob(uint32_t count, const BlockKernels& kernels, int retries) {
    plan.mode = RunMode::random;
    plan.settings = {count, count, 1};
    plan.retries = retries;
    job.plan = &plan;
    job.routines = best_block_routines();
    job.routines.kernels = &kernels;
  }
  PlannedJob(const PlannedJob&) = delete;
};

std::vector<std::unique_ptr<CpuOutcome>> run(const std::vector<int>& cpus, const CpuJob& job) {
  int64_t elapsed_ms = -1;
  std::string error;
  std::vector<std::unique_ptr<CpuOutcome>> outcomes;
  EXPECT_TRUE(run_on_cpus(cpus, job, ProgressWatcher{}, outcomes, elapsed_ms, error)) << error;
  return outcomes;
}

// Each defect, under each pattern the failure could have been found in,
// reproduces exactly as often as it shows: the work around the attempts
// never executes the failing test itself, and every attempt is counted.
TEST(Retries, CountTheReproductionsOnEachCpuUnderEveryPattern) {
  const std::vector<int> usable = usable_cpus();
  if (usable.size() < 2) GTEST_SKIP() << "needs two usable CPUs";
  const std::vector<int> cpus = {usable[0], usable[1]};
  constexpr int kRetries = 20;
  constexpr uint64_t kTarget = 777;
  struct Case {
    Showing showing;
    const char* name;
    bool both_cpus_record;  // in the run itself
    int same_cpu, other_cpu;  // reproductions of kRetries
  };
  // Every third execution: the run's is the first, its own CPU's retries are
  // executions 2 to 21 (4, 7, ..., 19 wrong), the other CPU's 22 to 41 (22, ..., 40).
  const Case cases[] = {
      {Showing::on_one_cpu, "on one CPU", false, kRetries, 0},
      {Showing::every_time, "every time", true, kRetries, kRetries},
      {Showing::every_third_time, "every third time", true, 6, 7},
      {Showing::first_time_only, "a transient", true, 0, 0},
  };
  for (const Case& c : cases) {
    for (LoadPattern pattern : kAllPatterns) {
      SCOPED_TRACE(std::string(c.name) + " under " + pattern_name(pattern));
      const CountedDefect defect(operands_of_test(kTarget), c.showing, cpus[1]);
      PlannedJob job(2000, defect, kRetries);
      auto outcomes = run(cpus, job.job);
      ASSERT_EQ(outcomes.size(), 2u);
      for (auto& outcome : outcomes) {
        ASSERT_EQ(outcome->failures.count, c.both_cpus_record || outcome->cpu == cpus[1] ? 1u : 0u) << outcome->cpu;
        if (outcome->failures.count == 1) outcome->failures.records[0].conditions.pattern = pattern_name(pattern);
      }
      retest_mismatches(outcomes, job.job);
      for (const auto& outcome : outcomes) {
        if (outcome->failures.count == 0) continue;
        SCOPED_TRACE("CPU " + std::to_string(outcome->cpu));
        const Failure& failure = outcome->failures.records[0];
        EXPECT_EQ(failure.test.sequence, kTarget);
        const RetestOutcome& retest = failure.retest;
        EXPECT_TRUE(retest.done);
        EXPECT_EQ(retest.other_cpu, outcome->cpu == cpus[0] ? cpus[1] : cpus[0]);
        EXPECT_EQ(retest.attempts, kRetries);
        EXPECT_EQ(retest.other_cpu_attempts, kRetries);
        EXPECT_EQ(retest.same_cpu_reproductions, c.same_cpu);
        EXPECT_EQ(retest.other_cpu_reproductions, c.other_cpu);
        EXPECT_EQ(retest.same_cpu_reproduced, c.same_cpu > 0);
        EXPECT_EQ(retest.other_cpu_reproduced, c.other_cpu > 0);
        EXPECT_STREQ(retry_pattern(failure), pattern_name(pattern));
      }
    }
  }
}

// While one CPU's failure is retried, the tested CPU with nothing to retry
// is busy with tests under the patterns that kept all CPUs busy, and idle
// under alone and bursty: there it runs only the other CPU's attempts, each
// a block of work and the attempt itself.
TEST(Retries, TestedCpusWithoutFailuresAreBusyOnlyWhereThePatternWas) {
  const std::vector<int> usable = usable_cpus();
  if (usable.size() < 2) GTEST_SKIP() << "needs two usable CPUs";
  const std::vector<int> cpus = {usable[0], usable[1]};
  constexpr int kRetries = 20;
  for (LoadPattern pattern : kAllPatterns) {
    SCOPED_TRACE(pattern_name(pattern));
    const CountedDefect defect(operands_of_test(777), Showing::on_one_cpu, cpus[1]);
    PlannedJob job(2000, defect, kRetries);
    job.plan.cpus = cpus;
    auto outcomes = run(cpus, job.job);
    ASSERT_EQ(outcomes[1]->failures.count, 1u);
    outcomes[1]->failures.records[0].conditions.pattern = pattern_name(pattern);
    for (auto& calls : defect.calls) calls.store(0);
    retest_mismatches(outcomes, job.job);
    EXPECT_EQ(outcomes[1]->failures.records[0].retest.other_cpu_attempts, kRetries);
    const int blocks_on_the_other = defect.calls[static_cast<size_t>(cpus[0])].load();
    if (pattern == LoadPattern::alone || pattern == LoadPattern::bursty) {
      EXPECT_EQ(blocks_on_the_other, 2 * kRetries);
    } else {
      EXPECT_GT(blocks_on_the_other, 2 * kRetries);
    }
  }
}

// A processor fault in the retries ends them on that CPU, as in the run,
// instead of ending the tool: here the work before the first attempt faults
// on the defective CPU, which so makes none, while the other CPU makes all.
TEST(Retries, AFaultEndsTheRetriesOnItsCpuOnly) {
  const std::vector<int> usable = usable_cpus();
  if (usable.size() < 2) GTEST_SKIP() << "needs two usable CPUs";
  const std::vector<int> cpus = {usable[0], usable[1]};
  constexpr int kRetries = 20;
  for (LoadPattern pattern : {LoadPattern::steady, LoadPattern::alone}) {
    SCOPED_TRACE(pattern_name(pattern));
    CountedDefect defect(operands_of_test(777), Showing::on_one_cpu, cpus[1]);
    PlannedJob job(2000, defect, kRetries);
    job.plan.cpus = cpus;
    auto outcomes = run(cpus, job.job);
    ASSERT_EQ(outcomes[1]->failures.count, 1u);
    outcomes[1]->failures.records[0].conditions.pattern = pattern_name(pattern);
    defect.faulting.store(true);
    retest_mismatches(outcomes, job.job);
    const RetestOutcome& retest = outcomes[1]->failures.records[0].retest;
    EXPECT_TRUE(retest.done);
    EXPECT_EQ(retest.attempts, 0);
    EXPECT_EQ(retest.same_cpu_fault, testing::invalid_opcode_fault()) << "the fault is the retries' answer";
    EXPECT_EQ(retest.other_cpu, cpus[0]);
    EXPECT_EQ(retest.other_cpu_attempts, kRetries);
    EXPECT_EQ(retest.other_cpu_reproductions, 0);
    EXPECT_EQ(retest.other_cpu_fault, 0);
    EXPECT_EQ(retest_verdict(retest, cpus[1]).rfind("a processor fault", 0), 0u) << retest_verdict(retest, cpus[1]);
  }
}

// A failure whose own CPU made no attempt (its thread could not be bound
// there) was not retested: it must not read "not reproduced".
TEST(Retries, NoAttemptOnItsOwnCpuIsNoRetest) {
  const std::vector<int> usable = usable_cpus();
  if (usable.size() < 2) GTEST_SKIP() << "needs two usable CPUs";
  const std::vector<int> cpus = {usable[0], usable[1]};
  const CountedDefect defect(operands_of_test(777), Showing::every_time, cpus[1]);
  PlannedJob job(2000, defect, 20);
  job.plan.cpus = cpus;
  auto outcomes = run(cpus, job.job);
  ASSERT_EQ(outcomes[1]->failures.count, 1u);
  outcomes[1]->cpu = usable.back() + 100000;  // a CPU this process cannot be bound to
  retest_mismatches(outcomes, job.job);
  EXPECT_FALSE(outcomes[1]->failures.records[0].retest.done);
  EXPECT_TRUE(outcomes[0]->failures.records[0].retest.done) << "the other CPU's failure was retried as always";
}

// A processor that goes wrong (or faults) from its `from`-th test on, on
// CPU `cpu` only, noting when it first did and when it was first used.
struct LateDefect final : BlockKernels {
  uint64_t from;
  int cpu;
  bool fault;
  mutable std::atomic<uint64_t> tests{0};
  mutable std::atomic<int64_t> first_call_ms{-1}, first_wrong_ms{-1};

  LateDefect(uint64_t first_wrong_test, int defective_cpu, bool faults)
      : from(first_wrong_test), cpu(defective_cpu), fault(faults) {}
  void run(TestBlock& block, size_t n, const Availability& availability) const override {
    run_kernels_on_block(block, n, availability);
    if (current_cpu() != cpu) return;
    int64_t unset = -1;
    first_call_ms.compare_exchange_strong(unset, ms_clock());
    const uint64_t before = tests.fetch_add(n);
    if (before + n < from) return;
    unset = -1;
    first_wrong_ms.compare_exchange_strong(unset, ms_clock());
    if (fault) asm volatile("ud2");
    for (size_t i = 0; i < n; ++i) {
      if (before + i + 1 >= from) block.result[index_of(CheckKind::pmulhw)][i].lane[1] ^= 0x0100;
    }
  }
};

// The time to the first failure counts from the worker's start to the
// failure (a mismatch, or a fault), not from the defect's first test or the
// run's end; a CPU that never failed has none.
TEST(Retries, TimeToTheFirstFailureOfEachCpu) {
  const std::vector<int> usable = usable_cpus();
  if (usable.size() < 2) GTEST_SKIP() << "needs two usable CPUs";
  const std::vector<int> cpus = {usable[0], usable[1]};
  for (bool fault : {false, true}) {
    SCOPED_TRACE(fault ? "a fault" : "a mismatch");
    constexpr uint64_t kFrom = 2'000'000;
    const LateDefect defect(kFrom, cpus[1], fault);
    PlannedJob job(kFrom + 1000, defect, 1);
    const int64_t before_ms = ms_clock();
    auto outcomes = run(cpus, job.job);
    const int64_t after_ms = ms_clock();
    ASSERT_EQ(outcomes.size(), 2u);
    EXPECT_EQ(outcomes[0]->first_failure_ms, -1);
    const CpuOutcome& failed = *outcomes[1];
    EXPECT_EQ(failed.fault != 0, fault);
    ASSERT_GE(defect.first_wrong_ms.load(), 0);
    EXPECT_GE(failed.first_failure_ms, defect.first_wrong_ms.load() - defect.first_call_ms.load());
    EXPECT_LE(failed.first_failure_ms, after_ms - before_ms);
    if (!fault) {
      ASSERT_GT(failed.failures.count, 0u);
      EXPECT_EQ(failed.failures.records[0].test.sequence, kFrom);
      EXPECT_EQ(failed.first_failure_ms, failed.failures.records[0].conditions.elapsed_ms);
    }
  }
}

}  // namespace
}  // namespace tarvelo
