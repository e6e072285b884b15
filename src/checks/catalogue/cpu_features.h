// What the processor and the operating system support, as CPUID and XGETBV
// tell. This decides which of the tool's own vector code may run and which
// vector widths of the instructions under test are worth probing; whether
// an instruction really executes is still decided by executing it under the
// fault guard.
#pragma once

#include <cstdint>
#include <string>

#include "checks/catalogue/checks.h"

namespace tarvelo {

struct CpuFeatures {
  bool sse2 = false;      // SSE2: PMULLW/PMULHW/PMULHUW/PMADDWD on xmm registers
  bool ssse3 = false;     // SSSE3: PMULHRSW and PMADDUBSW, on mm and xmm registers
  bool avx2 = false;      // AVX2 and the OS saves the ymm state
  bool avx512bw = false;  // AVX-512F and BW, and the OS saves the zmm state
  bool avx512vl = false;  // AVX-512BW also on xmm and ymm registers (VL), for the tool's own code
  bool sse41 = false;     // SSE4.1: PMULDQ and PMULLD on xmm registers
  bool avx512f = false;   // AVX-512F and the OS saves the zmm state: PMULUDQ, PMULDQ, PMULLD on zmm
  bool avx512dq = false;  // AVX-512DQ too: VPMULLQ on zmm
  bool avx512dq_vl = false;  // and AVX-512VL: VPMULLQ on xmm and ymm
  bool avx512ifma = false;     // AVX-512F and AVX512_IFMA: VPMADD52LUQ/HUQ on zmm
  bool avx512ifma_vl = false;  // and AVX-512VL: on xmm and ymm (EVEX)
  bool avx512vnni = false;     // AVX-512F and AVX512_VNNI: VPDPWSSD(S), VPDPBUSD(S) on zmm
  bool avx512vnni_vl = false;  // and AVX-512VL: on xmm and ymm (EVEX)
};

CpuFeatures detect_cpu_features();

// Whether CPUID and XGETBV allow the instructions at `width` (64, 128, 256,
// 512). For 64 (MMX) only the probe can tell: always true here.
bool width_supported(const CpuFeatures& features, int width);

// Whether CPUID shows `extension` (MMX: always true here, as above).
bool extension_supported(const CpuFeatures& features, Extension extension);

// Whether CPUID and XGETBV allow `check` at `width`: its width's vector
// state and its own extension there.
bool check_supported(const CpuFeatures& features, CheckKind check, int width);

// Which processor this is, as CPUID tells, for a report.
struct CpuIdentity {
  std::string vendor;  // "GenuineIntel", "AuthenticAMD", ...
  std::string brand;   // the brand string without the blanks around it; empty if the processor has none
  // With the extended family and model folded in: family 0Fh adds the
  // extended family, families 06h and 0Fh take the extended model as the
  // model's high nibble. -1 if CPUID has no leaf 1.
  int family = -1;
  int model = -1;
  int stepping = -1;
  bool hypervisor = false;  // CPUID.1:ECX bit 31: a virtual machine's processor
  // The hypervisor's signature, CPUID leaf 0x40000000 ("KVMKVMKVM",
  // "Microsoft Hv", ...); empty without a hypervisor.
  std::string hypervisor_vendor;
};

CpuIdentity cpu_identity();

// The family, model and stepping of the signature CPUID.1:EAX gives (the
// other fields left as they are).
CpuIdentity decode_cpu_signature(uint32_t eax);

// The hypervisor's signature from CPUID leaf 0x40000000's EBX, ECX and EDX:
// twelve bytes in that order, trailing NULs dropped, any other byte that is
// not printable ASCII shown as '?'.
std::string decode_hypervisor_vendor(uint32_t ebx, uint32_t ecx, uint32_t edx);

}  // namespace tarvelo
