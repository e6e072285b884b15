// The wide checks' screen on AVX2, for PMULUDQ, PMULDQ and PMULLD (VPMULLQ
// needs AVX-512). Built with -mavx2 and reached only through
// avx2_block_routines() after the processor was found to support AVX2; the
// file defines no objects with constructors.
//
// The exact products come from the floating-point unit, never from an
// integer multiplier. AVX2 converts no 64-bit integers to doubles, so the
// factors stay below 2^52, where 2^52 + x is a double whose low bits are x:
// a 32-bit factor y and the two 16-bit halves of the other, x = xh * 2^16 +
// xl, give the products xl * y and xh * y, each below 2^48 and so exact as
// a double, and x * y = xl * y + (xh * y) * 2^16 modulo 2^64. A signed
// product is the unsigned one of the same dwords less 2^32 times each
// factor whose other factor is negative.
//
// A screen is never the verdict: a quad it finds different is compared with
// its scalar model, which decides.
#include <immintrin.h>

#include "checks/random/blocks.h"
#include "checks/random/wide_screens.h"

namespace tarvelo {
namespace {

__m256i low_dwords(__m256i x) { return _mm256_and_si256(x, _mm256_set1_epi64x(0xFFFFFFFF)); }

// 2^52 as a double, and its bits.
constexpr long long kTwo52Bits = 0x4330000000000000;

// The numbers below 2^52 as doubles, and back.
__m256d as_doubles(__m256i x) {
  const __m256d two52 = _mm256_castsi256_pd(_mm256_set1_epi64x(kTwo52Bits));
  return _mm256_sub_pd(_mm256_castsi256_pd(_mm256_or_si256(x, _mm256_set1_epi64x(kTwo52Bits))), two52);
}
__m256i as_integers(__m256d x) {
  const __m256d two52 = _mm256_castsi256_pd(_mm256_set1_epi64x(kTwo52Bits));
  return _mm256_sub_epi64(_mm256_castpd_si256(_mm256_add_pd(x, two52)), _mm256_set1_epi64x(kTwo52Bits));
}

// The exact products of each qword's factors, unsigned 32-bit numbers (the
// high dwords zero).
__m256i unsigned_products(__m256i x, __m256i y) {
  const __m256d dy = as_doubles(y);
  const __m256d low = _mm256_mul_pd(as_doubles(_mm256_and_si256(x, _mm256_set1_epi64x(0xFFFF))), dy);
  const __m256d high = _mm256_mul_pd(as_doubles(_mm256_srli_epi64(x, 16)), dy);
  return _mm256_add_epi64(as_integers(low), _mm256_slli_epi64(as_integers(high), 16));
}

// PMULUDQ and PMULDQ: the product of each qword's low dwords.
__m256i even_unsigned_products(__m256i a, __m256i b) { return unsigned_products(low_dwords(a), low_dwords(b)); }
__m256i even_signed_products(__m256i a, __m256i b) {
  const __m256i x = low_dwords(a), y = low_dwords(b);
  // The sign of each low dword, as all ones or zero across its qword.
  const __m256i x_negative = _mm256_cmpgt_epi64(_mm256_setzero_si256(), _mm256_slli_epi64(a, 32));
  const __m256i y_negative = _mm256_cmpgt_epi64(_mm256_setzero_si256(), _mm256_slli_epi64(b, 32));
  const __m256i correction = _mm256_add_epi64(_mm256_and_si256(x_negative, y), _mm256_and_si256(y_negative, x));
  return _mm256_sub_epi64(unsigned_products(x, y), _mm256_slli_epi64(correction, 32));
}

// PMULLD: the low dword of each dword product, the even ones and the odd.
__m256i dword_low_products(__m256i a, __m256i b) {
  const __m256i even = low_dwords(even_unsigned_products(a, b));
  const __m256i odd = _mm256_slli_epi64(unsigned_products(_mm256_srli_epi64(a, 32), _mm256_srli_epi64(b, 32)), 32);
  return _mm256_or_si256(even, odd);
}

// The screen for wide_screens.h.
struct Screen {
  static constexpr size_t kQuads = 4;
  static constexpr bool has(WideProduct product) {
    return product != WideProduct::none && product != WideProduct::qword_low;
  }
  template <WideProduct kProduct>
  static __m256i product(const WordQuad* a, const WordQuad* b) {
    const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(a));
    const __m256i y = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b));
    if constexpr (kProduct == WideProduct::even_unsigned) return even_unsigned_products(x, y);
    if constexpr (kProduct == WideProduct::even_signed) return even_signed_products(x, y);
    if constexpr (kProduct == WideProduct::dword_low) return dword_low_products(x, y);
  }
  template <WideProduct kProduct>
  static unsigned differing(const WordQuad* a, const WordQuad* b, const WordQuad* results) {
    const __m256i equal =
        _mm256_cmpeq_epi64(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(results)), product<kProduct>(a, b));
    return ~static_cast<unsigned>(_mm256_movemask_pd(_mm256_castsi256_pd(equal))) & 0xFu;
  }
  template <WideProduct kProduct>
  static void store(const WordQuad* a, const WordQuad* b, WordQuad* expected) {
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(expected), product<kProduct>(a, b));
  }
};

}  // namespace

uint32_t avx2_count_wide(const TestBlock& block, CheckKind check, size_t n) {
  return count_wide<Screen>(block, check, n);
}

bool avx2_wide_expected(CheckKind check, const WordQuad* a, const WordQuad* b, WordQuad* expected, size_t quads) {
  return wide_expected<Screen>(check, a, b, expected, quads);
}

}  // namespace tarvelo
