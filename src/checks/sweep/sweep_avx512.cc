// The sweep's reference with AVX-512BW: running sums of 32 lane-steps at a
// time, kept as 16-bit words in result order (one zmm register each for the
// low word and the unsigned and signed high words), so that each register
// compares with the results as they lie in memory. Each unit of 32
// lane-steps adds the advance's low word to the low words, and its high
// word, plus one where that addition carried (the new low word below the
// advance's: a compare into a mask register), to the high words. Each
// result is compared in full by one ternary-logic instruction. Built with
// -mavx512bw and called only when the processor has it; only additions,
// compares, blends and logic.
#include <immintrin.h>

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

// Back into 32-bit sums (the signed sums share the unsigned sums' low words).
void join(const Words& words, uint32_t* unsigned_sums, uint32_t* signed_sums) {
  alignas(64) uint16_t low[kLaneStepUnit], high[kLaneStepUnit], high_signed[kLaneStepUnit];
  _mm512_store_si512(low, words.low);
  _mm512_store_si512(high, words.high);
  _mm512_store_si512(high_signed, words.high_signed);
  for (int t = 0; t < kLaneStepUnit; ++t) {
    unsigned_sums[t] = (uint32_t{high[t]} << 16) | low[t];
    signed_sums[t] = (uint32_t{high_signed[t]} << 16) | low[t];
  }
}

// What a unit of 32 lane-steps adds: the advance's low word (the same for
// both sums), and each sum's high word, also plus one (a carry).
struct Advance {
  __m512i low, high, high_plus_one, high_signed, high_signed_plus_one;
};

Advance advance_of(const SweepSums& sums) {
  const Words words = split(sums.unsigned_advance, sums.signed_advance);
  const __m512i one = _mm512_set1_epi16(1);
  return {words.low, words.high, _mm512_add_epi16(words.high, one), words.high_signed,
          _mm512_add_epi16(words.high_signed, one)};
}

void step(Words& words, const Advance& advance) {
  words.low = _mm512_add_epi16(words.low, advance.low);
  const __mmask32 carry = _mm512_cmplt_epu16_mask(words.low, advance.low);
  words.high = _mm512_add_epi16(words.high, _mm512_mask_blend_epi16(carry, advance.high, advance.high_plus_one));
  words.high_signed = _mm512_add_epi16(
      words.high_signed, _mm512_mask_blend_epi16(carry, advance.high_signed, advance.high_signed_plus_one));
}

// differs | (the results at `quad` ^ expected), as one ternary-logic
// instruction.
__m512i or_of_difference(__m512i differs, const WordQuad* results, size_t quad, __m512i expected) {
  constexpr int kOrOfXor = 0xF6;
  return _mm512_ternarylogic_epi64(differs, _mm512_loadu_si512(results + quad), expected, kOrOfXor);
}

// The chunk's loop for the checks in kChecks (bit k: check k), each
// gathering its differences apart.
template <int kChecks>
bool chunk_agrees(const SweepChunk& chunk, SweepSums& state) {
  Words words = split(state.unsigned_products, state.signed_products);
  const Advance advance = advance_of(state);
  const size_t units = chunk.steps * static_cast<size_t>(lanes_of(chunk.width)) / kLaneStepUnit;
  __m512i low = _mm512_setzero_si512(), high = low, high_unsigned = low;
  for (size_t unit = 0; unit < units; ++unit) {
    const size_t quad = unit * 8;  // 32 lane-steps are 8 quads
    if constexpr ((kChecks & 1) != 0) low = or_of_difference(low, chunk.results[0], quad, words.low);
    if constexpr ((kChecks & 2) != 0) high = or_of_difference(high, chunk.results[1], quad, words.high_signed);
    if constexpr ((kChecks & 4) != 0) {
      high_unsigned = or_of_difference(high_unsigned, chunk.results[2], quad, words.high);
    }
    step(words, advance);
  }
  join(words, state.unsigned_products, state.signed_products);
  const __m512i differs = _mm512_or_si512(_mm512_or_si512(low, high), high_unsigned);
  return _mm512_test_epi64_mask(differs, differs) == 0;
}

}  // namespace

bool sweep_chunk_agrees_avx512(const SweepChunk& chunk, const Availability& availability, SweepSums& state) {
  const int checks = (availability.has(kAllChecks[0]) ? 1 : 0) | (availability.has(kAllChecks[1]) ? 2 : 0) |
                     (availability.has(kAllChecks[2]) ? 4 : 0);
  switch (checks) {
    case 1: return chunk_agrees<1>(chunk, state);
    case 2: return chunk_agrees<2>(chunk, state);
    case 3: return chunk_agrees<3>(chunk, state);
    case 4: return chunk_agrees<4>(chunk, state);
    case 5: return chunk_agrees<5>(chunk, state);
    case 6: return chunk_agrees<6>(chunk, state);
    case 7: return chunk_agrees<7>(chunk, state);
  }
  return chunk_agrees<0>(chunk, state);  // nothing to compare: the sums still move on
}

void fill_sweep_b_avx512(int width, uint16_t first_b, size_t steps, WordQuad* b) {
  const int lanes = lanes_of(width);
  alignas(64) uint16_t start[32];
  for (int t = 0; t < 32; ++t) start[t] = static_cast<uint16_t>(first_b + t / lanes);
  __m512i words = _mm512_load_si512(start);
  const __m512i step = _mm512_set1_epi16(static_cast<short>(32 / lanes));
  const size_t vectors = steps * static_cast<size_t>(lanes) / 32;
  for (size_t v = 0; v < vectors; ++v) {
    _mm512_storeu_si512(b + 8 * v, words);
    words = _mm512_add_epi16(words, step);
  }
}

}  // namespace tarvelo
