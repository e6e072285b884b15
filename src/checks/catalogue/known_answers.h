// Known answers for the models. A build whose models disagree with them
// would judge the processor against wrong results, so the tool checks them
// before the first test and refuses to test rather than call a healthy
// processor defective.
#pragma once

#include <cstddef>

#include "checks/random/blocks.h"
#include "checks/catalogue/checks.h"

namespace tarvelo {

struct KnownAnswer {
  WordQuad a;
  WordQuad b;
  WordQuad expected[kCheckCount];  // pmullw, pmulhw, pmulhuw
};

// Worked by hand and cross-checked with arbitrary-precision arithmetic. The
// first row is the first test of the operand sequence; the others cover the
// sign boundaries and the extremes, each lane a different case.
inline constexpr KnownAnswer kKnownAnswers[] = {
    {{{0x3A59, 0x2817, 0xB793, 0x0FD7}}, {{0x3182, 0x8D29, 0x9ABD, 0x6A25}},
     {{{0xAA32, 0x16AF, 0xF587, 0x5013}}, {{0x0B48, 0xEE04, 0x1CA5, 0x0691}}, {{0x0B48, 0x161B, 0x6EF5, 0x0691}}}},
    {{{0x8000, 0xFFFE, 0x7FFF, 0xFFFF}}, {{0x8000, 0xFFFE, 0x8000, 0xFFFF}},
     {{{0x0000, 0x0004, 0x8000, 0x0001}}, {{0x4000, 0x0000, 0xC000, 0x0000}}, {{0x4000, 0xFFFC, 0x3FFF, 0xFFFE}}}},
    {{{0x0000, 0x0001, 0x7FFF, 0x8001}}, {{0xFFFF, 0xFFFF, 0x7FFF, 0x8001}},
     {{{0x0000, 0xFFFF, 0x0001, 0x0001}}, {{0x0000, 0xFFFF, 0x3FFF, 0x3FFF}}, {{0x0000, 0x0000, 0x3FFF, 0x4001}}}},
    {{{0x8000, 0x8000, 0xFFFF, 0x1234}}, {{0x0001, 0xFFFF, 0x8000, 0xFEDC}},
     {{{0x8000, 0x8000, 0x8000, 0x3CB0}}, {{0xFFFF, 0x0000, 0x0000, 0xFFEB}}, {{0x0000, 0x7FFF, 0x7FFF, 0x121F}}}},
};

using ScalarModel = void (*)(CheckKind, const WordQuad&, const WordQuad&, WordQuad&);

// What broke, for the line that tells the user.
struct ModelFault {
  enum class Part {
    scalar_model,        // `check`'s model gives `got` for a x b, not `expected`
    block_model,         // `routines`' `check` model counts `counted` wrong results of `wrong`
    operand_generator,   // `routines`' operands leave the generator sequence
  };
  Part part = Part::scalar_model;
  const char* routines = "";
  CheckKind check = CheckKind::pmullw;
  uint16_t a = 0, b = 0, got = 0, expected = 0;
  uint32_t counted = 0, wrong = 0;
};

// Checks `model` against every known answer, the operands of `routines`
// against the generator sequence, and `routines` for counting exactly the
// wrong results among known answers. Returns true when all agree; otherwise
// false with the first fault in `fault`.
bool models_pass_known_answers(ScalarModel model, const BlockRoutines& routines, ModelFault& fault);

}  // namespace tarvelo
