// The tool on a processor that computes wrongly: the real program with its
// kernels wrapped so that some tests get a wrong PMULHW result, or fault.
// TARVELO_TEST_DEFECT chooses the defect (this test binary reads it; the
// tool itself reads no environment):
//   cpu=N       PMULHW wrong on CPU N only, in tests whose A lane 0 ends in 0x155
//   everywhere  the same on every CPU
//   every-test  PMULHW wrong in every test, on every CPU
//   transient   like `everywhere`, but only in the first three affected tests
//   fault=N     an undefined instruction (SIGILL) on CPU N in the affected tests
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>

#include "checks/blocks.h"
#include "driver/tool.h"
#include "platform/platform.h"

namespace {

using tarvelo::Availability;
using tarvelo::BlockRoutines;
using tarvelo::CheckKind;
using tarvelo::TestBlock;

struct Defect {
  enum Kind { none, one_cpu, everywhere, every_test, transient, fault } kind = none;
  int cpu = -1;
};

Defect g_defect;
std::atomic<int> g_transients_left{3};

Defect read_defect() {
  const char* text = std::getenv("TARVELO_TEST_DEFECT");
  Defect defect;
  if (text == nullptr) return defect;
  std::string value = text;
  if (value.rfind("cpu=", 0) == 0) defect = {Defect::one_cpu, std::atoi(text + 4)};
  if (value == "everywhere") defect.kind = Defect::everywhere;
  if (value == "every-test") defect.kind = Defect::every_test;
  if (value == "transient") defect.kind = Defect::transient;
  if (value.rfind("fault=", 0) == 0) defect = {Defect::fault, std::atoi(text + 6)};
  return defect;
}

bool affected(const TestBlock& block, size_t i) {
  if (g_defect.kind == Defect::every_test) return true;
  if ((block.a[i].lane[0] & 0x3FF) != 0x155) return false;
  switch (g_defect.kind) {
    case Defect::one_cpu:
    case Defect::fault: return tarvelo::current_cpu() == g_defect.cpu;
    case Defect::transient: return g_transients_left.fetch_sub(1) > 0;
    default: return true;
  }
}

void defective_kernels(TestBlock& block, size_t n, const Availability& availability) {
  tarvelo::run_kernels_on_block(block, n, availability);
  if (g_defect.kind == Defect::none || !availability.has(CheckKind::pmulhw)) return;
  for (size_t i = 0; i < n; ++i) {
    if (!affected(block, i)) continue;
    if (g_defect.kind == Defect::fault) asm volatile("ud2");
    block.result[tarvelo::index_of(CheckKind::pmulhw)][i].lane[3] ^= 0x0100;
  }
}

BlockRoutines defective_processor() {
  BlockRoutines routines = tarvelo::best_block_routines();
  routines.run_kernels = defective_kernels;
  return routines;
}

}  // namespace

int main(int argc, char** argv) {
  g_defect = read_defect();
  return tarvelo::run_tool(argc, argv, {defective_processor});
}
