// The tool on a processor that computes wrongly: the real program with its
// kernels wrapped so that some tests get a wrong result of one check
// (PMULHW unless told otherwise), or fault.
// TARVELO_TEST_DEFECT chooses the defect (this test binary reads it; the
// tool itself reads no environment); ",check=NAME" after any of them makes
// check NAME the wrong one instead of PMULHW (of PMULHUW for wrong-model):
//   cpu=N       PMULHW wrong on CPU N only, in tests whose A lane 0 ends in 0x155
//               (the A the check executes on: a wide check has its own)
//   everywhere  the same on every CPU
//   every-test  PMULHW wrong in every test, on every CPU
//   transient   like `everywhere`, but only in the first three affected tests
//   fault=N     an undefined instruction (SIGILL) on CPU N in the affected tests
//   wide=W      at width W only (128, 256 or 512), PMULHW wrong in lane 6 (quad 1)
//               of the tests whose A lane 0 ends in 0x155, on every CPU
//   sweep=W:ROW:B:LANE
//               in the sweep, PMULHW wrong in exactly that pair: width W, row
//               ROW, step B, lane LANE (numbers in decimal or 0x hex; LANE
//               counts lanes of the check's own size), on every CPU; B `any`:
//               every step of that row and lane
//   no-fault-guard
//               the system refuses the fault guard's handler for SIGILL, so
//               the guard cannot be installed for the probe
//   wrong-model the build's scalar PMULHUW model is broken, so the models
//               fail their known answers before any test
//   lacks=EXT   CPUID does not show extension EXT (sse2, ssse3, sse41, avx2,
//               avx512bw, avx512f or avx512dq, which takes its VL forms
//               along), so the probes take every check that needs it at a
//               width as missing there
// TARVELO_TEST_EMULATE=EXT,... besides: a processor that also has those of
// avx512dq, avx512ifma and avx512vnni (with their VL forms) that it lacks,
// the checks that need them executed by their models instead of their
// kernels (at the widths the processor has), for testing what the tool does
// with their results on any machine.
#include <atomic>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "checks/catalogue/cpu_features.h"
#include "checks/random/blocks.h"
#include "driver/tool.h"
#include "platform/fault_guard_testing.h"
#include "platform/platform.h"

namespace {

using tarvelo::Availability;
using tarvelo::CheckKind;
using tarvelo::TestBlock;
using tarvelo::WordQuad;

// The bit a defect flips: bit 8 of a lane's lowest word, so that a 32-bit
// lane is wrong by 0x100 and a 16-bit one likewise.
constexpr uint16_t kWrongBit = 0x0100;

struct Defect {
  enum Kind { none, one_cpu, everywhere, every_test, transient, fault, wide, sweep, no_fault_guard, wrong_model, lacks } kind =
      none;
  int cpu = -1;
  int width = 0;     // wide, sweep
  uint32_t row = 0;  // sweep: the pair
  uint32_t b = 0;
  bool any_b = false;  // sweep: every step of the row
  int lane = 0;
  std::string extension;  // lacks
  CheckKind check = CheckKind::pmulhw;  // the check that computes wrongly
};

// ",check=NAME" at the end of the text: the check named, taken off the text.
bool take_check(std::string& value, CheckKind& check) {
  const size_t at = value.find(",check=");
  if (at == std::string::npos) return false;
  const std::string name = value.substr(at + 7);
  value.erase(at);
  for (CheckKind candidate : tarvelo::kAllChecks) {
    if (name == tarvelo::check_name(candidate)) check = candidate;
  }
  return true;
}

Defect read_defect() {
  const char* text = std::getenv("TARVELO_TEST_DEFECT");
  Defect defect;
  if (text == nullptr) return defect;
  std::string value = text;
  CheckKind check = CheckKind::pmulhw;
  const bool check_given = take_check(value, check);
  text = value.c_str();
  if (value.rfind("cpu=", 0) == 0) {
    defect.kind = Defect::one_cpu;
    defect.cpu = std::atoi(text + 4);
  }
  if (value == "everywhere") defect.kind = Defect::everywhere;
  if (value == "every-test") defect.kind = Defect::every_test;
  if (value == "transient") defect.kind = Defect::transient;
  if (value == "no-fault-guard") defect.kind = Defect::no_fault_guard;
  if (value == "wrong-model") defect.kind = Defect::wrong_model;
  if (value.rfind("fault=", 0) == 0) {
    defect.kind = Defect::fault;
    defect.cpu = std::atoi(text + 6);
  }
  if (value.rfind("lacks=", 0) == 0) {
    defect.kind = Defect::lacks;
    defect.extension = value.substr(6);
  }
  if (value.rfind("wide=", 0) == 0) {
    defect.kind = Defect::wide;
    defect.width = std::atoi(text + 5);
  }
  if (value.rfind("sweep=", 0) == 0) {
    char* at = value.data() + 6;
    defect.kind = Defect::sweep;
    defect.width = static_cast<int>(std::strtoul(at, &at, 0));
    defect.row = static_cast<uint32_t>(std::strtoul(at + (*at == ':'), &at, 0));
    if (std::strncmp(at, ":any", 4) == 0) {
      defect.any_b = true;
      at += 4;
    } else {
      defect.b = static_cast<uint32_t>(std::strtoul(at + (*at == ':'), &at, 0));
    }
    defect.lane = static_cast<int>(std::strtoul(at + (*at == ':'), &at, 0));
  }
  defect.check = check_given || defect.kind != Defect::wrong_model ? check : CheckKind::pmulhuw;
  return defect;
}

// TARVELO_TEST_EMULATE: the extensions that kernels needing them are
// emulated for, where CPUID lacks them.
struct Emulated {
  bool avx512dq = false, avx512ifma = false, avx512vnni = false;
};
Emulated emulated;

void read_emulated() {
  const char* text = std::getenv("TARVELO_TEST_EMULATE");
  std::string list(1, ',');
  if (text != nullptr) list.append(text).push_back(',');
  const tarvelo::CpuFeatures real = tarvelo::detect_cpu_features();
  emulated.avx512dq = list.find(",avx512dq,") != std::string::npos && !real.avx512dq_vl;
  emulated.avx512ifma = list.find(",avx512ifma,") != std::string::npos && !real.avx512ifma_vl;
  emulated.avx512vnni = list.find(",avx512vnni,") != std::string::npos && !real.avx512vnni_vl;
}

bool is_emulated(tarvelo::Extension extension) {
  using tarvelo::Extension;
  switch (extension) {
    case Extension::avx512dq:
    case Extension::avx512dq_vl: return emulated.avx512dq;
    case Extension::avx512ifma:
    case Extension::avx512ifma_vl: return emulated.avx512ifma;
    case Extension::avx512vnni:
    case Extension::avx512vnni_vl: return emulated.avx512vnni;
    default: return false;
  }
}

// The kernels above 64 bits, the emulated ones by their models (which, as
// the kernels do, add to the accumulator they find in the result).
void emulating_wide_kernel(int width, CheckKind check, const WordQuad* a, const WordQuad* b, WordQuad* result,
                           size_t tests) {
  if (!is_emulated(tarvelo::check_extension(check, width))) {
    tarvelo::run_wide_kernel_block(width, check, a, b, result, tests);
    return;
  }
  for (size_t i = 0; i < tests * tarvelo::quads_per_operand(width); ++i) tarvelo::run_model(check, a[i], b[i], result[i]);
}

// The block kernels with the defect chosen, which it carries with the count
// of the transient errors still to come.
class DefectiveProcessor final : public tarvelo::BlockKernels {
 public:
  explicit DefectiveProcessor(const Defect& defect) : defect_(defect) {}
  void run(TestBlock& block, size_t n, const Availability& availability) const override {
    tarvelo::run_kernels_on_block(block, n, availability, emulating_wide_kernel);
    if (defect_.kind == Defect::none || defect_.kind == Defect::sweep || defect_.kind == Defect::no_fault_guard ||
        defect_.kind == Defect::lacks ||
        !availability.has(defect_.check)) {
      return;
    }
    if (defect_.kind == Defect::wide) {
      wrong_wide_tests(block, n);
      return;
    }
    for (size_t i = 0; i < n; ++i) {
      if (!affected(block, i)) continue;
      if (defect_.kind == Defect::fault) asm volatile("ud2");
      block.result[tarvelo::index_of(defect_.check)][i].lane[3] ^= kWrongBit;
    }
  }

 private:
  bool affected(const TestBlock& block, size_t i) const {
    if (defect_.kind == Defect::every_test) return true;
    // The operands the check executes on: a wide check's are its own.
    if ((tarvelo::operands_a(block, defect_.check)[i].lane[0] & 0x3FF) != 0x155) return false;
    switch (defect_.kind) {
      case Defect::one_cpu:
      case Defect::fault: return tarvelo::current_cpu() == defect_.cpu;
      case Defect::transient: return transients_left_.fetch_sub(1) > 0;
      default: return true;
    }
  }

  // wide=W: a test of the block is its width/64 quads; quad 1 of the
  // affected ones gets lane 2 (lane 6 of the test) wrong.
  void wrong_wide_tests(TestBlock& block, size_t n) const {
    const size_t quads = tarvelo::quads_per_operand(block.width);
    if (block.width != defect_.width || quads < 2) return;
    for (size_t first = 0; first + quads <= n; first += quads) {
      if ((tarvelo::operands_a(block, defect_.check)[first].lane[0] & 0x3FF) == 0x155)
        block.result[tarvelo::index_of(defect_.check)][first + 1].lane[2] ^= kWrongBit;
    }
  }

  Defect defect_;
  mutable std::atomic<int> transients_left_{3};  // shared by all workers
};

// sweep=W:ROW:B:LANE. Lane 0 of A holds the row (sweep_a(w, row, 0) is the
// row), every lane of a step's B its b.
class DefectiveSweep final : public tarvelo::SweepKernels {
 public:
  explicit DefectiveSweep(const Defect& defect) : defect_(defect) {}
  void run(int width, const Availability& availability, const WordQuad* a, const WordQuad* b,
           WordQuad* const results[tarvelo::kCheckCount], size_t steps) const override {
    tarvelo::run_sweep_kernels(width, availability, a, b, results, steps);
    if (defect_.kind != Defect::sweep || width != defect_.width || a[0].lane[0] != defect_.row ||
        !availability.has(defect_.check)) {
      return;
    }
    // The lane in the check's own size, and the word of the result it starts at.
    const int words_per_lane = tarvelo::lane_bits(defect_.check) / 16;
    const int word = defect_.lane * words_per_lane;
    const size_t quads = tarvelo::quads_per_operand(width);
    for (size_t step = 0; step < steps; ++step) {
      if (!defect_.any_b && b[step * quads].lane[0] != defect_.b) continue;
      WordQuad& quad = results[tarvelo::index_of(defect_.check)][step * quads + static_cast<size_t>(word / 4)];
      quad.lane[word % 4] ^= kWrongBit;
    }
  }

 private:
  Defect defect_;
};

// wrong-model: the chosen check's model with the top bit of its first word flipped.
CheckKind broken_check = CheckKind::pmulhuw;
void broken_model(CheckKind check, const WordQuad& a, const WordQuad& b, WordQuad& result) {
  tarvelo::run_model(check, a, b, result);
  if (check == broken_check) result.lane[0] ^= 0x8000;
}

// lacks=EXT: the processor's CPUID without that extension; with the
// emulated ones first.
std::string lacked_extension;
tarvelo::CpuFeatures features_without_the_lacked_one() {
  tarvelo::CpuFeatures features = tarvelo::detect_cpu_features();
  if (emulated.avx512dq) features.avx512dq = features.avx512dq_vl = true;
  if (emulated.avx512ifma) features.avx512ifma = features.avx512ifma_vl = true;
  if (emulated.avx512vnni) features.avx512vnni = features.avx512vnni_vl = true;
  if (lacked_extension == "sse2") features.sse2 = false;
  if (lacked_extension == "ssse3") features.ssse3 = false;
  if (lacked_extension == "avx2") features.avx2 = false;
  if (lacked_extension == "avx512bw") features.avx512bw = false;
  if (lacked_extension == "sse41") features.sse41 = false;
  if (lacked_extension == "avx512f") features.avx512f = false;
  if (lacked_extension == "avx512dq") features.avx512dq = features.avx512dq_vl = false;
  return features;
}

}  // namespace

int main(int argc, char** argv) {
  const Defect defect = read_defect();
  const DefectiveProcessor processor(defect);
  const DefectiveSweep sweep(defect);
  if (defect.kind == Defect::no_fault_guard) tarvelo::refuse_fault_guard_handler_for_testing(SIGILL);
  tarvelo::ToolHooks hooks{&processor, &sweep};
  broken_check = defect.check;
  if (defect.kind == Defect::wrong_model) hooks.model = broken_model;
  lacked_extension = defect.extension;
  read_emulated();
  hooks.features = features_without_the_lacked_one;
  hooks.wide_kernel = emulating_wide_kernel;
  return tarvelo::run_tool(argc, argv, hooks);
}
