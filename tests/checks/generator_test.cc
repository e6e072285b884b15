#include <gtest/gtest.h>

#include <initializer_list>
#include <set>

#include "checks/random/blocks.h"
#include "checks/random/generator.h"
#include "checks/catalogue/checks.h"
#include "test_support.h"

namespace tarvelo {
namespace {

using testing::quad;

void expect_quad(const WordQuad& got, const WordQuad& expected, const char* what) {
  for (int lane = 0; lane < 4; ++lane) {
    EXPECT_EQ(got.lane[lane], expected.lane[lane]) << what << " lane " << lane;
  }
}

TEST(Generator, FirstDrawsFromStartingState) {
  OperandGenerator gen;
  EXPECT_EQ(gen.state, 1u);
  const uint32_t expected[] = {41, 18467, 6334, 26500, 19169, 15724, 11478, 29358};
  for (uint32_t value : expected) EXPECT_EQ(draw15(gen), value);
}

// The probe's operands come first, then A and B of each test in turn.
TEST(Generator, OperandSequence) {
  struct Expected {
    const char* what;
    WordQuad a, b;
  };
  const Expected table[] = {
      {"probe", quad(0x484C, 0x8042, 0x884D, 0x9F84), quad(0xC8E2, 0x843A, 0x9CAC, 0x28D4)},
      {"test 1", quad(0x3A59, 0x2817, 0xB793, 0x0FD7), quad(0x3182, 0x8D29, 0x9ABD, 0x6A25)},
      {"test 2", quad(0x66C5, 0x5515, 0xCAFE, 0x6931), quad(0xCD22, 0xF0D7, 0x5741, 0x5944)},
  };
  OperandGenerator gen;
  for (const Expected& row : table) {
    WordQuad a, b;
    fill_quad(gen, a);
    fill_quad(gen, b);
    expect_quad(a, row.a, row.what);
    expect_quad(b, row.b, row.what);
  }
}

TEST(Generator, JumpAgreesWithDrawingOneByOne) {
  OperandGenerator gen;
  uint64_t drawn = 0;
  for (uint64_t target : {0ull, 1ull, 2ull, 15ull, 16ull, 17ull, 1000ull, 65537ull, 300000ull}) {
    for (; drawn < target; ++drawn) draw15(gen);
    EXPECT_EQ(apply_jump(lcg_jump(target), 1), gen.state) << target << " draws";
  }
}

// Positioning before any test of the sequence jumps there; it must land
// exactly where drawing test after test does.
TEST(Generator, PositionBeforeATestAgreesWithDrawing) {
  OperandGenerator drawn;
  WordQuad skip;
  uint64_t test = 0;  // the probe's operands come first, as test 0
  for (uint64_t target : {1ull, 2ull, 3ull, 17ull, 1000ull, 65543ull, 300001ull}) {
    for (; test < target; ++test) {
      fill_quad(drawn, skip);
      fill_quad(drawn, skip);
    }
    EXPECT_EQ(generator_before_test(target).state, drawn.state) << "test " << target;
  }
  // The operands repeat every 2^28 tests: test 2^28 has the probe's.
  const uint64_t period = uint64_t{1} << 28;
  EXPECT_EQ(generator_before_test(period).state, 1u);
  for (uint64_t n : {1ull, 2ull, 30280219ull}) {
    EXPECT_EQ(generator_before_test(n + period).state, generator_before_test(n).state) << n;
    EXPECT_EQ(generator_before_test(n + 5 * period).state, generator_before_test(n).state) << n;
  }
  EXPECT_EQ(generator_before_test(UINT64_MAX).state, generator_before_test(UINT64_MAX % period).state);
}

TEST(Generator, PeriodIs2To32DrawsAnd2To28Tests) {
  LcgJump full = lcg_jump(uint64_t{1} << 32);
  EXPECT_EQ(full.multiplier, 1u);
  EXPECT_EQ(full.increment, 0u);
  // No shorter power of two closes the cycle.
  LcgJump half = lcg_jump(uint64_t{1} << 31);
  EXPECT_NE(apply_jump(half, 1), 1u);
  // Test n and test n + 2^28 start from the same state.
  uint32_t test_5 = apply_jump(lcg_jump(uint64_t{kDrawsPerTest} * 5), 1);
  uint32_t test_5_later = apply_jump(lcg_jump(uint64_t{kDrawsPerTest} * (5 + (uint64_t{1} << 28))), 1);
  EXPECT_EQ(test_5, test_5_later);
}

// Period 0 is the classic sequence itself: the default generator, the known
// operands of test 1 and the positions of every width.
TEST(Generator, PeriodZeroIsTheClassicSequence) {
  EXPECT_EQ(period_increment(0), kLcgIncrement);
  EXPECT_EQ(OperandGenerator{}.increment, kLcgIncrement);
  OperandGenerator gen = generator_at({0, 1}, 64);
  WordQuad a, b;
  fill_quad(gen, a);
  fill_quad(gen, b);
  expect_quad(a, quad(0x3A59, 0x2817, 0xB793, 0x0FD7), "test 1 A");
  expect_quad(b, quad(0x3182, 0x8D29, 0x9ABD, 0x6A25), "test 1 B");
  for (int width : kWidths) {
    for (uint64_t n : std::initializer_list<uint64_t>{1, 2, 30280219, (1ull << 28) + 3, UINT64_MAX}) {
      const OperandGenerator at = generator_at({0, n}, width);
      EXPECT_EQ(at.state, generator_before_width_test(n, width).state) << n << " at " << width;
      EXPECT_EQ(at.increment, kLcgIncrement);
    }
  }
}

// Every period's generator is a full cycle of 2^32 states, and jumping to a
// test of a period lands where drawing one by one with its increment does.
TEST(Generator, EveryPeriodIsAFullCycleAndJumpsAgreeWithDrawing) {
  for (uint64_t period : std::initializer_list<uint64_t>{1, 2, 3, 1000, (1ull << 31) - 1, (1ull << 40) + 5, UINT64_MAX}) {
    const uint32_t increment = period_increment(period);
    EXPECT_EQ(increment & 1u, 1u) << period;
    const LcgJump full = lcg_jump(uint64_t{1} << 32, increment);
    EXPECT_EQ(full.multiplier, 1u) << period;
    EXPECT_EQ(full.increment, 0u) << period;
    EXPECT_NE(apply_jump(lcg_jump(uint64_t{1} << 31, increment), 1), 1u) << period;
    EXPECT_EQ(generator_before_test(uint64_t{1} << 28, period).state, 1u) << period;
    OperandGenerator drawn{1, increment};
    WordQuad skip;
    uint64_t test = 0;
    for (uint64_t target : {1ull, 2ull, 17ull, 65543ull}) {
      for (; test < target; ++test) {
        fill_quad(drawn, skip);
        fill_quad(drawn, skip);
      }
      const OperandGenerator jumped = generator_before_test(target, period);
      EXPECT_EQ(jumped.state, drawn.state) << "period " << period << " test " << target;
      EXPECT_EQ(jumped.increment, increment);
    }
  }
}

// Neighbouring periods, and any two of the first thousands, differ: a run
// that goes from one period to the next never repeats a sequence. The
// increments come round again only after 2^31 periods.
TEST(Generator, PeriodsHaveTheirOwnIncrements) {
  std::set<uint32_t> seen;
  for (uint64_t period = 0; period < 4096; ++period) {
    EXPECT_TRUE(seen.insert(period_increment(period)).second) << period;
  }
  for (uint64_t period : std::initializer_list<uint64_t>{(1ull << 31) - 1, 1ull << 32, UINT64_MAX - 1}) {
    EXPECT_NE(period_increment(period), period_increment(period + 1)) << period;
  }
  EXPECT_EQ(period_increment(uint64_t{1} << 31), period_increment(0));
  // Test 1 of periods 0, 1 and 2: three different operand pairs.
  WordQuad first_a[3];
  for (uint64_t period = 0; period < 3; ++period) {
    OperandGenerator gen = generator_before_test(1, period);
    fill_quad(gen, first_a[period]);
  }
  EXPECT_FALSE(quads_equal(first_a[0], first_a[1]));
  EXPECT_FALSE(quads_equal(first_a[1], first_a[2]));
}

// Places along the sequence: the period moves on after its last test, and a
// test number of period 0 past the first round still counts round again.
TEST(Generator, PlaceAfterMovesOnAtTheEndOfEachPeriod) {
  constexpr uint64_t k64 = uint64_t{1} << 28;
  constexpr uint64_t k512 = uint64_t{1} << 25;
  struct Case {
    SequencePlace start;
    uint64_t tests;
    int width;
    SequencePlace expected;
  };
  const Case table[] = {
      {{0, 1}, 0, 64, {0, 1}},
      {{0, 1}, k64 - 1, 64, {0, k64}},
      {{0, 1}, k64, 64, {1, 1}},
      {{0, k64 - 2}, 5, 64, {1, 3}},
      {{3, 7}, 3 * k64, 64, {6, 7}},
      {{0, 1}, k512, 512, {1, 1}},
      {{0, 1}, k512, 64, {0, k512 + 1}},
      {{2, k512}, 1, 512, {3, 1}},
      {{0, k64 + 10}, 5, 64, {0, k64 + 15}},      // round 2 of period 0: the same tests as 10..15
      {{0, k64 + 10}, k64 - 9, 64, {1, 1}},       // and the period ends where test k64 would
      {{5, 1}, 10 * (k64 / 2) + 4, 128, {15, 5}},
  };
  for (const Case& c : table) {
    const SequencePlace got = place_after(c.start, c.tests, c.width);
    EXPECT_EQ(got.period, c.expected.period) << c.start.period << ":" << c.start.sequence << " + " << c.tests;
    EXPECT_EQ(got.sequence, c.expected.sequence) << c.start.period << ":" << c.start.sequence << " + " << c.tests;
  }
}

// A state whose next two draws are both 32767: their sum 65534 must stay
// in its lane, without a carry into the next.
uint32_t state_before_two_maximal_draws() {
  for (uint32_t low = 0; low < (1u << 17); ++low) {
    uint32_t first = 0x7FFF0000u | (low & 0xFFFF) | ((low >> 16) << 31);
    uint32_t second = first * kLcgMultiplier + kLcgIncrement;
    if (((second >> 16) & 0x7FFF) != 0x7FFF) continue;
    // Step back once: the multiplier is odd, so it has an inverse mod 2^32.
    uint32_t inverse = kLcgMultiplier;
    for (int i = 0; i < 5; ++i) inverse *= 2 - kLcgMultiplier * inverse;
    return (first - kLcgIncrement) * inverse;
  }
  ADD_FAILURE() << "no such state";
  return 0;
}

TEST(Generator, LaneSumWrapsWithinItsLane) {
  OperandGenerator gen{state_before_two_maximal_draws()};
  OperandGenerator copy = gen;
  ASSERT_EQ(draw15(copy), 0x7FFFu);
  ASSERT_EQ(draw15(copy), 0x7FFFu);
  uint32_t lane1 = draw15(copy) + draw15(copy);
  WordQuad q;
  fill_quad(gen, q);
  EXPECT_EQ(q.lane[0], 0xFFFE);
  EXPECT_EQ(q.lane[1], static_cast<uint16_t>(lane1));
}

// Scans the operands the way the default run draws them (through the fast
// routines, which the block tests hold to the plain ones).
TEST(Generator, LaneRangeAndFirstZeroLane) {
  BlockRoutines routines = best_block_routines();
  OperandGenerator gen;
  WordQuad skip_a, skip_b;
  fill_quad(gen, skip_a);  // the probe's operands
  fill_quad(gen, skip_b);
  TestBlock block;
  uint64_t first_zero_test = 0;
  int first_zero_lane = -1;
  bool first_zero_in_a = false;
  uint16_t largest = 0;
  for (uint64_t test = 1; test <= 30280219 && first_zero_test == 0; test += kMaxBlockTests) {
    routines.fill_operands(gen, block.a, block.b, kMaxBlockTests);
    for (size_t i = 0; i < kMaxBlockTests && first_zero_test == 0; ++i) {
      for (int lane = 0; lane < 4; ++lane) {
        largest = std::max({largest, block.a[i].lane[lane], block.b[i].lane[lane]});
        if (test + i <= 10000000) {
          ASSERT_NE(block.a[i].lane[lane], 0xFFFE) << "test " << test + i;
          ASSERT_NE(block.b[i].lane[lane], 0xFFFE) << "test " << test + i;
        }
      }
      for (int lane = 0; lane < 4 && first_zero_test == 0; ++lane) {
        if (block.a[i].lane[lane] == 0 || block.b[i].lane[lane] == 0) {
          first_zero_test = test + i;
          first_zero_lane = lane;
          first_zero_in_a = block.a[i].lane[lane] == 0;
        }
      }
    }
  }
  EXPECT_EQ(first_zero_test, 30280219u);
  EXPECT_EQ(first_zero_lane, 0);
  EXPECT_TRUE(first_zero_in_a);
  EXPECT_LE(largest, 0xFFFE);
}

}  // namespace
}  // namespace tarvelo
