// The checks' instructions on ymm registers (AVX2), one kernel for each
// entry of the check list. Built with -mavx2 and run only after the
// processor was found to have them (see wide_kernels.h).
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

// The accumulating forms: the destination, loaded from the result, holds
// the accumulator the instruction adds to.
#define TARVELO_AVX2_ACCUMULATING_KERNEL(name, instruction)             \
  inline void name(const Ymm& a, const Ymm& b, Ymm& result) {     \
    asm volatile("vmovdqu %[a], %%ymm0\n\t"                        \
                 "vmovdqu %[b], %%ymm1\n\t"                        \
                 "vmovdqu %[r], %%ymm2\n\t" instruction            \
                 " %%ymm1, %%ymm0, %%ymm2\n\t"                   \
                 "vmovdqu %%ymm2, %[r]"                              \
                 : [r] "+m"(result)                                 \
                 : [a] "m"(a), [b] "m"(b)                           \
                 : "xmm0", "xmm1", "xmm2");                         \
  }

#define TARVELO_DECLARE_KERNEL(name, lane, classic, e64, e128, e256, ...) \
  TARVELO_KERNEL_FORM(e256, name, Ymm, TARVELO_AVX2_KERNEL, TARVELO_AVX2_KERNEL, \
                     TARVELO_AVX2_ACCUMULATING_KERNEL)
TARVELO_CHECK_LIST(TARVELO_DECLARE_KERNEL)
#undef TARVELO_DECLARE_KERNEL
#undef TARVELO_AVX2_KERNEL
#undef TARVELO_AVX2_ACCUMULATING_KERNEL

#define TARVELO_KERNEL_ENTRY(name, ...) kernel_##name,
constexpr KernelTable<Ymm> kKernels = {TARVELO_CHECK_LIST(TARVELO_KERNEL_ENTRY)};
#undef TARVELO_KERNEL_ENTRY

// Leaves no dirty upper register halves behind for the SSE code of the rest
// of the tool (which would slow it down), after the last kernel of a block.
inline void clear_upper_halves() { asm volatile("vzeroupper" ::: "xmm0", "xmm1"); }

}  // namespace

void run_avx2_kernel_block(CheckKind check, const WordQuad* a, const WordQuad* b, WordQuad* result, size_t tests) {
  block_kernel_loop<Ymm, kKernels>(check, a, b, result, tests);
  clear_upper_halves();
}

void run_avx2_sweep_kernels(const Availability& availability, const WordQuad* a, const WordQuad* b,
                            WordQuad* const results[kCheckCount], size_t steps) {
  sweep_kernel_loop<Ymm, kKernels>(availability, a, b, results, steps);
  clear_upper_halves();
}

}  // namespace tarvelo
