// The plain register operations every fused form's Ops shares beyond its
// own, by the intrinsics' prefix (_mm, _mm256, _mm512) and the suffix of
// their whole-register logic (si128, si256, si512): for the expected values
// of the words between a product's halves and of the sums of products
// (sweep_steps.h). Only additions,
// shifts, averages and logic.
#pragma once

#define TARVELO_SWEEP_WORD_OPS(prefix, whole)                                                        \
  static Reg subtract(Reg x, Reg y) { return prefix##_sub_epi16(x, y); }                             \
  static Reg both(Reg x, Reg y) { return prefix##_and_##whole(x, y); }                               \
  static Reg average(Reg x, Reg y) { return prefix##_avg_epu16(x, y); }                              \
  static Reg add_saturated(Reg x, Reg y) { return prefix##_adds_epi16(x, y); }                       \
  static Reg splat_pairs(uint32_t value) { return prefix##_set1_epi32(static_cast<int>(value)); }    \
  static Reg add_pairs(Reg x, Reg y) { return prefix##_add_epi32(x, y); }                            \
  template <int kCount>                                                                              \
  static Reg shift_left_words(Reg x) {                                                               \
    return prefix##_slli_epi16(x, kCount);                                                           \
  }                                                                                                  \
  template <int kCount>                                                                              \
  static Reg shift_right_words(Reg x) {                                                              \
    return prefix##_srli_epi16(x, kCount);                                                           \
  }                                                                                                  \
  template <int kCount>                                                                              \
  static Reg shift_left_pairs(Reg x) {                                                               \
    return prefix##_slli_epi32(x, kCount);                                                           \
  }                                                                                                  \
  template <int kCount>                                                                              \
  static Reg shift_right_pairs(Reg x) {                                                              \
    return prefix##_srli_epi32(x, kCount);                                                           \
  }

// The kernels of the fused steps, one per declared check: kernel<check>(a,
// b) executes the check's instruction once, on registers, as the form's
// site macro writes it; volatile, so that the compiler can neither drop nor
// merge two executions. The sites:
// - two-operand SSE forms, the result replacing A's copy;
// - MMX forms on a reference in xmm registers (of which the low 64 bits
//   mean anything): A and B move to mm registers and the result back, as
//   the compiler chooses (GCC keeps __m64 values in xmm registers in 64-bit
//   code), the instruction itself on mm registers ("y"); whoever runs them
//   empties the MMX state before any x87 code can run;
// - three-operand VEX/EVEX forms ("v" and the mnemonic) with the register
//   constraint "x" (registers 0 to 15: VEX at 128 and 256 bits) or "v" (any
//   register: EVEX).
#define TARVELO_FUSED_KERNELS(site)                 \
  template <CheckKind kCheck>                       \
  static Reg kernel(Reg a, Reg b) {                 \
    Reg result = a;                                 \
    TARVELO_CHECK_LIST(site)                        \
    return result;                                  \
  }
#define TARVELO_TWO_OPERAND_SITE(name, ...) \
  if constexpr (kCheck == CheckKind::name) asm volatile(#name " %[b], %[r]" : [r] "+x"(result) : [b] "x"(b));
#define TARVELO_MMX_SITE(name, ...)                                                                     \
  if constexpr (kCheck == CheckKind::name) {                                                            \
    __m64 on_mm = _mm_movepi64_pi64(result);                                                            \
    asm volatile(#name " %[b], %[r]" : [r] "+y"(on_mm) : [b] "y"(_mm_movepi64_pi64(b)));              \
    result = _mm_movpi64_epi64(on_mm);                                                                  \
  }
#define TARVELO_V_FORM_SITE(name, constraint)                                                               \
  if constexpr (kCheck == CheckKind::name)                                                                  \
    asm volatile("v" #name " %[b], %[a], %[r]" : [r] "=" constraint(result) : [a] constraint(a), [b] constraint(b));
#define TARVELO_THREE_OPERAND_SITE(name, ...) TARVELO_V_FORM_SITE(name, "x")
#define TARVELO_EVEX_SITE(name, ...) TARVELO_V_FORM_SITE(name, "v")
