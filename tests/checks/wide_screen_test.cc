// The wide checks' screens (floating-point products on AVX2 and on
// AVX-512DQ) against the scalar models, which wide_models_test.cc checks against the processor
// and the known answers: on the known answers, on every pair of a set of
// edge values, on random operands; and its counts, with results corrupted
// at any bit, against the models' counts.
#include <gtest/gtest.h>

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <ostream>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "checks/catalogue/cpu_features.h"
#include "checks/random/blocks.h"
#include "test_support.h"

namespace tarvelo {
namespace {

constexpr size_t kQuadsPerRegister = 8;  // a whole number of registers of each screen

uint64_t bits_of(const WordQuad& quad) {
  uint64_t bits;
  std::memcpy(&bits, &quad, sizeof bits);
  return bits;
}
std::string hex(const WordQuad& quad) {
  char text[24];
  std::snprintf(text, sizeof text, "%016" PRIX64, bits_of(quad));
  return text;
}
WordQuad quad_of(uint64_t bits) {
  WordQuad quad;
  std::memcpy(&quad, &bits, sizeof bits);
  return quad;
}

std::vector<CheckKind> wide_checks() {
  std::vector<CheckKind> checks;
  for (CheckKind check : kAllChecks) {
    if (is_wide(check)) checks.push_back(check);
  }
  return checks;
}

struct Screen {
  const char* name;
  const char* extension;
  bool (*runs)();
  bool (*expected)(CheckKind check, const WordQuad* a, const WordQuad* b, WordQuad* expected, size_t quads);
  uint32_t (*count)(const TestBlock& block, CheckKind check, size_t n);
};
const Screen kScreens[] = {
    {"avx2", "AVX2", [] { return detect_cpu_features().avx2; }, avx2_wide_expected, avx2_count_wide},
    {"avx512dq", "AVX-512DQ", [] { return detect_cpu_features().avx512dq; }, avx512dq_wide_expected,
     avx512dq_count_wide},
};

void PrintTo(const Screen& screen, std::ostream* out) { *out << screen.name; }

class WideScreen : public ::testing::TestWithParam<std::tuple<Screen, CheckKind>> {
 protected:
  void SetUp() override {
    if (!screen().runs()) GTEST_SKIP() << "this processor lacks " << screen().extension << ": the screen cannot run here";
    std::vector<WordQuad> one(kQuadsPerRegister);
    std::vector<WordQuad> got(kQuadsPerRegister);
    if (!screen().expected(check(), one.data(), one.data(), got.data(), one.size())) {
      GTEST_SKIP() << "the " << screen().name << " screen has no form of " << check_name(check())
                   << ": its scalar model counts it";
    }
  }
  const Screen& screen() const { return std::get<0>(GetParam()); }
  CheckKind check() const { return std::get<1>(GetParam()); }

  // Whether the screen gives the model's value on every pair, padded to
  // whole registers.
  ::testing::AssertionResult agrees_with_model(std::vector<WordQuad> a, std::vector<WordQuad> b) const {
    for (size_t k = 0; a.size() % kQuadsPerRegister != 0; ++k) {
      a.push_back(a[k]);
      b.push_back(b[k]);
    }
    std::vector<WordQuad> got(a.size());
    if (!screen().expected(check(), a.data(), b.data(), got.data(), a.size())) {
      return ::testing::AssertionFailure() << "no screen for " << check_name(check());
    }
    for (size_t i = 0; i < a.size(); ++i) {
      WordQuad expected;
      run_model(check(), a[i], b[i], expected);
      if (!quads_equal(got[i], expected)) {
        return ::testing::AssertionFailure() << screen().name << " " << check_name(check()) << " of " << hex(a[i])
                                             << " x " << hex(b[i]) << " (quad " << i << "): the screen gives "
                                             << hex(got[i]) << ", the model " << hex(expected);
      }
    }
    return ::testing::AssertionSuccess();
  }
};

INSTANTIATE_TEST_SUITE_P(Wide, WideScreen, ::testing::Combine(::testing::ValuesIn(kScreens), ::testing::ValuesIn(wide_checks())),
                         [](const ::testing::TestParamInfo<std::tuple<Screen, CheckKind>>& case_info) {
                           return std::string(std::get<0>(case_info.param).name) + "_" +
                                  check_name(std::get<1>(case_info.param));
                         });

// Every known answer in every quad position of a register.
TEST_P(WideScreen, KnownAnswers) {
  std::vector<WordQuad> a, b;
  testing::known_answers_in_every_position(check(), kQuadsPerRegister, a, b);
  EXPECT_TRUE(agrees_with_model(a, b));
}

// Every pair of edge values in each dword and qword place: 0, all ones,
// 2^k, 2^k - 1, 2^k + 1 and -2^k for every k, and runs of ones from the
// top, as qwords and as dwords in both halves; the products whose double
// is rounded, up to (2^32 - 1)^2 and (2^64 - 1)^2, are among them.
TEST_P(WideScreen, EdgeOperands) {
  std::vector<uint64_t> values = {0, ~uint64_t{0}};
  for (int k = 0; k < 64; ++k) {
    const uint64_t power = uint64_t{1} << k;
    for (uint64_t v : {power, power - 1, power + 1, uint64_t{0} - power, ~uint64_t{0} >> k}) values.push_back(v);
  }
  const size_t count = values.size();
  for (size_t i = 0; i < count; ++i) {
    const uint64_t v = values[i];
    values.push_back(v << 32 | (v & 0xFFFFFFFF));  // the same dword in both halves
    values.push_back(v >> 32 | v << 32);           // halves swapped
  }
  std::vector<WordQuad> a, b;
  for (uint64_t x : values) {
    for (uint64_t y : values) {
      a.push_back(quad_of(x));
      b.push_back(quad_of(y));
    }
  }
  EXPECT_TRUE(agrees_with_model(a, b));
}

TEST_P(WideScreen, RandomOperands) {
  std::mt19937_64 rng(21);
  for (int chunk = 0; chunk < 16; ++chunk) {
    std::vector<WordQuad> a(1 << 16), b(1 << 16);
    for (size_t i = 0; i < a.size(); ++i) {
      a[i] = quad_of(rng());
      b[i] = quad_of(rng());
    }
    ASSERT_TRUE(agrees_with_model(a, b)) << "chunk " << chunk;
  }
}

// Results right except for some with one bit flipped, anywhere in the
// quad, and blocks of every length: the screen's count is the models'.
TEST_P(WideScreen, CountsWhatTheModelsCount) {
  std::mt19937_64 rng(22);
  TestBlock block;
  WordQuad* a = operands_a(block, check());
  WordQuad* b = operands_b(block, check());
  WordQuad* results = block.result[index_of(check())];
  for (int trial = 0; trial < 300; ++trial) {
    const size_t n = 1 + rng() % kMaxBlockTests;
    for (size_t i = 0; i < n; ++i) {
      a[i] = quad_of(rng());
      b[i] = quad_of(rng());
      run_model(check(), a[i], b[i], results[i]);
      const int corrupt_one_in = trial % 3 == 0 ? 1 : 8;  // every result wrong in some trials
      if (rng() % corrupt_one_in == 0) results[i] = quad_of(bits_of(results[i]) ^ uint64_t{1} << (rng() % 64));
    }
    ASSERT_EQ(screen().count(block, check(), n), count_by_model(block, check(), 0, n))
        << "trial " << trial << ", " << n << " quads";
  }
}

}  // namespace
}  // namespace tarvelo
