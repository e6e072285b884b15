// Edge operands: one lane from its place, through the mixing function.
//
// Each test has a key per operand role and lane size, mixed from its place;
// two bits of it per lane decide whether the lane is an edge (both 0: a
// quarter). The bits of a lane's own mixed key h, used once each:
//   16..39  the edge class, uniform over the role's classes (multiply-shift)
//   40..47  the bit position k, uniform over its range (multiply-shift)
//   48..55  the second position j of a run of ones, or the distance d's bits
//   56..58  how far d's byte is shifted down, so that small distances
//           (0, 1, 2, ...) come often and every one below 256 can
//    0..11  bits 52..63 of a 52-bit lane's edge value
#include "checks/random/edge_operands.h"

#include <cstring>

namespace tarvelo {
namespace {

static_assert(kEdgeLaneShareNumerator == 1 && kEdgeLaneShareDenominator == 4,
              "the edge decision takes two bits of the key: a quarter");

constexpr uint64_t kGolden = 0x9E3779B97F4A7C15u;  // splitmix64's increment
constexpr uint64_t kPeriodFactor = 0xD1B54A32D192ED03u;
constexpr uint64_t kLaneFactor = 0xAEF17502108EF2D9u;

constexpr uint64_t low_bits_mask(int n) { return n == 64 ? ~uint64_t{0} : (uint64_t{1} << n) - 1; }

// The number in [0, range) that the 8 or 24 bits `fraction` (of `bits`
// bits) stand for: range * fraction / 2^bits.
constexpr uint32_t scaled(uint32_t fraction, int bits, uint32_t range) {
  return static_cast<uint32_t>((uint64_t{fraction} * range) >> bits);
}

constexpr uint64_t edge_value(EdgeClass edge, uint64_t h, int n) {
  const uint64_t mask = low_bits_mask(n);
  const uint64_t top = uint64_t{1} << (n - 1);
  const auto byte = [h](int shift) { return static_cast<uint32_t>(h >> shift) & 0xFFu; };
  const uint32_t k = scaled(byte(40), 8, static_cast<uint32_t>(n));            // [0, n)
  const uint32_t k1 = 1 + scaled(byte(40), 8, static_cast<uint32_t>(n - 1));   // [1, n)
  const uint32_t j = scaled(byte(48), 8, k + 1);                               // [0, k]
  const uint64_t d = byte(48) >> (static_cast<uint32_t>(h >> 56) & 7u);        // [0, 256)
  switch (edge) {
    case EdgeClass::random:
      break;
    case EdgeClass::zero:
      return 0;
    case EdgeClass::one:
      return 1;
    case EdgeClass::all_ones:
      return mask;
    case EdgeClass::signed_minimum:
      return top;
    case EdgeClass::signed_maximum:
      return top - 1;
    case EdgeClass::walking_one:
      return uint64_t{1} << k;
    case EdgeClass::power_minus_one:
      return (uint64_t{1} << k1) - 1;
    case EdgeClass::power_plus_one:
      return (uint64_t{1} << k1) + 1;
    case EdgeClass::high_ones:
      return mask & ~((uint64_t{1} << k) - 1);
    case EdgeClass::walking_zero:
      return mask ^ (uint64_t{1} << k);
    case EdgeClass::ones_run:
      // Bits j..k: 2^(k+1) - 2^j, which modulo 2^64 is right for k = 63 too.
      return ((uint64_t{2} << k) - (uint64_t{1} << j)) & mask;
    case EdgeClass::alternating_01:
      return 0x5555555555555555u & mask;
    case EdgeClass::alternating_10:
      return 0xAAAAAAAAAAAAAAAAu & mask;
    case EdgeClass::below_signed_maximum:
      return (top - 1 - d) & mask;
    case EdgeClass::above_signed_minimum:
      return (top + d) & mask;
    case EdgeClass::below_zero:
      return (mask - d) & mask;
  }
  return 0;
}

// The key of a test's lanes of one role and size: one round of the mixing
// function over the place's parts, each times an odd constant of its own
// (as splitmix64 mixes a counter times its increment).
uint64_t test_key(uint64_t period, uint64_t test, OperandRole role, LaneBits bits) {
  const uint64_t key = uint64_t{static_cast<uint8_t>(role)} << 8 | static_cast<uint8_t>(bits);
  return mix64(period * kPeriodFactor + test * kGolden + key * kLaneFactor);
}

// Whether lane `lane` of the test whose key is `key` is an edge: two bits of
// the key per lane, both 0 for an edge (a quarter); lanes beyond the 32 a key
// holds take the bits of a key mixed once more per 32 lanes.
bool lane_is_edge(uint64_t key, uint32_t lane) {
  const uint64_t bits = lane < 32 ? key : mix64(key ^ (uint64_t{lane / 32} * kLaneFactor));
  return ((bits >> (2 * (lane % 32))) & 3u) == 0;
}

// The lane's own mixed bits: its edge class and value, or its random value.
uint64_t lane_bits_of_key(uint64_t key, uint32_t lane) { return mix64(key + (uint64_t{lane} + 1) * kLaneFactor); }

EdgeLane edge_lane(uint64_t h, OperandRole role, LaneBits bits) {
  const uint32_t classes = role == OperandRole::accumulator ? kAccumulatorEdgeClasses : kOperandEdgeClasses;
  EdgeLane result;
  result.edge = static_cast<EdgeClass>(1 + scaled(static_cast<uint32_t>(h >> 16) & 0xFFFFFFu, 24, classes));
  result.value = edge_value(result.edge, h, static_cast<int>(bits));
  if (bits == LaneBits::bits52) result.value |= (h & 0xFFFu) << 52;
  return result;
}

}  // namespace

EdgeLane edge_or_random_lane(uint64_t period, uint64_t test, uint32_t lane, OperandRole role, LaneBits bits) {
  const uint64_t key = test_key(period, test, role, bits);
  const uint64_t h = lane_bits_of_key(key, lane);
  if (lane_is_edge(key, lane)) return edge_lane(h, role, bits);
  EdgeLane result;
  result.value = mix64(h + kGolden) & (bits == LaneBits::bits52 ? ~uint64_t{0} : low_bits_mask(static_cast<int>(bits)));
  return result;
}

void place_edge_lanes(uint64_t period, uint64_t test, OperandRole role, LaneBits bits, uint32_t lanes,
                      void* operand) {
  const uint64_t key = test_key(period, test, role, bits);
  const size_t bytes = bits == LaneBits::bits52 ? 8 : static_cast<size_t>(bits) / 8;
  unsigned char* place = static_cast<unsigned char*>(operand);
  for (uint32_t lane = 0; lane < lanes; ++lane, place += bytes) {
    if (!lane_is_edge(key, lane)) continue;
    const uint64_t value = edge_lane(lane_bits_of_key(key, lane), role, bits).value;
    std::memcpy(place, &value, bytes);  // the low bytes: x86 is little-endian
  }
}

}  // namespace tarvelo
