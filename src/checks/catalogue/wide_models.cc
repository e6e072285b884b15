// Scalar reference models of the wide multiplies.
//
// Every product comes from scalar multiplies written out in assembly: MUL
// or one-operand IMUL for 32x32 -> 64 bits, two-operand IMUL (scalar_product)
// where the low 32 bits are all a lane needs. The compiler sees no multiply
// it could widen, vectorise or turn into one of the vector multiplies under
// test; what it sees are additions, shifts and comparisons. The 64x64-bit
// product is the schoolbook sum of four 32x32 partial products, which needs
// no 128-bit integer type and is the same code in 32- and 64-bit builds.
//
// The rules are Intel's Operation sections, lane by lane (SRC1 is `a`, SRC2
// is `b`, DEST before the instruction is `acc`):
//   PMULUDQ   DEST.q := SRC1.q[31:0] * SRC2.q[31:0], unsigned
//   PMULDQ    DEST.q := SignExtend(SRC1.q[31:0]) * SignExtend(SRC2.q[31:0])
//   PMULLD    DEST.d := (SRC1.d * SRC2.d)[31:0] of the 64-bit product
//   VPMULLQ   DEST.q := (SRC1.q * SRC2.q)[63:0] of the 128-bit product
//   VPMADD52LUQ  temp128 := ZeroExtend64(SRC1.q[51:0]) * ZeroExtend64(SRC2.q[51:0]);
//                DEST.q := DEST.q + ZeroExtend64(temp128[51:0])     (mod 2^64)
//   VPMADD52HUQ  the same with ZeroExtend64(temp128[103:52])
//   VPDPWSSD  p1 := SignExtend(SRC1.w[2i]) * SignExtend(SRC2.w[2i]);
//             p2 := the same of words 2i+1;  DEST.d := DEST.d + p1 + p2  (mod 2^32)
//   VPDPWSSDS DEST.d := SIGNED_DWORD_SATURATE(DEST.d + p1 + p2), of the exact sum
//   VPDPBUSD  pj := ZeroExtend(SRC1.b[4i+j]) * SignExtend(SRC2.b[4i+j]), j = 0..3;
//             DEST.d := DEST.d + p0 + p1 + p2 + p3  (mod 2^32)
//   VPDPBUSDS DEST.d := SIGNED_DWORD_SATURATE(DEST.d + p0 + p1 + p2 + p3)
// SIGNED_DWORD_SATURATE gives 0x7FFFFFFF above INT32_MAX and 0x80000000
// below INT32_MIN; the manual's sums are of unbounded precision, so the
// saturating forms are computed here in 64 bits, where they are exact.
#include "checks/catalogue/wide_models.h"

#include "checks/catalogue/scalar_product.h"

namespace tarvelo {
namespace {

constexpr uint64_t kLow32 = 0xFFFFFFFFu;
constexpr uint64_t kLow52 = (uint64_t{1} << 52) - 1;

constexpr uint32_t low_dword(uint64_t x) { return static_cast<uint32_t>(x & kLow32); }
constexpr uint32_t high_dword(uint64_t x) { return static_cast<uint32_t>(x >> 32); }

// A byte or word of x read as signed, widened to 32 bits (as raw bits).
constexpr uint32_t signed_byte(uint32_t x, int index) {
  return static_cast<uint32_t>(static_cast<int32_t>(static_cast<int8_t>(static_cast<uint8_t>(x >> (8 * index)))));
}
constexpr uint32_t unsigned_byte(uint32_t x, int index) { return (x >> (8 * index)) & 0xFFu; }
constexpr uint32_t signed_word(uint32_t x, int index) {
  return static_cast<uint32_t>(static_cast<int32_t>(static_cast<int16_t>(static_cast<uint16_t>(x >> (16 * index)))));
}

// The low 32 bits of a sum of signed products, read as signed: each
// product of 16-bit or 8-bit factors fits 32 bits exactly.
constexpr int64_t as_signed(uint32_t product) { return static_cast<int32_t>(product); }

constexpr uint32_t saturated_dword(int64_t sum) {
  if (sum > INT32_MAX) return 0x7FFFFFFFu;
  if (sum < INT32_MIN) return 0x80000000u;
  return static_cast<uint32_t>(sum);
}

// The exact sums of the dot products, in 64 bits.
int64_t word_dot_product(uint32_t a, uint32_t b) {
  return as_signed(scalar_product(signed_word(a, 0), signed_word(b, 0))) +
         as_signed(scalar_product(signed_word(a, 1), signed_word(b, 1)));
}

int64_t byte_dot_product(uint32_t a, uint32_t b) {
  int64_t sum = 0;
  for (int j = 0; j < 4; ++j) sum += as_signed(scalar_product(unsigned_byte(a, j), signed_byte(b, j)));
  return sum;
}

// The 104-bit product of the low 52 bits of a and b.
Unsigned128 product_52x52(uint64_t a, uint64_t b) { return unsigned_product_64x64(a & kLow52, b & kLow52); }

}  // namespace

uint64_t unsigned_product_32x32(uint32_t x, uint32_t y) {
  uint32_t low, high;
  asm("mull %3" : "=a"(low), "=d"(high) : "0"(x), "rm"(y) : "cc");
  return uint64_t{high} << 32 | low;
}

int64_t signed_product_32x32(int32_t x, int32_t y) {
  uint32_t low, high;
  asm("imull %3" : "=a"(low), "=d"(high) : "0"(x), "rm"(y) : "cc");
  return static_cast<int64_t>(uint64_t{high} << 32 | low);
}

// x = x1 * 2^32 + x0 and y likewise: x * y = x1y1 * 2^64 + (x1y0 + x0y1) *
// 2^32 + x0y0. The middle column sums the high half of x0y0 and the low
// halves of both middle products (at most 3 * (2^32 - 1), no overflow); its
// high half carries into the top, which takes x1y1, the middle products'
// high halves and that carry, and cannot overflow as x * y < 2^128.
Unsigned128 unsigned_product_64x64(uint64_t x, uint64_t y) {
  const uint64_t low_low = unsigned_product_32x32(low_dword(x), low_dword(y));
  const uint64_t low_high = unsigned_product_32x32(low_dword(x), high_dword(y));
  const uint64_t high_low = unsigned_product_32x32(high_dword(x), low_dword(y));
  const uint64_t high_high = unsigned_product_32x32(high_dword(x), high_dword(y));
  const uint64_t middle = (low_low >> 32) + (low_high & kLow32) + (high_low & kLow32);
  Unsigned128 product;
  product.low = (middle << 32) | (low_low & kLow32);
  product.high = high_high + (low_high >> 32) + (high_low >> 32) + (middle >> 32);
  return product;
}

uint64_t pmuludq_lane(uint64_t a, uint64_t b) { return unsigned_product_32x32(low_dword(a), low_dword(b)); }

uint64_t pmuldq_lane(uint64_t a, uint64_t b) {
  return static_cast<uint64_t>(
      signed_product_32x32(static_cast<int32_t>(low_dword(a)), static_cast<int32_t>(low_dword(b))));
}

uint32_t pmulld_lane(uint32_t a, uint32_t b) { return scalar_product(a, b); }

uint64_t vpmullq_lane(uint64_t a, uint64_t b) { return unsigned_product_64x64(a, b).low; }

uint64_t vpmadd52luq_lane(uint64_t acc, uint64_t a, uint64_t b) {
  return acc + (product_52x52(a, b).low & kLow52);
}

// Bits 52..103: the low half's top 12 bits below the high half's (which is
// below 2^40, so shifted by 12 it stays within 52 bits).
uint64_t vpmadd52huq_lane(uint64_t acc, uint64_t a, uint64_t b) {
  const Unsigned128 product = product_52x52(a, b);
  return acc + ((product.low >> 52) | (product.high << 12));
}

uint32_t vpdpwssd_lane(uint32_t acc, uint32_t a, uint32_t b) {
  return acc + static_cast<uint32_t>(word_dot_product(a, b));
}

uint32_t vpdpwssds_lane(uint32_t acc, uint32_t a, uint32_t b) {
  return saturated_dword(as_signed(acc) + word_dot_product(a, b));
}

uint32_t vpdpbusd_lane(uint32_t acc, uint32_t a, uint32_t b) {
  return acc + static_cast<uint32_t>(byte_dot_product(a, b));
}

uint32_t vpdpbusds_lane(uint32_t acc, uint32_t a, uint32_t b) {
  return saturated_dword(as_signed(acc) + byte_dot_product(a, b));
}

}  // namespace tarvelo
