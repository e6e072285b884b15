// The vector expected values that the AVX2 and AVX-512 block routines screen
// every declared check with, against the scalar models (family_models_test.cc
// checks those against the processor): on the checks' known answers, edge
// operands, random operands and, for PMULHRSW and PMADDUBSW, every input of
// a lane.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <ostream>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "checks/catalogue/cpu_features.h"
#include "checks/catalogue/known_answers.h"
#include "checks/random/blocks.h"
#include "test_support.h"

namespace tarvelo {
namespace {

// Builds whose code runs many times slower (no optimisation, sanitizers)
// walk every 257th A word of a lane only: about 2^24 of its inputs.
#if defined(TARVELO_TEST_SANITIZED) || !defined(__OPTIMIZE__)
constexpr uint32_t kWalkStride = 257;
#else
constexpr uint32_t kWalkStride = 1;
#endif

using ScreenExpected = void (*)(CheckKind check, const WordQuad* a, const WordQuad* b, WordQuad* expected, size_t quads);

struct Screen {
  const char* name;
  const char* extension;
  bool (*runs)();
  ScreenExpected expected;
};
const Screen kScreens[] = {
    {"avx2", "AVX2", [] { return detect_cpu_features().avx2; }, avx2_expected},
    {"avx512", "AVX-512BW", [] { return detect_cpu_features().avx512bw; }, avx512_expected},
};

// Every array here is a whole number of registers of every screen.
constexpr size_t kQuadsPerBlock = 8;

std::string hex(const WordQuad& q) {
  char text[32];
  std::snprintf(text, sizeof text, "%04X %04X %04X %04X", q.lane[0], q.lane[1], q.lane[2], q.lane[3]);
  return text;
}

// The first quad where `got` differs from `expected` fails.
::testing::AssertionResult quads_agree(const Screen& screen, CheckKind check, const WordQuad* a, const WordQuad* b,
                                       const WordQuad* got, const WordQuad* expected, size_t quads) {
  if (std::memcmp(got, expected, quads * sizeof(WordQuad)) == 0) return ::testing::AssertionSuccess();
  size_t i = 0;
  while (quads_equal(got[i], expected[i])) ++i;
  return ::testing::AssertionFailure() << screen.name << " " << check_name(check) << " of " << hex(a[i])
                                       << " x " << hex(b[i]) << " (quad " << i << "): the screen gives "
                                       << hex(got[i]) << ", the model " << hex(expected[i]);
}

::testing::AssertionResult screen_agrees_with_model(const Screen& screen, CheckKind check, const std::vector<WordQuad>& a,
                                                    const std::vector<WordQuad>& b) {
  std::vector<WordQuad> got(a.size()), expected(a.size());
  screen.expected(check, a.data(), b.data(), got.data(), a.size());
  for (size_t i = 0; i < a.size(); ++i) run_model(check, a[i], b[i], expected[i]);
  return quads_agree(screen, check, a.data(), b.data(), got.data(), expected.data(), a.size());
}

void PrintTo(const Screen& screen, std::ostream* out) { *out << screen.name; }

class FamilyScreens : public ::testing::TestWithParam<std::tuple<Screen, CheckKind>> {
 protected:
  const Screen& screen() const { return std::get<0>(GetParam()); }
  CheckKind check() const { return std::get<1>(GetParam()); }
};

std::string screen_case_name(const ::testing::TestParamInfo<std::tuple<Screen, CheckKind>>& info) {
  return std::string(std::get<0>(info.param).name) + "_" + check_name(std::get<1>(info.param));
}

// The checks these vector screens screen: the wide ones have screens of
// their own (wide_screen_test.cc).
const std::vector<CheckKind> kScreenedChecks = [] {
  std::vector<CheckKind> checks;
  for (CheckKind check : kAllChecks) {
    if (has_vector_screen(lane_kind(check))) checks.push_back(check);
  }
  return checks;
}();

INSTANTIATE_TEST_SUITE_P(Family, FamilyScreens,
                         ::testing::Combine(::testing::ValuesIn(kScreens),
                                            ::testing::ValuesIn(kScreenedChecks)),
                         screen_case_name);

#define SKIP_WITHOUT(screen) \
  if (!(screen).runs()) GTEST_SKIP() << "this processor lacks " << (screen).extension << ": the screen cannot run here"

// Every known answer in every quad position of a register.
TEST_P(FamilyScreens, KnownAnswers) {
  SKIP_WITHOUT(screen());
  std::vector<WordQuad> a, b;
  testing::known_answers_in_every_position(check(), kQuadsPerBlock, a, b);
  EXPECT_TRUE(screen_agrees_with_model(screen(), check(), a, b));
}

// Every combination of edge words in the four words of a 32-bit element
// (A's two, B's two), once in each half of a quad; the words are every
// pairing of edge bytes, among them 0x7FFF, 0x8000 and 0xFFFF.
TEST_P(FamilyScreens, EdgeOperands) {
  SKIP_WITHOUT(screen());
  const uint16_t edge_bytes[] = {0x00, 0x01, 0x7F, 0x80, 0xFF};
  std::vector<uint16_t> words;
  for (uint16_t high : edge_bytes) {
    for (uint16_t low : edge_bytes) words.push_back(static_cast<uint16_t>(high << 8 | low));
  }
  const size_t n = words.size();
  const size_t combinations = n * n * n * n;
  auto word = [&](size_t combination, int which) {
    for (int i = 0; i < which; ++i) combination /= n;
    return words[combination % n];
  };
  const size_t quads = (combinations + kQuadsPerBlock - 1) / kQuadsPerBlock * kQuadsPerBlock;
  std::vector<WordQuad> a(quads), b(quads);
  for (size_t q = 0; q < quads; ++q) {
    const size_t low = q % combinations, high = (q + 1) % combinations;
    a[q] = testing::quad(word(low, 0), word(low, 1), word(high, 0), word(high, 1));
    b[q] = testing::quad(word(low, 2), word(low, 3), word(high, 2), word(high, 3));
  }
  EXPECT_TRUE(screen_agrees_with_model(screen(), check(), a, b));
}

TEST_P(FamilyScreens, RandomOperands) {
  SKIP_WITHOUT(screen());
  constexpr size_t kQuads = 4 << 20, kChunk = 1 << 16;
  std::mt19937 rng(20);
  std::vector<WordQuad> a(kChunk), b(kChunk);
  for (size_t done = 0; done < kQuads; done += kChunk) {
    for (size_t i = 0; i < kChunk; ++i) {
      const uint32_t draws[4] = {static_cast<uint32_t>(rng()), static_cast<uint32_t>(rng()),
                                 static_cast<uint32_t>(rng()), static_cast<uint32_t>(rng())};
      std::memcpy(&a[i], &draws[0], sizeof(WordQuad));
      std::memcpy(&b[i], &draws[2], sizeof(WordQuad));
    }
    ASSERT_TRUE(screen_agrees_with_model(screen(), check(), a, b)) << "chunk from quad " << done;
  }
}

// Every (x, y) pair of a lane's 16-bit inputs, which for PMULHRSW are a
// lane's words and for PMADDUBSW its four bytes: A's words all x, B's the
// 65536 y in order, then again moved on by one word so that each pair is
// seen in an even and in an odd word. The model runs once per x, for every
// screen this processor has. Each test takes a sixteenth of the x, so that
// CTest runs the parts side by side.
constexpr uint32_t kWalkParts = 16;

class FamilyScreensEveryLaneInput : public ::testing::TestWithParam<std::tuple<CheckKind, uint32_t>> {};

std::string walk_part_name(const ::testing::TestParamInfo<std::tuple<CheckKind, uint32_t>>& info) {
  return std::string(check_name(std::get<0>(info.param))) + "_part" + std::to_string(std::get<1>(info.param));
}

INSTANTIATE_TEST_SUITE_P(Family, FamilyScreensEveryLaneInput,
                         ::testing::Combine(::testing::Values(CheckKind::pmulhrsw, CheckKind::pmaddubsw),
                                            ::testing::Range(uint32_t{0}, kWalkParts)),
                         walk_part_name);

TEST_P(FamilyScreensEveryLaneInput, AgreesWithModel) {
  const CheckKind check = std::get<0>(GetParam());
  std::vector<Screen> screens, missing;
  for (const Screen& screen : kScreens) (screen.runs() ? screens : missing).push_back(screen);
  if (screens.empty()) GTEST_SKIP() << "this processor lacks AVX2: no screen can run here";

  constexpr size_t kQuads = 0x10000 / 4;
  std::vector<WordQuad> b(kQuads), moved_b(kQuads), a(kQuads), expected(kQuads), moved_expected(kQuads), got(kQuads);
  for (uint32_t y = 0; y < 0x10000; ++y) {
    b[y / 4].lane[y % 4] = static_cast<uint16_t>(y);
    moved_b[y / 4].lane[y % 4] = static_cast<uint16_t>(y + 1);
  }
  constexpr uint32_t kXPerPart = 0x10000 / kWalkParts;
  const uint32_t first = std::get<1>(GetParam()) * kXPerPart;
  // The stride runs on across the parts, so that each part starts where it lands.
  for (uint32_t x = (first + kWalkStride - 1) / kWalkStride * kWalkStride; x < first + kXPerPart; x += kWalkStride) {
    const auto word = static_cast<uint16_t>(x);
    for (WordQuad& q : a) q = testing::quad(word, word, word, word);
    for (size_t i = 0; i < kQuads; ++i) run_model(check, a[i], b[i], expected[i]);
    // The same results, one word on.
    std::memcpy(moved_expected.data(), reinterpret_cast<const unsigned char*>(expected.data()) + sizeof(uint16_t),
                sizeof(WordQuad) * kQuads - sizeof(uint16_t));
    moved_expected[kQuads - 1].lane[3] = expected[0].lane[0];
    for (const Screen& screen : screens) {
      screen.expected(check, a.data(), b.data(), got.data(), kQuads);
      ASSERT_TRUE(quads_agree(screen, check, a.data(), b.data(), got.data(), expected.data(), kQuads));
      screen.expected(check, a.data(), moved_b.data(), got.data(), kQuads);
      ASSERT_TRUE(quads_agree(screen, check, a.data(), moved_b.data(), got.data(), moved_expected.data(), kQuads));
    }
  }
  if (kWalkStride != 1) std::printf("this build walks every %u-th x only\n", kWalkStride);
  if (!missing.empty()) GTEST_SKIP() << "this processor lacks " << missing[0].extension << ": its screen was not walked";
}

}  // namespace
}  // namespace tarvelo
