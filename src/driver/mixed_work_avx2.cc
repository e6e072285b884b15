// The other work of the pattern `mixed`, compiled for AVX2 and FMA: the
// same vector execution units as the tests, busy with instructions that are
// not under test. Every packed integer multiply of AVX2 is a check's, so the
// integer work is adds and logic, no multiply.
#include <immintrin.h>

#include <cstdint>

namespace tarvelo {

void run_other_vector_work_avx2(int rounds) {
  __m256d x = _mm256_set1_pd(1.0000001), y = _mm256_set1_pd(0.9999999), sum = _mm256_set1_pd(0.5);
  __m256 f = _mm256_set1_ps(1.0001f), g = _mm256_set1_ps(0.9999f);
  __m256i p = _mm256_set1_epi32(0x12345677), q = _mm256_set1_epi32(0x0F0F0F0F);
  for (int i = 0; i < rounds; ++i) {
    sum = _mm256_fmadd_pd(x, y, sum);  // floating-point multiply-adds
    x = _mm256_fmsub_pd(x, y, sum);
    f = _mm256_mul_ps(f, g);           // and multiplies
    g = _mm256_fmadd_ps(f, g, f);
    p = _mm256_add_epi32(p, q);        // 32-bit vector adds
    q = _mm256_xor_si256(q, p);        // and logic
  }
  // Kept, so that the compiler keeps the work; read as integers, since
  // scalar floating point on 32-bit x86 would go through the x87 unit,
  // which the MMX state of the tests occupies.
  __m256i kept = _mm256_add_epi32(_mm256_castpd_si256(_mm256_add_pd(sum, x)), _mm256_castps_si256(_mm256_add_ps(f, g)));
  volatile int32_t sink = _mm256_extract_epi32(_mm256_add_epi32(kept, _mm256_add_epi32(p, q)), 0);
  (void)sink;
}

}  // namespace tarvelo
