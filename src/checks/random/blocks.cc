/*
 * Fills a test block with operands and counts the kernel results that differ from the scalar
 * models. A caller picks a BlockRoutines, calls fill_block, runs the kernels and then counts, in
 * that order, since the models read the same operands the kernels used. The generator state
 * carries the sequence from one block to the next, so each way of filling must leave it at the
 * same place.
 */
#include "checks/random/blocks.h"

#include "checks/catalogue/cpu_features.h"
#include "checks/random/draw_tables.h"
#include "checks/random/edge_operands.h"

namespace tarvelo {
namespace {

void fill_plain(OperandGenerator& gen, WordQuad* a, WordQuad* b, size_t n) {
  // The draw order, a[i] and then b[i], is the sequence that the faster fills have to reproduce.
  for (size_t i = 0; i < n; ++i) {
    fill_quad(gen, a[i]);
    fill_quad(gen, b[i]);
  }
}

// The 16 states of a test are computed from the state before it, each
// independently of the others, instead of one after the other.
void fill_skip_ahead(OperandGenerator& gen, WordQuad* a, WordQuad* b, size_t n) {
  // Entry k takes the state before a test to the one after k + 1 draws. The jumps depend on the
  // increment alone, so one table serves the whole call.
  const std::array<LcgJump, kDrawsPerTest> jumps = test_draw_jumps(gen.increment);
  uint32_t state = gen.state;
  for (size_t i = 0; i < n; ++i) {
    uint16_t lanes[8];
    for (int lane = 0; lane < 8; ++lane) {
      uint32_t first = apply_jump(jumps[2 * lane], state);
      uint32_t second = apply_jump(jumps[2 * lane + 1], state);
      // Two 15-bit draws add up to at most 0x7FFF + 0x7FFF = 0xFFFE, so the cast loses nothing.
      lanes[lane] = static_cast<uint16_t>(((first >> 16) & 0x7FFF) + ((second >> 16) & 0x7FFF));
    }
    for (int lane = 0; lane < 4; ++lane) {
      a[i].lane[lane] = lanes[lane];
      b[i].lane[lane] = lanes[4 + lane];
    }
    // The last jump covers all the test's draws, which gives the state the next test starts from.
    state = apply_jump(jumps[kDrawsPerTest - 1], state);
  }
  gen.state = state;
}

void count_plain(const TestBlock& block, size_t n, const Availability& availability,
                 MismatchCounts counts) {
  for (CheckKind check : kAllChecks) {
    // An unavailable check gets 0 without a look at its results, which were never written.
    counts[index_of(check)] = availability.has(check) ? count_by_model(block, check, 0, n) : 0;
  }
}

class ProcessorKernels final : public BlockKernels {
 public:
  void run(TestBlock& block, size_t n, const Availability& availability) const override {
    run_kernels_on_block(block, n, availability);
  }
};

}  // namespace

// Counts quads, not lanes: a quad with three wrong lanes adds 1. With first equal to n the count
// is 0.
uint32_t count_by_model(const TestBlock& block, CheckKind check, size_t first, size_t n) {
  const WordQuad* results = block.result[index_of(check)];
  uint32_t count = 0;
  for (size_t i = first; i < n; ++i) {
    if (!quads_equal(results[i], model_result(block, check, i))) ++count;
  }
  return count;
}

BlockKernels::~BlockKernels() = default;

const BlockKernels& processor_kernels() {
  // Lives until the program ends, so the pointer each BlockRoutines takes by default stays valid.
  static const ProcessorKernels kernels;
  return kernels;
}

BlockRoutines plain_block_routines() { return {"plain", fill_plain, count_plain}; }

BlockRoutines portable_block_routines() { return {"portable", fill_skip_ahead, count_plain}; }

BlockRoutines best_block_routines() {
  const CpuFeatures features = detect_cpu_features();
  // Asked before AVX2, because a processor with AVX-512 has both and would otherwise get the
  // narrower routines.
  if (features.avx512bw) return avx512_block_routines();
  if (features.avx2) return avx2_block_routines();
  return portable_block_routines();
}

void finish_counts(const TestBlock& block, size_t screened, size_t n, const Availability& availability,
                   const uint64_t equal[kCheckCount], MismatchCounts counts, WideCounter count_wide) {
  for (CheckKind check : kAllChecks) {
    const int k = index_of(check);
    counts[k] = 0;
    if (!availability.has(check)) continue;
    if (is_wide(check) && count_wide != nullptr) {
      counts[k] = count_wide(block, check, n);
      continue;
    }
    // The checks that no screen took are all compared with their models.
    const bool was_screened = has_vector_screen(lane_kind(check));
    // Without a screen equal[k] says nothing about the check, so its scalar comparison starts at
    // quad 0.
    const size_t from = was_screened ? screened : 0;
    // With n = 256, screened = 248 and equal[k] = 247, the screen contributes 1 and the models add
    // what they find in quads 248 to 255. equal[k] must not exceed screened, or the unsigned
    // difference wraps.
    counts[k] = static_cast<uint32_t>(was_screened ? screened - equal[k] : 0) + count_by_model(block, check, from, n);
  }
}

void place_edged_operands(TestBlock& block, size_t quads, const Availability& availability) {
  // Sizes are gathered first so that each is filled once, however many checks share it; a second
  // fill would draw further from the same streams.
  bool wanted[kEdgedOperandSizes] = {};
  int accumulator_bits[kEdgedOperandSizes] = {};  // 0: no accumulating check takes the size
  for (CheckKind check : kAllChecks) {
    if (!availability.has(check) || !is_wide(check)) continue;
    const int size = edged_index(operand_lane_bits(check));
    wanted[size] = true;
    // Accumulating checks of one operand size share a single C array, so the last of them sets its
    // lane size.
    if (is_accumulating(check)) accumulator_bits[size] = lane_bits(check);
  }
  // 256 quads at width 512 make 32 tests of 8 quads each.
  const size_t tests = quads / quads_per_operand(block.width);
  for (int size = 0; size < kEdgedOperandSizes; ++size) {
    if (!wanted[size]) continue;
    const LaneBits bits = static_cast<LaneBits>(kEdgedLaneBits[size]);
    fill_wide_operands(block.streams[size][0], block.period, block.width, block.first_sequence, tests,
                       OperandRole::a, bits, block.edged[size].a);
    fill_wide_operands(block.streams[size][1], block.period, block.width, block.first_sequence, tests,
                       OperandRole::b, bits, block.edged[size].b);
    if (accumulator_bits[size] == 0) continue;
    fill_wide_operands(block.streams[size][2], block.period, block.width, block.first_sequence, tests,
                       OperandRole::accumulator, static_cast<LaneBits>(accumulator_bits[size]), block.edged[size].c);
  }
}

bool has_word_checks(const Availability& availability) {
  for (CheckKind check : kAllChecks) {
    if (availability.has(check) && !is_wide(check)) return true;
  }
  return false;
}

void fill_block(const BlockRoutines& routines, OperandGenerator& gen, TestBlock& block, size_t quads,
                const Availability& availability, uint64_t period, uint64_t first_sequence) {
  if (has_word_checks(availability)) {
    routines.fill_operands(gen, block.a, block.b, quads);
  } else {
    // No check reads A and B: the generator moves on as if it had drawn them.
    gen.state = apply_jump(lcg_jump(uint64_t{quads} * kDrawsPerTest, gen.increment), gen.state);
  }
  // Both must be set before the edged operands are placed, which reads them from the block.
  block.period = period;
  block.first_sequence = first_sequence;
  place_edged_operands(block, quads, availability);
}

// MMX registers share the x87 state, so it is emptied here for floating point that follows.
void run_kernels_alone(const BlockRoutines& routines, TestBlock& block, size_t n, const Availability& availability) {
  routines.kernels->run(block, n, availability);
  empty_mmx_state();
}

}  // namespace tarvelo
