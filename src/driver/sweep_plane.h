// The operand plane of a sweep as its plot draws it: A against B in cells
// of 256 by 256 pairs, and which cells held a failing pair. Every failing
// pair is marked, also those beyond the failure records a CPU keeps, in
// storage set aside before the workers test.
#pragma once

#include <cstdint>
#include <memory>

#include "checks/catalogue/checks.h"
#include "checks/catalogue/failures.h"

namespace tarvelo {

struct RunPlan;

// The cells along each side of the plane: cell (a >> 8, b >> 8).
inline constexpr int kPlaneCells = 256;
inline constexpr int kPlaneCellShift = 8;

struct PlaneMarks {
  uint64_t bits[kPlaneCells * kPlaneCells / 64] = {};

  void mark(uint16_t a, uint16_t b) {
    const unsigned cell = (unsigned{b} >> kPlaneCellShift) * kPlaneCells + (unsigned{a} >> kPlaneCellShift);
    bits[cell / 64] |= uint64_t{1} << (cell % 64);
  }
  bool marked(int a_cell, int b_cell) const {
    const unsigned cell = static_cast<unsigned>(b_cell * kPlaneCells + a_cell);
    return (bits[cell / 64] >> (cell % 64) & 1) != 0;
  }
};

// One CPU's planes, one per (width, check) of the sweep, by failure group;
// null for a pair the sweep does not run.
struct SweepPlanes {
  std::unique_ptr<PlaneMarks> of_group[kFailureGroups];

  const PlaneMarks* find(int width, CheckKind check) const;
};

// A pair's place in the plane: its lane's A (for a 32-bit lane, its low
// word) and the row's step.
inline uint16_t plane_a(const SweepMismatch& pair) { return static_cast<uint16_t>(pair.a & 0xFFFF); }

// The planes of every (width, check) that `plan` sweeps, all empty. Throws
// std::bad_alloc when memory runs out, as any allocation before the tests.
std::unique_ptr<SweepPlanes> planes_for_sweep(const RunPlan& plan);

// From now on every sweep pair that `log` is given is marked in `planes`.
void mark_sweep_pairs(FailureLog& log, SweepPlanes& planes);

}  // namespace tarvelo
