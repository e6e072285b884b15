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
// - kernel<check>(Reg, Reg) -> Reg for every declared check, each one
//   volatile assembly instruction on registers (TARVELO_FUSED_KERNELS);
// - for the other kinds' expected values: subtract, both (x & y), average
//   (unsigned, rounding up), add_saturated (signed words), splat_pairs,
//   add_pairs (32-bit lanes), shift_left_words/shift_right_words<n> and
//   shift_left_pairs/shift_right_pairs<n> (logical, by 16- or 32-bit lanes).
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
      const SweepFlip& flip = flips->flips[i];
      if (lane_bits(flip.check) == 32) {
        words[2 * flip.lane] = static_cast<uint16_t>(flip.mask);
        words[2 * flip.lane + 1] = static_cast<uint16_t>(flip.mask >> 16);
      } else {
        words[flip.lane] = static_cast<uint16_t>(flip.mask);
      }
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

// A mix of checks as a template argument: one bit per check (GCC mixes up
// std::array arguments of instantiations inside nested generic lambdas).
constexpr uint32_t bits_of(const CheckFlags& flags) {
  uint32_t bits = 0;
  for (int k = 0; k < kCheckCount; ++k) bits |= flags[k] ? 1u << k : 0u;
  return bits;
}
constexpr CheckFlags flags_of_bits(uint32_t bits) {
  CheckFlags flags{};
  for (int k = 0; k < kCheckCount; ++k) flags[k] = ((bits >> k) & 1) != 0;
  return flags;
}

constexpr int log2_of_chains(int chains) { return chains <= 1 ? 0 : 1 + log2_of_chains(chains / 2); }

// A word between the halves of the signed product: bits shift .. shift + 15
// of the product (plus 2^(shift - 1) where it rounds), that is the high
// word's low bits moved up, plus the low word's top bits moved down. Where
// it rounds, those top bits are taken one more, plus one, halved: an
// average with zero (the high word times 2^16 adds nothing to the bits
// below the shift).
template <typename Ops, LaneShape kShape>
typename Ops::Reg word_between_halves(typename Ops::Reg low, typename Ops::Reg high_signed) {
  static_assert(kShape.shift > 0 && kShape.shift <= 16);
  const typename Ops::Reg high_part = Ops::template shift_left_words<16 - kShape.shift>(high_signed);
  if constexpr (kShape.rounds) {
    return Ops::add(high_part, Ops::average(Ops::template shift_right_words<kShape.shift - 1>(low), Ops::splat(0)));
  } else {
    return Ops::add(high_part, Ops::template shift_right_words<kShape.shift>(low));
  }
}

// PMADDWD's 32-bit lane: the signed products of its two words summed, as
// (high words summed) * 65536 plus both low words, in 32-bit additions.
template <typename Ops>
typename Ops::Reg pair_sum_expected(typename Ops::Reg low, typename Ops::Reg high_signed) {
  const typename Ops::Reg highs = Ops::template shift_left_pairs<16>(
      Ops::add(high_signed, Ops::template shift_right_pairs<16>(high_signed)));
  const typename Ops::Reg lows =
      Ops::add_pairs(Ops::both(low, Ops::splat_pairs(0xFFFF)), Ops::template shift_right_pairs<16>(low));
  return Ops::add_pairs(highs, lows);
}

// The steps of one call, in blocks of Ops::kBlockSteps: each block's
// results are compared in full, and the loop stops after the first block
// in which any differs, with the block's results in `block` and `state` at
// the block's end. Returns the steps done, that block included. kMix: the
// checks compiled in; with kMasked only those the call's availability has
// execute (a test of flags that stay the same through the call).
// kFirstHalf: every b of the call is below 0x8000.
template <typename Ops, uint32_t kMixBits, bool kMasked, bool kFlipping, bool kFirstHalf>
size_t fused_sweep_steps(const SweepStepsCall& call, SweepStepState& state, SweepBlock& block) {
  using Reg = typename Ops::Reg;
  constexpr int kBlock = Ops::kBlockSteps, kChains = Ops::kChains, kShift = log2_of_chains(kChains);
  static_assert(kBlock <= kMaxSweepBlockSteps && kMaxSweepBlockSteps % kBlock == 0 && kBlock % kChains == 0);
  static_assert((kChains & (kChains - 1)) == 0, "a chain moves on by a shift of a");
  constexpr CheckFlags kMix = flags_of_bits(kMixBits);
  constexpr bool kFromB = kFirstHalf && Ops::kSignedHighFromB;
  constexpr bool kHasBytes = [] {
    for (CheckKind check : kAllChecks) {
      if (((kMixBits >> index_of(check)) & 1) != 0 && lane_kind(check) == LaneKind::byte_pair_saturated_sum) return true;
    }
    return false;
  }();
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
  // PMADDUBSW's two byte products as 16-bit running sums (each fits in a
  // signed word; PMADDUBSW's saturated sum of them is a saturating
  // addition): the low bytes' product moves on by a's low byte at every
  // step, the high bytes' only where b's low byte wraps to 0x00, and the low
  // one jumps from 127 to -128 times a's low byte where it reaches 0x80.
  // Both fall on a block's start (a multiple of 128), so they are made
  // between blocks.
  const Reg a_low_byte = Ops::both(a, Ops::splat(0x00FF)), a_high_byte = Ops::template shift_right_words<8>(a);
  const Reg byte_chain_stride = Ops::template shift_left_words<kShift>(a_low_byte);
  const Reg byte_jump = Ops::template shift_left_words<8>(a_low_byte);
  Reg byte_low[kChains], byte_high = Ops::load(state.byte_high);
  byte_low[0] = Ops::load(state.byte_low);
  for (int c = 1; c < kChains; ++c) byte_low[c] = Ops::add(byte_low[c - 1], a_low_byte);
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
      // lane shape, written once here.
      [&]<size_t... K>(std::index_sequence<K...>) {
        (
            [&] {
              constexpr LaneShape kShape = lane_shape(kAllChecks[K]);
              if constexpr (((kMixBits >> K) & 1) != 0 && is_swept(kAllChecks[K])) {
                if (kMasked && !use[K]) return;
                Reg result = Ops::template kernel<kAllChecks[K]>(a, b);
                if constexpr (kFlipping) result = flips.apply(static_cast<int>(K), result, b);
                keep(static_cast<int>(K), k, result);
                // The signed product's high word, where a kind reads it.
                auto signed_high = [&] {
                  if constexpr (kFromB) return Ops::signed_high_from_b(high[c], chain_stride, b);
                  else return high_signed[c];
                };
                if constexpr (is_word_between_halves(kShape)) {
                  differences(K) =
                      Ops::or_of_xor(differences(K), result, word_between_halves<Ops, kShape>(low[c], signed_high()));
                } else if constexpr (kShape.kind == LaneKind::word_pair_sum) {
                  differences(K) = Ops::or_of_xor(differences(K), result, pair_sum_expected<Ops>(low[c], signed_high()));
                } else if constexpr (kShape.kind == LaneKind::byte_pair_saturated_sum) {
                  differences(K) = Ops::or_of_xor(differences(K), result, Ops::add_saturated(byte_low[c], byte_high));
                } else if constexpr (is_low_word(kShape)) {
                  differences(K) = Ops::or_of_xor(differences(K), result, low[c]);
                } else if constexpr (!kShape.signed_factors) {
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
      if constexpr (kHasBytes) byte_low[c] = Ops::add(byte_low[c], byte_chain_stride);
      if constexpr (!Ops::kLoadsB) b = Ops::add(b, one);
    }
    done += kBlock;
    if constexpr (kHasBytes) {
      const uint32_t next_b = call.first_b + done;
      if ((next_b & 0x7F) == 0) {
        if ((next_b & 0xFF) == 0x80) {
          for (Reg& sum : byte_low) sum = Ops::subtract(sum, byte_jump);
        } else {
          byte_high = Ops::add(byte_high, a_high_byte);  // at b = 0x8000 the row's caller sets it anew
        }
      }
    }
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
  if constexpr (kHasBytes) {
    Ops::store(state.byte_low, byte_low[0]);
    Ops::store(state.byte_high, byte_high);
  }
  return done;
}

constexpr CheckFlags only_check_flags(CheckKind check) {
  CheckFlags flags{};
  flags[index_of(check)] = true;
  return flags;
}
inline bool mix_is_only(const Availability& available, CheckKind check) {
  for (CheckKind other : kAllChecks) {
    if (other != check && available.has(other)) return false;
  }
  return true;
}

// The loop of `check` alone (each check's flags a constant of its own
// instantiation).
template <typename Ops, bool kFlipping, bool kFirstHalf, size_t K = 0>
size_t fused_sweep_steps_alone(CheckKind check, const SweepStepsCall& call, SweepStepState& state, SweepBlock& block) {
  if constexpr (K < kCheckCount && !is_swept(kAllChecks[K])) {
    return fused_sweep_steps_alone<Ops, kFlipping, kFirstHalf, K + 1>(check, call, state, block);
  } else if constexpr (K < kCheckCount) {
    constexpr CheckFlags kOnly = only_check_flags(kAllChecks[K]);
    if (index_of(check) == static_cast<int>(K))
      return fused_sweep_steps<Ops, bits_of(kOnly), false, kFlipping, kFirstHalf>(call, state, block);
    return fused_sweep_steps_alone<Ops, kFlipping, kFirstHalf, K + 1>(check, call, state, block);
  } else {
    return 0;
  }
}

// The classic run's own loop, one for every check, one for each check
// alone, and masked loops that skip what is missing for any other mix: one
// for subsets of the classic three, one for mixes with the others (none
// executes an instruction the probe found missing).
template <typename Ops, bool kFlipping, bool kFirstHalf>
size_t fused_sweep_steps_of_checks(const SweepStepsCall& call, SweepStepState& state, SweepBlock& block) {
  const Availability& available = *call.availability;
  if (available.is_classic_mix())
    return fused_sweep_steps<Ops, bits_of(classic_checks()), false, kFlipping, kFirstHalf>(call, state, block);
  if (available.has_exactly(word_checks()))
    return fused_sweep_steps<Ops, bits_of(word_checks()), false, kFlipping, kFirstHalf>(call, state, block);
  // One check alone: its own loop, with nothing else compiled in.
  for (CheckKind check : kAllChecks) {
    if (available.has(check) && mix_is_only(available, check))
      return fused_sweep_steps_alone<Ops, kFlipping, kFirstHalf>(check, call, state, block);
  }
  // Some of the classic three: their masked loop, with none of the other
  // kinds' running sums.
  bool classic_only = true;
  for (CheckKind check : kAllChecks) classic_only = classic_only && (!available.has(check) || check_info(check).classic);
  if (classic_only && available.any())
    return fused_sweep_steps<Ops, bits_of(classic_checks()), true, kFlipping, kFirstHalf>(call, state, block);
  if (available.any()) return fused_sweep_steps<Ops, bits_of(word_checks()), true, kFlipping, kFirstHalf>(call, state, block);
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
