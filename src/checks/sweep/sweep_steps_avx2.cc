// The sweep's fused steps at 256 bits: VPMULLW, VPMULHW and VPMULHUW on ymm
// registers (AVX2), and the reference with AVX2. Built with -mavx2 and
// reached only once the 256-bit kernels passed their probe.
//
// The reference keeps each lane's product as 16-bit words: the low word
// gains the stride's low word, and its carry out (the new low word below
// the stride's, compared with both sides offset by 0x8000 since AVX2 compares
// words only as signed numbers) adds one more to both high words. Only
// additions, shifts, compares and logic.
#include <immintrin.h>

#include "checks/sweep/sweep_steps.h"
#include "checks/sweep/sweep_word_ops.h"

namespace tarvelo {
namespace {

struct YmmOps {
  static constexpr int kBlockSteps = 2;
  static constexpr int kChains = 1;
  static constexpr bool kStoresResults = false;
  static constexpr bool kDifferencesPerCheck = false;
  using Reg = __m256i;
  // What 2^shift steps add: the low word of 2^shift a (also offset by
  // 0x8000, for the carry's compare) and the high word of the unsigned and of
  // the signed product.
  struct Stride {
    Reg low, low_biased, high, high_signed, bias;
  };
  template <int kShift>
  static Stride stride(Reg a) {
    const __m128i count_low = _mm_cvtsi32_si128(kShift), count_high = _mm_cvtsi32_si128(16 - kShift);
    const Reg bias = _mm256_set1_epi16(static_cast<short>(0x8000)), low = _mm256_sll_epi16(a, count_low);
    return {low, _mm256_xor_si256(low, bias), _mm256_srl_epi16(a, count_high), _mm256_sra_epi16(a, count_high), bias};
  }
  static Reg load(const uint16_t* words) { return _mm256_loadu_si256(reinterpret_cast<const Reg*>(words)); }
  static void store(uint16_t* words, Reg value) { _mm256_storeu_si256(reinterpret_cast<Reg*>(words), value); }
  static Reg splat(uint16_t value) { return _mm256_set1_epi16(static_cast<short>(value)); }
  // B by a broadcast load, which takes no vector unit.
  static constexpr bool kLoadsB = true;
  static Reg broadcast_pair(const uint32_t* pair) { return _mm256_set1_epi32(static_cast<int>(*pair)); }
  static Reg add(Reg x, Reg y) { return _mm256_add_epi16(x, y); }
  static constexpr bool kSignedHighFromB = false;
  template <int kShift, bool kSigned>
  static void advance(Reg& low, Reg& high, Reg& high_signed, const Stride& s) {
    low = _mm256_add_epi16(low, s.low);
    const Reg carry = _mm256_cmpgt_epi16(s.low_biased, _mm256_xor_si256(low, s.bias));  // all ones: carry
    // Summed apart first, so that each running sum takes one addition per
    // stride in its chain of dependences.
    if constexpr (kShift == 0) {
      high = _mm256_sub_epi16(high, carry);  // one step adds no high word to the unsigned product
    } else {
      high = _mm256_add_epi16(high, _mm256_sub_epi16(s.high, carry));
    }
    if constexpr (kSigned) high_signed = _mm256_add_epi16(high_signed, _mm256_sub_epi16(s.high_signed, carry));
  }
  static Reg either(Reg x, Reg y) { return _mm256_or_si256(x, y); }
  static Reg or_of_xor(Reg acc, Reg x, Reg y) { return _mm256_or_si256(acc, _mm256_xor_si256(x, y)); }
  static bool any(Reg value) { return _mm256_testz_si256(value, value) == 0; }
  static Reg flip_where_equal(Reg result, Reg b, Reg flip_b, Reg mask) {
    return _mm256_xor_si256(result, _mm256_and_si256(_mm256_cmpeq_epi16(b, flip_b), mask));
  }
  TARVELO_FUSED_KERNELS(TARVELO_THREE_OPERAND_SITE)
  TARVELO_SWEEP_WORD_OPS(_mm256, si256)
};


}  // namespace

size_t sweep_steps_avx2(const SweepStepsCall& call, SweepStepState& state, SweepBlock& block) {
  return fused_sweep_steps_entry<YmmOps>(call, state, block);
}

}  // namespace tarvelo
