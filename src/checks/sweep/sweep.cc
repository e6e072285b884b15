#include "checks/sweep/sweep.h"

#include "checks/catalogue/cpu_features.h"
#include "checks/kernels/wide_kernels.h"

namespace tarvelo {
namespace {

constexpr int kMaxLanes = 32;
constexpr size_t kChunkQuads = 1024;  // each result buffer (and B below 64 bits): 8 KB

// Steps per chunk: 1024 at width 64 down to 128 at 512; a power of two that
// divides 0x8000, so that the signed products restart on a chunk boundary.
constexpr size_t chunk_steps(int width) { return kChunkQuads / quads_per_operand(width); }
constexpr int log2_of(size_t value) {
  int bits = 0;
  while ((size_t{1} << bits) < value) ++bits;
  return bits;
}


uint16_t expected_word(CheckKind check, uint32_t unsigned_product, uint32_t signed_product) {
  switch (lane_kind(check)) {
    case LaneKind::low_word: return static_cast<uint16_t>(unsigned_product);
    case LaneKind::signed_high_word: return static_cast<uint16_t>(signed_product >> 16);
    case LaneKind::unsigned_high_word: return static_cast<uint16_t>(unsigned_product >> 16);
    default: return 0;
  }
}

struct RowState {
  int width;
  uint32_t row;
  uint16_t first_b;  // of the chunk
};

// The scalar reference: walks the chunk with running sums, lane by lane,
// from `sums` as they stand at the chunk's start. Records every mismatch
// in `log` when given; returns whether all agreed.
bool scan_chunk_scalar(const SweepChunk& chunk, const Availability& availability, const SweepSums& sums,
                       const RowState& where, FailureLog* log) {
  const int lanes = lanes_of(chunk.width);
  bool agrees = true;
  for (int lane = 0; lane < lanes; ++lane) {
    // Lane-step `lane` is this lane's first step of the chunk.
    uint32_t unsigned_product = sums.unsigned_products[lane];
    uint32_t signed_product = sums.signed_products[lane];
    for (size_t step = 0; step < chunk.steps; ++step) {
      size_t word = step * static_cast<size_t>(lanes) + static_cast<size_t>(lane);
      for (CheckKind check : kAllChecks) {
        if (!availability.has(check)) continue;
        uint16_t got = chunk.results[index_of(check)][word / 4].lane[word % 4];
        uint16_t expected = expected_word(check, unsigned_product, signed_product);
        if (got == expected) continue;
        agrees = false;
        if (log == nullptr) return false;
        log->add({where.width, where.row, static_cast<uint16_t>(where.first_b + step), lane, check,
                  sweep_a(where.width, where.row, lane), expected, got});
      }
      unsigned_product += sums.a_unsigned[lane];
      signed_product += sums.a_signed[lane];
    }
  }
  return agrees;
}

// Moves the sums on by `units` times 32 lane-steps (a power of two).
void advance_scalar(SweepSums& sums, size_t units) {
  int shift = log2_of(units);
  for (int t = 0; t < kLaneStepUnit; ++t) {
    sums.unsigned_products[t] += sums.unsigned_advance[t] << shift;
    sums.signed_products[t] += sums.signed_advance[t] << shift;
  }
}

// The sums for the lane-steps from step `first_b` on, given each lane's
// products at that step; only additions.
void start_sums(int width, SweepSums& sums, const uint32_t* unsigned_first, const uint32_t* signed_first) {
  const int lanes = lanes_of(width);
  for (int t = 0; t < kLaneStepUnit; ++t) {
    int lane = t % lanes;
    uint32_t u = unsigned_first[lane], s = signed_first[lane], u_advance = 0, s_advance = 0;
    for (int step = 0; step < t / lanes; ++step) {
      u += sums.a_unsigned[lane];
      s += sums.a_signed[lane];
    }
    for (int step = 0; step < kLaneStepUnit / lanes; ++step) {
      u_advance += sums.a_unsigned[lane];
      s_advance += sums.a_signed[lane];
    }
    sums.unsigned_products[t] = u;
    sums.signed_products[t] = s;
    sums.unsigned_advance[t] = u_advance;
    sums.signed_advance[t] = s_advance;
  }
}

void broadcast_b(int width, uint16_t first_b, size_t steps, WordQuad* b) {
  const size_t quads = quads_per_operand(width);
  for (size_t step = 0; step < steps; ++step) {
    uint16_t value = static_cast<uint16_t>(first_b + step);
    for (size_t quad = 0; quad < quads; ++quad) b[step * quads + quad] = WordQuad{{value, value, value, value}};
  }
}

// The scalar walk over a block of fused steps that differed: from the state
// after the block back to its first step (by subtraction), then every
// available word of every step and lane compared, each mismatch recorded.
void record_block_mismatches(int width, uint32_t row, uint32_t first_b, const Availability& availability,
                             const SweepStepState& after, const SweepBlock& block, FailureLog& log) {
  for (int lane = 0; lane < lanes_of(width); ++lane) {
    const uint16_t a = sweep_a(width, row, lane);
    uint32_t unsigned_product = (uint32_t{after.high_unsigned[lane]} << 16) | after.low[lane];
    uint32_t signed_product = (uint32_t{after.high_signed[lane]} << 16) | after.low[lane];
    for (int step = 0; step < block.steps; ++step) {
      unsigned_product -= a;
      signed_product -= sign_extended(a);
    }
    for (int step = 0; step < block.steps; ++step) {
      for (CheckKind check : kAllChecks) {
        if (!availability.has(check)) continue;
        const uint16_t got = block.results[index_of(check)][step][lane];
        const uint16_t expected = expected_word(check, unsigned_product, signed_product);
        if (got != expected) {
          log.add({width, row, static_cast<uint16_t>(first_b + static_cast<uint32_t>(step)), lane, check, a,
                   expected, got});
        }
      }
      unsigned_product += a;
      signed_product += sign_extended(a);
    }
  }
}

}  // namespace

// A row through the fused steps: each half of the row (b below 0x8000, and
// from there on, where the signed products restart) in calls that stop at
// a block that differs, which is recorded before the sweep goes on.
void sweep_row_fused_form(SweepSteps steps, int width, uint32_t row, const Availability& availability,
                          const SweepFlips* flips, FailureLog& log) {
  alignas(64) uint16_t a[kMaxLanes] = {};
  for (int lane = 0; lane < lanes_of(width); ++lane) a[lane] = sweep_a(width, row, lane);
  SweepStepState state = {};  // b = 0: every product is 0
  SweepBlock block;
  const uint32_t* const b_pairs = sweep_b_pairs();
  for (uint32_t half = 0; half < 65536; half += 0x8000) {
    if (half == 0x8000) {
      // b = 0x8000 is -32768 as a signed word: the signed products jump to
      // a * -32768, which a shift gives.
      for (int lane = 0; lane < lanes_of(width); ++lane)
        state.high_signed[lane] = static_cast<uint16_t>((0u - (sign_extended(a[lane]) << 15)) >> 16);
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
  static const SweepSteps kFastest[] = {nullptr, fused_sweep_forms(128).forms[0].steps,
                                        fused_sweep_forms(256).forms[0].steps, fused_sweep_forms(512).forms[0].steps};
  switch (width) {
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

void sweep_row(int width, uint32_t row, const Availability& availability, const SweepKernels& kernels,
               SweepReference reference, FailureLog& log) {
  // The processor's own kernels go the fused way where there is one; other
  // kernels (a defective processor in a test) through memory.
  const bool own_kernels = &kernels == &processor_sweep_kernels();
  const SweepSteps fused = own_kernels ? fused_sweep_steps_for(width) : nullptr;
  if (fused != nullptr && availability.any()) {
    sweep_row_fused_form(fused, width, row, availability, nullptr, log);
    return;
  }
  const int lanes = lanes_of(width);
  const size_t steps = chunk_steps(width);
  const size_t units = steps * static_cast<size_t>(lanes) / kLaneStepUnit;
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
  SweepSums sums;
  uint32_t zero[kMaxLanes] = {};
  for (int lane = 0; lane < lanes; ++lane) {
    uint16_t value = sweep_a(width, row, lane);
    a[lane / 4].lane[lane % 4] = value;
    sums.a_unsigned[lane] = value;
    sums.a_signed[lane] = sign_extended(value);
  }
  start_sums(width, sums, zero, zero);  // b = 0: every product is 0
  SweepChunk chunk{width, steps, {}};
  for (int k = 0; k < kCheckCount; ++k) chunk.results[k] = result_pointers[k];
  for (uint32_t first_b = 0; first_b < 65536; first_b += static_cast<uint32_t>(steps)) {
    if (first_b == 0x8000) {
      // b = 0x8000 is -32768 as a signed word: the signed products jump to
      // a * -32768, which a shift gives.
      uint32_t unsigned_first[kMaxLanes], signed_first[kMaxLanes];
      for (int lane = 0; lane < lanes; ++lane) {
        unsigned_first[lane] = sums.unsigned_products[lane];
        signed_first[lane] = 0u - (sums.a_signed[lane] << 15);
      }
      start_sums(width, sums, unsigned_first, signed_first);
    }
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
    const SweepSums at_start = sums;
    bool agrees = false;
    switch (reference) {
      case SweepReference::avx512: agrees = sweep_chunk_agrees_avx512(chunk, availability, sums); break;
      case SweepReference::avx2: agrees = sweep_chunk_agrees_avx2(chunk, availability, sums); break;
      case SweepReference::scalar:
        agrees = scan_chunk_scalar(chunk, availability, sums, {}, nullptr);
        advance_scalar(sums, units);
        break;
    }
    // The vector forms only screen; the scalar walk finds each mismatch.
    if (!agrees) scan_chunk_scalar(chunk, availability, at_start, {width, row, static_cast<uint16_t>(first_b)}, &log);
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
  WordQuad lane_a{{a[lane / 4].lane[lane % 4], 0, 0, 0}}, lane_b{{b, 0, 0, 0}}, expected;
  run_model(check, lane_a, lane_b, expected);
  return result[lane / 4].lane[lane % 4] != expected.lane[0];
}

}  // namespace tarvelo
