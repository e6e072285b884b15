// Time per test of the whole test loop and of its three parts: the operand
// draws, the hardware kernels, and the models with the comparison, for a mix
// of checks: the classic run's, every check, and each check alone. Every
// figure is the "per_test" counter, the time of one test in nanoseconds.
// Beside the whole loop, `floor_ns` is the mix's floor: its kernels alone
// on a block of changing operands (for one check, its kernel alone), as
// `kernels/MIX` measures it, taken again in the same benchmark, and
// `floor_ratio` the whole loop's time over it.
//
// `wide_test/CHECK/WIDTH` is the same for each wide check at each width it
// has here, with its floor: its kernel alone at that width.
//
// Run: tarvelo_bench --benchmark_min_time=0.5
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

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

// A mix of checks, and what of it the processor executes, found the way the
// tool finds it.
struct Mix {
  std::string name;  // "classic", "all" or a check's name
  Availability availability;
};
std::vector<Mix> g_mixes;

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
void prepare_block(TestBlock& block, const Availability& availability) {
  OperandGenerator generator;
  plain_block_routines().fill_operands(generator, block.a, block.b, kMaxBlockTests);
  run_kernels_on_block(block, kMaxBlockTests, availability);
  empty_mmx_state();
}

// The mix's floor in ns per test: its kernels alone, as the random tests
// run them, over a block of different operands (for one check, its kernel
// alone); the best of five rounds of 2^12 blocks.
double floor_ns(const Availability& availability) {
  static TestBlock block;
  prepare_block(block, availability);
  constexpr int kBlocks = 1 << 12;
  double best = 0;
  for (int round = 0; round < 5; ++round) {
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kBlocks; ++i) run_kernels_on_block(block, kMaxBlockTests, availability);
    empty_mmx_state();
    benchmark::DoNotOptimize(block.result);
    double ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
    ns /= static_cast<double>(kBlocks) * kMaxBlockTests;
    if (round == 0 || ns < best) best = ns;
  }
  return best;
}

// Beside a figure of `ns_per_test`: the mix's floor and the ratio.
void report_floor(benchmark::State& state, const Availability& availability, double ns_per_test) {
  const double floor = floor_ns(availability);
  state.counters["floor_ns"] = floor;
  state.counters["floor_ratio"] = ns_per_test / floor;
}

// Nanoseconds per test since `start`, for `tests` tests.
double ns_per_test_since(std::chrono::steady_clock::time_point start, double tests) {
  return std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count() / tests;
}

// run_tests from test 1 at every iteration, the per_test counter set:
// the nanoseconds a test took.
double loop_ns_per_test(benchmark::State& state, const Settings& settings, const Availability& availability,
                        const BlockRoutines& routines, const LoopControl& control) {
  ErrorCounts counts;
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    OperandGenerator generator;
    run_tests(settings, availability, routines, generator, counts, control);
    empty_mmx_state();
    benchmark::DoNotOptimize(counts);
    benchmark::ClobberMemory();
  }
  const double ns = ns_per_test_since(start, static_cast<double>(state.iterations()) * settings.count);
  if (counts.any()) state.SkipWithError("the processor computed a multiply wrongly");
  report_per_test(state, settings.count);
  return ns;
}

// The whole loop as the tool runs it: one run, one status line at its end.
void bm_whole_test(benchmark::State& state, const RoutineSet& set, const Mix& mix) {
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
  const double ns = loop_ns_per_test(state, settings, mix.availability, routines, control);
  std::fclose(null_output);
  report_floor(state, mix.availability, ns);
}

// The kernels alone, as the random tests run them: every available
// instruction of the mix once per test (the mix's floor).
void bm_kernels(benchmark::State& state, const Mix& mix) {
  static TestBlock block;
  prepare_block(block, mix.availability);
  for (auto _ : state) {
    run_kernels_on_block(block, kMaxBlockTests, mix.availability);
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
void bm_models(benchmark::State& state, const RoutineSet& set, const Mix& mix) {
  if (!usable(set, state)) return;
  const BlockRoutines routines = set.routines();
  static TestBlock block;
  prepare_block(block, mix.availability);
  MismatchCounts counts = {};
  uint32_t mismatches = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(block);
    routines.count_mismatches(block, kMaxBlockTests, mix.availability, counts);
    benchmark::DoNotOptimize(counts);
    for (uint32_t count : counts) mismatches |= count;
  }
  if (mismatches != 0) state.SkipWithError("the processor computed a multiply wrongly");
  report_per_test(state, kMaxBlockTests);
}

// A wide check at one width it has here: the whole loop at that width
// with the fastest routines, beside its floor, the check's kernel alone at
// that width on a block of its edged operands.
struct WideMix {
  CheckKind check;
  int width;
  Availability availability;
};
std::vector<WideMix> g_wide_mixes;

double wide_floor_ns(const WideMix& mix) {
  static TestBlock block;
  OperandGenerator generator;
  block.width = mix.width;
  fill_block(plain_block_routines(), generator, block, kMaxBlockTests, mix.availability, 0, 1);
  const size_t tests = kMaxBlockTests / quads_per_operand(mix.width);
  constexpr int kBlocks = 1 << 12;
  double best = 0;
  for (int round = 0; round < 5; ++round) {
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kBlocks; ++i) run_kernels_on_block(block, kMaxBlockTests, mix.availability);
    empty_mmx_state();
    benchmark::DoNotOptimize(block.result);
    const double ns = ns_per_test_since(start, static_cast<double>(kBlocks) * static_cast<double>(tests));
    if (round == 0 || ns < best) best = ns;
  }
  return best;
}

void bm_wide_test(benchmark::State& state, const WideMix& mix) {
  const BlockRoutines routines = best_block_routines();
  Settings settings;
  settings.count = 1u << 18;
  settings.disp = 4294967295u;
  settings.runs = 1;
  LoopControl control;
  control.width = mix.width;
  const double ns = loop_ns_per_test(state, settings, mix.availability, routines, control);
  const double floor = wide_floor_ns(mix);
  state.counters["floor_ns"] = floor;
  state.counters["floor_ratio"] = ns / floor;
}

// Every wide check at every width this processor gives it, probed the way
// the tool probes.
void find_wide_mixes() {
  const CpuFeatures features = detect_cpu_features();
  WordQuad a, b;
  probe_operands(a, b);
  for (CheckKind check : kAllChecks) {
    if (!is_wide(check)) continue;
    for (int width : kWidths) {
      Availability availability = only_check(check);
      if (width == 64) {
        availability = probe_like_the_tool(availability.selected);
      } else if (!probe_width(width, features, a, b, availability)) {
        continue;
      }
      if (availability.has(check)) g_wide_mixes.push_back({check, width, availability});
    }
  }
}

}  // namespace
}  // namespace tarvelo

int main(int argc, char** argv) {
  using namespace tarvelo;
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;

  g_mixes.push_back({"classic", probe_like_the_tool(classic_checks())});
  g_mixes.push_back({"all", probe_like_the_tool(every_check())});
  // One check alone at 64 bits: the 16-bit ones (the wide ones below, at
  // each of their widths).
  for (CheckKind check : kAllChecks) {
    if (!is_wide(check)) g_mixes.push_back({check_name(check), probe_like_the_tool(only_check(check).selected)});
  }
  for (const Mix& mix : g_mixes) {
    if (!mix.availability.any()) {
      std::fprintf(stderr, "the processor executes none of the checks of %s\n", mix.name.c_str());
      return 1;
    }
  }

  for (const Mix& mix : g_mixes) {
    for (const RoutineSet& set : kRoutineSets) {
      benchmark::RegisterBenchmark(("whole_test/" + mix.name + "/" + set.name).c_str(), bm_whole_test, set, mix);
    }
  }
  for (const Mix& mix : g_mixes) benchmark::RegisterBenchmark(("kernels/" + mix.name).c_str(), bm_kernels, mix);
  for (const RoutineSet& set : kRoutineSets) {
    benchmark::RegisterBenchmark((std::string("draws/") + set.name).c_str(), bm_draws, set);
  }
  for (const Mix& mix : g_mixes) {
    for (const RoutineSet& set : kRoutineSets) {
      benchmark::RegisterBenchmark(("models/" + mix.name + "/" + set.name).c_str(), bm_models, set, mix);
    }
  }
  find_wide_mixes();
  for (const WideMix& mix : g_wide_mixes) {
    benchmark::RegisterBenchmark(("wide_test/" + std::string(check_name(mix.check)) + "/" + std::to_string(mix.width)).c_str(),
                                 bm_wide_test, mix);
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
