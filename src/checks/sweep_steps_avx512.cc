// The sweep's fused steps with AVX-512: at 512 bits VPMULLW, VPMULHW and
// VPMULHUW on zmm registers (AVX-512BW), and at 128 and 256 bits the SSE2
// and AVX2 instructions with the reference on AVX-512VL's masks and
// ternary logic. Built with -mavx512bw -mavx512vl and reached only once the
// width's kernels passed their probe and the processor has AVX-512BW (and
// VL below 512 bits).
//
// The reference keeps each lane's product as 16-bit words: the low word
// gains a at every step, and its carry out (the new low word below a, an
// unsigned compare into a mask register) adds one to both high words; the
// signed high word also gains a's sign (all ones for a negative a), or
// while b is below 0x8000 is the unsigned one less b where a is negative.
// Each result is compared in full by one ternary-logic instruction that
// folds result ^ expected into the block's differences. Only additions,
// compares and logic.
#include <immintrin.h>

#include "checks/sweep_steps.h"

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
  static Reg load(const uint16_t* words) { return _mm_loadu_si128(reinterpret_cast<const Reg*>(words)); }
  static void store(uint16_t* words, Reg value) { _mm_storeu_si128(reinterpret_cast<Reg*>(words), value); }
  static Reg splat(uint16_t value) { return _mm_set1_epi16(static_cast<short>(value)); }
  static Reg broadcast_pair(const uint32_t* pair) { return _mm_set1_epi32(static_cast<int>(*pair)); }
  static Reg add(Reg x, Reg y) { return _mm_add_epi16(x, y); }
  static Reg sign(Reg a) { return _mm_srai_epi16(a, 15); }
  static Mask below(Reg x, Reg y) { return _mm_cmplt_epu16_mask(x, y); }
  static Mask equal(Reg x, Reg y) { return _mm_cmpeq_epi16_mask(x, y); }
  static Reg add_where(Reg src, Mask m, Reg x, Reg y) { return _mm_mask_add_epi16(src, m, x, y); }
  static Reg sub_where(Reg src, Mask m, Reg x, Reg y) { return _mm_mask_sub_epi16(src, m, x, y); }
  static Reg only_where(Mask m, Reg x) { return _mm_maskz_mov_epi16(m, x); }
  static Reg exclusive_or(Reg x, Reg y) { return _mm_xor_si128(x, y); }
  static Reg or_of_xor(Reg acc, Reg x, Reg y) { return _mm_ternarylogic_epi64(acc, x, y, kOrOfXor); }
  static bool any(Reg value) { return _mm_test_epi64_mask(value, value) != 0; }
  // The SSE2 instructions in their two-operand form (the result replaces
  // A's copy), as the 128-bit width tests them.
#define TARVELO_XMM_SWEEP_KERNEL(name, instruction)                            \
  static Reg name(Reg a, Reg b) {                                              \
    Reg result = a;                                                            \
    asm volatile(instruction " %[b], %[r]" : [r] "+x"(result) : [b] "x"(b));   \
    return result;                                                             \
  }
  TARVELO_XMM_SWEEP_KERNEL(low, "pmullw")
  TARVELO_XMM_SWEEP_KERNEL(high, "pmulhw")
  TARVELO_XMM_SWEEP_KERNEL(high_unsigned, "pmulhuw")
#undef TARVELO_XMM_SWEEP_KERNEL
};

// The three-operand forms: "x" keeps to registers 0 to 15, which the
// assembler encodes with VEX (the AVX2 instruction at 256 bits); zmm
// registers take EVEX, any of them.
#define TARVELO_THREE_OPERAND_KERNEL(name, instruction, constraint)                                   \
  static Reg name(Reg a, Reg b) {                                                                    \
    Reg result;                                                                                      \
    asm volatile(instruction " %[b], %[a], %[r]" : [r] "=" constraint(result) : [a] constraint(a), \
                 [b] constraint(b));                                                                 \
    return result;                                                                                   \
  }

struct Ymm {
  using Reg = __m256i;
  using Mask = __mmask16;
  static constexpr int kBlockSteps = 8;
  static Reg load(const uint16_t* words) { return _mm256_loadu_si256(reinterpret_cast<const Reg*>(words)); }
  static void store(uint16_t* words, Reg value) { _mm256_storeu_si256(reinterpret_cast<Reg*>(words), value); }
  static Reg splat(uint16_t value) { return _mm256_set1_epi16(static_cast<short>(value)); }
  static Reg broadcast_pair(const uint32_t* pair) { return _mm256_set1_epi32(static_cast<int>(*pair)); }
  static Reg add(Reg x, Reg y) { return _mm256_add_epi16(x, y); }
  static Reg sign(Reg a) { return _mm256_srai_epi16(a, 15); }
  static Mask below(Reg x, Reg y) { return _mm256_cmplt_epu16_mask(x, y); }
  static Mask equal(Reg x, Reg y) { return _mm256_cmpeq_epi16_mask(x, y); }
  static Reg add_where(Reg src, Mask m, Reg x, Reg y) { return _mm256_mask_add_epi16(src, m, x, y); }
  static Reg sub_where(Reg src, Mask m, Reg x, Reg y) { return _mm256_mask_sub_epi16(src, m, x, y); }
  static Reg only_where(Mask m, Reg x) { return _mm256_maskz_mov_epi16(m, x); }
  static Reg exclusive_or(Reg x, Reg y) { return _mm256_xor_si256(x, y); }
  static Reg or_of_xor(Reg acc, Reg x, Reg y) { return _mm256_ternarylogic_epi64(acc, x, y, kOrOfXor); }
  static bool any(Reg value) { return _mm256_test_epi64_mask(value, value) != 0; }
  TARVELO_THREE_OPERAND_KERNEL(low, "vpmullw", "x")
  TARVELO_THREE_OPERAND_KERNEL(high, "vpmulhw", "x")
  TARVELO_THREE_OPERAND_KERNEL(high_unsigned, "vpmulhuw", "x")
};

struct Zmm {
  using Reg = __m512i;
  using Mask = __mmask32;
  static constexpr int kBlockSteps = 8;
  static Reg load(const uint16_t* words) { return _mm512_loadu_si512(words); }
  static void store(uint16_t* words, Reg value) { _mm512_storeu_si512(words, value); }
  static Reg splat(uint16_t value) { return _mm512_set1_epi16(static_cast<short>(value)); }
  static Reg broadcast_pair(const uint32_t* pair) { return _mm512_set1_epi32(static_cast<int>(*pair)); }
  static Reg add(Reg x, Reg y) { return _mm512_add_epi16(x, y); }
  static Reg sign(Reg a) { return _mm512_srai_epi16(a, 15); }
  static Mask below(Reg x, Reg y) { return _mm512_cmplt_epu16_mask(x, y); }
  static Mask equal(Reg x, Reg y) { return _mm512_cmpeq_epi16_mask(x, y); }
  static Reg add_where(Reg src, Mask m, Reg x, Reg y) { return _mm512_mask_add_epi16(src, m, x, y); }
  static Reg sub_where(Reg src, Mask m, Reg x, Reg y) { return _mm512_mask_sub_epi16(src, m, x, y); }
  static Reg only_where(Mask m, Reg x) { return _mm512_maskz_mov_epi16(m, x); }
  static Reg exclusive_or(Reg x, Reg y) { return _mm512_xor_si512(x, y); }
  static Reg or_of_xor(Reg acc, Reg x, Reg y) { return _mm512_ternarylogic_epi64(acc, x, y, kOrOfXor); }
  static bool any(Reg value) { return _mm512_test_epi64_mask(value, value) != 0; }
  TARVELO_THREE_OPERAND_KERNEL(low, "vpmullw", "v")
  TARVELO_THREE_OPERAND_KERNEL(high, "vpmulhw", "v")
  TARVELO_THREE_OPERAND_KERNEL(high_unsigned, "vpmulhuw", "v")
};

#undef TARVELO_THREE_OPERAND_KERNEL

// The running sums on masks, for any of the widths above.
template <typename W>
struct MaskedOps : W {
  using Reg = typename W::Reg;
  using Mask = typename W::Mask;
  struct Constants {
    Mask a_negative;
    Reg a_sign_plus_one;  // a's sign plus a carry
    Reg minus_one;
  };
  static Constants constants(Reg a) {
    const Reg minus_one = W::splat(0xFFFF);
    return {W::below(W::splat(0x7FFF), a), W::add(W::sign(a), W::splat(1)), minus_one};
  }
  // B by a broadcast load, which takes no vector unit.
  static constexpr bool kLoadsB = true;
  static constexpr bool kSignedHighFromB = true;
  template <bool kSigned>
  static void advance(Reg& low, Reg& high, Reg& high_signed, Reg a, Reg a_sign, const Constants& c) {
    low = W::add(low, a);
    const Mask carry = W::below(low, a);
    high = W::sub_where(high, carry, high, c.minus_one);
    // Each running sum takes one addition per step in its chain.
    if constexpr (kSigned) {
      high_signed = W::add_where(W::add(high_signed, a_sign), carry, high_signed, c.a_sign_plus_one);
    }
  }
  // b below 0x8000: the signed product's high word is the unsigned one,
  // less b where a is negative.
  static Reg signed_high_from_b(Reg high, const Constants& c, Reg b) {
    return W::sub_where(high, c.a_negative, high, b);
  }
  // The inverse, on a result of PMULHW: plus b where a is negative.
  static Reg unsigned_high_from_signed(Reg got, const Constants& c, Reg b) {
    return W::add_where(got, c.a_negative, got, b);
  }
  static Reg flip_where_equal(Reg result, Reg b, Reg flip_b, Reg mask) {
    return W::exclusive_or(result, W::only_where(W::equal(b, flip_b), mask));
  }
};

}  // namespace

size_t sweep_steps_sse2_masked(const SweepStepsCall& call, SweepStepState& state, SweepBlock& block) {
  return fused_sweep_steps_entry<MaskedOps<Xmm>>(call, state, block);
}

size_t sweep_steps_avx2_masked(const SweepStepsCall& call, SweepStepState& state, SweepBlock& block) {
  return fused_sweep_steps_entry<MaskedOps<Ymm>>(call, state, block);
}

size_t sweep_steps_avx512(const SweepStepsCall& call, SweepStepState& state, SweepBlock& block) {
  return fused_sweep_steps_entry<MaskedOps<Zmm>>(call, state, block);
}

}  // namespace tarvelo
