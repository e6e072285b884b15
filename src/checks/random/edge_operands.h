// Operands that reach the edges, for the wide multiplies: every lane of an
// operand of a test is a uniform random value or an edge value, decided
// from where it stands alone: (period, width, test number in the width's
// sequence, lane index, operand role, lane size). A test is replayed with
// exactly its operands from its place.
//
// The mix: each lane of each role is an edge lane with probability
// kEdgeLaneShare (a quarter), independently of the others, so that a
// quarter of the lanes of A are edges, a quarter of B, and a sixteenth of
// the lane pairs are edge x edge (the products that reach the carry chains,
// sign and saturation boundaries and top bits), three eighths edge x
// random. An edge lane takes one of the edge classes below, uniformly
// (the accumulator's lanes also the classes near its boundaries), with its
// bit position or distance drawn uniformly too. The other lanes are uniform
// over all bits of the lane.
//
// The bits come from two streams of 64-bit words per (period, width, lane
// size, role): a value stream, whose words are the operands' bits as they
// lie in memory (test t's operand is words (t - 1) * width / 64 onwards),
// and a decision stream beside it, word for word. A lane whose bits in the
// decision stream have their top two bits clear is an edge; the low bits
// of its value then choose the edge from a table built at compile time.
// Each stream is eight xorshift128+ generators taking turns word by word,
// seeded afresh every 1024 words by splitmix64's finaliser over the place:
// shifts, adds and exclusive ors only, no multiply, so that they run eight
// words at a time on the vector units without the instructions the tool
// tests. A place is reached from its group's seeds by stepping.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tarvelo {

// What the operand is to the instruction: its first or second factor, or
// the accumulator the products are added to.
enum class OperandRole : uint8_t { a, b, accumulator };

// The size of a lane in bits. bits52 is a 64-bit lane of which the
// instruction reads the low 52 bits: the edge is in those, bits 52..63 take
// random bits (which the instruction must ignore). bits8 serves the byte
// factors of the byte dot products, lane by byte.
enum class LaneBits : uint8_t { bits8 = 8, bits16 = 16, bits32 = 32, bits52 = 52, bits64 = 64 };

// Which value a lane took. For an n-bit lane (n = 52 for bits52) and a bit
// position k in [0, n) (for power_minus_one and power_plus_one k in [1, n),
// so that 2^k - 1 and 2^k + 1 are not 0 and 2) and a distance d in [0, 256):
enum class EdgeClass : uint8_t {
  random,            // uniform over the lane (not an edge)
  zero,              // 0
  one,               // 1
  all_ones,          // 2^n - 1, that is -1
  signed_minimum,    // 2^(n-1)
  signed_maximum,    // 2^(n-1) - 1
  walking_one,       // 2^k: the powers of two
  power_minus_one,   // 2^k - 1: also the runs of ones from bit 0
  power_plus_one,    // 2^k + 1
  high_ones,         // bits k..n-1 set: the runs of ones to the top, -2^k
  walking_zero,      // all ones but bit k
  ones_run,          // bits j..k set, j <= k both in [0, n): a run of ones anywhere
  alternating_01,    // 0x5555...
  alternating_10,    // 0xAAAA...
  // The accumulator only:
  below_signed_maximum,  // 2^(n-1) - 1 - d: products cross the signed maximum (INT32_MAX - d)
  above_signed_minimum,  // -2^(n-1) + d: and the signed minimum (INT32_MIN + d)
  below_zero,            // -1 - d: the sum wraps through 2^n (through 0 read as signed)
};
inline constexpr int kEdgeClassCount = static_cast<int>(EdgeClass::below_zero) + 1;

// The classes an operand lane of role a or b can take (zero .. alternating_10);
// an accumulator lane takes those and the three after them.
inline constexpr int kOperandEdgeClasses = static_cast<int>(EdgeClass::alternating_10);
inline constexpr int kAccumulatorEdgeClasses = kOperandEdgeClasses + 3;

// The share of lanes that are edges: kEdgeLaneShareNumerator / kEdgeLaneShareDenominator.
inline constexpr uint32_t kEdgeLaneShareNumerator = 1;
inline constexpr uint32_t kEdgeLaneShareDenominator = 4;

struct EdgeLane {
  uint64_t value = 0;  // the lane's bits, in the low `bits` bits (all 64 for bits52)
  EdgeClass edge = EdgeClass::random;
};

// The lane `lane` of operand `role` in test `test` of period `period` at
// `width`, of `bits` bits. The same arguments give the same lane on every
// build.
EdgeLane edge_or_random_lane(uint64_t period, int width, uint64_t test, uint32_t lane, OperandRole role,
                             LaneBits bits);

// The lanes of operand `role` of the `tests` tests from `first_test`, in
// order: test by test, lane by lane, as edge_or_random_lane gives them.
// `lanes` has room for tests * width / (lane bits) lanes (64 for bits52).
void edge_lanes_of_tests(uint64_t period, int width, uint64_t first_test, size_t tests, OperandRole role,
                         LaneBits bits, EdgeLane* lanes);

// The `words` 64-bit words that lanes of `bits` (as edge_lanes_of_tests
// gives them, in order) make as they lie in memory: the operand bits that
// fill_wide_operands writes.
void pack_lanes(const EdgeLane* lanes, size_t words, LaneBits bits, uint64_t* out);

// Where the two streams of one (period, width, lane size, role) stand, so
// that a block that goes on where the one before ended goes on stepping
// instead of starting from its group's seed.
struct OperandStreams {
  bool valid = false;
  uint64_t period = 0;
  int width = 0;
  LaneBits bits = LaneBits::bits64;
  OperandRole role = OperandRole::a;
  uint64_t next_word = 0;  // the word the states give next, a multiple of 8
  uint64_t value_s0[8], value_s1[8];
  uint64_t decision_s0[8], decision_s1[8];
};

// The operand `role` of the `tests` tests from `first_test`, test t's at
// out + (t - first_test) * width / 8 bytes: edge_or_random_lane of each of
// its lanes, written eight words at a time by the fastest code this
// processor runs. `streams` carries the generators from one call to the
// next.
void fill_wide_operands(OperandStreams& streams, uint64_t period, int width, uint64_t first_test, size_t tests,
                        OperandRole role, LaneBits bits, void* out);

// The ways of writing the lanes: the same lanes from each. avx2 handles
// the 32-bit lanes of A and B, avx512 their 64-bit ones too, and they
// leave the others to the portable code.
enum class OperandFill : uint8_t { portable, avx2, avx512 };
// REQUIRES: detect_cpu_features().avx2 for avx2, .avx512f for avx512.
void fill_wide_operands_with(OperandFill fill, OperandStreams& streams, uint64_t period, int width,
                             uint64_t first_test, size_t tests, OperandRole role, LaneBits bits, void* out);

// The 64-bit mixing function: splitmix64's finaliser, a bijection of the
// 64-bit numbers whose every output bit depends on every input bit.
constexpr uint64_t mix64(uint64_t x) {
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9u;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBu;
  return x ^ (x >> 31);
}

}  // namespace tarvelo
