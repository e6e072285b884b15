// The sweep's reference with AVX2: running sums of 32 lane-steps at a time,
// in result order, so that each register compares with the results as they
// lie in memory:
// - the products' words (the low word, and the unsigned and signed high
//   words) as 16-bit words, two ymm registers of 16 lane-steps each. Each
//   unit of 32 lane-steps adds the advance's low word to the low words, and
//   its high word plus the carry out of that addition (the new low word
//   below the advance's, compared with both sides offset by 0x8000 since
//   AVX2 compares words only as signed numbers) to the high words;
// - the signed product (for a word between the halves), the pair sums and
//   the byte products' sum as 32-bit values (four, two and four registers), each moved on by one
//   addition per unit; the byte sum also by its jumps where a unit starts
//   on one. Their results are widened to 32 bits for the compare; the byte
//   sum is saturated by a minimum and a maximum.
// Built with -mavx2 and called only when the processor has it; only
// additions, shifts, compares and logic.
#include <immintrin.h>

#include <utility>

#include "checks/sweep/sweep.h"

namespace tarvelo {
namespace {

constexpr int kVectors = kLaneStepUnit / 16;  // of words
constexpr int kWideVectors = kLaneStepUnit / 8;  // of 32-bit values
constexpr int kPairVectors = kPairStepUnit / 8;

struct Words {
  __m256i low[kVectors], high[kVectors], high_signed[kVectors];
};

// The 32-bit sums split into their words, lane-step by lane-step.
Words split(const uint32_t* unsigned_sums, const uint32_t* signed_sums) {
  alignas(32) uint16_t low[kLaneStepUnit], high[kLaneStepUnit], high_signed[kLaneStepUnit];
  for (int t = 0; t < kLaneStepUnit; ++t) {
    low[t] = static_cast<uint16_t>(unsigned_sums[t]);
    high[t] = static_cast<uint16_t>(unsigned_sums[t] >> 16);
    high_signed[t] = static_cast<uint16_t>(signed_sums[t] >> 16);
  }
  Words words;
  for (int v = 0; v < kVectors; ++v) {
    words.low[v] = _mm256_load_si256(reinterpret_cast<const __m256i*>(low + 16 * v));
    words.high[v] = _mm256_load_si256(reinterpret_cast<const __m256i*>(high + 16 * v));
    words.high_signed[v] = _mm256_load_si256(reinterpret_cast<const __m256i*>(high_signed + 16 * v));
  }
  return words;
}

// What a unit of 32 lane-steps adds to the words: the advance's low word
// (the same for both products), its offset copy for the carry, and each
// product's high word.
struct WordAdvance {
  __m256i low[kVectors], low_biased[kVectors], high[kVectors], high_signed[kVectors];
};

WordAdvance word_advance_of(const SweepSums& sums) {
  const __m256i bias = _mm256_set1_epi16(static_cast<short>(0x8000));
  Words words = split(sums.unsigned_advance, sums.signed_advance);
  WordAdvance advance;
  for (int v = 0; v < kVectors; ++v) {
    advance.low[v] = words.low[v];
    advance.low_biased[v] = _mm256_xor_si256(words.low[v], bias);
    advance.high[v] = words.high[v];
    advance.high_signed[v] = words.high_signed[v];
  }
  return advance;
}

void step_words(Words& words, const WordAdvance& advance) {
  const __m256i bias = _mm256_set1_epi16(static_cast<short>(0x8000));
  for (int v = 0; v < kVectors; ++v) {
    words.low[v] = _mm256_add_epi16(words.low[v], advance.low[v]);
    const __m256i carry = _mm256_cmpgt_epi16(advance.low_biased[v], _mm256_xor_si256(words.low[v], bias));
    words.high[v] = _mm256_sub_epi16(_mm256_add_epi16(words.high[v], advance.high[v]), carry);
    words.high_signed[v] = _mm256_sub_epi16(_mm256_add_epi16(words.high_signed[v], advance.high_signed[v]), carry);
  }
}

// `n` registers of eight 32-bit values.
template <int kN>
struct Wide {
  __m256i v[kN];
};
template <int kN>
Wide<kN> load_wide(const uint32_t* values) {
  Wide<kN> wide;
  for (int v = 0; v < kN; ++v) wide.v[v] = _mm256_load_si256(reinterpret_cast<const __m256i*>(values + 8 * v));
  return wide;
}
template <int kN>
void add_wide(Wide<kN>& x, const Wide<kN>& y) {
  for (int v = 0; v < kN; ++v) x.v[v] = _mm256_add_epi32(x.v[v], y.v[v]);
}

// Everything the reference runs on, and what a unit adds to it.
struct State {
  Words words;
  WordAdvance word_advance;
  Wide<kWideVectors> signed_products, signed_advance;
  Wide<kPairVectors> pairs, pair_advance;
  Wide<kWideVectors> bytes, byte_advance, bytes_at_half, bytes_at_wrap;
};

State state_of(const SweepSums& sums) {
  State s;
  s.words = split(sums.unsigned_products, sums.signed_products);
  s.word_advance = word_advance_of(sums);
  s.signed_products = load_wide<kWideVectors>(sums.signed_products);
  s.signed_advance = load_wide<kWideVectors>(sums.signed_advance);
  s.pairs = load_wide<kPairVectors>(sums.pair_sums);
  s.pair_advance = load_wide<kPairVectors>(sums.pair_advance);
  s.bytes = load_wide<kWideVectors>(sums.byte_sums);
  s.byte_advance = load_wide<kWideVectors>(sums.byte_advance);
  s.bytes_at_half = load_wide<kWideVectors>(sums.bytes_at_half);
  s.bytes_at_wrap = load_wide<kWideVectors>(sums.bytes_at_wrap);
  return s;
}

__m256i or_of_difference(__m256i acc, __m256i x, __m256i y) { return _mm256_or_si256(acc, _mm256_xor_si256(x, y)); }
__m256i load_results(const WordQuad* results, size_t quad) {
  return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(results + quad));
}
// Eight results from lane-step 8v of the unit at `quad`, widened to 32
// bits: zero- or sign-extended.
__m256i words_unsigned(const WordQuad* results, size_t quad, int v) {
  return _mm256_cvtepu16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(results + quad + 2 * v)));
}
__m256i words_signed(const WordQuad* results, size_t quad, int v) {
  return _mm256_cvtepi16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(results + quad + 2 * v)));
}

// acc | what the results of the unit at `quad` differ in from the expected
// values of lane shape kShape: each kind's expected value written once.
template <LaneShape kShape>
__m256i gather_difference(__m256i acc, const WordQuad* results, size_t quad, const State& s) {
  if constexpr (is_half_of_product(kShape)) {
    for (int v = 0; v < kVectors; ++v) {
      const __m256i expected = is_low_word(kShape)      ? s.words.low[v]
                               : kShape.signed_factors ? s.words.high_signed[v]
                                                       : s.words.high[v];
      acc = or_of_difference(acc, load_results(results, quad + 4 * static_cast<size_t>(v)), expected);
    }
    return acc;
  } else if constexpr (is_word_between_halves(kShape)) {
    const __m256i word = _mm256_set1_epi32(0xFFFF);
    const __m256i addend = _mm256_set1_epi32(static_cast<int>(rounding_addend(kShape)));
    for (int v = 0; v < kWideVectors; ++v) {
      __m256i product = s.signed_products.v[v];
      if constexpr (kShape.rounds) product = _mm256_add_epi32(product, addend);
      const __m256i expected = _mm256_and_si256(_mm256_srli_epi32(product, kShape.shift), word);
      acc = or_of_difference(acc, words_unsigned(results, quad, v), expected);
    }
    return acc;
  } else if constexpr (kShape.kind == LaneKind::word_pair_sum) {
    for (int v = 0; v < kPairVectors; ++v)
      acc = or_of_difference(acc, load_results(results, quad + 4 * static_cast<size_t>(v)), s.pairs.v[v]);
    return acc;
  } else if constexpr (!is_swept_kind(kShape.kind)) {
    return acc;  // never swept: no mix of the sweep holds such a check
  } else {
    static_assert(kShape.kind == LaneKind::byte_pair_saturated_sum, "every lane kind needs its screen");
    const __m256i lowest = _mm256_set1_epi32(-32768), highest = _mm256_set1_epi32(32767);
    for (int v = 0; v < kWideVectors; ++v) {
      const __m256i expected = _mm256_min_epi32(_mm256_max_epi32(s.bytes.v[v], lowest), highest);
      acc = or_of_difference(acc, words_signed(results, quad, v), expected);
    }
    return acc;
  }
}

template <CheckFlags kMix, size_t... K>
void gather_all(const CheckFlags& use, __m256i* differs, const SweepChunk& chunk, size_t quad, const State& s, std::index_sequence<K...>) {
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
  __m256i differs[kCheckCount];
  for (__m256i& d : differs) d = _mm256_setzero_si256();
  for (size_t unit = 0; unit < units; ++unit) {
    if (bytes) {
      const uint32_t b = chunk.first_b + static_cast<uint32_t>(unit) * steps_per_unit;
      if (unit != 0 && b % 128 == 0) {
        // A unit on a jump of the byte products.
        const auto& jump = (b & 0xFF) == 0x80 ? s.bytes_at_half : s.bytes_at_wrap;
        add_wide(s.bytes, jump);
      }
    }
    gather_all<kMix>(use, differs, chunk, unit * 8, s, std::make_index_sequence<kCheckCount>{});  // 8 quads a unit
    if (words) step_words(s.words, s.word_advance);
    if (signed_products) add_wide(s.signed_products, s.signed_advance);
    if (pairs) add_wide(s.pairs, s.pair_advance);
    if (bytes) add_wide(s.bytes, s.byte_advance);
  }
  __m256i any = _mm256_setzero_si256();
  for (int k = 0; k < kCheckCount; ++k) {
    if (kMix[k] && use[k]) any = _mm256_or_si256(any, differs[k]);
  }
  return _mm256_testz_si256(any, any) != 0;
}

}  // namespace

bool sweep_chunk_agrees_avx2(const SweepChunk& chunk, const Availability& availability, const SweepSums& sums) {
  CheckFlags use{};
  for (CheckKind check : kAllChecks) use[index_of(check)] = availability.has(check);
  // The classic run's loop, and one for any other mix.
  if (availability.is_classic_mix()) return chunk_agrees<classic_checks()>(chunk, use, sums);
  return chunk_agrees<word_checks()>(chunk, use, sums);
}

void fill_sweep_b_avx2(int width, uint16_t first_b, size_t steps, WordQuad* b) {
  const int lanes = lanes_of(width);
  alignas(32) uint16_t start[16];
  for (int t = 0; t < 16; ++t) start[t] = static_cast<uint16_t>(first_b + t / lanes);
  __m256i words = _mm256_load_si256(reinterpret_cast<const __m256i*>(start));
  // A vector holds 16 / lanes steps, or a step takes lanes / 16 vectors.
  const size_t vectors_per_step = lanes > 16 ? static_cast<size_t>(lanes / 16) : 1;
  const __m256i step = _mm256_set1_epi16(static_cast<short>(lanes > 16 ? 1 : 16 / lanes));
  const size_t vectors = (steps << lane_shift(width)) / 16;
  for (size_t v = 0; v < vectors; ++v) {
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(b + 4 * v), words);
    if ((v + 1) % vectors_per_step == 0) words = _mm256_add_epi16(words, step);
  }
}

}  // namespace tarvelo
