// What the processor and the operating system support, as CPUID and XGETBV
// tell. This decides which of the tool's own vector code may run and which
// vector widths of the instructions under test are worth probing; whether
// an instruction really executes is still decided by executing it under the
// fault guard.
#pragma once

namespace tarvelo {

struct CpuFeatures {
  bool sse2 = false;      // SSE2: PMULLW/PMULHW/PMULHUW on xmm registers
  bool avx2 = false;      // AVX2 and the OS saves the ymm state
  bool avx512bw = false;  // AVX-512F and BW, and the OS saves the zmm state
};

CpuFeatures detect_cpu_features();

// Whether CPUID and XGETBV allow the instructions at `width` (64, 128, 256,
// 512). For 64 (MMX) only the probe can tell: always true here.
bool width_supported(const CpuFeatures& features, int width);

}  // namespace tarvelo
