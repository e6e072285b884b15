// The sweep's fused steps at 64 bits: each instruction on MMX registers
// (sweep_mmx_kernels.h), and the reference with SSE2 on xmm registers, of
// which only the low 64 bits (the four words of an MMX register) mean
// anything; the upper words hold zero on both sides, since their A is zero.
// Built with -msse2 and reached only where the processor has SSE2.
//
// The reference keeps each lane's product as 16-bit words: the low word
// gains the stride's low word, and its carry out (the new low word below
// the stride's, compared with both sides offset by 0x8000 since SSE2
// compares words only as signed numbers) adds one more to both high words.
// Only additions, shifts, compares and logic.
#include <emmintrin.h>

#include "checks/catalogue/checks.h"
#include "checks/sweep/sweep_mmx_kernels.h"
#include "checks/sweep/sweep_steps.h"
#include "checks/sweep/sweep_word_ops.h"

namespace tarvelo {
namespace {

// The 128-bit SSE2 form's reference (sweep_steps_sse2.cc) beside the MMX
// kernels.
struct MmxOps {
  static constexpr int kBlockSteps = 2;
  static constexpr int kChains = 1;
  static constexpr bool kStoresResults = false;
  static constexpr bool kDifferencesPerCheck = false;
  using Reg = __m128i;
  // What 2^shift steps add: the low word of 2^shift a (also offset by
  // 0x8000, for the carry's compare) and the high word of the unsigned and of
  // the signed product.
  struct Stride {
    Reg low, low_biased, high, high_signed, bias;
  };
  template <int kShift>
  static Stride stride(Reg a) {
    const __m128i count_low = _mm_cvtsi32_si128(kShift), count_high = _mm_cvtsi32_si128(16 - kShift);
    const Reg bias = _mm_set1_epi16(static_cast<short>(0x8000)), low = _mm_sll_epi16(a, count_low);
    return {low, _mm_xor_si128(low, bias), _mm_srl_epi16(a, count_high), _mm_sra_epi16(a, count_high), bias};
  }
  static Reg load(const uint16_t* words) { return _mm_loadu_si128(reinterpret_cast<const Reg*>(words)); }
  static void store(uint16_t* words, Reg value) { _mm_storeu_si128(reinterpret_cast<Reg*>(words), value); }
  static Reg splat(uint16_t value) { return _mm_set1_epi16(static_cast<short>(value)); }
  // B steps by one addition.
  static constexpr bool kLoadsB = false;
  static Reg broadcast_pair(const uint32_t*) { return _mm_setzero_si128(); }
  static Reg add(Reg x, Reg y) { return _mm_add_epi16(x, y); }
  static constexpr bool kSignedHighFromB = false;
  template <int kShift, bool kSigned>
  static void advance(Reg& low, Reg& high, Reg& high_signed, const Stride& s) {
    low = _mm_add_epi16(low, s.low);
    const Reg carry = _mm_cmpgt_epi16(s.low_biased, _mm_xor_si128(low, s.bias));  // all ones: carry
    // Summed apart first, so that each running sum takes one addition per
    // stride in its chain of dependences.
    if constexpr (kShift == 0) {
      high = _mm_sub_epi16(high, carry);  // one step adds no high word to the unsigned product
    } else {
      high = _mm_add_epi16(high, _mm_sub_epi16(s.high, carry));
    }
    if constexpr (kSigned) high_signed = _mm_add_epi16(high_signed, _mm_sub_epi16(s.high_signed, carry));
  }
  static Reg either(Reg x, Reg y) { return _mm_or_si128(x, y); }
  static Reg or_of_xor(Reg acc, Reg x, Reg y) { return _mm_or_si128(acc, _mm_xor_si128(x, y)); }
  static bool any(Reg value) { return _mm_movemask_epi8(_mm_cmpeq_epi8(value, _mm_setzero_si128())) != 0xFFFF; }
  static Reg flip_where_equal(Reg result, Reg b, Reg flip_b, Reg mask) {
    return _mm_xor_si128(result, _mm_and_si128(_mm_cmpeq_epi16(b, flip_b), mask));
  }
  TARVELO_MMX_SWEEP_KERNELS
  TARVELO_SWEEP_WORD_OPS(_mm, si128)
};

}  // namespace

size_t sweep_steps_mmx(const SweepStepsCall& call, SweepStepState& state, SweepBlock& block) {
  const size_t done = fused_sweep_steps_entry<MmxOps>(call, state, block);
  empty_mmx_state();
  return done;
}

}  // namespace tarvelo
