// The sweep's kernel loop, shared by the kernel files of every width. Each
// file instantiates it with its own register type and kernels, inside its
// own anonymous namespace, so no instantiation is shared between files
// built for different extensions.
#pragma once

#include <cstddef>

#include "checks/checks.h"

namespace tarvelo {
namespace {

template <typename Register>
using SweepKernel = void (*)(const Register&, const Register&, Register&);

// Step j: every available kernel once, on A and on B number j.
template <typename Register, SweepKernel<Register> low, SweepKernel<Register> high, SweepKernel<Register> high_unsigned>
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
