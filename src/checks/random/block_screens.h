// How the vector block routines choose their screening loop, shared by the
// files of every extension. Each file instantiates it with its own screens,
// inside its own anonymous namespace, so nothing built for one extension is
// shared with another.
#pragma once

#include <cstddef>
#include <cstdint>

#include "checks/random/blocks.h"

namespace tarvelo {
namespace {

// Screens::run<kMix, kMasked>(block, n, use, equal) screens the block's first
// tests for the checks of kMix (with kMasked, only those `use` allows), adds
// to equal[k] the tests that agree on check k and returns how many tests it
// screened. The classic mix and the mix of every check have loops of their
// own; any other mix runs the masked one. The rest of the block, and the
// counts, come from the scalar models. The wide checks are in no mix: they
// are counted by `count_wide`, their own screen, or by their scalar models.
template <typename Screens>
void count_by_mix(const TestBlock& block, size_t n, const Availability& availability, MismatchCounts counts,
                  WideCounter count_wide = nullptr) {
  uint64_t equal[kCheckCount] = {};
  CheckFlags use{};
  for (CheckKind check : kAllChecks) use[index_of(check)] = availability.has(check);
  size_t screened = 0;
  if (!has_word_checks(availability)) {
    // Only wide checks: count_wide screens them.
  } else if (availability.is_classic_mix()) {
    screened = Screens::template run<classic_checks(), false>(block, n, use, equal);
  } else if (availability.has_exactly(word_checks())) {
    screened = Screens::template run<word_checks(), false>(block, n, use, equal);
  } else {
    screened = Screens::template run<word_checks(), true>(block, n, use, equal);
  }
  finish_counts(block, screened, n, availability, equal, counts, count_wide);
}

}  // namespace
}  // namespace tarvelo
