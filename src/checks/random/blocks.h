// src/checks/random/: the random tests. The operand generator, its jump
// tables, and the block routines that draw, model and compare a block of
// tests at a time, one file per vector extension.
//
// Tests run in blocks so that operand generation, the models and the
// comparisons can use the processor's vector units. Every test in a block
// still gets its own operands from the generator sequence and executes each
// available kernel exactly once.
#pragma once

#include <cstddef>
#include <cstdint>

#include "checks/catalogue/checks.h"
#include "checks/random/edge_operands.h"

namespace tarvelo {

inline constexpr size_t kMaxBlockTests = 256;

// Operands and kernel results of up to kMaxBlockTests consecutive classic
// tests, or of a width's tests made of them: at width w, test i of the block
// is quads i*w/64 ... (i+1)*w/64 - 1 of each array. Block routines count in
// quads. Results of a check that is not available are never written nor read.
//
// The 16-bit checks take A and B as the operand sequence gives them. The
// wide checks take operands of their own, in `edged`, by the check's
// operand lane size: random lanes with a share of them edges
// (edge_operands.h), which follow from the test's place: its period and
// its number in the width's sequence (first_sequence for the block's first
// test). `streams` keeps their generators from one block to the next. The
// accumulating checks also take an accumulator C there, in lanes of their
// result's size; the kernel's result takes C's place (a copy of it) before
// the kernel adds to it.
inline constexpr int kEdgedOperandSizes = 5;
inline constexpr int kEdgedLaneBits[kEdgedOperandSizes] = {32, 64, 52, 16, 8};
constexpr int edged_index(int operand_lane_bits) {
  for (int size = 0; size < kEdgedOperandSizes; ++size) {
    if (kEdgedLaneBits[size] == operand_lane_bits) return size;
  }
  return 0;
}

struct EdgedOperands {
  WordQuad a[kMaxBlockTests];
  WordQuad b[kMaxBlockTests];
  WordQuad c[kMaxBlockTests];  // the accumulators, where an accumulating check takes this size
};

struct TestBlock {
  int width = 64;
  uint64_t period = 0;
  uint64_t first_sequence = 1;
  WordQuad a[kMaxBlockTests];
  WordQuad b[kMaxBlockTests];
  EdgedOperands edged[kEdgedOperandSizes];
  OperandStreams streams[kEdgedOperandSizes][3];  // by size, then A, B and C
  WordQuad result[kCheckCount][kMaxBlockTests];
};

// The operands `check` executes on in `block`.
inline const WordQuad* operands_a(const TestBlock& block, CheckKind check) {
  return is_wide(check) ? block.edged[edged_index(operand_lane_bits(check))].a : block.a;
}
inline const WordQuad* operands_b(const TestBlock& block, CheckKind check) {
  return is_wide(check) ? block.edged[edged_index(operand_lane_bits(check))].b : block.b;
}
inline WordQuad* operands_a(TestBlock& block, CheckKind check) {
  return is_wide(check) ? block.edged[edged_index(operand_lane_bits(check))].a : block.a;
}
inline WordQuad* operands_b(TestBlock& block, CheckKind check) {
  return is_wide(check) ? block.edged[edged_index(operand_lane_bits(check))].b : block.b;
}
// REQUIRES: is_accumulating(check).
inline const WordQuad* operands_c(const TestBlock& block, CheckKind check) {
  return block.edged[edged_index(operand_lane_bits(check))].c;
}
inline WordQuad* operands_c(TestBlock& block, CheckKind check) {
  return block.edged[edged_index(operand_lane_bits(check))].c;
}

// What `check`'s model gives for quad i of `block`: on its A and B, and
// for an accumulating check its C.
inline WordQuad model_result(const TestBlock& block, CheckKind check, size_t i) {
  WordQuad expected = is_accumulating(check) ? operands_c(block, check)[i] : WordQuad{};
  run_model(check, operands_a(block, check)[i], operands_b(block, check)[i], expected);
  return expected;
}

// Fills block.edged, for the first `quads` quads, of each operand lane
// size that a check `availability` has takes: A and B of the tests from
// first_sequence. REQUIRES: width, period and first_sequence are set.
void place_edged_operands(TestBlock& block, size_t quads, const Availability& availability);

using MismatchCounts = uint32_t[kCheckCount];

// The kernels a block of tests executes: the processor's own, or in a test
// a defective processor, which as an object carries its own state.
class BlockKernels {
 public:
  virtual ~BlockKernels();
  // Executes every available kernel of the block's width once per test on
  // its first n quads.
  virtual void run(TestBlock& block, size_t n, const Availability& availability) const = 0;
};

// The processor's own kernels: run_kernels_on_block.
const BlockKernels& processor_kernels();

// One way of producing a block's operands and of screening its results.
struct BlockRoutines {
  const char* name;
  // Fills a[i] and then b[i] for i = 0..n-1, exactly as fill_quad would in
  // that order, and leaves `gen` where fill_quad would have left it.
  void (*fill_operands)(OperandGenerator& gen, WordQuad* a, WordQuad* b, size_t n);
  // Runs the models on the first n quads and counts, for each check
  // available in `availability`, the quads whose result differs.
  void (*count_mismatches)(const TestBlock& block, size_t n, const Availability& availability,
                           MismatchCounts counts);
  const BlockKernels* kernels = &processor_kernels();
};

// Whether `availability` has a check with 16-bit lanes, which A and B serve.
bool has_word_checks(const Availability& availability);

// A block's operands: routines.fill_operands from `gen` into block.a and
// block.b (where no check reads them, `gen` only moves on past them), then
// the wide checks' edged operands for the tests from `first_sequence` of
// `period`, where `gen` stands.
void fill_block(const BlockRoutines& routines, OperandGenerator& gen, TestBlock& block, size_t quads,
                const Availability& availability, uint64_t period, uint64_t first_sequence);

// The reference path: fill_quad and run_model, one test at a time.
BlockRoutines plain_block_routines();
// Scalar code for any x86 processor: operands by skip-ahead, scalar models.
BlockRoutines portable_block_routines();
// AVX2 operands and models. REQUIRES: detect_cpu_features().avx2.
BlockRoutines avx2_block_routines();
// AVX-512 operands and models. REQUIRES: detect_cpu_features().avx512bw.
BlockRoutines avx512_block_routines();
// The fastest routines this processor can run.
BlockRoutines best_block_routines();

// The vector expected values that the AVX2 and AVX-512 routines screen
// `check`'s results with, for comparing with its scalar model. Writes
// expected[i] for the quads i < `quads`, a multiple of 4 (AVX2) or 8
// (AVX-512). REQUIRES: detect_cpu_features().avx2 (or .avx512bw).
void avx2_expected(CheckKind check, const WordQuad* a, const WordQuad* b, WordQuad* expected, size_t quads);
void avx512_expected(CheckKind check, const WordQuad* a, const WordQuad* b, WordQuad* expected, size_t quads);

// The quads from `first` to n on which `check` differs from its scalar model.
uint32_t count_by_model(const TestBlock& block, CheckKind check, size_t first, size_t n);

// How a vector routine counts a wide check's mismatches on a block's first
// n quads; nullptr where it leaves them to the scalar models.
using WideCounter = uint32_t (*)(const TestBlock& block, CheckKind check, size_t n);

// The wide checks' screen: their exact products from the floating-point
// unit (FMA), not from an integer multiplier; a quad it finds different is
// compared with the scalar model, which decides. The count of
// count_by_model(block, check, 0, n). REQUIRES: detect_cpu_features().avx512dq.
uint32_t avx512dq_count_wide(const TestBlock& block, CheckKind check, size_t n);
// The screen's expected values of a wide check on `quads` quads, a multiple
// of 8; false (and nothing written) for a check it has no screen for.
// REQUIRES: detect_cpu_features().avx512dq.
bool avx512dq_wide_expected(CheckKind check, const WordQuad* a, const WordQuad* b, WordQuad* expected, size_t quads);
// The same on AVX2, exact products of factors below 2^52 in doubles, for
// every wide check but VPMULLQ; `quads` a multiple of 4.
// REQUIRES: detect_cpu_features().avx2.
uint32_t avx2_count_wide(const TestBlock& block, CheckKind check, size_t n);
bool avx2_wide_expected(CheckKind check, const WordQuad* a, const WordQuad* b, WordQuad* expected, size_t quads);

// For the vector models: the counts of a block whose first `screened` tests
// were screened, equal[k] of them agreeing on check k; the tests from there
// to n are compared one at a time with the scalar models. The wide checks
// are counted by `count_wide`, or without one by their scalar models.
void finish_counts(const TestBlock& block, size_t screened, size_t n, const Availability& availability,
                   const uint64_t equal[kCheckCount], MismatchCounts counts, WideCounter count_wide = nullptr);

// Runs all kernels that `availability` allows at the block's width on its
// first n quads (n a multiple of width/64), above 64 bits through
// `wide_kernel`.
void run_kernels_on_block(TestBlock& block, size_t n, const Availability& availability,
                          WideKernel wide_kernel = run_wide_kernel_block);

// routines.kernels for a block run on its own (a retest), followed by
// emptying the MMX state.
void run_kernels_alone(const BlockRoutines& routines, TestBlock& block, size_t n, const Availability& availability);

}  // namespace tarvelo
