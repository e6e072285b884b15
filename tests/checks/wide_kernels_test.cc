// The instructions on xmm, ymm and zmm registers, their probe, and where the
// operands of a wide test come from in the generator sequence.
#include "checks/kernels/wide_kernels.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "checks/catalogue/checks.h"
#include "checks/catalogue/cpu_features.h"
#include "checks/probe/probe.h"
#include "checks/random/blocks.h"
#include "checks/random/edge_operands.h"
#include "test_support.h"

namespace tarvelo {
namespace {

std::string hex(uint16_t word) {
  char text[8];
  std::snprintf(text, sizeof text, "%04X", word);
  return text;
}

// A quad as one 64-bit number, its highest word first.
std::string hex(const WordQuad& quad) {
  return hex(quad.lane[3]) + hex(quad.lane[2]) + hex(quad.lane[1]) + hex(quad.lane[0]);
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

// Every pair of edge words in every lane of the width: rotation r puts
// pair t*lanes + (l + r) % lanes into lane l of test t.
WideOperands edge_pairs_in_every_lane(int width) {
  std::vector<std::pair<uint16_t, uint16_t>> pairs;
  const std::vector<uint16_t> words = testing::edge_words();
  for (uint16_t x : words)
    for (uint16_t y : words) pairs.emplace_back(x, y);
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

// A (check, width), skipped and named where CPUID and XGETBV do not allow
// the check at that width.
class CheckAtWidthTest : public ::testing::TestWithParam<std::tuple<CheckKind, int>> {
 protected:
  CheckKind check() const { return std::get<0>(GetParam()); }
  int width() const { return std::get<1>(GetParam()); }
  void SetUp() override {
    if (!check_supported(detect_cpu_features(), check(), width())) {
      GTEST_SKIP() << "CPUID shows no " << extension_name(check_extension(check(), width())) << " with the "
                   << width() << "-bit state: " << check_name(check()) << " at " << width() << " bits cannot run here";
    }
  }
};

// Each check's kernel at each width above 64 (kernels_models_test.cc has
// the 64-bit ones), where CPUID and XGETBV allow the check there.
class WideKernelTest : public CheckAtWidthTest {};

// The hardware of the machine running the tests is taken to be sound: the
// kernel executes its own instruction, quad by quad as its model computes.
TEST_P(WideKernelTest, AgreesWithItsModelOnEdgeAndRandomOperands) {
  const CheckKind kernel_check = check();
  const int bits = width();
  WideOperands operands = edge_pairs_in_every_lane(bits);
  std::mt19937 rng(static_cast<unsigned>(bits));
  for (int i = 0; i < 4096; ++i) {
    operands.a.push_back(testing::random_quad(rng));
    operands.b.push_back(testing::random_quad(rng));
  }
  ASSERT_EQ(operands.a.size() % quads_per_operand(bits), 0u);
  std::vector<WordQuad> got(operands.a.size());
  run_wide_kernel_block(bits, kernel_check, operands.a.data(), operands.b.data(), got.data(), operands.tests());
  for (size_t i = 0; i < got.size(); ++i) {
    WordQuad expected;
    run_model(kernel_check, operands.a[i], operands.b[i], expected);
    for (int lane = 0; lane < 4; ++lane) {
      ASSERT_EQ(hex(got[i].lane[lane]), hex(expected.lane[lane]))
          << check_name(kernel_check) << " at " << bits << " bits, test " << i / quads_per_operand(bits)
          << " word " << (i % quads_per_operand(bits)) * 4 + static_cast<size_t>(lane) << ": "
          << hex(operands.a[i].lane[lane]) << " x " << hex(operands.b[i].lane[lane]);
    }
  }
}

// Through run_wide_kernel_block, on operands only 8-byte aligned (as in a
// TestBlock): test i reads quads i*q... of A and B and writes quads i*q...
// of the result, and nothing outside the tests' quads is written. Run in
// place over A, a second execution of a test would apply the instruction to
// its own result, and a skipped one would leave A.
TEST_P(WideKernelTest, BlockTakesTestIFromQuadsITimesQAndExecutesOncePerTest) {
  const CheckKind kernel_check = check();
  const int bits = width();
  const size_t q = quads_per_operand(bits);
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
    run_wide_kernel_block(bits, kernel_check, a, b, result, 0);
    for (size_t i = 0; i < 64; ++i) ASSERT_TRUE(quads_equal(buffers.result[i], sentinel)) << "no test, quad " << i;

    run_wide_kernel_block(bits, kernel_check, a, b, result, tests);
    for (size_t i = 0; i < 64; ++i) {
      bool inside = i >= offset && i < offset + tests * q;
      WordQuad expected = sentinel;
      if (inside) run_model(kernel_check, buffers.a[i], buffers.b[i], expected);
      ASSERT_TRUE(quads_equal(buffers.result[i], expected))
          << check_name(kernel_check) << " at " << bits << " bits, offset " << offset << ", quad " << i
          << (inside ? " (test " + std::to_string((i - offset) / q) + ")" : " (outside the tests)");
    }

    WordQuad in_place[64];
    for (size_t i = 0; i < 64; ++i) in_place[i] = buffers.a[i];
    run_wide_kernel_block(bits, kernel_check, in_place + offset, b, in_place + offset, tests);
    for (size_t i = offset; i < offset + tests * q; ++i) {
      ASSERT_TRUE(quads_equal(in_place[i], buffers.result[i]))
          << check_name(kernel_check) << " in place at " << bits << " bits, quad " << i;
    }
  }
}

// What CPUID and XGETBV allow, the probe confirms by executing.
TEST_P(WideKernelTest, ProbeFindsItOnThisProcessor) {
  WordQuad a{{0x484C, 0x8042, 0x884D, 0x9F84}}, b{{0xC8E2, 0x843A, 0x9CAC, 0x28D4}};
  Availability availability = only_check(check());
  ASSERT_TRUE(probe_width(width(), detect_cpu_features(), a, b, availability));
  EXPECT_TRUE(availability.has(check()));
}

std::vector<int> widths_above_64() {
  std::vector<int> widths;
  for (int width : kWidths) {
    if (width != 64) widths.push_back(width);
  }
  return widths;
}

INSTANTIATE_TEST_SUITE_P(Checks, WideKernelTest,
                         ::testing::Combine(::testing::ValuesIn(kAllChecks), ::testing::ValuesIn(widths_above_64())),
                         [](const ::testing::TestParamInfo<std::tuple<CheckKind, int>>& param) {
                           return testing::check_at_width(std::get<0>(param.param), std::get<1>(param.param));
                         });

// Each wide check at every width it has a form at (64 included: PMULUDQ
// on MMX registers), through the kernels the tool runs a block with, on
// the operands the tool gives it: blocks filled by fill_block, random lanes
// from the operand sequence and a quarter edge lanes of the check's operand
// lane size, in several periods and far into the sequence.
class WideCheckKernel : public CheckAtWidthTest {};

#if defined(TARVELO_EMULATED_X86)
constexpr int kEdgedBlocks = 64;
#else
constexpr int kEdgedBlocks = 400;
#endif

TEST_P(WideCheckKernel, AgreesWithItsModelOnEdgedBlocks) {
  const CheckKind kernel_check = check();
  const int bits = width();
  const size_t q = quads_per_operand(bits);
  const size_t tests = kMaxBlockTests / q;
  const LaneBits lane_size = static_cast<LaneBits>(operand_lane_bits(kernel_check));
  // (VPMADD52's 52-bit lanes lie in 64 bits.)
  const int stored_bits = operand_lane_bits(kernel_check) == 52 ? 64 : operand_lane_bits(kernel_check);
  const uint32_t lanes = static_cast<uint32_t>(bits / stored_bits);
  const Availability availability = only_check(kernel_check);
  auto block = std::make_unique<TestBlock>();
  block->width = bits;
  size_t edge_lanes = 0, all_lanes = 0;
  for (uint64_t period : {uint64_t{0}, uint64_t{3}, uint64_t{1} << 40}) {
    for (int n = 0; n < kEdgedBlocks; ++n) {
      // Blocks from the start of the sequence and from far into it.
      const uint64_t first = (n % 2 == 0 ? 1 : uint64_t{1} << 33) + static_cast<uint64_t>(n / 2) * tests;
      OperandGenerator generator = generator_before_width_test(first, bits, period);
      fill_block(plain_block_routines(), generator, *block, tests * q, availability, period, first);
      run_kernels_alone(plain_block_routines(), *block, tests * q, availability);
      const WordQuad* a = operands_a(*block, kernel_check);
      const WordQuad* b = operands_b(*block, kernel_check);
      const WordQuad* got = block->result[index_of(kernel_check)];
      for (size_t i = 0; i < tests * q; ++i) {
        const WordQuad expected = model_result(*block, kernel_check, i);
        ASSERT_TRUE(quads_equal(got[i], expected))
            << check_name(kernel_check) << " at " << bits << " bits, period " << period << ", test "
            << first + i / q << ", quad " << i % q << ": " << hex(a[i]) << " x " << hex(b[i]) << " gives "
            << hex(got[i]) << ", the model " << hex(expected);
      }
      // The kernel executed on the edge lanes the mix decides, not on the
      // sequence's words alone.
      std::vector<EdgeLane> edges(tests * lanes);
      edge_lanes_of_tests(period, bits, first, tests, OperandRole::a, lane_size, edges.data());
      for (size_t test = 0; test < tests; ++test) {
        for (uint32_t lane = 0; lane < lanes; ++lane) {
          const EdgeLane edge = edges[test * lanes + lane];
          ++all_lanes;
          if (edge.edge == EdgeClass::random) continue;
          ++edge_lanes;
          uint64_t value = 0;
          const size_t lane_bytes = static_cast<size_t>(stored_bits / 8);
          std::memcpy(&value, reinterpret_cast<const unsigned char*>(a + test * q) + lane * lane_bytes, lane_bytes);
          ASSERT_EQ(value, edge.value) << "test " << first + test << " lane " << lane << " of A";
        }
      }
    }
  }
  // A quarter of the lanes, give or take.
  EXPECT_GT(edge_lanes * 5, all_lanes) << edge_lanes << " edge lanes of " << all_lanes;
  EXPECT_LT(edge_lanes * 3, all_lanes) << edge_lanes << " edge lanes of " << all_lanes;
}

// The accumulating checks' accumulators: lanes of their result's size from
// a stream of their own (the accumulator's edges among them), placed where
// their kernels find them.
TEST(AccumulatingChecks, TakeTheirAccumulatorsFromTheirPlace) {
  for (CheckKind check : kAllChecks) {
    if (!is_accumulating(check)) continue;
    SCOPED_TRACE(check_name(check));
    const int bits = lane_bits(check);
    for (int width : {128, 512}) {
      const size_t q = quads_per_operand(width), tests = kMaxBlockTests / q;
      const uint32_t lanes = static_cast<uint32_t>(width / bits);
      auto block = std::make_unique<TestBlock>();
      block->width = width;
      constexpr uint64_t kPeriod = 5, kFirst = 1000;
      OperandGenerator generator = generator_before_width_test(kFirst, width, kPeriod);
      fill_block(plain_block_routines(), generator, *block, tests * q, only_check(check), kPeriod, kFirst);
      std::vector<EdgeLane> expected(tests * lanes);
      edge_lanes_of_tests(kPeriod, width, kFirst, tests, OperandRole::accumulator, static_cast<LaneBits>(bits),
                          expected.data());
      size_t edges = 0;
      for (size_t lane = 0; lane < expected.size(); ++lane) {
        uint64_t value = 0;
        std::memcpy(&value, reinterpret_cast<const unsigned char*>(operands_c(*block, check)) + lane * bits / 8,
                    static_cast<size_t>(bits / 8));
        ASSERT_EQ(value, expected[lane].value) << width << " bits, lane " << lane;
        edges += expected[lane].edge != EdgeClass::random;
      }
      EXPECT_GT(edges * 5, expected.size()) << "about a quarter of them edges";
      // The model adds to that accumulator.
      WordQuad sum = operands_c(*block, check)[3];
      run_model(check, operands_a(*block, check)[3], operands_b(*block, check)[3], sum);
      EXPECT_TRUE(quads_equal(model_result(*block, check, 3), sum));
    }
  }
}

// The wide checks at the widths where their instruction has a form.
std::vector<std::tuple<CheckKind, int>> wide_checks_at_their_widths() {
  std::vector<std::tuple<CheckKind, int>> pairs;
  for (CheckKind check : kAllChecks) {
    for (int width : kWidths) {
      if (is_wide(check) && check_extension(check, width) != Extension::none) pairs.emplace_back(check, width);
    }
  }
  return pairs;
}

INSTANTIATE_TEST_SUITE_P(Checks, WideCheckKernel, ::testing::ValuesIn(wide_checks_at_their_widths()),
                         [](const ::testing::TestParamInfo<std::tuple<CheckKind, int>>& param) {
                           return testing::check_at_width(std::get<0>(param.param), std::get<1>(param.param));
                         });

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
