/*
 * Ties a CPU's failure log to bitmaps of the operand plane: planes_for_sweep allocates the
 * bitmaps, mark_sweep_pairs registers them with the log, and mark_pair then sets the cell of a
 * reported pair.
 */
#include "driver/sweep_plane.h"

#include "driver/run_plan.h"

namespace tarvelo {
namespace {

int group_of(int width, CheckKind check) { return width_index(width) * kCheckCount + index_of(check); }

void mark_pair(void* context, const SweepMismatch& pair) {
  SweepPlanes& planes = *static_cast<SweepPlanes*>(context);
  // Has to come before group_of, since a negative width index would give a negative array index.
  if (width_index(pair.width) < 0) return;
  PlaneMarks* marks = planes.of_group[group_of(pair.width, pair.check)].get();
  if (marks != nullptr) marks->mark(plane_a(pair), pair.b);
}

}  // namespace

const PlaneMarks* SweepPlanes::find(int width, CheckKind check) const {
  if (width_index(width) < 0) return nullptr;
  return of_group[group_of(width, check)].get();
}

std::unique_ptr<SweepPlanes> planes_for_sweep(const RunPlan& plan) {
  auto planes = std::make_unique<SweepPlanes>();
  for (const WidthPlan& width : plan.widths) {
    if (!plan.runs(width)) continue;
    for (CheckKind check : kAllChecks) {
      if (width.availability.has(check)) planes->of_group[group_of(width.width, check)] = std::make_unique<PlaneMarks>();
    }
  }
  return planes;
}

void mark_sweep_pairs(FailureLog& log, SweepPlanes& planes) {
  // The log gets only the address of `planes`, which must outlive any reporting through it.
  log.sweep_pair_added = mark_pair;
  log.sweep_pair_context = &planes;
}

}  // namespace tarvelo
