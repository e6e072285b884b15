// src/checks/sweep/: the exhaustive sweep, its running-sum reference and its
// fused register steps, one file per vector extension.
//
// The exhaustive sweep: every one of the 2^32 operand pairs (a, b) of
// 16-bit words in every word of a width's registers, for every check.
//
// The space is swept in 65536 rows. In row r word w of A holds
// a_w = (r + w * 65536 / words) mod 65536 and B steps through b = 0 ... 65535
// in all words at once, so each row executes each instruction 65536 times,
// and over all rows every word sees every pair exactly once. What a lane of
// each check sees of that:
// - a word of a product (every check of that kind): lane w sees every
//   (a, b) pair;
// - pmaddwd (a sum of word products): 32-bit lane j sums the products of words 2j and 2j+1; each of
//   the two sees every one of the 2^32 pairs, while the other's pair
//   changes at every step too (its a lies 65536 / words further on);
// - pmaddubsw (a saturated sum of byte products): a lane's A word is two unsigned bytes, its B word two signed
//   ones; B takes every word over a row and A every word over the rows, so
//   each lane sees all 2^32 combinations of its four bytes.
//
// The reference multiplies nothing: stepping b by one adds a to the exact
// product, so running sums of a (unsigned) and of a as a signed number give
// every expected word, rounded or not, and every pair sum; the byte products are
// running sums of a's bytes that jump where b's byte turns negative (to
// -128 times the byte, a shift) or back to zero. That is a path through the
// adders, independent of the multipliers that both the instructions under
// test and the scalar models use.
#pragma once

#include <atomic>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "checks/catalogue/checks.h"
#include "checks/catalogue/failures.h"

namespace tarvelo {

inline constexpr uint32_t kSweepRows = 65536;

// Which running sums a mix of checks needs: whether any check of `mix` has
// a lane shape that `wanted` names. The vector screens move on only those:
// the products' words (a low or a high word), the signed product as 32-bit
// values (a word between the halves), the pair sums, the byte products.
constexpr bool mix_has_kind(const CheckFlags& mix, bool (*wanted)(const LaneShape&)) {
  for (CheckKind check : kAllChecks) {
    if (mix[index_of(check)] && wanted(lane_shape(check))) return true;
  }
  return false;
}
constexpr bool is_half_of_product(const LaneShape& shape) { return is_low_word(shape) || is_high_word(shape); }
constexpr bool is_pair_sum(const LaneShape& shape) { return shape.kind == LaneKind::word_pair_sum; }
constexpr bool is_byte_sum(const LaneShape& shape) { return shape.kind == LaneKind::byte_pair_saturated_sum; }

// The 16-bit words of a width's register: the lanes of A and B.
constexpr int lanes_of(int width) { return width / 16; }
// log2 of lanes_of(width): counts of lane-steps by shifts, not multiplies.
constexpr int lane_shift(int width) { return std::countr_zero(static_cast<unsigned>(lanes_of(width))); }
// The lanes of a check's result at a width (32-bit lanes: half as many).
constexpr int result_lanes_of(int width, CheckKind check) { return width / lane_bits(check); }

// log2 of 65536 / lanes: how far apart the lanes' A values lie.
constexpr int lane_spacing_shift(int width) { return 16 - std::countr_zero(static_cast<unsigned>(lanes_of(width))); }
static_assert(lane_spacing_shift(64) == 14 && lane_spacing_shift(512) == 11);

// The A value of lane `lane` in row `row` at `width`: row + lane * 65536 /
// lanes, modulo 65536 (a shift, so that the compiler brings in no multiplier).
constexpr uint16_t sweep_a(int width, uint32_t row, int lane) {
  return static_cast<uint16_t>((row + (static_cast<uint32_t>(lane) << lane_spacing_shift(width))) & 0xFFFF);
}

// The kernels a sweep executes: the processor's own, or in a test a
// defective processor, which as an object carries its own state. They are
// called once per chunk of steps, never per step.
class SweepKernels {
 public:
  virtual ~SweepKernels();
  // Executes the available instructions at `width` for `steps` steps: step
  // j on A at `a` and B at b + j*width/64 quads, results at results[k] +
  // j*width/64 quads.
  virtual void run(int width, const Availability& availability, const WordQuad* a, const WordQuad* b,
                   WordQuad* const results[kCheckCount], size_t steps) const = 0;
};

// The processor's own kernels: run_sweep_kernels. Only this object lets
// sweep_row take the fused steps; any other kernels go through memory, so
// that what they compute is what gets checked.
const SweepKernels& processor_sweep_kernels();

void run_sweep_kernels(int width, const Availability& availability, const WordQuad* a, const WordQuad* b,
                       WordQuad* const results[kCheckCount], size_t steps);

// How the expected words are checked: scalar running sums (any processor),
// or the same with AVX2 or AVX-512BW.
enum class SweepReference { scalar, avx2, avx512 };
SweepReference best_sweep_reference();
const char* sweep_reference_name(SweepReference reference);

// Of `availability`, the checks the sweep takes (is_swept): a wide check is
// never swept, whatever a caller passes.
constexpr Availability swept_part(Availability availability) {
  for (CheckKind check : kAllChecks) {
    if (!is_swept(check)) availability.selected[index_of(check)] = false;
  }
  return availability;
}

// The checks the sweep takes, in their order, and all of them selected.
inline const std::vector<CheckKind> kSweptChecks = [] {
  std::vector<CheckKind> checks;
  for (CheckKind check : kAllChecks) {
    if (is_swept(check)) checks.push_back(check);
  }
  return checks;
}();
constexpr Availability swept_checks_selected() {
  Availability all;
  all.selected = word_checks();
  return all;
}

// Sweeps row `row` at `width` for the checks `availability` allows that
// the sweep takes (swept_part); every wrong lane result goes to `log`.
// REQUIRES: the width's kernels passed the probe; `reference` is supported.
void sweep_row(int width, uint32_t row, const Availability& availability, const SweepKernels& kernels,
               SweepReference reference, FailureLog& log);

// Whether lane `lane` (in the check's own lane size) at step `b` of row
// `row` mismatches on `check` when executed now (the kernels run for that
// one step).
bool sweep_pair_mismatches(int width, uint32_t row, uint16_t b, int lane, CheckKind check,
                           const SweepKernels& kernels);

// --- the reference's vector forms, each in a file of its own -----------

// Lane-steps: the words of a chunk of steps in the order the results lie in
// memory, step after step, lane after lane (lane-step t is step t / lanes,
// lane t % lanes). The reference works on 32 lane-steps at a time (a unit);
// a 32-bit lane takes two of them, so a unit holds 16 pair lane-steps.
inline constexpr int kLaneStepUnit = 32;
inline constexpr int kPairStepUnit = kLaneStepUnit / 2;

// The running sums of the reference at a chunk's first unit, lane-step by
// lane-step, and what each unit adds (signed values as raw 32-bit bits):
// - the unsigned and the signed product (a word between the halves is read
//   from the signed one plus its rounding addend);
// - the pair sums of two words' signed products (pmaddwd);
// - the byte products' sum of pmaddubsw. Its running sum adds a's low byte
//   per step, except where b's low byte turns 0x80 (a unit whose first
//   step lies on one: the low product jumps from 127 to -128 times the
//   byte, 256 times it less than the step adds) or 0x00 (the high product
//   moves on by a's high byte; no chunk crosses b = 0x8000, where it
//   jumps): what those units add beyond the step, in `bytes_at_*`.
struct SweepSums {
  alignas(64) uint32_t unsigned_products[kLaneStepUnit];
  alignas(64) uint32_t signed_products[kLaneStepUnit];
  alignas(64) uint32_t unsigned_advance[kLaneStepUnit];
  alignas(64) uint32_t signed_advance[kLaneStepUnit];
  alignas(64) uint32_t pair_sums[kPairStepUnit];
  alignas(64) uint32_t pair_advance[kPairStepUnit];
  alignas(64) uint32_t byte_sums[kLaneStepUnit];
  alignas(64) uint32_t byte_advance[kLaneStepUnit];
  alignas(64) uint32_t bytes_at_half[kLaneStepUnit];  // b's low byte 0x80
  alignas(64) uint32_t bytes_at_wrap[kLaneStepUnit];  // b's low byte 0x00
};

struct SweepChunk {
  int width;
  uint32_t first_b;  // a multiple of 128: byte jumps fall on unit starts
  size_t steps;      // a multiple of 128; no chunk crosses b = 0x8000
  const WordQuad* results[kCheckCount];
};

// One 16-bit lane of a row at one step b, exactly (signed values as raw
// 32-bit bits): its A and A's bytes, and the products every check's
// expected value is read from.
struct SweepLane {
  uint32_t a, a_signed, a_low_byte, a_high_byte;
  uint32_t unsigned_product;   // a * b
  uint32_t signed_product;     // a * b as signed words
  uint32_t low_byte_product;   // a's low byte (unsigned) * b's (signed)
  uint32_t high_byte_product;  // the same of the high bytes
};

// Every lane of row `row` at b = 0, where every product is 0.
void start_sweep_lanes(int width, uint32_t row, SweepLane* lanes);
// The lanes moved on from step `from_b` by `steps` steps, by additions and
// shifts only (b reaching 65536 ends the row).
void advance_sweep_lanes(int width, uint32_t from_b, uint32_t steps, SweepLane* lanes);
// The expected value of lane `lane` (of the check's lane size) of `check`,
// from the word lanes at one step.
uint32_t sweep_expected(CheckKind check, const SweepLane* lanes, int lane);

// The sums of a chunk, the lanes at its first step.
void start_sweep_sums(int width, const SweepLane* lanes, SweepSums& sums);

// True when every available result of the chunk agrees with the reference
// (the screen: a chunk that does not is walked by the scalar reference).
bool sweep_chunk_agrees_avx2(const SweepChunk& chunk, const Availability& availability, const SweepSums& sums);
bool sweep_chunk_agrees_avx512(const SweepChunk& chunk, const Availability& availability, const SweepSums& sums);

// B of every step at 64 bits: entry b holds b in every lane (512 KB, made
// once), so that the 64-bit sweep reads its B instead of filling it.
const WordQuad* sweep_b_quads();

// B for the steps of a chunk: step j's B holds first_b + j in every lane.
void fill_sweep_b_avx2(int width, uint16_t first_b, size_t steps, WordQuad* b);
void fill_sweep_b_avx512(int width, uint16_t first_b, size_t steps, WordQuad* b);

// --- the fused form: kernels and reference together in registers ---------

// The fused steps run in blocks of up to this many steps (as many as the
// registers hold); a block's results are compared in full before the next
// block starts.
inline constexpr int kMaxSweepBlockSteps = 8;

// The expected words of every lane at one step of a row (the running sums
// of the reference, 16 bits at a time).
struct SweepStepState {
  alignas(64) uint16_t low[32];            // a * b, low word: pmullw
  alignas(64) uint16_t high_signed[32];    // high word of the signed product: pmulhw
  alignas(64) uint16_t high_unsigned[32];  // high word of the unsigned product: pmulhuw
  // pmaddubsw: the product of a's low byte (unsigned) and b's (signed), and
  // the same of the high bytes, as signed words.
  alignas(64) uint16_t byte_low[32];
  alignas(64) uint16_t byte_high[32];
};

// What the processor gave in one block of steps: check, step, lane.
struct SweepBlock {
  alignas(64) uint16_t results[kCheckCount][kMaxSweepBlockSteps][32];
  int steps;     // in a block
  bool differs;  // whether the last block done differed
};

// For tests only: a lane result that the fused steps make wrong right after
// the instruction, as a defective processor would.
struct SweepFlip {
  uint16_t b;
  int lane;
  CheckKind check;
  uint32_t mask;  // in the check's lane size
};
struct SweepFlips {
  const SweepFlip* flips;
  size_t count;  // at most 16
};

struct SweepStepsCall {
  const Availability* availability;
  const uint16_t* a;  // the row's A, lane by lane
  uint16_t first_b;
  size_t steps;  // a multiple of kMaxSweepBlockSteps; first_b + steps <= 65536
  const SweepFlips* flips;  // null outside tests
  const uint32_t* b_pairs;  // sweep_b_pairs()
};

// B of every step as the fused steps load it: entry b holds b in both its
// 16-bit halves, for one broadcast load per step (no vector work).
const uint32_t* sweep_b_pairs();

// Executes and checks the steps first_b ... first_b + steps - 1 of a row,
// from `state` at first_b. Stops after the first block of steps with any
// result that differs from the reference: returns the steps done (that
// block included, the last of them), with the block's results in `block`
// and block.differs set. `state` is left at
// the step after the last one done. The instructions execute once per step,
// on registers; the reference only adds and compares.
using SweepSteps = size_t (*)(const SweepStepsCall& call, SweepStepState& state, SweepBlock& block);
// At 64 bits the instructions on MMX registers, the reference with SSE2; the
// MMX state is empty again on return.
size_t sweep_steps_mmx(const SweepStepsCall& call, SweepStepState& state, SweepBlock& block);
size_t sweep_steps_sse2(const SweepStepsCall& call, SweepStepState& state, SweepBlock& block);
size_t sweep_steps_avx2(const SweepStepsCall& call, SweepStepState& state, SweepBlock& block);
// The same instructions with the reference on AVX-512VL's masks and ternary
// logic, and the 512-bit steps (AVX-512BW).
size_t sweep_steps_sse2_masked(const SweepStepsCall& call, SweepStepState& state, SweepBlock& block);
size_t sweep_steps_avx2_masked(const SweepStepsCall& call, SweepStepState& state, SweepBlock& block);
size_t sweep_steps_avx512(const SweepStepsCall& call, SweepStepState& state, SweepBlock& block);

// Whether the fused steps take checks of lane kind `kind`: every kind has
// its expected value in registers.
constexpr bool fused_lane_kind(LaneKind) { return true; }

// The forms of the fused steps at a width that this processor's extensions
// allow (the width's own kernels still need their probe), fastest first.
struct FusedSweepForm {
  const char* name;
  SweepSteps steps;
};
struct FusedSweepForms {
  FusedSweepForm forms[2];
  int count;
};
FusedSweepForms fused_sweep_forms(int width);

// The fastest fused form at `width`, or null where the sweep goes through
// memory: at 64 bits wherever the processor has AVX2 for the memory path's
// screen, which is faster there.
SweepSteps fused_sweep_steps_for(int width);

// sweep_row through the fused form `steps`, with `flips` (if any) made
// wrong: for tests of each form's detection, and benchmarks of each form.
void sweep_row_fused_form(SweepSteps steps, int width, uint32_t row, const Availability& availability,
                          const SweepFlips* flips, FailureLog& log);

}  // namespace tarvelo
