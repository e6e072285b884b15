// The models of PMULHRSW, PMADDWD and PMADDUBSW against their known answers
// and against two implementations of the instructions: the processor running
// the tests, and (the same file built as family_models_emulated_test, run
// under qemu-user by CTest) an emulated x86. A model that shares one
// implementation's mistake cannot share the other's too.
//
// Only the tests execute the instructions, through intrinsics in functions
// compiled for SSSE3 alone, and only when CPUID reports SSSE3.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <ostream>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include <tmmintrin.h>

#include "checks/catalogue/family_models.h"
#include "test_support.h"

namespace tarvelo {
namespace {

// How much of the exhaustive sweeps and how many random operands this build
// runs: all of it when optimised, a strided subset where the code runs many
// times slower (no optimisation, sanitizers, an emulator).
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TARVELO_TEST_SANITIZED 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define TARVELO_TEST_SANITIZED 1
#endif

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

// One 128-bit test is two quads; `tests` tests read a[0 .. 2*tests).
using Instruction128 = void (*)(const WordQuad* a, const WordQuad* b, WordQuad* result, size_t tests);

#define TARVELO_SSSE3_INSTRUCTION(function, intrinsic)                                              \
  __attribute__((target("ssse3"), noinline)) void function(const WordQuad* a, const WordQuad* b, \
                                                           WordQuad* result, size_t tests) {     \
    for (size_t t = 0; t < tests; ++t) {                                                         \
      __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a + 2 * t));                 \
      __m128i y = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + 2 * t));                 \
      _mm_storeu_si128(reinterpret_cast<__m128i*>(result + 2 * t), intrinsic(x, y));             \
    }                                                                                            \
  }
TARVELO_SSSE3_INSTRUCTION(processor_pmulhrsw, _mm_mulhrs_epi16)
TARVELO_SSSE3_INSTRUCTION(processor_pmaddwd, _mm_madd_epi16)
TARVELO_SSSE3_INSTRUCTION(processor_pmaddubsw, _mm_maddubs_epi16)
#undef TARVELO_SSSE3_INSTRUCTION

struct FamilyCase {
  const QuadModelEntry& entry;
  Instruction128 processor;
};
const FamilyCase kCases[] = {
    {kFamilyModels[0], processor_pmulhrsw},
    {kFamilyModels[1], processor_pmaddwd},
    {kFamilyModels[2], processor_pmaddubsw},
};

bool processor_has_ssse3() { return __builtin_cpu_supports("ssse3"); }

#define SKIP_WITHOUT_SSSE3() \
  if (!processor_has_ssse3()) GTEST_SKIP() << "CPUID reports no SSSE3: the instructions cannot run here"

std::string hex(const WordQuad& q) {
  char text[32];
  std::snprintf(text, sizeof text, "%04X %04X %04X %04X", q.lane[0], q.lane[1], q.lane[2], q.lane[3]);
  return text;
}

// Runs `c`'s instruction on the 128-bit tests of a and b and its model on
// each quad; the first disagreement fails.
::testing::AssertionResult model_agrees_with_processor(const FamilyCase& c, const std::vector<WordQuad>& a,
                                                       const std::vector<WordQuad>& b, std::vector<WordQuad>& got,
                                                       std::vector<WordQuad>& expected) {
  size_t quads = a.size() & ~size_t{1};
  got.resize(quads);
  expected.resize(quads);
  c.processor(a.data(), b.data(), got.data(), quads / 2);
  for (size_t i = 0; i < quads; ++i) c.entry.model(a[i], b[i], expected[i]);
  if (std::memcmp(got.data(), expected.data(), quads * sizeof(WordQuad)) == 0) return ::testing::AssertionSuccess();
  size_t i = 0;
  while (quads_equal(expected[i], got[i])) ++i;
  return ::testing::AssertionFailure() << c.entry.name << " of " << hex(a[i]) << " x " << hex(b[i])
                                       << ": the processor gives " << hex(got[i]) << ", the model "
                                       << hex(expected[i]);
}

::testing::AssertionResult model_agrees_with_processor(const FamilyCase& c, const std::vector<WordQuad>& a,
                                                       const std::vector<WordQuad>& b) {
  std::vector<WordQuad> got, expected;
  return model_agrees_with_processor(c, a, b, got, expected);
}

void PrintTo(const FamilyCase& c, std::ostream* out) { *out << c.entry.name; }

class FamilyModelsAgainstProcessor : public ::testing::TestWithParam<FamilyCase> {};

std::string case_name(const ::testing::TestParamInfo<FamilyCase>& info) { return info.param.entry.name; }

INSTANTIATE_TEST_SUITE_P(Family, FamilyModelsAgainstProcessor, ::testing::ValuesIn(kCases), case_name);

// The lane values of testing::edge_values(), and every word whose two bytes
// are each an edge of a byte (unsigned or signed).
std::vector<uint16_t> edge_words() {
  std::vector<uint16_t> words = testing::edge_values();
  const uint16_t bytes[] = {0x00, 0x01, 0x02, 0x7E, 0x7F, 0x80, 0x81, 0xFE, 0xFF};
  for (uint16_t high : bytes) {
    for (uint16_t low : bytes) words.push_back(static_cast<uint16_t>(high << 8 | low));
  }
  return words;
}

// Every pair of edge words in every lane position, beside changing partners.
TEST_P(FamilyModelsAgainstProcessor, EdgeOperands) {
  SKIP_WITHOUT_SSSE3();
  std::vector<uint16_t> words = edge_words();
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
  SKIP_WITHOUT_SSSE3();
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

class FamilyModelsEveryLaneInput : public ::testing::TestWithParam<std::tuple<FamilyCase, uint32_t>> {};

std::string sweep_part_name(const ::testing::TestParamInfo<std::tuple<FamilyCase, uint32_t>>& info) {
  return std::string(std::get<0>(info.param).entry.name) + "_quarter" + std::to_string(std::get<1>(info.param));
}

INSTANTIATE_TEST_SUITE_P(Family, FamilyModelsEveryLaneInput,
                         ::testing::Combine(::testing::ValuesIn(kCases), ::testing::Range(uint32_t{0}, kSweepParts)),
                         sweep_part_name);

TEST_P(FamilyModelsEveryLaneInput, AgreesWithProcessor) {
  SKIP_WITHOUT_SSSE3();
  const FamilyCase& c = std::get<0>(GetParam());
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
  SKIP_WITHOUT_SSSE3();
  const QuadModelEntry& entry = GetParam().entry;
  for (size_t row = 0; row < entry.answer_count; ++row) {
    const QuadKnownAnswer& known = entry.answers[row];
    const QuadKnownAnswer& other = entry.answers[(row + 1) % entry.answer_count];
    WordQuad a[2] = {known.a, other.a}, b[2] = {known.b, other.b}, got[2];
    GetParam().processor(a, b, got, 1);
    EXPECT_EQ(hex(got[0]), hex(known.expected)) << entry.name << " row " << row;
    WordQuad swapped_a[2] = {other.a, known.a}, swapped_b[2] = {other.b, known.b};
    GetParam().processor(swapped_a, swapped_b, got, 1);
    EXPECT_EQ(hex(got[1]), hex(known.expected)) << entry.name << " row " << row << " (high half)";
  }
}

// --- the known-answer check --------------------------------------------------

std::string fault_text(const QuadModelFault& fault) {
  return std::string(fault.name) + " row " + std::to_string(fault.row) + " lane " + std::to_string(fault.lane) +
         ": " + hex(fault.a) + " x " + hex(fault.b) + " gives " + hex(fault.got) + ", expected " +
         hex(fault.expected);
}

TEST(FamilyKnownAnswers, ModelsPass) {
  QuadModelFault fault;
  EXPECT_TRUE(family_models_pass_known_answers(fault)) << fault_text(fault);
  for (const QuadModelEntry& entry : kFamilyModels) {
    EXPECT_TRUE(quad_model_passes_known_answers(entry, fault)) << fault_text(fault);
  }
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

TEST(FamilyKnownAnswers, CatchBrokenModels) {
  struct Case {
    const char* what;
    size_t entry;
    QuadModel model;
    size_t row;
    int lane;
  };
  const Case cases[] = {
      {"pmulhrsw without the rounding", 0, word_lanes<truncating_hrs>, 2, 0},
      {"pmulhrsw rounded at bit 16", 0, word_lanes<high_word_rounding_hrs>, 0, 0},
      {"pmulhrsw saturating 0x8000 * 0x8000", 0, word_lanes<saturating_hrs>, 0, 0},
      {"pmaddwd saturating", 1, dword_lanes<saturating_madd>, 0, 0},
      {"pmaddwd pairing a0 with b1", 1, dword_lanes<crossed_madd>, 2, 1},
      {"pmaddwd of unsigned words", 1, dword_lanes<unsigned_madd>, 0, 1},
      {"pmaddubsw with A signed and B unsigned", 2, word_lanes<swapped_signs_ubs>, 0, 0},
      {"pmaddubsw wrapping", 2, word_lanes<wrapping_ubs>, 0, 0},
      {"pmaddubsw saturating upwards only", 2, word_lanes<upper_bound_only_ubs>, 0, 1},
      {"pmaddubsw pairing low bytes with high", 2, word_lanes<crossed_bytes_ubs>, 0, 3},
  };
  for (const Case& c : cases) {
    QuadModelEntry broken = kFamilyModels[c.entry];
    broken.model = c.model;
    QuadModelFault fault;
    ASSERT_FALSE(quad_model_passes_known_answers(broken, fault)) << c.what;
    EXPECT_STREQ(fault.name, kFamilyModels[c.entry].name) << c.what;
    EXPECT_EQ(fault.row, c.row) << c.what << ": " << fault_text(fault);
    EXPECT_EQ(fault.lane, c.lane) << c.what << ": " << fault_text(fault);
    WordQuad got;
    c.model(fault.a, fault.b, got);
    EXPECT_EQ(hex(fault.got), hex(got)) << c.what;
  }
}

}  // namespace
}  // namespace tarvelo
