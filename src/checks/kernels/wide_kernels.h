// src/checks/kernels/: the only code that executes the instructions under
// test, one file per vector extension, and the table of each width's kernels.
//
// The instructions under test on the wider vector registers. Each file
// defining these is compiled for its own extension only and reached only
// through run_wide_kernel_block once the processor's support was found and
// the kernel probed: none of their code runs before.
#pragma once

#include <cstddef>

#include "checks/catalogue/checks.h"

namespace tarvelo {

// For `tests` tests: test i's operands are the width/64 quads from a + i *
// width/64 and from b + i * width/64, its result the quads from result + i *
// width/64. The instruction executes once per test, on operands loaded from
// memory, its result stored to memory.
void run_sse2_kernel_block(CheckKind check, const WordQuad* a, const WordQuad* b, WordQuad* result, size_t tests);
void run_avx2_kernel_block(CheckKind check, const WordQuad* a, const WordQuad* b, WordQuad* result, size_t tests);
void run_avx512_kernel_block(CheckKind check, const WordQuad* a, const WordQuad* b, WordQuad* result,
                             size_t tests);

// Sweep kernels: the available instructions on one A and `steps` Bs, for
// the exhaustive sweep. Step j: A at `a`, B at b + j * width/64 quads;
// results at results[k] + j * width/64 quads, k the check's index. Each
// instruction executes once per step.
void run_mmx_sweep_kernels(const Availability& availability, const WordQuad* a, const WordQuad* b,
                           WordQuad* const results[kCheckCount], size_t steps);
void run_sse2_sweep_kernels(const Availability& availability, const WordQuad* a, const WordQuad* b,
                            WordQuad* const results[kCheckCount], size_t steps);
void run_avx2_sweep_kernels(const Availability& availability, const WordQuad* a, const WordQuad* b,
                            WordQuad* const results[kCheckCount], size_t steps);
void run_avx512_sweep_kernels(const Availability& availability, const WordQuad* a, const WordQuad* b,
                              WordQuad* const results[kCheckCount], size_t steps);

}  // namespace tarvelo
