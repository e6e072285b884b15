// The sweep's reference with AVX-512BW: running sums of 32 lane-steps at a
// time (two zmm registers of 32-bit products per kind), their low and high
// words gathered back into result order by one word permute each and
// compared. Built with -mavx512bw and called only when the processor has
// it; only additions and permutes.
#include <immintrin.h>

#include "checks/sweep.h"

namespace tarvelo {
namespace {

// Does the sweep's comparison and B fill on 512-bit registers, with two registers of 32-bit
// running products per kind. Each unit of 32 lane-steps has its expected words picked out of both
// registers by a two-source permute, compared with the results, and then moved on by adding the
// increments. Differences gather in one register that is tested only after the loop, so a mismatch
// still leaves the state advanced past the whole chunk. The next chunk using that state continues
// from there.
struct Sums {
  __m512i products[2];
  __m512i advance[2];
};

// Aligned loads: both arrays must start on a 64-byte boundary and hold 32 values.
Sums load(const uint32_t* products, const uint32_t* advance) {
  return {{_mm512_load_si512(products), _mm512_load_si512(products + 16)},
          {_mm512_load_si512(advance), _mm512_load_si512(advance + 16)}};
}

// Only the products are written back; the increments stay as the caller set them.
void store(const Sums& sums, uint32_t* products) {
  _mm512_store_si512(products, sums.products[0]);
  _mm512_store_si512(products + 16, sums.products[1]);
}

void advance(Sums& sums) {
  for (int v = 0; v < 2; ++v) sums.products[v] = _mm512_add_epi32(sums.products[v], sums.advance[v]);
}

// Indices 0 to 31 pick words of the permute's first source and 32 to 63 of its second. With first
// 0 they run 0, 2, ... 62, the low half of each product; with first 1 they run 1, 3, ... 63, the
// high half.
__m512i word_indices(int first) {
  alignas(64) uint16_t indices[32];
  for (int i = 0; i < 32; ++i) indices[i] = static_cast<uint16_t>(2 * i + first);
  return _mm512_load_si512(indices);
}

__m512i all_or_none(bool on) { return _mm512_set1_epi32(on ? -1 : 0); }

__m512i difference(const WordQuad* results, size_t quad, __m512i expected, __m512i use) {
  return _mm512_and_si512(_mm512_xor_si512(_mm512_loadu_si512(results + quad), expected), use);
}

}  // namespace

bool sweep_chunk_agrees_avx512(const SweepChunk& chunk, const Availability& availability, SweepSums& state) {
  Sums unsigned_sums = load(state.unsigned_products, state.unsigned_advance);
  Sums signed_sums = load(state.signed_products, state.signed_advance);
  const __m512i low = word_indices(0), high = word_indices(1);
  const __m512i use[kCheckCount] = {all_or_none(availability.available[0]), all_or_none(availability.available[1]),
                                    all_or_none(availability.available[2])};
  // The division rounds down, so steps times lanes must be a multiple of the unit for the whole
  // chunk to be compared.
  const size_t units = chunk.steps * static_cast<size_t>(lanes_of(chunk.width)) / kLaneStepUnit;
  __m512i differs = _mm512_setzero_si512();
  // With all three checks available no mask is needed, which saves the separate AND and OR; the
  // other loop reaches the same verdict and the same sums.
  if (availability.available[0] && availability.available[1] && availability.available[2]) {
    // differs |= got ^ expected in one ternary-logic instruction per check.
    constexpr int kOrOfXor = 0xF6;
    for (size_t unit = 0; unit < units; ++unit) {
      size_t quad = unit * 8;
      // The table follows from the input patterns 0xF0, 0xCC and 0xAA: 0xF0 | (0xCC ^ 0xAA) =
      // 0xF6.
      differs = _mm512_ternarylogic_epi64(
          differs, _mm512_loadu_si512(chunk.results[0] + quad),
          _mm512_permutex2var_epi16(unsigned_sums.products[0], low, unsigned_sums.products[1]), kOrOfXor);
      differs = _mm512_ternarylogic_epi64(
          differs, _mm512_loadu_si512(chunk.results[1] + quad),
          _mm512_permutex2var_epi16(signed_sums.products[0], high, signed_sums.products[1]), kOrOfXor);
      differs = _mm512_ternarylogic_epi64(
          differs, _mm512_loadu_si512(chunk.results[2] + quad),
          _mm512_permutex2var_epi16(unsigned_sums.products[0], high, unsigned_sums.products[1]), kOrOfXor);
      advance(unsigned_sums);
      advance(signed_sums);
    }
    store(unsigned_sums, state.unsigned_products);
    store(signed_sums, state.signed_products);
    return _mm512_test_epi32_mask(differs, differs) == 0;
  }
  for (size_t unit = 0; unit < units; ++unit) {
    size_t quad = unit * 8;  // 32 lane-steps are 8 quads
    __m512i low_unsigned = _mm512_permutex2var_epi16(unsigned_sums.products[0], low, unsigned_sums.products[1]);
    __m512i high_signed = _mm512_permutex2var_epi16(signed_sums.products[0], high, signed_sums.products[1]);
    __m512i high_unsigned = _mm512_permutex2var_epi16(unsigned_sums.products[0], high, unsigned_sums.products[1]);
    // The mask zeroes an unavailable check's differences, though its results are still read.
    differs = _mm512_or_si512(differs, difference(chunk.results[0], quad, low_unsigned, use[0]));
    differs = _mm512_or_si512(differs, difference(chunk.results[1], quad, high_signed, use[1]));
    differs = _mm512_or_si512(differs, difference(chunk.results[2], quad, high_unsigned, use[2]));
    advance(unsigned_sums);
    advance(signed_sums);
  }
  store(unsigned_sums, state.unsigned_products);
  store(signed_sums, state.signed_products);
  return _mm512_test_epi32_mask(differs, differs) == 0;
}

void fill_sweep_b_avx512(int width, uint16_t first_b, size_t steps, WordQuad* b) {
  const int lanes = lanes_of(width);
  alignas(64) uint16_t start[32];
  // With 8 lanes and first_b 5, the vector holds eight each of 5, 6, 7 and 8, and the step is 4;
  // the words wrap from 0xFFFF to 0.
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
