// AVX-512 operand generation and models: the AVX2 routines' method on zmm
// registers, two tests to a register. Built with -mavx512f -mavx512bw and
// reached only through avx512_block_routines() after the processor was
// found to support AVX-512BW; the file defines no objects with
// constructors, so none of its code runs before that check.
//
// The models multiply in 32-bit lanes (VPMULLD) and take the low or high
// word of the exact product, or round, add or saturate the products for the
// other three 16-bit multiplies: they never use the 16-bit multiplies under
// test or their relatives, MMX registers or the x87 unit.
#include <immintrin.h>

#include <utility>

#include "checks/catalogue/cpu_features.h"
#include "checks/random/block_screens.h"
#include "checks/random/blocks.h"
#include "checks/random/draw_tables.h"

namespace tarvelo {
namespace {

// A 32-bit multiply of each element, its operands hidden from the
// optimiser: it would otherwise see sign-extended or zero-extended words
// and multiply them with the very instructions under test (clang makes
// VPMADDWD of such products).
inline __m512i multiply_32(__m512i x, __m512i y) {
  asm("" : "+v"(x), "+v"(y));
  return _mm512_mullo_epi32(x, y);
}

// Shifts of each 32-bit element by 16, in the compiler's vector arithmetic
// (the same instructions; GCC's shift intrinsics for zmm warn of an
// uninitialized value they never read).
using Unsigned32s = uint32_t __attribute__((vector_size(64)));
using Signed32s = int32_t __attribute__((vector_size(64)));
__m512i high_halves_down(__m512i x) { return reinterpret_cast<__m512i>(reinterpret_cast<Unsigned32s>(x) >> 16); }
__m512i low_halves_up(__m512i x) { return reinterpret_cast<__m512i>(reinterpret_cast<Unsigned32s>(x) << 16); }
__m512i signed_high_halves_down(__m512i x) {
  return reinterpret_cast<__m512i>(reinterpret_cast<Signed32s>(x) >> 16);
}

// The jumps of a test's draws for two tests in one register: each 256-bit
// half holds the first (or second) draw of every lane of one test, A's
// lanes 0..3 then B's, as the AVX2 routines hold them.
__m512i jump_multipliers(int second) {
  auto m = [&](int k) { return static_cast<int>(kTestDrawJumps[2 * k + second].multiplier); };
  return _mm512_setr_epi32(m(0), m(1), m(2), m(3), m(4), m(5), m(6), m(7), m(0), m(1), m(2), m(3), m(4), m(5),
                           m(6), m(7));
}

__m512i jump_increments(int second, uint32_t increment) {
  auto c = [&](int k) {
    return static_cast<int>(with_increment(kTestDrawJumps[2 * k + second], increment).increment);
  };
  return _mm512_setr_epi32(c(0), c(1), c(2), c(3), c(4), c(5), c(6), c(7), c(0), c(1), c(2), c(3), c(4), c(5),
                           c(6), c(7));
}

// The draws of two tests as generator states: `first` after the first draw
// of each lane, `second` after the second; the low half is one test, the
// high half the other.
struct PairDraws {
  __m512i first, second;
};

PairDraws draws_from(uint32_t low_test_state, uint32_t high_test_state, uint32_t increment) {
  const int low = static_cast<int>(low_test_state), high = static_cast<int>(high_test_state);
  const __m512i s = _mm512_setr_epi32(low, low, low, low, low, low, low, low, high, high, high, high, high, high,
                                      high, high);
  return {_mm512_add_epi32(multiply_32(s, jump_multipliers(0)), jump_increments(0, increment)),
          _mm512_add_epi32(multiply_32(s, jump_multipliers(1)), jump_increments(1, increment))};
}

PairDraws advance(const PairDraws& draws, __m512i multiplier, __m512i increment) {
  return {_mm512_add_epi32(multiply_32(draws.first, multiplier), increment),
          _mm512_add_epi32(multiply_32(draws.second, multiplier), increment)};
}

// Each draw kept in place as bits 16..30, so adding the two of a lane leaves
// their 16-bit sum in the high word and drops the carry out of bit 31; that
// word shifted down.
__m512i lane_sums(const PairDraws& draws) {
  const __m512i draw_bits = _mm512_set1_epi32(0x7FFF0000);
  return high_halves_down(
      _mm512_add_epi32(_mm512_and_si512(draws.first, draw_bits), _mm512_and_si512(draws.second, draw_bits)));
}

// Four tests' lanes from two pairs, `even` holding tests 0 and 2, `odd`
// tests 1 and 3: packed, each 128-bit lane holds the A (or B) quads of two
// consecutive tests; one permute puts the four A quads, then the four B
// quads, in the order they lie in memory.
void store_four_tests(const PairDraws& even, const PairDraws& odd, WordQuad* a, WordQuad* b) {
  const __m512i packed = _mm512_packus_epi32(lane_sums(even), lane_sums(odd));
  // (The zero-masking forms with every element kept: GCC's plain ones warn
  // of an uninitialized value they never read.)
  const __m512i in_order = _mm512_maskz_permutexvar_epi64(0xFF, _mm512_setr_epi64(0, 1, 4, 5, 2, 3, 6, 7), packed);
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(a), _mm512_maskz_extracti64x4_epi64(0xF, in_order, 0));
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(b), _mm512_maskz_extracti64x4_epi64(0xF, in_order, 1));
}

void fill_avx512(OperandGenerator& gen, WordQuad* a, WordQuad* b, size_t n) {
  // Eight tests at a time in four registers of pairs, each pair jumping
  // eight tests ahead every time: four chains of dependences (a 32-bit
  // multiply takes ten cycles on some processors).
  constexpr int kTestsPerRound = 8;
  constexpr LcgJump kRoundUnitJump = lcg_jump(kTestsPerRound * kDrawsPerTest, 1);
  const LcgJump round_jump = with_increment(kRoundUnitJump, gen.increment);
  const __m512i multiplier = _mm512_set1_epi32(static_cast<int>(round_jump.multiplier));
  const __m512i increment = _mm512_set1_epi32(static_cast<int>(round_jump.increment));
  const LcgJump one_test = with_increment(kTestDrawJumps[kDrawsPerTest - 1], gen.increment);
  const uint32_t c = gen.increment;
  uint32_t states[kTestsPerRound];
  states[0] = gen.state;
  for (int t = 1; t < kTestsPerRound; ++t) states[t] = apply_jump(one_test, states[t - 1]);
  // Pairs (0, 2), (1, 3), (4, 6), (5, 7) of each round's tests.
  PairDraws pairs[4] = {draws_from(states[0], states[2], c), draws_from(states[1], states[3], c),
                        draws_from(states[4], states[6], c), draws_from(states[5], states[7], c)};
  size_t i = 0;
  for (; i + kTestsPerRound <= n; i += kTestsPerRound) {
    store_four_tests(pairs[0], pairs[1], &a[i], &b[i]);
    store_four_tests(pairs[2], pairs[3], &a[i + 4], &b[i + 4]);
    for (PairDraws& pair : pairs) pair = advance(pair, multiplier, increment);
  }
  // The last tests, one after the other from where the rounds ended.
  OperandGenerator rest{apply_jump(lcg_jump(static_cast<uint64_t>(i) * kDrawsPerTest, gen.increment), gen.state),
                        gen.increment};
  portable_block_routines().fill_operands(rest, &a[i], &b[i], n - i);
  gen.state = rest.state;
}

// The expected results, per lane kind, as in the AVX2 routines: operands
// widened in place within each 32-bit element (no permutes), products by
// VPMULLD (exact for 16- and 8-bit factors), the rest shifts, adds, min/max
// and blends.

template <int bits>
__m512i shifted_up(__m512i x) {
  return reinterpret_cast<__m512i>(reinterpret_cast<Unsigned32s>(x) << bits);
}
template <int bits>
__m512i shifted_down(__m512i x) {
  return reinterpret_cast<__m512i>(reinterpret_cast<Unsigned32s>(x) >> bits);
}
template <int bits>
__m512i signed_shifted_down(__m512i x) {
  return reinterpret_cast<__m512i>(reinterpret_cast<Signed32s>(x) >> bits);
}

// The products of the even words (low halves) and of the odd words (high
// halves) of each 32-bit element, of the words read as signed or unsigned.
struct WordProducts {
  __m512i even, odd;
};

template <bool kSigned>
WordProducts word_products(__m512i a, __m512i b) {
  if constexpr (kSigned) {
    return {multiply_32(signed_high_halves_down(low_halves_up(a)), signed_high_halves_down(low_halves_up(b))),
            multiply_32(signed_high_halves_down(a), signed_high_halves_down(b))};
  } else {
    const __m512i low_halves = _mm512_set1_epi32(0xFFFF);
    return {multiply_32(_mm512_and_si512(a, low_halves), _mm512_and_si512(b, low_halves)),
            multiply_32(high_halves_down(a), high_halves_down(b))};
  }
}

// The odd words of a register, the high halves of its 32-bit elements.
constexpr __mmask32 kHighHalfWords = 0xAAAAAAAA;

// A word of each product: the products plus the rounding addend, the even
// ones shifted down to their low halves and the odd ones up to their high
// halves, back in word order (the odd words from the odd products).
template <LaneShape kShape>
__m512i expected_product_words(__m512i a, __m512i b) {
  WordProducts products = word_products<kShape.signed_factors>(a, b);
  if constexpr (kShape.rounds) {
    const __m512i addend = _mm512_set1_epi32(static_cast<int>(rounding_addend(kShape)));
    products = {_mm512_add_epi32(products.even, addend), _mm512_add_epi32(products.odd, addend)};
  }
  __m512i even = products.even, odd = products.odd;
  if constexpr (kShape.shift != 0) even = shifted_down<kShape.shift>(even);
  if constexpr (kShape.shift != 16) odd = shifted_up<16 - kShape.shift>(odd);
  return _mm512_mask_blend_epi16(kHighHalfWords, even, odd);
}

// PMADDWD: the two products of each 32-bit element added, modulo 2^32.
__m512i expected_word_pair_sums(__m512i a, __m512i b) {
  const WordProducts products = word_products<true>(a, b);
  return _mm512_add_epi32(products.even, products.odd);
}

// Byte `k` (0 = lowest) of each 32-bit element, unsigned or sign-extended.
template <int k>
__m512i unsigned_byte(__m512i x) {
  return _mm512_and_si512(shifted_down<8 * k>(x), _mm512_set1_epi32(0xFF));
}
template <int k>
__m512i signed_byte(__m512i x) {
  return signed_shifted_down<24>(shifted_up<24 - 8 * k>(x));
}

// PMADDUBSW: per word the sum of its two byte products (A's bytes unsigned,
// B's signed), each element's low and high word apart, clamped to a signed
// word and blended back into word order.
__m512i expected_byte_pair_saturated_sums(__m512i a, __m512i b) {
  const __m512i low_word_sums = _mm512_add_epi32(multiply_32(unsigned_byte<0>(a), signed_byte<0>(b)),
                                                 multiply_32(unsigned_byte<1>(a), signed_byte<1>(b)));
  const __m512i high_word_sums = _mm512_add_epi32(multiply_32(unsigned_byte<2>(a), signed_byte<2>(b)),
                                                  multiply_32(unsigned_byte<3>(a), signed_byte<3>(b)));
  const __m512i largest = _mm512_set1_epi32(0x7FFF), smallest = _mm512_set1_epi32(-0x8000);
  // (The zero-masking forms with every element kept, as above.)
  auto clamped = [&](__m512i sums) {
    return _mm512_maskz_min_epi32(0xFFFF, _mm512_maskz_max_epi32(0xFFFF, sums, smallest), largest);
  };
  return _mm512_mask_blend_epi16(kHighHalfWords, clamped(low_word_sums), shifted_up<16>(clamped(high_word_sums)));
}

// The expected result of a check of lane shape kShape on eight quads.
template <LaneShape kShape>
inline __m512i expected_lanes(__m512i a, __m512i b) {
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

inline uint64_t equal_quads(__m512i got, __m512i expected) {
  return static_cast<uint64_t>(__builtin_popcount(_mm512_cmpeq_epi64_mask(got, expected)));
}

// Screens the block's tests `lanes` at a time for the checks of kMix (and,
// with kMasked, only those `use` allows), adding to equal[k] the tests that
// agree on check k; returns how many tests were screened. Each check's
// expected value is known when compiled, so the classic mix and the mix of
// every check run without a test per check.
template <CheckFlags kMix, bool kMasked, size_t... K>
size_t screen_tests(const TestBlock& block, size_t n, const CheckFlags& use, uint64_t equal[kCheckCount],
                    std::index_sequence<K...>) {
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const __m512i a = _mm512_loadu_si512(&block.a[i]);
    const __m512i b = _mm512_loadu_si512(&block.b[i]);
    ((kMix[K] && (!kMasked || use[K])
          ? (void)(equal[K] += equal_quads(_mm512_loadu_si512(&block.result[K][i]), expected_lanes<kCheckTable[K].lane>(a, b)))
          : void()),
     ...);
  }
  return i;
}

// The screens above for count_by_mix.
struct Screens {
  template <CheckFlags kMix, bool kMasked>
  static size_t run(const TestBlock& block, size_t n, const CheckFlags& use, uint64_t equal[kCheckCount]) {
    return screen_tests<kMix, kMasked>(block, n, use, equal, std::make_index_sequence<kCheckCount>{});
  }
};

void count_avx512(const TestBlock& block, size_t n, const Availability& availability, MismatchCounts counts) {
  count_by_mix<Screens>(block, n, availability, counts);
}
// With AVX-512DQ, the wide checks' screen too.
void count_avx512_dq(const TestBlock& block, size_t n, const Availability& availability, MismatchCounts counts) {
  count_by_mix<Screens>(block, n, availability, counts, avx512dq_count_wide);
}

// One of the expected values above on `quads` quads, eight at a time.
template <__m512i (*expected_of)(__m512i, __m512i)>
void expected_quads(const WordQuad* a, const WordQuad* b, WordQuad* expected, size_t quads) {
  for (size_t i = 0; i + 8 <= quads; i += 8) {
    _mm512_storeu_si512(&expected[i], expected_of(_mm512_loadu_si512(&a[i]), _mm512_loadu_si512(&b[i])));
  }
}

// The screens' expected value of `check`, as count_avx512 computes it.
template <size_t... K>
void expected_of_check(CheckKind check, const WordQuad* a, const WordQuad* b, WordQuad* expected, size_t quads,
                       std::index_sequence<K...>) {
  ((static_cast<size_t>(index_of(check)) == K
        ? expected_quads<expected_lanes<kCheckTable[K].lane>>(a, b, expected, quads)
        : void()),
   ...);
}

}  // namespace

BlockRoutines avx512_block_routines() {
  return {"avx512", fill_avx512, detect_cpu_features().avx512dq ? count_avx512_dq : count_avx512};
}

void avx512_expected(CheckKind check, const WordQuad* a, const WordQuad* b, WordQuad* expected, size_t quads) {
  expected_of_check(check, a, b, expected, quads, std::make_index_sequence<kCheckCount>{});
}

}  // namespace tarvelo
