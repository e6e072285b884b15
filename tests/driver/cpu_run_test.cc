/*
 * Runs the driver's workers on several CPUs against simulated processors and checks what each
 * worker reports. The two simulated kernels run the ordinary ones first and then disturb the
 * block, one by flipping a result bit, the other by raising a fault; with_kernels and job_of carry
 * them into the run. The expected failures are worked out here from draw_operands, which
 * regenerates the operands the workers draw. Both disturbances follow from the operands and the
 * current CPU, not from chance, so a retest can be expected to reproduce a mismatch on one CPU and
 * not on another. Kernels and plan are held by pointer and have to outlive the run.
 */
#include "driver/cpu_run.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "driver/options.h"
#include "platform/platform.h"
#include "invalid_opcode_fault.h"

namespace tarvelo {
namespace {

// Compared before current_cpu() is asked, so it must differ from every CPU number a test passes.
constexpr int kAnyCpu = -3;

struct Operands {
  WordQuad a, b;
};

// The operands of tests first, first+1, ... of the sequence, drawn one test
// after the other.
std::vector<Operands> draw_operands(uint64_t first, size_t n) {
  // The generator is left just before the operands of test `first`, so the first two fills below
  // give that test's A and B.
  OperandGenerator generator = generator_before_test(first);
  std::vector<Operands> tests(n);
  for (Operands& test : tests) {
    // A is drawn before B: both come from one stream, and swapping them would give operands that
    // no worker's record matches.
    fill_quad(generator, test.a);
    fill_quad(generator, test.b);
  }
  return tests;
}

// Copies the lanes into an array, which the EXPECT macros can compare and print as a whole.
std::array<uint16_t, 4> lanes(const WordQuad& quad) { return {quad.lane[0], quad.lane[1], quad.lane[2], quad.lane[3]}; }

// A processor whose PMULHW gets lane 0 wrong whenever lane 0 of A is a
// multiple of 61 (about one test in 61), on CPU `cpu` only (kAnyCpu: on
// every CPU).
bool defect_hits(const WordQuad& a) { return a.lane[0] % 61 == 0; }

struct WrongPmulhw final : BlockKernels {
  int cpu;
  explicit WrongPmulhw(int defective_cpu) : cpu(defective_cpu) {}
  void run(TestBlock& block, size_t n, const Availability& availability) const override {
    run_kernels_on_block(block, n, availability);
    // Without PMULHW there is no result to spoil. The CPU is asked for on each block, so one
    // kernel object shared by all workers misbehaves only on the chosen CPU.
    if (!availability.has(CheckKind::pmulhw) || (cpu != kAnyCpu && cpu != current_cpu())) return;
    for (size_t i = 0; i < n; ++i) {
      // Flipping the lowest bit always changes the lane, whatever the right product is: 0x1234
      // becomes 0x1235 and 0x1235 becomes 0x1234.
      if (defect_hits(block.a[i])) block.result[index_of(CheckKind::pmulhw)][i].lane[0] ^= 0x0001;
    }
  }
};

// A processor that raises an invalid-opcode fault at the test with the
// operands `at`, on CPU `cpu` only.
struct FaultAtOneTest final : BlockKernels {
  // Has to be a real CPU number; kAnyCpu has no special meaning here.
  int cpu;
  Operands at;
  FaultAtOneTest(int faulting_cpu, const Operands& operands) : cpu(faulting_cpu), at(operands) {}
  void run(TestBlock& block, size_t n, const Availability& availability) const override {
    run_kernels_on_block(block, n, availability);
    if (current_cpu() != cpu) return;
    for (size_t i = 0; i < n; ++i) {
      // UD2 raises the invalid-opcode fault on x86. By then the kernels have finished the whole
      // block, yet none of its tests may be counted, which the fault test relies on.
      if (quads_equal(block.a[i], at.a) && quads_equal(block.b[i], at.b)) asm volatile("ud2");
    }
  }
};

// A job of random tests at width 64 and the plan it runs.
struct PlannedJob {
  RunPlan plan;
  CpuJob job;

  PlannedJob(Settings settings, uint64_t first, const BlockRoutines& routines) {
    plan.mode = RunMode::random;
    plan.settings = settings;
    plan.first_sequence = first;
    // The job points into this same object, so a change to `plan` after construction is seen by
    // the run, as the duration test uses.
    job.plan = &plan;
    job.routines = routines;
  }
  // A copy's job would still point at the plan of the object it was copied from, which may be gone
  // by then.
  PlannedJob(const PlannedJob&) = delete;
  operator const CpuJob&() const { return job; }
};

// Returned without a copy, since the object is built directly in the caller's variable; that is
// what lets a type with no copy constructor be returned and keeps its inner pointer right.
PlannedJob job_of(uint32_t count, uint32_t disp, uint32_t runs, const BlockRoutines& routines, uint64_t first = 1) {
  return PlannedJob({count, disp, runs}, first, routines);
}

BlockRoutines with_kernels(const BlockKernels& kernels) {
  BlockRoutines routines = best_block_routines();
  // Only the address is kept, so the caller's kernels object must live until the run and any
  // retest are over.
  routines.kernels = &kernels;
  return routines;
}

std::vector<std::unique_ptr<CpuOutcome>> run(const std::vector<int>& cpus, const CpuJob& job) {
  int64_t elapsed_ms = -1;
  std::string error;
  std::vector<std::unique_ptr<CpuOutcome>> outcomes;
  EXPECT_TRUE(run_on_cpus(cpus, job, ProgressWatcher{}, outcomes, elapsed_ms, error)) << error;
  EXPECT_EQ(outcomes.size(), cpus.size());
  return outcomes;
}

// What a ProgressWatcher was told.
struct Reports {
  int calls = 0;
  int finished_calls = 0;
  bool last_finished = false;
  uint64_t done_when_finished = 0;
  int64_t elapsed_when_finished = -1;

  // Totals are taken only at the finishing call; earlier calls are merely counted, as workers may
  // still be testing then.
  void record(const std::vector<std::unique_ptr<CpuOutcome>>& outcomes, int64_t elapsed_ms, bool finished) {
    ++calls;
    last_finished = finished;
    if (!finished) return;
    ++finished_calls;
    elapsed_when_finished = elapsed_ms;
    for (const auto& outcome : outcomes) done_when_finished += outcome->tests_done.read();
  }
  // A watcher that records here, every second.
  ProgressWatcher watcher() {
    // The callback holds a pointer to this Reports, which must therefore outlive the watcher and
    // stay where it is.
    return {1000, [this](const auto& outcomes, int64_t elapsed_ms, bool finished) {
              record(outcomes, elapsed_ms, finished);
            }};
  }
};

TEST(CpuRun, EveryWorkerTestsPinnedToItsCpu) {
  std::vector<int> cpus = usable_cpus();
  ASSERT_FALSE(cpus.empty());
  PlannedJob job = job_of(1000, 1000, 1, best_block_routines());
  Reports reports;
  ProgressWatcher watcher = reports.watcher();
  int64_t elapsed_ms = -1;
  std::string error;
  std::vector<std::unique_ptr<CpuOutcome>> outcomes;
  const bool started = run_on_cpus(cpus, job, watcher, outcomes, elapsed_ms, error);
  EXPECT_TRUE(started) << error;
  ASSERT_EQ(outcomes.size(), cpus.size());
  for (size_t i = 0; i < cpus.size(); ++i) {
    const CpuOutcome& outcome = *outcomes[i];
    SCOPED_TRACE("CPU " + std::to_string(cpus[i]));
    EXPECT_EQ(outcome.cpu, cpus[i]);
    EXPECT_TRUE(outcome.pinned);
    // Where the worker itself found that it ran.
    EXPECT_EQ(outcome.cpu_at_start, cpus[i]);
    EXPECT_EQ(outcome.cpu_at_end, cpus[i]);
    EXPECT_EQ(outcome.loop.tests_run, 1000u);
    EXPECT_EQ(outcome.tests_done.read(), 1000u);
    EXPECT_FALSE(outcome.loop.deadline_reached);
    EXPECT_TRUE(outcome.finished.load());
    EXPECT_FALSE(outcome.defective());
    EXPECT_EQ(outcome.failures.count, 0u);
  }
  // The watcher hears last, and once, that all have finished.
  EXPECT_TRUE(reports.last_finished);
  EXPECT_EQ(reports.finished_calls, 1);
  EXPECT_EQ(reports.done_when_finished, 1000u * cpus.size());
  EXPECT_EQ(reports.elapsed_when_finished, elapsed_ms);
}

// The first CPU can be bound and the second cannot. The first worker ends up pinned with no test
// run, so no worker may start testing before all bindings have succeeded.
TEST(CpuRun, CpuThatCannotBeBoundStopsEveryWorker) {
  std::vector<int> cpus = {usable_cpus().front(), 100000};
  PlannedJob job = job_of(1000, 1000, 1, best_block_routines());
  Reports reports;
  ProgressWatcher watcher = reports.watcher();
  int64_t elapsed_ms = -1;
  std::string error;
  std::vector<std::unique_ptr<CpuOutcome>> outcomes;
  const bool started = run_on_cpus(cpus, job, watcher, outcomes, elapsed_ms, error);
  EXPECT_FALSE(started);
  EXPECT_NE(error.find("CPU 100000"), std::string::npos) << error;
  ASSERT_EQ(outcomes.size(), 2u);
  EXPECT_TRUE(outcomes[0]->pinned);
  EXPECT_FALSE(outcomes[1]->pinned);
  for (const auto& outcome : outcomes) {
    EXPECT_EQ(outcome->tests_done.read(), 0u) << outcome->cpu;
    EXPECT_EQ(outcome->loop.tests_run, 0u) << outcome->cpu;
    EXPECT_TRUE(outcome->finished.load()) << outcome->cpu;
  }
  EXPECT_EQ(reports.calls, 0);
}

TEST(CheckCpus, NamesTheFirstCpuThatCannotBeTested) {
  std::vector<int> cpus = usable_cpus();
  std::string error;
  EXPECT_TRUE(check_cpus(cpus, error)) << error;
  EXPECT_FALSE(check_cpus({cpus.front(), 100000, 100001}, error));
  EXPECT_NE(error.find("CPU 100000 is not online"), std::string::npos) << error;
  EXPECT_NE(error.find("(online: " + format_cpu_list(online_cpus()) + ")"), std::string::npos) << error;
  EXPECT_EQ(error.find("100001"), std::string::npos) << error;
  EXPECT_EQ(error.find('\n'), std::string::npos) << error;
  if (cpus.size() < 2) return;
  // On Linux a thread's own affinity is what allowed_cpus reads: bound to
  // one CPU, the thread may use no other.
  std::string outside = "not checked";
  // Binding happens in a thread of its own, so the test's own thread keeps its affinity for later
  // tests. A failed binding leaves "not checked" and a wrongly passed check leaves "accepted";
  // neither contains the expected message, so both fail below.
  std::thread([&] {
    if (pin_current_thread(cpus[0]) && check_cpus({cpus[1]}, outside)) outside = "accepted";
  }).join();
  EXPECT_NE(outside.find("CPU " + std::to_string(cpus[1]) + " is outside"), std::string::npos) << outside;
}

TEST(CpuRun, DefectOfOneCpuIsLoggedAndReproducesThereOnly) {
  std::vector<int> cpus = usable_cpus();
  if (cpus.size() < 2) GTEST_SKIP() << "needs two usable CPUs";
  const int defective = cpus[1];
  const int other = cpus.size() > 2 ? cpus[2] : cpus[0];  // the next tested CPU, round the end
  constexpr uint32_t kCount = 1500, kRuns = 2;
  constexpr uint64_t kFirst = 5000;
  std::vector<Operands> tests = draw_operands(kFirst, kCount * kRuns);
  std::vector<size_t> hit;  // the tests the defect hits, counted from 0 over both runs
  for (size_t i = 0; i < tests.size(); ++i) {
    if (defect_hits(tests[i].a)) hit.push_back(i);
  }
  ASSERT_GE(hit.size(), 5u);
  // About 3000 / 61 = 49 hits are expected. They must all fit in the log, or the checks for no
  // dropped records and one record per hit could not hold.
  ASSERT_LE(hit.size(), kMaxFailureRecords);

  const WrongPmulhw defect(defective);
  PlannedJob job = job_of(kCount, 500, kRuns, with_kernels(defect), kFirst);
  auto outcomes = run(cpus, job);
  // Runs after the workers have ended and fills in each record's retest, using the same defective
  // kernels through `job`.
  retest_mismatches(outcomes, job);

  for (const auto& outcome_pointer : outcomes) {
    const CpuOutcome& outcome = *outcome_pointer;
    SCOPED_TRACE("CPU " + std::to_string(outcome.cpu));
    EXPECT_EQ(outcome.loop.tests_run, kCount * kRuns);
    if (outcome.cpu != defective) {
      EXPECT_FALSE(outcome.defective());
      EXPECT_EQ(outcome.failures.count, 0u);
      EXPECT_FALSE(outcome.failures.records[0].retest.done);
      continue;
    }
    EXPECT_EQ(outcome.counts.of(CheckKind::pmulhw), hit.size());
    EXPECT_EQ(outcome.counts.of(CheckKind::pmullw), 0u);
    EXPECT_EQ(outcome.counts.of(CheckKind::pmulhuw), 0u);
    EXPECT_EQ(outcome.mismatches_found.read(), hit.size());
    EXPECT_EQ(outcome.failures.dropped, 0u);
    ASSERT_EQ(outcome.failures.count, hit.size());
    for (size_t k = 0; k < hit.size(); ++k) {
      const size_t i = hit[k];
      const MismatchRecord& record = outcome.failures.records[k].test;
      SCOPED_TRACE("record " + std::to_string(k));
      // Runs count from 0 and tests from 1, while the sequence goes on across runs: i = 1500 is
      // run 1, test 1, sequence 6500.
      EXPECT_EQ(record.run, i / kCount);
      EXPECT_EQ(record.test, i % kCount + 1);
      EXPECT_EQ(record.sequence, kFirst + i);
      EXPECT_EQ(record.check, CheckKind::pmulhw);
      EXPECT_EQ(lanes(record.a), lanes(tests[i].a));
      EXPECT_EQ(lanes(record.b), lanes(tests[i].b));
      WordQuad expected, got;
      run_model(CheckKind::pmulhw, tests[i].a, tests[i].b, expected);
      got = expected;
      got.lane[0] ^= 0x0001;
      EXPECT_EQ(lanes(record.expected), lanes(expected));
      EXPECT_EQ(lanes(record.got), lanes(got));
      const RetestOutcome& retest = outcome.failures.records[k].retest;
      EXPECT_TRUE(retest.done);
      EXPECT_TRUE(retest.same_cpu_reproduced);
      EXPECT_EQ(retest.other_cpu, other);
      EXPECT_FALSE(retest.other_cpu_reproduced);
    }
  }
}

TEST(CpuRun, FaultStopsOnlyTheCpuThatRaisedIt) {
  std::vector<int> cpus = usable_cpus();
  if (cpus.size() < 2) GTEST_SKIP() << "needs two usable CPUs";
  constexpr uint32_t kCount = 3000;
  constexpr uint64_t kFaultingTest = 1234;
  // The job starts at sequence 1 by default, so sequence 1234 is also the run's test 1234.
  const FaultAtOneTest faulting(cpus[1], draw_operands(kFaultingTest, 1)[0]);
  // The temporary job lives until this statement ends, hence through the whole run; no retest
  // follows that would need it.
  auto outcomes = run(cpus, job_of(kCount, 1000, 1, with_kernels(faulting)));

  for (const auto& outcome : outcomes) {
    SCOPED_TRACE("CPU " + std::to_string(outcome->cpu));
    EXPECT_TRUE(outcome->finished.load());
    EXPECT_EQ(outcome->cpu_at_end, outcome->cpu);
    EXPECT_FALSE(outcome->counts.any());
    if (outcome->cpu != cpus[1]) {
      EXPECT_EQ(outcome->fault, 0);
      EXPECT_EQ(outcome->loop.tests_run, kCount);
      EXPECT_FALSE(outcome->defective());
      continue;
    }
    EXPECT_EQ(outcome->fault, testing::invalid_opcode_fault());
    EXPECT_TRUE(outcome->defective());
    // The tests before the faulting block count, nothing after it ran.
    EXPECT_LT(outcome->tests_before_fault, kFaultingTest);
    // The faulting test is at most the last of its block, so the count before that block is no
    // lower than 1234 - kMaxBlockTests and no higher than 1233.
    EXPECT_GE(outcome->tests_before_fault + kMaxBlockTests, kFaultingTest);
    EXPECT_EQ(outcome->loop.tests_run, outcome->tests_before_fault);
    EXPECT_EQ(outcome->tests_done.read(), outcome->tests_before_fault);
  }
}

TEST(TestMismatches, AgreesWithAFreshComputation) {
  // Tests with and without the defect, their operands drawn from the very
  // start of the sequence (the probe's operands first).
  std::vector<std::pair<uint64_t, bool>> sequences;  // sequence, hit by the defect
  size_t hits = 0, clean = 0;
  OperandGenerator generator;
  Operands test;
  // Drawn only to move past them; without these two fills every operand pair below would be paired
  // with a sequence number one too low.
  fill_quad(generator, test.a);  // the probe's
  fill_quad(generator, test.b);
  for (uint64_t sequence = 1; hits < 4 || clean < 4; ++sequence) {
    fill_quad(generator, test.a);
    fill_quad(generator, test.b);
    bool hit = defect_hits(test.a);
    size_t& kind = hit ? hits : clean;
    // Enough of this kind are collected. The skip comes after both fills, so the generator stays
    // in step with `sequence`.
    if (kind == 4) continue;
    sequences.emplace_back(sequence, hit);
    ++kind;
  }

  const BlockRoutines real = best_block_routines();
  const WrongPmulhw defect(kAnyCpu);
  const BlockRoutines defective = with_kernels(defect);
  constexpr uint64_t kPeriod = uint64_t{1} << 28;
  for (auto [sequence, hit] : sequences) {
    for (CheckKind check : kAllChecks) {
      // Only at a width where the instruction has a form (PMULDQ, PMULLD
      // and VPMULLQ have no 64-bit one, whose kernel would trap).
      if (check_extension(check, 64) == Extension::none) continue;
      SCOPED_TRACE(std::string(check_name(check)) + " test " + std::to_string(sequence));
      EXPECT_FALSE(test_mismatches(sequence, check, real));
      // A hit spoils PMULHW results alone, so the same operands must still pass under every other
      // instruction.
      const bool expected = hit && check == CheckKind::pmulhw;
      EXPECT_EQ(test_mismatches(sequence, check, defective), expected);
      EXPECT_EQ(test_mismatches(sequence + kPeriod, check, defective), expected);  // the same operands again
    }
  }
}

TEST(CpuRun, DurationEndsARunBeforeItsCount) {
  std::vector<int> cpus = usable_cpus();
  // With the largest count a run can have, only the duration can plausibly end it.
  PlannedJob job = job_of(4294967295u, 4294967295u, 1, best_block_routines());
  job.plan.duration_ms = 200;
  auto running = std::async(std::launch::async, [&] { return run(cpus, job); });
  // Only against a hang: the run is never expected to take this long.
  if (running.wait_for(std::chrono::minutes(5)) != std::future_status::ready) {
    std::fprintf(stderr, "a run with a duration of 200 ms did not end\n");
    // Aborts instead of failing the test, because the destructor of a future from std::async waits
    // for its task and would hang as well.
    std::abort();
  }
  auto outcomes = running.get();
  for (const auto& outcome : outcomes) {
    SCOPED_TRACE("CPU " + std::to_string(outcome->cpu));
    EXPECT_TRUE(outcome->loop.deadline_reached);
    EXPECT_LT(outcome->loop.tests_run, 4294967295u);
    EXPECT_EQ(outcome->tests_done.read(), outcome->loop.tests_run);
    EXPECT_FALSE(outcome->defective());
  }
}

}  // namespace
}  // namespace tarvelo
