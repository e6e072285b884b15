// The sweep's reference with AVX2: running sums of 32 lane-steps at a time,
// kept as 16-bit words in result order (two ymm registers of 16 lane-steps
// each per word: the low word, and the unsigned and signed high words), so
// that each register compares with the results as they lie in memory. Each
// unit of 32 lane-steps adds the advance's low word to the low words, and
// its high word plus the carry out of that addition (the new low word below
// the advance's, compared with both sides offset by 0x8000 since AVX2
// compares words only as signed numbers) to the high words. Built with
// -mavx2 and called only when the processor has it; only additions,
// compares and logic.
#include <immintrin.h>

#include "checks/sweep/sweep.h"

namespace tarvelo {
namespace {

constexpr int kVectors = kLaneStepUnit / 16;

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

// Back into 32-bit sums (the signed sums share the unsigned sums' low words).
void join(const Words& words, uint32_t* unsigned_sums, uint32_t* signed_sums) {
  alignas(32) uint16_t low[kLaneStepUnit], high[kLaneStepUnit], high_signed[kLaneStepUnit];
  for (int v = 0; v < kVectors; ++v) {
    _mm256_store_si256(reinterpret_cast<__m256i*>(low + 16 * v), words.low[v]);
    _mm256_store_si256(reinterpret_cast<__m256i*>(high + 16 * v), words.high[v]);
    _mm256_store_si256(reinterpret_cast<__m256i*>(high_signed + 16 * v), words.high_signed[v]);
  }
  for (int t = 0; t < kLaneStepUnit; ++t) {
    unsigned_sums[t] = (uint32_t{high[t]} << 16) | low[t];
    signed_sums[t] = (uint32_t{high_signed[t]} << 16) | low[t];
  }
}

// What a unit of 32 lane-steps adds: the advance's low word (the same for
// both sums), its offset copy for the carry, and each sum's high word.
struct Advance {
  __m256i low[kVectors], low_biased[kVectors], high[kVectors], high_signed[kVectors];
};

Advance advance_of(const SweepSums& sums) {
  const __m256i bias = _mm256_set1_epi16(static_cast<short>(0x8000));
  Words words = split(sums.unsigned_advance, sums.signed_advance);
  Advance advance;
  for (int v = 0; v < kVectors; ++v) {
    advance.low[v] = words.low[v];
    advance.low_biased[v] = _mm256_xor_si256(words.low[v], bias);
    advance.high[v] = words.high[v];
    advance.high_signed[v] = words.high_signed[v];
  }
  return advance;
}

void step(Words& words, const Advance& advance) {
  const __m256i bias = _mm256_set1_epi16(static_cast<short>(0x8000));
  for (int v = 0; v < kVectors; ++v) {
    words.low[v] = _mm256_add_epi16(words.low[v], advance.low[v]);
    const __m256i carry = _mm256_cmpgt_epi16(advance.low_biased[v], _mm256_xor_si256(words.low[v], bias));
    words.high[v] = _mm256_sub_epi16(_mm256_add_epi16(words.high[v], advance.high[v]), carry);
    words.high_signed[v] = _mm256_sub_epi16(_mm256_add_epi16(words.high_signed[v], advance.high_signed[v]), carry);
  }
}

__m256i all_or_none(bool on) { return _mm256_set1_epi32(on ? -1 : 0); }

__m256i difference(const WordQuad* results, size_t quad, __m256i expected) {
  return _mm256_xor_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(results + quad)), expected);
}

// The chunk's loop; kAll: every check available, so none needs masking out.
template <bool kAll>
bool chunk_agrees(const SweepChunk& chunk, const Availability& availability, SweepSums& state) {
  Words words = split(state.unsigned_products, state.signed_products);
  const Advance advance = advance_of(state);
  const __m256i use[kCheckCount] = {all_or_none(availability.has(kAllChecks[0])), all_or_none(availability.has(kAllChecks[1])),
                                    all_or_none(availability.has(kAllChecks[2]))};
  auto used = [&](__m256i difference_of_check, int check) {
    return kAll ? difference_of_check : _mm256_and_si256(difference_of_check, use[check]);
  };
  const size_t units = chunk.steps * static_cast<size_t>(lanes_of(chunk.width)) / kLaneStepUnit;
  __m256i differs = _mm256_setzero_si256();
  for (size_t unit = 0; unit < units; ++unit) {
    for (int v = 0; v < kVectors; ++v) {
      const size_t quad = unit * 8 + static_cast<size_t>(v) * 4;  // 16 lane-steps are 4 quads
      const __m256i low = used(difference(chunk.results[0], quad, words.low[v]), 0);
      const __m256i high = used(difference(chunk.results[1], quad, words.high_signed[v]), 1);
      const __m256i high_unsigned = used(difference(chunk.results[2], quad, words.high[v]), 2);
      const __m256i wrong = _mm256_or_si256(_mm256_or_si256(low, high), high_unsigned);
      differs = _mm256_or_si256(differs, wrong);
    }
    step(words, advance);
  }
  join(words, state.unsigned_products, state.signed_products);
  return _mm256_testz_si256(differs, differs) != 0;
}

}  // namespace

bool sweep_chunk_agrees_avx2(const SweepChunk& chunk, const Availability& availability, SweepSums& state) {
  if (availability.has(kAllChecks[0]) && availability.has(kAllChecks[1]) && availability.has(kAllChecks[2])) {
    return chunk_agrees<true>(chunk, availability, state);
  }
  return chunk_agrees<false>(chunk, availability, state);
}

void fill_sweep_b_avx2(int width, uint16_t first_b, size_t steps, WordQuad* b) {
  const int lanes = lanes_of(width);
  alignas(32) uint16_t start[16];
  for (int t = 0; t < 16; ++t) start[t] = static_cast<uint16_t>(first_b + t / lanes);
  __m256i words = _mm256_load_si256(reinterpret_cast<const __m256i*>(start));
  // A vector holds 16 / lanes steps, or a step takes lanes / 16 vectors.
  const size_t vectors_per_step = lanes > 16 ? static_cast<size_t>(lanes / 16) : 1;
  const __m256i step = _mm256_set1_epi16(static_cast<short>(lanes > 16 ? 1 : 16 / lanes));
  const size_t vectors = steps * static_cast<size_t>(lanes) / 16;
  for (size_t v = 0; v < vectors; ++v) {
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(b + 4 * v), words);
    if ((v + 1) % vectors_per_step == 0) words = _mm256_add_epi16(words, step);
  }
}

}  // namespace tarvelo
