// The plain register operations every fused form's Ops shares beyond its
// own, by the intrinsics' prefix (_mm, _mm256, _mm512) and the suffix of
// their whole-register logic (si128, si256, si512): for the expected values
// of pmulhrsw, pmaddwd and pmaddubsw (sweep_steps.h). Only additions,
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
