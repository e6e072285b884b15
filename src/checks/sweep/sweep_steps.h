// The sweep's fused steps, shared by the files of every vector extension:
// the instructions on A and B held in registers, and the running-sum
// reference beside them, so that a step touches no memory but for storing
// its results. Each file instantiates the loop with its own register
// operations (`Ops`), inside its own anonymous namespace, so nothing built
// for one extension is shared with another.
//
// The reference runs as kChains interleaved running sums: chain c holds the
// expected words of steps c, c + kChains, c + 2 kChains, ... and moves on by
// kChains steps at a time (adding kChains times a, which shifts give), so
// that no chain of dependences grows by more than one addition per kChains
// steps. Where Ops asks, each check gathers its differences apart, for the
// same reason.
//
// Ops provides:
// - Reg; kBlockSteps (steps per block) and kChains (a power of two
//   dividing it); kStoresResults (each result stored as it comes, or kept
//   in a register until its block is compared); kDifferencesPerCheck;
// - load/store of one register of words; splat; add; either (x | y);
//   or_of_xor (acc | (x ^ y)); any (some bit set);
// - kLoadsB and broadcast_pair: whether B is loaded at every step (a 32-bit
//   pair of equal words broadcast into every word), or else stepped by
//   adding;
// - Stride and stride<kShift>(a): what 2^kShift steps add to the running
//   sums, and advance<kShift, kSigned>(low, high, high_signed, stride),
//   which adds it (to the signed high word too when kSigned);
// - kSignedHighFromB and, where true, signed_high_from_b and
//   unsigned_high_from_signed (below);
// - the three kernels low, high, high_unsigned (Reg, Reg) -> Reg, each one
//   volatile assembly instruction on registers.
//
// While b is below 0x8000 the signed product's high word is the unsigned
// one less b where a is negative; Ops that can add under a mask compare
// PMULHW's result plus that b with the unsigned high word
// (unsigned_high_from_signed) instead of keeping a third running sum.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>

#include "checks/sweep/sweep.h"

namespace tarvelo {
namespace {

// The checks the fused steps take (fused_lane_kind), by lane kind Ops'
// kernels low, high and high_unsigned.
constexpr bool is_fused_kind(LaneKind kind) { return fused_lane_kind(kind); }
constexpr CheckFlags fused_checks() {
  CheckFlags flags{};
  for (CheckKind check : kAllChecks) flags[index_of(check)] = is_fused_kind(lane_kind(check));
  return flags;
}
static_assert([] {
  for (CheckKind check : kAllChecks) {
    if (classic_checks()[index_of(check)] && !fused_checks()[index_of(check)]) return false;
  }
  return true;
}(), "the fused steps take the classic run's checks");

// Test stand-in for a defective processor: the results of the flips' steps
// and lanes are XORed with their masks right after the instruction.
template <typename Ops>
struct RegisterFlips {
  static constexpr size_t kMax = 16;
  typename Ops::Reg b[kMax], mask[kMax];
  int check[kMax];
  size_t count = 0;

  explicit RegisterFlips(const SweepFlips* flips) {
    for (size_t i = 0; flips != nullptr && i < flips->count && count < kMax; ++i) {
      alignas(64) uint16_t words[32] = {};
      words[flips->flips[i].lane] = flips->flips[i].mask;
      b[count] = Ops::splat(flips->flips[i].b);
      mask[count] = Ops::load(words);
      check[count++] = index_of(flips->flips[i].check);
    }
  }

  typename Ops::Reg apply(int which, typename Ops::Reg result, typename Ops::Reg step_b) const {
    for (size_t i = 0; i < count; ++i) {
      if (check[i] == which) result = Ops::flip_where_equal(result, step_b, b[i], mask[i]);
    }
    return result;
  }
};

constexpr int log2_of_chains(int chains) { return chains <= 1 ? 0 : 1 + log2_of_chains(chains / 2); }

// The steps of one call, in blocks of Ops::kBlockSteps: each block's
// results are compared in full, and the loop stops after the first block
// in which any differs, with the block's results in `block` and `state` at
// the block's end. Returns the steps done, that block included. kMix: the
// checks compiled in; with kMasked only those the call's availability has
// execute (a test of flags that stay the same through the call).
// kFirstHalf: every b of the call is below 0x8000.
template <typename Ops, CheckFlags kMix, bool kMasked, bool kFlipping, bool kFirstHalf>
size_t fused_sweep_steps(const SweepStepsCall& call, SweepStepState& state, SweepBlock& block) {
  using Reg = typename Ops::Reg;
  constexpr int kBlock = Ops::kBlockSteps, kChains = Ops::kChains, kShift = log2_of_chains(kChains);
  static_assert(kBlock <= kMaxSweepBlockSteps && kMaxSweepBlockSteps % kBlock == 0 && kBlock % kChains == 0);
  static_assert((kChains & (kChains - 1)) == 0, "a chain moves on by a shift of a");
  constexpr bool kFromB = kFirstHalf && Ops::kSignedHighFromB;
  CheckFlags use = kMix;
  for (CheckKind check : kAllChecks) use[index_of(check)] = kMix[index_of(check)] && (!kMasked || call.availability->has(check));
  const RegisterFlips<Ops> flips(kFlipping ? call.flips : nullptr);
  const Reg a = Ops::load(call.a), one = Ops::splat(1);
  const typename Ops::Stride chain_stride = Ops::template stride<kShift>(a);
  Reg low[kChains], high[kChains], high_signed[kChains];
  low[0] = Ops::load(state.low);
  high[0] = Ops::load(state.high_unsigned);
  high_signed[0] = Ops::load(state.high_signed);
  if constexpr (kChains > 1) {
    const typename Ops::Stride step = Ops::template stride<0>(a);
#pragma GCC unroll 16
    for (int c = 1; c < kChains; ++c) {
      low[c] = low[c - 1], high[c] = high[c - 1], high_signed[c] = high_signed[c - 1];
      Ops::template advance<0, !kFromB>(low[c], high[c], high_signed[c], step);
    }
  }
  const uint32_t* b_pairs = call.b_pairs + call.first_b;
  Reg b = Ops::splat(call.first_b);
  // What differed, per check where Ops::kDifferencesPerCheck (three short
  // chains of dependences instead of one long one); all zero while every
  // result agrees.
  constexpr int kDifferences = Ops::kDifferencesPerCheck ? kCheckCount : 1;
  Reg differs[kDifferences];
  for (Reg& d : differs) d = Ops::splat(0);
  auto differences = [&](int check) -> Reg& { return differs[kDifferences == 1 ? 0 : check]; };
  size_t done = 0;
  block.differs = false;
  block.steps = kBlock;
  while (done < call.steps) {
    // The block's results: stored as they come where Ops::kStoresResults (a
    // store takes no vector unit), else kept in registers and stored only
    // when the block differs; either way there to be walked then.
    Reg got[kCheckCount][Ops::kStoresResults ? 1 : kBlock];
    auto keep = [&](int check, int k, Reg result) {
      if constexpr (Ops::kStoresResults) {
        Ops::store(block.results[check][k], result);
      } else {
        got[check][k] = result;
      }
    };
    // Unrolled, so that every chain and difference stays in its register.
#pragma GCC unroll 16
    for (int k = 0; k < kBlock; ++k) {
      const int c = k % kChains;
      if constexpr (Ops::kLoadsB) b = Ops::broadcast_pair(b_pairs + done + static_cast<size_t>(k));
      // Each check of the mix: its kernel and its expected word, by its
      // lane kind, written once here.
      [&]<size_t... K>(std::index_sequence<K...>) {
        (
            [&] {
              constexpr LaneKind kKind = lane_kind(kAllChecks[K]);
              if constexpr (kMix[K] && is_fused_kind(kKind)) {
                if (kMasked && !use[K]) return;
                Reg result = kKind == LaneKind::low_word           ? Ops::low(a, b)
                             : kKind == LaneKind::signed_high_word ? Ops::high(a, b)
                                                                   : Ops::high_unsigned(a, b);
                if constexpr (kFlipping) result = flips.apply(static_cast<int>(K), result, b);
                keep(static_cast<int>(K), k, result);
                if constexpr (kKind == LaneKind::low_word) {
                  differences(K) = Ops::or_of_xor(differences(K), result, low[c]);
                } else if constexpr (kKind == LaneKind::unsigned_high_word) {
                  differences(K) = Ops::or_of_xor(differences(K), result, high[c]);
                } else if constexpr (kFromB) {
                  // Plus b where a is negative, it must be the unsigned high
                  // word: adding the same to both sides keeps every bit's
                  // comparison.
                  differences(K) = Ops::or_of_xor(differences(K),
                                                  Ops::unsigned_high_from_signed(result, chain_stride, b), high[c]);
                } else {
                  differences(K) = Ops::or_of_xor(differences(K), result, high_signed[c]);
                }
              }
            }(),
            ...);
      }(std::make_index_sequence<kCheckCount>{});
      Ops::template advance<kShift, !kFromB>(low[c], high[c], high_signed[c], chain_stride);
      if constexpr (!Ops::kLoadsB) b = Ops::add(b, one);
    }
    done += kBlock;
    Reg any_differs = differs[0];
    for (int d = 1; d < kDifferences; ++d) any_differs = Ops::either(any_differs, differs[d]);
    if (Ops::any(any_differs)) {
      if constexpr (!Ops::kStoresResults) {
        for (int k = 0; k < kBlock; ++k) {
          for (int check = 0; check < kCheckCount; ++check) {
            if (use[check]) Ops::store(block.results[check][k], got[check][k]);
          }
        }
      }
      block.differs = true;
      break;
    }
  }
  // A block is a whole number of rounds of the chains: chain 0 is at the
  // step after the last one done.
  if constexpr (kFromB) {
    const Reg next_b = Ops::splat(static_cast<uint16_t>(call.first_b + done));
    high_signed[0] = Ops::signed_high_from_b(high[0], chain_stride, next_b);
  }
  Ops::store(state.low, low[0]);
  Ops::store(state.high_unsigned, high[0]);
  Ops::store(state.high_signed, high_signed[0]);
  return done;
}

// The classic run's own loop, and one that skips what is missing for any
// other mix the fused steps take (none executes an instruction the probe
// found missing).
template <typename Ops, bool kFlipping, bool kFirstHalf>
size_t fused_sweep_steps_of_checks(const SweepStepsCall& call, SweepStepState& state, SweepBlock& block) {
  const Availability& available = *call.availability;
  if (available.is_classic_mix())
    return fused_sweep_steps<Ops, classic_checks(), false, kFlipping, kFirstHalf>(call, state, block);
  if (available.any()) return fused_sweep_steps<Ops, fused_checks(), true, kFlipping, kFirstHalf>(call, state, block);
  block.differs = false;
  block.steps = Ops::kBlockSteps;
  return call.steps;  // nothing available: nothing to execute
}

template <typename Ops, bool kFlipping>
size_t fused_sweep_steps_of_half(const SweepStepsCall& call, SweepStepState& state, SweepBlock& block) {
  if constexpr (Ops::kSignedHighFromB) {
    if (call.first_b < 0x8000) return fused_sweep_steps_of_checks<Ops, kFlipping, true>(call, state, block);
  }
  return fused_sweep_steps_of_checks<Ops, kFlipping, false>(call, state, block);
}

template <typename Ops>
size_t fused_sweep_steps_entry(const SweepStepsCall& call, SweepStepState& state, SweepBlock& block) {
  if (call.flips != nullptr && call.flips->count != 0) return fused_sweep_steps_of_half<Ops, true>(call, state, block);
  return fused_sweep_steps_of_half<Ops, false>(call, state, block);
}

}  // namespace
}  // namespace tarvelo
