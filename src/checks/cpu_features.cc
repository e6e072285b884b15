#include "checks/cpu_features.h"

#include <cpuid.h>

#include <cstdint>

namespace tarvelo {
namespace {

constexpr uint32_t kOsxsaveBit = 1u << 27;    // CPUID.1:ECX
constexpr uint32_t kAvxBit = 1u << 28;        // CPUID.1:ECX
constexpr uint32_t kAvx2Bit = 1u << 5;        // CPUID.(7,0):EBX
constexpr uint64_t kXmmYmmState = 0x6;        // XCR0 bits 1 and 2

uint64_t read_xcr0() {
  uint32_t low, high;
  asm volatile("xgetbv" : "=a"(low), "=d"(high) : "c"(0));
  return (uint64_t{high} << 32) | low;
}

}  // namespace

CpuFeatures detect_cpu_features() {
  CpuFeatures features;
  unsigned eax, ebx, ecx, edx;
  if (!__get_cpuid(1, &eax, &ebx, &ecx, &edx)) return features;
  bool os_saves_ymm = (ecx & kOsxsaveBit) && (ecx & kAvxBit) &&
                      (read_xcr0() & kXmmYmmState) == kXmmYmmState;
  if (!os_saves_ymm || __get_cpuid_max(0, nullptr) < 7) return features;
  __cpuid_count(7, 0, eax, ebx, ecx, edx);
  features.avx2 = (ebx & kAvx2Bit) != 0;
  return features;
}

}  // namespace tarvelo
