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

#include <bit>

#include "checks/random/blocks.h"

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

using Expected = __m512i (*)(__m512i, __m512i);

// The quads i < n on which `check` differs from its model: those the
// screen finds different, each judged by the model.
template <Expected expected_of>
uint32_t count_screened(const TestBlock& block, CheckKind check, size_t n) {
  const WordQuad* a = operands_a(block, check);
  const WordQuad* b = operands_b(block, check);
  const WordQuad* results = block.result[index_of(check)];
  uint32_t count = 0;
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const __m512i expected = expected_of(_mm512_loadu_si512(&a[i]), _mm512_loadu_si512(&b[i]));
    for (unsigned differ = _mm512_cmpneq_epi64_mask(_mm512_loadu_si512(&results[i]), expected); differ != 0;
         differ &= differ - 1) {
      count += count_by_model(block, check, i + std::countr_zero(differ), i + std::countr_zero(differ) + 1);
    }
  }
  return count + count_by_model(block, check, i, n);
}

template <Expected expected_of>
void expected_quads(const WordQuad* a, const WordQuad* b, WordQuad* expected, size_t quads) {
  for (size_t i = 0; i + 8 <= quads; i += 8) {
    _mm512_storeu_si512(&expected[i], expected_of(_mm512_loadu_si512(&a[i]), _mm512_loadu_si512(&b[i])));
  }
}

}  // namespace

uint32_t avx512dq_count_wide(const TestBlock& block, CheckKind check, size_t n) {
  switch (lane_kind(check)) {
    case LaneKind::even_dword_product:
      return lane_shape(check).signed_factors ? count_screened<even_signed_products>(block, check, n)
                                              : count_screened<even_unsigned_products>(block, check, n);
    case LaneKind::dword_low_product: return count_screened<dword_low_products>(block, check, n);
    case LaneKind::qword_low_product: return count_screened<qword_low_products>(block, check, n);
    default: return count_by_model(block, check, 0, n);
  }
}

bool avx512dq_wide_expected(CheckKind check, const WordQuad* a, const WordQuad* b, WordQuad* expected,
                            size_t quads) {
  switch (lane_kind(check)) {
    case LaneKind::even_dword_product:
      if (lane_shape(check).signed_factors) {
        expected_quads<even_signed_products>(a, b, expected, quads);
      } else {
        expected_quads<even_unsigned_products>(a, b, expected, quads);
      }
      return true;
    case LaneKind::dword_low_product: expected_quads<dword_low_products>(a, b, expected, quads); return true;
    case LaneKind::qword_low_product: expected_quads<qword_low_products>(a, b, expected, quads); return true;
    default: return false;
  }
}

}  // namespace tarvelo
