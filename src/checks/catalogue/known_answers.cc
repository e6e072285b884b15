#include "checks/catalogue/known_answers.h"

#include "checks/random/edge_operands.h"

namespace tarvelo {
namespace {

bool scalar_model_passes(ScalarModel model, ModelFault& fault) {
  for (const CheckKnownAnswers& answers : kKnownAnswers) {
    const int bits = lane_bits(answers.check);
    for (size_t row = 0; row < answers.count; ++row) {
      const QuadKnownAnswer& known = answers.rows[row];
      WordQuad got = known.c;
      model(answers.check, known.a, known.b, got);
      for (int lane = 0; lane < 64 / bits; ++lane) {
        if (quad_lane(got, lane, bits) == quad_lane(known.expected, lane, bits)) continue;
        fault = ModelFault{};
        fault.part = ModelFault::Part::scalar_model;
        fault.check = answers.check;
        fault.lane = lane;
        fault.a = quad_lane(known.a, lane, bits);
        fault.b = quad_lane(known.b, lane, bits);
        fault.c = quad_lane(known.c, lane, bits);
        fault.got = quad_lane(got, lane, bits);
        fault.expected = quad_lane(known.expected, lane, bits);
        return false;
      }
    }
  }
  return true;
}

// Lays a check's known answers out as a block of kernel results, long
// enough for the vector loops (8 tests at a time) and their scalar tails;
// all of them right.
size_t known_answer_block(const CheckKnownAnswers& answers, TestBlock& block) {
  const size_t tests = 3 * answers.count + 5;
  for (size_t t = 0; t < tests; ++t) {
    const QuadKnownAnswer& known = answers.rows[(t * 3) % answers.count];
    operands_a(block, answers.check)[t] = known.a;
    operands_b(block, answers.check)[t] = known.b;
    if (is_accumulating(answers.check)) operands_c(block, answers.check)[t] = known.c;
    block.result[index_of(answers.check)][t] = known.expected;
  }
  return tests;
}

bool block_routines_pass(const BlockRoutines& routines, ModelFault& fault) {
  for (const CheckKnownAnswers& answers : kKnownAnswers) {
    TestBlock block;
    const size_t n = known_answer_block(answers, block);
    const Availability only = only_check(answers.check);
    const int k = index_of(answers.check);
    for (size_t altered = 0; altered <= n; ++altered) {
      // Round `altered` == n leaves every result right; the others make one wrong.
      const bool alter = altered < n;
      uint16_t& word = block.result[k][alter ? altered : 0].lane[altered % 4];
      const uint16_t bit = static_cast<uint16_t>(1u << ((altered * 5 + static_cast<size_t>(k)) % 16));
      if (alter) word ^= bit;
      MismatchCounts counts;
      routines.count_mismatches(block, n, only, counts);
      if (alter) word ^= bit;
      const uint32_t expected = alter ? 1 : 0;
      if (counts[k] == expected) continue;
      fault = ModelFault{};
      fault.part = ModelFault::Part::block_model;
      fault.routines = routines.name;
      fault.check = answers.check;
      fault.counted = counts[k];
      fault.wrong = expected;
      return false;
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

// The wide checks' operands as the fastest code here writes them must be
// the lanes of their place, which a replay regenerates one by one: every
// lane size and role the checks take.
bool wide_fill_passes(ModelFault& fault) {
  constexpr uint64_t kFirst = 1021;  // a run that crosses into a new group of seeds
  constexpr size_t kTests = 9, kWords = kTests * 8;
  for (LaneBits bits : {LaneBits::bits8, LaneBits::bits16, LaneBits::bits32, LaneBits::bits52, LaneBits::bits64}) {
    for (OperandRole role : {OperandRole::a, OperandRole::b, OperandRole::accumulator}) {
      uint64_t words[kWords], expected[kWords];
      OperandStreams streams;
      fill_wide_operands(streams, 3, 512, kFirst, kTests, role, bits, words);
      EdgeLane lanes[kWords * 8];
      edge_lanes_of_tests(3, 512, kFirst, kTests, role, bits, lanes);
      pack_lanes(lanes, kWords, bits, expected);
      for (size_t w = 0; w < kWords; ++w) {
        if (words[w] == expected[w]) continue;
        fault = ModelFault{};
        fault.part = ModelFault::Part::operand_generator;
        fault.routines = "wide checks'";
        return false;
      }
    }
  }
  return true;
}

}  // namespace

bool models_pass_known_answers(ScalarModel model, const BlockRoutines& routines, ModelFault& fault) {
  return scalar_model_passes(model, fault) && fill_routine_passes(routines, fault) &&
         block_routines_pass(routines, fault) && wide_fill_passes(fault);
}

}  // namespace tarvelo
