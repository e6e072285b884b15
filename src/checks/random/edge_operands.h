// Operands that reach the edges, for the wide multiplies: whether one lane
// of one operand of one test takes a uniform random value or an edge value,
// and which, decided from where it stands alone: (period, test number in
// the period, lane index, operand role, lane size). A test is replayed with
// exactly its operands from its place; nothing is kept between calls.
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
// The random bits come from a 64-bit mixing function (the finaliser of
// splitmix64) of the place, not from the tool's operand generator of the
// 16-bit checks: one round over (period, test, role, size) gives the test's
// key, whose bits decide which lanes are edges; one more round over the key
// and the lane gives an edge its value, and a third a random lane its
// value. Only integer arithmetic, no table built at run time.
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

// The lane `lane` of operand `role` in test `test` of period `period`, of
// `bits` bits. The same arguments give the same lane on every build.
EdgeLane edge_or_random_lane(uint64_t period, uint64_t test, uint32_t lane, OperandRole role, LaneBits bits);

// The same lanes for a whole operand at once: replaces each lane of the
// `lanes` lanes of `bits` bits at `operand` (8 bytes each for bits52) that
// edge_or_random_lane makes an edge by that edge, and keeps the others as
// they are, so that the random lanes may come from elsewhere (the tool's
// operand sequence). Computes the place's key once, and mixes once more
// only for the edge lanes.
void place_edge_lanes(uint64_t period, uint64_t test, OperandRole role, LaneBits bits, uint32_t lanes,
                      void* operand);

// place_edge_lanes for `tests` tests from `first_test`, test t's operand
// at operands + t * stride bytes.
void place_edge_lanes_of_tests(uint64_t period, uint64_t first_test, size_t tests, OperandRole role, LaneBits bits,
                               uint32_t lanes, void* operands, size_t stride);

// The 64-bit mixing function: splitmix64's finaliser, a bijection of the
// 64-bit numbers whose every output bit depends on every input bit.
constexpr uint64_t mix64(uint64_t x) {
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9u;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBu;
  return x ^ (x >> 31);
}

}  // namespace tarvelo
