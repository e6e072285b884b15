// The sweep's fused steps with AVX-512's masks at 256 bits (the AVX2 instructions);
// the register operations are in sweep_steps_evex.h.
#include "checks/sweep/sweep_steps_evex.h"

namespace tarvelo {

size_t sweep_steps_avx2_masked(const SweepStepsCall& call, SweepStepState& state, SweepBlock& block) {
  return fused_sweep_steps_entry<MaskedOps<Ymm>>(call, state, block);
}

}  // namespace tarvelo
