// The sweep's reference with AVX2: running sums of 32 lane-steps at a time
// (four ymm registers of 32-bit products per kind), their low and high words
// packed back into result order and compared. Built with -mavx2 and called
// only when the processor has it; only additions, shifts and shuffles.
#include <immintrin.h>

#include "checks/sweep.h"

namespace tarvelo {
namespace {

// Checks a chunk of multiplication results against expected values built by addition, and fills
// the B operands, which rise by one per step. The check loads running 32-bit products and their
// increments from the caller's state, splits them into low and high words, folds mismatches into
// one register, then adds the increments for the next unit. The products go back into the state at
// the end, so chunks sharing a state must be checked in sweep order.
constexpr int kVectors = kLaneStepUnit / 8;

struct Sums {
  __m256i products[kVectors];
  __m256i advance[kVectors];
};

// Aligned loads: both arrays must start on a 32-byte boundary.
Sums load(const uint32_t* products, const uint32_t* advance) {
  Sums sums;
  for (int v = 0; v < kVectors; ++v) {
    sums.products[v] = _mm256_load_si256(reinterpret_cast<const __m256i*>(products + 8 * v));
    sums.advance[v] = _mm256_load_si256(reinterpret_cast<const __m256i*>(advance + 8 * v));
  }
  return sums;
}

void store(const Sums& sums, uint32_t* products) {
  for (int v = 0; v < kVectors; ++v) _mm256_store_si256(reinterpret_cast<__m256i*>(products + 8 * v), sums.products[v]);
}

void advance(Sums& sums) {
  for (int v = 0; v < kVectors; ++v) sums.products[v] = _mm256_add_epi32(sums.products[v], sums.advance[v]);
}

// Words of 16 lane-steps (vectors `first` and `first` + 1), in order.
__m256i low_words(const Sums& sums, int first) {
  // The pack saturates, so the upper halves must be cleared first: 0x00012345 would otherwise pack
  // to 0xFFFF instead of 0x2345.
  const __m256i mask = _mm256_set1_epi32(0xFFFF);
  __m256i packed = _mm256_packus_epi32(_mm256_and_si256(sums.products[first], mask),
                                       _mm256_and_si256(sums.products[first + 1], mask));
  // The pack works within 128-bit halves and leaves the quarters as first-low, second-low,
  // first-high, second-high; 0xD8 swaps the middle two.
  return _mm256_permute4x64_epi64(packed, 0xD8);
}

__m256i high_words(const Sums& sums, int first) {
  // The logical shift leaves at most 0xFFFF, so nothing saturates even for negative products:
  // 0xFFFFFFFE gives 0xFFFF.
  __m256i packed =
      _mm256_packus_epi32(_mm256_srli_epi32(sums.products[first], 16), _mm256_srli_epi32(sums.products[first + 1], 16));
  return _mm256_permute4x64_epi64(packed, 0xD8);
}

__m256i all_or_none(bool on) { return _mm256_set1_epi32(on ? -1 : 0); }

__m256i difference(const WordQuad* results, size_t quad, __m256i expected, __m256i use) {
  __m256i got = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(results + quad));
  return _mm256_and_si256(_mm256_xor_si256(got, expected), use);
}

}  // namespace

bool sweep_chunk_agrees_avx2(const SweepChunk& chunk, const Availability& availability, SweepSums& state) {
  Sums unsigned_sums = load(state.unsigned_products, state.unsigned_advance);
  Sums signed_sums = load(state.signed_products, state.signed_advance);
  // A zero mask discards an unavailable check's differences, but its results are still loaded and
  // must be readable.
  const __m256i use[kCheckCount] = {all_or_none(availability.available[0]), all_or_none(availability.available[1]),
                                    all_or_none(availability.available[2])};
  const size_t units = chunk.steps * static_cast<size_t>(lanes_of(chunk.width)) / kLaneStepUnit;
  __m256i differs = _mm256_setzero_si256();
  for (size_t unit = 0; unit < units; ++unit) {
    for (int half = 0; half < 2; ++half) {
      size_t quad = unit * 8 + static_cast<size_t>(half) * 4;  // 16 lane-steps are 4 quads
      // Low words are the same for signed and unsigned products, so the unsigned sums serve here.
      differs = _mm256_or_si256(differs, difference(chunk.results[0], quad, low_words(unsigned_sums, 2 * half), use[0]));
      differs = _mm256_or_si256(differs, difference(chunk.results[1], quad, high_words(signed_sums, 2 * half), use[1]));
      differs =
          _mm256_or_si256(differs, difference(chunk.results[2], quad, high_words(unsigned_sums, 2 * half), use[2]));
    }
    advance(unsigned_sums);
    advance(signed_sums);
  }
  store(unsigned_sums, state.unsigned_products);
  store(signed_sums, state.signed_products);
  return _mm256_testz_si256(differs, differs) != 0;
}

void fill_sweep_b_avx2(int width, uint16_t first_b, size_t steps, WordQuad* b) {
  const int lanes = lanes_of(width);
  alignas(32) uint16_t start[16];
  // With 4 lanes and first_b 10, the vector holds four each of 10, 11, 12 and 13, and the step is
  // 4.
  for (int t = 0; t < 16; ++t) start[t] = static_cast<uint16_t>(first_b + t / lanes);
  __m256i words = _mm256_load_si256(reinterpret_cast<const __m256i*>(start));
  // A vector holds 16 / lanes steps, or a step takes lanes / 16 vectors.
  const size_t vectors_per_step = lanes > 16 ? static_cast<size_t>(lanes / 16) : 1;
  const __m256i step = _mm256_set1_epi16(static_cast<short>(lanes > 16 ? 1 : 16 / lanes));
  const size_t vectors = steps * static_cast<size_t>(lanes) / 16;
  for (size_t v = 0; v < vectors; ++v) {
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(b + 4 * v), words);
    // At 32 lanes two vectors share one B value, so the words advance only after the second.
    if ((v + 1) % vectors_per_step == 0) words = _mm256_add_epi16(words, step);
  }
}

}  // namespace tarvelo
