// The wide checks' operand lanes eight words at a time in pairs of ymm
// registers: generators 0 to 3 and 4 to 7 of each stream side by side, and
// the edge lanes worked out from their slots' constants. 32-bit lanes only:
// the 64-bit ones are vpmullq's, which needs AVX-512.
#include <immintrin.h>

#include "checks/random/operand_streams.h"

namespace tarvelo {
namespace {

// Four generators side by side: qword i of s0 and qword i of s1 are the two halves of one
// generator's state.
struct Stream {
  __m256i s0, s1;
};

// Returns the sum of the old halves and then advances all four generators. The old s1 becomes s0,
// and the left shift must go into x first, because the right shift by 18 works on the result.
inline __m256i step(Stream& stream) {
  __m256i x = stream.s0;
  const __m256i y = stream.s1;
  const __m256i word = _mm256_add_epi64(x, y);
  stream.s0 = y;
  x = _mm256_xor_si256(x, _mm256_slli_epi64(x, 23));
  stream.s1 = _mm256_xor_si256(_mm256_xor_si256(x, y), _mm256_xor_si256(_mm256_srli_epi64(x, 18), _mm256_srli_epi64(y, 5)));
  return word;
}

Stream load(const uint64_t* s0, const uint64_t* s1) {
  return {_mm256_loadu_si256(reinterpret_cast<const __m256i*>(s0)),
          _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s1))};
}

void store(const Stream& stream, uint64_t* s0, uint64_t* s1) {
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(s0), stream.s0);
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(s1), stream.s1);
}

// Sixteen dwords in two registers: vpermd reads bits 0..2 of the slot,
// and bit 3, moved to the sign, picks the register.
struct SlotConstant {
  __m256i low, high;
};

SlotConstant load_slots(const uint32_t* constants) {
  return {_mm256_loadu_si256(reinterpret_cast<const __m256i*>(constants)),
          _mm256_loadu_si256(reinterpret_cast<const __m256i*>(constants + 8))};
}

// vpermd ignores the index bits above bit 2, so v needs no masking, and the blend looks only at
// each dword's sign. Slot 13 (binary 1101) reads entry 5 of both registers and takes the high one,
// constants[13].
__m256i pick(const SlotConstant& constant, __m256i v, __m256i high_slot) {
  return _mm256_castps_si256(_mm256_blendv_ps(_mm256_castsi256_ps(_mm256_permutevar8x32_epi32(constant.low, v)),
                                              _mm256_castsi256_ps(_mm256_permutevar8x32_epi32(constant.high, v)),
                                              _mm256_castsi256_ps(high_slot)));
}

struct Slots {
  SlotConstant p, q, r, s_mask;
};

// Works out the edge for every lane without branching, by the formula of edge_of_value, and keeps
// it only where the decision asks for one.
__m256i lanes32(__m256i v, __m256i d, const Slots& slots) {
  const __m256i edges = _mm256_cmpeq_epi32(_mm256_and_si256(d, _mm256_set1_epi32(static_cast<int>(0xC0000000u))),
                                           _mm256_setzero_si256());
  const __m256i high_slot = _mm256_slli_epi32(v, 28);
  const __m256i k = _mm256_and_si256(_mm256_srli_epi32(v, 4), _mm256_set1_epi32(31));
  // s_mask is 31 for a run of ones and 0 otherwise, so for the other classes s is 0 and the final
  // mask keeps the whole lane.
  const __m256i s = _mm256_and_si256(_mm256_srli_epi32(v, 10), pick(slots.s_mask, v, high_slot));
  const __m256i shifted = _mm256_sllv_epi32(pick(slots.p, v, high_slot), k);
  // For a run with k = 4 and s = 8, 0xFFFFFFF0 & 0x00FFFFFF gives 0x00FFFFF0, bits 4 to 23.
  const __m256i edge =
      _mm256_and_si256(_mm256_xor_si256(_mm256_add_epi32(shifted, pick(slots.q, v, high_slot)), pick(slots.r, v, high_slot)),
                       _mm256_srlv_epi32(_mm256_set1_epi32(-1), s));
  return _mm256_blendv_epi8(v, edge, edges);
}

}  // namespace

// The chunks must not pass the group's end, since nothing is reseeded here, and next_word is left
// for the caller to move on. The slot constants cover roles a and b only.
void write_chunks_avx2(OperandStreams& streams, size_t chunks, uint64_t* out) {
  Stream value_low = load(streams.value_s0, streams.value_s1);
  Stream value_high = load(streams.value_s0 + 4, streams.value_s1 + 4);
  Stream decision_low = load(streams.decision_s0, streams.decision_s1);
  Stream decision_high = load(streams.decision_s0 + 4, streams.decision_s1 + 4);
  const EdgeSlotConstants<uint32_t> constants = edge_slots32();
  const Slots slots{load_slots(constants.p), load_slots(constants.q), load_slots(constants.r),
                    load_slots(constants.s_mask)};
  for (size_t c = 0; c < chunks; ++c) {
    const __m256i v_low = step(value_low), v_high = step(value_high);
    const __m256i d_low = step(decision_low), d_high = step(decision_high);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 8 * c), lanes32(v_low, d_low, slots));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 8 * c + 4), lanes32(v_high, d_high, slots));
  }
  // The states go back so that the next call continues from the word after the last chunk.
  store(value_low, streams.value_s0, streams.value_s1);
  store(value_high, streams.value_s0 + 4, streams.value_s1 + 4);
  store(decision_low, streams.decision_s0, streams.decision_s1);
  store(decision_high, streams.decision_s0 + 4, streams.decision_s1 + 4);
}

}  // namespace tarvelo
