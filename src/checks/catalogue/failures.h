// The record of a failure: a random test, or a pair of the exhaustive
// sweep, whose result differed from the reference. A failure is found once,
// stored once, and keeps what is learned about it later (its retest); every
// report walks the same records.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "checks/catalogue/checks.h"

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
  uint64_t period = 0;  // whose operand sequence `sequence` numbers (see generator_at)
  WordQuad c{};  // an accumulating check's accumulator, which `expected` and `got` were added to
};

// One pair of the sweep in one lane whose result differed. The lane is one
// of the check's own size (lane_bits: 32 bits for a sum of two word
// products), and so are its A, B, expected and got values; b is the step
// of the row, the word every 16-bit lane of B held.
struct SweepMismatch {
  int width;
  uint32_t row;
  uint16_t b;
  int lane;
  CheckKind check;
  uint32_t a;  // the lane's A value
  uint32_t expected;
  uint32_t got;
};

// What executing a failed test again showed: on its own CPU and on another,
// each up to --retries times (fewer when the time for retries ran out). A
// CPU reproduced it when any of its attempts got it wrong.
struct RetestOutcome {
  bool done = false;
  bool same_cpu_reproduced = false;
  int other_cpu = -1;  // -1: no other CPU to try
  bool other_cpu_reproduced = false;
  int attempts = 0;  // on its own CPU
  int same_cpu_reproductions = 0;
  int other_cpu_attempts = 0;
  int other_cpu_reproductions = 0;
  // The processor fault that ended the retries on its own CPU, or on the
  // other one; 0: none (they made their attempts, or ran out of time).
  int same_cpu_fault = 0;
  int other_cpu_fault = 0;
};

// Where a failure happened: the worker's measured clock right after it, the
// temperature read then, the time since the worker started, and the load
// pattern it ran. Filled in between blocks, after the failure was recorded.
struct FailureConditions {
  bool known = false;
  double measured_clock_mhz = 0.0;
  std::optional<double> temperature_c;  // none where the system gives none
  int64_t elapsed_ms = 0;
  const char* pattern = "";
};

enum class FailureKind { random_test, sweep_pair };

struct Failure {
  FailureKind kind = FailureKind::random_test;
  MismatchRecord test{};  // for a random test
  SweepMismatch pair{};   // for a sweep pair
  RetestOutcome retest;
  FailureConditions conditions;

  CheckKind check() const { return kind == FailureKind::random_test ? test.check : pair.check; }
  int width() const { return kind == FailureKind::random_test ? test.width : pair.width; }
};

// A CPU's failures: at most kMaxFailureRecords in full, the rest counted.
// The records are shared among the (width, check) pairs that failed, so that
// one pair failing often (the first width of a sweep over all widths, say)
// cannot leave the others without an example: while the log has room every
// failure is kept; once it is full, a failure of a pair holding fewer than
// its share (kMaxFailureRecords / the pairs that failed so far) takes the
// place of the last record of the pair holding the most. Each pair that
// failed thus keeps its first failures, at least as many as its share or as
// it had, and the records stay in the order found.
inline constexpr size_t kMaxFailureRecords = 100;
inline constexpr int kFailureGroups = kWidthCount * kCheckCount;

struct FailureLog {
  Failure records[kMaxFailureRecords];
  size_t count = 0;
  uint64_t dropped = 0;                   // failures added but not listed
  uint64_t mismatches[kCheckCount] = {};  // every failure added, listed or not, by check
  // By failure_group: the records each (width, check) holds, and whether it failed at all.
  size_t kept[kFailureGroups] = {};
  bool failed[kFailureGroups] = {};
  int groups_failed = 0;
  // Told of every sweep pair added, listed or not (a plot marks them all); none: nullptr.
  void (*sweep_pair_added)(void* context, const SweepMismatch& pair) = nullptr;
  void* sweep_pair_context = nullptr;

  void add(const MismatchRecord& test);
  void add(const SweepMismatch& pair);
  void add(const Failure& failure);
  // Every failure added, listed or not, of every check.
  uint64_t added() const {
    uint64_t total = 0;
    for (uint64_t of_check : mismatches) total += of_check;
    return total;
  }
};

inline int failure_group(const Failure& failure) {
  const int width = width_index(failure.width());
  return (width < 0 ? 0 : width) * kCheckCount + index_of(failure.check());
}

inline void FailureLog::add(const Failure& failure) {
  ++mismatches[index_of(failure.check())];
  const int group = failure_group(failure);
  if (!failed[group]) {
    failed[group] = true;
    ++groups_failed;
  }
  if (count < kMaxFailureRecords) {
    records[count++] = failure;
    ++kept[group];
    return;
  }
  ++dropped;
  const size_t share = kMaxFailureRecords / static_cast<size_t>(groups_failed);
  if (kept[group] >= share) return;
  // The log is full and this pair holds less than its share, so another
  // holds more: its last record gives way.
  int richest = 0;
  for (int other = 1; other < kFailureGroups; ++other) {
    if (kept[other] > kept[richest]) richest = other;
  }
  size_t last = count - 1;
  while (failure_group(records[last]) != richest) --last;
  for (size_t i = last; i + 1 < count; ++i) records[i] = records[i + 1];
  records[count - 1] = failure;
  --kept[richest];
  ++kept[group];
}

inline void FailureLog::add(const MismatchRecord& test) {
  Failure failure;
  failure.test = test;
  add(failure);
}

inline void FailureLog::add(const SweepMismatch& pair) {
  if (sweep_pair_added != nullptr) sweep_pair_added(sweep_pair_context, pair);
  Failure failure;
  failure.kind = FailureKind::sweep_pair;
  failure.pair = pair;
  add(failure);
}

}  // namespace tarvelo
