// The sweep's fused steps with AVX-512's masks at 512 bits (zmm registers, AVX-512BW);
// the register operations are in sweep_steps_evex.h.
#include "checks/sweep/sweep_steps_evex.h"

namespace tarvelo {

size_t sweep_steps_avx512(const SweepStepsCall& call, SweepStepState& state, SweepBlock& block) {
  return fused_sweep_steps_entry<MaskedOps<Zmm>>(call, state, block);
}

}  // namespace tarvelo
