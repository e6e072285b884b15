// The sweep's fused steps with SSE2's reference: at 128 bits the
// instructions on xmm registers, at 64 bits on MMX registers. Built with
// -msse2 (and -mmmx in 32-bit builds) and reached only once the width's
// kernels passed their probe and the processor has SSE2.
//
// The reference keeps each lane's product as 16-bit words: the low word
// gains the stride's low word, and its carry out (the new low word below
// the stride's, compared with both sides offset by 0x8000 since SSE2 compares
// words only as signed numbers) adds one more to both high words. Only
// additions, shifts, compares and logic.
#include <emmintrin.h>

#include "checks/sweep/sweep_steps.h"
#include "checks/sweep/sweep_word_ops.h"

namespace tarvelo {
namespace {

struct XmmOps {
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
  // SSE2 has no broadcast load: B steps by one addition instead.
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
  // The SSSE3 instructions too: the loops execute each only where the
  // probe found it.
  TARVELO_FUSED_KERNELS(TARVELO_TWO_OPERAND_SITE)
  TARVELO_SWEEP_WORD_OPS(_mm, si128)
};

// At 64 bits: the instructions on MMX registers beside the same reference,
// of which only the low four words mean anything (the upper ones are zero
// on both sides, their A being zero).
struct MmxOps : XmmOps {
  TARVELO_FUSED_KERNELS(TARVELO_MMX_SITE)
};

}  // namespace

size_t sweep_steps_mmx(const SweepStepsCall& call, SweepStepState& state, SweepBlock& block) {
  const size_t done = fused_sweep_steps_entry<MmxOps>(call, state, block);
  empty_mmx_state();
  return done;
}

size_t sweep_steps_sse2(const SweepStepsCall& call, SweepStepState& state, SweepBlock& block) {
  return fused_sweep_steps_entry<XmmOps>(call, state, block);
}

}  // namespace tarvelo
