// The sweep's fused steps, shared by the files of every vector extension:
// the instructions on A and B held in registers, and the running-sum
// reference beside them, so that a step touches no memory. Each file
// instantiates the loop with its own register operations (`Ops`), inside its
// own anonymous namespace, so nothing built for one extension is shared with
// another.
//
// Ops provides: Reg; load/store of one register of words; splat; add;
// kLoadsB and broadcast_pair: whether B is loaded at every step (a 32-bit
// pair of equal words broadcast into every word), or else stepped by adding;
// sign (each word's sign as 0 or all ones); advance (one step of the running
// sums); or_of_xor (acc | (x ^ y)); any (some bit set); and the three
// kernels low, high, high_unsigned (Reg, Reg) -> Reg, each one volatile
// assembly instruction on registers.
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

// The steps of one call, in blocks of kSweepBlockSteps: each block's
// results are compared in full, and the loop stops after the first block
// in which any differs, with the block's results in `block` and `state` at
// the block's end. Returns the steps done, that block included.
template <typename Ops, int kChecks, bool kFlipping>
size_t fused_sweep_steps(const SweepStepsCall& call, SweepStepState& state, SweepBlock& block) {
  using Reg = typename Ops::Reg;
  constexpr int kBlock = kSweepBlockSteps;
  const RegisterFlips<Ops> flips(kFlipping ? call.flips : nullptr);
  const Reg a = Ops::load(call.a), a_sign = Ops::sign(a), one = Ops::splat(1);
  const typename Ops::Constants constants = Ops::constants(a);
  Reg low = Ops::load(state.low), high = Ops::load(state.high_unsigned), high_signed = Ops::load(state.high_signed);
  const uint32_t* b_pairs = call.b_pairs + call.first_b;
  Reg b = Ops::splat(call.first_b);
  size_t done = 0;
  block.differs = false;
  while (done < call.steps) {
    Reg got[kCheckCount][kBlock];
    Reg differs = Ops::splat(0);
    for (int k = 0; k < kBlock; ++k) {
      if constexpr (Ops::kLoadsB) b = Ops::broadcast_pair(b_pairs + done + static_cast<size_t>(k));
      if constexpr ((kChecks & kLowBit) != 0) {
        got[0][k] = Ops::low(a, b);
        if constexpr (kFlipping) got[0][k] = flips.apply(0, got[0][k], b);
        differs = Ops::or_of_xor(differs, got[0][k], low);
      }
      if constexpr ((kChecks & kHighBit) != 0) {
        got[1][k] = Ops::high(a, b);
        if constexpr (kFlipping) got[1][k] = flips.apply(1, got[1][k], b);
        differs = Ops::or_of_xor(differs, got[1][k], high_signed);
      }
      if constexpr ((kChecks & kHighUnsignedBit) != 0) {
        got[2][k] = Ops::high_unsigned(a, b);
        if constexpr (kFlipping) got[2][k] = flips.apply(2, got[2][k], b);
        differs = Ops::or_of_xor(differs, got[2][k], high);
      }
      Ops::advance(low, high, high_signed, a, a_sign, constants);
      if constexpr (!Ops::kLoadsB) b = Ops::add(b, one);
    }
    done += kBlock;
    if (Ops::any(differs)) {
      for (int k = 0; k < kBlock; ++k) {
        for (int check = 0; check < kCheckCount; ++check) {
          if ((kChecks >> check) & 1) Ops::store(block.results[check][k], got[check][k]);
        }
      }
      block.differs = true;
      break;
    }
  }
  Ops::store(state.low, low);
  Ops::store(state.high_unsigned, high);
  Ops::store(state.high_signed, high_signed);
  return done;
}

// The instantiation for the available checks (none executes an instruction
// the probe found missing).
template <typename Ops, bool kFlipping>
size_t fused_sweep_steps_of_checks(const SweepStepsCall& call, SweepStepState& state, SweepBlock& block) {
  const Availability& available = *call.availability;
  const int checks = (available.available[0] ? kLowBit : 0) | (available.available[1] ? kHighBit : 0) |
                     (available.available[2] ? kHighUnsignedBit : 0);
  switch (checks) {
    case 1: return fused_sweep_steps<Ops, 1, kFlipping>(call, state, block);
    case 2: return fused_sweep_steps<Ops, 2, kFlipping>(call, state, block);
    case 3: return fused_sweep_steps<Ops, 3, kFlipping>(call, state, block);
    case 4: return fused_sweep_steps<Ops, 4, kFlipping>(call, state, block);
    case 5: return fused_sweep_steps<Ops, 5, kFlipping>(call, state, block);
    case 6: return fused_sweep_steps<Ops, 6, kFlipping>(call, state, block);
    case 7: return fused_sweep_steps<Ops, 7, kFlipping>(call, state, block);
  }
  block.differs = false;
  return call.steps;  // nothing available: nothing to execute
}

template <typename Ops>
size_t fused_sweep_steps_entry(const SweepStepsCall& call, SweepStepState& state, SweepBlock& block) {
  if (call.flips != nullptr && call.flips->count != 0) {
    return fused_sweep_steps_of_checks<Ops, true>(call, state, block);
  }
  return fused_sweep_steps_of_checks<Ops, false>(call, state, block);
}

}  // namespace
}  // namespace tarvelo
