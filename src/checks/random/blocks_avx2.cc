// AVX2 operand generation and models. Built with -mavx2 and reached only
// through avx2_block_routines() after the processor was found to support it;
// the file defines no objects with constructors, so none of its code runs
// before that check.
//
// The models multiply in 32-bit lanes (VPMULLD) and take the low or high
// word of the exact product, or round, add or saturate the products for the
// other three 16-bit multiplies: they never use the 16-bit multiplies under
// test or their relatives, MMX registers or the x87 unit.
#include <immintrin.h>

#include <utility>

#include "checks/random/block_screens.h"
#include "checks/random/blocks.h"
#include "checks/random/draw_tables.h"

namespace tarvelo {
namespace {

// A 32-bit multiply of each element, its operands hidden from the
// optimiser: it would otherwise see sign-extended or zero-extended words
// and multiply them with the very instructions under test (clang makes
// VPMADDWD of such products).
inline __m256i multiply_32(__m256i x, __m256i y) {
  asm("" : "+v"(x), "+v"(y));
  return _mm256_mullo_epi32(x, y);
}

// The jumps of a test's draws, arranged so that one register holds the
// first draw of each lane (A's lanes 0..3, then B's) and the other the
// second: their sum needs no permute across the register's halves.
__m256i jump_multipliers(int second) {
  auto m = [&](int k) { return static_cast<int>(kTestDrawJumps[2 * k + second].multiplier); };
  return _mm256_setr_epi32(m(0), m(1), m(2), m(3), m(4), m(5), m(6), m(7));
}

__m256i jump_increments(int second, uint32_t increment) {
  auto c = [&](int k) {
    return static_cast<int>(with_increment(kTestDrawJumps[2 * k + second], increment).increment);
  };
  return _mm256_setr_epi32(c(0), c(1), c(2), c(3), c(4), c(5), c(6), c(7));
}

// A test's draws as generator states: `first` holds the state after the
// first draw of each lane (A's lanes 0..3, then B's), `second` after the
// second one.
struct TestDraws {
  __m256i first, second;
};

TestDraws draws_from(uint32_t state, uint32_t increment) {
  const __m256i s = _mm256_set1_epi32(static_cast<int>(state));
  return {_mm256_add_epi32(multiply_32(s, jump_multipliers(0)), jump_increments(0, increment)),
          _mm256_add_epi32(multiply_32(s, jump_multipliers(1)), jump_increments(1, increment))};
}

// Every draw of a test moved on by the same jump: to the test `jump` draws
// later.
TestDraws advance(const TestDraws& draws, __m256i multiplier, __m256i increment) {
  return {_mm256_add_epi32(multiply_32(draws.first, multiplier), increment),
          _mm256_add_epi32(multiply_32(draws.second, multiplier), increment)};
}

// Each draw kept in place as bits 16..30, so adding the two of a lane leaves
// their 16-bit sum in the high word and drops the carry out of bit 31; that
// word shifted down.
__m256i lane_sums(const TestDraws& draws) {
  const __m256i draw_bits = _mm256_set1_epi32(0x7FFF0000);
  return _mm256_srli_epi32(
      _mm256_add_epi32(_mm256_and_si256(draws.first, draw_bits), _mm256_and_si256(draws.second, draw_bits)), 16);
}

// Two tests' lanes in memory order, per 128-bit half: the A lanes of both,
// then their B lanes.
void store_two_tests(const TestDraws& first, const TestDraws& second, WordQuad* a, WordQuad* b) {
  const __m256i lanes = _mm256_packus_epi32(lane_sums(first), lane_sums(second));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(a), _mm256_castsi256_si128(lanes));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(b), _mm256_extracti128_si256(lanes, 1));
}

void fill_avx2(OperandGenerator& gen, WordQuad* a, WordQuad* b, size_t n) {
  // Four tests at a time, each with its own draws that jump four tests
  // ahead every time: four chains of dependences (a 32-bit multiply takes
  // ten cycles on some processors), and no generator state to broadcast per
  // test.
  constexpr int kChains = 4;
  constexpr LcgJump kChainUnitJump = lcg_jump(kChains * kDrawsPerTest, 1);
  const LcgJump chain_jump = with_increment(kChainUnitJump, gen.increment);
  const __m256i multiplier = _mm256_set1_epi32(static_cast<int>(chain_jump.multiplier));
  const __m256i increment = _mm256_set1_epi32(static_cast<int>(chain_jump.increment));
  const LcgJump one_test = with_increment(kTestDrawJumps[kDrawsPerTest - 1], gen.increment);
  TestDraws chains[kChains];
  uint32_t state = gen.state;
  for (TestDraws& chain : chains) {
    chain = draws_from(state, gen.increment);
    state = apply_jump(one_test, state);
  }
  size_t i = 0;
  for (; i + kChains <= n; i += kChains) {
    store_two_tests(chains[0], chains[1], &a[i], &b[i]);
    store_two_tests(chains[2], chains[3], &a[i + 2], &b[i + 2]);
    for (TestDraws& chain : chains) chain = advance(chain, multiplier, increment);
  }
  // The last tests, chain by chain.
  if (i + 2 <= n) {
    store_two_tests(chains[0], chains[1], &a[i], &b[i]);
    chains[0] = chains[2];
    i += 2;
  }
  if (i < n) {
    const __m256i lanes = _mm256_packus_epi32(lane_sums(chains[0]), _mm256_setzero_si256());
    _mm_storel_epi64(reinterpret_cast<__m128i*>(&a[i]), _mm256_castsi256_si128(lanes));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(&b[i]), _mm256_extracti128_si256(lanes, 1));
  }
  gen.state = apply_jump(lcg_jump(static_cast<uint64_t>(n) * kDrawsPerTest, gen.increment), gen.state);
}

uint64_t sum_lanes(__m256i v) {
  alignas(32) uint64_t lanes[4];
  _mm256_store_si256(reinterpret_cast<__m256i*>(lanes), v);
  return lanes[0] + lanes[1] + lanes[2] + lanes[3];
}

// The expected results, per lane kind: operands widened in place within
// each 32-bit element, by shifts and masks (no permutes), products by
// VPMULLD (exact for 16- and 8-bit factors), the rest shifts, adds, min/max
// and blends.

// The products of the even words (low halves) and of the odd words (high
// halves) of each 32-bit element, of the words read as signed or unsigned.
struct WordProducts {
  __m256i even, odd;
};

template <bool kSigned>
WordProducts word_products(__m256i a, __m256i b) {
  if constexpr (kSigned) {
    return {multiply_32(_mm256_srai_epi32(_mm256_slli_epi32(a, 16), 16), _mm256_srai_epi32(_mm256_slli_epi32(b, 16), 16)),
            multiply_32(_mm256_srai_epi32(a, 16), _mm256_srai_epi32(b, 16))};
  } else {
    const __m256i low_halves = _mm256_set1_epi32(0xFFFF);
    return {multiply_32(_mm256_and_si256(a, low_halves), _mm256_and_si256(b, low_halves)),
            multiply_32(_mm256_srli_epi32(a, 16), _mm256_srli_epi32(b, 16))};
  }
}

// A word of each product: the products plus the rounding addend, the even
// ones shifted down to their low halves and the odd ones up to their high
// halves (the bits above a word are blended away), back in word order
// (blend mask 0xAA: the odd words from the odd products).
template <LaneShape kShape>
__m256i expected_product_words(__m256i a, __m256i b) {
  WordProducts products = word_products<kShape.signed_factors>(a, b);
  if constexpr (kShape.rounds) {
    const __m256i addend = _mm256_set1_epi32(static_cast<int>(rounding_addend(kShape)));
    products = {_mm256_add_epi32(products.even, addend), _mm256_add_epi32(products.odd, addend)};
  }
  __m256i even = products.even, odd = products.odd;
  if constexpr (kShape.shift != 0) even = _mm256_srli_epi32(even, kShape.shift);
  if constexpr (kShape.shift != 16) odd = _mm256_slli_epi32(odd, 16 - kShape.shift);
  return _mm256_blend_epi16(even, odd, 0xAA);
}

// PMADDWD: the two products of each 32-bit element added, modulo 2^32.
__m256i expected_word_pair_sums(__m256i a, __m256i b) {
  const WordProducts products = word_products<true>(a, b);
  return _mm256_add_epi32(products.even, products.odd);
}

// Byte `k` (0 = lowest) of each 32-bit element, unsigned or sign-extended.
template <int k>
__m256i unsigned_byte(__m256i x) {
  return _mm256_and_si256(_mm256_srli_epi32(x, 8 * k), _mm256_set1_epi32(0xFF));
}
template <int k>
__m256i signed_byte(__m256i x) {
  return _mm256_srai_epi32(_mm256_slli_epi32(x, 24 - 8 * k), 24);
}

// PMADDUBSW: per word the sum of its two byte products (A's bytes unsigned,
// B's signed), each element's low and high word apart, clamped to a signed
// word and blended back into word order.
__m256i expected_byte_pair_saturated_sums(__m256i a, __m256i b) {
  const __m256i low_word_sums = _mm256_add_epi32(multiply_32(unsigned_byte<0>(a), signed_byte<0>(b)),
                                                 multiply_32(unsigned_byte<1>(a), signed_byte<1>(b)));
  const __m256i high_word_sums = _mm256_add_epi32(multiply_32(unsigned_byte<2>(a), signed_byte<2>(b)),
                                                  multiply_32(unsigned_byte<3>(a), signed_byte<3>(b)));
  const __m256i largest = _mm256_set1_epi32(0x7FFF), smallest = _mm256_set1_epi32(-0x8000);
  auto clamped = [&](__m256i sums) { return _mm256_min_epi32(_mm256_max_epi32(sums, smallest), largest); };
  return _mm256_blend_epi16(clamped(low_word_sums), _mm256_slli_epi32(clamped(high_word_sums), 16), 0xAA);
}

// The expected result of a check of lane shape kShape on four quads.
template <LaneShape kShape>
inline __m256i expected_lanes(__m256i a, __m256i b) {
  if constexpr (kShape.kind == LaneKind::product_word) {
    return expected_product_words<kShape>(a, b);
  } else if constexpr (kShape.kind == LaneKind::word_pair_sum) {
    return expected_word_pair_sums(a, b);
  } else if constexpr (!has_vector_screen(kShape.kind)) {
    // The wide checks are in no mix of these screens: theirs is their
    // own (blocks_wide_*.cc), each check on its own.
    return a;
  } else {
    static_assert(kShape.kind == LaneKind::byte_pair_saturated_sum, "every lane kind needs its vector form");
    return expected_byte_pair_saturated_sums(a, b);
  }
}

inline __m256i load_quads(const WordQuad* quads) { return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(quads)); }

// Screens the block's tests `lanes` at a time for the checks of kMix (and,
// with kMasked, only those `use` allows), adding to equal[k] the tests that
// agree on check k; returns how many tests were screened. Each check's
// expected value is known when compiled, so the classic mix and the mix of
// every check run without a test per check.
template <CheckFlags kMix, bool kMasked, size_t... K>
size_t screen_tests(const TestBlock& block, size_t n, const CheckFlags& use, uint64_t equal[kCheckCount],
                    std::index_sequence<K...>) {
  // An equal test compares as -1: subtracting counts it, in each 64-bit
  // element, summed once at the end.
  __m256i equal_tests[kCheckCount];
  for (__m256i& tests : equal_tests) tests = _mm256_setzero_si256();
  size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    const __m256i a = load_quads(&block.a[i]);
    const __m256i b = load_quads(&block.b[i]);
    ((kMix[K] && (!kMasked || use[K])
          ? (void)(equal_tests[K] = _mm256_sub_epi64(
                       equal_tests[K],
                       _mm256_cmpeq_epi64(load_quads(&block.result[K][i]), expected_lanes<kCheckTable[K].lane>(a, b))))
          : void()),
     ...);
  }
  for (int k = 0; k < kCheckCount; ++k) equal[k] = sum_lanes(equal_tests[k]);
  return i;
}

// The screens above for count_by_mix.
struct Screens {
  template <CheckFlags kMix, bool kMasked>
  static size_t run(const TestBlock& block, size_t n, const CheckFlags& use, uint64_t equal[kCheckCount]) {
    return screen_tests<kMix, kMasked>(block, n, use, equal, std::make_index_sequence<kCheckCount>{});
  }
};

void count_avx2(const TestBlock& block, size_t n, const Availability& availability, MismatchCounts counts) {
  count_by_mix<Screens>(block, n, availability, counts, avx2_count_wide);
}

// One of the expected values above on `quads` quads, four at a time.
template <__m256i (*expected_of)(__m256i, __m256i)>
void expected_quads(const WordQuad* a, const WordQuad* b, WordQuad* expected, size_t quads) {
  for (size_t i = 0; i + 4 <= quads; i += 4) {
    const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(&a[i]));
    const __m256i y = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(&b[i]));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(&expected[i]), expected_of(x, y));
  }
}

// The screens' expected value of `check`, as count_avx2 computes it.
template <size_t... K>
void expected_of_check(CheckKind check, const WordQuad* a, const WordQuad* b, WordQuad* expected, size_t quads,
                       std::index_sequence<K...>) {
  ((static_cast<size_t>(index_of(check)) == K
        ? expected_quads<expected_lanes<kCheckTable[K].lane>>(a, b, expected, quads)
        : void()),
   ...);
}

}  // namespace

BlockRoutines avx2_block_routines() { return {"avx2", fill_avx2, count_avx2}; }

void avx2_expected(CheckKind check, const WordQuad* a, const WordQuad* b, WordQuad* expected, size_t quads) {
  expected_of_check(check, a, b, expected, quads, std::make_index_sequence<kCheckCount>{});
}

}  // namespace tarvelo
