// The wide checks' screen on AVX-512DQ. Built with -mavx512f -mavx512dq and
// reached only through avx512_block_routines() after the processor was
// found to support AVX-512DQ; the file defines no objects with
// constructors.
//
// The exact products come from the floating-point unit, never from an
// integer multiplier: a 32-bit factor is exact as a double, the double
// product p is the exact product rounded, and a fused multiply-subtract
// gives what the rounding dropped, e = x*y - p, exactly (the rounding error
// of a product is itself a double, in any rounding mode). Both are integers
// below 2^64 in magnitude, so they convert to 64-bit integers exactly, and
// p + e modulo 2^64 is the exact product. A 64x64 product modulo 2^64 is
// three such 32x32 products.
//
// A screen is never the verdict: a quad it finds different is compared with
// its scalar model, which decides.
#include <immintrin.h>

#include "checks/random/blocks.h"
#include "checks/random/wide_screens.h"

namespace tarvelo {
namespace {

// The shifts in the compiler's vector arithmetic (the same instructions;
// GCC's shift intrinsics for zmm warn of an uninitialized value they never
// read in 32-bit builds).
using Unsigned64s = unsigned long long __attribute__((vector_size(64)));
using Signed64s = long long __attribute__((vector_size(64)));
__m512i low_dwords(__m512i x) { return _mm512_and_si512(x, _mm512_set1_epi64(0xFFFFFFFF)); }
__m512i high_dwords_down(__m512i x) { return reinterpret_cast<__m512i>(reinterpret_cast<Unsigned64s>(x) >> 32); }
__m512i low_dwords_up(__m512i x) { return reinterpret_cast<__m512i>(reinterpret_cast<Unsigned64s>(x) << 32); }
__m512i signed_low_dwords(__m512i x) {
  return reinterpret_cast<__m512i>(reinterpret_cast<Signed64s>(low_dwords_up(x)) >> 32);
}

// The exact products of each qword's factors, which are 32-bit numbers:
// unsigned (high dwords zero) or signed (sign-extended).
__m512i unsigned_products(__m512i x, __m512i y) {
  const __m512d dx = _mm512_cvtepu64_pd(x), dy = _mm512_cvtepu64_pd(y);
  const __m512d p = _mm512_mul_pd(dx, dy);
  const __m512d e = _mm512_fmsub_pd(dx, dy, p);
  return _mm512_add_epi64(_mm512_cvtpd_epu64(p), _mm512_cvtpd_epi64(e));
}
__m512i signed_products(__m512i x, __m512i y) {
  const __m512d dx = _mm512_cvtepi64_pd(x), dy = _mm512_cvtepi64_pd(y);
  const __m512d p = _mm512_mul_pd(dx, dy);
  const __m512d e = _mm512_fmsub_pd(dx, dy, p);
  return _mm512_add_epi64(_mm512_cvtpd_epi64(p), _mm512_cvtpd_epi64(e));
}

// PMULUDQ and PMULDQ: the product of each qword's low dwords.
__m512i even_unsigned_products(__m512i a, __m512i b) { return unsigned_products(low_dwords(a), low_dwords(b)); }
__m512i even_signed_products(__m512i a, __m512i b) {
  return signed_products(signed_low_dwords(a), signed_low_dwords(b));
}

// PMULLD: the low dword of each dword product, the even ones and the odd.
__m512i dword_low_products(__m512i a, __m512i b) {
  const __m512i even = low_dwords(even_unsigned_products(a, b));
  const __m512i odd = low_dwords_up(unsigned_products(high_dwords_down(a), high_dwords_down(b)));
  return _mm512_or_si512(even, odd);
}

// VPMULLQ: a*b modulo 2^64 = al*bl + (ah*bl + al*bh) * 2^32.
__m512i qword_low_products(__m512i a, __m512i b) {
  const __m512i al = low_dwords(a), ah = high_dwords_down(a), bl = low_dwords(b), bh = high_dwords_down(b);
  const __m512i cross = _mm512_add_epi64(unsigned_products(ah, bl), unsigned_products(al, bh));
  return _mm512_add_epi64(unsigned_products(al, bl), low_dwords_up(cross));
}

// The screen for wide_screens.h.
struct Screen {
  static constexpr size_t kQuads = 8;
  static constexpr bool has(WideProduct product) { return product != WideProduct::none; }
  template <WideProduct kProduct>
  static __m512i product(const WordQuad* a, const WordQuad* b) {
    const __m512i x = _mm512_loadu_si512(a), y = _mm512_loadu_si512(b);
    if constexpr (kProduct == WideProduct::even_unsigned) return even_unsigned_products(x, y);
    if constexpr (kProduct == WideProduct::even_signed) return even_signed_products(x, y);
    if constexpr (kProduct == WideProduct::dword_low) return dword_low_products(x, y);
    if constexpr (kProduct == WideProduct::qword_low) return qword_low_products(x, y);
  }
  template <WideProduct kProduct>
  static unsigned differing(const WordQuad* a, const WordQuad* b, const WordQuad* results) {
    return _mm512_cmpneq_epi64_mask(_mm512_loadu_si512(results), product<kProduct>(a, b));
  }
  template <WideProduct kProduct>
  static void store(const WordQuad* a, const WordQuad* b, WordQuad* expected) {
    _mm512_storeu_si512(expected, product<kProduct>(a, b));
  }
};

}  // namespace

uint32_t avx512dq_count_wide(const TestBlock& block, CheckKind check, size_t n) {
  return count_wide<Screen>(block, check, n);
}

bool avx512dq_wide_expected(CheckKind check, const WordQuad* a, const WordQuad* b, WordQuad* expected,
                            size_t quads) {
  return wide_expected<Screen>(check, a, b, expected, quads);
}

}  // namespace tarvelo
