#include "checks/catalogue/cpu_features.h"
#include "checks/probe/probe.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <vector>

#include "checks/catalogue/checks.h"

namespace tarvelo {
namespace {

// A processor played by stand-ins that log what runs and really fault
// (undefined instruction) where the played processor would.
struct StandIns final : ProbeRoutines {
  mutable std::vector<std::string> log;
  bool emms_faults = false;
  bool kernel_faults[kCheckCount] = {};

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
    tarvelo::run_kernel(check, a, b, result);
  }
};

uint16_t x87_tag_word() {
  struct {
    uint32_t control, status, tags, rest[4];
  } environment;
  asm volatile("fnstenv %0\n\tfldcw %1" : "=m"(environment) : "m"(environment.control));
  return static_cast<uint16_t>(environment.tags);
}

TEST(Probe, ClearsExactlyTheInstructionsThatFault) {
  struct Case {
    const char* what;
    bool emms_faults;
    std::initializer_list<CheckKind> faulting;
    Availability expected;
    std::vector<std::string> log;
  };
  using enum CheckKind;
  const Case cases[] = {
      {"sound processor", false, {}, {{true, true, true}}, {"emms", "pmullw", "pmulhw", "pmulhuw"}},
      {"MMX without the SSE integer extensions", false, {pmulhuw}, {{true, true, false}},
       {"emms", "pmullw", "pmulhw", "pmulhuw"}},
      {"only the second probe faults", false, {pmulhw}, {{true, false, true}},
       {"emms", "pmullw", "pmulhw", "pmulhuw"}},
      {"only the first probe faults", false, {pmullw}, {{false, true, true}},
       {"emms", "pmullw", "pmulhw", "pmulhuw"}},
      // With nothing available the probe empties the MMX state once more.
      {"every multiply faults", false, {pmullw, pmulhw, pmulhuw}, {{false, false, false}},
       {"emms", "pmullw", "pmulhw", "pmulhuw", "emms"}},
      // EMMS runs inside the first guard: its fault skips the first kernel only.
      {"no MMX at all", true, {pmulhw, pmulhuw}, {{false, false, false}},
       {"emms", "pmulhw", "pmulhuw", "emms"}},
  };
  for (const Case& c : cases) {
    StandIns stand_ins;
    stand_ins.emms_faults = c.emms_faults;
    for (CheckKind check : c.faulting) stand_ins.kernel_faults[index_of(check)] = true;
    WordQuad a{{0x3A59, 0x2817, 0xB793, 0x0FD7}}, b{{0x3182, 0x8D29, 0x9ABD, 0x6A25}}, result;
    Availability availability;
    EXPECT_TRUE(probe_instructions_with(stand_ins, detect_cpu_features(), a, b, result, availability)) << c.what;
    empty_mmx_state();
    for (CheckKind check : {pmullw, pmulhw, pmulhuw}) {
      EXPECT_EQ(availability.has(check), c.expected.has(check)) << c.what << ": " << check_name(check);
    }
    EXPECT_EQ(stand_ins.log, c.log) << c.what;
  }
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

TEST(Probe, ThisProcessorHasAllThree) {
  WordQuad a{{0x484C, 0x8042, 0x884D, 0x9F84}}, b{{0xC8E2, 0x843A, 0x9CAC, 0x28D4}}, result;
  Availability availability;
  EXPECT_TRUE(probe_instructions(a, b, result, availability));
  // No EMMS followed the probes: the MMX state is still that of the last
  // kernel, every x87 register in use (tag 3 would mean empty).
  uint16_t tags = x87_tag_word();
  for (int reg = 0; reg < 8; ++reg) EXPECT_NE((tags >> (2 * reg)) & 3, 3) << "register " << reg;
  empty_mmx_state();
  EXPECT_TRUE(availability.has(CheckKind::pmullw));
  EXPECT_TRUE(availability.has(CheckKind::pmulhw));
  EXPECT_TRUE(availability.has(CheckKind::pmulhuw));
}

}  // namespace
}  // namespace tarvelo
