// Edge operands: one lane from its place, through the mixing function.
//
// Each test has a key per operand role and lane size, mixed from its place;
// two bits of it per lane decide whether the lane is an edge (both 0: a
// quarter). An edge lane's own mixed key h picks its edge from a table of
// the lane size's edges (bits 54..63) and gives a 52-bit lane's bits 52..63
// (bits 0..11). The table's values come from edge_value, whose mixed bits
// are read so:
//   40..47  the bit position k (multiply-shift)
//   48..55  the second position j of a run of ones, or the distance d's bits
//   56..58  how far d's byte is shifted down, so that small distances
//           (0, 1, 2, ...) come often and every one below 256 can
#include "checks/random/edge_operands.h"

#include <bit>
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

// The edge lanes among the 32 from `first` (a multiple of 32) of the test
// whose key is `key`: bit 2i set where lane first + i is one, its two bits
// of the key both 0 (a quarter); lanes beyond the 32 a key holds take the
// bits of a key mixed once more per 32 lanes.
uint64_t edge_lanes_of(uint64_t key, uint32_t first) {
  const uint64_t bits = first == 0 ? key : mix64(key ^ (uint64_t{first / 32} * kLaneFactor));
  return ~(bits | bits >> 1) & 0x5555555555555555u;
}

bool lane_is_edge(uint64_t key, uint32_t lane) {
  return ((edge_lanes_of(key, lane / 32 * 32) >> (2 * (lane % 32))) & 1u) != 0;
}

// The lane's own mixed bits: its edge class and value, or its random value.
uint64_t lane_bits_of_key(uint64_t key, uint32_t lane) { return mix64(key + (uint64_t{lane} + 1) * kLaneFactor); }

// The edges of one lane size and role kind, worked out when the tool is
// built: entry i is of class 1 + i mod (the role's classes), so that the
// classes take equal shares, with its bit position k = (i / classes) mod n
// (every position of every positional class occurs) and the other
// parameters from mixed bits. An edge lane is one entry, chosen by ten bits
// of its own mixed key: a load instead of working the value out.
inline constexpr uint32_t kEdgeTableBits = 10;
inline constexpr uint32_t kEdgeTableSize = 1u << kEdgeTableBits;

struct EdgeTable {
  uint64_t value[kEdgeTableSize];
  EdgeClass edge[kEdgeTableSize];
};

constexpr EdgeTable make_edge_table(int n, uint32_t classes) {
  EdgeTable table{};
  for (uint32_t i = 0; i < kEdgeTableSize; ++i) {
    const EdgeClass edge = static_cast<EdgeClass>(1 + i % classes);
    const uint32_t k = (i / classes) % static_cast<uint32_t>(n);
    // The byte at bits 40..47 that edge_value reads k from: the smallest
    // b with b * n / 256 >= k (n < 256, so below k + 1).
    const uint64_t position_byte = (uint64_t{k} * 256 + static_cast<uint32_t>(n) - 1) / static_cast<uint32_t>(n);
    const uint64_t h = (mix64(uint64_t{i} * kGolden + static_cast<uint64_t>(n) * kLaneFactor + classes) &
                        ~(uint64_t{0xFF} << 40)) | position_byte << 40;
    table.value[i] = edge_value(edge, h, n);
    table.edge[i] = edge;
  }
  return table;
}

// By lane size (8, 16, 32, 52, 64 bits) and role: operands or accumulators.
constexpr int size_index(LaneBits bits) {
  switch (bits) {
    case LaneBits::bits8: return 0;
    case LaneBits::bits16: return 1;
    case LaneBits::bits32: return 2;
    case LaneBits::bits52: return 3;
    case LaneBits::bits64: return 4;
  }
  return 0;
}
constexpr int kSizes = 5;
struct EdgeTables {
  EdgeTable of[2][kSizes];
};
constexpr EdgeTables make_edge_tables() {
  EdgeTables tables{};
  constexpr int kBits[kSizes] = {8, 16, 32, 52, 64};
  for (int size = 0; size < kSizes; ++size) {
    tables.of[0][size] = make_edge_table(kBits[size], kOperandEdgeClasses);
    tables.of[1][size] = make_edge_table(kBits[size], kAccumulatorEdgeClasses);
  }
  return tables;
}
constexpr EdgeTables kEdgeTables = make_edge_tables();

EdgeLane edge_lane(uint64_t h, OperandRole role, LaneBits bits) {
  const EdgeTable& table = kEdgeTables.of[role == OperandRole::accumulator ? 1 : 0][size_index(bits)];
  const uint32_t entry = static_cast<uint32_t>(h >> (64 - kEdgeTableBits));
  EdgeLane result{table.value[entry], table.edge[entry]};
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
  place_edge_lanes_of_tests(period, test, 1, role, bits, lanes, operand, 0);
}

namespace {

// A batch's edge lanes, of kBytes bytes each (the copies are of a size
// known when compiled: plain moves, no call), in two passes: first the list
// of every (test, lane) that is an edge, four lanes at a time from a table
// of the four lanes' decisions, without a branch on the keys; then each
// edge of the list, whose rounds of mixing overlap one another in a loop
// whose length is known before it starts. (A loop over one test's edge
// lanes, a different number each test, mispredicts its end every test.)
constexpr size_t kBatch = 64;
constexpr uint32_t kMaxLanes = 64;  // 512 bits of bytes
constexpr uint32_t kLaneIndexBits = 6;
static_assert(kMaxLanes == 1u << kLaneIndexBits, "an entry holds a lane number in its low bits");

// For the eight bits of four lanes' decisions (bit 2i: lane i is an edge),
// the offsets of the edge lanes among the four, lowest first, as four
// 16-bit numbers, and how many there are.
struct FourLanes {
  uint64_t offsets[256];
  uint8_t edges[256];
};
constexpr FourLanes make_four_lanes() {
  FourLanes table{};
  for (uint32_t bits = 0; bits < 256; ++bits) {
    uint32_t count = 0;
    for (uint32_t i = 0; i < 4; ++i) {
      if ((bits >> (2 * i) & 1) == 0) continue;
      table.offsets[bits] |= uint64_t{i} << (16 * count);
      ++count;
    }
    table.edges[bits] = static_cast<uint8_t>(count);
  }
  return table;
}
constexpr FourLanes kFourLanes = make_four_lanes();
constexpr uint64_t kFourCopies = 0x0001000100010001u;

template <size_t kBytes>
void place_lanes_of_tests(const uint64_t* keys, size_t tests, OperandRole role, LaneBits bits, uint32_t lanes,
                          unsigned char* operands, size_t stride) {
  uint16_t edges[kBatch * kMaxLanes + 4];  // room for a last four written whole
  size_t count = 0;
  for (size_t t = 0; t < tests; ++t) {
    for (uint32_t first = 0; first < lanes; first += 32) {
      uint64_t decisions = edge_lanes_of(keys[t], first);
      if (lanes - first < 32) decisions &= (uint64_t{1} << (2 * (lanes - first))) - 1;
      for (uint32_t four = 0; four < 32 && first + four < lanes; four += 4) {
        const uint32_t byte = static_cast<uint32_t>(decisions >> (2 * four)) & 0xFFu;
        const uint64_t base = (t << kLaneIndexBits | (first + four)) * kFourCopies;
        const uint64_t entries = base + kFourLanes.offsets[byte];
        std::memcpy(&edges[count], &entries, sizeof entries);
        count += kFourLanes.edges[byte];
      }
    }
  }
  for (size_t e = 0; e < count; ++e) {
    const size_t t = edges[e] >> kLaneIndexBits;
    const uint32_t lane = edges[e] & (kMaxLanes - 1);
    const uint64_t value = edge_lane(lane_bits_of_key(keys[t], lane), role, bits).value;
    std::memcpy(operands + t * stride + lane * kBytes, &value, kBytes);  // the low bytes: x86 is little-endian
  }
}

}  // namespace

void place_edge_lanes_of_tests(uint64_t period, uint64_t first_test, size_t tests, OperandRole role, LaneBits bits,
                               uint32_t lanes, void* operands, size_t stride) {
  // The keys first, each independent of the others, so that their rounds
  // of mixing overlap instead of waiting on one test's lanes at a time.
  unsigned char* place = static_cast<unsigned char*>(operands);
  for (size_t done = 0; done < tests; done += kBatch) {
    const size_t batch = tests - done < kBatch ? tests - done : kBatch;
    uint64_t keys[kBatch];
    for (size_t t = 0; t < batch; ++t) keys[t] = test_key(period, first_test + done + t, role, bits);
    unsigned char* batch_place = place + done * stride;
    switch (bits) {
      case LaneBits::bits8: place_lanes_of_tests<1>(keys, batch, role, bits, lanes, batch_place, stride); break;
      case LaneBits::bits16: place_lanes_of_tests<2>(keys, batch, role, bits, lanes, batch_place, stride); break;
      case LaneBits::bits32: place_lanes_of_tests<4>(keys, batch, role, bits, lanes, batch_place, stride); break;
      case LaneBits::bits52:
      case LaneBits::bits64: place_lanes_of_tests<8>(keys, batch, role, bits, lanes, batch_place, stride); break;
    }
  }
}

}  // namespace tarvelo
