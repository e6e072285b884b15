#include "checks/cpu_features.h"

#include <cpuid.h>

#include <cstdint>

#include "checks/checks.h"

namespace tarvelo {
namespace {

constexpr uint32_t kSse2Bit = 1u << 26;       // CPUID.1:EDX
constexpr uint32_t kOsxsaveBit = 1u << 27;    // CPUID.1:ECX
constexpr uint32_t kAvxBit = 1u << 28;        // CPUID.1:ECX
constexpr uint32_t kAvx2Bit = 1u << 5;        // CPUID.(7,0):EBX
constexpr uint32_t kAvx512fBit = 1u << 16;    // CPUID.(7,0):EBX
constexpr uint32_t kAvx512bwBit = 1u << 30;   // CPUID.(7,0):EBX
constexpr uint64_t kXmmYmmState = 0x6;        // XCR0 bits 1 and 2
constexpr uint64_t kZmmState = 0xE0;          // XCR0 bits 5 to 7: opmask, upper zmm, zmm16-31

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
  features.sse2 = (edx & kSse2Bit) != 0;
  // XGETBV exists only where the OS has enabled it (OSXSAVE).
  uint64_t xcr0 = (ecx & kOsxsaveBit) ? read_xcr0() : 0;
  bool os_saves_ymm = (ecx & kAvxBit) && (xcr0 & kXmmYmmState) == kXmmYmmState;
  bool os_saves_zmm = os_saves_ymm && (xcr0 & kZmmState) == kZmmState;
  if (!os_saves_ymm || __get_cpuid_max(0, nullptr) < 7) return features;
  __cpuid_count(7, 0, eax, ebx, ecx, edx);
  features.avx2 = (ebx & kAvx2Bit) != 0;
  features.avx512bw = os_saves_zmm && (ebx & kAvx512fBit) && (ebx & kAvx512bwBit);
  return features;
}

namespace {

// What CPUID and XGETBV must report for each width, in the order of
// kWidthTable. MMX has no flag worth reading: only the probe can tell.
struct WidthFeature {
  int bits;
  bool (*supported)(const CpuFeatures& features);
};
constexpr WidthFeature kWidthFeatures[] = {
    {64, [](const CpuFeatures&) { return true; }},
    {128, [](const CpuFeatures& features) { return features.sse2; }},
    {256, [](const CpuFeatures& features) { return features.avx2; }},
    {512, [](const CpuFeatures& features) { return features.avx512bw; }},
};
static_assert(sizeof kWidthFeatures / sizeof kWidthFeatures[0] == kWidthCount, "every width needs its feature test");

constexpr bool features_in_width_order() {
  for (int w = 0; w < kWidthCount; ++w) {
    if (kWidthFeatures[w].bits != kWidthTable[w].bits) return false;
  }
  return true;
}
static_assert(features_in_width_order(), "kWidthFeatures lists the widths in the order of kWidthTable");

}  // namespace

bool width_supported(const CpuFeatures& features, int width) {
  return is_width(width) && kWidthFeatures[width_index(width)].supported(features);
}

}  // namespace tarvelo
