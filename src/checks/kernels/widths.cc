/*
 * Turns a register width in bits into calls of that width's kernels, through one table with a row
 * per width. Both public functions look up the row with width_index, call its block or sweep
 * pointer and pass their arguments on unchanged. Compile-time checks hold the rows to the count
 * and order of kWidthTable.
 */
#include "checks/catalogue/checks.h"
#include "checks/sweep/sweep.h"
#include "checks/kernels/wide_kernels.h"

namespace tarvelo {
namespace {

using BlockKernel = void (*)(CheckKind check, const WordQuad* a, const WordQuad* b, WordQuad* result, size_t tests);
using SweepKernelsAtWidth = void (*)(const Availability& availability, const WordQuad* a, const WordQuad* b,
                                     WordQuad* const results[kCheckCount], size_t steps);

// The kernels of each width, in the order of kWidthTable.
struct WidthKernels {
  int bits;
  BlockKernel block;
  SweepKernelsAtWidth sweep;
};
constexpr WidthKernels kWidthKernels[] = {
    {64, run_kernel_block, run_mmx_sweep_kernels},
    {128, run_sse2_kernel_block, run_sse2_sweep_kernels},
    {256, run_avx2_kernel_block, run_avx2_sweep_kernels},
    {512, run_avx512_kernel_block, run_avx512_sweep_kernels},
};
static_assert(sizeof kWidthKernels / sizeof kWidthKernels[0] == kWidthCount, "every width needs its kernels");

// Stays within kWidthKernels only because the count is asserted before this is evaluated. A
// swapped row would still compile without it, and tests at 256 bits could then run the kernels of
// another width.
constexpr bool kernels_in_width_order() {
  for (int w = 0; w < kWidthCount; ++w) {
    if (kWidthKernels[w].bits != kWidthTable[w].bits) return false;
  }
  return true;
}
static_assert(kernels_in_width_order(), "kWidthKernels lists the widths in the order of kWidthTable");

}  // namespace

// The lookup does not ask whether the processor has the extension, so the caller must have
// established that for the width.
void run_wide_kernel_block(int width, CheckKind check, const WordQuad* a, const WordQuad* b, WordQuad* result,
                           size_t tests) {
  kWidthKernels[width_index(width)].block(check, a, b, result, tests);
}

void run_sweep_kernels(int width, const Availability& availability, const WordQuad* a, const WordQuad* b,
                       WordQuad* const results[kCheckCount], size_t steps) {
  kWidthKernels[width_index(width)].sweep(availability, a, b, results, steps);
}

}  // namespace tarvelo
