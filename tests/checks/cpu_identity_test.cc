// The processor's identity from CPUID, against what Linux says of it in
// /proc/cpuinfo, and the decoding of the signature on known processors.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "checks/catalogue/cpu_features.h"

namespace tarvelo {
namespace {

// The fields of the first processor in /proc/cpuinfo.
std::map<std::string, std::string> first_cpuinfo_block() {
  std::ifstream file("/proc/cpuinfo");
  std::map<std::string, std::string> fields;
  for (std::string line; std::getline(file, line) && !line.empty();) {
    size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string name = line.substr(0, line.find_last_not_of(" \t", colon - 1) + 1);
    size_t start = line.find_first_not_of(" \t", colon + 1);
    fields[name] = start == std::string::npos ? "" : line.substr(start);
  }
  return fields;
}

TEST(CpuIdentity, AgreesWithTheSystem) {
  std::map<std::string, std::string> cpuinfo = first_cpuinfo_block();
  ASSERT_FALSE(cpuinfo.empty());
  CpuIdentity identity = cpu_identity();
  EXPECT_EQ(identity.vendor, cpuinfo["vendor_id"]);
  EXPECT_EQ(identity.brand, cpuinfo["model name"]);
  EXPECT_EQ(std::to_string(identity.family), cpuinfo["cpu family"]);
  EXPECT_EQ(std::to_string(identity.model), cpuinfo["model"]);
  EXPECT_EQ(std::to_string(identity.stepping), cpuinfo["stepping"]);
  std::string flags = " " + cpuinfo["flags"] + " ";
  EXPECT_EQ(identity.hypervisor, flags.find(" hypervisor ") != std::string::npos);
}

// The extensions the tool reads from CPUID and XGETBV, against the flags
// Linux shows (which it clears for a vector state it does not save).
TEST(CpuFeatures, AgreeWithTheSystem) {
  std::map<std::string, std::string> cpuinfo = first_cpuinfo_block();
  ASSERT_FALSE(cpuinfo.empty());
  const std::string flags = " " + cpuinfo["flags"] + " ";
  auto shown = [&flags](const char* flag) {
    std::string word = " ";
    word.append(flag).append(" ");
    return flags.find(word) != std::string::npos;
  };
  const CpuFeatures features = detect_cpu_features();
  const struct {
    const char* what;
    bool tool, system;
  } cases[] = {
      {"sse2", features.sse2, shown("sse2")},
      {"ssse3", features.ssse3, shown("ssse3")},
      {"sse4_1", features.sse41, shown("sse4_1")},
      {"avx2", features.avx2, shown("avx2")},
      {"avx512f", features.avx512f, shown("avx512f")},
      {"avx512f avx512bw", features.avx512bw, shown("avx512f") && shown("avx512bw")},
      {"avx512f avx512bw avx512vl", features.avx512vl, shown("avx512f") && shown("avx512bw") && shown("avx512vl")},
      {"avx512f avx512dq", features.avx512dq, shown("avx512f") && shown("avx512dq")},
      {"avx512f avx512dq avx512vl", features.avx512dq_vl, shown("avx512f") && shown("avx512dq") && shown("avx512vl")},
      {"avx512f avx512ifma", features.avx512ifma, shown("avx512f") && shown("avx512ifma")},
      {"avx512f avx512ifma avx512vl", features.avx512ifma_vl, shown("avx512f") && shown("avx512ifma") && shown("avx512vl")},
      {"avx512f avx512_vnni", features.avx512vnni, shown("avx512f") && shown("avx512_vnni")},
      {"avx512f avx512_vnni avx512vl", features.avx512vnni_vl, shown("avx512f") && shown("avx512_vnni") && shown("avx512vl")},
  };
  for (const auto& c : cases) EXPECT_EQ(c.tool, c.system) << c.what;
}

TEST(CpuIdentity, FoldsInTheExtendedFamilyAndModel) {
  struct Case {
    uint32_t eax;
    int family, model, stepping;
    const char* what;
  } cases[] = {
      {0x000906EA, 6, 0x9E, 10, "family 6 takes the extended model"},
      {0x00A20F12, 0x19, 0x21, 2, "family 0Fh adds the extended family and takes the extended model"},
      {0x00000F29, 15, 2, 9, "family 0Fh without extensions"},
      {0x00030543, 5, 4, 3, "other families ignore the extended model"},
      {0x0FF00F00, 15 + 255, 0, 0, "the largest extended family"},
  };
  for (const Case& c : cases) {
    CpuIdentity identity = decode_cpu_signature(c.eax);
    EXPECT_EQ(identity.family, c.family) << c.what;
    EXPECT_EQ(identity.model, c.model) << c.what;
    EXPECT_EQ(identity.stepping, c.stepping) << c.what;
  }
}

// The hypervisor's signature from the registers of CPUID leaf 0x40000000,
// EBX, ECX and EDX in that order, as the hypervisors give them.
TEST(CpuIdentity, DecodesTheHypervisorsSignature) {
  struct Case {
    uint32_t ebx, ecx, edx;
    const char* vendor;
  } cases[] = {
      {0x4B4D564B, 0x564B4D56, 0x0000004D, "KVMKVMKVM"},     // trailing NULs dropped
      {0x7263694D, 0x666F736F, 0x76482074, "Microsoft Hv"},
      {0x61774D56, 0x4D566572, 0x65726177, "VMwareVMware"},
      {0x566E6558, 0x65584D4D, 0x4D4D566E, "XenVMMXenVMM"},
      {0x54474354, 0x43544743, 0x47435447, "TCGTCGTCGTCG"},
      {0, 0, 0, ""},                                          // a hypervisor that gives none
      {0x00414141, 0x01424242, 0x00000000, "AAA?BBB?"},       // NULs and control bytes inside show as ?
  };
  for (const Case& c : cases) EXPECT_EQ(decode_hypervisor_vendor(c.ebx, c.ecx, c.edx), c.vendor) << c.vendor;
}

}  // namespace
}  // namespace tarvelo
