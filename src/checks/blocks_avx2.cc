// AVX2 operand generation and models. Built with -mavx2 and reached only
// through avx2_block_routines() after the processor was found to support it;
// the file defines no objects with constructors, so none of its code runs
// before that check.
//
// The models multiply in 32-bit lanes (VPMULLD) and take the low or high
// word of the exact product: they never use the 16-bit multiplies under test,
// MMX registers or the x87 unit.
#include <immintrin.h>

#include "checks/blocks.h"
#include "checks/draw_tables.h"

namespace tarvelo {
namespace {

// The jumps of a test's draws, arranged so that one register holds the
// first draw of each lane (A's lanes 0..3, then B's) and the other the
// second: their sum needs no permute across the register's halves.
__m256i jump_multipliers(int second) {
  auto m = [&](int k) { return static_cast<int>(kTestDrawJumps[2 * k + second].multiplier); };
  return _mm256_setr_epi32(m(0), m(1), m(2), m(3), m(4), m(5), m(6), m(7));
}

__m256i jump_increments(int second) {
  auto c = [&](int k) { return static_cast<int>(kTestDrawJumps[2 * k + second].increment); };
  return _mm256_setr_epi32(c(0), c(1), c(2), c(3), c(4), c(5), c(6), c(7));
}

struct DrawJumps {
  __m256i first_multipliers, first_increments, second_multipliers, second_increments;
};

// The operands of the test that starts from `state`.
void draw_test(const DrawJumps& jumps, uint32_t state, WordQuad& a, WordQuad& b) {
  const __m256i draw_bits = _mm256_set1_epi32(0x7FFF0000);
  // Per 128-bit half: the high words of the four lane sums, then zeros.
  const __m256i pick_high_words = _mm256_setr_epi8(2, 3, 6, 7, 10, 11, 14, 15, -1, -1, -1, -1, -1, -1,
                                                   -1, -1, 2, 3, 6, 7, 10, 11, 14, 15, -1, -1, -1, -1,
                                                   -1, -1, -1, -1);
  const __m256i s = _mm256_set1_epi32(static_cast<int>(state));
  // Each draw kept in place as bits 16..30, so adding two of them leaves
  // their 16-bit sum in the high word and drops the carry out of bit 31.
  __m256i first = _mm256_and_si256(
      _mm256_add_epi32(_mm256_mullo_epi32(s, jumps.first_multipliers), jumps.first_increments), draw_bits);
  __m256i second = _mm256_and_si256(
      _mm256_add_epi32(_mm256_mullo_epi32(s, jumps.second_multipliers), jumps.second_increments), draw_bits);
  __m256i lanes = _mm256_shuffle_epi8(_mm256_add_epi32(first, second), pick_high_words);
  _mm_storel_epi64(reinterpret_cast<__m128i*>(&a), _mm256_castsi256_si128(lanes));
  _mm_storel_epi64(reinterpret_cast<__m128i*>(&b), _mm256_extracti128_si256(lanes, 1));
}

void fill_avx2(OperandGenerator& gen, WordQuad* a, WordQuad* b, size_t n) {
  const DrawJumps jumps{jump_multipliers(0), jump_increments(0), jump_multipliers(1), jump_increments(1)};
  const LcgJump next_test = kTestDrawJumps[kDrawsPerTest - 1];
  // Two tests at a time, each from the state before the pair: the chain of
  // generator states, one multiply and add after the other, is then half
  // as long as the tests.
  constexpr LcgJump kTwoTests = lcg_jump(2 * kDrawsPerTest);
  uint32_t state = gen.state;
  size_t i = 0;
  for (; i + 2 <= n; i += 2) {
    draw_test(jumps, state, a[i], b[i]);
    draw_test(jumps, apply_jump(next_test, state), a[i + 1], b[i + 1]);
    state = apply_jump(kTwoTests, state);
  }
  if (i < n) {
    draw_test(jumps, state, a[i], b[i]);
    state = apply_jump(next_test, state);
  }
  gen.state = state;
}

uint64_t sum_lanes(__m256i v) {
  alignas(32) uint64_t lanes[4];
  _mm256_store_si256(reinterpret_cast<__m256i*>(lanes), v);
  return lanes[0] + lanes[1] + lanes[2] + lanes[3];
}

void count_avx2(const TestBlock& block, size_t n, const Availability& availability,
                MismatchCounts counts) {
  __m256i equal_tests[kCheckCount] = {_mm256_setzero_si256(), _mm256_setzero_si256(), _mm256_setzero_si256()};
  size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    // Each lane widened in place, by shifts and masks within each 32-bit
    // element (no permutes): the even words as the low halves, the odd
    // words as the high halves, unsigned or sign-extended.
    const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(&block.a[i]));
    const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(&block.b[i]));
    const __m256i low_halves = _mm256_set1_epi32(0xFFFF);
    const __m256i unsigned_even = _mm256_mullo_epi32(_mm256_and_si256(a, low_halves), _mm256_and_si256(b, low_halves));
    const __m256i unsigned_odd = _mm256_mullo_epi32(_mm256_srli_epi32(a, 16), _mm256_srli_epi32(b, 16));
    const __m256i signed_even = _mm256_mullo_epi32(_mm256_srai_epi32(_mm256_slli_epi32(a, 16), 16),
                                                   _mm256_srai_epi32(_mm256_slli_epi32(b, 16), 16));
    const __m256i signed_odd = _mm256_mullo_epi32(_mm256_srai_epi32(a, 16), _mm256_srai_epi32(b, 16));
    // Back into word order: the even words from the even products, the odd
    // words (blend mask 0xAA) from the odd ones.
    const __m256i expected[kCheckCount] = {
        _mm256_blend_epi16(unsigned_even, _mm256_slli_epi32(unsigned_odd, 16), 0xAA),
        _mm256_blend_epi16(_mm256_srli_epi32(signed_even, 16), signed_odd, 0xAA),
        _mm256_blend_epi16(_mm256_srli_epi32(unsigned_even, 16), unsigned_odd, 0xAA)};
    for (int k = 0; k < kCheckCount; ++k) {
      if (!availability.available[k]) continue;
      __m256i got = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(&block.result[k][i]));
      // An equal test compares as -1: subtracting counts it.
      equal_tests[k] = _mm256_sub_epi64(equal_tests[k], _mm256_cmpeq_epi64(got, expected[k]));
    }
  }
  for (CheckKind check : kAllChecks) {
    int k = index_of(check);
    counts[k] = 0;
    if (!availability.has(check)) continue;
    counts[k] = static_cast<uint32_t>(i - sum_lanes(equal_tests[k]));
    for (size_t t = i; t < n; ++t) {
      WordQuad expected;
      run_model(check, block.a[t], block.b[t], expected);
      if (!quads_equal(block.result[k][t], expected)) ++counts[k];
    }
  }
}

}  // namespace

BlockRoutines avx2_block_routines() { return {"avx2", fill_avx2, run_kernels_on_block, count_avx2}; }

}  // namespace tarvelo
