// Time per test of the whole test loop and of its three parts: the operand
// draws, the hardware kernels, and the models with the comparison. Every
// figure is the "per_test" counter, the time of one test in nanoseconds.
//
// Run: tarvelo_bench --benchmark_min_time=0.5
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

#include "checks/random/blocks.h"
#include "checks/catalogue/checks.h"
#include "checks/catalogue/cpu_features.h"
#include "checks/probe/probe.h"
#include "driver/settings.h"
#include "driver/test_loop.h"
#include "platform/platform.h"
#include "bench_support.h"

namespace tarvelo {
namespace {

// The instructions the processor executes, found the way the tool finds them.
Availability g_availability;

struct RoutineSet {
  const char* name;
  BlockRoutines (*routines)();
  bool (*runs)(const CpuFeatures& features);
};

constexpr RoutineSet kRoutineSets[] = {
    {"plain", plain_block_routines, [](const CpuFeatures&) { return true; }},
    {"portable", portable_block_routines, [](const CpuFeatures&) { return true; }},
    {"avx2", avx2_block_routines, [](const CpuFeatures& features) { return features.avx2; }},
    {"avx512", avx512_block_routines, [](const CpuFeatures& features) { return features.avx512bw; }},
};

// False (and the benchmark skipped) when this processor cannot run the set.
bool usable(const RoutineSet& set, benchmark::State& state) {
  if (!set.runs(detect_cpu_features())) {
    state.SkipWithError("the processor or the operating system does not support this set's extension");
    return false;
  }
  return true;
}

void report_per_test(benchmark::State& state, uint64_t tests_per_iteration) {
  double tests = static_cast<double>(state.iterations()) * static_cast<double>(tests_per_iteration);
  state.SetItemsProcessed(static_cast<int64_t>(tests));
  state.counters["per_test"] = benchmark::Counter(tests, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// A block of kMaxBlockTests tests with its operands drawn and every
// available kernel executed on them, so that its results are right.
void prepare_block(TestBlock& block) {
  OperandGenerator generator;
  plain_block_routines().fill_operands(generator, block.a, block.b, kMaxBlockTests);
  run_kernels_on_block(block, kMaxBlockTests, g_availability);
  empty_mmx_state();
}

// The whole loop as the tool runs it: one run, one status line at its end.
void bm_whole_test(benchmark::State& state, const RoutineSet& set) {
  if (!usable(set, state)) return;
  const BlockRoutines routines = set.routines();
  Settings settings;
  settings.count = 1u << 20;
  settings.disp = 4294967295u;
  settings.runs = 1;
  FILE* null_output = std::fopen("/dev/null", "w");
  if (null_output == nullptr) {
    state.SkipWithError("cannot open /dev/null");
    return;
  }
  StatusOutput output{null_output, false, ms_clock()};
  LoopControl control;
  control.output = &output;
  ErrorCounts counts;
  for (auto _ : state) {
    OperandGenerator generator;
    run_tests(settings, g_availability, routines, generator, counts, control);
    empty_mmx_state();
    benchmark::DoNotOptimize(counts);
    benchmark::ClobberMemory();
  }
  std::fclose(null_output);
  if (counts.any()) state.SkipWithError("the processor computed a multiply wrongly");
  report_per_test(state, settings.count);
}

// The kernels alone: every available instruction once per test.
void bm_kernels(benchmark::State& state) {
  static TestBlock block;
  prepare_block(block);
  for (auto _ : state) {
    run_kernels_on_block(block, kMaxBlockTests, g_availability);
    empty_mmx_state();
    benchmark::DoNotOptimize(block.result);
    benchmark::ClobberMemory();
  }
  report_per_test(state, kMaxBlockTests);
}

// The operand draws alone: A and B of every test.
void bm_draws(benchmark::State& state, const RoutineSet& set) {
  if (!usable(set, state)) return;
  const BlockRoutines routines = set.routines();
  static TestBlock block;
  OperandGenerator generator;
  for (auto _ : state) {
    routines.fill_operands(generator, block.a, block.b, kMaxBlockTests);
    benchmark::DoNotOptimize(block.a);
    benchmark::DoNotOptimize(block.b);
    benchmark::ClobberMemory();
  }
  report_per_test(state, kMaxBlockTests);
}

// The models and the comparison alone, on a block whose results are right.
void bm_models(benchmark::State& state, const RoutineSet& set) {
  if (!usable(set, state)) return;
  const BlockRoutines routines = set.routines();
  static TestBlock block;
  prepare_block(block);
  MismatchCounts counts = {0, 0, 0};
  uint32_t mismatches = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(block);
    routines.count_mismatches(block, kMaxBlockTests, g_availability, counts);
    benchmark::DoNotOptimize(counts);
    mismatches |= counts[0] | counts[1] | counts[2];
  }
  if (mismatches != 0) state.SkipWithError("the processor computed a multiply wrongly");
  report_per_test(state, kMaxBlockTests);
}

}  // namespace
}  // namespace tarvelo

int main(int argc, char** argv) {
  using namespace tarvelo;
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;

  g_availability = probe_like_the_tool();
  if (!g_availability.any()) {
    std::fputs("the processor executes none of the instructions\n", stderr);
    return 1;
  }

  for (const RoutineSet& set : kRoutineSets) {
    benchmark::RegisterBenchmark((std::string("whole_test/") + set.name).c_str(), bm_whole_test, set);
  }
  benchmark::RegisterBenchmark("kernels", bm_kernels);
  for (const RoutineSet& set : kRoutineSets) {
    benchmark::RegisterBenchmark((std::string("draws/") + set.name).c_str(), bm_draws, set);
  }
  for (const RoutineSet& set : kRoutineSets) {
    benchmark::RegisterBenchmark((std::string("models/") + set.name).c_str(), bm_models, set);
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
