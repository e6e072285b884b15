// The edge-operand mix: deterministic from the place, the documented share
// of edge lanes, every edge class at every lane size with the value its
// class names, edge x edge pairs, and accumulators that take the saturating
// and wrapping forms across their boundaries with real products.
#include "checks/random/edge_operands.h"

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "checks/catalogue/wide_models.h"

namespace tarvelo {
namespace {

constexpr LaneBits kAllSizes[] = {LaneBits::bits8, LaneBits::bits16, LaneBits::bits32, LaneBits::bits52,
                                  LaneBits::bits64};
constexpr OperandRole kAllRoles[] = {OperandRole::a, OperandRole::b, OperandRole::accumulator};

int bits_of(LaneBits bits) { return static_cast<int>(bits); }
uint64_t mask_of(int n) { return n == 64 ? ~uint64_t{0} : (uint64_t{1} << n) - 1; }

std::string where(OperandRole role, LaneBits bits) {
  const char* names[] = {"a", "b", "accumulator"};
  return std::string(names[static_cast<int>(role)]) + " of " + std::to_string(bits_of(bits)) + " bits";
}

bool power_of_two(uint64_t x) { return x != 0 && (x & (x - 1)) == 0; }

// Whether an n-bit value is of the class, judged from its bits alone: the
// definitions the generator's values are held to.
bool fits_class(EdgeClass edge, uint64_t v, int n) {
  const uint64_t mask = mask_of(n);
  const uint64_t top = uint64_t{1} << (n - 1);
  const auto distance_below = [&](uint64_t from) { return ((from - v) & mask) < 256; };
  switch (edge) {
    case EdgeClass::random:
      return true;
    case EdgeClass::zero:
      return v == 0;
    case EdgeClass::one:
      return v == 1;
    case EdgeClass::all_ones:
      return v == mask;
    case EdgeClass::signed_minimum:
      return v == top;
    case EdgeClass::signed_maximum:
      return v == top - 1;
    case EdgeClass::walking_one:
      return std::popcount(v) == 1;
    case EdgeClass::power_minus_one:
      return v != 0 && (v & (v + 1)) == 0;
    case EdgeClass::power_plus_one:
      return v >= 3 && power_of_two(v - 1);
    case EdgeClass::high_ones:  // from the lowest set bit up, all set
      return v != 0 && ((v | (v - 1)) & mask) == mask;
    case EdgeClass::walking_zero:
      return std::popcount(v) == n - 1;
    case EdgeClass::ones_run: {  // one run: shifted down to bit 0, of the form 2^m - 1
      if (v == 0) return false;
      const uint64_t run = v >> std::countr_zero(v);
      return (run & (run + 1)) == 0;
    }
    case EdgeClass::alternating_01:
      return v == (0x5555555555555555u & mask);
    case EdgeClass::alternating_10:
      return v == (0xAAAAAAAAAAAAAAAAu & mask);
    case EdgeClass::below_signed_maximum:
      return distance_below(top - 1);
    case EdgeClass::above_signed_minimum:
      return ((v - top) & mask) < 256;
    case EdgeClass::below_zero:
      return distance_below(mask);
  }
  return false;
}

// The same arguments give the same lanes, on every build: a digest of many
// lanes of every role and size against the figure this file was written with.
TEST(EdgeOperands, SameLanesOnEveryBuild) {
  uint64_t digest = 0;
  for (uint64_t period : {0u, 1u, 1000u}) {
    for (uint64_t test = 1; test <= 2000; ++test) {
      for (OperandRole role : kAllRoles) {
        for (LaneBits bits : kAllSizes) {
          for (uint32_t lane = 0; lane < 8; ++lane) {
            const EdgeLane first = edge_or_random_lane(period, test, lane, role, bits);
            const EdgeLane again = edge_or_random_lane(period, test, lane, role, bits);
            ASSERT_EQ(first.value, again.value);
            ASSERT_EQ(first.edge, again.edge);
            digest = mix64(digest ^ first.value) + static_cast<uint64_t>(first.edge);
          }
        }
      }
    }
  }
  EXPECT_EQ(digest, 0xFDE8E9B2E733E066u) << "the digest is 0x" << std::hex << digest;
}

// A whole operand at once: each lane edge_or_random_lane makes an edge
// takes that edge, in its place and its size, and every other lane keeps
// what it held, so the random lanes can come from the operand sequence.
TEST(EdgeOperands, WholeOperandsTakeExactlyTheEdgeLanes) {
  for (LaneBits bits : {LaneBits::bits8, LaneBits::bits16, LaneBits::bits32, LaneBits::bits64}) {
    const uint32_t bytes = static_cast<uint32_t>(bits) / 8;
    for (uint32_t lanes : {1u, 2u, 4u, 8u, 16u, 32u, 64u}) {
      if (lanes * bytes > 64) continue;  // wider than 512 bits
      for (uint64_t test = 1; test <= 500; ++test) {
        for (OperandRole role : {OperandRole::a, OperandRole::b}) {
          unsigned char operand[128], before[128];
          for (uint32_t i = 0; i < sizeof operand; ++i) operand[i] = before[i] = static_cast<unsigned char>(test * 7 + i);
          place_edge_lanes(3, test, role, bits, lanes, operand);
          ASSERT_EQ(std::memcmp(operand + lanes * bytes, before + lanes * bytes, sizeof operand - lanes * bytes), 0)
              << "beyond the operand, test " << test;
          for (uint32_t lane = 0; lane < lanes; ++lane) {
            const EdgeLane expected = edge_or_random_lane(3, test, lane, role, bits);
            uint64_t got = 0, kept = 0;
            std::memcpy(&got, operand + lane * bytes, bytes);
            std::memcpy(&kept, before + lane * bytes, bytes);
            ASSERT_EQ(got, expected.edge == EdgeClass::random ? kept : expected.value)
                << "test " << test << " lane " << lane << " of " << lanes << ", " << static_cast<int>(bits) << " bits";
          }
        }
      }
    }
  }
}

// A block's tests at once, each operand `stride` bytes after the one
// before, give each test exactly its own lanes: batches of keys never
// shift a test's place.
TEST(EdgeOperands, ABlockOfTestsTakesEachTestsOwnLanes) {
  constexpr size_t kTests = 150;  // more than one batch of keys
  constexpr uint32_t kLanes = 4;
  constexpr size_t kStride = kLanes * 8 + 8;  // and 8 bytes between operands that no one writes
  unsigned char block[kTests * kStride], one[kLanes * 8];
  for (size_t i = 0; i < sizeof block; ++i) block[i] = static_cast<unsigned char>(i * 13);
  place_edge_lanes_of_tests(7, 1000, kTests, OperandRole::b, LaneBits::bits64, kLanes, block, kStride);
  for (size_t t = 0; t < kTests; ++t) {
    for (size_t i = 0; i < sizeof one; ++i) one[i] = static_cast<unsigned char>((t * kStride + i) * 13);
    place_edge_lanes(7, 1000 + t, OperandRole::b, LaneBits::bits64, kLanes, one);
    ASSERT_EQ(std::memcmp(block + t * kStride, one, sizeof one), 0) << "test " << t;
    for (size_t i = sizeof one; i < kStride; ++i) {
      ASSERT_EQ(block[t * kStride + i], static_cast<unsigned char>((t * kStride + i) * 13)) << "test " << t;
    }
  }
}

// Each part of the place changes the lane: almost every lane differs when
// one of them does (random lanes always could, edge lanes may repeat).
TEST(EdgeOperands, EveryPartOfThePlaceCounts) {
  struct Change {
    const char* what;
    uint64_t period, test;
    uint32_t lane;
    OperandRole role;
    LaneBits bits;
  };
  const Change changes[] = {
      {"the period", 1, 0, 0, OperandRole::a, LaneBits::bits64},
      {"the test", 0, 1, 0, OperandRole::a, LaneBits::bits64},
      {"the lane", 0, 0, 1, OperandRole::a, LaneBits::bits64},
      {"the role", 0, 0, 0, OperandRole::b, LaneBits::bits64},
      {"the lane size", 0, 0, 0, OperandRole::a, LaneBits::bits52},
  };
  constexpr int kSamples = 20000;
  for (const Change& c : changes) {
    int differ = 0;
    for (uint64_t i = 1; i <= kSamples; ++i) {
      const EdgeLane base = edge_or_random_lane(i, 3 * i, static_cast<uint32_t>(i % 16), OperandRole::a, LaneBits::bits64);
      const EdgeLane other = edge_or_random_lane(i + c.period, 3 * i + c.test, static_cast<uint32_t>(i % 16) + c.lane,
                                                 c.role, c.bits);
      differ += base.value != other.value;
    }
    EXPECT_GT(differ, kSamples * 95 / 100) << c.what;
  }
}

// Over many lanes, for every role and size: the share of edge lanes is a
// quarter, each class of the role takes its equal part of them, every class
// value is what the class says, every bit position of the positional
// classes occurs (the top bit too), and random lanes are uniform over the
// lane's bits and nothing above.
TEST(EdgeOperands, ShareClassesAndValues) {
  constexpr uint64_t kTests = 40000;
  constexpr uint32_t kLanes = 8;
  constexpr double kLanesSampled = static_cast<double>(kTests * kLanes);
  for (OperandRole role : kAllRoles) {
    for (LaneBits bits : kAllSizes) {
      const int n = bits == LaneBits::bits52 ? 52 : bits_of(bits);
      uint64_t edges = 0, randoms = 0;
      uint64_t per_class[kEdgeClassCount] = {};
      uint64_t walking_one_positions = 0, random_bit_counts[64] = {}, top_bits_seen_set = 0, top_bits_seen_clear = 0;
      for (uint64_t test = 1; test <= kTests; ++test) {
        for (uint32_t lane = 0; lane < kLanes; ++lane) {
          const EdgeLane l = edge_or_random_lane(5, test, lane, role, bits);
          ++per_class[static_cast<int>(l.edge)];
          if (l.edge == EdgeClass::random) {
            ++randoms;
            for (int bit = 0; bit < 64; ++bit) random_bit_counts[bit] += (l.value >> bit) & 1;
            continue;
          }
          ++edges;
          const uint64_t low = l.value & mask_of(n);
          ASSERT_TRUE(fits_class(l.edge, low, n))
              << where(role, bits) << ": class " << static_cast<int>(l.edge) << " value 0x" << std::hex << l.value;
          if (bits == LaneBits::bits52) {
            top_bits_seen_set |= l.value >> 52;
            top_bits_seen_clear |= ~l.value >> 52;
          } else {
            ASSERT_EQ(l.value & ~mask_of(n), 0u) << where(role, bits);
          }
          if (l.edge == EdgeClass::walking_one) walking_one_positions |= low;
        }
      }
      const double share = static_cast<double>(edges) / kLanesSampled;
      EXPECT_NEAR(share, 0.25, 0.01) << where(role, bits);
      const int classes = role == OperandRole::accumulator ? kAccumulatorEdgeClasses : kOperandEdgeClasses;
      for (int c = 1; c < kEdgeClassCount; ++c) {
        if (c > classes) {
          EXPECT_EQ(per_class[c], 0u) << where(role, bits) << " takes accumulator class " << c;
          continue;
        }
        const double expected = static_cast<double>(edges) / classes;
        EXPECT_NEAR(static_cast<double>(per_class[c]), expected, expected * 0.15) << where(role, bits) << " class " << c;
      }
      EXPECT_EQ(walking_one_positions, mask_of(n)) << where(role, bits) << ": a bit position never walked";
      if (bits == LaneBits::bits52) {
        EXPECT_EQ(top_bits_seen_set, 0xFFFu) << where(role, bits);
        EXPECT_EQ(top_bits_seen_clear & 0xFFFu, 0xFFFu) << where(role, bits);
      }
      const int random_bits = bits == LaneBits::bits52 ? 64 : n;
      for (int bit = 0; bit < 64; ++bit) {
        const double set = static_cast<double>(random_bit_counts[bit]) / static_cast<double>(randoms);
        if (bit < random_bits) {
          EXPECT_NEAR(set, 0.5, 0.02) << where(role, bits) << ": random lanes' bit " << bit;
        } else {
          EXPECT_EQ(random_bit_counts[bit], 0u) << where(role, bits) << ": random lanes' bit " << bit;
        }
      }
    }
  }
}

// A sixteenth of the lane pairs of A and B are both edges, and every pair
// of classes occurs among them.
TEST(EdgeOperands, EdgeByEdgePairs) {
  constexpr uint64_t kTests = 50000;
  constexpr uint32_t kLanes = 8;
  for (LaneBits bits : kAllSizes) {
    uint64_t both = 0;
    bool pair_seen[kEdgeClassCount][kEdgeClassCount] = {};
    for (uint64_t test = 1; test <= kTests; ++test) {
      for (uint32_t lane = 0; lane < kLanes; ++lane) {
        const EdgeClass a = edge_or_random_lane(2, test, lane, OperandRole::a, bits).edge;
        const EdgeClass b = edge_or_random_lane(2, test, lane, OperandRole::b, bits).edge;
        if (a == EdgeClass::random || b == EdgeClass::random) continue;
        ++both;
        pair_seen[static_cast<int>(a)][static_cast<int>(b)] = true;
      }
    }
    EXPECT_NEAR(static_cast<double>(both) / (kTests * kLanes), 1.0 / 16, 0.005) << bits_of(bits) << " bits";
    for (int a = 1; a <= kOperandEdgeClasses; ++a) {
      for (int b = 1; b <= kOperandEdgeClasses; ++b) {
        EXPECT_TRUE(pair_seen[a][b]) << bits_of(bits) << " bits: classes " << a << " x " << b << " never met";
      }
    }
  }
}

// The accumulators near their boundaries, with the products of the A and
// B lanes of the same tests (words for vpdpwssd, bytes for vpdpbusd),
// cross them both ways: the saturating form saturates where the wrapping
// one wraps, upwards and downwards, and stays exact where the sum ends
// just inside. The 64-bit accumulator of vpmadd52 wraps through 2^64.
TEST(EdgeOperands, AccumulatorsCrossTheirBoundaries) {
  constexpr uint64_t kTests = 100000;
  struct DotProduct {
    const char* name;
    LaneBits factor_bits;
    uint32_t (*wrapping)(uint32_t, uint32_t, uint32_t);
    uint32_t (*saturating)(uint32_t, uint32_t, uint32_t);
  };
  const DotProduct dot_products[] = {
      {"vpdpwssd", LaneBits::bits16, vpdpwssd_lane, vpdpwssds_lane},
      {"vpdpbusd", LaneBits::bits8, vpdpbusd_lane, vpdpbusds_lane},
  };
  for (const DotProduct& dot : dot_products) {
    const uint32_t factors = 32 / bits_of(dot.factor_bits);
    int up = 0, down = 0, inside_near_top = 0, inside_near_bottom = 0;
    for (uint64_t test = 1; test <= kTests; ++test) {
      for (uint32_t lane = 0; lane < 4; ++lane) {
        const EdgeLane acc = edge_or_random_lane(0, test, lane, OperandRole::accumulator, LaneBits::bits32);
        uint32_t a = 0, b = 0;
        for (uint32_t f = 0; f < factors; ++f) {
          const uint32_t shift = f * static_cast<uint32_t>(bits_of(dot.factor_bits));
          a |= static_cast<uint32_t>(edge_or_random_lane(0, test, lane * factors + f, OperandRole::a, dot.factor_bits).value) << shift;
          b |= static_cast<uint32_t>(edge_or_random_lane(0, test, lane * factors + f, OperandRole::b, dot.factor_bits).value) << shift;
        }
        const auto acc32 = static_cast<uint32_t>(acc.value);
        const uint32_t wrapped = dot.wrapping(acc32, a, b), saturated = dot.saturating(acc32, a, b);
        if (acc.edge == EdgeClass::below_signed_maximum) {
          if (saturated == 0x7FFFFFFFu && wrapped != saturated) ++up;
          if (saturated == wrapped && static_cast<int32_t>(saturated) > INT32_MAX - 0x10000) ++inside_near_top;
        }
        if (acc.edge == EdgeClass::above_signed_minimum) {
          if (saturated == 0x80000000u && wrapped != saturated) ++down;
          if (saturated == wrapped && static_cast<int32_t>(saturated) < INT32_MIN + 0x10000) ++inside_near_bottom;
        }
      }
    }
    std::printf("%s: %d saturated upwards, %d downwards, %d and %d ended just inside\n", dot.name, up, down,
                inside_near_top, inside_near_bottom);
    EXPECT_GT(up, 0) << dot.name;
    EXPECT_GT(down, 0) << dot.name;
    EXPECT_GT(inside_near_top, 0) << dot.name;
    EXPECT_GT(inside_near_bottom, 0) << dot.name;
  }
  int wrapped_64 = 0;
  for (uint64_t test = 1; test <= kTests; ++test) {
    const EdgeLane acc = edge_or_random_lane(0, test, 0, OperandRole::accumulator, LaneBits::bits64);
    if (acc.edge != EdgeClass::below_zero) continue;
    const uint64_t a = edge_or_random_lane(0, test, 0, OperandRole::a, LaneBits::bits52).value;
    const uint64_t b = edge_or_random_lane(0, test, 0, OperandRole::b, LaneBits::bits52).value;
    wrapped_64 += vpmadd52luq_lane(acc.value, a, b) < acc.value;
  }
  EXPECT_GT(wrapped_64, 0);
}

}  // namespace
}  // namespace tarvelo
