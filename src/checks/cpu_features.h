// What the processor and the operating system let the tool's own vector code
// use. This only chooses how operands and models are computed; whether an
// instruction under test exists is decided by executing it under the fault
// guard, never by these flags.
#pragma once

namespace tarvelo {

struct CpuFeatures {
  bool avx2 = false;  // AVX2 instructions and the OS saves the ymm state
};

CpuFeatures detect_cpu_features();

}  // namespace tarvelo
