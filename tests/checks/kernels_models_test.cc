#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "checks/random/blocks.h"
#include "checks/catalogue/checks.h"
#include "checks/catalogue/cpu_features.h"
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
      WordQuad got = known.c;
      run_model(answers.check, known.a, known.b, got);
      EXPECT_EQ(hex(got), hex(known.expected))
          << check_name(answers.check) << " of " << hex(known.c) << " + " << hex(known.a) << " x " << hex(known.b);
    }
  }
}

// The known answers, every pair of edge words in every lane position and
// random operands: each check's model against its lane kind computed in
// 64-bit arithmetic.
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
  const std::vector<uint16_t> words = testing::edge_words();
  for (size_t i = 0; i < words.size() * words.size(); i += 2) {
    const uint16_t x0 = words[i / words.size()], y0 = words[i % words.size()];
    const uint16_t x1 = words[(i + 1) / words.size()], y1 = words[(i + 1) % words.size()];
    a.push_back(quad(x0, x1, x1, x0));
    b.push_back(quad(y0, y1, y1, y0));
  }
  // The accumulating checks add to the operands of another pair, and to
  // their known answers' accumulators.
  std::vector<WordQuad> c;
  for (size_t i = 0; i < a.size(); ++i) c.push_back(i % 2 ? a[(i * 7 + 3) % a.size()] : b[(i * 5 + 1) % b.size()]);
  for (const CheckKnownAnswers& answers : kKnownAnswers) {
    for (size_t row = 0; row < answers.count; ++row) {
      a.push_back(answers.rows[row].a);
      b.push_back(answers.rows[row].b);
      c.push_back(answers.rows[row].c);
    }
  }
  for (CheckKind check : kAllChecks) {
    for (size_t i = 0; i < a.size(); ++i) {
      WordQuad got = c[i];
      run_model(check, a[i], b[i], got);
      ASSERT_EQ(hex(got), hex(testing::wide_reference(check, a[i], b[i], is_accumulating(check) ? c[i] : WordQuad{})))
          << check_name(check) << " of " << hex(c[i]) << " + " << hex(a[i]) << " x " << hex(b[i]);
    }
  }
}

// The 64-bit kernel of each check, where CPUID shows the check's extension
// there; the hardware of the machine running the tests is taken to be sound.
class MmxKernel : public ::testing::TestWithParam<CheckKind> {
 protected:
  void SetUp() override {
    const Extension extension = check_extension(GetParam(), 64);
    if (!extension_supported(detect_cpu_features(), extension)) {
      GTEST_SKIP() << "CPUID shows no " << extension_name(extension) << ": " << check_name(GetParam())
                   << " at 64 bits cannot run here";
    }
  }
};

// The checks whose instruction has a 64-bit form (PMULDQ, PMULLD and
// VPMULLQ have none: nothing executes them there).
std::vector<CheckKind> checks_with_a_64_bit_form() {
  std::vector<CheckKind> checks;
  for (CheckKind check : kAllChecks) {
    if (check_extension(check, 64) != Extension::none) checks.push_back(check);
  }
  return checks;
}

INSTANTIATE_TEST_SUITE_P(Checks, MmxKernel, ::testing::ValuesIn(checks_with_a_64_bit_form()),
                         [](const ::testing::TestParamInfo<CheckKind>& param) { return check_name(param.param); });

// Its own instruction, by its model, on every edge pair and many random ones.
TEST_P(MmxKernel, AgreesWithItsModel) {
  const CheckKind check = GetParam();
  std::vector<WordQuad> a, b;
  testing::edge_operand_pairs(a, b);
  std::mt19937 rng(11);
  for (int i = 0; i < 200000; ++i) {
    a.push_back(testing::random_quad(rng));
    b.push_back(testing::random_quad(rng));
  }
  std::vector<WordQuad> got(a.size());
  for (size_t i = 0; i < a.size(); ++i) run_kernel(check, a[i], b[i], got[i]);
  empty_mmx_state();
  for (size_t i = 0; i < a.size(); ++i) {
    WordQuad expected;
    run_model(check, a[i], b[i], expected);
    ASSERT_EQ(hex(got[i]), hex(expected)) << check_name(check) << " of " << hex(a[i]) << " x " << hex(b[i]);
  }
}

// The block loop executes the kernel once per test: run in place over A, a
// second execution would apply the instruction to its own result, a skipped
// one would leave A.
TEST_P(MmxKernel, BlockExecutesOncePerTestLikeTheSingleKernel) {
  const CheckKind check = GetParam();
  std::mt19937 rng(3);
  std::vector<WordQuad> a(257), b(257), block(257), single(257), in_place(257);
  for (size_t i = 0; i < a.size(); ++i) {
    a[i] = testing::random_quad(rng);
    b[i] = testing::random_quad(rng);
  }
  in_place = a;
  run_kernel_block(check, a.data(), b.data(), block.data(), a.size());
  run_kernel_block(check, in_place.data(), b.data(), in_place.data(), a.size());
  for (size_t i = 0; i < a.size(); ++i) run_kernel(check, a[i], b[i], single[i]);
  empty_mmx_state();
  for (size_t i = 0; i < a.size(); ++i) {
    ASSERT_TRUE(quads_equal(block[i], single[i])) << i;
    ASSERT_TRUE(quads_equal(in_place[i], single[i])) << "in place, " << i;
  }
}

TEST_P(MmxKernel, LeavesItsOperandsAlone) {
  WordQuad a = quad(0x3A59, 0x2817, 0xB793, 0x0FD7), b = quad(0x3182, 0x8D29, 0x9ABD, 0x6A25);
  WordQuad a_before = a, b_before = b, result;
  run_kernel(GetParam(), a, b, result);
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
  for (int k = 0; k < kCheckCount; ++k) counts[k] = 0;
}

// Counts one mismatch too many of the last check.
void count_one_too_many(const TestBlock& block, size_t n, const Availability& availability,
                        MismatchCounts counts) {
  plain_block_routines().count_mismatches(block, n, availability, counts);
  ++counts[kCheckCount - 1];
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
    std::string expected;
  };
  BlockRoutines plain = plain_block_routines();
  BlockRoutines blind = plain, eager = plain, shifted = plain;
  blind.count_mismatches = count_nothing;
  eager.count_mismatches = count_one_too_many;
  shifted.fill_operands = fill_from_test_two;
  // A model that fails here may be this processor's own arithmetic failing.
  const char* const kNotTested =
      "; the processor was not tested; if this build passes on another machine, this processor computes wrongly\n";
  const Case cases[] = {
      {"miscompiled scalar pmulhw", packed_lane_pmulhw, plain,
       "tarvelo: the pmulhw model of this build is broken: 0x3A59 x 0x3182 gives 0x2B37, expected "
       "0x0B48" + std::string(kNotTested)},
      {"block models that miss mismatches", run_model, blind,
       "tarvelo: the plain pmullw model of this build is broken: it counts 0 wrong results among "
       "known answers with 1 wrong" + std::string(kNotTested)},
      {"block models that invent mismatches", run_model, eager,
       "tarvelo: the plain " + std::string(check_name(kAllChecks.back())) +
           " model of this build is broken: it counts 2 wrong results among known answers with 1 wrong" + kNotTested},
      {"operands out of sequence", run_model, shifted,
       "tarvelo: the plain operand generator of this build is broken" + std::string(kNotTested)},
  };
  for (const Case& c : cases) {
    ModelFault fault;
    EXPECT_FALSE(models_pass_known_answers(c.model, c.routines, fault)) << c.what;
    EXPECT_EQ(model_fault_text(fault), c.expected) << c.what;
  }
}

// A mistake a model of each lane kind could make (a miscompiled or
// misread formula); the known answers must catch it for every check of the
// kind, so a new check is covered by its entry alone.
uint16_t wrong_lane(const LaneShape& shape, const WordQuad& a, const WordQuad& b, int i) {
  const int64_t x = static_cast<int16_t>(a.lane[i]), y = static_cast<int16_t>(b.lane[i]);
  const uint32_t ux = a.lane[i], uy = b.lane[i];
  switch (shape.kind) {
    case LaneKind::product_word: {
      // The low word's model giving the high word; a high word's the other
      // signedness; a word between the halves rounding where it should not
      // or the other way round.
      LaneShape wrong = shape;
      if (is_low_word(shape)) wrong.shift = 16;
      else if (is_high_word(shape)) wrong.signed_factors = !shape.signed_factors;
      else wrong.rounds = !shape.rounds;
      const int64_t product = wrong.signed_factors ? x * y : int64_t{ux} * uy;
      const int64_t half = wrong.rounds ? int64_t{1} << (wrong.shift - 1) : 0;
      return static_cast<uint16_t>(static_cast<uint64_t>(product + half) >> wrong.shift);
    }
    case LaneKind::word_pair_sum: {  // saturated instead of wrapping, word i of its 32-bit lane
      const int j = i & ~1;
      int64_t sum = int64_t{static_cast<int16_t>(a.lane[j])} * static_cast<int16_t>(b.lane[j]) +
                    int64_t{static_cast<int16_t>(a.lane[j + 1])} * static_cast<int16_t>(b.lane[j + 1]);
      if (sum > 0x7FFFFFFF) sum = 0x7FFFFFFF;
      return static_cast<uint16_t>(static_cast<uint32_t>(sum) >> (16 * (i - j)));
    }
    case LaneKind::byte_pair_saturated_sum:  // wrapping instead of saturated
      return static_cast<uint16_t>((ux & 0xFF) * static_cast<int8_t>(uy & 0xFF) +
                                   (ux >> 8) * static_cast<int8_t>(uy >> 8));
    default: break;
  }
  // The wide kinds, in 64-bit lanes: word i of the wrong 64 bits.
  uint64_t qa, qb, wrong = 0;
  std::memcpy(&qa, &a, 8);
  std::memcpy(&qb, &b, 8);
  const uint64_t la = qa & 0xFFFFFFFFu, lb = qb & 0xFFFFFFFFu;
  switch (shape.kind) {
    case LaneKind::even_dword_product:  // the other signedness
      wrong = shape.signed_factors ? la * lb
                                   : static_cast<uint64_t>(int64_t{static_cast<int32_t>(la)} * static_cast<int32_t>(lb));
      break;
    case LaneKind::dword_low_product:  // the high dword of each product instead of the low one
      wrong = ((la * lb) >> 32) | (((qa >> 32) * (qb >> 32)) & 0xFFFFFFFF00000000u);
      break;
    case LaneKind::qword_low_product:  // without the cross partial products: the low dwords' product
      wrong = la * lb;
      break;
    default: break;
  }
  return static_cast<uint16_t>(wrong >> (16 * i));
}

CheckKind g_wrong_check = CheckKind::pmullw;

void wrong_for_one_check(CheckKind check, const WordQuad& a, const WordQuad& b, WordQuad& result) {
  run_model(check, a, b, result);
  if (check != g_wrong_check) return;
  for (int i = 0; i < 4; ++i) result.lane[i] = wrong_lane(lane_shape(check), a, b, i);
}

// Misses the mismatches of g_wrong_check only.
void blind_for_one_check(const TestBlock& block, size_t n, const Availability& availability,
                         MismatchCounts counts) {
  plain_block_routines().count_mismatches(block, n, availability, counts);
  counts[index_of(g_wrong_check)] = 0;
}

class KnownAnswerGate : public ::testing::TestWithParam<CheckKind> {};

INSTANTIATE_TEST_SUITE_P(Checks, KnownAnswerGate, ::testing::ValuesIn(kAllChecks),
                         [](const ::testing::TestParamInfo<CheckKind>& param) { return check_name(param.param); });

TEST_P(KnownAnswerGate, CatchesAWrongScalarModel) {
  const CheckKind check = g_wrong_check = GetParam();
  ModelFault fault;
  ASSERT_FALSE(models_pass_known_answers(wrong_for_one_check, plain_block_routines(), fault));
  EXPECT_EQ(fault.part, ModelFault::Part::scalar_model);
  EXPECT_EQ(fault.check, check) << check_name(fault.check);
  // The lane told is one that differs, in the check's own lane size.
  EXPECT_NE(fault.got, fault.expected);
  EXPECT_LT(fault.lane, 64 / lane_bits(check));
  const std::string text = model_fault_text(fault);
  EXPECT_NE(text.find("the " + std::string(check_name(check)) + " model of this build is broken"), std::string::npos)
      << text;
}

TEST_P(KnownAnswerGate, CatchesBlockRoutinesBlindToTheCheck) {
  const CheckKind check = g_wrong_check = GetParam();
  BlockRoutines blind = plain_block_routines();
  blind.count_mismatches = blind_for_one_check;
  ModelFault fault;
  ASSERT_FALSE(models_pass_known_answers(run_model, blind, fault));
  EXPECT_EQ(fault.part, ModelFault::Part::block_model);
  EXPECT_EQ(fault.check, check) << check_name(fault.check);
  EXPECT_EQ(fault.counted, 0u);
  EXPECT_EQ(fault.wrong, 1u);
}

}  // namespace
}  // namespace tarvelo
