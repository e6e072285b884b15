// The record of a failure: a random test, or a pair of the exhaustive
// sweep, whose result differed from the reference. A failure is found once,
// stored once, and keeps what is learned about it later (its retest); every
// report walks the same records.
#pragma once

#include <cstddef>
#include <cstdint>

#include "checks/checks.h"

namespace tarvelo {

// One random test whose kernel result differed from the model: at a width
// above 64, one quad of it (a test with several wrong quads has a record for
// each).
struct MismatchRecord {
  uint32_t run;       // from 0
  uint32_t test;      // within its run, from 1
  uint64_t sequence;  // the test's number in the operand sequence of its width, from 1
  CheckKind check;
  WordQuad a, b, expected, got;
  int width = 64;
  int quad = 0;  // which quad of the width's operands: lanes 4*quad to 4*quad+3
};

// One pair of the sweep in one lane whose result differed.
struct SweepMismatch {
  int width;
  uint32_t row;
  uint16_t b;
  int lane;
  CheckKind check;
  uint16_t a;  // the lane's A value
  uint16_t expected;
  uint16_t got;
};

// What a second and third execution of a failed test showed.
struct RetestOutcome {
  bool done = false;
  bool same_cpu_reproduced = false;
  int other_cpu = -1;  // -1: no other CPU to try
  bool other_cpu_reproduced = false;
};

enum class FailureKind { random_test, sweep_pair };

struct Failure {
  FailureKind kind = FailureKind::random_test;
  MismatchRecord test{};  // for a random test
  SweepMismatch pair{};   // for a sweep pair
  RetestOutcome retest;

  CheckKind check() const { return kind == FailureKind::random_test ? test.check : pair.check; }
  int width() const { return kind == FailureKind::random_test ? test.width : pair.width; }
};

// The first failures of a CPU's run in full, and how many more there were.
inline constexpr size_t kMaxFailureRecords = 100;
struct FailureLog {
  Failure records[kMaxFailureRecords];
  size_t count = 0;
  uint64_t dropped = 0;
  uint64_t mismatches[kCheckCount] = {};  // every failure added, listed or not, by check

  void add(const MismatchRecord& test);
  void add(const SweepMismatch& pair);
  void add(const Failure& failure);
};

inline void FailureLog::add(const Failure& failure) {
  ++mismatches[index_of(failure.check())];
  if (count < kMaxFailureRecords) {
    records[count++] = failure;
  } else {
    ++dropped;
  }
}

inline void FailureLog::add(const MismatchRecord& test) {
  Failure failure;
  failure.test = test;
  add(failure);
}

inline void FailureLog::add(const SweepMismatch& pair) {
  Failure failure;
  failure.kind = FailureKind::sweep_pair;
  failure.pair = pair;
  add(failure);
}

}  // namespace tarvelo
