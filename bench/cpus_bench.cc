// Tests per second of the all-CPU mode: run_on_cpus with one pinned worker
// per chosen logical CPU, every worker running the same operand sequence, as
// the tool runs it. Three sets of CPUs:
//   one_worker         the first usable CPU alone;
//   per_core           one CPU of every physical core, a distinct
//                      (package, core) pair of cpu_place;
//   per_logical_cpu    every usable CPU.
// Counters: workers, total_tests_per_s (all workers together, wall time),
// per_worker_tests_per_s, and efficiency, the total rate divided by workers
// times the one-worker rate (1 is linear scaling), and control_efficiency,
// the same figure for a plain vector loop (register additions, no memory)
// pinned to the same CPUs right after: what the host allows, for comparison.
// Each for the classic run's checks (all_cpus/...) and for every check with
// a 64-bit form, the width they run at (all_checks/...).
//
// The work runs on the workers, not on the benchmark thread, so the time is
// the wall time of run_on_cpus, taken by the benchmark itself.
//
// Run: tarvelo_cpus_bench   (each iteration takes about half a second per
// worker set; --benchmark_repetitions=3 for a spread)
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "checks/random/blocks.h"
#include "checks/catalogue/checks.h"
#include "checks/probe/probe.h"
#include "driver/cpu_run.h"
#include "driver/options.h"
#include "driver/settings.h"
#include "platform/platform.h"
#include "bench_support.h"

namespace tarvelo {
namespace {

// Tests per worker and iteration: about 0.6 s at 4.4 ns a test.
constexpr uint32_t kTestsPerWorker = 1u << 27;
constexpr int kIterations = 3;

// Tests per second of one worker, once measured for each mix; 0 before.
struct Mix {
  Availability availability;
  double one_worker_rate = 0;
};
Mix g_classic, g_every;

RunPlan make_plan(const Availability& availability) {
  RunPlan plan;
  plan.mode = RunMode::random;
  plan.settings.count = kTestsPerWorker;
  plan.settings.disp = 4294967295u;
  plan.settings.runs = 1;
  plan.mmx = availability;
  plan.widths[0].availability = availability;
  return plan;
}

CpuJob make_job(const RunPlan& plan) {
  CpuJob job;
  job.plan = &plan;
  job.routines = best_block_routines();
  return job;
}

// One run on `cpus`. Returns its wall time in seconds, or a negative value
// after describing the failure in `error`.
double timed_run(const std::vector<int>& cpus, const CpuJob& job, std::string& error) {
  const ProgressWatcher no_watcher;
  int64_t elapsed_ms = 0;
  auto start = std::chrono::steady_clock::now();
  std::vector<std::unique_ptr<CpuOutcome>> outcomes;
  run_on_cpus(cpus, job, no_watcher, outcomes, elapsed_ms, error);
  auto stop = std::chrono::steady_clock::now();
  if (!error.empty()) return -1;
  for (const auto& outcome : outcomes) {
    if (outcome->defective()) {
      error = "CPU " + std::to_string(outcome->cpu) + " computed a multiply wrongly";
      return -1;
    }
    if (outcome->loop.tests_run != job.plan->settings.count) {
      error = "CPU " + std::to_string(outcome->cpu) + " ran too few tests";
      return -1;
    }
    if (outcome->cpu_at_start != outcome->cpu || outcome->cpu_at_end != outcome->cpu) {
      error = "a worker of CPU " + std::to_string(outcome->cpu) + " ran elsewhere";
      return -1;
    }
  }
  return std::chrono::duration<double>(stop - start).count();
}

void bm_cpus(benchmark::State& state, Mix* mix, std::vector<int> cpus, bool is_one_worker) {
  const RunPlan plan = make_plan(mix->availability);
  double& one_worker_rate = mix->one_worker_rate;
  const CpuJob job = make_job(plan);
  const double workers = static_cast<double>(cpus.size());
  double seconds = 0;
  for (auto _ : state) {
    std::string error;
    double run_seconds = timed_run(cpus, job, error);
    if (run_seconds < 0) {
      state.SkipWithError(error.c_str());
      return;
    }
    state.SetIterationTime(run_seconds);
    seconds += run_seconds;
  }
  const double tests = static_cast<double>(state.iterations()) * workers * plan.settings.count;
  const double total_rate = tests / seconds;
  if (is_one_worker) one_worker_rate = total_rate;
  if (one_worker_rate == 0) {
    // The one-worker benchmark was filtered out: measure its rate here.
    std::string error;
    double one_seconds = timed_run({cpus.front()}, job, error);
    if (one_seconds > 0) one_worker_rate = plan.settings.count / one_seconds;
  }
  state.counters["workers"] = workers;
  state.counters["total_tests_per_s"] = total_rate;
  state.counters["per_worker_tests_per_s"] = total_rate / workers;
  if (one_worker_rate > 0) state.counters["efficiency"] = total_rate / (workers * one_worker_rate);
  state.counters["control_efficiency"] = control_efficiency(cpus);
  state.SetLabel(format_cpu_list(cpus));
}

// The first CPU of each distinct (package, core) among `usable`; every CPU
// when the system does not tell where one of them is.
std::vector<int> one_cpu_per_core(const std::vector<int>& usable, bool& topology_known) {
  std::set<std::pair<int, int>> seen;
  std::vector<int> chosen;
  topology_known = true;
  for (int cpu : usable) {
    CpuPlace place = cpu_place(cpu);
    if (place.package < 0 || place.core < 0) {
      topology_known = false;
      return usable;
    }
    if (seen.insert({place.package, place.core}).second) chosen.push_back(cpu);
  }
  return chosen;
}

}  // namespace
}  // namespace tarvelo

int main(int argc, char** argv) {
  using namespace tarvelo;
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;

  g_classic.availability = probe_like_the_tool(classic_checks());
  // Every check with a 64-bit form (the width these benchmarks run at).
  CheckFlags at_64{};
  for (CheckKind check : kAllChecks) at_64[index_of(check)] = check_extension(check, 64) != Extension::none;
  g_every.availability = probe_like_the_tool(at_64);
  for (CheckKind check : kAllChecks) {
    if (at_64[index_of(check)] && !g_every.availability.has(check)) {
      std::fprintf(stderr, "the processor does not execute %s\n", check_name(check));
      return 1;
    }
  }

  const std::vector<int> usable = usable_cpus();
  if (usable.empty()) {
    std::fputs("no usable CPU\n", stderr);
    return 1;
  }
  bool topology_known = false;
  const std::vector<int> per_core = one_cpu_per_core(usable, topology_known);
  // In the context the benchmark prints first (and in its JSON output).
  benchmark::AddCustomContext("routines", best_block_routines().name);
  benchmark::AddCustomContext("usable_cpus", std::to_string(usable.size()) + " (" + format_cpu_list(usable) + ")");
  benchmark::AddCustomContext(
      "physical_cores", topology_known ? std::to_string(per_core.size()) + " (one CPU each: " + format_cpu_list(per_core) + ")"
                                       : "the system does not tell; every CPU counts as a core");

  auto add = [](const std::string& name, Mix* mix, std::vector<int> cpus, bool is_one_worker) {
    benchmark::RegisterBenchmark(name.c_str(), bm_cpus, mix, std::move(cpus), is_one_worker)
        ->Iterations(kIterations)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
  };
  for (auto [prefix, mix] : {std::pair{"all_cpus", &g_classic}, std::pair{"all_checks", &g_every}}) {
    add(std::string(prefix) + "/one_worker", mix, {usable.front()}, true);
    add(std::string(prefix) + "/per_core", mix, per_core, false);
    add(std::string(prefix) + "/per_logical_cpu", mix, usable, false);
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
