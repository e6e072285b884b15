// Scalar reference models of the wide multiplies: one function per lane of
// each instruction, on plain integers (the lanes as raw bits, read as
// signed where the instruction reads them so), independent of any vector
// multiply. The rule each follows is the instruction's Operation in Intel's
// manual, written out beside it. Operand names follow the three-operand
// forms: `acc` is the destination that is added to, `a` the first source
// (for the two-operand forms, the destination), `b` the second source.
//
// The products are exact and never a vector multiply: every one is built of
// scalar 32x32-bit multiplies written out in assembly (wide_models.cc), the
// same code in 32- and 64-bit builds, so that the models keep off the vector
// multipliers under test at any optimisation level (a test disassembles the
// models, compiled at -O2 and -O3 with AVX-512 enabled, and finds no vector
// multiply in them).
#pragma once

#include <cstdint>

namespace tarvelo {

// --- exact scalar products ---------------------------------------------------

// x * y of unsigned 32-bit factors, exactly: one MUL (EDX:EAX).
uint64_t unsigned_product_32x32(uint32_t x, uint32_t y);

// x * y of signed 32-bit factors, exactly: one one-operand IMUL (EDX:EAX).
int64_t signed_product_32x32(int32_t x, int32_t y);

// An unsigned 128-bit number in two halves.
struct Unsigned128 {
  uint64_t low = 0;
  uint64_t high = 0;
};

// x * y of unsigned 64-bit factors, all 128 bits: four 32x32 -> 64 partial
// products of the factors' halves, summed with their carries.
Unsigned128 unsigned_product_64x64(uint64_t x, uint64_t y);

// --- one lane of each instruction -------------------------------------------

// PMULUDQ: the unsigned product of the low dwords of the qword lanes (the
// even dwords of the register), all 64 bits. Bits 32..63 of a and b are not read.
uint64_t pmuludq_lane(uint64_t a, uint64_t b);

// PMULDQ: the same of the low dwords read as signed, the product's 64 bits
// as raw bits.
uint64_t pmuldq_lane(uint64_t a, uint64_t b);

// PMULLD: the low 32 bits of the product of two dwords (the same for signed
// and unsigned reading).
uint32_t pmulld_lane(uint32_t a, uint32_t b);

// VPMULLQ: the low 64 bits of the product of two qwords (the same for
// signed and unsigned reading).
uint64_t vpmullq_lane(uint64_t a, uint64_t b);

// VPMADD52LUQ / VPMADD52HUQ: the 104-bit product of the low 52 bits of a
// and b (bits 52..63 are not read), unsigned; its bits 0..51 (L) or
// 52..103 (H), zero-extended, added to acc modulo 2^64.
uint64_t vpmadd52luq_lane(uint64_t acc, uint64_t a, uint64_t b);
uint64_t vpmadd52huq_lane(uint64_t acc, uint64_t a, uint64_t b);

// VPDPWSSD: acc + a.w0 * b.w0 + a.w1 * b.w1 of the signed words (w0 the low
// word of the dword), modulo 2^32.
uint32_t vpdpwssd_lane(uint32_t acc, uint32_t a, uint32_t b);

// VPDPWSSDS: the exact sum acc + p1 + p2 of the same, acc signed, saturated
// to [INT32_MIN, INT32_MAX] (p1 + p2 alone reaches 2^31 and is not
// saturated first).
uint32_t vpdpwssds_lane(uint32_t acc, uint32_t a, uint32_t b);

// VPDPBUSD: acc + the four products of a's unsigned bytes by b's signed
// bytes at the same positions, modulo 2^32.
uint32_t vpdpbusd_lane(uint32_t acc, uint32_t a, uint32_t b);

// VPDPBUSDS: the exact sum of the same, acc signed, saturated to
// [INT32_MIN, INT32_MAX].
uint32_t vpdpbusds_lane(uint32_t acc, uint32_t a, uint32_t b);

// --- known answers -----------------------------------------------------------

// One lane: acc (0 where the instruction has none), a, b and the lane the
// instruction gives. 32-bit lanes are in the low 32 bits.
struct WideKnownAnswer {
  uint64_t acc;
  uint64_t a;
  uint64_t b;
  uint64_t expected;
};

// Each table's answers were computed with Python's arbitrary-precision
// integers when they were written, not by the models; the rows give the
// sign, wrap, truncation and saturation edges of each instruction.
inline constexpr WideKnownAnswer known_answers_pmuludq[] = {
    {0, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFE00000001},  // the largest product
    {0, 0xFFFFFFFF, 0x00000001, 0x00000000FFFFFFFF},
    {0, 0x80000000, 0x80000000, 0x4000000000000000},  // read unsigned: 2^31 * 2^31
    {0, 0x12345678FFFFFFFF, 0xABCDEF01FFFFFFFF, 0xFFFFFFFE00000001},  // the odd dwords are not read
    {0, 0xFFFFFFFF00000000, 0xFFFFFFFF12345678, 0x0000000000000000},
    {0, 0x0000000100000003, 0x0000000700000005, 0x000000000000000F},
    {0, 0x00000000DEADBEEF, 0x00000000CAFEBABE, 0xB092AB7B88CF5B62},
};

inline constexpr WideKnownAnswer known_answers_pmuldq[] = {
    {0, 0xFFFFFFFF, 0xFFFFFFFF, 0x0000000000000001},  // -1 * -1
    {0, 0xFFFFFFFF, 0x00000001, 0xFFFFFFFFFFFFFFFF},  // -1 * 1, sign-extended to 64 bits
    {0, 0x80000000, 0x80000000, 0x4000000000000000},  // the most positive product, 2^62
    {0, 0x80000000, 0x7FFFFFFF, 0xC000000080000000},  // the most negative, -2^62 + 2^31
    {0, 0x7FFFFFFF, 0x7FFFFFFF, 0x3FFFFFFF00000001},
    {0, 0x0000000180000000, 0xFFFFFFFF00000001, 0xFFFFFFFF80000000},  // the odd dwords are not read
    {0, 0x00000000DEADBEEF, 0x00000000CAFEBABE, 0x06E631CE88CF5B62},
};

inline constexpr WideKnownAnswer known_answers_pmulld[] = {
    {0, 0xFFFFFFFF, 0xFFFFFFFF, 0x00000001},  // -1 * -1, or the low half of the largest unsigned product
    {0, 0x80000000, 0x80000000, 0x00000000},  // 2^62: no low bit left
    {0, 0x80000000, 0xFFFFFFFF, 0x80000000},  // -2^31 * -1 wraps to itself
    {0, 0x7FFFFFFF, 0x7FFFFFFF, 0x00000001},
    {0, 0x00010000, 0x00010000, 0x00000000},  // 2^32 wraps to 0
    {0, 0x0000FFFF, 0x00010001, 0xFFFFFFFF},
    {0, 0xDEADBEEF, 0xCAFEBABE, 0x88CF5B62},
};

inline constexpr WideKnownAnswer known_answers_vpmullq[] = {
    {0, 0xFFFFFFFFFFFFFFFF, 0xFFFFFFFFFFFFFFFF, 0x0000000000000001},  // -1 * -1
    {0, 0x8000000000000000, 0xFFFFFFFFFFFFFFFF, 0x8000000000000000},  // INT64_MIN * -1 wraps to itself
    {0, 0x0000000100000000, 0x0000000100000000, 0x0000000000000000},  // 2^64 wraps to 0
    {0, 0x00000000FFFFFFFF, 0x00000000FFFFFFFF, 0xFFFFFFFE00000001},  // the carry of the low partial product
    {0, 0x00000001FFFFFFFF, 0x00000001FFFFFFFF, 0xFFFFFFFC00000001},  // carries of the middle partial products
    {0, 0x7FFFFFFFFFFFFFFF, 0x7FFFFFFFFFFFFFFF, 0x0000000000000001},
    {0, 0x0123456789ABCDEF, 0xFEDCBA9876543210, 0x2236D88FE5618CF0},
    {0, 0xDEADBEEFCAFEBABE, 0x0BADF00D12345678, 0xDEF8CF1E04BB5D10},
};

inline constexpr WideKnownAnswer known_answers_vpmadd52luq[] = {
    {0, 0x000FFFFFFFFFFFFF, 0x000FFFFFFFFFFFFF, 0x0000000000000001},  // (2^52 - 1)^2: low 52 bits
    {0, 0xFFFFFFFFFFFFFFFF, 0xFFFFFFFFFFFFFFFF, 0x0000000000000001},  // bits 52..63 are not read
    {0, 0xFFF0000000000003, 0x0010000000000005, 0x000000000000000F},
    {0x0000000000000005, 0x0008000000000000, 0x0000000000000002, 0x0000000000000005},  // 2^52: no low bit
    {0xFFFFFFFFFFFFFFFF, 0x0000000000000001, 0x0000000000000001, 0x0000000000000000},  // the sum wraps
    {0xFFF0000000000000, 0x000FFFFFFFFFFFFF, 0x0000000000000001, 0xFFFFFFFFFFFFFFFF},  // no carry: acc + 2^52 - 1
    {0xFFF0000000000001, 0x000FFFFFFFFFFFFF, 0x0000000000000001, 0x0000000000000000},  // carry into bit 64 dropped
    {0x0123456789ABCDEF, 0x0DEADBEEFCAFEBAB, 0x0BADF00D12345678, 0x012AA04DFA09B817},
};

inline constexpr WideKnownAnswer known_answers_vpmadd52huq[] = {
    {0, 0x000FFFFFFFFFFFFF, 0x000FFFFFFFFFFFFF, 0x000FFFFFFFFFFFFE},  // (2^52 - 1)^2: high 52 bits
    {0, 0xFFFFFFFFFFFFFFFF, 0xFFFFFFFFFFFFFFFF, 0x000FFFFFFFFFFFFE},  // bits 52..63 are not read
    {0, 0x000FFFFFFFFFFFFF, 0x0000000000000001, 0x0000000000000000},  // below 2^52: nothing high
    {0, 0x0008000000000000, 0x0000000000000002, 0x0000000000000001},  // exactly 2^52
    {0, 0x0000000100000000, 0x0000000000100000, 0x0000000000000001},  // 2^52 from the middle partial products
    {0xFFFFFFFFFFFFFFFF, 0x0008000000000000, 0x0000000000000002, 0x0000000000000000},  // the sum wraps
    {0xFFF0000000000001, 0x000FFFFFFFFFFFFF, 0x000FFFFFFFFFFFFF, 0xFFFFFFFFFFFFFFFF},
    {0x0123456789ABCDEF, 0x0DEADBEEFCAFEBAB, 0x0BADF00D12345678, 0x012CBB0596D62BDC},
};

inline constexpr WideKnownAnswer known_answers_vpdpwssd[] = {
    {0, 0x80008000, 0x80008000, 0x80000000},  // 2^30 + 2^30 wraps to INT32_MIN
    {0x7FFFFFFF, 0x00010001, 0x00010001, 0x80000001},  // INT32_MAX + 2 wraps
    {0x80000000, 0xFFFF0001, 0x00010001, 0x80000000},  // 1 - 1: acc unchanged
    {0x00000000, 0xFFFFFFFF, 0x0001FFFF, 0x00000000},  // -1 * -1 + -1 * 1
    {0x00000005, 0x80007FFF, 0x7FFF8000, 0x80010005},  // both the most negative products
    {0xFFFFFFFF, 0x00007FFF, 0x00007FFF, 0x3FFF0000},  // one product only: the high words are 0
    {0x12345678, 0xDEADBEEF, 0xCAFEBABE, 0x2AB52380},
};

inline constexpr WideKnownAnswer known_answers_vpdpwssds[] = {
    {0, 0x80008000, 0x80008000, 0x7FFFFFFF},  // p1 + p2 = 2^31 alone saturates
    {0x80000000, 0x80008000, 0x80008000, 0x00000000},  // exact: INT32_MIN + 2^31 = 0, no saturation
    {0x7FFFFFFF, 0x00000001, 0x00000001, 0x7FFFFFFF},  // INT32_MAX + 1 saturates
    {0x7FFFFFFE, 0x00000001, 0x00000001, 0x7FFFFFFF},  // exactly INT32_MAX
    {0x80000000, 0x0000FFFF, 0x00000001, 0x80000000},  // INT32_MIN - 1 saturates
    {0x80000001, 0x0000FFFF, 0x00000001, 0x80000000},  // exactly INT32_MIN
    {0x7FFFFFFF, 0x00018000, 0x00018000, 0x7FFFFFFF},  // 1 + 2^30: saturates at the top
    {0x7FFFFFFF, 0x80008000, 0x7FFF7FFF, 0x0000FFFF},  // the most negative pair, no saturation
    {0x80000000, 0x80008000, 0x7FFF7FFF, 0x80000000},  // the same from INT32_MIN saturates
    {0x12345678, 0xDEADBEEF, 0xCAFEBABE, 0x2AB52380},
};

inline constexpr WideKnownAnswer known_answers_vpdpbusd[] = {
    {0, 0xFFFFFFFF, 0x7F7F7F7F, 0x0001FA04},  // 4 * 255 * 127
    {0, 0xFFFFFFFF, 0x80808080, 0xFFFE0200},  // 4 * 255 * -128
    {0, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFC04},  // a unsigned, b signed: 4 * 255 * -1
    {0, 0x01020304, 0x05060708, 0x00000046},  // each byte with its own partner
    {0x7FFFFFFF, 0x00000001, 0x00000001, 0x80000000},  // wraps
    {0x80000000, 0x000000FF, 0x000000FF, 0x7FFFFF01},  // wraps downwards
    {0x12345678, 0xDEADBEEF, 0xCAFEBABE, 0x1233B4B8},
};

inline constexpr WideKnownAnswer known_answers_vpdpbusds[] = {
    {0x7FFFFFFF, 0x00000001, 0x00000001, 0x7FFFFFFF},  // INT32_MAX + 1 saturates
    {0x7FFFFFFE, 0x00000001, 0x00000001, 0x7FFFFFFF},  // exactly INT32_MAX
    {0x80000000, 0x000000FF, 0x000000FF, 0x80000000},  // INT32_MIN - 255 saturates
    {0x80000100, 0x000000FF, 0x000000FF, 0x80000001},  // 256 - 255 above INT32_MIN
    {0x7FFF0000, 0xFFFFFFFF, 0x7F7F7F7F, 0x7FFFFFFF},  // the largest sum from near the top
    {0x80010000, 0xFFFFFFFF, 0x80808080, 0x80000000},  // the most negative sum from near the bottom
    {0x7FFFFFFF, 0xFFFFFFFF, 0x80808080, 0x7FFE01FF},  // INT32_MAX minus the most negative sum
    {0, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFC04},
    {0x12345678, 0xDEADBEEF, 0xCAFEBABE, 0x1233B4B8},
};

}  // namespace tarvelo

