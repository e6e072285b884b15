// The exhaustive sweep's speed: nanoseconds per step (the three
// instructions on one A and one B, with the reference's checks) for each
// width and reference on one CPU, and every width on every CPU at once.
// Each figure comes with what it means for a whole sweep (2^32 steps per
// width and CPU): `full_sweep_s`.
//
// Run: tarvelo_sweep_bench --benchmark_min_time=0.5
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "checks/checks.h"
#include "checks/cpu_features.h"
#include "checks/probe.h"
#include "checks/sweep.h"
#include "driver/cpu_run.h"
#include "bench_support.h"

namespace tarvelo {
namespace {

constexpr double kStepsPerWidth = 65536.0 * 65536.0;

bool width_runs(int width) {
  if (width == 64) return true;
  return width_supported(detect_cpu_features(), width);
}

bool reference_runs(SweepReference reference) {
  CpuFeatures features = detect_cpu_features();
  return reference == SweepReference::scalar || (reference == SweepReference::avx2 && features.avx2) ||
         (reference == SweepReference::avx512 && features.avx512bw);
}

void one_cpu(benchmark::State& state, int width, SweepReference reference) {
  if (!width_runs(width) || !reference_runs(reference)) {
    state.SkipWithError("the processor lacks this width or this reference");
    return;
  }
  Availability all;
  FailureLog log;
  uint32_t row = 0;
  for (auto _ : state) {
    sweep_row(width, row++ & 0xFFFF, all, run_sweep_kernels, reference, log);
    empty_mmx_state();
  }
  if (log.count != 0) state.SkipWithError("the sweep found mismatches");
  double steps = static_cast<double>(state.iterations()) * 65536.0;
  state.counters["per_step"] = benchmark::Counter(steps, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.counters["full_sweep_s"] =
      benchmark::Counter(steps / kStepsPerWidth, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// Every width on every usable CPU, `rows` rows each: the wall time of that,
// and of a whole sweep at the same pace.
void all_cpus(benchmark::State& state) {
  const uint32_t rows = static_cast<uint32_t>(state.range(0));
  RunPlan plan;
  plan.mode = RunMode::sweep;
  plan.sweep_reference = best_sweep_reference();
  plan.mmx = probe_like_the_tool();
  WordQuad a, b;
  probe_operands(a, b);
  plan.widths.clear();
  for (int width : kWidths) {
    if (!width_runs(width)) continue;
    Availability availability = plan.mmx;
    if (width != 64) probe_width(width, true, a, b, availability);
    plan.widths.push_back({width, availability, 0, rows});
  }
  CpuJob job;
  job.plan = &plan;
  std::vector<int> cpus = usable_cpus();
  for (auto _ : state) {
    int64_t elapsed_ms = 0;
    std::string error;
    std::vector<std::unique_ptr<CpuOutcome>> outcomes;
    run_on_cpus(cpus, job, {}, outcomes, elapsed_ms, error);
    if (!error.empty()) {
      state.SkipWithError(error.c_str());
      return;
    }
    state.SetIterationTime(static_cast<double>(elapsed_ms) / 1000.0);
  }
  state.counters["cpus"] = static_cast<double>(cpus.size());
  state.counters["widths"] = static_cast<double>(plan.widths.size());
  state.counters["full_sweep_s"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * rows / 65536.0,
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void register_all() {
  const std::pair<SweepReference, const char*> references[] = {
      {SweepReference::avx512, "avx512"}, {SweepReference::avx2, "avx2"}, {SweepReference::scalar, "scalar"}};
  for (int width : kWidths) {
    for (const auto& [reference, name] : references) {
      std::string title = "sweep_one_cpu/" + std::to_string(width) + "/" + name;
      benchmark::RegisterBenchmark(title.c_str(), one_cpu, width, reference);
    }
  }
  benchmark::RegisterBenchmark("sweep_all_cpus_all_widths/rows", all_cpus)->Arg(256)->UseManualTime()->Iterations(3);
}

}  // namespace
}  // namespace tarvelo

int main(int argc, char** argv) {
  tarvelo::register_all();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
