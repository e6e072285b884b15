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

__m256i jump_multipliers(int first_draw) {
  // Lanes 0..3 hold the first draw of lanes 0..3 of a quad, lanes 4..7 the second.
  auto m = [&](int k) { return static_cast<int>(kTestDrawJumps[first_draw + k].multiplier); };
  return _mm256_setr_epi32(m(0), m(2), m(4), m(6), m(1), m(3), m(5), m(7));
}

__m256i jump_increments(int first_draw) {
  auto c = [&](int k) { return static_cast<int>(kTestDrawJumps[first_draw + k].increment); };
  return _mm256_setr_epi32(c(0), c(2), c(4), c(6), c(1), c(3), c(5), c(7));
}

void fill_avx2(OperandGenerator& gen, WordQuad* a, WordQuad* b, size_t n) {
  const __m256i a_multipliers = jump_multipliers(0), a_increments = jump_increments(0);
  const __m256i b_multipliers = jump_multipliers(8), b_increments = jump_increments(8);
  const __m256i draw_bits = _mm256_set1_epi32(0x7FFF0000);
  // Per 128-bit half: the high words of the four lane sums, then zeros.
  const __m256i pick_high_words = _mm256_setr_epi8(2, 3, 6, 7, 10, 11, 14, 15, -1, -1, -1, -1, -1, -1,
                                                   -1, -1, 2, 3, 6, 7, 10, 11, 14, 15, -1, -1, -1, -1,
                                                   -1, -1, -1, -1);
  const LcgJump next_test = kTestDrawJumps[kDrawsPerTest - 1];
  uint32_t state = gen.state;
  for (size_t i = 0; i < n; ++i) {
    const __m256i s = _mm256_set1_epi32(static_cast<int>(state));
    // Each draw kept in place as bits 16..30, so adding two of them leaves
    // their 16-bit sum in the high word and drops the carry out of bit 31.
    __m256i a_draws = _mm256_and_si256(_mm256_add_epi32(_mm256_mullo_epi32(s, a_multipliers), a_increments), draw_bits);
    __m256i b_draws = _mm256_and_si256(_mm256_add_epi32(_mm256_mullo_epi32(s, b_multipliers), b_increments), draw_bits);
    __m256i first_draws = _mm256_permute2x128_si256(a_draws, b_draws, 0x20);
    __m256i second_draws = _mm256_permute2x128_si256(a_draws, b_draws, 0x31);
    __m256i lanes = _mm256_shuffle_epi8(_mm256_add_epi32(first_draws, second_draws), pick_high_words);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(&a[i]), _mm256_castsi256_si128(lanes));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(&b[i]), _mm256_extracti128_si256(lanes, 1));
    state = apply_jump(next_test, state);
  }
  gen.state = state;
}

// Low words of the 32-bit products of two tests each, packed back into
// four quads in test order.
__m256i pack_low_words(__m256i products_t0_t2, __m256i products_t1_t3) {
  const __m256i low_word = _mm256_set1_epi32(0xFFFF);
  return _mm256_packus_epi32(_mm256_and_si256(products_t0_t2, low_word),
                             _mm256_and_si256(products_t1_t3, low_word));
}

__m256i pack_high_words(__m256i products_t0_t2, __m256i products_t1_t3) {
  return _mm256_packus_epi32(_mm256_srli_epi32(products_t0_t2, 16), _mm256_srli_epi32(products_t1_t3, 16));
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
    // Test order 0, 2, 1, 3 so that widening each half and packing the
    // products again gives the words back in the order 0, 1, 2, 3.
    __m256i a = _mm256_permute4x64_epi64(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(&block.a[i])), 0xD8);
    __m256i b = _mm256_permute4x64_epi64(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(&block.b[i])), 0xD8);
    __m128i a_t0_t2 = _mm256_castsi256_si128(a), a_t1_t3 = _mm256_extracti128_si256(a, 1);
    __m128i b_t0_t2 = _mm256_castsi256_si128(b), b_t1_t3 = _mm256_extracti128_si256(b, 1);
    __m256i signed_t0_t2 = _mm256_mullo_epi32(_mm256_cvtepi16_epi32(a_t0_t2), _mm256_cvtepi16_epi32(b_t0_t2));
    __m256i signed_t1_t3 = _mm256_mullo_epi32(_mm256_cvtepi16_epi32(a_t1_t3), _mm256_cvtepi16_epi32(b_t1_t3));
    __m256i unsigned_t0_t2 = _mm256_mullo_epi32(_mm256_cvtepu16_epi32(a_t0_t2), _mm256_cvtepu16_epi32(b_t0_t2));
    __m256i unsigned_t1_t3 = _mm256_mullo_epi32(_mm256_cvtepu16_epi32(a_t1_t3), _mm256_cvtepu16_epi32(b_t1_t3));
    const __m256i expected[kCheckCount] = {pack_low_words(signed_t0_t2, signed_t1_t3),
                                           pack_high_words(signed_t0_t2, signed_t1_t3),
                                           pack_high_words(unsigned_t0_t2, unsigned_t1_t3)};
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

BlockRoutines avx2_block_routines() { return {"avx2", fill_avx2, count_avx2}; }

}  // namespace tarvelo
