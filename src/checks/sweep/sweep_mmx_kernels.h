// The kernels of the sweep's fused steps at 64 bits, for the Ops of each
// form whose reference runs on xmm registers (__m128i, the low 64 bits
// meaningful): each instruction once, on MMX registers, in its two-operand
// form (the result replaces A's copy); volatile, so that the compiler can
// neither drop nor merge two executions.
//
// GCC keeps MMX values in xmm registers in 64-bit code, so each kernel names
// MMX registers itself ("y" operands): A and B move there from xmm
// registers and the result moves back (through movdq2q and movq2dq, a
// general register or the stack, as the compiler chooses), while the
// instruction itself runs on mm registers, as the 64-bit kernels do.
// Whoever runs them empties the MMX state before any x87 or floating-point
// code can run. pmulhrsw and pmaddubsw on mm registers are SSSE3's: the
// loops execute them only where the probe found them.
#pragma once

#include <emmintrin.h>

#define TARVELO_MMX_SWEEP_KERNEL(name, instruction)                                            \
  static __m128i name(__m128i a, __m128i b) {                                                \
    __m64 result = _mm_movepi64_pi64(a);                                                     \
    asm volatile(instruction " %[b], %[r]" : [r] "+y"(result) : [b] "y"(_mm_movepi64_pi64(b))); \
    return _mm_movpi64_epi64(result);                                                        \
  }

// The six kernels, as members of an Ops struct.
#define TARVELO_MMX_SWEEP_KERNELS                          \
  TARVELO_MMX_SWEEP_KERNEL(low, "pmullw")                  \
  TARVELO_MMX_SWEEP_KERNEL(high, "pmulhw")                 \
  TARVELO_MMX_SWEEP_KERNEL(high_unsigned, "pmulhuw")       \
  TARVELO_MMX_SWEEP_KERNEL(rounded_high, "pmulhrsw")       \
  TARVELO_MMX_SWEEP_KERNEL(pair_sum, "pmaddwd")            \
  TARVELO_MMX_SWEEP_KERNEL(byte_pair_sum, "pmaddubsw")
