/*
 * Ties each register width in bits to its extension's name and to the kernel that runs a block at
 * that width.
 */
#include "checks/checks.h"
#include "checks/wide_kernels.h"

namespace tarvelo {

const char* width_extension(int width) {
  switch (width) {
    case 64: return "MMX";
    case 128: return "SSE2";
    case 256: return "AVX2";
    case 512: return "AVX-512BW";
  }
  return "?";
}

void run_wide_kernel_block(int width, CheckKind check, const WordQuad* a, const WordQuad* b, WordQuad* result,
                           size_t tests) {
  // A width outside these four matches no case: nothing runs and `result` is left untouched.
  switch (width) {
    case 64: run_kernel_block(check, a, b, result, tests); return;
    case 128: run_sse2_kernel_block(check, a, b, result, tests); return;
    case 256: run_avx2_kernel_block(check, a, b, result, tests); return;
    case 512: run_avx512_kernel_block(check, a, b, result, tests); return;
  }
}

}  // namespace tarvelo
