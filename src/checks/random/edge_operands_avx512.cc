// The wide checks' operand lanes eight words at a time in zmm registers:
// the eight generators of each stream side by side, and the edge lanes
// worked out from their slots' constants, which permutes pick.
#include <immintrin.h>

#include "checks/random/operand_streams.h"

namespace tarvelo {
namespace {

// Each chunk steps two sets of eight generators, one for the lanes' values and one for the
// decisions. A lane keeps its value unless the top two bits of its decision are zero; then an edge
// built from bits of that same value replaces it. Both sets step once per chunk whatever the lanes
// choose, so they stay level. The states live in registers through the loop and go back to
// `streams` at the end, where the next call picks them up.
struct Stream {
  __m512i s0, s1;
};

// Must give the words of xorshift128plus: the sum is taken before the state moves, in 64-bit
// additions even for 32-bit lanes, since a carry out of the low half belongs in the word.
inline __m512i step(Stream& stream) {
  __m512i x = stream.s0;
  const __m512i y = stream.s1;
  const __m512i word = _mm512_add_epi64(x, y);
  stream.s0 = y;
  x = _mm512_xor_si512(x, _mm512_slli_epi64(x, 23));
  stream.s1 = _mm512_xor_si512(_mm512_xor_si512(x, y), _mm512_xor_si512(_mm512_srli_epi64(x, 18), _mm512_srli_epi64(y, 5)));
  return word;
}

}  // namespace

void write_chunks_avx512(OperandStreams& streams, size_t chunks, uint64_t* out) {
  Stream value{_mm512_loadu_si512(streams.value_s0), _mm512_loadu_si512(streams.value_s1)};
  Stream decision{_mm512_loadu_si512(streams.decision_s0), _mm512_loadu_si512(streams.decision_s1)};
  if (streams.bits == LaneBits::bits32) {
    const EdgeSlotConstants<uint32_t> slots = edge_slots32();
    // A lane's slot, its low four bits, indexes the constants: vpermd reads
    // only those bits.
    const __m512i p = _mm512_loadu_si512(slots.p), q = _mm512_loadu_si512(slots.q);
    const __m512i r = _mm512_loadu_si512(slots.r), s_mask = _mm512_loadu_si512(slots.s_mask);
    const __m512i top_two = _mm512_set1_epi32(static_cast<int>(0xC0000000u));
    const __m512i positions = _mm512_set1_epi32(31);
    const __m512i ones = _mm512_set1_epi32(-1);
    for (size_t c = 0; c < chunks; ++c) {
      const __m512i v = step(value);
      const __m512i d = step(decision);
      const __mmask16 edges = _mm512_testn_epi32_mask(d, top_two);
      // The mask is needed because a variable shift by 32 or more gives zero instead of wrapping.
      // For v = 0x235 the slot is 5 and k is 35 & 31 = 3.
      const __m512i k = _mm512_and_si512(_mm512_srli_epi32(v, 4), positions);
      const __m512i s = _mm512_and_si512(_mm512_srli_epi32(v, 10), _mm512_permutexvar_epi32(v, s_mask));
      const __m512i shifted = _mm512_sllv_epi32(_mm512_permutexvar_epi32(v, p), k);
      // The sum wraps within its lane; the last AND then keeps the low 32 - s bits, all of them at
      // s = 0.
      const __m512i edge = _mm512_and_si512(
          _mm512_xor_si512(_mm512_add_epi32(shifted, _mm512_permutexvar_epi32(v, q)), _mm512_permutexvar_epi32(v, r)),
          _mm512_srlv_epi32(ones, s));
      _mm512_storeu_si512(out + 8 * c, _mm512_mask_mov_epi32(v, edges, edge));
    }
  } else {
    const EdgeSlotConstants<uint64_t> slots = edge_slots64();
    // Sixteen qwords in two registers each: vpermt2q reads bits 0..3.
    const __m512i p0 = _mm512_loadu_si512(slots.p), p1 = _mm512_loadu_si512(slots.p + 8);
    const __m512i q0 = _mm512_loadu_si512(slots.q), q1 = _mm512_loadu_si512(slots.q + 8);
    const __m512i r0 = _mm512_loadu_si512(slots.r), r1 = _mm512_loadu_si512(slots.r + 8);
    const __m512i m0 = _mm512_loadu_si512(slots.s_mask), m1 = _mm512_loadu_si512(slots.s_mask + 8);
    const __m512i top_two = _mm512_set1_epi64(static_cast<long long>(0xC000000000000000u));
    const __m512i positions = _mm512_set1_epi64(63);
    const __m512i ones = _mm512_set1_epi64(-1);
    for (size_t c = 0; c < chunks; ++c) {
      const __m512i v = step(value);
      const __m512i d = step(decision);
      const __mmask8 edges = _mm512_testn_epi64_mask(d, top_two);
      const __m512i k = _mm512_and_si512(_mm512_srli_epi64(v, 4), positions);
      // The index's bit 3 picks the register: slot 11 reads m1's element 3.
      const __m512i s = _mm512_and_si512(_mm512_srli_epi64(v, 10), _mm512_permutex2var_epi64(m0, v, m1));
      const __m512i shifted = _mm512_sllv_epi64(_mm512_permutex2var_epi64(p0, v, p1), k);
      const __m512i edge = _mm512_and_si512(
          _mm512_xor_si512(_mm512_add_epi64(shifted, _mm512_permutex2var_epi64(q0, v, q1)),
                           _mm512_permutex2var_epi64(r0, v, r1)),
          _mm512_srlv_epi64(ones, s));
      _mm512_storeu_si512(out + 8 * c, _mm512_mask_mov_epi64(v, edges, edge));
    }
  }
  // Without these stores the next call would repeat the same words.
  _mm512_storeu_si512(streams.value_s0, value.s0);
  _mm512_storeu_si512(streams.value_s1, value.s1);
  _mm512_storeu_si512(streams.decision_s0, decision.s0);
  _mm512_storeu_si512(streams.decision_s1, decision.s1);
}

}  // namespace tarvelo
