#include "checks/catalogue/known_answers.h"

namespace tarvelo {
namespace {

constexpr size_t kKnownAnswerCount = sizeof(kKnownAnswers) / sizeof(kKnownAnswers[0]);

bool scalar_model_passes(ScalarModel model, ModelFault& fault) {
  for (const KnownAnswer& known : kKnownAnswers) {
    for (CheckKind check : kAllChecks) {
      WordQuad got;
      model(check, known.a, known.b, got);
      const WordQuad& expected = known.expected[index_of(check)];
      for (int lane = 0; lane < 4; ++lane) {
        if (got.lane[lane] == expected.lane[lane]) continue;
        fault = ModelFault{};
        fault.part = ModelFault::Part::scalar_model;
        fault.check = check;
        fault.a = known.a.lane[lane];
        fault.b = known.b.lane[lane];
        fault.got = got.lane[lane];
        fault.expected = expected.lane[lane];
        return false;
      }
    }
  }
  return true;
}

// Lays the known answers out as a block of kernel results, long enough for
// vector loops and their scalar tails; all of them right.
size_t known_answer_block(TestBlock& block) {
  constexpr size_t kTests = 2 * kKnownAnswerCount - 1;
  for (size_t t = 0; t < kTests; ++t) {
    const KnownAnswer& known = kKnownAnswers[(t * 3) % kKnownAnswerCount];
    block.a[t] = known.a;
    block.b[t] = known.b;
    for (int k = 0; k < kCheckCount; ++k) block.result[k][t] = known.expected[k];
  }
  return kTests;
}

bool block_routines_pass(const BlockRoutines& routines, ModelFault& fault) {
  TestBlock block;
  size_t n = known_answer_block(block);
  Availability all;
  for (size_t altered = 0; altered <= n; ++altered) {
    for (int k = 0; k < kCheckCount; ++k) {
      // Round `altered` == n leaves every result right; the others make one wrong.
      bool alter = altered < n;
      uint16_t& word = block.result[k][alter ? altered : 0].lane[altered % 4];
      uint16_t bit = static_cast<uint16_t>(1u << ((altered * 5 + static_cast<size_t>(k)) % 16));
      if (alter) word ^= bit;
      MismatchCounts counts;
      routines.count_mismatches(block, n, all, counts);
      if (alter) word ^= bit;
      for (int c = 0; c < kCheckCount; ++c) {
        uint32_t expected = (alter && c == k) ? 1 : 0;
        if (counts[c] == expected) continue;
        fault = ModelFault{};
        fault.part = ModelFault::Part::block_model;
        fault.routines = routines.name;
        fault.check = kAllChecks[c];
        fault.counted = counts[c];
        fault.wrong = expected;
        return false;
      }
    }
  }
  return true;
}

// The operands must follow the generator sequence exactly, or a reported
// test could not be replayed.
bool fill_routine_passes(const BlockRoutines& routines, ModelFault& fault) {
  constexpr size_t kTests = 37;
  WordQuad a[kTests], b[kTests];
  OperandGenerator fast, plain;
  routines.fill_operands(fast, a, b, kTests);
  for (size_t t = 0; t < kTests; ++t) {
    WordQuad expected_a, expected_b;
    fill_quad(plain, expected_a);
    fill_quad(plain, expected_b);
    if (!quads_equal(a[t], expected_a) || !quads_equal(b[t], expected_b)) break;
    if (t + 1 == kTests && fast.state == plain.state) return true;
  }
  fault = ModelFault{};
  fault.part = ModelFault::Part::operand_generator;
  fault.routines = routines.name;
  return false;
}

}  // namespace

bool models_pass_known_answers(ScalarModel model, const BlockRoutines& routines, ModelFault& fault) {
  return scalar_model_passes(model, fault) && fill_routine_passes(routines, fault) &&
         block_routines_pass(routines, fault);
}

}  // namespace tarvelo
