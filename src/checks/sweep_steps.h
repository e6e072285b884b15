// The sweep's fused steps, shared by the files of every vector extension:
// the instructions on A and B held in registers, and the running-sum
// reference beside them, so that a step touches no memory. Each file
// instantiates the loop with its own register operations (`Ops`), inside its
// own anonymous namespace, so nothing built for one extension is shared with
// another.
//
// Ops provides: Reg; kBlockSteps (steps per block, as many as the registers
// hold); load/store of one register of words; splat; add; kLoadsB and
// broadcast_pair: whether B is loaded at every step (a 32-bit pair of equal
// words broadcast into every word), or else stepped by adding; sign (each
// word's sign as 0 or all ones); advance<kSigned> (one step of the running
// sums, the signed high word's too when kSigned); kSignedHighFromB and, where
// true, signed_high_from_b and unsigned_high_from_signed (below); or_of_xor (acc | (x ^ y)); any (some bit
// set); and the three kernels low, high, high_unsigned (Reg, Reg) -> Reg,
// each one volatile assembly instruction on registers.
//
// While b is below 0x8000 the signed product's high word is the unsigned
// one less b where a is negative; Ops that can add under a mask compare
// PMULHW's result plus that b with the unsigned high word
// (unsigned_high_from_signed) instead of keeping a third running sum.
#pragma once

#include <cstddef>
#include <cstdint>

#include "checks/sweep.h"

namespace tarvelo {
namespace {

constexpr int kLowBit = 1, kHighBit = 2, kHighUnsignedBit = 4;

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

// The steps of one call, in blocks of Ops::kBlockSteps: each block's
// results are compared in full, and the loop stops after the first block
// in which any differs, with the block's results in `block` and `state` at
// the block's end. Returns the steps done, that block included. kFirstHalf:
// every b of the call is below 0x8000.
template <typename Ops, int kChecks, bool kFlipping, bool kFirstHalf>
size_t fused_sweep_steps(const SweepStepsCall& call, SweepStepState& state, SweepBlock& block) {
  using Reg = typename Ops::Reg;
  constexpr int kBlock = Ops::kBlockSteps;
  static_assert(kBlock <= kMaxSweepBlockSteps && kMaxSweepBlockSteps % kBlock == 0);
  constexpr bool kFromB = kFirstHalf && Ops::kSignedHighFromB;
  const RegisterFlips<Ops> flips(kFlipping ? call.flips : nullptr);
  const Reg a = Ops::load(call.a), a_sign = Ops::sign(a), one = Ops::splat(1);
  const typename Ops::Constants constants = Ops::constants(a);
  Reg low = Ops::load(state.low), high = Ops::load(state.high_unsigned), high_signed = Ops::load(state.high_signed);
  const uint32_t* b_pairs = call.b_pairs + call.first_b;
  Reg b = Ops::splat(call.first_b);
  size_t done = 0;
  block.differs = false;
  block.steps = kBlock;
  while (done < call.steps) {
    // Each result goes to the block as it comes (a store, no vector work),
    // so that it is there to be walked if the block differs.
    Reg differs = Ops::splat(0);
    for (int k = 0; k < kBlock; ++k) {
      if constexpr (Ops::kLoadsB) b = Ops::broadcast_pair(b_pairs + done + static_cast<size_t>(k));
      if constexpr ((kChecks & kLowBit) != 0) {
        Reg got = Ops::low(a, b);
        if constexpr (kFlipping) got = flips.apply(0, got, b);
        Ops::store(block.results[0][k], got);
        differs = Ops::or_of_xor(differs, got, low);
      }
      if constexpr ((kChecks & kHighBit) != 0) {
        Reg got = Ops::high(a, b);
        if constexpr (kFlipping) got = flips.apply(1, got, b);
        Ops::store(block.results[1][k], got);
        if constexpr (kFromB) {
          // Plus b where a is negative, it must be the unsigned high word:
          // adding the same to both sides keeps every bit's comparison.
          differs = Ops::or_of_xor(differs, Ops::unsigned_high_from_signed(got, constants, b), high);
        } else {
          differs = Ops::or_of_xor(differs, got, high_signed);
        }
      }
      if constexpr ((kChecks & kHighUnsignedBit) != 0) {
        Reg got = Ops::high_unsigned(a, b);
        if constexpr (kFlipping) got = flips.apply(2, got, b);
        Ops::store(block.results[2][k], got);
        differs = Ops::or_of_xor(differs, got, high);
      }
      Ops::template advance<!kFromB>(low, high, high_signed, a, a_sign, constants);
      if constexpr (!Ops::kLoadsB) b = Ops::add(b, one);
    }
    done += kBlock;
    if (Ops::any(differs)) {
      block.differs = true;
      break;
    }
  }
  if constexpr (kFromB) {
    // The signed high word at the next step, for the caller and the next call.
    high_signed = Ops::signed_high_from_b(high, constants, Ops::splat(static_cast<uint16_t>(call.first_b + done)));
  }
  Ops::store(state.low, low);
  Ops::store(state.high_unsigned, high);
  Ops::store(state.high_signed, high_signed);
  return done;
}

// The instantiation for the available checks (none executes an instruction
// the probe found missing).
template <typename Ops, bool kFlipping, bool kFirstHalf>
size_t fused_sweep_steps_of_checks(const SweepStepsCall& call, SweepStepState& state, SweepBlock& block) {
  const Availability& available = *call.availability;
  const int checks = (available.available[0] ? kLowBit : 0) | (available.available[1] ? kHighBit : 0) |
                     (available.available[2] ? kHighUnsignedBit : 0);
  switch (checks) {
    case 1: return fused_sweep_steps<Ops, 1, kFlipping, kFirstHalf>(call, state, block);
    case 2: return fused_sweep_steps<Ops, 2, kFlipping, kFirstHalf>(call, state, block);
    case 3: return fused_sweep_steps<Ops, 3, kFlipping, kFirstHalf>(call, state, block);
    case 4: return fused_sweep_steps<Ops, 4, kFlipping, kFirstHalf>(call, state, block);
    case 5: return fused_sweep_steps<Ops, 5, kFlipping, kFirstHalf>(call, state, block);
    case 6: return fused_sweep_steps<Ops, 6, kFlipping, kFirstHalf>(call, state, block);
    case 7: return fused_sweep_steps<Ops, 7, kFlipping, kFirstHalf>(call, state, block);
  }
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
