// The checks' instructions on zmm registers (AVX-512BW), one kernel for each
// entry of the check list. Built with -mavx512bw and run only after the
// processor was found to have them (see wide_kernels.h).
// Each kernel is one volatile assembly block with exact memory operands, as
// the MMX kernels are.
#include "checks/kernels/kernel_loops.h"
#include "checks/kernels/wide_kernels.h"

namespace tarvelo {
namespace {

struct Zmm {
  WordQuad quad[8];
};

#define TARVELO_AVX512_KERNEL(name, instruction)                        \
  inline void name(const Zmm& a, const Zmm& b, Zmm& result) {       \
    asm volatile("vmovdqu64 %[a], %%zmm0\n\t"                          \
                 "vmovdqu64 %[b], %%zmm1\n\t" instruction               \
                 " %%zmm1, %%zmm0, %%zmm0\n\t"                        \
                 "vmovdqu64 %%zmm0, %[r]"                               \
                 : [r] "=m"(result)                                   \
                 : [a] "m"(a), [b] "m"(b)                             \
                 : "xmm0", "xmm1");                                   \
  }

// The accumulating forms: the destination, loaded from the result, holds
// the accumulator the instruction adds to.
#define TARVELO_AVX512_ACCUMULATING_KERNEL(name, instruction)             \
  inline void name(const Zmm& a, const Zmm& b, Zmm& result) {     \
    asm volatile("vmovdqu64 %[a], %%zmm0\n\t"                        \
                 "vmovdqu64 %[b], %%zmm1\n\t"                        \
                 "vmovdqu64 %[r], %%zmm2\n\t" instruction            \
                 " %%zmm1, %%zmm0, %%zmm2\n\t"                   \
                 "vmovdqu64 %%zmm2, %[r]"                              \
                 : [r] "+m"(result)                                 \
                 : [a] "m"(a), [b] "m"(b)                           \
                 : "xmm0", "xmm1", "xmm2");                         \
  }

#define TARVELO_DECLARE_KERNEL(name, lane, classic, e64, e128, e256, e512, ...) \
  TARVELO_KERNEL_FORM(e512, name, Zmm, TARVELO_AVX512_KERNEL, TARVELO_AVX512_KERNEL, \
                     TARVELO_AVX512_ACCUMULATING_KERNEL)
TARVELO_CHECK_LIST(TARVELO_DECLARE_KERNEL)
#undef TARVELO_DECLARE_KERNEL
#undef TARVELO_AVX512_KERNEL
#undef TARVELO_AVX512_ACCUMULATING_KERNEL

#define TARVELO_KERNEL_ENTRY(name, ...) kernel_##name,
constexpr KernelTable<Zmm> kKernels = {TARVELO_CHECK_LIST(TARVELO_KERNEL_ENTRY)};
#undef TARVELO_KERNEL_ENTRY

// Leaves no dirty upper register halves behind for the SSE code of the rest
// of the tool (which would slow it down), after the last kernel of a block.
inline void clear_upper_halves() { asm volatile("vzeroupper" ::: "xmm0", "xmm1"); }

}  // namespace

void run_avx512_kernel_block(CheckKind check, const WordQuad* a, const WordQuad* b, WordQuad* result, size_t tests) {
  block_kernel_loop<Zmm, kKernels>(check, a, b, result, tests);
  clear_upper_halves();
}

void run_avx512_sweep_kernels(const Availability& availability, const WordQuad* a, const WordQuad* b,
                              WordQuad* const results[kCheckCount], size_t steps) {
  sweep_kernel_loop<Zmm, kKernels>(availability, a, b, results, steps);
  clear_upper_halves();
}

}  // namespace tarvelo
