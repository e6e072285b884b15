// The models of every check against their known answers and against two
// implementations of the instructions: the processor running the tests,
// and (the same file built as family_models_emulated_test, run under
// qemu-user by CTest) an emulated x86, each executing the tool's own
// 128-bit kernels. A model that shares one implementation's mistake cannot
// share the other's too. Every check of the declaration is a case; where
// CPUID lacks a check's 128-bit extension its cases are skipped.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <ostream>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "checks/catalogue/checks.h"
#include "checks/catalogue/cpu_features.h"
#include "checks/catalogue/family_models.h"
#include "checks/catalogue/known_answers.h"
#include "checks/kernels/wide_kernels.h"
#include "checks/random/blocks.h"
#include "test_support.h"

namespace tarvelo {
namespace {

// How much of the exhaustive sweeps and how many random operands this build
// runs: all of it when optimised, a strided subset where the code runs many
// times slower (no optimisation, sanitizers, an emulator).

#if defined(TARVELO_EMULATED_X86)
constexpr uint32_t kSweepStride = 41;
constexpr size_t kRandomTests = 1000000;
#elif defined(TARVELO_TEST_SANITIZED) || !defined(__OPTIMIZE__)
constexpr uint32_t kSweepStride = 31;
constexpr size_t kRandomTests = 1000000;
#else
constexpr uint32_t kSweepStride = 1;
constexpr size_t kRandomTests = 4000000;
#endif

// The instructions are executed as the tool executes them: its kernels at
// 128 bits, two quads a test.
constexpr int kWidth = 128;

#define SKIP_WITHOUT_THE_KERNEL(check)                                                                     \
  if (!check_supported(detect_cpu_features(), check, kWidth))                                             \
  GTEST_SKIP() << "CPUID shows no " << extension_name(check_extension(check, kWidth)) << ": " << check_name(check) \
               << " at " << kWidth << " bits cannot run here"

std::string hex(const WordQuad& q) {
  char text[32];
  std::snprintf(text, sizeof text, "%04X %04X %04X %04X", q.lane[0], q.lane[1], q.lane[2], q.lane[3]);
  return text;
}

// Runs `check`'s kernel on the 128-bit tests of a and b and its model on
// each quad; the first disagreement fails.
::testing::AssertionResult model_agrees_with_processor(CheckKind check, const std::vector<WordQuad>& a,
                                                       const std::vector<WordQuad>& b, std::vector<WordQuad>& got,
                                                       std::vector<WordQuad>& expected) {
  size_t quads = a.size() & ~size_t{1};
  got.resize(quads);
  expected.resize(quads);
  run_wide_kernel_block(kWidth, check, a.data(), b.data(), got.data(), quads / 2);
  for (size_t i = 0; i < quads; ++i) run_model(check, a[i], b[i], expected[i]);
  if (std::memcmp(got.data(), expected.data(), quads * sizeof(WordQuad)) == 0) return ::testing::AssertionSuccess();
  size_t i = 0;
  while (quads_equal(expected[i], got[i])) ++i;
  return ::testing::AssertionFailure() << check_name(check) << " of " << hex(a[i]) << " x " << hex(b[i])
                                       << ": the processor gives " << hex(got[i]) << ", the model "
                                       << hex(expected[i]);
}

::testing::AssertionResult model_agrees_with_processor(CheckKind check, const std::vector<WordQuad>& a,
                                                       const std::vector<WordQuad>& b) {
  std::vector<WordQuad> got, expected;
  return model_agrees_with_processor(check, a, b, got, expected);
}

class FamilyModelsAgainstProcessor : public ::testing::TestWithParam<CheckKind> {
 protected:
  void SetUp() override { SKIP_WITHOUT_THE_KERNEL(GetParam()); }
};

std::string case_name(const ::testing::TestParamInfo<CheckKind>& info) { return check_name(info.param); }

INSTANTIATE_TEST_SUITE_P(Family, FamilyModelsAgainstProcessor, ::testing::ValuesIn(kAllChecks), case_name);

// Every pair of edge words in every lane position, beside changing partners.
TEST_P(FamilyModelsAgainstProcessor, EdgeOperands) {
  std::vector<uint16_t> words = testing::edge_words();
  std::vector<WordQuad> a, b;
  size_t pairs = words.size() * words.size();
  for (size_t rotation = 0; rotation < 8; ++rotation) {
    for (size_t first = 0; first < pairs; first += 8) {
      WordQuad qa[2], qb[2];
      for (size_t lane = 0; lane < 8; ++lane) {
        size_t pair = (first + (lane + rotation) % 8) % pairs;
        qa[lane / 4].lane[lane % 4] = words[pair / words.size()];
        qb[lane / 4].lane[lane % 4] = words[pair % words.size()];
      }
      a.insert(a.end(), qa, qa + 2);
      b.insert(b.end(), qb, qb + 2);
    }
  }
  EXPECT_TRUE(model_agrees_with_processor(GetParam(), a, b));
}

TEST_P(FamilyModelsAgainstProcessor, RandomOperands) {
  std::mt19937 rng(19);
  std::vector<WordQuad> a(2 * kRandomTests), b(2 * kRandomTests);
  for (size_t i = 0; i < a.size(); ++i) {
    uint32_t bits[4];
    for (uint32_t& word : bits) word = static_cast<uint32_t>(rng());
    std::memcpy(&a[i], &bits[0], 8);
    std::memcpy(&b[i], &bits[2], 8);
  }
  EXPECT_TRUE(model_agrees_with_processor(GetParam(), a, b));
}

// Every (x, y) pair of 16-bit lane values, once, in a lane that moves with
// x: A's words are x (odd lanes x ^ 0xA5A0, so that PMADDWD's two products
// of a lane differ; the mask keeps x's low three bits), B's the y. For
// PMULHRSW that is every input of a lane, for PMADDUBSW every combination of
// a lane's four bytes, for PMADDWD every operand pair of each product while
// the other product's pair changes too. Each test takes a quarter of the x,
// so that CTest runs the quarters side by side; builds that run slowly take
// every kSweepStride-th x.
constexpr uint32_t kSweepParts = 4;

class FamilyModelsEveryLaneInput : public ::testing::TestWithParam<std::tuple<CheckKind, uint32_t>> {
 protected:
  void SetUp() override { SKIP_WITHOUT_THE_KERNEL(std::get<0>(GetParam())); }
};

std::string sweep_part_name(const ::testing::TestParamInfo<std::tuple<CheckKind, uint32_t>>& info) {
  return std::string(check_name(std::get<0>(info.param))) + "_quarter" + std::to_string(std::get<1>(info.param));
}

INSTANTIATE_TEST_SUITE_P(Family, FamilyModelsEveryLaneInput,
                         ::testing::Combine(::testing::ValuesIn(kAllChecks), ::testing::Range(uint32_t{0}, kSweepParts)),
                         sweep_part_name);

TEST_P(FamilyModelsEveryLaneInput, AgreesWithProcessor) {
  const CheckKind c = std::get<0>(GetParam());
  constexpr uint32_t kXPerPart = 0x10000 / kSweepParts;
  constexpr size_t kTestsPerX = 0x10000 / 8;
  // B depends on x only through x's low three bits.
  std::vector<WordQuad> b_of_rotation[8];
  for (uint32_t rotation = 0; rotation < 8; ++rotation) {
    std::vector<WordQuad>& b = b_of_rotation[rotation];
    b.resize(2 * kTestsPerX);
    for (size_t t = 0; t < kTestsPerX; ++t) {
      for (uint32_t lane = 0; lane < 8; ++lane) {
        b[2 * t + lane / 4].lane[lane % 4] = static_cast<uint16_t>(8 * t + ((lane + rotation) & 7));
      }
    }
  }
  std::vector<WordQuad> a(2 * kTestsPerX), got, expected;
  uint32_t first = std::get<1>(GetParam()) * kXPerPart;
  // The stride runs on across the parts, so that each part starts where it lands.
  for (uint32_t x = (first + kSweepStride - 1) / kSweepStride * kSweepStride; x < first + kXPerPart;
       x += kSweepStride) {
    auto odd = static_cast<uint16_t>(x ^ 0xA5A0);
    auto even = static_cast<uint16_t>(x);
    for (WordQuad& q : a) q = testing::quad(even, odd, even, odd);
    ASSERT_TRUE(model_agrees_with_processor(c, a, b_of_rotation[x & 7], got, expected)) << "x = " << x;
  }
  if (kSweepStride != 1) std::printf("this build sweeps every %u-th x only\n", kSweepStride);
}

// The known answers are the processor's answers too, in either half of a
// 128-bit operand.
TEST_P(FamilyModelsAgainstProcessor, KnownAnswersAreTheProcessors) {
  const CheckKind check = GetParam();
  const CheckKnownAnswers& answers = known_answers_of(check);
  for (size_t row = 0; row < answers.count; ++row) {
    const QuadKnownAnswer& known = answers.rows[row];
    const QuadKnownAnswer& other = answers.rows[(row + 1) % answers.count];
    WordQuad a[2] = {known.a, other.a}, b[2] = {known.b, other.b}, got[2];
    run_wide_kernel_block(kWidth, check, a, b, got, 1);
    EXPECT_EQ(hex(got[0]), hex(known.expected)) << check_name(check) << " row " << row;
    WordQuad swapped_a[2] = {other.a, known.a}, swapped_b[2] = {other.b, known.b};
    run_wide_kernel_block(kWidth, check, swapped_a, swapped_b, got, 1);
    EXPECT_EQ(hex(got[1]), hex(known.expected)) << check_name(check) << " row " << row << " (high half)";
  }
}

// --- the known-answer check --------------------------------------------------

// The start-up gate over every check's known answers passes the shipped
// models (kernels_models_test.cc tries it against a wrong model of each
// lane kind; here against the mistakes below).
TEST(FamilyKnownAnswers, ModelsPass) {
  ModelFault fault;
  EXPECT_TRUE(models_pass_known_answers(run_model, plain_block_routines(), fault))
      << check_name(fault.check) << " lane " << fault.lane;
}

int32_t signed_word(uint16_t word) { return static_cast<int16_t>(word); }
int32_t signed_byte(uint32_t byte) { return static_cast<int8_t>(static_cast<uint8_t>(byte)); }

// Models that make the mistakes the known answers are there to catch.
template <int32_t (*lane)(uint16_t, uint16_t)>
void word_lanes(const WordQuad& a, const WordQuad& b, WordQuad& result) {
  for (int i = 0; i < 4; ++i) result.lane[i] = static_cast<uint16_t>(lane(a.lane[i], b.lane[i]));
}
template <int64_t (*lane)(uint16_t, uint16_t, uint16_t, uint16_t)>
void dword_lanes(const WordQuad& a, const WordQuad& b, WordQuad& result) {
  for (int j = 0; j < 2; ++j) {
    auto sum = static_cast<uint32_t>(lane(a.lane[2 * j], b.lane[2 * j], a.lane[2 * j + 1], b.lane[2 * j + 1]));
    result.lane[2 * j] = static_cast<uint16_t>(sum);
    result.lane[2 * j + 1] = static_cast<uint16_t>(sum >> 16);
  }
}
int32_t truncating_hrs(uint16_t a, uint16_t b) { return (signed_word(a) * signed_word(b)) >> 15; }
int32_t high_word_rounding_hrs(uint16_t a, uint16_t b) {
  return (signed_word(a) * signed_word(b) + 0x8000) >> 16;
}
int32_t saturating_hrs(uint16_t a, uint16_t b) {
  int32_t r = (signed_word(a) * signed_word(b) + 0x4000) >> 15;
  return r > 0x7FFF ? 0x7FFF : r;
}
int64_t saturating_madd(uint16_t a0, uint16_t b0, uint16_t a1, uint16_t b1) {
  int64_t sum = int64_t{signed_word(a0)} * signed_word(b0) + int64_t{signed_word(a1)} * signed_word(b1);
  return sum > 0x7FFFFFFF ? 0x7FFFFFFF : sum;
}
int64_t crossed_madd(uint16_t a0, uint16_t b0, uint16_t a1, uint16_t b1) {
  return int64_t{signed_word(a0)} * signed_word(b1) + int64_t{signed_word(a1)} * signed_word(b0);
}
int64_t unsigned_madd(uint16_t a0, uint16_t b0, uint16_t a1, uint16_t b1) {
  return int64_t{a0} * b0 + int64_t{a1} * b1;
}
int32_t clamp_word(int32_t v, bool lower = true) {
  if (v > 0x7FFF) return 0x7FFF;
  return lower && v < -0x8000 ? -0x8000 : v;
}
int32_t swapped_signs_ubs(uint16_t a, uint16_t b) {
  return clamp_word(signed_byte(a & 0xFFu) * int32_t{b & 0xFF} + signed_byte(uint32_t{a} >> 8) * (b >> 8));
}
int32_t wrapping_ubs(uint16_t a, uint16_t b) {
  return (a & 0xFF) * signed_byte(b & 0xFFu) + (a >> 8) * signed_byte(uint32_t{b} >> 8);
}
int32_t upper_bound_only_ubs(uint16_t a, uint16_t b) { return clamp_word(wrapping_ubs(a, b), false); }
int32_t crossed_bytes_ubs(uint16_t a, uint16_t b) {
  return clamp_word((a & 0xFF) * signed_byte(uint32_t{b} >> 8) + (a >> 8) * signed_byte(b & 0xFFu));
}

// The shipped models, but `g_broken_check`'s replaced by `g_broken_model`.
CheckKind g_broken_check = CheckKind::pmullw;
QuadModel g_broken_model = nullptr;

void with_broken_model(CheckKind check, const WordQuad& a, const WordQuad& b, WordQuad& result) {
  if (check == g_broken_check) return g_broken_model(a, b, result);
  run_model(check, a, b, result);
}

TEST(FamilyKnownAnswers, CatchBrokenModels) {
  using enum CheckKind;
  struct Case {
    const char* what;
    CheckKind check;
    QuadModel model;
    int lane;  // the first wrong lane of the check's own size
  };
  const Case cases[] = {
      {"pmulhrsw without the rounding", pmulhrsw, word_lanes<truncating_hrs>, 0},
      {"pmulhrsw rounded at bit 16", pmulhrsw, word_lanes<high_word_rounding_hrs>, 0},
      {"pmulhrsw saturating 0x8000 * 0x8000", pmulhrsw, word_lanes<saturating_hrs>, 0},
      {"pmaddwd saturating", pmaddwd, dword_lanes<saturating_madd>, 0},
      {"pmaddwd pairing a0 with b1", pmaddwd, dword_lanes<crossed_madd>, 1},
      {"pmaddwd of unsigned words", pmaddwd, dword_lanes<unsigned_madd>, 1},
      {"pmaddubsw with A signed and B unsigned", pmaddubsw, word_lanes<swapped_signs_ubs>, 0},
      {"pmaddubsw wrapping", pmaddubsw, word_lanes<wrapping_ubs>, 0},
      {"pmaddubsw saturating upwards only", pmaddubsw, word_lanes<upper_bound_only_ubs>, 1},
      {"pmaddubsw pairing low bytes with high", pmaddubsw, word_lanes<crossed_bytes_ubs>, 3},
  };
  for (const Case& c : cases) {
    g_broken_check = c.check;
    g_broken_model = c.model;
    ModelFault fault;
    ASSERT_FALSE(models_pass_known_answers(with_broken_model, plain_block_routines(), fault)) << c.what;
    EXPECT_EQ(fault.part, ModelFault::Part::scalar_model) << c.what;
    EXPECT_EQ(fault.check, c.check) << c.what << ": " << check_name(fault.check);
    EXPECT_EQ(fault.lane, c.lane) << c.what;
    EXPECT_NE(fault.got, fault.expected) << c.what;
  }
}

}  // namespace
}  // namespace tarvelo
