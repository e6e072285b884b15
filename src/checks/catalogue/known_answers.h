// Known answers for the models. A build whose models disagree with them
// would judge the processor against wrong results, so the tool checks them
// before the first test and refuses to test rather than call a healthy
// processor defective.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "checks/catalogue/checks.h"
#include "checks/catalogue/family_models.h"
#include "checks/catalogue/wide_models.h"
#include "checks/random/blocks.h"

namespace tarvelo {

// Each check's known answers, worked by hand and cross-checked with
// arbitrary-precision arithmetic. For the classic checks the first row is
// the first test of the operand sequence; the others cover the sign
// boundaries and the extremes, each lane a different case. The other
// checks' answers lie beside their models (family_models.h).
inline constexpr QuadKnownAnswer known_answers_pmullw[] = {
    {{{0x3A59, 0x2817, 0xB793, 0x0FD7}}, {{0x3182, 0x8D29, 0x9ABD, 0x6A25}}, {{0xAA32, 0x16AF, 0xF587, 0x5013}}},
    {{{0x8000, 0xFFFE, 0x7FFF, 0xFFFF}}, {{0x8000, 0xFFFE, 0x8000, 0xFFFF}}, {{0x0000, 0x0004, 0x8000, 0x0001}}},
    {{{0x0000, 0x0001, 0x7FFF, 0x8001}}, {{0xFFFF, 0xFFFF, 0x7FFF, 0x8001}}, {{0x0000, 0xFFFF, 0x0001, 0x0001}}},
    {{{0x8000, 0x8000, 0xFFFF, 0x1234}}, {{0x0001, 0xFFFF, 0x8000, 0xFEDC}}, {{0x8000, 0x8000, 0x8000, 0x3CB0}}},
};
inline constexpr QuadKnownAnswer known_answers_pmulhw[] = {
    {{{0x3A59, 0x2817, 0xB793, 0x0FD7}}, {{0x3182, 0x8D29, 0x9ABD, 0x6A25}}, {{0x0B48, 0xEE04, 0x1CA5, 0x0691}}},
    {{{0x8000, 0xFFFE, 0x7FFF, 0xFFFF}}, {{0x8000, 0xFFFE, 0x8000, 0xFFFF}}, {{0x4000, 0x0000, 0xC000, 0x0000}}},
    {{{0x0000, 0x0001, 0x7FFF, 0x8001}}, {{0xFFFF, 0xFFFF, 0x7FFF, 0x8001}}, {{0x0000, 0xFFFF, 0x3FFF, 0x3FFF}}},
    {{{0x8000, 0x8000, 0xFFFF, 0x1234}}, {{0x0001, 0xFFFF, 0x8000, 0xFEDC}}, {{0xFFFF, 0x0000, 0x0000, 0xFFEB}}},
};
inline constexpr QuadKnownAnswer known_answers_pmulhuw[] = {
    {{{0x3A59, 0x2817, 0xB793, 0x0FD7}}, {{0x3182, 0x8D29, 0x9ABD, 0x6A25}}, {{0x0B48, 0x161B, 0x6EF5, 0x0691}}},
    {{{0x8000, 0xFFFE, 0x7FFF, 0xFFFF}}, {{0x8000, 0xFFFE, 0x8000, 0xFFFF}}, {{0x4000, 0xFFFC, 0x3FFF, 0xFFFE}}},
    {{{0x0000, 0x0001, 0x7FFF, 0x8001}}, {{0xFFFF, 0xFFFF, 0x7FFF, 0x8001}}, {{0x0000, 0x0000, 0x3FFF, 0x4001}}},
    {{{0x8000, 0x8000, 0xFFFF, 0x1234}}, {{0x0001, 0xFFFF, 0x8000, 0xFEDC}}, {{0x0000, 0x7FFF, 0x7FFF, 0x121F}}},
};

// Every check's known answers as quads: the 16-bit checks' as they are, the
// wide checks' lanes (wide_models.h) laid into quads, one 64-bit lane to a
// quad, or two 32-bit lanes, row i in the low one and row i + 1 in the high
// one (so that every row stands in both).
template <int kLaneBits, size_t N>
constexpr std::array<QuadKnownAnswer, N> quad_answers(const QuadKnownAnswer (&rows)[N]) {
  std::array<QuadKnownAnswer, N> quads{};
  for (size_t i = 0; i < N; ++i) quads[i] = rows[i];
  return quads;
}
constexpr WordQuad quad_of(uint64_t bits) {
  return {{static_cast<uint16_t>(bits), static_cast<uint16_t>(bits >> 16), static_cast<uint16_t>(bits >> 32),
           static_cast<uint16_t>(bits >> 48)}};
}
template <int kLaneBits, size_t N>
constexpr std::array<QuadKnownAnswer, N> quad_answers(const WideKnownAnswer (&rows)[N]) {
  static_assert(kLaneBits == 32 || kLaneBits == 64);
  std::array<QuadKnownAnswer, N> quads{};
  for (size_t i = 0; i < N; ++i) {
    if (kLaneBits == 64) {
      quads[i] = {quad_of(rows[i].a), quad_of(rows[i].b), quad_of(rows[i].expected), quad_of(rows[i].acc)};
      continue;
    }
    const WideKnownAnswer& low = rows[i];
    const WideKnownAnswer& high = rows[(i + 1) % N];
    auto pair = [](uint64_t low_lane, uint64_t high_lane) { return quad_of((low_lane & 0xFFFFFFFFu) | high_lane << 32); };
    quads[i] = {pair(low.a, high.a), pair(low.b, high.b), pair(low.expected, high.expected), pair(low.acc, high.acc)};
  }
  return quads;
}

#define TARVELO_QUAD_ANSWERS(name, ...) \
  inline constexpr auto quad_answers_##name = quad_answers<lane_bits(CheckKind::name)>(known_answers_##name);
TARVELO_CHECK_LIST(TARVELO_QUAD_ANSWERS)
#undef TARVELO_QUAD_ANSWERS

// A check's known answers, found by its name in the check list.
struct CheckKnownAnswers {
  CheckKind check;
  const QuadKnownAnswer* rows;
  size_t count;
};

#define TARVELO_KNOWN_ANSWERS_ENTRY(name, ...) {CheckKind::name, quad_answers_##name.data(), quad_answers_##name.size()},
inline constexpr CheckKnownAnswers kKnownAnswers[] = {TARVELO_CHECK_LIST(TARVELO_KNOWN_ANSWERS_ENTRY)};
#undef TARVELO_KNOWN_ANSWERS_ENTRY
static_assert(sizeof kKnownAnswers / sizeof kKnownAnswers[0] == kCheckCount);

constexpr const CheckKnownAnswers& known_answers_of(CheckKind check) { return kKnownAnswers[index_of(check)]; }

using ScalarModel = void (*)(CheckKind, const WordQuad&, const WordQuad&, WordQuad&);

// What broke, for the line that tells the user.
struct ModelFault {
  enum class Part {
    scalar_model,        // `check`'s model gives `got` for a x b (+ c) in lane `lane`, not `expected`
    block_model,         // `routines`' `check` model counts `counted` wrong results of `wrong`
    operand_generator,   // `routines`' operands leave the generator sequence
  };
  Part part = Part::scalar_model;
  const char* routines = "";
  CheckKind check = CheckKind::pmullw;
  // A lane of the check's own size (lane_bits): 16, 32 or 64 bits.
  int lane = 0;
  uint64_t a = 0, b = 0, got = 0, expected = 0;
  uint64_t c = 0;  // the accumulator, for an accumulating check
  uint32_t counted = 0, wrong = 0;
};

// The value of lane `lane` of a quad in lanes of `bits` bits (16, 32 or 64).
constexpr uint64_t quad_lane(const WordQuad& quad, int lane, int bits) {
  uint64_t all = 0;
  for (int word = 3; word >= 0; --word) all = all << 16 | quad.lane[word];
  if (bits == 64) return all;
  const uint64_t mask = (uint64_t{1} << bits) - 1;
  return (all >> (bits * lane)) & mask;
}

// Checks `model` against every known answer of every check, the operands
// of `routines` against the generator sequence, `routines` for counting
// exactly the wrong results among known answers, and the wide checks'
// operands as the fastest code writes them against their lanes. Returns true when all
// agree; otherwise false with the first fault in `fault`.
bool models_pass_known_answers(ScalarModel model, const BlockRoutines& routines, ModelFault& fault);

}  // namespace tarvelo
