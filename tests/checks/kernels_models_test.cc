#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "checks/random/blocks.h"
#include "checks/catalogue/checks.h"
#include "checks/catalogue/known_answers.h"
#include "driver/run_report.h"
#include "test_support.h"

namespace tarvelo {
namespace {

using testing::quad;

std::string hex(const WordQuad& q) {
  char text[32];
  std::snprintf(text, sizeof text, "%04X %04X %04X %04X", q.lane[0], q.lane[1], q.lane[2], q.lane[3]);
  return text;
}

TEST(Models, KnownAnswers) {
  for (const CheckKnownAnswers& answers : kKnownAnswers) {
    for (size_t row = 0; row < answers.count; ++row) {
      const QuadKnownAnswer& known = answers.rows[row];
      WordQuad got;
      run_model(answers.check, known.a, known.b, got);
      EXPECT_EQ(hex(got), hex(known.expected))
          << check_name(answers.check) << " of " << hex(known.a) << " x " << hex(known.b);
    }
  }
}

// The table itself, and every pair of edge values in every lane position,
// against products computed in 64 bits.
TEST(Models, AgreeWithWideArithmetic) {
  std::vector<WordQuad> a, b;
  testing::edge_operand_pairs(a, b);
  std::mt19937 rng(7);
  for (int i = 0; i < 20000; ++i) {
    a.push_back(testing::random_quad(rng));
    b.push_back(testing::random_quad(rng));
  }
  for (const CheckKnownAnswers& answers : kKnownAnswers) {
    for (size_t row = 0; row < answers.count; ++row) {
      a.push_back(answers.rows[row].a);
      b.push_back(answers.rows[row].b);
    }
  }
  for (size_t i = 0; i < a.size(); ++i) {
    for (CheckKind check : kAllChecks) {
      if (!check_info(check).classic) continue;  // the others: family_models_test.cc
      WordQuad got;
      run_model(check, a[i], b[i], got);
      for (int lane = 0; lane < 4; ++lane) {
        ASSERT_EQ(got.lane[lane], testing::wide_reference(check, a[i].lane[lane], b[i].lane[lane]))
            << check_name(check) << " " << std::hex << a[i].lane[lane] << " x " << b[i].lane[lane];
      }
    }
  }
}

// The hardware of the machine running the tests is taken to be sound: the
// kernels and the models must agree on every edge pair and many random ones.
TEST(Kernels, AgreeWithModels) {
  std::vector<WordQuad> a, b;
  testing::edge_operand_pairs(a, b);
  std::mt19937 rng(11);
  for (int i = 0; i < 200000; ++i) {
    a.push_back(testing::random_quad(rng));
    b.push_back(testing::random_quad(rng));
  }
  std::vector<WordQuad> got(a.size());
  for (CheckKind check : kAllChecks) {
    for (size_t i = 0; i < a.size(); ++i) run_kernel(check, a[i], b[i], got[i]);
    empty_mmx_state();
    for (size_t i = 0; i < a.size(); ++i) {
      WordQuad expected;
      run_model(check, a[i], b[i], expected);
      ASSERT_EQ(hex(got[i]), hex(expected)) << check_name(check) << " of " << hex(a[i]) << " x " << hex(b[i]);
    }
  }
}

TEST(Kernels, BlockKernelMatchesSingleKernel) {
  std::mt19937 rng(3);
  std::vector<WordQuad> a(257), b(257), block(257), single(257);
  for (size_t i = 0; i < a.size(); ++i) {
    a[i] = testing::random_quad(rng);
    b[i] = testing::random_quad(rng);
  }
  for (CheckKind check : kAllChecks) {
    run_kernel_block(check, a.data(), b.data(), block.data(), a.size());
    for (size_t i = 0; i < a.size(); ++i) run_kernel(check, a[i], b[i], single[i]);
    empty_mmx_state();
    for (size_t i = 0; i < a.size(); ++i) ASSERT_TRUE(quads_equal(block[i], single[i])) << i;
  }
}

TEST(Kernels, OperandsAreNotModified) {
  WordQuad a = quad(0x3A59, 0x2817, 0xB793, 0x0FD7), b = quad(0x3182, 0x8D29, 0x9ABD, 0x6A25);
  WordQuad a_before = a, b_before = b, result;
  for (CheckKind check : kAllChecks) run_kernel(check, a, b, result);
  empty_mmx_state();
  EXPECT_TRUE(quads_equal(a, a_before));
  EXPECT_TRUE(quads_equal(b, b_before));
}

TEST(QuadsEqual, EveryLaneAndBitCounts) {
  WordQuad base = quad(0x1234, 0x5678, 0x9ABC, 0xDEF0);
  EXPECT_TRUE(quads_equal(base, base));
  for (int lane = 0; lane < 4; ++lane) {
    for (int bit = 0; bit < 16; ++bit) {
      WordQuad other = base;
      other.lane[lane] ^= static_cast<uint16_t>(1u << bit);
      EXPECT_FALSE(quads_equal(base, other)) << "lane " << lane << " bit " << bit;
    }
  }
}

// --- the start-up check of the models ----------------------------------------

// A miscompiled high-half model: two lanes multiplied as one 32-bit value.
void packed_lane_pmulhw(CheckKind check, const WordQuad& a, const WordQuad& b, WordQuad& result) {
  run_model(check, a, b, result);
  if (check != CheckKind::pmulhw) return;
  uint32_t packed_a = a.lane[0] | (uint32_t{a.lane[1]} << 16);
  uint32_t packed_b = b.lane[0] | (uint32_t{b.lane[1]} << 16);
  result.lane[0] = static_cast<uint16_t>((packed_a * packed_b) >> 16);
}

void count_nothing(const TestBlock&, size_t, const Availability&, MismatchCounts counts) {
  counts[0] = counts[1] = counts[2] = 0;
}

void count_one_too_many(const TestBlock& block, size_t n, const Availability& availability,
                        MismatchCounts counts) {
  plain_block_routines().count_mismatches(block, n, availability, counts);
  ++counts[2];
}

void fill_from_test_two(OperandGenerator& gen, WordQuad* a, WordQuad* b, size_t n) {
  WordQuad skip;
  fill_quad(gen, skip);
  fill_quad(gen, skip);
  plain_block_routines().fill_operands(gen, a, b, n);
}

TEST(KnownAnswerCheck, PassesForTheShippedRoutines) {
  ModelFault fault;
  for (const BlockRoutines& routines : {plain_block_routines(), portable_block_routines(), best_block_routines()}) {
    EXPECT_TRUE(models_pass_known_answers(run_model, routines, fault)) << model_fault_text(fault);
  }
}

TEST(KnownAnswerCheck, NamesTheBrokenModel) {
  struct Case {
    const char* what;
    ScalarModel model;
    BlockRoutines routines;
    const char* expected;
  };
  BlockRoutines plain = plain_block_routines();
  BlockRoutines blind = plain, eager = plain, shifted = plain;
  blind.count_mismatches = count_nothing;
  eager.count_mismatches = count_one_too_many;
  shifted.fill_operands = fill_from_test_two;
  const Case cases[] = {
      {"miscompiled scalar pmulhw", packed_lane_pmulhw, plain,
       "tarvelo: the pmulhw model of this build is broken: 0x3A59 x 0x3182 gives 0x2B37, expected "
       "0x0B48; the processor was not tested\n"},
      {"block models that miss mismatches", run_model, blind,
       "tarvelo: the plain pmullw model of this build is broken: it counts 0 wrong results among "
       "known answers with 1 wrong; the processor was not tested\n"},
      {"block models that invent mismatches", run_model, eager,
       "tarvelo: the plain pmulhuw model of this build is broken: it counts 1 wrong results among "
       "known answers with 0 wrong; the processor was not tested\n"},
      {"operands out of sequence", run_model, shifted,
       "tarvelo: the plain operand generator of this build is broken; the processor was not tested\n"},
  };
  for (const Case& c : cases) {
    ModelFault fault;
    EXPECT_FALSE(models_pass_known_answers(c.model, c.routines, fault)) << c.what;
    EXPECT_EQ(model_fault_text(fault), c.expected) << c.what;
  }
}

}  // namespace
}  // namespace tarvelo
