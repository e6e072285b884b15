// The sweep's reference with AVX-512BW: running sums of 32 lane-steps at a
// time, in result order, so that each register compares with the results
// as they lie in memory:
// - the products' words (low, unsigned and signed high) as 16-bit words,
//   one zmm register each. A unit of 32 lane-steps adds the advance's low
//   word to the low words, and its high word, plus one where that addition
//   carried (the new low word below the advance's: a compare into a mask
//   register), to the high words;
// - the signed product (for a word between the halves), the pair sums and
//   the byte products' sum as 32-bit values (two, one and two registers), each moved on by one
//   addition per unit; the byte sum also by its jumps where a unit starts
//   on one. Their results are widened to 32 bits for the compare; the byte
//   sum is saturated by a minimum and a maximum.
// Each result is compared in full by one ternary-logic instruction. Built
// with -mavx512bw and called only when the processor has it; only
// additions, shifts, compares, blends and logic.
#include <immintrin.h>

#include <utility>

#include "checks/sweep/sweep.h"

namespace tarvelo {
namespace {

struct Words {
  __m512i low, high, high_signed;
};

// The 32-bit sums split into their words, lane-step by lane-step.
Words split(const uint32_t* unsigned_sums, const uint32_t* signed_sums) {
  alignas(64) uint16_t low[kLaneStepUnit], high[kLaneStepUnit], high_signed[kLaneStepUnit];
  for (int t = 0; t < kLaneStepUnit; ++t) {
    low[t] = static_cast<uint16_t>(unsigned_sums[t]);
    high[t] = static_cast<uint16_t>(unsigned_sums[t] >> 16);
    high_signed[t] = static_cast<uint16_t>(signed_sums[t] >> 16);
  }
  return {_mm512_load_si512(low), _mm512_load_si512(high), _mm512_load_si512(high_signed)};
}

// What a unit of 32 lane-steps adds to the words: the advance's low word
// (the same for both products), and each product's high word, also plus
// one (a carry).
struct WordAdvance {
  __m512i low, high, high_plus_one, high_signed, high_signed_plus_one;
};

WordAdvance word_advance_of(const SweepSums& sums) {
  const Words words = split(sums.unsigned_advance, sums.signed_advance);
  const __m512i one = _mm512_set1_epi16(1);
  return {words.low, words.high, _mm512_add_epi16(words.high, one), words.high_signed,
          _mm512_add_epi16(words.high_signed, one)};
}

// 32 values of 32 bits: two registers.
struct Wide {
  __m512i v[2];
};
Wide load_wide(const uint32_t* values) { return {{_mm512_load_si512(values), _mm512_load_si512(values + 16)}}; }
void add_wide(Wide& x, const Wide& y) {
  for (int h = 0; h < 2; ++h) x.v[h] = _mm512_add_epi32(x.v[h], y.v[h]);
}

// Everything the reference runs on, and what a unit adds to it.
struct State {
  Words words;
  WordAdvance word_advance;
  Wide signed_products, signed_advance;
  __m512i pairs, pair_advance;
  Wide bytes, byte_advance, bytes_at_half, bytes_at_wrap;
};

State state_of(const SweepSums& sums) {
  State s;
  s.words = split(sums.unsigned_products, sums.signed_products);
  s.word_advance = word_advance_of(sums);
  s.signed_products = load_wide(sums.signed_products);
  s.signed_advance = load_wide(sums.signed_advance);
  s.pairs = _mm512_load_si512(sums.pair_sums);
  s.pair_advance = _mm512_load_si512(sums.pair_advance);
  s.bytes = load_wide(sums.byte_sums);
  s.byte_advance = load_wide(sums.byte_advance);
  s.bytes_at_half = load_wide(sums.bytes_at_half);
  s.bytes_at_wrap = load_wide(sums.bytes_at_wrap);
  return s;
}

void step_words(Words& words, const WordAdvance& advance) {
  words.low = _mm512_add_epi16(words.low, advance.low);
  const __mmask32 carry = _mm512_cmplt_epu16_mask(words.low, advance.low);
  words.high = _mm512_add_epi16(words.high, _mm512_mask_blend_epi16(carry, advance.high, advance.high_plus_one));
  words.high_signed = _mm512_add_epi16(
      words.high_signed, _mm512_mask_blend_epi16(carry, advance.high_signed, advance.high_signed_plus_one));
}

// acc | (x ^ y), as one ternary-logic instruction.
__m512i or_of_difference(__m512i acc, __m512i x, __m512i y) {
  constexpr int kOrOfXor = 0xF6;
  return _mm512_ternarylogic_epi64(acc, x, y, kOrOfXor);
}

// Every 32-bit element: the zero-masked forms, whose plain ones GCC 12
// warns of (their undefined source operand).
constexpr __mmask16 kAll = 0xFFFF;

// The 16 results of lane-steps from `half` * 16 of the unit at `quad`,
// widened to 32 bits: zero- or sign-extended.
__m512i words_unsigned(const WordQuad* results, size_t quad, int half) {
  return _mm512_maskz_cvtepu16_epi32(kAll, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(results + quad + 4 * half)));
}
__m512i words_signed(const WordQuad* results, size_t quad, int half) {
  return _mm512_maskz_cvtepi16_epi32(kAll, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(results + quad + 4 * half)));
}

// acc | what the results of the unit at `quad` differ in from the expected
// values of lane shape kShape: each kind's expected value written once.
template <LaneShape kShape>
__m512i gather_difference(__m512i acc, const WordQuad* results, size_t quad, const State& s) {
  if constexpr (is_half_of_product(kShape)) {
    const __m512i expected = is_low_word(kShape)      ? s.words.low
                             : kShape.signed_factors ? s.words.high_signed
                                                     : s.words.high;
    return or_of_difference(acc, _mm512_loadu_si512(results + quad), expected);
  } else if constexpr (is_word_between_halves(kShape)) {
    const __m512i word = _mm512_set1_epi32(0xFFFF);
    const __m512i addend = _mm512_set1_epi32(static_cast<int>(rounding_addend(kShape)));
    for (int h = 0; h < 2; ++h) {
      __m512i product = s.signed_products.v[h];
      if constexpr (kShape.rounds) product = _mm512_add_epi32(product, addend);
      const __m512i expected = _mm512_and_si512(_mm512_maskz_srli_epi32(kAll, product, kShape.shift), word);
      acc = or_of_difference(acc, words_unsigned(results, quad, h), expected);
    }
    return acc;
  } else if constexpr (kShape.kind == LaneKind::word_pair_sum) {
    return or_of_difference(acc, _mm512_loadu_si512(results + quad), s.pairs);
  } else if constexpr (!is_swept_kind(kShape.kind)) {
    return acc;  // never swept: no mix of the sweep holds such a check
  } else {
    static_assert(kShape.kind == LaneKind::byte_pair_saturated_sum, "every lane kind needs its screen");
    const __m512i lowest = _mm512_set1_epi32(-32768), highest = _mm512_set1_epi32(32767);
    for (int h = 0; h < 2; ++h) {
      const __m512i expected = _mm512_maskz_min_epi32(kAll, _mm512_maskz_max_epi32(kAll, s.bytes.v[h], lowest), highest);
      acc = or_of_difference(acc, words_signed(results, quad, h), expected);
    }
    return acc;
  }
}

template <CheckFlags kMix, size_t... K>
void gather_all(const CheckFlags& use, __m512i* differs, const SweepChunk& chunk, size_t quad, const State& s, std::index_sequence<K...>) {
  ((kMix[K] && use[K]
        ? (void)(differs[K] = gather_difference<lane_shape(kAllChecks[K])>(differs[K], chunk.results[K], quad, s))
        : void()),
   ...);
}

// The chunk's loop for the checks of kMix, each gathering its differences
// apart; of those, only the ones `use` allows are compared (the results of
// the others are never looked at) and only their sums move on: tests of
// flags that stay the same all through the chunk.
template <CheckFlags kMix>
bool chunk_agrees(const SweepChunk& chunk, const CheckFlags& use, const SweepSums& sums) {
  constexpr bool kWords = mix_has_kind(kMix, is_half_of_product), kSigned = mix_has_kind(kMix, is_word_between_halves);
  constexpr bool kPairs = mix_has_kind(kMix, is_pair_sum), kBytes = mix_has_kind(kMix, is_byte_sum);
  const bool words = kWords && mix_has_kind(use, is_half_of_product);
  const bool signed_products = kSigned && mix_has_kind(use, is_word_between_halves);
  const bool pairs = kPairs && mix_has_kind(use, is_pair_sum), bytes = kBytes && mix_has_kind(use, is_byte_sum);
  State s = state_of(sums);
  const int lanes = lanes_of(chunk.width);
  const uint32_t steps_per_unit = static_cast<uint32_t>(kLaneStepUnit / lanes);
  const size_t units = (chunk.steps << lane_shift(chunk.width)) / kLaneStepUnit;
  __m512i differs[kCheckCount];
  for (__m512i& d : differs) d = _mm512_setzero_si512();
  for (size_t unit = 0; unit < units; ++unit) {
    if (bytes) {
      const uint32_t b = chunk.first_b + static_cast<uint32_t>(unit) * steps_per_unit;
      if (unit != 0 && b % 128 == 0) {
        // A unit on a jump of the byte products.
        const Wide& jump = (b & 0xFF) == 0x80 ? s.bytes_at_half : s.bytes_at_wrap;
        add_wide(s.bytes, jump);
      }
    }
    gather_all<kMix>(use, differs, chunk, unit * 8, s, std::make_index_sequence<kCheckCount>{});  // 32 lane-steps are 8 quads
    if (words) step_words(s.words, s.word_advance);
    if (signed_products) add_wide(s.signed_products, s.signed_advance);
    if (pairs) s.pairs = _mm512_add_epi32(s.pairs, s.pair_advance);
    if (bytes) add_wide(s.bytes, s.byte_advance);
  }
  __m512i any = _mm512_setzero_si512();
  for (int k = 0; k < kCheckCount; ++k) {
    if (kMix[k] && use[k]) any = _mm512_or_si512(any, differs[k]);
  }
  return _mm512_test_epi64_mask(any, any) == 0;
}

}  // namespace

bool sweep_chunk_agrees_avx512(const SweepChunk& chunk, const Availability& availability, const SweepSums& sums) {
  CheckFlags use{};
  for (CheckKind check : kAllChecks) use[index_of(check)] = availability.has(check);
  // The classic run's loop, and one for any other mix.
  if (availability.is_classic_mix()) return chunk_agrees<classic_checks()>(chunk, use, sums);
  return chunk_agrees<word_checks()>(chunk, use, sums);
}

void fill_sweep_b_avx512(int width, uint16_t first_b, size_t steps, WordQuad* b) {
  const int lanes = lanes_of(width);
  alignas(64) uint16_t start[32];
  for (int t = 0; t < 32; ++t) start[t] = static_cast<uint16_t>(first_b + t / lanes);
  __m512i words = _mm512_load_si512(start);
  const __m512i step = _mm512_set1_epi16(static_cast<short>(32 / lanes));
  const size_t vectors = (steps << lane_shift(width)) / 32;
  for (size_t v = 0; v < vectors; ++v) {
    _mm512_storeu_si512(b + 8 * v, words);
    words = _mm512_add_epi16(words, step);
  }
}

}  // namespace tarvelo
