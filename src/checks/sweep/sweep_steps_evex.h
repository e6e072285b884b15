// The register operations of the sweep's fused steps with AVX-512: at 512
// bits VPMULLW, VPMULHW and VPMULHUW on zmm registers (AVX-512BW), and at
// 128 and 256 bits the SSE2 and AVX2 instructions with the reference on
// AVX-512VL's masks and ternary logic. Built with -mavx512bw -mavx512vl and reached only once the
// width's kernels passed their probe and the processor has AVX-512BW (and
// VL below 512 bits). Each width's loops are compiled in a file of their
// own (sweep_steps_avx512*.cc): together they take the compiler minutes.
//
// The reference keeps each lane's product as 16-bit words: the low word
// gains the stride's low word, and its carry out (the new low word below
// the stride's, an unsigned compare into a mask register) picks the
// stride's high words plus one for both high words. Each result is
// compared in full by one ternary-logic instruction that folds
// result ^ expected into its check's differences. Only additions, shifts,
// compares, blends and logic.
#ifndef TARVELO_CHECKS_SWEEP_SWEEP_STEPS_EVEX_H_
#define TARVELO_CHECKS_SWEEP_SWEEP_STEPS_EVEX_H_

#include <immintrin.h>

#include "checks/catalogue/checks.h"
#include "checks/sweep/sweep_steps.h"
#include "checks/sweep/sweep_word_ops.h"

namespace tarvelo {
namespace {

// acc | (x ^ y), as the ternary-logic table of its three inputs.
constexpr int kOrOfXor = 0xF6;

// The register operations of one width; each kernel executes its
// instruction once, on registers, and is volatile, so that the compiler can
// neither drop nor merge two executions.
struct Xmm {
  using Reg = __m128i;
  using Mask = __mmask8;
  static constexpr int kBlockSteps = 8;
  static constexpr bool kStoresResults = true;
  static constexpr bool kDifferencesPerCheck = true;
  static constexpr int kChains = 4;
  static Reg load(const uint16_t* words) { return _mm_loadu_si128(reinterpret_cast<const Reg*>(words)); }
  static void store(uint16_t* words, Reg value) { _mm_storeu_si128(reinterpret_cast<Reg*>(words), value); }
  static Reg splat(uint16_t value) { return _mm_set1_epi16(static_cast<short>(value)); }
  static Reg broadcast_pair(const uint32_t* pair) { return _mm_set1_epi32(static_cast<int>(*pair)); }
  static Reg add(Reg x, Reg y) { return _mm_add_epi16(x, y); }
  static Reg shift_left(Reg a, __m128i count) { return _mm_sll_epi16(a, count); }
  static Reg shift_right(Reg a, __m128i count) { return _mm_srl_epi16(a, count); }
  static Reg shift_right_signed(Reg a, __m128i count) { return _mm_sra_epi16(a, count); }
  static Mask below(Reg x, Reg y) { return _mm_cmplt_epu16_mask(x, y); }
  static Mask equal(Reg x, Reg y) { return _mm_cmpeq_epi16_mask(x, y); }
  static Reg blend(Mask m, Reg x, Reg y) { return _mm_mask_blend_epi16(m, x, y); }  // m ? y : x
  static Reg add_where(Reg src, Mask m, Reg x, Reg y) { return _mm_mask_add_epi16(src, m, x, y); }
  static Reg sub_where(Reg src, Mask m, Reg x, Reg y) { return _mm_mask_sub_epi16(src, m, x, y); }
  static Reg only_where(Mask m, Reg x) { return _mm_maskz_mov_epi16(m, x); }
  static Reg exclusive_or(Reg x, Reg y) { return _mm_xor_si128(x, y); }
  static Reg either(Reg x, Reg y) { return _mm_or_si128(x, y); }
  static Reg or_of_xor(Reg acc, Reg x, Reg y) { return _mm_ternarylogic_epi64(acc, x, y, kOrOfXor); }
  static bool any(Reg value) { return _mm_test_epi64_mask(value, value) != 0; }
  // The SSE2 instructions in their two-operand form (the result replaces
  // A's copy), as the 128-bit width tests them.
  TARVELO_FUSED_KERNELS(TARVELO_TWO_OPERAND_SITE)
  TARVELO_SWEEP_WORD_OPS(_mm, si128)
};

// The three-operand forms: "x" keeps to registers 0 to 15, which the
// assembler encodes with VEX (the AVX2 instruction at 256 bits); zmm
// registers take EVEX, any of them.
struct Ymm {
  using Reg = __m256i;
  using Mask = __mmask16;
  static constexpr int kBlockSteps = 8;
  static constexpr bool kStoresResults = true;
  static constexpr bool kDifferencesPerCheck = true;
  static constexpr int kChains = 4;
  static Reg load(const uint16_t* words) { return _mm256_loadu_si256(reinterpret_cast<const Reg*>(words)); }
  static void store(uint16_t* words, Reg value) { _mm256_storeu_si256(reinterpret_cast<Reg*>(words), value); }
  static Reg splat(uint16_t value) { return _mm256_set1_epi16(static_cast<short>(value)); }
  static Reg broadcast_pair(const uint32_t* pair) { return _mm256_set1_epi32(static_cast<int>(*pair)); }
  static Reg add(Reg x, Reg y) { return _mm256_add_epi16(x, y); }
  static Reg shift_left(Reg a, __m128i count) { return _mm256_sll_epi16(a, count); }
  static Reg shift_right(Reg a, __m128i count) { return _mm256_srl_epi16(a, count); }
  static Reg shift_right_signed(Reg a, __m128i count) { return _mm256_sra_epi16(a, count); }
  static Mask below(Reg x, Reg y) { return _mm256_cmplt_epu16_mask(x, y); }
  static Mask equal(Reg x, Reg y) { return _mm256_cmpeq_epi16_mask(x, y); }
  static Reg blend(Mask m, Reg x, Reg y) { return _mm256_mask_blend_epi16(m, x, y); }  // m ? y : x
  static Reg add_where(Reg src, Mask m, Reg x, Reg y) { return _mm256_mask_add_epi16(src, m, x, y); }
  static Reg sub_where(Reg src, Mask m, Reg x, Reg y) { return _mm256_mask_sub_epi16(src, m, x, y); }
  static Reg only_where(Mask m, Reg x) { return _mm256_maskz_mov_epi16(m, x); }
  static Reg exclusive_or(Reg x, Reg y) { return _mm256_xor_si256(x, y); }
  static Reg either(Reg x, Reg y) { return _mm256_or_si256(x, y); }
  static Reg or_of_xor(Reg acc, Reg x, Reg y) { return _mm256_ternarylogic_epi64(acc, x, y, kOrOfXor); }
  static bool any(Reg value) { return _mm256_test_epi64_mask(value, value) != 0; }
  TARVELO_FUSED_KERNELS(TARVELO_THREE_OPERAND_SITE)
  TARVELO_SWEEP_WORD_OPS(_mm256, si256)
};

struct Zmm {
  using Reg = __m512i;
  using Mask = __mmask32;
  static constexpr int kBlockSteps = 8;
  static constexpr bool kStoresResults = true;
  static constexpr bool kDifferencesPerCheck = true;
  // One chain: with only two ports for 512-bit work, fewer instructions
  // beat shorter chains.
  static constexpr int kChains = 1;
  static Reg load(const uint16_t* words) { return _mm512_loadu_si512(words); }
  static void store(uint16_t* words, Reg value) { _mm512_storeu_si512(words, value); }
  static Reg splat(uint16_t value) { return _mm512_set1_epi16(static_cast<short>(value)); }
  static Reg broadcast_pair(const uint32_t* pair) { return _mm512_set1_epi32(static_cast<int>(*pair)); }
  static Reg add(Reg x, Reg y) { return _mm512_add_epi16(x, y); }
  static Reg shift_left(Reg a, __m128i count) { return _mm512_sll_epi16(a, count); }
  static Reg shift_right(Reg a, __m128i count) { return _mm512_srl_epi16(a, count); }
  static Reg shift_right_signed(Reg a, __m128i count) { return _mm512_sra_epi16(a, count); }
  static Mask below(Reg x, Reg y) { return _mm512_cmplt_epu16_mask(x, y); }
  static Mask equal(Reg x, Reg y) { return _mm512_cmpeq_epi16_mask(x, y); }
  static Reg blend(Mask m, Reg x, Reg y) { return _mm512_mask_blend_epi16(m, x, y); }  // m ? y : x
  static Reg add_where(Reg src, Mask m, Reg x, Reg y) { return _mm512_mask_add_epi16(src, m, x, y); }
  static Reg sub_where(Reg src, Mask m, Reg x, Reg y) { return _mm512_mask_sub_epi16(src, m, x, y); }
  static Reg only_where(Mask m, Reg x) { return _mm512_maskz_mov_epi16(m, x); }
  static Reg exclusive_or(Reg x, Reg y) { return _mm512_xor_si512(x, y); }
  static Reg either(Reg x, Reg y) { return _mm512_or_si512(x, y); }
  static Reg or_of_xor(Reg acc, Reg x, Reg y) { return _mm512_ternarylogic_epi64(acc, x, y, kOrOfXor); }
  static bool any(Reg value) { return _mm512_test_epi64_mask(value, value) != 0; }
  TARVELO_FUSED_KERNELS(TARVELO_EVEX_SITE)
  TARVELO_SWEEP_WORD_OPS(_mm512, si512)
};


// The running sums on masks, for any of the widths above.
template <typename W>
struct MaskedOps : W {
  using Reg = typename W::Reg;
  using Mask = typename W::Mask;
  // What 2^kShift steps add: the low word of 2^kShift a, and the high word
  // of the unsigned and of the signed product, each also plus one (a
  // carry); and the lanes where a is negative.
  struct Stride {
    Reg low, high, high_plus_one, high_signed, high_signed_plus_one, minus_one;
    Mask a_negative;
  };
  template <int kShift>
  static Stride stride(Reg a) {
    const __m128i count_low = _mm_cvtsi32_si128(kShift), count_high = _mm_cvtsi32_si128(16 - kShift);
    const Reg one = W::splat(1), high = W::shift_right(a, count_high);
    const Reg high_signed = W::shift_right_signed(a, count_high);
    return {W::shift_left(a, count_low), high,          W::add(high, one),          high_signed,
            W::add(high_signed, one),    W::splat(0xFFFF), W::below(W::splat(0x7FFF), a)};
  }
  // B by a broadcast load, which takes no vector unit.
  static constexpr bool kLoadsB = true;
  static constexpr bool kSignedHighFromB = true;
  template <int kShift, bool kSigned>
  static void advance(Reg& low, Reg& high, Reg& high_signed, const Stride& s) {
    low = W::add(low, s.low);
    const Mask carry = W::below(low, s.low);
    if constexpr (kShift == 0) {
      // One step adds no high word to the unsigned product: the carry alone,
      // by one subtraction under the mask.
      high = W::sub_where(high, carry, high, s.minus_one);
      if constexpr (kSigned) high_signed = W::add_where(W::add(high_signed, s.high_signed), carry, high_signed,
                                                        s.high_signed_plus_one);
    } else {
      // The blends lie outside the sums' chains of dependences: one
      // addition per stride each.
      high = W::add(high, W::blend(carry, s.high, s.high_plus_one));
      if constexpr (kSigned) high_signed = W::add(high_signed, W::blend(carry, s.high_signed, s.high_signed_plus_one));
    }
  }
  // b below 0x8000: the signed product's high word is the unsigned one,
  // less b where a is negative; and the inverse, on a result of PMULHW.
  static Reg signed_high_from_b(Reg high, const Stride& s, Reg b) { return W::sub_where(high, s.a_negative, high, b); }
  static Reg unsigned_high_from_signed(Reg got, const Stride& s, Reg b) {
    return W::add_where(got, s.a_negative, got, b);
  }
  static Reg flip_where_equal(Reg result, Reg b, Reg flip_b, Reg mask) {
    return W::exclusive_or(result, W::only_where(W::equal(b, flip_b), mask));
  }
};

}  // namespace
}  // namespace tarvelo

#endif  // TARVELO_CHECKS_SWEEP_SWEEP_STEPS_EVEX_H_
