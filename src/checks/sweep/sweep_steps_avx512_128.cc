// The sweep's fused steps with AVX-512's masks at 128 bits (the SSE2 instructions);
// the register operations are in sweep_steps_evex.h.
#include "checks/sweep/sweep_steps_evex.h"

namespace tarvelo {

size_t sweep_steps_sse2_masked(const SweepStepsCall& call, SweepStepState& state, SweepBlock& block) {
  return fused_sweep_steps_entry<MaskedOps<Xmm>>(call, state, block);
}

}  // namespace tarvelo
