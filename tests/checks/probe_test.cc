#include "checks/catalogue/cpu_features.h"
#include "checks/probe/probe.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <ostream>
#include <string>
#include <vector>

#include "checks/catalogue/checks.h"
#include "test_support.h"

namespace tarvelo {
namespace {

// A processor played by stand-ins that log what runs and really fault
// (undefined instruction) where the played processor would.
struct StandIns final : ProbeRoutines {
  mutable std::vector<std::string> log;
  bool emms_faults = false;
  CheckFlags kernel_faults{};

  void empty_mmx_state() const override {
    log.push_back("emms");
    if (emms_faults) asm volatile("ud2");
    tarvelo::empty_mmx_state();
  }
  void run_kernel(CheckKind check, const WordQuad& a, const WordQuad& b, WordQuad& result) const override {
    log.push_back(check_name(check));
    if (kernel_faults[index_of(check)]) {
      // Like a processor without the instruction: the loads execute, then #UD.
      asm volatile("movq %0, %%mm0\n\tmovq %1, %%mm1\n\tud2" : : "m"(a), "m"(b) : "memory");
    }
    // The played processor has what it was told; this one may not.
    const bool here = extension_supported(detect_cpu_features(), check_extension(check, 64));
    tarvelo::run_kernel(here ? check : CheckKind::pmullw, a, b, result);
  }
};

uint16_t x87_tag_word() {
  struct {
    uint32_t control, status, tags, rest[4];
  } environment;
  asm volatile("fnstenv %0\n\tfldcw %1" : "=m"(environment) : "m"(environment.control));
  return static_cast<uint16_t>(environment.tags);
}

// One probe situation: what the run selects, what CPUID shows, which
// instructions fault on the played processor.
struct ProbeCase {
  std::string what;
  CheckFlags selected;
  CpuFeatures features;
  CheckFlags faulting{};
  bool emms_faults = false;  // no MMX at all
};

CheckFlags flags_of(bool (*pick)(CheckKind)) {
  CheckFlags flags{};
  for (CheckKind check : kAllChecks) flags[index_of(check)] = pick(check);
  return flags;
}

CpuFeatures without_ssse3() {
  CpuFeatures features = testing::every_feature();
  features.ssse3 = false;
  return features;
}

// The situations, from the declaration: the classic run and every check,
// with and without SSSE3; the checks outside the classic run alone (the
// EMMS then goes with the first of them the probe executes); each check
// alone; each check faulting among all; every multiply faulting; no MMX.
std::vector<ProbeCase> probe_cases() {
  const CheckFlags classic = classic_checks(), every = every_check();
  const CheckFlags others = flags_of([](CheckKind check) { return !check_info(check).classic; });
  std::vector<ProbeCase> cases = {
      {"the classic run", classic, testing::every_feature()},
      {"the classic run, CPUID without SSSE3", classic, without_ssse3()},
      {"every check", every, testing::every_feature()},
      {"every check, CPUID without SSSE3", every, without_ssse3()},
      {"the checks outside the classic run", others, testing::every_feature()},
      {"the checks outside the classic run, CPUID without SSSE3", others, without_ssse3()},
      {"nothing selected", CheckFlags{}, testing::every_feature()},
      {"every multiply faults", every, testing::every_feature(), every},
      {"no MMX at all", every, testing::every_feature(), every, true},
      {"no MMX, the checks outside the classic run", others, without_ssse3(), every, true},
  };
  for (CheckKind check : kAllChecks) {
    const std::string name = check_name(check);
    cases.push_back({name + " alone", only_check(check).selected, testing::every_feature()});
    cases.push_back({name + " alone, CPUID without SSSE3", only_check(check).selected, without_ssse3()});
    cases.push_back({name + " faults, every check selected", every, testing::every_feature(),
                     only_check(check).selected});
    cases.push_back({name + " faults in the classic run", classic, testing::every_feature(),
                     only_check(check).selected});
  }
  return cases;
}

void PrintTo(const ProbeCase& c, std::ostream* out) { *out << c.what; }

class ProbeTable : public ::testing::TestWithParam<ProbeCase> {};

INSTANTIATE_TEST_SUITE_P(Cases, ProbeTable, ::testing::ValuesIn(probe_cases()),
                         [](const ::testing::TestParamInfo<ProbeCase>& param) {
                           std::string name;
                           for (char c : param.param.what) name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
                           return name;
                         });

// At 64 bits: a selected check whose extension CPUID shows is executed once,
// in the order of the checks, EMMS inside the first one's guard; nothing
// else is executed; a fault clears only its check (a faulting EMMS the
// first one's); with nothing available the state is emptied once more.
TEST_P(ProbeTable, At64Bits) {
  const ProbeCase& c = GetParam();
  StandIns stand_ins;
  stand_ins.emms_faults = c.emms_faults;
  for (CheckKind check : kAllChecks) stand_ins.kernel_faults[index_of(check)] = c.faulting[index_of(check)];
  std::vector<std::string> log;
  Availability expected;
  expected.selected = c.selected;
  bool first = true;
  for (CheckKind check : kAllChecks) {
    const int k = index_of(check);
    const bool executes = c.selected[k] && extension_supported(c.features, check_extension(check, 64));
    expected.available[k] = executes && !c.faulting[k];
    if (!executes) continue;
    if (first) {
      log.push_back("emms");
      first = false;
      if (c.emms_faults) {
        expected.available[k] = false;
        continue;
      }
    }
    log.push_back(check_name(check));
  }
  if (!expected.any()) log.push_back("emms");

  WordQuad a{{0x3A59, 0x2817, 0xB793, 0x0FD7}}, b{{0x3182, 0x8D29, 0x9ABD, 0x6A25}}, result;
  Availability availability;
  availability.selected = c.selected;
  EXPECT_TRUE(probe_instructions_with(stand_ins, c.features, a, b, result, availability));
  empty_mmx_state();
  EXPECT_EQ(stand_ins.log, log);
  EXPECT_EQ(availability.selected, c.selected) << "the selection is kept";
  for (CheckKind check : kAllChecks) {
    EXPECT_EQ(availability.has(check), expected.has(check)) << check_name(check);
  }
}

// A wide kernel played by a stand-in that logs each call and really faults
// (undefined instruction) for the checks in g_wide_faults.
struct WideCall {
  int width;
  CheckKind check;
  size_t tests;
  bool operands_repeated;  // every quad of A is a, every quad of B is b
};
std::vector<WideCall> g_wide_calls;
CheckFlags g_wide_faults{};
const WordQuad kProbeA{{0x3A59, 0x2817, 0xB793, 0x0FD7}}, kProbeB{{0x3182, 0x8D29, 0x9ABD, 0x6A25}};

void logging_wide_kernel(int width, CheckKind check, const WordQuad* a, const WordQuad* b, WordQuad* result,
                         size_t tests) {
  bool repeated = true;
  for (size_t quad = 0; quad < quads_per_operand(width); ++quad) {
    repeated = repeated && quads_equal(a[quad], kProbeA) && quads_equal(b[quad], kProbeB);
  }
  g_wide_calls.push_back({width, check, tests, repeated});
  if (g_wide_faults[index_of(check)]) asm volatile("ud2");
  for (size_t quad = 0; quad < quads_per_operand(width); ++quad) result[quad] = WordQuad{};
}

// At every width above 64: a selected check that CPUID and XGETBV allow at
// the width is executed once, on A and B repeated across it, under a guard
// of its own; a fault clears only its check; nothing else is executed.
// Also with CPUID showing nothing: no width's state, no kernel run.
TEST_P(ProbeTable, AtEveryWiderWidth) {
  const ProbeCase& c = GetParam();
  for (const CpuFeatures& features : {c.features, CpuFeatures{}}) {
    for (int width : kWidths) {
      if (width == 64) continue;
      SCOPED_TRACE(std::to_string(width) + " bits" + (features.sse2 ? "" : ", CPUID showing nothing"));
      std::vector<CheckKind> executed;
      Availability expected;
      expected.selected = c.selected;
      for (CheckKind check : kAllChecks) {
        const int k = index_of(check);
        const bool executes = c.selected[k] && check_supported(features, check, width);
        if (executes) executed.push_back(check);
        expected.available[k] = executes && !c.faulting[k];
      }
      g_wide_faults = c.faulting;
      g_wide_calls.clear();
      Availability availability;
      availability.selected = c.selected;
      EXPECT_TRUE(probe_width(width, features, kProbeA, kProbeB, availability, logging_wide_kernel));
      g_wide_faults = CheckFlags{};
      EXPECT_EQ(availability.selected, c.selected) << "the selection is kept";
      for (CheckKind check : kAllChecks) {
        EXPECT_EQ(availability.has(check), expected.has(check)) << check_name(check);
      }
      ASSERT_EQ(g_wide_calls.size(), executed.size());
      for (size_t i = 0; i < executed.size(); ++i) {
        EXPECT_EQ(g_wide_calls[i].check, executed[i]) << "call " << i;
        EXPECT_EQ(g_wide_calls[i].width, width);
        EXPECT_EQ(g_wide_calls[i].tests, 1u);
        EXPECT_TRUE(g_wide_calls[i].operands_repeated) << "A and B repeated across the width";
      }
    }
  }
}

// A width where the instruction has no form (PMULDQ, PMULLD and VPMULLQ
// at 64 bits) is never probed, whatever CPUID shows: its check is not
// available there, and its kernel (a trap) never runs.
TEST(Probe, NeverExecutesAFormTheInstructionLacks) {
  for (int width : kWidths) {
    SCOPED_TRACE(std::to_string(width) + " bits");
    std::vector<std::string> executed;
    Availability availability = every_check_selected();
    if (width == 64) {
      StandIns stand_ins;
      WordQuad result;
      EXPECT_TRUE(probe_instructions_with(stand_ins, testing::every_feature(), kProbeA, kProbeB, result, availability));
      empty_mmx_state();
      executed = stand_ins.log;
    } else {
      g_wide_calls.clear();
      EXPECT_TRUE(probe_width(width, testing::every_feature(), kProbeA, kProbeB, availability, logging_wide_kernel));
      for (const WideCall& call : g_wide_calls) executed.push_back(check_name(call.check));
    }
    for (CheckKind check : kAllChecks) {
      const bool has_form = check_extension(check, width) != Extension::none;
      const bool ran = std::find(executed.begin(), executed.end(), check_name(check)) != executed.end();
      EXPECT_EQ(ran, has_form) << check_name(check);
      EXPECT_EQ(availability.has(check), has_form) << check_name(check);
    }
  }
}

// What the tool reads of CPUID and XGETBV, against the compiler's own
// reading of them (libgcc's or compiler-rt's, which also asks whether the
// OS saves the ymm and zmm state): SSE4.1 is CPUID.1:ECX bit 19, AVX-512F,
// DQ, IFMA and VL are CPUID.(7,0):EBX bits 16, 17, 21 and 31, VNNI its ECX bit 11. Also on the emulator,
// which shows SSE4.1 and AVX2 but no AVX-512.
TEST(CpuFeatures, AgreeWithTheCompilersReading) {
  __builtin_cpu_init();
  const CpuFeatures features = detect_cpu_features();
  const bool avx512f = __builtin_cpu_supports("avx512f"), dq = __builtin_cpu_supports("avx512dq"),
             vl = __builtin_cpu_supports("avx512vl"), bw = __builtin_cpu_supports("avx512bw"),
             ifma = __builtin_cpu_supports("avx512ifma"), vnni = __builtin_cpu_supports("avx512vnni");
  const struct {
    const char* what;
    bool tool, compiler;
  } cases[] = {
      {"SSE2", features.sse2, static_cast<bool>(__builtin_cpu_supports("sse2"))},
      {"SSSE3", features.ssse3, static_cast<bool>(__builtin_cpu_supports("ssse3"))},
      {"SSE4.1", features.sse41, static_cast<bool>(__builtin_cpu_supports("sse4.1"))},
      {"AVX2", features.avx2, static_cast<bool>(__builtin_cpu_supports("avx2"))},
      {"AVX-512F", features.avx512f, avx512f},
      {"AVX-512F and BW", features.avx512bw, avx512f && bw},
      {"AVX-512BW and VL", features.avx512vl, avx512f && bw && vl},
      {"AVX-512F and DQ", features.avx512dq, avx512f && dq},
      {"AVX-512F, DQ and VL", features.avx512dq_vl, avx512f && dq && vl},
      {"AVX-512F and IFMA", features.avx512ifma, avx512f && ifma},
      {"AVX-512F, IFMA and VL", features.avx512ifma_vl, avx512f && ifma && vl},
      {"AVX-512F and VNNI", features.avx512vnni, avx512f && vnni},
      {"AVX-512F, VNNI and VL", features.avx512vnni_vl, avx512f && vnni && vl},
  };
  for (const auto& c : cases) EXPECT_EQ(c.tool, c.compiler) << c.what;
}

TEST(Probe, LeavesNoMmxStateWhenNothingIsAvailable) {
  StandIns stand_ins;
  for (bool& faults : stand_ins.kernel_faults) faults = true;
  WordQuad a{}, b{}, result;
  Availability availability;
  EXPECT_TRUE(probe_instructions_with(stand_ins, detect_cpu_features(), a, b, result, availability));
  EXPECT_EQ(x87_tag_word(), 0xFFFF) << "every x87 register empty";
  empty_mmx_state();
}

// Every check selected: what CPUID shows at 64 bits, the probe finds.
TEST(Probe, ThisProcessorHasTheChecksCpuidShows) {
  WordQuad a{{0x484C, 0x8042, 0x884D, 0x9F84}}, b{{0xC8E2, 0x843A, 0x9CAC, 0x28D4}}, result;
  Availability availability = every_check_selected();
  EXPECT_TRUE(probe_instructions(a, b, result, availability));
  // No EMMS followed the probes: the MMX state is still that of the last
  // kernel, every x87 register in use (tag 3 would mean empty).
  uint16_t tags = x87_tag_word();
  for (int reg = 0; reg < 8; ++reg) EXPECT_NE((tags >> (2 * reg)) & 3, 3) << "register " << reg;
  empty_mmx_state();
  for (CheckKind check : kAllChecks) {
    EXPECT_EQ(availability.has(check), extension_supported(detect_cpu_features(), check_extension(check, 64)))
        << check_name(check);
  }
}

}  // namespace
}  // namespace tarvelo
