// The only code that executes the instructions under test.
//
// Each kernel is one inline-assembly block: two 64-bit loads from memory into
// mm0 and mm1, the instruction once with mm0 as destination and mm1 as
// source, and one 64-bit store of mm0. The block is volatile, names its
// memory operands exactly and clobbers the two MMX registers, so the compiler
// may inline or unroll it but can neither drop it, merge two executions nor
// feed it operands from registers. No EMMS here: the caller empties the MMX
// state once, after the last test.
//
// Built with MMX enabled (the 32-bit build needs -mmmx to name mm0/mm1); no
// other code of the tool is, so the compiler never uses MMX registers itself.
#include <algorithm>

#include "checks/random/blocks.h"
#include "checks/catalogue/checks.h"
#include "checks/kernels/kernel_loops.h"
#include "checks/kernels/wide_kernels.h"

namespace tarvelo {
namespace {

#define TARVELO_MMX_KERNEL(name, instruction)                                  \
  inline void name(const WordQuad& a, const WordQuad& b, WordQuad& result) { \
    asm volatile("movq %[a], %%mm0\n\t"                                        \
                 "movq %[b], %%mm1\n\t" instruction                            \
                 " %%mm1, %%mm0\n\t"                                           \
                 "movq %%mm0, %[r]"                                            \
                 : [r] "=m"(result)                                            \
                 : [a] "m"(a), [b] "m"(b)                                      \
                 : "mm0", "mm1");                                              \
  }

#define TARVELO_DECLARE_KERNEL(name, lane, classic, e64, ...) \
  TARVELO_KERNEL_FORM(e64, name, WordQuad, TARVELO_MMX_KERNEL, TARVELO_MMX_KERNEL, TARVELO_MMX_KERNEL)
TARVELO_CHECK_LIST(TARVELO_DECLARE_KERNEL)
#undef TARVELO_DECLARE_KERNEL
#undef TARVELO_MMX_KERNEL

#define TARVELO_KERNEL_ENTRY(name, ...) kernel_##name,
constexpr KernelTable<WordQuad> kMmxKernels = {TARVELO_CHECK_LIST(TARVELO_KERNEL_ENTRY)};
#undef TARVELO_KERNEL_ENTRY

// Test i: every check of kMix once on the block's operands i, in one pass
// over the tests (which saves a loop's overhead per check). Kept out of
// line, its loop aligned as this file's build asks (CMakeLists.txt), so
// that the tool and the benchmarks run it alike.
template <CheckFlags kMix, size_t... K>
__attribute__((noinline)) void one_pass(TestBlock& block, size_t n, std::index_sequence<K...>) {
  for (size_t i = 0; i < n; ++i) {
    ((kMix[K] ? kMmxKernels[K](block.a[i], block.b[i], block.result[K][i]) : void()), ...);
  }
}

}  // namespace

void run_kernel(CheckKind check, const WordQuad& a, const WordQuad& b, WordQuad& result) {
  run_kernel_block(check, &a, &b, &result, 1);
}

void run_kernel_block(CheckKind check, const WordQuad* a, const WordQuad* b, WordQuad* result,
                      size_t n) {
  block_kernel_loop<WordQuad, kMmxKernels>(check, a, b, result, n);
}

void run_kernels_on_block(TestBlock& block, size_t n, const Availability& availability, WideKernel wide_kernel) {
  if (block.width != 64) {
    size_t tests = n / quads_per_operand(block.width);
    for (CheckKind check : kAllChecks) {
      if (!availability.has(check)) continue;
      WordQuad* result = block.result[index_of(check)];
      // The accumulating kernels add to the accumulators they find there.
      if (is_accumulating(check)) std::copy_n(operands_c(block, check), n, result);
      wide_kernel(block.width, check, operands_a(block, check), operands_b(block, check), result, tests);
    }
    return;
  }
  // The classic run, and a run of every 16-bit check, in one pass over the tests.
  if (availability.is_classic_mix()) return one_pass<classic_checks()>(block, n, CheckSequence{});
  if (availability.has_exactly(word_checks())) return one_pass<word_checks()>(block, n, CheckSequence{});
  for (CheckKind check : kAllChecks) {
    if (availability.has(check)) {
      run_kernel_block(check, operands_a(block, check), operands_b(block, check), block.result[index_of(check)], n);
    }
  }
}

void run_mmx_sweep_kernels(const Availability& availability, const WordQuad* a, const WordQuad* b,
                           WordQuad* const results[kCheckCount], size_t steps) {
  sweep_kernel_loop<WordQuad, kMmxKernels>(availability, a, b, results, steps);
}

void empty_mmx_state() {
  // "memory" keeps every later load and store, and so the floating-point
  // work that depends on them, from being moved above the EMMS.
  asm volatile("emms" ::: "memory");
}

}  // namespace tarvelo
