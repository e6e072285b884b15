// The exhaustive sweep's speed: nanoseconds per step (the three
// instructions on one A and one B, with the reference's checks) for each
// width and reference on one CPU (the fused widths have one form), each
// beside its floor (the width's three multiplies alone, measured in the same
// run: floor_ns, and floor_ratio, the step over the floor), and every width
// on every CPU at once.
// Each figure comes with what it means for a whole sweep (2^32 steps per
// width and CPU): `full_sweep_s`.
//
// Per check and width (`sweep_check/CHECK/WIDTH`): a sweep of that check
// alone, beside its own floor (`check_floor_ns`: its instruction alone
// through the memory path's kernel loop, on a B that changes every step,
// nothing compared); and every check the processor has together
// (`sweep_one_cpu/WIDTH/all-checks`, and on every CPU).
//
// Run: tarvelo_sweep_bench --benchmark_min_time=0.5
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>
#include <vector>

#include "checks/catalogue/checks.h"
#include "checks/catalogue/cpu_features.h"
#include "checks/probe/probe.h"
#include "checks/sweep/sweep.h"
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

// The floor of a width: a loop that executes only the width's three
// multiplies, on a B that changes every step, nothing stored or compared.
// Four steps per iteration, each with its own B loaded from memory (a load
// takes no vector unit: broadcast where the width has it), and every
// register read was written first (MMX registers never written read as x87
// state, which some processors serve slowly). The two-operand forms copy A
// for each multiply from memory or from a register, whichever is faster
// here (a register copy may take a vector unit or none). Each loop is one
// assembly block, so that it needs no compiler flags of the width's
// extension. Register 0 holds A, 1 holds B, 2, 3 and 4 take the products.
#define TARVELO_TWO_OPERAND_STEP(r, move, size, a)                                                      \
  move " " #size "*\\k(%[b]), %%" r "1\n\t" move " " a ", %%" r "2\n\tpmullw %%" r "1, %%" r "2\n\t" move \
       " " a ", %%" r "3\n\tpmulhw %%" r "1, %%" r "3\n\t" move " " a ", %%" r "4\n\tpmulhuw %%" r "1, %%" r \
       "4\n\t"
#define TARVELO_VEX_STEP(r)                                                                         \
  "vpbroadcastd 4*\\k(%[b]), %%" r "1\n\tvpmullw %%" r "1, %%" r "0, %%" r "2\n\t"               \
  "vpmulhw %%" r "1, %%" r "0, %%" r "3\n\tvpmulhuw %%" r "1, %%" r "0, %%" r "4\n\t"
#define TARVELO_FOUR(step) ".irp k,0,1,2,3\n\t" step ".endr\n\t"
// One floor loop: A loaded into register 0 with `load_a`, then the steps,
// then `finish` (emms, vzeroupper or nothing).
#define TARVELO_FLOOR(r, load_a, steps, finish)                                                   \
  asm volatile(load_a " (%[a]), %%" r "0\n1:\n\t" TARVELO_FOUR(steps) "dec %[n]\n\tjnz 1b" finish \
               : [n] "+r"(iterations)                                                             \
               : [a] "r"(a), [b] "r"(b)                                                           \
               : r "0", r "1", r "2", r "3", r "4", "cc")

void floor_steps(int width, uint64_t iterations, bool a_from_register) {
  alignas(64) static const uint16_t a[32] = {0x1234, 0x8765, 0xFFFF, 0x0001, 0x7FFF, 0x8000, 0x5555, 0xAAAA};
  // Every word its own value, so that B differs from step to step at every width.
  alignas(64) static const uint16_t b[32] = {0x0101, 0x1202, 0x2303, 0x3404, 0x4505, 0x5606, 0x6707, 0x7808, 0x8909,
                                             0x9A0A, 0xAB0B, 0xBC0C, 0xCD0D, 0xDE0E, 0xEF0F, 0x0010, 0x1111, 0x2212,
                                             0x3313, 0x4414, 0x5515, 0x6616, 0x7717, 0x8818, 0x9919, 0xAA1A, 0xBB1B,
                                             0xCC1C, 0xDD1D, 0xEE1E, 0xFF1F, 0x1020};
  switch (width) {
    case 64:
      // MMX's two-operand form: each multiply overwrites its own copy of A.
      if (a_from_register) {
        TARVELO_FLOOR("mm", "movq", TARVELO_TWO_OPERAND_STEP("mm", "movq", 8, "%%mm0"), "\n\temms");
      } else {
        TARVELO_FLOOR("mm", "movq", TARVELO_TWO_OPERAND_STEP("mm", "movq", 8, "(%[a])"), "\n\temms");
      }
      return;
    case 128:
      if (a_from_register) {
        TARVELO_FLOOR("xmm", "movdqa", TARVELO_TWO_OPERAND_STEP("xmm", "movdqa", 16, "%%xmm0"), "");
      } else {
        TARVELO_FLOOR("xmm", "movdqa", TARVELO_TWO_OPERAND_STEP("xmm", "movdqa", 16, "(%[a])"), "");
      }
      return;
    case 256: TARVELO_FLOOR("ymm", "vmovdqu", TARVELO_VEX_STEP("ymm"), "\n\tvzeroupper"); return;
    case 512: TARVELO_FLOOR("zmm", "vmovdqu64", TARVELO_VEX_STEP("zmm"), "\n\tvzeroupper"); return;
  }
}

#undef TARVELO_TWO_OPERAND_STEP
#undef TARVELO_VEX_STEP
#undef TARVELO_FOUR
#undef TARVELO_FLOOR

// Nanoseconds per step of the width's floor, measured just before: the
// best of three rounds, with A copied the faster way.
double floor_per_step_ns(int width) {
  constexpr uint64_t kIterations = 1 << 22;  // four steps each
  double best = 0;
  for (int round = 0; round < 6; ++round) {
    auto start = std::chrono::steady_clock::now();
    floor_steps(width, kIterations, round % 2 == 1);
    double ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count() /
                (4.0 * kIterations);
    if (round == 0 || ns < best) best = ns;
  }
  return best;
}

// The floor on its own, as a benchmark of its own.
void floor_only(benchmark::State& state, int width) {
  if (!width_runs(width)) {
    state.SkipWithError("the processor lacks this width");
    return;
  }
  // A copied the way that was faster just before.
  const bool a_from_register = [width] {
    auto time = [width](bool from_register) {
      auto start = std::chrono::steady_clock::now();
      floor_steps(width, 1 << 20, from_register);
      return std::chrono::steady_clock::now() - start;
    };
    return time(true) < time(false);
  }();
  for (auto _ : state) floor_steps(width, 16384, a_from_register);
  state.counters["per_step"] = benchmark::Counter(static_cast<double>(state.iterations()) * 65536.0,
                                                  benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// One row after another on one CPU: through `form` where given (a fused
// form), else through the memory path with `reference`.
void one_cpu(benchmark::State& state, int width, SweepReference reference, SweepSteps form) {
  if (!width_runs(width) || !reference_runs(reference)) {
    state.SkipWithError("the processor lacks this width or this reference");
    return;
  }
  Availability all;
  FailureLog log;
  uint32_t row = 0;
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    if (form != nullptr) {
      sweep_row_fused_form(form, width, row++ & 0xFFFF, all, nullptr, log);
    } else {
      sweep_row(width, row++ & 0xFFFF, all, processor_sweep_kernels(), reference, log);
    }
    empty_mmx_state();
  }
  const double elapsed_ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
  if (log.count != 0) state.SkipWithError("the sweep found mismatches");
  // The floor, measured in the same run on the same CPU, and the ratio.
  if (state.iterations() != 0) {
    const double floor_ns = floor_per_step_ns(width);
    state.counters["floor_ns"] = floor_ns;
    state.counters["floor_ratio"] = elapsed_ns / (static_cast<double>(state.iterations()) * 65536.0) / floor_ns;
  }
  double steps = static_cast<double>(state.iterations()) * 65536.0;
  state.counters["per_step"] = benchmark::Counter(steps, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.counters["full_sweep_s"] =
      benchmark::Counter(steps / kStepsPerWidth, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// Every check the processor has at `width`, selected.
Availability processor_checks(int width) {
  Availability availability = swept_checks_selected();
  for (CheckKind check : kSweptChecks)
    availability.available[index_of(check)] = check_supported(detect_cpu_features(), check, width);
  return availability;
}

// A check's floor at a width: its kernel alone in the tight block loop of
// one kernel (the random tests' memory form: A and B loaded, the
// instruction, the result stored), one row's worth of steps in chunks of
// 512 (B from 0 to 511, made before: a new B every step; the row's A at
// every step), nothing compared. Nanoseconds per step, the best of three.
double check_floor_ns(int width, CheckKind check) {
  constexpr size_t kSteps = 512;
  const size_t q = quads_per_operand(width);
  // Padded as the sweep's own buffers are, so that no load waits for a
  // store 4 KB away that it looks like.
  struct alignas(64) Buffers {
    WordQuad a[kSteps * 8 + 8];
    WordQuad b[kSteps * 8 + 24];
    WordQuad result[kSteps * 8 + 40];
  };
  static Buffers buffers;
  for (size_t step = 0; step < kSteps; ++step) {
    const uint16_t value = static_cast<uint16_t>(step);
    for (size_t i = 0; i < q; ++i) {
      buffers.b[step * q + i] = WordQuad{{value, value, value, value}};
      for (int w = 0; w < 4; ++w) buffers.a[step * q + i].lane[w] = sweep_a(width, 0x1234, static_cast<int>(4 * i) + w);
    }
  }
  double best = 0;
  for (int round = 0; round < 3; ++round) {
    const auto start = std::chrono::steady_clock::now();
    for (uint32_t first_b = 0; first_b < 65536; first_b += kSteps)
      run_wide_kernel_block(width, check, buffers.a, buffers.b, buffers.result, kSteps);
    empty_mmx_state();
    const double ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count() / 65536.0;
    if (round == 0 || ns < best) best = ns;
  }
  return best;
}

// Rows of one check alone (or of every check the processor has, `all`) at
// `width` through sweep_row as the tool runs it, beside the check's floor
// (for all checks: the sum of their floors).
void one_check(benchmark::State& state, int width, int check_index) {
  const bool all = check_index < 0;
  const Availability checks = all ? processor_checks(width) : only_check(kAllChecks[check_index]);
  if (!width_runs(width) || (!all && !processor_checks(width).has(kAllChecks[check_index]))) {
    state.SkipWithError("the processor lacks this width or this check");
    return;
  }
  FailureLog log;
  uint32_t row = 0;
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    sweep_row(width, row++ & 0xFFFF, checks, processor_sweep_kernels(), best_sweep_reference(), log);
    empty_mmx_state();
  }
  const double elapsed_ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
  if (log.count != 0) state.SkipWithError("the sweep found mismatches");
  if (state.iterations() != 0) {
    double floor_ns = 0;
    for (CheckKind check : kSweptChecks) {
      if (checks.has(check)) floor_ns += check_floor_ns(width, check);
    }
    state.counters["check_floor_ns"] = floor_ns;
    state.counters["floor_ratio"] = elapsed_ns / (static_cast<double>(state.iterations()) * 65536.0) / floor_ns;
  }
  const double steps = static_cast<double>(state.iterations()) * 65536.0;
  state.counters["per_step"] = benchmark::Counter(steps, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.counters["full_sweep_s"] =
      benchmark::Counter(steps / kStepsPerWidth, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// Every width on every usable CPU, `rows` rows each: the wall time of that,
// and of a whole sweep at the same pace; beside them the same on one CPU,
// the sweep's scaling (`efficiency`) and the control's on the same CPUs
// (`control_efficiency`), what the host allows.
void all_cpus(benchmark::State& state, bool every_check) {
  const uint32_t rows = static_cast<uint32_t>(state.range(0));
  RunPlan plan;
  plan.mode = RunMode::sweep;
  plan.sweep_reference = best_sweep_reference();
  plan.mmx = every_check ? processor_checks(64) : probe_like_the_tool();
  WordQuad a, b;
  probe_operands(a, b);
  plan.widths.clear();
  for (int width : kWidths) {
    if (!width_runs(width)) continue;
    Availability availability = plan.mmx;
    if (width != 64) probe_width(width, detect_cpu_features(), a, b, availability);
    plan.widths.push_back({width, availability, 0, rows});
  }
  CpuJob job;
  job.plan = &plan;
  const std::vector<int> cpus = usable_cpus();
  // Wall seconds of the sweep on `on`, or a negative number after an error.
  auto sweep_seconds = [&](const std::vector<int>& on) {
    int64_t elapsed_ms = 0;
    std::string error;
    std::vector<std::unique_ptr<CpuOutcome>> outcomes;
    run_on_cpus(on, job, {}, outcomes, elapsed_ms, error);
    if (!error.empty()) {
      state.SkipWithError(error.c_str());
      return -1.0;
    }
    return static_cast<double>(elapsed_ms) / 1000.0;
  };
  double all_seconds = 0;
  for (auto _ : state) {
    const double seconds = sweep_seconds(cpus);
    if (seconds < 0) return;
    all_seconds += seconds;
    state.SetIterationTime(seconds);
  }
  // The same sweep on one CPU, and the control on the same CPUs: how the
  // sweep scales (1 is linear) beside what the host allows.
  const double one_seconds = sweep_seconds({cpus.front()});
  if (one_seconds < 0) return;
  state.counters["cpus"] = static_cast<double>(cpus.size());
  state.counters["widths"] = static_cast<double>(plan.widths.size());
  state.counters["full_sweep_s"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * rows / 65536.0,
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.counters["one_cpu_full_sweep_s"] = one_seconds * 65536.0 / rows;
  state.counters["efficiency"] = one_seconds * static_cast<double>(state.iterations()) / all_seconds;
  state.counters["control_efficiency"] = control_efficiency(cpus);
}

void register_all() {
  const std::pair<SweepReference, const char*> references[] = {
      {SweepReference::avx512, "avx512"}, {SweepReference::avx2, "avx2"}, {SweepReference::scalar, "scalar"}};
  for (int width : kWidths) {
    // The fused widths check in registers whatever reference is asked for:
    // each fused form that runs here (the sweep takes the first, where it
    // takes one); the memory path with each reference where the sweep goes
    // through memory.
    const FusedSweepForms forms = fused_sweep_forms(width);
    for (int f = 0; f < forms.count; ++f) {
      std::string title = "sweep_one_cpu/" + std::to_string(width) + "/fused-" + forms.forms[f].name;
      benchmark::RegisterBenchmark(title.c_str(), one_cpu, width, SweepReference::scalar, forms.forms[f].steps);
    }
    if (fused_sweep_steps_for(width) == nullptr) {
      for (const auto& [reference, name] : references) {
        std::string title = "sweep_one_cpu/" + std::to_string(width) + "/" + name;
        benchmark::RegisterBenchmark(title.c_str(), one_cpu, width, reference, nullptr);
      }
    }
    benchmark::RegisterBenchmark(("sweep_floor/" + std::to_string(width)).c_str(), floor_only, width);
    for (CheckKind check : kSweptChecks) {
      const std::string title = std::string("sweep_check/") + check_name(check) + "/" + std::to_string(width);
      benchmark::RegisterBenchmark(title.c_str(), one_check, width, index_of(check));
    }
    benchmark::RegisterBenchmark(("sweep_one_cpu/" + std::to_string(width) + "/all-checks").c_str(), one_check, width,
                                 -1);
  }
  benchmark::RegisterBenchmark("sweep_all_cpus_all_widths/rows", all_cpus, false)
      ->Arg(256)
      ->UseManualTime()
      ->Iterations(3);
  benchmark::RegisterBenchmark("sweep_all_cpus_all_widths_all_checks/rows", all_cpus, true)
      ->Arg(256)
      ->UseManualTime()
      ->Iterations(3);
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
