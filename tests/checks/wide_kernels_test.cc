// The instructions on xmm, ymm and zmm registers, their probe, and where the
// operands of a wide test come from in the generator sequence.
#include "checks/kernels/wide_kernels.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "checks/catalogue/checks.h"
#include "checks/catalogue/cpu_features.h"
#include "checks/probe/probe.h"
#include "test_support.h"

namespace tarvelo {
namespace {

using BlockKernel = void (*)(CheckKind, const WordQuad*, const WordQuad*, WordQuad*, size_t);

BlockKernel kernel_of(int width) {
  switch (width) {
    case 128: return run_sse2_kernel_block;
    case 256: return run_avx2_kernel_block;
    case 512: return run_avx512_kernel_block;
  }
  return nullptr;
}

std::string hex(uint16_t word) {
  char text[8];
  std::snprintf(text, sizeof text, "%04X", word);
  return text;
}

// Operands of whole tests at one width, quad by quad as the kernels take them.
struct WideOperands {
  int width;
  std::vector<WordQuad> a, b;

  size_t tests() const { return a.size() / quads_per_operand(width); }
  void set(size_t test, int lane, uint16_t x, uint16_t y) {
    size_t quad = test * quads_per_operand(width) + static_cast<size_t>(lane / 4);
    a[quad].lane[lane % 4] = x;
    b[quad].lane[lane % 4] = y;
  }
};

// Every pair of edge values in every lane of the width: rotation r puts
// pair t*lanes + (l + r) % lanes into lane l of test t.
WideOperands edge_pairs_in_every_lane(int width) {
  std::vector<std::pair<uint16_t, uint16_t>> pairs;
  for (uint16_t x : testing::edge_values())
    for (uint16_t y : testing::edge_values()) pairs.emplace_back(x, y);
  const size_t lanes = static_cast<size_t>(width / 16);
  const size_t tests_per_rotation = (pairs.size() + lanes - 1) / lanes;
  WideOperands operands{width, {}, {}};
  operands.a.resize(lanes * tests_per_rotation * quads_per_operand(width));
  operands.b.resize(operands.a.size());
  for (size_t rotation = 0; rotation < lanes; ++rotation) {
    for (size_t t = 0; t < tests_per_rotation; ++t) {
      for (size_t lane = 0; lane < lanes; ++lane) {
        const auto& pair = pairs[(t * lanes + (lane + rotation) % lanes) % pairs.size()];
        operands.set(rotation * tests_per_rotation + t, static_cast<int>(lane), pair.first, pair.second);
      }
    }
  }
  return operands;
}

class WideKernelTest : public ::testing::TestWithParam<int> {
 protected:
  void SetUp() override {
    if (!width_supported(detect_cpu_features(), GetParam())) {
      GTEST_SKIP() << "this processor lacks the " << width_extension(GetParam()) << " forms";
    }
  }
};

// The hardware of the machine running the tests is taken to be sound: each
// wide kernel agrees with the scalar models quad by quad.
TEST_P(WideKernelTest, AgreesWithTheModelsOnEdgeAndRandomOperands) {
  const int width = GetParam();
  WideOperands operands = edge_pairs_in_every_lane(width);
  std::mt19937 rng(static_cast<unsigned>(width));
  for (int i = 0; i < 4096; ++i) {
    operands.a.push_back(testing::random_quad(rng));
    operands.b.push_back(testing::random_quad(rng));
  }
  ASSERT_EQ(operands.a.size() % quads_per_operand(width), 0u);
  std::vector<WordQuad> got(operands.a.size());
  for (CheckKind check : kAllChecks) {
    kernel_of(width)(check, operands.a.data(), operands.b.data(), got.data(), operands.tests());
    for (size_t i = 0; i < got.size(); ++i) {
      WordQuad expected;
      run_model(check, operands.a[i], operands.b[i], expected);
      for (int lane = 0; lane < 4; ++lane) {
        ASSERT_EQ(hex(got[i].lane[lane]), hex(expected.lane[lane]))
            << check_name(check) << " at " << width << " bits, test " << i / quads_per_operand(width) << " lane "
            << (i % quads_per_operand(width)) * 4 + static_cast<size_t>(lane) << ": " << hex(operands.a[i].lane[lane])
            << " x " << hex(operands.b[i].lane[lane]);
      }
    }
  }
}

// Through run_wide_kernel_block, on operands only 8-byte aligned (as in a
// TestBlock): test i reads quads i*q... of A and B and writes quads i*q...
// of the result, and nothing outside the tests' quads is written. Run in
// place over A, a second execution of a test would multiply its result by
// B again, and a skipped one would leave A.
TEST_P(WideKernelTest, BlockTakesTestIFromQuadsITimesQAndExecutesOncePerTest) {
  const int width = GetParam();
  const size_t q = quads_per_operand(width);
  const size_t tests = 5;
  const WordQuad sentinel{{0xDEAD, 0xBEEF, 0xDEAD, 0xBEEF}};
  std::mt19937 rng(3);
  for (size_t offset : {size_t{1}, size_t{2}, size_t{3}}) {  // quads from a 64-byte boundary
    struct alignas(64) Buffers {
      WordQuad a[64], b[64], result[64];
    } buffers;
    for (size_t i = 0; i < 64; ++i) {
      buffers.a[i] = testing::random_quad(rng);
      buffers.b[i] = testing::random_quad(rng);
      buffers.result[i] = sentinel;
    }
    const WordQuad* a = buffers.a + offset;
    const WordQuad* b = buffers.b + offset;
    WordQuad* result = buffers.result + offset;
    for (CheckKind check : kAllChecks) {
      for (size_t i = 0; i < 64; ++i) buffers.result[i] = sentinel;
      run_wide_kernel_block(width, check, a, b, result, 0);
      for (size_t i = 0; i < 64; ++i) ASSERT_TRUE(quads_equal(buffers.result[i], sentinel)) << "no test, quad " << i;

      run_wide_kernel_block(width, check, a, b, result, tests);
      for (size_t i = 0; i < 64; ++i) {
        bool inside = i >= offset && i < offset + tests * q;
        WordQuad expected = sentinel;
        if (inside) run_model(check, buffers.a[i], buffers.b[i], expected);
        ASSERT_TRUE(quads_equal(buffers.result[i], expected))
            << check_name(check) << " at " << width << " bits, offset " << offset << ", quad " << i
            << (inside ? " (test " + std::to_string((i - offset) / q) + ")" : " (outside the tests)");
      }

      WordQuad in_place[64];
      for (size_t i = 0; i < 64; ++i) in_place[i] = buffers.a[i];
      run_wide_kernel_block(width, check, in_place + offset, b, in_place + offset, tests);
      for (size_t i = offset; i < offset + tests * q; ++i) {
        ASSERT_TRUE(quads_equal(in_place[i], buffers.result[i]))
            << check_name(check) << " in place at " << width << " bits, quad " << i;
      }
    }
  }
}

// What CPUID and XGETBV allow, the probe confirms by executing.
TEST_P(WideKernelTest, ProbeFindsAllThreeOnThisProcessor) {
  WordQuad a{{0x484C, 0x8042, 0x884D, 0x9F84}}, b{{0xC8E2, 0x843A, 0x9CAC, 0x28D4}};
  Availability availability;
  ASSERT_TRUE(probe_width(GetParam(), detect_cpu_features(), a, b, availability));
  for (CheckKind check : kAllChecks) EXPECT_TRUE(availability.has(check)) << check_name(check);
}

INSTANTIATE_TEST_SUITE_P(Widths, WideKernelTest, ::testing::Values(128, 256, 512),
                         [](const ::testing::TestParamInfo<int>& param) { return std::to_string(param.param); });

// CPUID as a processor with every extension would show it.
CpuFeatures every_feature() {
  CpuFeatures features;
  features.sse2 = features.ssse3 = features.avx2 = features.avx512bw = features.avx512vl = true;
  return features;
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
bool g_wide_faults[kCheckCount] = {};
WordQuad g_probe_a, g_probe_b;

void logging_wide_kernel(int width, CheckKind check, const WordQuad* a, const WordQuad* b, WordQuad* result,
                         size_t tests) {
  bool repeated = true;
  for (size_t quad = 0; quad < quads_per_operand(width); ++quad) {
    repeated = repeated && quads_equal(a[quad], g_probe_a) && quads_equal(b[quad], g_probe_b);
  }
  g_wide_calls.push_back({width, check, tests, repeated});
  if (g_wide_faults[index_of(check)]) asm volatile("ud2");
  for (size_t quad = 0; quad < quads_per_operand(width); ++quad) result[quad] = WordQuad{};
}

TEST(ProbeWidth, AWidthThatCpuidRulesOutExecutesNothing) {
  g_probe_a = {{0x3A59, 0x2817, 0xB793, 0x0FD7}};
  g_probe_b = {{0x3182, 0x8D29, 0x9ABD, 0x6A25}};
  for (bool& faults : g_wide_faults) faults = false;
  for (int width : {128, 256, 512}) {
    g_wide_calls.clear();
    Availability availability;
    EXPECT_TRUE(probe_width(width, CpuFeatures{}, g_probe_a, g_probe_b, availability, logging_wide_kernel));
    EXPECT_FALSE(availability.any()) << width;
    EXPECT_TRUE(g_wide_calls.empty()) << width << ": the kernel ran " << g_wide_calls.size() << " times";
  }
}

TEST(ProbeWidth, EachCheckOnceUnderItsOwnGuardAndAFaultClearsOnlyItsCheck) {
  g_probe_a = {{0x3A59, 0x2817, 0xB793, 0x0FD7}};
  g_probe_b = {{0x3182, 0x8D29, 0x9ABD, 0x6A25}};
  for (int width : {128, 256, 512}) {
    for (int faulting = -1; faulting < kCheckCount; ++faulting) {  // -1: none faults
      for (int k = 0; k < kCheckCount; ++k) g_wide_faults[k] = k == faulting;
      g_wide_calls.clear();
      Availability availability;
      EXPECT_TRUE(probe_width(width, every_feature(), g_probe_a, g_probe_b, availability, logging_wide_kernel));
      ASSERT_EQ(g_wide_calls.size(), 3u) << width << ", faulting " << faulting;
      for (int k = 0; k < kCheckCount; ++k) {
        EXPECT_EQ(availability.available[k], k != faulting) << width << ", faulting " << faulting << ", check " << k;
        EXPECT_EQ(g_wide_calls[k].check, kAllChecks[k]) << "order";
        EXPECT_EQ(g_wide_calls[k].width, width);
        EXPECT_EQ(g_wide_calls[k].tests, 1u);
        EXPECT_TRUE(g_wide_calls[k].operands_repeated) << width << ": A and B repeated across the width";
      }
    }
  }
  for (bool& faults : g_wide_faults) faults = false;
}

// Test n at width w takes the classic tests (n-1)*w/64 + 1 ... n*w/64 of the
// sequence as it is drawn one test after the other from the start.
TEST(GeneratorBeforeWidthTest, AgreesWithDrawingTheClassicSequence) {
  constexpr uint64_t kLastTest = 1000;
  OperandGenerator drawn;
  WordQuad probe;
  fill_quad(drawn, probe);
  fill_quad(drawn, probe);
  std::vector<std::pair<WordQuad, WordQuad>> classic(kLastTest * 8 + 1);  // classic[k]: test k's A and B
  for (size_t k = 1; k < classic.size(); ++k) {
    fill_quad(drawn, classic[k].first);
    fill_quad(drawn, classic[k].second);
  }
  for (int width : kWidths) {
    const uint64_t q = quads_per_operand(width);
    for (uint64_t n : {uint64_t{1}, uint64_t{2}, uint64_t{3}, uint64_t{17}, uint64_t{999}, kLastTest}) {
      OperandGenerator generator = generator_before_width_test(n, width);
      for (uint64_t quad = 0; quad < q; ++quad) {
        WordQuad a, b;
        fill_quad(generator, a);
        fill_quad(generator, b);
        const auto& expected = classic[(n - 1) * q + 1 + quad];
        ASSERT_TRUE(quads_equal(a, expected.first)) << "test " << n << " at " << width << ", A quad " << quad;
        ASSERT_TRUE(quads_equal(b, expected.second)) << "test " << n << " at " << width << ", B quad " << quad;
      }
    }
  }
}

// Drawing one wide test's operands leads to the next test, also where the
// sequence wraps around and at the largest test numbers.
TEST(GeneratorBeforeWidthTest, EachTestContinuesWhereThePreviousEnded) {
  constexpr uint64_t kPeriod = uint64_t{1} << 28;  // classic tests
  for (int width : kWidths) {
    const uint64_t q = quads_per_operand(width);
    for (uint64_t n : {kPeriod / q - 1, kPeriod / q, kPeriod - 1, kPeriod, kPeriod + 1, UINT64_MAX - 1}) {
      OperandGenerator generator = generator_before_width_test(n, width);
      WordQuad quad;
      for (uint64_t i = 0; i < 2 * q; ++i) fill_quad(generator, quad);
      EXPECT_EQ(generator.state, generator_before_width_test(n + 1, width).state) << "test " << n << " at " << width;
    }
    // The sequence repeats after 2^32 draws, that is 2^28 / q wide tests.
    EXPECT_EQ(generator_before_width_test(kPeriod / q + 1, width).state, generator_before_width_test(1, width).state);
  }
}

}  // namespace
}  // namespace tarvelo
