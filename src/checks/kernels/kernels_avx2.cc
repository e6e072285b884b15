// VPMULLW, VPMULHW and VPMULHUW on ymm registers (AVX2). Built with -mavx2 and
// run only after the processor was found to have them (see wide_kernels.h).
// Each kernel is one volatile assembly block with exact memory operands, as
// the MMX kernels are.
#include "checks/kernels/kernel_loops.h"
#include "checks/kernels/wide_kernels.h"

namespace tarvelo {
namespace {

struct Ymm {
  WordQuad quad[4];
};

#define TARVELO_AVX2_KERNEL(name, instruction)                        \
  inline void name(const Ymm& a, const Ymm& b, Ymm& result) {       \
    asm volatile("vmovdqu %[a], %%ymm0\n\t"                          \
                 "vmovdqu %[b], %%ymm1\n\t" instruction               \
                 " %%ymm1, %%ymm0, %%ymm0\n\t"                        \
                 "vmovdqu %%ymm0, %[r]"                               \
                 : [r] "=m"(result)                                   \
                 : [a] "m"(a), [b] "m"(b)                             \
                 : "xmm0", "xmm1");                                   \
  }

TARVELO_AVX2_KERNEL(kernel_pmullw, "vpmullw")
TARVELO_AVX2_KERNEL(kernel_pmulhw, "vpmulhw")
TARVELO_AVX2_KERNEL(kernel_pmulhuw, "vpmulhuw")

#undef TARVELO_AVX2_KERNEL

// Leaves no dirty upper register halves behind for the SSE code of the rest
// of the tool (which would slow it down), after the last kernel of a block.
inline void clear_upper_halves() { asm volatile("vzeroupper" ::: "xmm0", "xmm1"); }

}  // namespace

void run_avx2_kernel_block(CheckKind check, const WordQuad* a, const WordQuad* b, WordQuad* result, size_t tests) {
  block_kernel_loop<Ymm, kernel_pmullw, kernel_pmulhw, kernel_pmulhuw>(check, a, b, result, tests);
  clear_upper_halves();
}

void run_avx2_sweep_kernels(const Availability& availability, const WordQuad* a, const WordQuad* b,
                            WordQuad* const results[kCheckCount], size_t steps) {
  sweep_kernel_loop<Ymm, kernel_pmullw, kernel_pmulhw, kernel_pmulhuw>(availability, a, b, results, steps);
  clear_upper_halves();
}

}  // namespace tarvelo
