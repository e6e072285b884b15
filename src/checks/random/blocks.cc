#include "checks/random/blocks.h"

#include "checks/catalogue/cpu_features.h"
#include "checks/random/draw_tables.h"

namespace tarvelo {
namespace {

void fill_plain(OperandGenerator& gen, WordQuad* a, WordQuad* b, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    fill_quad(gen, a[i]);
    fill_quad(gen, b[i]);
  }
}

// The 16 states of a test are computed from the state before it, each
// independently of the others, instead of one after the other.
void fill_skip_ahead(OperandGenerator& gen, WordQuad* a, WordQuad* b, size_t n) {
  const std::array<LcgJump, kDrawsPerTest> jumps = test_draw_jumps(gen.increment);
  uint32_t state = gen.state;
  for (size_t i = 0; i < n; ++i) {
    uint16_t lanes[8];
    for (int lane = 0; lane < 8; ++lane) {
      uint32_t first = apply_jump(jumps[2 * lane], state);
      uint32_t second = apply_jump(jumps[2 * lane + 1], state);
      lanes[lane] = static_cast<uint16_t>(((first >> 16) & 0x7FFF) + ((second >> 16) & 0x7FFF));
    }
    for (int lane = 0; lane < 4; ++lane) {
      a[i].lane[lane] = lanes[lane];
      b[i].lane[lane] = lanes[4 + lane];
    }
    state = apply_jump(jumps[kDrawsPerTest - 1], state);
  }
  gen.state = state;
}

void count_plain(const TestBlock& block, size_t n, const Availability& availability,
                 MismatchCounts counts) {
  for (CheckKind check : kAllChecks) {
    uint32_t& count = counts[index_of(check)];
    count = 0;
    if (!availability.has(check)) continue;
    const WordQuad* results = block.result[index_of(check)];
    for (size_t i = 0; i < n; ++i) {
      WordQuad expected;
      run_model(check, block.a[i], block.b[i], expected);
      if (!quads_equal(results[i], expected)) ++count;
    }
  }
}

class ProcessorKernels final : public BlockKernels {
 public:
  void run(TestBlock& block, size_t n, const Availability& availability) const override {
    run_kernels_on_block(block, n, availability);
  }
};

}  // namespace

BlockKernels::~BlockKernels() = default;

const BlockKernels& processor_kernels() {
  static const ProcessorKernels kernels;
  return kernels;
}

BlockRoutines plain_block_routines() { return {"plain", fill_plain, count_plain}; }

BlockRoutines portable_block_routines() { return {"portable", fill_skip_ahead, count_plain}; }

BlockRoutines best_block_routines() {
  const CpuFeatures features = detect_cpu_features();
  if (features.avx512bw) return avx512_block_routines();
  if (features.avx2) return avx2_block_routines();
  return portable_block_routines();
}

void finish_counts(const TestBlock& block, size_t screened, size_t n, const Availability& availability,
                   const uint64_t equal[kCheckCount], MismatchCounts counts) {
  for (CheckKind check : kAllChecks) {
    const int k = index_of(check);
    counts[k] = 0;
    if (!availability.has(check)) continue;
    counts[k] = static_cast<uint32_t>(screened - equal[k]);
    for (size_t t = screened; t < n; ++t) {
      WordQuad expected;
      run_model(check, block.a[t], block.b[t], expected);
      if (!quads_equal(block.result[k][t], expected)) ++counts[k];
    }
  }
}

void run_kernels_alone(const BlockRoutines& routines, TestBlock& block, size_t n, const Availability& availability) {
  routines.kernels->run(block, n, availability);
  empty_mmx_state();
}

}  // namespace tarvelo
