/*
 * Holds the routines that fill operand blocks and count mismatches to the answers of their plain
 * counterparts. Most comparisons loop over the list from fast_routines, so the processor running
 * the tests decides how much is covered. The fill tests step two equal generators side by side,
 * one through a block routine and one through fill_quad, and compare operands and final state. The
 * counting test makes results with the models, damages some, and takes the plain counter's figures
 * as expected. The last test runs the real kernels instead and lets the plain counter judge them.
 */
#include <gtest/gtest.h>

#include <initializer_list>
#include <random>
#include <vector>

#include "checks/random/blocks.h"
#include "checks/catalogue/cpu_features.h"
#include "test_support.h"

namespace tarvelo {
namespace {

// Every set of routines this processor can run; the plain one is the reference.
std::vector<BlockRoutines> fast_routines() {
  // The portable set goes in unconditionally, so the loops over this list are never empty; the
  // vector sets wait for detection because their instructions would fault on a processor without
  // them.
  std::vector<BlockRoutines> all = {portable_block_routines()};
  if (detect_cpu_features().avx2) all.push_back(avx2_block_routines());
  if (detect_cpu_features().avx512bw) all.push_back(avx512_block_routines());
  return all;
}

TEST(BlockRoutines, BestIsTheFastestThisProcessorRuns) {
  const CpuFeatures features = detect_cpu_features();
  EXPECT_STREQ(best_block_routines().name, features.avx512bw ? "avx512" : features.avx2 ? "avx2" : "portable");
}

// Blocks of every length, one after the other, must continue the sequence
// exactly as fill_quad does, from several starting states.
TEST(BlockRoutines, FillFollowsTheGeneratorSequence) {
  for (const BlockRoutines& routines : fast_routines()) {
    for (uint32_t start : {1u, 0u, 0xFFFFFFFFu, 0x80000000u, 0x12345678u}) {
      // Neither generator is reset between lengths, so each block starts where the previous one
      // ended. Lengths go 1, 2, ... 20, then 57, 94 and so on up to kMaxBlockTests, which takes in
      // many remainders of a vector's width.
      OperandGenerator fast{start}, plain{start};
      TestBlock block;
      for (size_t n = 1; n <= kMaxBlockTests; n += (n < 20 ? 1 : 37)) {
        routines.fill_operands(fast, block.a, block.b, n);
        for (size_t i = 0; i < n; ++i) {
          WordQuad a, b;
          // The draw order is part of the contract: a's quad, then b's, test by test, not all of a
          // first.
          fill_quad(plain, a);
          fill_quad(plain, b);
          ASSERT_TRUE(quads_equal(block.a[i], a)) << routines.name << " start " << start << " n " << n << " i " << i;
          ASSERT_TRUE(quads_equal(block.b[i], b)) << routines.name << " start " << start << " n " << n << " i " << i;
        }
        // Catches a routine that writes the right operands but draws too few or too many numbers.
        ASSERT_EQ(fast.state, plain.state) << routines.name << " n " << n;
      }
    }
  }
}

// The same in every period, from starting points on both sides of the end
// of the generator's cycle (test 2^28 is the cycle's first 16 draws): the
// vector routines' jumps must be the period's.
TEST(BlockRoutines, FillFollowsTheGeneratorSequenceInEveryPeriod) {
  constexpr uint64_t kCycleTests = uint64_t{1} << 28;
  for (const BlockRoutines& routines : fast_routines()) {
    for (uint64_t period : std::initializer_list<uint64_t>{0, 1, 2, 77, (1ull << 31) - 1, (1ull << 40) + 3}) {
      for (uint64_t first : std::initializer_list<uint64_t>{1, kCycleTests - 300, kCycleTests - 7, kCycleTests - 1, kCycleTests}) {
        OperandGenerator fast = generator_before_test(first, period), plain = fast;
        TestBlock block;
        // The lengths add up across the cycle's end. From 2^28 - 7, the blocks of 1 and 3 leave
        // the block of 8 to cover tests 2^28 - 3 to 2^28 + 4, so the wrap falls inside it.
        for (size_t n : {size_t{1}, size_t{3}, size_t{8}, size_t{13}, kMaxBlockTests}) {
          routines.fill_operands(fast, block.a, block.b, n);
          for (size_t i = 0; i < n; ++i) {
            WordQuad a, b;
            fill_quad(plain, a);
            fill_quad(plain, b);
            ASSERT_TRUE(quads_equal(block.a[i], a) && quads_equal(block.b[i], b))
                << routines.name << " period " << period << " from test " << first << " n " << n << " i " << i;
          }
          ASSERT_EQ(fast.state, plain.state) << routines.name << " period " << period << " n " << n;
          ASSERT_EQ(fast.increment, plain.increment) << routines.name << " period " << period;
        }
      }
    }
  }
}

// Random operands with right results except for randomly corrupted ones:
// every routine counts exactly what the plain models count, for every
// combination of available checks and block length.
TEST(BlockRoutines, CountsMatchThePlainModels) {
  std::mt19937 rng(5);
  std::vector<WordQuad> a, b;
  testing::edge_operand_pairs(a, b);
  TestBlock block;
  size_t next_edge = 0;
  for (int trial = 0; trial < 400; ++trial) {
    size_t n = 1 + rng() % kMaxBlockTests;
    for (size_t i = 0; i < n; ++i) {
      if (trial % 2 == 0) {
        // The index moves on only in the next statement, so a and b come from the same edge pair;
        // it also runs on from trial to trial instead of restarting.
        block.a[i] = a[next_edge % a.size()];
        block.b[i] = b[next_edge++ % b.size()];
      } else {
        block.a[i] = testing::random_quad(rng);
        block.b[i] = testing::random_quad(rng);
      }
      // operands_a and operands_b choose their arrays by check, so the edged copies must be filled
      // before the models run below.
      for (EdgedOperands& edged : block.edged) {
        edged.a[i] = block.a[i];
        edged.b[i] = block.b[i];
      }
      for (CheckKind check : kAllChecks) {
        WordQuad& result = block.result[index_of(check)][i];
        run_model(check, operands_a(block, check)[i], operands_b(block, check)[i], result);
        // About one result in eight gets a single bit flipped. The mask is never zero, so a
        // damaged quad differs from its model in exactly one lane.
        if (rng() % 8 == 0) result.lane[rng() % 4] ^= static_cast<uint16_t>(1u << (rng() % 16));
      }
    }
    Availability availability;
    // A set bit k of trial % 8 turns check k off: trial 0 leaves all on, trial 5 (binary 101)
    // turns off checks 0 and 2.
    for (int k = 0; k < kCheckCount; ++k) availability.available[k] = (((trial % 8) >> k) & 1) == 0;
    MismatchCounts expected;
    plain_block_routines().count_mismatches(block, n, availability, expected);
    for (const BlockRoutines& routines : fast_routines()) {
      MismatchCounts got;
      routines.count_mismatches(block, n, availability, got);
      // Checks turned off are compared too, so a routine must also agree with the plain counter on
      // what it reports for them.
      for (int k = 0; k < kCheckCount; ++k) {
        ASSERT_EQ(got[k], expected[k]) << routines.name << " trial " << trial << " check " << k;
      }
    }
  }
}

TEST(BlockRoutines, OnlyAvailableKernelsRun) {
  TestBlock block;
  OperandGenerator gen;
  plain_block_routines().fill_operands(gen, block.a, block.b, 8);
  // A marker placed in every result beforehand: where it survives, no kernel has written.
  const WordQuad untouched = testing::quad(0xDEAD, 0xBEEF, 0xDEAD, 0xBEEF);
  for (int k = 0; k < kCheckCount; ++k)
    for (size_t i = 0; i < 8; ++i) block.result[k][i] = untouched;
  Availability availability;
  availability.available[index_of(CheckKind::pmulhw)] = false;
  run_kernels_on_block(block, 8, availability);
  // MMX registers share their storage with the x87 stack, so the state is emptied before later
  // code may use floating point.
  empty_mmx_state();
  MismatchCounts counts;
  plain_block_routines().count_mismatches(block, 8, availability, counts);
  EXPECT_EQ(counts[0], 0u);
  EXPECT_EQ(counts[2], 0u);
  // Index 1 must stay index_of(CheckKind::pmulhw); reordering the checks would break the fixed
  // indices here and in the two lines above.
  for (size_t i = 0; i < 8; ++i) EXPECT_TRUE(quads_equal(block.result[1][i], untouched));
}

}  // namespace
}  // namespace tarvelo
