// The checks' instructions on xmm registers (SSE2, SSSE3), one kernel for
// each entry of the check list. Run only after the processor was found to
// have them (see wide_kernels.h).
// Each kernel is one volatile assembly block with exact memory operands, as
// the MMX kernels are.
#include "checks/kernels/kernel_loops.h"
#include "checks/kernels/wide_kernels.h"

namespace tarvelo {
namespace {

struct Xmm {
  WordQuad quad[2];
};

#define TARVELO_SSE2_KERNEL(name, instruction)                        \
  inline void name(const Xmm& a, const Xmm& b, Xmm& result) {       \
    asm volatile("movdqu %[a], %%xmm0\n\t"                           \
                 "movdqu %[b], %%xmm1\n\t" instruction                \
                 " %%xmm1, %%xmm0\n\t"                                \
                 "movdqu %%xmm0, %[r]"                                \
                 : [r] "=m"(result)                                   \
                 : [a] "m"(a), [b] "m"(b)                             \
                 : "xmm0", "xmm1");                                   \
  }

// The EVEX forms of the instructions that have no SSE form (AVX-512VL).
#define TARVELO_EVEX_XMM_KERNEL(name, instruction)                    \
  inline void name(const Xmm& a, const Xmm& b, Xmm& result) {       \
    asm volatile("vmovdqu %[a], %%xmm0\n\t"                          \
                 "vmovdqu %[b], %%xmm1\n\t" instruction               \
                 " %%xmm1, %%xmm0, %%xmm0\n\t"                        \
                 "vmovdqu %%xmm0, %[r]"                               \
                 : [r] "=m"(result)                                   \
                 : [a] "m"(a), [b] "m"(b)                             \
                 : "xmm0", "xmm1");                                   \
  }

// The accumulating forms: the destination, loaded from the result, holds
// the accumulator the instruction adds to.
#define TARVELO_EVEX_XMM_ACCUMULATING_KERNEL(name, instruction)             \
  inline void name(const Xmm& a, const Xmm& b, Xmm& result) {     \
    asm volatile("vmovdqu %[a], %%xmm0\n\t"                        \
                 "vmovdqu %[b], %%xmm1\n\t"                        \
                 "vmovdqu %[r], %%xmm2\n\t" instruction            \
                 " %%xmm1, %%xmm0, %%xmm2\n\t"                   \
                 "vmovdqu %%xmm2, %[r]"                              \
                 : [r] "+m"(result)                                 \
                 : [a] "m"(a), [b] "m"(b)                           \
                 : "xmm0", "xmm1", "xmm2");                         \
  }

#define TARVELO_DECLARE_KERNEL(name, lane, classic, e64, e128, ...) \
  TARVELO_KERNEL_FORM(e128, name, Xmm, TARVELO_SSE2_KERNEL, TARVELO_EVEX_XMM_KERNEL, \
                     TARVELO_EVEX_XMM_ACCUMULATING_KERNEL)
TARVELO_CHECK_LIST(TARVELO_DECLARE_KERNEL)
#undef TARVELO_DECLARE_KERNEL
#undef TARVELO_SSE2_KERNEL
#undef TARVELO_EVEX_XMM_KERNEL
#undef TARVELO_EVEX_XMM_ACCUMULATING_KERNEL

#define TARVELO_KERNEL_ENTRY(name, ...) kernel_##name,
constexpr KernelTable<Xmm> kKernels = {TARVELO_CHECK_LIST(TARVELO_KERNEL_ENTRY)};
#undef TARVELO_KERNEL_ENTRY

}  // namespace

void run_sse2_kernel_block(CheckKind check, const WordQuad* a, const WordQuad* b, WordQuad* result, size_t tests) {
  block_kernel_loop<Xmm, kKernels>(check, a, b, result, tests);
}

void run_sse2_sweep_kernels(const Availability& availability, const WordQuad* a, const WordQuad* b,
                            WordQuad* const results[kCheckCount], size_t steps) {
  sweep_kernel_loop<Xmm, kKernels>(availability, a, b, results, steps);
}

}  // namespace tarvelo
