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
#include <vector>

#include "checks/catalogue/cpu_features.h"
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
    case EdgeClass::power_minus_one:  // 2^0 - 1 = 0 too
      return (v & (v + 1)) == 0;
    case EdgeClass::power_plus_one:  // 2^0 + 1 = 2 too
      return v >= 2 && power_of_two(v - 1);
    case EdgeClass::high_ones:  // from the lowest set bit up, all set
      return v != 0 && ((v | (v - 1)) & mask) == mask;
    case EdgeClass::walking_zero:
      return std::popcount(v) == n - 1;
    case EdgeClass::ones_run: {  // one run: shifted down to bit 0, of the form 2^m - 1; or empty
      if (v == 0) return true;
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

// The lanes of a test's operand, one by one, as edge_lanes_of_tests gives
// them for the whole run of tests.
std::vector<EdgeLane> lanes_of(uint64_t period, int width, uint64_t first, size_t tests, OperandRole role,
                               LaneBits bits) {
  const int lane_width = bits == LaneBits::bits52 ? 64 : bits_of(bits);
  std::vector<EdgeLane> lanes(tests * static_cast<size_t>(width / lane_width));
  edge_lanes_of_tests(period, width, first, tests, role, bits, lanes.data());
  return lanes;
}

// The same arguments give the same lanes, on every build: a digest of many
// lanes of every role, size and width against the figure this file was
// written with; and a lane alone is the lane of the run.
TEST(EdgeOperands, SameLanesOnEveryBuild) {
  uint64_t digest = 0;
  for (uint64_t period : {0u, 1u, 1000u}) {
    for (int width : {64, 512}) {
      for (OperandRole role : kAllRoles) {
        for (LaneBits bits : kAllSizes) {
          const std::vector<EdgeLane> lanes = lanes_of(period, width, 1, 2000, role, bits);
          const size_t per_test = lanes.size() / 2000;
          for (size_t i = 0; i < lanes.size(); ++i) {
            digest = mix64(digest ^ lanes[i].value) + static_cast<uint64_t>(lanes[i].edge);
            if (i % 97 != 0) continue;
            const EdgeLane alone = edge_or_random_lane(period, width, 1 + i / per_test,
                                                       static_cast<uint32_t>(i % per_test), role, bits);
            ASSERT_EQ(alone.value, lanes[i].value) << where(role, bits) << ", lane " << i << " at width " << width;
            ASSERT_EQ(alone.edge, lanes[i].edge) << where(role, bits) << ", lane " << i << " at width " << width;
          }
        }
      }
    }
  }
  EXPECT_EQ(digest, 0x16D140FBA62EB677u) << "the digest is 0x" << std::hex << digest;
}

// Each way of writing operands, for runs of tests that start anywhere
// (inside a chunk of eight words, across the groups' new seeds, at test 0),
// of any length, and blocks that go on from the one before or jump: every
// word is the lanes of its place, and nothing beyond the run is written.
class OperandFills : public testing::TestWithParam<OperandFill> {};

TEST_P(OperandFills, WriteTheLanesOfTheirPlace) {
  const CpuFeatures features = detect_cpu_features();
  if (GetParam() == OperandFill::avx2 && !features.avx2) GTEST_SKIP() << "this processor has no AVX2";
  if (GetParam() == OperandFill::avx512 && !features.avx512f) GTEST_SKIP() << "this processor has no AVX-512F";
  struct Run {
    uint64_t first;
    size_t tests;
  };
  const Run runs[] = {{1, 1}, {1, 256}, {2, 3}, {3, 70}, {0, 5}, {1000, 33}, {1021, 9}, {(uint64_t{1} << 33) + 5, 40}};
  for (int width : {64, 128, 256, 512}) {
    for (LaneBits bits : kAllSizes) {
      for (OperandRole role : kAllRoles) {
        for (uint64_t period : {uint64_t{0}, uint64_t{7}}) {
          OperandStreams streams;  // one for every run, as a block keeps its own
          for (const Run& run : runs) {
            // Then the run that goes on from this one, which keeps stepping.
            for (uint64_t first : {run.first, run.first + run.tests}) {
              const size_t words = run.tests * static_cast<size_t>(width) / 64;
              std::vector<uint64_t> out(words + 1, 0x5A5A5A5A5A5A5A5Au);
              fill_wide_operands_with(GetParam(), streams, period, width, first, run.tests, role, bits, out.data());
              ASSERT_EQ(out[words], 0x5A5A5A5A5A5A5A5Au) << "beyond the run";
              const std::vector<EdgeLane> lanes = lanes_of(period, width, first, run.tests, role, bits);
              std::vector<uint64_t> expected(words);
              pack_lanes(lanes.data(), words, bits, expected.data());
              for (size_t w = 0; w < words; ++w) {
                ASSERT_EQ(out[w], expected[w]) << where(role, bits) << ", width " << width << ", period " << period
                                            << ", tests from " << first << ": word " << w;
              }
            }
          }
        }
      }
    }
  }
}

std::string fill_name(const testing::TestParamInfo<OperandFill>& info) {
  const char* names[] = {"portable", "avx2", "avx512"};
  return names[static_cast<int>(info.param)];
}

INSTANTIATE_TEST_SUITE_P(EveryFill, OperandFills,
                         testing::Values(OperandFill::portable, OperandFill::avx2, OperandFill::avx512), fill_name);

// Each part of the place changes the lane: almost every lane differs when
// one of them does (random lanes always could, edge lanes may repeat).
TEST(EdgeOperands, EveryPartOfThePlaceCounts) {
  struct Change {
    const char* what;
    uint64_t period, test;
    uint32_t lane;
    OperandRole role;
    LaneBits bits;
    int width;
  };
  const Change changes[] = {
      {"the period", 1, 0, 0, OperandRole::a, LaneBits::bits64, 1024},
      {"the test", 0, 1, 0, OperandRole::a, LaneBits::bits64, 1024},
      {"the lane", 0, 0, 1, OperandRole::a, LaneBits::bits64, 1024},
      {"the role", 0, 0, 0, OperandRole::b, LaneBits::bits64, 1024},
      {"the lane size", 0, 0, 0, OperandRole::a, LaneBits::bits52, 1024},
      {"the width", 0, 0, 0, OperandRole::a, LaneBits::bits64, 512},
  };
  constexpr int kSamples = 20000;
  for (const Change& c : changes) {
    int differ = 0;
    for (uint64_t i = 1; i <= kSamples; ++i) {
      const EdgeLane base =
          edge_or_random_lane(i, 1024, 3 * i, static_cast<uint32_t>(i % 8), OperandRole::a, LaneBits::bits64);
      const EdgeLane other = edge_or_random_lane(i + c.period, c.width, 3 * i + c.test,
                                                 static_cast<uint32_t>(i % 8) + c.lane, c.role, c.bits);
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
      // kTests tests of kLanes lanes each: at 512 bits, as many tests as
      // make up as many lanes.
      const size_t per_test = static_cast<size_t>(512 / (bits == LaneBits::bits52 ? 64 : n));
      const std::vector<EdgeLane> lanes = lanes_of(5, 512, 1, kTests * kLanes / per_test, role, bits);
      for (const EdgeLane& l : lanes) {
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
      const double share = static_cast<double>(edges) / kLanesSampled;
      EXPECT_NEAR(share, 0.25, 0.01) << where(role, bits);
      // Sixteen equal slots: an accumulator's 16 classes take one each, an
      // operand's 13 too, and the three walked through the lane a second.
      const int classes = role == OperandRole::accumulator ? kAccumulatorEdgeClasses : kOperandEdgeClasses;
      for (int c = 1; c < kEdgeClassCount; ++c) {
        if (c > classes) {
          EXPECT_EQ(per_class[c], 0u) << where(role, bits) << " takes accumulator class " << c;
          continue;
        }
        const auto edge = static_cast<EdgeClass>(c);
        const bool two_slots = role != OperandRole::accumulator &&
                               (edge == EdgeClass::walking_one || edge == EdgeClass::walking_zero ||
                                edge == EdgeClass::ones_run);
        const double expected = static_cast<double>(edges) * (two_slots ? 2 : 1) / 16;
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
    const size_t per_test = static_cast<size_t>(512 / (bits == LaneBits::bits52 ? 64 : bits_of(bits)));
    const size_t tests = kTests * kLanes / per_test;
    const std::vector<EdgeLane> lanes_a = lanes_of(2, 512, 1, tests, OperandRole::a, bits);
    const std::vector<EdgeLane> lanes_b = lanes_of(2, 512, 1, tests, OperandRole::b, bits);
    for (size_t i = 0; i < lanes_a.size(); ++i) {
      const EdgeClass a = lanes_a[i].edge;
      const EdgeClass b = lanes_b[i].edge;
      if (a == EdgeClass::random || b == EdgeClass::random) continue;
      ++both;
      pair_seen[static_cast<int>(a)][static_cast<int>(b)] = true;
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
    // 128-bit operands: four accumulator lanes, and their factors.
    const std::vector<EdgeLane> accumulators = lanes_of(0, 128, 1, kTests, OperandRole::accumulator, LaneBits::bits32);
    const std::vector<EdgeLane> lanes_a = lanes_of(0, 128, 1, kTests, OperandRole::a, dot.factor_bits);
    const std::vector<EdgeLane> lanes_b = lanes_of(0, 128, 1, kTests, OperandRole::b, dot.factor_bits);
    for (size_t test = 0; test < kTests; ++test) {
      for (size_t lane = 0; lane < 4; ++lane) {
        const EdgeLane acc = accumulators[test * 4 + lane];
        uint32_t a = 0, b = 0;
        for (uint32_t f = 0; f < factors; ++f) {
          const uint32_t shift = f * static_cast<uint32_t>(bits_of(dot.factor_bits));
          const size_t factor = (test * 4 + lane) * factors + f;
          a |= static_cast<uint32_t>(lanes_a[factor].value) << shift;
          b |= static_cast<uint32_t>(lanes_b[factor].value) << shift;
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
  const std::vector<EdgeLane> accumulators = lanes_of(0, 64, 1, kTests, OperandRole::accumulator, LaneBits::bits64);
  const std::vector<EdgeLane> lanes_a = lanes_of(0, 64, 1, kTests, OperandRole::a, LaneBits::bits52);
  const std::vector<EdgeLane> lanes_b = lanes_of(0, 64, 1, kTests, OperandRole::b, LaneBits::bits52);
  for (size_t test = 0; test < kTests; ++test) {
    const EdgeLane acc = accumulators[test];
    if (acc.edge != EdgeClass::below_zero) continue;
    const uint64_t a = lanes_a[test].value;
    const uint64_t b = lanes_b[test].value;
    wrapped_64 += vpmadd52luq_lane(acc.value, a, b) < acc.value;
  }
  EXPECT_GT(wrapped_64, 0);
}

}  // namespace
}  // namespace tarvelo
