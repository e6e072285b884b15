#include "checks/sweep/sweep.h"

#include <algorithm>
#include <bit>

#include "checks/catalogue/cpu_features.h"
#include "checks/kernels/wide_kernels.h"

namespace tarvelo {
namespace {

constexpr int kMaxLanes = 32;
constexpr size_t kChunkQuads = 1024;  // each result buffer (and B below 64 bits): 8 KB

// Steps per chunk: 1024 at width 64 down to 128 at 512; a power of two that
// divides 0x8000, so that the signed products restart on a chunk boundary.
constexpr size_t chunk_steps(int width) { return kChunkQuads / quads_per_operand(width); }


// An addend the compiler cannot see through: it would otherwise turn a run
// of additions into a multiplication, and the reference must multiply
// nothing (objdump of these files shows no multiply outside the kernels).
uint32_t opaque(uint32_t value) {
  asm("" : "+r"(value));
  return value;
}

// What a lane's result reads as: a word, or two words from the lane's
// first (the low half).
uint32_t lane_result(const WordQuad* results, size_t first_word, CheckKind check, int lane) {
  auto word = [&](size_t w) { return uint32_t{results[w / 4].lane[w % 4]}; };
  if (lane_bits(check) == 32) {
    const size_t low = first_word + 2 * static_cast<size_t>(lane);
    return word(low) | (word(low + 1) << 16);
  }
  return word(first_word + static_cast<size_t>(lane));
}

// A lane's A as a record gives it: the word, or for a 32-bit lane its two
// words, the low one first.
uint32_t lane_a(int width, uint32_t row, CheckKind check, int lane) {
  if (lane_bits(check) == 32) return sweep_a(width, row, 2 * lane) | (uint32_t{sweep_a(width, row, 2 * lane + 1)} << 16);
  return sweep_a(width, row, lane);
}

// The byte products as b's low byte becomes `low_byte` (of b = `b`): each
// runs on by its byte, but where b's byte turns 0x80 it jumps to -128
// times a's byte, and where it turns 0x00 back to 0; the high product moves
// when the low byte wraps.
void step_bytes(SweepLane& lane, uint32_t b) {
  const uint32_t low_byte = b & 0xFF;
  if (low_byte == 0x80) {
    lane.low_byte_product = 0u - (lane.a_low_byte << 7);
  } else if (low_byte == 0) {
    lane.low_byte_product = 0;
    const uint32_t high_byte = (b >> 8) & 0xFF;
    if (high_byte == 0x80) {
      lane.high_byte_product = 0u - (lane.a_high_byte << 7);
    } else if (high_byte == 0) {
      lane.high_byte_product = 0;
    } else {
      lane.high_byte_product += lane.a_high_byte;
    }
  } else {
    lane.low_byte_product += lane.a_low_byte;
  }
}

// The signed product at b = 0x8000 (-32768): a * -32768, a shift.
uint32_t signed_product_at_half(const SweepLane& lane) { return 0u - (lane.a_signed << 15); }

// Whether the fused steps take every available check.
bool fused_steps_take(const Availability& availability) {
  for (CheckKind check : kAllChecks) {
    if (availability.has(check) && !fused_lane_kind(lane_kind(check))) return false;
  }
  return true;
}

struct RowState {
  int width;
  uint32_t row;
  uint32_t first_b;  // of the chunk
};

// The scalar reference: walks the chunk with the lanes' running sums from
// `start` (the lanes at the chunk's first step). Records every mismatch in
// `log` when given; returns whether all agreed.
bool scan_chunk_scalar(const SweepChunk& chunk, const Availability& availability, const SweepLane* start,
                       const RowState& where, FailureLog* log) {
  const int lanes = lanes_of(chunk.width);
  SweepLane at[kMaxLanes];
  std::copy(start, start + lanes, at);
  bool agrees = true;
  for (size_t step = 0; step < chunk.steps; ++step) {
    const uint32_t b = chunk.first_b + static_cast<uint32_t>(step);
    const size_t first_word = step * static_cast<size_t>(lanes);
    for (CheckKind check : kAllChecks) {
      if (!availability.has(check)) continue;
      for (int lane = 0; lane < result_lanes_of(chunk.width, check); ++lane) {
        const uint32_t got = lane_result(chunk.results[index_of(check)], first_word, check, lane);
        const uint32_t expected = sweep_expected(check, at, lane);
        if (got == expected) continue;
        agrees = false;
        if (log == nullptr) return false;
        log->add({where.width, where.row, static_cast<uint16_t>(b), lane, check,
                  lane_a(where.width, where.row, check, lane), expected, got});
      }
    }
    advance_sweep_lanes(chunk.width, b, 1, at);
  }
  return agrees;
}

void broadcast_b(int width, uint16_t first_b, size_t steps, WordQuad* b) {
  const size_t quads = quads_per_operand(width);
  for (size_t step = 0; step < steps; ++step) {
    uint16_t value = static_cast<uint16_t>(first_b + step);
    for (size_t quad = 0; quad < quads; ++quad) b[step * quads + quad] = WordQuad{{value, value, value, value}};
  }
}

// How many times a signed byte holds its byte's magnitude (byte as signed).
uint32_t signed_byte_magnitude(uint32_t byte) { return (byte & 0x80) != 0 ? 0x100 - byte : byte; }

// The scalar walk over a block of fused steps that differed: from the state
// after the block back to its first step (by subtraction), then every
// available result of every step and lane compared, each mismatch recorded.
// No block crosses b = 0x8000 nor a multiple of 128, where the byte
// products jump.
void record_block_mismatches(int width, uint32_t row, uint32_t first_b, const Availability& availability,
                             const SweepStepState& after, const SweepBlock& block, FailureLog& log) {
  SweepLane lanes[kMaxLanes];
  start_sweep_lanes(width, row, lanes);
  for (int l = 0; l < lanes_of(width); ++l) {
    SweepLane& lane = lanes[l];
    lane.unsigned_product = (uint32_t{after.high_unsigned[l]} << 16) | after.low[l];
    lane.signed_product = (uint32_t{after.high_signed[l]} << 16) | after.low[l];
    for (int step = 0; step < block.steps; ++step) {
      lane.unsigned_product -= opaque(lane.a);
      lane.signed_product -= opaque(lane.a_signed);
    }
    // The byte products at the block's first b: each byte of b counted up
    // from zero (at most 255 additions, and only for a block that differs).
    lane.low_byte_product = lane.high_byte_product = 0;
    for (uint32_t n = 0; n < signed_byte_magnitude(first_b & 0xFF); ++n) lane.low_byte_product += opaque(lane.a_low_byte);
    for (uint32_t n = 0; n < signed_byte_magnitude(first_b >> 8); ++n) lane.high_byte_product += opaque(lane.a_high_byte);
    if ((first_b & 0x80) != 0) lane.low_byte_product = 0u - lane.low_byte_product;
    if ((first_b & 0x8000) != 0) lane.high_byte_product = 0u - lane.high_byte_product;
  }
  for (int step = 0; step < block.steps; ++step) {
    for (CheckKind check : kAllChecks) {
      if (!availability.has(check)) continue;
      for (int lane = 0; lane < result_lanes_of(width, check); ++lane) {
        const uint16_t* words = block.results[index_of(check)][step];
        const uint32_t got =
            lane_bits(check) == 32 ? (uint32_t{words[2 * lane + 1]} << 16) | words[2 * lane] : uint32_t{words[lane]};
        const uint32_t expected = sweep_expected(check, lanes, lane);
        if (got != expected) {
          log.add({width, row, static_cast<uint16_t>(first_b + static_cast<uint32_t>(step)), lane, check,
                   lane_a(width, row, check, lane), expected, got});
        }
      }
    }
    for (int l = 0; l < lanes_of(width); ++l) {
      lanes[l].unsigned_product += lanes[l].a;
      lanes[l].signed_product += lanes[l].a_signed;
      lanes[l].low_byte_product += lanes[l].a_low_byte;  // no block crosses b's low byte 0x80
    }
  }
}

}  // namespace

void start_sweep_lanes(int width, uint32_t row, SweepLane* lanes) {
  for (int lane = 0; lane < lanes_of(width); ++lane) {
    const uint16_t a = sweep_a(width, row, lane);
    lanes[lane] = {a, sign_extended(a), a & 0xFFu, uint32_t{a} >> 8, 0, 0, 0, 0};
  }
}

void advance_sweep_lanes(int width, uint32_t from_b, uint32_t steps, SweepLane* lanes) {
  const uint32_t to_b = from_b + steps;
  // Whole halves of a byte at a time where the steps allow: the byte
  // products only jump on their starts.
  const bool by_halves = from_b % 128 == 0 && steps % 128 == 0 && std::has_single_bit(steps);
  for (int l = 0; l < lanes_of(width); ++l) {
    SweepLane& lane = lanes[l];
    if (by_halves) {
      const int shift = std::countr_zero(steps);
      lane.unsigned_product += lane.a << shift;
      lane.signed_product += lane.a_signed << shift;
      // Reaching b = 0x8000 (-32768), the signed product jumps by -65536 a.
      if (from_b < 0x8000 && to_b >= 0x8000) lane.signed_product -= lane.a_signed << 16;
      for (uint32_t b = from_b + 128; b <= to_b; b += 128) step_bytes(lane, b);
      continue;
    }
    for (uint32_t b = from_b + 1; b <= to_b; ++b) {
      lane.unsigned_product += opaque(lane.a);
      lane.signed_product = b == 0x8000 ? signed_product_at_half(lane) : lane.signed_product + opaque(lane.a_signed);
      step_bytes(lane, b);
    }
  }
}

uint32_t sweep_expected(CheckKind check, const SweepLane* lanes, int lane) {
  const SweepLane& word = lanes[lane];
  switch (lane_kind(check)) {
    case LaneKind::product_word: {
      const LaneShape& shape = lane_shape(check);
      const uint32_t product = shape.signed_factors ? word.signed_product : word.unsigned_product;
      return ((product + rounding_addend(shape)) >> shape.shift) & 0xFFFF;
    }
    case LaneKind::word_pair_sum: return lanes[2 * lane].signed_product + lanes[2 * lane + 1].signed_product;
    case LaneKind::byte_pair_saturated_sum: {
      const int32_t sum = static_cast<int32_t>(word.low_byte_product + word.high_byte_product);
      const int32_t saturated = sum > 32767 ? 32767 : sum < -32768 ? -32768 : sum;
      return static_cast<uint32_t>(saturated) & 0xFFFF;
    }
    case LaneKind::even_dword_product:
    case LaneKind::dword_low_product:
    case LaneKind::qword_low_product:
    case LaneKind::added_52bit_product_half:
    case LaneKind::added_word_products:
    case LaneKind::added_byte_products: break;  // never swept
  }
  return 0;
}

void start_sweep_sums(int width, const SweepLane* lanes, SweepSums& sums) {
  const int word_lanes = lanes_of(width);
  const int steps_per_unit = kLaneStepUnit / word_lanes;
  const int unit_shift = std::countr_zero(static_cast<unsigned>(steps_per_unit));
  for (int t = 0; t < kLaneStepUnit; ++t) {
    const SweepLane& lane = lanes[t & (word_lanes - 1)];  // lanes: a power of two
    if (t < word_lanes) {
      sums.unsigned_products[t] = lane.unsigned_product;
      sums.signed_products[t] = lane.signed_product;
      sums.byte_sums[t] = lane.low_byte_product + lane.high_byte_product;
    } else {
      // The lane's step before plus a. Within a unit no byte product
      // jumps (its steps lie within one half of b's low byte), so plain
      // additions bring each lane to its step.
      sums.unsigned_products[t] = sums.unsigned_products[t - word_lanes] + lane.a;
      sums.signed_products[t] = sums.signed_products[t - word_lanes] + lane.a_signed;
      sums.byte_sums[t] = sums.byte_sums[t - word_lanes] + lane.a_low_byte;
    }
    sums.unsigned_advance[t] = lane.a << unit_shift;
    sums.signed_advance[t] = lane.a_signed << unit_shift;
    sums.byte_advance[t] = lane.a_low_byte << unit_shift;
    sums.bytes_at_half[t] = 0u - (lane.a_low_byte << 8);
    sums.bytes_at_wrap[t] = lane.a_high_byte;
  }
  for (int p = 0; p < kPairStepUnit; ++p) {
    sums.pair_sums[p] = sums.signed_products[2 * p] + sums.signed_products[2 * p + 1];
    sums.pair_advance[p] = sums.signed_advance[2 * p] + sums.signed_advance[2 * p + 1];
  }
}

// A row through the fused steps: each half of the row (b below 0x8000, and
// from there on, where the signed products restart) in calls that stop at
// a block that differs, which is recorded before the sweep goes on.
void sweep_row_fused_form(SweepSteps steps, int width, uint32_t row, const Availability& asked,
                          const SweepFlips* flips, FailureLog& log) {
  const Availability availability = swept_part(asked);
  alignas(64) uint16_t a[kMaxLanes] = {};
  for (int lane = 0; lane < lanes_of(width); ++lane) a[lane] = sweep_a(width, row, lane);
  SweepStepState state = {};  // b = 0: every product is 0
  SweepBlock block;
  const uint32_t* const b_pairs = sweep_b_pairs();
  for (uint32_t half = 0; half < 65536; half += 0x8000) {
    if (half == 0x8000) {
      // b = 0x8000 is -32768 as a signed word: the signed products jump to
      // a * -32768, which a shift gives.
      // So does the high bytes' product of pmaddubsw, to -128 times a's
      // high byte; the low bytes' is 0.
      for (int lane = 0; lane < lanes_of(width); ++lane) {
        state.high_signed[lane] = static_cast<uint16_t>((0u - (sign_extended(a[lane]) << 15)) >> 16);
        state.byte_low[lane] = 0;
        state.byte_high[lane] = static_cast<uint16_t>(0u - ((uint32_t{a[lane]} >> 8) << 7));
      }
    }
    for (uint32_t b = half; b < half + 0x8000;) {
      const SweepStepsCall call{&availability, a, static_cast<uint16_t>(b), half + 0x8000 - b, flips, b_pairs};
      b += static_cast<uint32_t>(steps(call, state, block));
      if (block.differs) {
        record_block_mismatches(width, row, b - static_cast<uint32_t>(block.steps), availability, state, block, log);
      }
    }
  }
}

namespace {

class ProcessorSweepKernels final : public SweepKernels {
 public:
  void run(int width, const Availability& availability, const WordQuad* a, const WordQuad* b,
           WordQuad* const results[kCheckCount], size_t steps) const override {
    run_sweep_kernels(width, availability, a, b, results, steps);
  }
};

}  // namespace

const uint32_t* sweep_b_pairs() {
  struct Pairs {
    uint32_t entries[65536];
    Pairs() {
      for (uint32_t b = 0; b < 65536; ++b) entries[b] = (b << 16) | b;
    }
  };
  static const Pairs pairs;
  return pairs.entries;
}

FusedSweepForms fused_sweep_forms(int width) {
  const CpuFeatures features = detect_cpu_features();
  FusedSweepForms forms = {};
  auto add = [&forms](bool runs, const char* name, SweepSteps steps) {
    if (runs) forms.forms[forms.count++] = {name, steps};
  };
  switch (width) {
    case 64:
      add(features.sse2, "mmx+sse2", sweep_steps_mmx);
      break;
    case 128:
      add(features.avx512vl, "sse2+avx512vl", sweep_steps_sse2_masked);
      add(features.sse2, "sse2", sweep_steps_sse2);
      break;
    case 256:
      add(features.avx2 && features.avx512vl, "avx2+avx512vl", sweep_steps_avx2_masked);
      add(features.avx2, "avx2", sweep_steps_avx2);
      break;
    case 512: add(features.avx512bw, "avx512", sweep_steps_avx512); break;
  }
  return forms;
}

const WordQuad* sweep_b_quads() {
  struct Quads {
    WordQuad entries[65536];
    Quads() {
      for (uint32_t b = 0; b < 65536; ++b) {
        const uint16_t word = static_cast<uint16_t>(b);
        entries[b] = WordQuad{{word, word, word, word}};
      }
    }
  };
  static const Quads quads;
  return quads.entries;
}

SweepSteps fused_sweep_steps_for(int width) {
  // Asked once per row: CPUID is slow under a hypervisor, so once per width.
  // At 64 bits the fused steps only where the memory path would be checked
  // by the scalar walk: its AVX2 and AVX-512BW screens check 8 or 16 steps
  // per instruction, and beat the fused steps' one step per register (which
  // also moves every A, B and result between mm and xmm registers) for the
  // classic run and all six, and match them for one check alone.
  static const SweepSteps kFastest[] = {
      best_sweep_reference() == SweepReference::scalar ? fused_sweep_forms(64).forms[0].steps : nullptr,
      fused_sweep_forms(128).forms[0].steps, fused_sweep_forms(256).forms[0].steps,
      fused_sweep_forms(512).forms[0].steps};
  switch (width) {
    case 64: return kFastest[0];
    case 128: return kFastest[1];
    case 256: return kFastest[2];
    case 512: return kFastest[3];
  }
  return nullptr;
}

SweepReference best_sweep_reference() {
  CpuFeatures features = detect_cpu_features();
  if (features.avx512bw) return SweepReference::avx512;
  if (features.avx2) return SweepReference::avx2;
  return SweepReference::scalar;
}

const char* sweep_reference_name(SweepReference reference) {
  switch (reference) {
    case SweepReference::scalar: return "scalar";
    case SweepReference::avx2: return "avx2";
    case SweepReference::avx512: return "avx512";
  }
  return "?";
}

SweepKernels::~SweepKernels() = default;

const SweepKernels& processor_sweep_kernels() {
  static const ProcessorSweepKernels kernels;
  return kernels;
}

void sweep_row(int width, uint32_t row, const Availability& asked, const SweepKernels& kernels,
               SweepReference reference, FailureLog& log) {
  const Availability availability = swept_part(asked);
  // The processor's own kernels go the fused way where there is one; other
  // kernels (a defective processor in a test) through memory.
  const bool own_kernels = &kernels == &processor_sweep_kernels();
  const SweepSteps fused = own_kernels ? fused_sweep_steps_for(width) : nullptr;
  if (fused != nullptr && availability.any() && fused_steps_take(availability)) {
    sweep_row_fused_form(fused, width, row, availability, nullptr, log);
    return;
  }
  const size_t steps = chunk_steps(width);
  alignas(64) WordQuad a[8];
  // Padded so that no two buffers lie a multiple of 4 KB apart: a load that
  // looks like it aliases a recent store 4 KB away waits for it.
  struct alignas(64) Buffers {
    WordQuad b[kChunkQuads + 24];
    WordQuad results[kCheckCount][kChunkQuads + 40];
  } buffers;
  WordQuad* const b = buffers.b;
  WordQuad* result_pointers[kCheckCount];
  for (int k = 0; k < kCheckCount; ++k) result_pointers[k] = buffers.results[k];
  for (int lane = 0; lane < lanes_of(width); ++lane) a[lane / 4].lane[lane % 4] = sweep_a(width, row, lane);
  SweepLane lanes[kMaxLanes];
  start_sweep_lanes(width, row, lanes);
  SweepSums sums;
  SweepChunk chunk{width, 0, steps, {}};
  for (int k = 0; k < kCheckCount; ++k) chunk.results[k] = result_pointers[k];
  for (uint32_t first_b = 0; first_b < 65536; first_b += static_cast<uint32_t>(steps)) {
    chunk.first_b = first_b;
    const WordQuad* chunk_b = b;
    if (width == 64) {
      chunk_b = sweep_b_quads() + first_b;  // nothing to fill: B of every step lies ready
    } else if (reference == SweepReference::avx512) {
      fill_sweep_b_avx512(width, static_cast<uint16_t>(first_b), steps, b);
    } else if (reference == SweepReference::avx2) {
      fill_sweep_b_avx2(width, static_cast<uint16_t>(first_b), steps, b);
    } else {
      broadcast_b(width, static_cast<uint16_t>(first_b), steps, b);
    }
    kernels.run(width, availability, a, chunk_b, result_pointers, steps);
    bool agrees = false;
    switch (reference) {
      case SweepReference::avx512:
        start_sweep_sums(width, lanes, sums);
        agrees = sweep_chunk_agrees_avx512(chunk, availability, sums);
        break;
      case SweepReference::avx2:
        start_sweep_sums(width, lanes, sums);
        agrees = sweep_chunk_agrees_avx2(chunk, availability, sums);
        break;
      case SweepReference::scalar: agrees = scan_chunk_scalar(chunk, availability, lanes, {}, nullptr); break;
    }
    // The vector forms only screen; the scalar walk finds each mismatch.
    if (!agrees) scan_chunk_scalar(chunk, availability, lanes, {width, row, first_b}, &log);
    advance_sweep_lanes(width, first_b, static_cast<uint32_t>(steps), lanes);
  }
}

bool sweep_pair_mismatches(int width, uint32_t row, uint16_t b, int lane, CheckKind check,
                           const SweepKernels& kernels) {
  alignas(64) WordQuad a[8], operand_b[8], result[8];
  for (int l = 0; l < lanes_of(width); ++l) a[l / 4].lane[l % 4] = sweep_a(width, row, l);
  broadcast_b(width, b, 1, operand_b);
  WordQuad* results[kCheckCount];
  for (WordQuad*& pointer : results) pointer = result;
  const Availability only = only_check(check);
  kernels.run(width, only, a, operand_b, results, 1);
  empty_mmx_state();
  // The model on the quad that holds the lane (no lane straddles two).
  const size_t quad = static_cast<size_t>(lane) * static_cast<size_t>(lane_bits(check)) / 64;
  const int lanes_per_quad = 64 / lane_bits(check);
  WordQuad expected[1];
  run_model(check, a[quad], operand_b[quad], expected[0]);
  return lane_result(result + quad, 0, check, lane % lanes_per_quad) !=
         lane_result(expected, 0, check, lane % lanes_per_quad);
}

}  // namespace tarvelo
