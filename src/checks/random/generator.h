// Where a test stands in the operand sequences of a width: a period and a
// test number in it. A width's sequence has 2^28 / (width / 64) tests (the
// 2^32 states of the generator); a run with options goes on into the next
// period at its end, with the next increment (period_increment), instead of
// repeating the operands it has used. The classic run stays in period 0.
#pragma once

#include <cstdint>

#include "checks/catalogue/checks.h"

namespace tarvelo {

struct SequencePlace {
  uint64_t period = 0;
  uint64_t sequence = 1;  // from 1; in period 0 it may name a test of a later round (it repeats)
};

// The tests in one period of `width`'s sequence.
constexpr uint64_t period_tests(int width) {
  return (uint64_t{1} << 28) / (static_cast<uint64_t>(width) / 64);
}

// The tests from `place` to the end of its period, `place` included. Test
// numbers past the end count round again, as the sequence repeats.
constexpr uint64_t tests_left_in_period(SequencePlace place, int width) {
  const uint64_t length = period_tests(width);
  return length - (place.sequence - 1) % length;
}

// The place `tests` tests after `start`, the period moving on at each end.
constexpr SequencePlace place_after(SequencePlace start, uint64_t tests, int width) {
  const uint64_t left = tests_left_in_period(start, width);
  if (tests < left) return {start.period, start.sequence + tests};
  const uint64_t beyond = tests - left;
  const uint64_t length = period_tests(width);
  return {start.period + 1 + beyond / length, beyond % length + 1};
}

// The generator before the test at `place`.
constexpr OperandGenerator generator_at(SequencePlace place, int width) {
  return generator_before_width_test(place.sequence, width, place.period);
}

}  // namespace tarvelo
