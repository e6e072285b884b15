// The scalar models of the wide multiplies against their known answers, and
// against two implementations of the instructions: this processor and (the
// same file built as wide_models_emulated_test, which CTest runs under
// qemu-user) an emulated x86. Each instruction runs alone on xmm registers,
// one instruction per call, on operands from the edge-operand mix; where
// CPUID lacks an instruction's extension its cases say so and are skipped.
#include "checks/catalogue/wide_models.h"

#include <cpuid.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ostream>
#include <string>
#include <tuple>

#include "checks/random/edge_operands.h"

namespace tarvelo {
namespace {

#if defined(TARVELO_EMULATED_X86)
// The tests draw fractions of this number: EdgeMix runs half of it in each of its two periods,
// SaturatingFormsSaturateTheExactSum a quarter. Here that is 100000 per period and 50000.
constexpr uint64_t kTests = 200000;
#else
constexpr uint64_t kTests = 400000;
#endif

// Pads to 16 digits, so two strings are equal exactly when the numbers are; the tests compare
// these strings to have a failure print in hex. The text takes 2 + 16 characters and the
// terminator, 19 of the 24 bytes.
std::string hex(uint64_t x) {
  char text[24];
  std::snprintf(text, sizeof text, "0x%016llX", static_cast<unsigned long long>(x));
  return text;
}

// --- the models alone ---------------------------------------------------------

using LaneModel = uint64_t (*)(uint64_t acc, uint64_t a, uint64_t b);

// Ties a model to its table of known answers. LaneModel gives every instruction one signature in
// 64-bit values, whatever its lane size, so one loop can run them all. The answers are only
// pointed to, so the table must outlive the entry.
struct Instruction {
  const char* name;
  LaneModel model;
  const WideKnownAnswer* answers;
  size_t answer_count;
};

// Deduces N from the table itself, so the row count follows when rows are added or removed; a
// plain pointer would not compile here.
template <size_t N>
constexpr Instruction instruction(const char* name, LaneModel model, const WideKnownAnswer (&answers)[N]) {
  return {name, model, answers, N};
}

// Makes the narrowing to a 32-bit lane explicit. The high dword is reached by shifting first:
// low32(x >> 32).
uint32_t low32(uint64_t x) { return static_cast<uint32_t>(x); }

// The order is a contract: Mistake::instruction and Form::instruction are plain positions in this
// array, 0 for pmuludq to 9 for vpdpbusds. An entry put in anywhere but at the end shifts the
// later ones, and both tables must follow. The lambdas drop the accumulator where an instruction
// has none and narrow the operands where its lane has 32 bits; the VPMADD52 models already have
// the common signature.
const Instruction kInstructions[] = {
    instruction("pmuludq", [](uint64_t, uint64_t a, uint64_t b) { return pmuludq_lane(a, b); }, known_answers_pmuludq),
    instruction("pmuldq", [](uint64_t, uint64_t a, uint64_t b) { return pmuldq_lane(a, b); }, known_answers_pmuldq),
    instruction(
        "pmulld", [](uint64_t, uint64_t a, uint64_t b) -> uint64_t { return pmulld_lane(low32(a), low32(b)); },
        known_answers_pmulld),
    instruction("vpmullq", [](uint64_t, uint64_t a, uint64_t b) { return vpmullq_lane(a, b); }, known_answers_vpmullq),
    instruction("vpmadd52luq", vpmadd52luq_lane, known_answers_vpmadd52luq),
    instruction("vpmadd52huq", vpmadd52huq_lane, known_answers_vpmadd52huq),
    instruction(
        "vpdpwssd", [](uint64_t c, uint64_t a, uint64_t b) -> uint64_t { return vpdpwssd_lane(low32(c), low32(a), low32(b)); },
        known_answers_vpdpwssd),
    instruction(
        "vpdpwssds",
        [](uint64_t c, uint64_t a, uint64_t b) -> uint64_t { return vpdpwssds_lane(low32(c), low32(a), low32(b)); },
        known_answers_vpdpwssds),
    instruction(
        "vpdpbusd", [](uint64_t c, uint64_t a, uint64_t b) -> uint64_t { return vpdpbusd_lane(low32(c), low32(a), low32(b)); },
        known_answers_vpdpbusd),
    instruction(
        "vpdpbusds",
        [](uint64_t c, uint64_t a, uint64_t b) -> uint64_t { return vpdpbusds_lane(low32(c), low32(a), low32(b)); },
        known_answers_vpdpbusds),
};

// The comparison covers all 64 bits, so for a 32-bit instruction the upper half of the model's
// value must match the row's as well. EXPECT rather than ASSERT lets one run report every row that
// differs.
TEST(WideModels, KnownAnswers) {
  for (const Instruction& instruction : kInstructions) {
    for (size_t row = 0; row < instruction.answer_count; ++row) {
      const WideKnownAnswer& known = instruction.answers[row];
      EXPECT_EQ(hex(instruction.model(known.acc, known.a, known.b)), hex(known.expected))
          << instruction.name << " row " << row << ": acc " << hex(known.acc) << ", a " << hex(known.a) << ", b "
          << hex(known.b);
    }
  }
}

// The tables have teeth: each model with a mistake one could make in it
// fails at least one of its instruction's known answers. (Reading all 64
// bits of VPMADD52LUQ's operands is no mistake to catch: bits 52..63 of a
// factor move only bits 52 and up of the product.) The mistakes are
// written with 64-bit C++ arithmetic (and Python-like helpers), not with the
// models.
int64_t s32(uint64_t x) { return static_cast<int32_t>(static_cast<uint32_t>(x)); }
// Takes word i, counted from the low end, and sign-extends it: for x = 0xFFFF8000, word 0 is
// -32768 and word 1 is -1. The 64-bit result keeps the callers' products and sums exact.
int64_t s16(uint64_t x, int i) { return static_cast<int16_t>(static_cast<uint16_t>(x >> (16 * i))); }
// The zero-extending counterpart of s16: for x = 0xFFFF8000, word 0 is 32768 and word 1 is 65535.
int64_t u16(uint64_t x, int i) { return static_cast<uint16_t>(x >> (16 * i)); }
// Zero-extends byte i: 0x80 reads as 128, where s8 gives -128.
int64_t u8(uint64_t x, int i) { return static_cast<uint8_t>(x >> (8 * i)); }
int64_t s8(uint64_t x, int i) { return static_cast<int8_t>(static_cast<uint8_t>(x >> (8 * i))); }
// Saturates to the signed 32-bit range but stays in 64 bits, so a caller can add to the result
// before narrowing it: 2^31 becomes 2^31 - 1.
int64_t clamp32(int64_t v) { return v > INT32_MAX ? INT32_MAX : v < INT32_MIN ? INT32_MIN : v; }
// Reduces modulo 2^32 and leaves the upper half zero: -1 becomes 0x00000000FFFFFFFF. Returning the
// int64_t directly would sign-extend it, and a negative lane would then differ from the
// zero-extended value even where its 32 bits are right.
uint64_t as_lane32(int64_t v) { return static_cast<uint32_t>(v); }
constexpr uint64_t kLow52 = (uint64_t{1} << 52) - 1;

TEST(WideModels, KnownAnswersCatchMistakes) {
  struct Mistake {
    const char* what;
    int instruction;  // in kInstructions
    LaneModel model;
  };
  // Each entry is a complete wrong model for the instruction at the given position of
  // kInstructions. Several borrow a neighbouring model, which is the wrong one for that
  // instruction; the others compute the mistake with the helpers above.
  const Mistake mistakes[] = {
      {"pmuludq reading signed dwords", 0, [](uint64_t, uint64_t a, uint64_t b) { return pmuldq_lane(a, b); }},
      {"pmuludq keeping the low 32 bits", 0,
       [](uint64_t, uint64_t a, uint64_t b) -> uint64_t { return pmulld_lane(low32(a), low32(b)); }},
      {"pmuldq reading unsigned dwords", 1, [](uint64_t, uint64_t a, uint64_t b) { return pmuludq_lane(a, b); }},
      {"pmuldq of the odd dwords", 1,
       [](uint64_t, uint64_t a, uint64_t b) { return static_cast<uint64_t>(s32(a >> 32) * s32(b >> 32)); }},
      {"pmulld keeping the high 32 bits", 2,
       [](uint64_t, uint64_t a, uint64_t b) { return pmuludq_lane(a, b) >> 32; }},
      {"vpmullq with one middle product only", 3,
       [](uint64_t, uint64_t a, uint64_t b) {
         // The low 64 bits of the product are lo(a)*lo(b) plus both cross products shifted up by
         // 32. This leaves out hi(a)*lo(b), so a row catches it only if that product has a nonzero
         // low half: a = 2^32, b = 1 gives 0 here instead of 2^32.
         return pmuludq_lane(a, b) + (uint64_t{pmulld_lane(low32(a), low32(b >> 32))} << 32);
       }},
      {"vpmullq of the low dwords only", 3, [](uint64_t, uint64_t a, uint64_t b) { return pmuludq_lane(a, b); }},
      {"vpmadd52luq without the accumulator", 4,
       [](uint64_t, uint64_t a, uint64_t b) { return vpmadd52luq_lane(0, a, b); }},
      {"vpmadd52luq adding all 64 low bits", 4,
       [](uint64_t c, uint64_t a, uint64_t b) { return c + vpmullq_lane(a & kLow52, b & kLow52); }},
      {"vpmadd52huq taking bits 64..103", 5,
       [](uint64_t c, uint64_t a, uint64_t b) { return c + unsigned_product_64x64(a & kLow52, b & kLow52).high; }},
      {"vpmadd52huq reading all 64 bits", 5,
       [](uint64_t c, uint64_t a, uint64_t b) {
         // Bits 52..103 of the product straddle the two halves: the top 12 bits of low, then 40
         // bits of high moved up by 12. The mistake is the missing mask on the factors: a = 2^52,
         // b = 1 adds 1 here, while the masked factor would be 0 and add nothing.
         const Unsigned128 p = unsigned_product_64x64(a, b);
         return c + (((p.low >> 52) | (p.high << 12)) & kLow52);
       }},
      {"vpdpwssd of unsigned words", 6,
       [](uint64_t c, uint64_t a, uint64_t b) { return as_lane32(s32(c) + u16(a, 0) * u16(b, 0) + u16(a, 1) * u16(b, 1)); }},
      {"vpdpwssd pairing word 0 with word 1", 6,
       [](uint64_t c, uint64_t a, uint64_t b) { return as_lane32(s32(c) + s16(a, 0) * s16(b, 1) + s16(a, 1) * s16(b, 0)); }},
      {"vpdpwssds saturating the products' sum first", 7,
       [](uint64_t c, uint64_t a, uint64_t b) {
         // The inner clamp matters for one input only. The two products sum to at most 2 * 2^30 =
         // 2^31, reached when all four words are 0x8000, and never go below the 32-bit range. The
         // accumulator must also be negative for a difference to show: with -1 the exact sum is
         // 2^31 - 1, but this gives 2^31 - 2.
         return as_lane32(clamp32(s32(c) + clamp32(s16(a, 0) * s16(b, 0) + s16(a, 1) * s16(b, 1))));
       }},
      {"vpdpwssds summing the products in 32 bits", 7,
       [](uint64_t c, uint64_t a, uint64_t b) {
         // Needs the same all-0x8000 operands: their sum 2^31 wraps to -2^31, so with a zero
         // accumulator the result is INT32_MIN instead of INT32_MAX.
         return as_lane32(clamp32(s32(c) + s32(as_lane32(s16(a, 0) * s16(b, 0) + s16(a, 1) * s16(b, 1)))));
       }},
      {"vpdpwssds wrapping", 7, [](uint64_t c, uint64_t a, uint64_t b) -> uint64_t {
         // Equals the saturating form as long as the exact sum fits in 32 bits, so only a row that
         // overflows can catch it.
         return vpdpwssd_lane(low32(c), low32(a), low32(b));
       }},
      {"vpdpbusd with a signed and b unsigned", 8,
       [](uint64_t c, uint64_t a, uint64_t b) {
         // With both bytes of each pair below 0x80 the exchanged signedness changes nothing. A
         // byte such as a = 0x80 against b = 1 tells them apart: -128 here, 128 from the
         // instruction.
         int64_t sum = s32(c);
         for (int i = 0; i < 4; ++i) sum += s8(a, i) * u8(b, i);
         return as_lane32(sum);
       }},
      {"vpdpbusd of two bytes only", 8,
       [](uint64_t c, uint64_t a, uint64_t b) { return as_lane32(s32(c) + u8(a, 0) * s8(b, 0) + u8(a, 1) * s8(b, 1)); }},
      {"vpdpbusds saturating upwards only", 9,
       [](uint64_t c, uint64_t a, uint64_t b) {
         // Without the lower bound, a sum of -2^31 - 1 wraps to 0x7FFFFFFF where the instruction
         // gives 0x80000000; only a row that underflows shows it.
         int64_t sum = s32(c);
         for (int i = 0; i < 4; ++i) sum += u8(a, i) * s8(b, i);
         return as_lane32(sum > INT32_MAX ? INT32_MAX : sum);
       }},
      {"vpdpbusds pairing bytes crosswise", 9,
       [](uint64_t c, uint64_t a, uint64_t b) {
         // Byte i of a meets byte 3 - i of b. If the four bytes of either operand are equal the
         // sum is unchanged, so a row that catches this has to have differing bytes in both.
         int64_t sum = s32(c);
         for (int i = 0; i < 4; ++i) sum += u8(a, i) * s8(b, 3 - i);
         return as_lane32(clamp32(sum));
       }},
  };
  // Runs each wrong model over its instruction's whole table. One differing row is enough, and a
  // count of zero means that the table cannot tell the mistake from the right model.
  for (const Mistake& mistake : mistakes) {
    const Instruction& instruction = kInstructions[mistake.instruction];
    size_t caught = 0;
    for (size_t row = 0; row < instruction.answer_count; ++row) {
      const WideKnownAnswer& known = instruction.answers[row];
      caught += mistake.model(known.acc, known.a, known.b) != known.expected;
    }
    EXPECT_GT(caught, 0u) << mistake.what << " passes " << instruction.name << "'s known answers";
  }
}

// The 128-bit product on the rows where each carry of the partial products
// matters, from Python's integers: the two factors, then the high and low halves.
TEST(WideModels, ProductOf64BitFactors) {
  struct Row {
    uint64_t x, y, high, low;
  };
  // The fourth row, for example, squares 2^64 - 2^32 + 1. The square is 2^128 - 2^97 + 3 * 2^64 -
  // 2^33 + 1, and the negative low part borrows one from the high half: high is 2^64 - 2^33 + 2,
  // low is 2^64 - 2^33 + 1.
  const Row rows[] = {
      {0xFFFFFFFFFFFFFFFF, 0xFFFFFFFFFFFFFFFF, 0xFFFFFFFFFFFFFFFE, 0x0000000000000001},
      {0xFFFFFFFFFFFFFFFF, 0x0000000000000001, 0x0000000000000000, 0xFFFFFFFFFFFFFFFF},
      {0x00000000FFFFFFFF, 0xFFFFFFFF00000000, 0x00000000FFFFFFFE, 0x0000000100000000},
      {0xFFFFFFFF00000001, 0xFFFFFFFF00000001, 0xFFFFFFFE00000002, 0xFFFFFFFE00000001},
      {0x8000000000000000, 0x8000000000000000, 0x4000000000000000, 0x0000000000000000},
      {0x00000001FFFFFFFF, 0x00000001FFFFFFFF, 0x0000000000000003, 0xFFFFFFFC00000001},
      {0x0123456789ABCDEF, 0xFEDCBA9876543210, 0x0121FA00AD77D742, 0x2236D88FE5618CF0},
      {0, 0xFFFFFFFFFFFFFFFF, 0, 0},
  };
  for (const Row& row : rows) {
    // Swapping the factors leaves the product alone but exchanges the two cross products of their
    // halves, so an error in the handling of just one of them shows up in one order or the other.
    for (bool swapped : {false, true}) {
      const Unsigned128 p = swapped ? unsigned_product_64x64(row.y, row.x) : unsigned_product_64x64(row.x, row.y);
      EXPECT_EQ(hex(p.high), hex(row.high)) << hex(row.x) << " * " << hex(row.y);
      EXPECT_EQ(hex(p.low), hex(row.low)) << hex(row.x) << " * " << hex(row.y);
    }
  }
  EXPECT_EQ(unsigned_product_32x32(0xFFFFFFFFu, 0xFFFFFFFFu), 0xFFFFFFFE00000001u);
  // The extremes of the signed product: (-2^31)^2 = 2^62 is the largest magnitude, and -2^31 *
  // (2^31 - 1) = -2^62 + 2^31 the most negative value. Both need a real 64-bit signed multiply.
  EXPECT_EQ(signed_product_32x32(INT32_MIN, INT32_MIN), int64_t{1} << 62);
  EXPECT_EQ(signed_product_32x32(INT32_MIN, INT32_MAX), -(int64_t{1} << 62) + (int64_t{1} << 31));
  EXPECT_EQ(signed_product_32x32(-1, 1), -1);
}

// The saturating forms agree with the wrapping ones wherever the exact sum
// stays within 32 bits, and saturate exactly where it does not: checked on
// the edge mix against sums in 64 bits written out here with C++ operators.
TEST(WideModels, SaturatingFormsSaturateTheExactSum) {
  // These repeat the sign and zero extension on 32-bit lanes instead of calling the models, so
  // that the expected sums do not depend on the code under test.
  auto word = [](uint32_t x, int i) { return int64_t{static_cast<int16_t>(static_cast<uint16_t>(x >> (16 * i)))}; };
  auto ubyte = [](uint32_t x, int i) { return int64_t{(x >> (8 * i)) & 0xFF}; };
  auto sbyte = [](uint32_t x, int i) { return int64_t{static_cast<int8_t>(static_cast<uint8_t>(x >> (8 * i)))}; };
  // Counts the cases where clamping changed the sum. Without the check on it at the end, the test
  // could pass without ever having exercised saturation.
  int saturated = 0;
  for (uint64_t test = 1; test <= kTests / 4; ++test) {
    // A single 32-bit lane is enough, since the models work on one lane at a time: lane 0 of a
    // 64-bit test, in period 0.
    const auto acc = static_cast<uint32_t>(edge_or_random_lane(0, 64, test, 0, OperandRole::accumulator, LaneBits::bits32).value);
    const auto a = static_cast<uint32_t>(edge_or_random_lane(0, 64, test, 0, OperandRole::a, LaneBits::bits32).value);
    const auto b = static_cast<uint32_t>(edge_or_random_lane(0, 64, test, 0, OperandRole::b, LaneBits::bits32).value);
    // Exact in 64 bits: the accumulator and the two products together stay within 2^32 in
    // magnitude. The four byte products below add between -130560 and 129540, so the byte form
    // saturates only with an accumulator that close to a limit.
    const int64_t words = int64_t{static_cast<int32_t>(acc)} + word(a, 0) * word(b, 0) + word(a, 1) * word(b, 1);
    int64_t bytes = static_cast<int32_t>(acc);
    for (int i = 0; i < 4; ++i) bytes += ubyte(a, i) * sbyte(b, i);
    // Runs the word pair and the byte pair through the same checks, each with its exact sum, its
    // wrapping result and its saturating result.
    for (auto [sum, wrapping, saturating] : {std::tuple{words, vpdpwssd_lane(acc, a, b), vpdpwssds_lane(acc, a, b)},
                                             std::tuple{bytes, vpdpbusd_lane(acc, a, b), vpdpbusds_lane(acc, a, b)}}) {
      ASSERT_EQ(wrapping, static_cast<uint32_t>(sum)) << hex(acc) << " " << hex(a) << " " << hex(b);
      const int64_t clamped = sum > INT32_MAX ? INT32_MAX : sum < INT32_MIN ? INT32_MIN : sum;
      ASSERT_EQ(saturating, static_cast<uint32_t>(clamped)) << hex(acc) << " " << hex(a) << " " << hex(b);
      saturated += clamped != sum;
    }
  }
  EXPECT_GT(saturated, 0);
}

// --- the models against an implementation of the instructions ------------------

struct alignas(16) Xmm {
  // Lane 0 starts at byte 0, the lowest address, as the unaligned loads and stores below transfer
  // it.
  uint8_t bytes[16];
};

using RunInstruction = void (*)(const Xmm& acc, const Xmm& a, const Xmm& b, Xmm& result);

// One instruction between loads and a store; A in xmm0 (the first source,
// and the destination of the two-operand forms), B in xmm1, the accumulator
// in xmm2. In AT&T order the destination is last.
#define TWO_OPERAND_SSE(mnemonic)                                                                                 \
  [](const Xmm&, const Xmm& a, const Xmm& b, Xmm& result) {                                                      \
    asm volatile("movdqu %1, %%xmm0\n\tmovdqu %2, %%xmm1\n\t" mnemonic " %%xmm1, %%xmm0\n\tmovdqu %%xmm0, %0" \
                 : "=m"(result)                                                                                   \
                 : "m"(a), "m"(b)                                                                                 \
                 : "xmm0", "xmm1");                                                                               \
  }
// The destination is also the first source, xmm0, which the instruction reads before it writes.
// The memory operands name whole Xmm objects, so the compiler knows that all 16 bytes are read or
// written, and the clobber list keeps it from holding values of its own in the registers used.
#define THREE_OPERAND(mnemonic)                                                                                   \
  [](const Xmm&, const Xmm& a, const Xmm& b, Xmm& result) {                                                      \
    asm volatile("vmovdqu %1, %%xmm0\n\tvmovdqu %2, %%xmm1\n\t" mnemonic                                         \
                 " %%xmm1, %%xmm0, %%xmm0\n\tvmovdqu %%xmm0, %0"                                                  \
                 : "=m"(result)                                                                                   \
                 : "m"(a), "m"(b)                                                                                 \
                 : "xmm0", "xmm1");                                                                               \
  }
// The accumulator's register is both an input and the destination, so xmm2 has to be loaded before
// the instruction and is the one stored afterwards. The operands are numbered in the order of the
// constraints: %0 result, %1 a, %2 b, %3 acc.
#define ACCUMULATING(mnemonic)                                                                                    \
  [](const Xmm& acc, const Xmm& a, const Xmm& b, Xmm& result) {                                                  \
    asm volatile("vmovdqu %1, %%xmm0\n\tvmovdqu %2, %%xmm1\n\tvmovdqu %3, %%xmm2\n\t" mnemonic                   \
                 " %%xmm1, %%xmm0, %%xmm2\n\tvmovdqu %%xmm2, %0"                                                  \
                 : "=m"(result)                                                                                   \
                 : "m"(a), "m"(b), "m"(acc)                                                                       \
                 : "xmm0", "xmm1", "xmm2");                                                                       \
  }

// The same with the instruction given as its bytes, for the forms an
// assembler may not know yet (clang 14 has no AVX-IFMA): the bytes encode
// it on the registers above, destination xmm2, sources xmm0 and xmm1.
#define ACCUMULATING_ENCODED(bytes)                                                                              \
  [](const Xmm& acc, const Xmm& a, const Xmm& b, Xmm& result) {                                                  \
    asm volatile("vmovdqu %1, %%xmm0\n\tvmovdqu %2, %%xmm1\n\tvmovdqu %3, %%xmm2\n\t" bytes                       \
                 "\n\tvmovdqu %%xmm2, %0"                                                                          \
                 : "=m"(result)                                                                                   \
                 : "m"(a), "m"(b), "m"(acc)                                                                       \
                 : "xmm0", "xmm1", "xmm2");                                                                       \
  }

// What CPUID and XGETBV allow, of the extensions the forms below need.
struct Extensions {
  // Everything starts out false, so each early return of detect_extensions leaves whatever it has
  // not established as unsupported. The _vl members include AVX512VL, which the EVEX forms need on
  // xmm registers.
  bool sse2 = false, sse41 = false, avx = false, avx512dq_vl = false, avx512ifma_vl = false,
       avx512vnni_vl = false, avx_vnni = false, avx_ifma = false;
};

// The order of the steps matters: each query runs only after an earlier one has shown that it
// exists.
Extensions detect_extensions() {
  Extensions e;
  unsigned eax, ebx, ecx, edx;
  if (!__get_cpuid(1, &eax, &ebx, &ecx, &edx)) return e;
  e.sse2 = (edx >> 26) & 1;
  e.sse41 = (ecx >> 19) & 1;
  const bool osxsave = (ecx >> 27) & 1, avx = (ecx >> 28) & 1;
  // XGETBV raises an invalid-opcode exception unless OSXSAVE is set, so this return must come
  // before it. The SSE results found so far are kept.
  if (!osxsave || !avx) return e;
  uint32_t xcr0_low, xcr0_high;
  asm volatile("xgetbv" : "=a"(xcr0_low), "=d"(xcr0_high) : "c"(0));
  // Bits 1 and 2 of XCR0 are the xmm and ymm state. Both must be enabled by the operating system
  // before a VEX instruction may run, whatever CPUID says about the processor.
  if ((xcr0_low & 0x6u) != 0x6u) return e;
  e.avx = true;
  if (__get_cpuid_max(0, nullptr) < 7) return e;
  __cpuid_count(7, 0, eax, ebx, ecx, edx);
  // 0xE6 adds bits 5, 6 and 7, the opmask and the two zmm parts, to the 0x6 above. EVEX
  // instructions need all of them enabled even when they touch only xmm registers.
  const bool zmm_state = (xcr0_low & 0xE6u) == 0xE6u;
  const bool f = (ebx >> 16) & 1, dq = (ebx >> 17) & 1, ifma = (ebx >> 21) & 1, vl = (ebx >> 31) & 1,
             vnni = (ecx >> 11) & 1;
  // Saved now because the query of subleaf 1 overwrites eax.
  const unsigned max_subleaf = eax;
  e.avx512dq_vl = zmm_state && f && dq && vl;
  e.avx512ifma_vl = zmm_state && f && ifma && vl;
  e.avx512vnni_vl = zmm_state && f && vnni && vl;
  // Subleaf 1 is read only where subleaf 0 reports it. Its two extensions are VEX encoded, so they
  // do not depend on zmm_state.
  if (max_subleaf >= 1) {
    __cpuid_count(7, 1, eax, ebx, ecx, edx);
    e.avx_vnni = (eax >> 4) & 1;
    e.avx_ifma = (eax >> 23) & 1;
  }
  return e;
}

// A form of an instruction: its model's lane size, the edge mix's lane size
// for each operand, and whether CPUID allows it.
struct Form {
  // Becomes the last part of the GoogleTest name, so it must be unique in kForms and consist of
  // letters, digits and underscores.
  const char* name;  // as the test is named
  int instruction;   // in kInstructions
  RunInstruction run;
  // The lane size of the model, by which the operands are split as well as the result: a VPDPWSSD
  // model call takes 32 bits of A, that is two words.
  int result_bits;  // 32 or 64
  // The size at which the edge mix places its values, which may be smaller than a result lane:
  // with 16 bits, each word of a VPDPWSSD lane can be an edge by itself.
  LaneBits operand_bits;
  LaneBits accumulator_bits;
  bool (*supported)(const Extensions&);
};

// An instruction with both encodings has an entry for each, because they depend on different CPUID
// bits. The {evex} and {vex} prefixes make the assembler use the intended one; their braces are
// written %{ and %} because bare braces select dialect alternatives in an asm template. In the
// .byte entries, # starts an assembler comment that runs to the end of the line, so the newline
// with which ACCUMULATING_ENCODED goes on is what keeps the store from becoming part of it.
const Form kForms[] = {
    {"pmuludq", 0, TWO_OPERAND_SSE("pmuludq"), 64, LaneBits::bits32, LaneBits::bits32,
     [](const Extensions& e) { return e.sse2; }},
    {"pmuldq", 1, TWO_OPERAND_SSE("pmuldq"), 64, LaneBits::bits32, LaneBits::bits32,
     [](const Extensions& e) { return e.sse41; }},
    {"pmulld", 2, TWO_OPERAND_SSE("pmulld"), 32, LaneBits::bits32, LaneBits::bits32,
     [](const Extensions& e) { return e.sse41; }},
    {"vpmullq_evex", 3, THREE_OPERAND("vpmullq"), 64, LaneBits::bits64, LaneBits::bits64,
     [](const Extensions& e) { return e.avx512dq_vl; }},
    {"vpmadd52luq_evex", 4, ACCUMULATING("%{evex%} vpmadd52luq"), 64, LaneBits::bits52, LaneBits::bits64,
     [](const Extensions& e) { return e.avx512ifma_vl; }},
    {"vpmadd52huq_evex", 5, ACCUMULATING("%{evex%} vpmadd52huq"), 64, LaneBits::bits52, LaneBits::bits64,
     [](const Extensions& e) { return e.avx512ifma_vl; }},
    {"vpmadd52luq_vex", 4, ACCUMULATING_ENCODED(".byte 0xc4, 0xe2, 0xf9, 0xb4, 0xd1  # {vex} vpmadd52luq %%xmm1, %%xmm0, %%xmm2"), 64, LaneBits::bits52, LaneBits::bits64,
     [](const Extensions& e) { return e.avx && e.avx_ifma; }},
    {"vpmadd52huq_vex", 5, ACCUMULATING_ENCODED(".byte 0xc4, 0xe2, 0xf9, 0xb5, 0xd1  # {vex} vpmadd52huq %%xmm1, %%xmm0, %%xmm2"), 64, LaneBits::bits52, LaneBits::bits64,
     [](const Extensions& e) { return e.avx && e.avx_ifma; }},
    {"vpdpwssd_evex", 6, ACCUMULATING("%{evex%} vpdpwssd"), 32, LaneBits::bits16, LaneBits::bits32,
     [](const Extensions& e) { return e.avx512vnni_vl; }},
    {"vpdpwssds_evex", 7, ACCUMULATING("%{evex%} vpdpwssds"), 32, LaneBits::bits16, LaneBits::bits32,
     [](const Extensions& e) { return e.avx512vnni_vl; }},
    {"vpdpbusd_evex", 8, ACCUMULATING("%{evex%} vpdpbusd"), 32, LaneBits::bits8, LaneBits::bits32,
     [](const Extensions& e) { return e.avx512vnni_vl; }},
    {"vpdpbusds_evex", 9, ACCUMULATING("%{evex%} vpdpbusds"), 32, LaneBits::bits8, LaneBits::bits32,
     [](const Extensions& e) { return e.avx512vnni_vl; }},
    {"vpdpwssd_vex", 6, ACCUMULATING("%{vex%} vpdpwssd"), 32, LaneBits::bits16, LaneBits::bits32,
     [](const Extensions& e) { return e.avx && e.avx_vnni; }},
    {"vpdpwssds_vex", 7, ACCUMULATING("%{vex%} vpdpwssds"), 32, LaneBits::bits16, LaneBits::bits32,
     [](const Extensions& e) { return e.avx && e.avx_vnni; }},
    {"vpdpbusd_vex", 8, ACCUMULATING("%{vex%} vpdpbusd"), 32, LaneBits::bits8, LaneBits::bits32,
     [](const Extensions& e) { return e.avx && e.avx_vnni; }},
    {"vpdpbusds_vex", 9, ACCUMULATING("%{vex%} vpdpbusds"), 32, LaneBits::bits8, LaneBits::bits32,
     [](const Extensions& e) { return e.avx && e.avx_vnni; }},
};

// The register of operand `role` in `test`, lane by lane from the edge mix
// (a 52-bit lane fills 64 bits).
Xmm edge_register(uint64_t period, uint64_t test, OperandRole role, LaneBits bits) {
  // The enumerator's value serves as the bit count, except for 52, which is no whole number of
  // bytes. At 16 bits this gives 2 bytes and 8 lanes, at 52 bits 8 bytes and 2 lanes.
  const int lane_bytes = bits == LaneBits::bits52 ? 8 : static_cast<int>(bits) / 8;
  Xmm x{};
  for (int lane = 0; lane < 16 / lane_bytes; ++lane) {
    const uint64_t value = edge_or_random_lane(period, 128, test, static_cast<uint32_t>(lane), role, bits).value;
    std::memcpy(x.bytes + lane * lane_bytes, &value, static_cast<size_t>(lane_bytes));  // little-endian: the low bytes
  }
  return x;
}

// Zero-extends the lane to 64 bits, the form in which the models take and return it. The offset is
// (lane * bits) / 8: lane 3 of 32 bits starts at byte 12.
uint64_t lane_of(const Xmm& x, int lane, int bits) {
  uint64_t value = 0;
  std::memcpy(&value, x.bytes + lane * bits / 8, static_cast<size_t>(bits / 8));
  return value;
}

// Runs the form on `acc`, `a`, `b` and compares every lane with the model.
::testing::AssertionResult form_agrees_with_model(const Form& form, const Xmm& acc, const Xmm& a, const Xmm& b) {
  Xmm result;
  form.run(acc, a, b, result);
  const Instruction& instruction = kInstructions[form.instruction];
  for (int lane = 0; lane < 128 / form.result_bits; ++lane) {
    const uint64_t got = lane_of(result, lane, form.result_bits);
    // The accumulator is passed for every form; the entries of kInstructions without one ignore
    // it, as their asm does. The first lane that differs ends the comparison and names its inputs.
    const uint64_t expected = instruction.model(lane_of(acc, lane, form.result_bits), lane_of(a, lane, form.result_bits),
                                                lane_of(b, lane, form.result_bits));
    if (got != expected) {
      return ::testing::AssertionFailure()
             << form.name << " lane " << lane << " of acc " << hex(lane_of(acc, lane, form.result_bits)) << ", a "
             << hex(lane_of(a, lane, form.result_bits)) << ", b " << hex(lane_of(b, lane, form.result_bits))
             << ": the instruction gives " << hex(got) << ", the model " << hex(expected);
    }
  }
  return ::testing::AssertionSuccess();
}

// A form as GoogleTest prints a parameter: by its name.
void PrintTo(const Form& form, std::ostream* out) { *out << form.name; }

class WideModelsAgainstInstructions : public ::testing::TestWithParam<Form> {
 protected:
  // The check must come before the test body: executing an instruction that the processor or the
  // operating system does not support would end the whole test program with an illegal-instruction
  // signal. A skip in SetUp keeps the body from running.
  void SetUp() override {
    if (!GetParam().supported(detect_extensions())) {
      GTEST_SKIP() << "CPUID shows no extension for " << GetParam().name << " on xmm registers: not compared here";
    }
  }
};

std::string form_name(const ::testing::TestParamInfo<Form>& info) { return info.param.name; }

INSTANTIATE_TEST_SUITE_P(Wide, WideModelsAgainstInstructions, ::testing::ValuesIn(kForms), form_name);

// Tests of the edge mix in two periods: a quarter of the lanes of each
// operand edges, a sixteenth of the lane pairs edge x edge.
TEST_P(WideModelsAgainstInstructions, EdgeMix) {
  const Form& form = GetParam();
  for (uint64_t period : {0u, 7u}) {
    // Half of kTests in each of the two periods, so every form runs kTests times in all. The
    // assertion stops at the first disagreement, because a wrong form would otherwise report a
    // failure for almost every test.
    for (uint64_t test = 1; test <= kTests / 2; ++test) {
      const Xmm a = edge_register(period, test, OperandRole::a, form.operand_bits);
      const Xmm b = edge_register(period, test, OperandRole::b, form.operand_bits);
      const Xmm acc = edge_register(period, test, OperandRole::accumulator, form.accumulator_bits);
      ASSERT_TRUE(form_agrees_with_model(form, acc, a, b)) << "period " << period << ", test " << test;
    }
  }
}

// The known answers are the instruction's answers too, in either lane of a
// 64-bit form and in the first of a 32-bit one.
TEST_P(WideModelsAgainstInstructions, KnownAnswers) {
  const Form& form = GetParam();
  const Instruction& instruction = kInstructions[form.instruction];
  // Only this many low bytes of each known value are copied into a lane, so a 32-bit form gets the
  // low dword of the row's operands.
  const int lane_bytes = form.result_bits / 8;
  for (size_t row = 0; row < instruction.answer_count; ++row) {
    const WideKnownAnswer& known = instruction.answers[row];
    // Lane 1 starts at byte 8 in a 64-bit form and at byte 4 in a 32-bit one. The rest of the
    // registers stays zero, and only the lane that was filled is compared.
    for (int lane = 0; lane < 2; ++lane) {
      Xmm acc{}, a{}, b{}, result;
      std::memcpy(acc.bytes + lane * lane_bytes, &known.acc, static_cast<size_t>(lane_bytes));
      std::memcpy(a.bytes + lane * lane_bytes, &known.a, static_cast<size_t>(lane_bytes));
      std::memcpy(b.bytes + lane * lane_bytes, &known.b, static_cast<size_t>(lane_bytes));
      form.run(acc, a, b, result);
      EXPECT_EQ(hex(lane_of(result, lane, form.result_bits)), hex(known.expected))
          << form.name << " row " << row << " in lane " << lane;
    }
  }
}

}  // namespace
}  // namespace tarvelo
