// The loops around the kernels, shared by the kernel files of every width.
// Each file instantiates them with its own register type and kernels, inside
// its own anonymous namespace, so no instantiation is shared between files
// built for different extensions.
#pragma once

#include <cstddef>

#include "checks/catalogue/checks.h"

namespace tarvelo {
namespace {

template <typename Register>
using Kernel = void (*)(const Register&, const Register&, Register&);

// Test i: the kernel of `check` once, on the i-th register-sized operands
// and result.
template <typename Register, Kernel<Register> low, Kernel<Register> high, Kernel<Register> high_unsigned>
void block_kernel_loop(CheckKind check, const WordQuad* a, const WordQuad* b, WordQuad* result, size_t tests) {
  const Register* wide_a = reinterpret_cast<const Register*>(a);
  const Register* wide_b = reinterpret_cast<const Register*>(b);
  Register* wide_result = reinterpret_cast<Register*>(result);
  switch (check) {
    case CheckKind::pmullw:
      for (size_t i = 0; i < tests; ++i) low(wide_a[i], wide_b[i], wide_result[i]);
      return;
    case CheckKind::pmulhw:
      for (size_t i = 0; i < tests; ++i) high(wide_a[i], wide_b[i], wide_result[i]);
      return;
    case CheckKind::pmulhuw:
      for (size_t i = 0; i < tests; ++i) high_unsigned(wide_a[i], wide_b[i], wide_result[i]);
      return;
    case CheckKind::end: return;  // no check
  }
}

// Step j: every available kernel once, on A and on B number j.
template <typename Register, Kernel<Register> low, Kernel<Register> high, Kernel<Register> high_unsigned>
void sweep_kernel_loop(const Availability& availability, const WordQuad* a, const WordQuad* b,
                       WordQuad* const results[kCheckCount], size_t steps) {
  // Copied to locals: the kernels write memory, so the compiler would
  // otherwise read the flags and pointers again at every step.
  const Register& wide_a = *reinterpret_cast<const Register*>(a);
  const Register* wide_b = reinterpret_cast<const Register*>(b);
  Register* const low_out = reinterpret_cast<Register*>(results[0]);
  Register* const high_out = reinterpret_cast<Register*>(results[1]);
  Register* const high_unsigned_out = reinterpret_cast<Register*>(results[2]);
  const bool use_low = availability.available[0], use_high = availability.available[1],
             use_high_unsigned = availability.available[2];
  if (use_low && use_high && use_high_unsigned) {
    for (size_t j = 0; j < steps; ++j) {
      low(wide_a, wide_b[j], low_out[j]);
      high(wide_a, wide_b[j], high_out[j]);
      high_unsigned(wide_a, wide_b[j], high_unsigned_out[j]);
    }
    return;
  }
  for (size_t j = 0; j < steps; ++j) {
    if (use_low) low(wide_a, wide_b[j], low_out[j]);
    if (use_high) high(wide_a, wide_b[j], high_out[j]);
    if (use_high_unsigned) high_unsigned(wide_a, wide_b[j], high_unsigned_out[j]);
  }
}

}  // namespace
}  // namespace tarvelo
