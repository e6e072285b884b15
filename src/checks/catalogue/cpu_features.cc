/*
 * Queries CPUID and XGETBV to learn which vector extensions are usable and which processor, and
 * possibly which hypervisor, the program runs on. detect_cpu_features() reduces the raw register
 * bits to a CpuFeatures, and the support predicates then answer from that struct alone, without
 * touching the hardware again. A width passes through a table of tests and an extension through a
 * switch; check_supported() needs both to agree. cpu_identity() is a separate path that gathers
 * the strings itself and leaves the bit and byte unpacking to two decode functions, which work on
 * plain register values.
 */
#include "checks/catalogue/cpu_features.h"

#include <cpuid.h>

#include <cstdint>
#include <cstring>

#include "checks/catalogue/checks.h"

namespace tarvelo {
namespace {

constexpr uint32_t kSse2Bit = 1u << 26;       // CPUID.1:EDX
constexpr uint32_t kSsse3Bit = 1u << 9;       // CPUID.1:ECX
constexpr uint32_t kSse41Bit = 1u << 19;      // CPUID.1:ECX
constexpr uint32_t kOsxsaveBit = 1u << 27;    // CPUID.1:ECX
constexpr uint32_t kAvxBit = 1u << 28;        // CPUID.1:ECX
constexpr uint32_t kAvx2Bit = 1u << 5;        // CPUID.(7,0):EBX
constexpr uint32_t kAvx512fBit = 1u << 16;    // CPUID.(7,0):EBX
constexpr uint32_t kAvx512dqBit = 1u << 17;   // CPUID.(7,0):EBX
constexpr uint32_t kAvx512ifmaBit = 1u << 21; // CPUID.(7,0):EBX
constexpr uint32_t kAvx512vnniBit = 1u << 11; // CPUID.(7,0):ECX
constexpr uint32_t kAvx512bwBit = 1u << 30;   // CPUID.(7,0):EBX
constexpr uint32_t kAvx512vlBit = 1u << 31;   // CPUID.(7,0):EBX
constexpr uint32_t kHypervisorBit = 1u << 31; // CPUID.1:ECX
constexpr uint64_t kXmmYmmState = 0x6;        // XCR0 bits 1 and 2
constexpr uint64_t kZmmState = 0xE0;          // XCR0 bits 5 to 7: opmask, upper zmm, zmm16-31

// XGETBV with ECX = 0 reads XCR0, returned in EDX:EAX. It raises an invalid-opcode fault unless
// the OS has turned on OSXSAVE, so the caller must test kOsxsaveBit first.
uint64_t read_xcr0() {
  uint32_t low, high;
  asm volatile("xgetbv" : "=a"(low), "=d"(high) : "c"(0));
  return (uint64_t{high} << 32) | low;
}

// Leaves 0x80000002 to 0x80000004 each return 16 characters in EAX, EBX, ECX, EDX order, 48 bytes
// in all. The highest extended leaf is checked once up front, which is why the results of the
// calls in the loop are not tested.
std::string brand_string() {
  if (static_cast<unsigned>(__get_cpuid_max(0x80000000u, nullptr)) < 0x80000004u) return "";
  unsigned registers[12] = {};
  for (unsigned leaf = 0; leaf < 3; ++leaf) {
    unsigned* r = registers + 4 * leaf;
    __get_cpuid(0x80000002u + leaf, &r[0], &r[1], &r[2], &r[3]);
  }
  // One byte more than the 48 copied, so the text ends in a zero even when the processor fills
  // every character.
  char text[sizeof registers + 1] = {};
  std::memcpy(text, registers, sizeof registers);
  std::string brand = text;  // up to the terminating zero
  size_t start = brand.find_first_not_of(' ');
  if (start == std::string::npos) return "";
  // With "  AB " the first non-blank is at 2 and the last at 3, so 3 - 2 + 1 = 2 characters are
  // kept.
  return brand.substr(start, brand.find_last_not_of(' ') - start + 1);
}

}  // namespace

CpuIdentity cpu_identity() {
  CpuIdentity identity;
  unsigned eax, ebx, ecx, edx;
  if (!__get_cpuid(0, &eax, &ebx, &ecx, &edx)) return identity;
  char vendor[13] = {};
  std::memcpy(vendor, &ebx, 4);  // the vendor's twelve characters are in EBX, EDX, ECX
  std::memcpy(vendor + 4, &edx, 4);
  std::memcpy(vendor + 8, &ecx, 4);
  identity.vendor = vendor;
  identity.brand = brand_string();
  // EAX still holds the highest basic leaf from the leaf 0 call; the leaf 1 call then overwrites
  // it with the signature.
  if (eax >= 1 && __get_cpuid(1, &eax, &ebx, &ecx, &edx)) {
    // Only three fields are copied over, since assigning the whole struct would wipe the vendor
    // and brand set above.
    CpuIdentity signature = decode_cpu_signature(eax);
    identity.family = signature.family;
    identity.model = signature.model;
    identity.stepping = signature.stepping;
    identity.hypervisor = (ecx & kHypervisorBit) != 0;
  }
  // Leaf 0x40000000 is the hypervisor's, outside the processor's own
  // ranges (so not through __get_cpuid); only asked when the bit says one is there.
  if (identity.hypervisor) {
    __cpuid(0x40000000u, eax, ebx, ecx, edx);
    identity.hypervisor_vendor = decode_hypervisor_vendor(ebx, ecx, edx);
  }
  return identity;
}

// For example 0x000906EA has family 6, model 0xE and extended model 9, giving model 0x9E (158),
// stepping 10. 0x00A20F12 has family 0xF and extended family 0xA, giving family 25, model 0x21
// (33), stepping 2.
CpuIdentity decode_cpu_signature(uint32_t eax) {
  CpuIdentity identity;
  int stepping = static_cast<int>(eax & 0xF);
  int model = static_cast<int>((eax >> 4) & 0xF);
  int family = static_cast<int>((eax >> 8) & 0xF);
  int extended_model = static_cast<int>((eax >> 16) & 0xF);
  int extended_family = static_cast<int>((eax >> 20) & 0xFF);
  identity.family = family == 0xF ? family + extended_family : family;
  identity.model = family == 0x6 || family == 0xF ? (extended_model << 4) + model : model;
  identity.stepping = stepping;
  return identity;
}

CpuFeatures detect_cpu_features() {
  CpuFeatures features;
  unsigned eax, ebx, ecx, edx;
  if (!__get_cpuid(1, &eax, &ebx, &ecx, &edx)) return features;
  features.sse2 = (edx & kSse2Bit) != 0;
  features.ssse3 = (ecx & kSsse3Bit) != 0;
  features.sse41 = (ecx & kSse41Bit) != 0;
  // XGETBV exists only where the OS has enabled it (OSXSAVE).
  uint64_t xcr0 = (ecx & kOsxsaveBit) ? read_xcr0() : 0;
  // Compared with the whole mask because both state bits are needed: an XCR0 with only bit 1 set
  // gives 0x2, not 0x6, and fails.
  bool os_saves_ymm = (ecx & kAvxBit) && (xcr0 & kXmmYmmState) == kXmmYmmState;
  bool os_saves_zmm = os_saves_ymm && (xcr0 & kZmmState) == kZmmState;
  // The SSE flags set so far are kept. The leaf 7 query below does no range check of its own, so
  // the maximum leaf must be tested here.
  if (!os_saves_ymm || __get_cpuid_max(0, nullptr) < 7) return features;
  // This overwrites leaf 1's ECX, so everything taken from that leaf has to be worked out before
  // this point.
  __cpuid_count(7, 0, eax, ebx, ecx, edx);
  features.avx2 = (ebx & kAvx2Bit) != 0;
  features.avx512bw = os_saves_zmm && (ebx & kAvx512fBit) && (ebx & kAvx512bwBit);
  // The flags build on one another, so the order of these assignments matters: each derived flag
  // reads one already set above it and thereby inherits its zmm state condition.
  features.avx512vl = features.avx512bw && (ebx & kAvx512vlBit);
  features.avx512f = os_saves_zmm && (ebx & kAvx512fBit);
  features.avx512dq = features.avx512f && (ebx & kAvx512dqBit);
  features.avx512dq_vl = features.avx512dq && (ebx & kAvx512vlBit);
  features.avx512ifma = features.avx512f && (ebx & kAvx512ifmaBit);
  features.avx512ifma_vl = features.avx512ifma && (ebx & kAvx512vlBit);
  features.avx512vnni = features.avx512f && (ecx & kAvx512vnniBit);
  features.avx512vnni_vl = features.avx512vnni && (ebx & kAvx512vlBit);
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

// width_supported() indexes kWidthFeatures by a width's position, so a row out of order would
// silently apply another width's test; comparing the bits at compile time rules that out.
constexpr bool features_in_width_order() {
  for (int w = 0; w < kWidthCount; ++w) {
    if (kWidthFeatures[w].bits != kWidthTable[w].bits) return false;
  }
  return true;
}
static_assert(features_in_width_order(), "kWidthFeatures lists the widths in the order of kWidthTable");

}  // namespace

// is_width() comes first so that an unknown width yields false before it can be used as an index.
bool width_supported(const CpuFeatures& features, int width) {
  return is_width(width) && kWidthFeatures[width_index(width)].supported(features);
}

bool extension_supported(const CpuFeatures& features, Extension extension) {
  switch (extension) {
    case Extension::none: return false;  // no such form
    case Extension::mmx: return true;    // only the probe can tell
    case Extension::sse2: return features.sse2;
    case Extension::ssse3: return features.ssse3;
    case Extension::sse41: return features.sse41;
    case Extension::avx2: return features.avx2;
    case Extension::avx512bw: return features.avx512bw;
    case Extension::avx512f: return features.avx512f;
    case Extension::avx512dq: return features.avx512dq;
    case Extension::avx512dq_vl: return features.avx512dq_vl;
    case Extension::avx512ifma: return features.avx512ifma;
    case Extension::avx512ifma_vl: return features.avx512ifma_vl;
    case Extension::avx512vnni: return features.avx512vnni;
    case Extension::avx512vnni_vl: return features.avx512vnni_vl;
  }
  return false;
}

// Both conditions count: at 512 the width itself requires AVX-512BW, so a processor with AVX-512F
// alone gets false even for a check whose extension is avx512f.
bool check_supported(const CpuFeatures& features, CheckKind check, int width) {
  return width_supported(features, width) && extension_supported(features, check_extension(check, width));
}

// The order here is EBX, ECX, EDX, unlike the processor vendor of leaf 0, which is EBX, EDX, ECX.
std::string decode_hypervisor_vendor(uint32_t ebx, uint32_t ecx, uint32_t edx) {
  char bytes[12];
  std::memcpy(bytes, &ebx, 4);
  std::memcpy(bytes + 4, &ecx, 4);
  std::memcpy(bytes + 8, &edx, 4);
  // Only NULs at the end are trimmed: nine characters and three NULs give length 9, twelve NULs
  // give an empty string, and a NUL between characters stays and becomes '?'.
  size_t length = sizeof bytes;
  while (length > 0 && bytes[length - 1] == '\0') --length;
  std::string vendor;
  for (size_t i = 0; i < length; ++i) {
    const unsigned char byte = static_cast<unsigned char>(bytes[i]);
    vendor += byte >= 0x20 && byte < 0x7F ? static_cast<char>(byte) : '?';
  }
  return vendor;
}

}  // namespace tarvelo
