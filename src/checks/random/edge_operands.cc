// Edge operands: two streams of words per (period, width, lane size, role),
// and the lanes chosen from them.
//
// An edge lane's value, whose bits the edge replaces, chooses its edge from
// a table of the lane size's edges by its low ten bits (eight for a byte),
// so the choice is independent of the decision, which the other stream's
// bits made. The table's values come from edge_value, whose mixed bits
// are read so:
//   40..47  the bit position k (multiply-shift)
//   48..55  the second position j of a run of ones, or the distance d's bits
//   56..58  how far d's byte is shifted down, so that small distances
//           (0, 1, 2, ...) come often and every one below 256 can
#include "checks/random/edge_operands.h"

#include <algorithm>
#include <cstring>

#include "checks/catalogue/cpu_features.h"
#include "checks/random/operand_streams.h"

namespace tarvelo {
namespace {

static_assert(kEdgeLaneShareNumerator == 1 && kEdgeLaneShareDenominator == 4,
              "the edge decision takes two bits of the decision stream: a quarter");

constexpr uint64_t kGolden = 0x9E3779B97F4A7C15u;  // splitmix64's increment
constexpr uint64_t kPeriodFactor = 0xD1B54A32D192ED03u;
constexpr uint64_t kLaneFactor = 0xAEF17502108EF2D9u;

constexpr uint64_t low_bits_mask(int n) { return n == 64 ? ~uint64_t{0} : (uint64_t{1} << n) - 1; }

constexpr uint64_t kLow52 = (uint64_t{1} << 52) - 1;

// The bits of the lanes that a lane size takes in a word: 52-bit lanes
// fill a word.
constexpr int lane_width(LaneBits bits) { return bits == LaneBits::bits52 ? 64 : static_cast<int>(bits); }
// The bits an edge is in: the low 52 of a 52-bit lane.
constexpr int edge_bits(LaneBits bits) { return bits == LaneBits::bits52 ? 52 : static_cast<int>(bits); }

// Which class each of the 16 values of an edge lane's low four bits gives.
// An operand has 13 classes: the three with a position walked through the
// lane (walking_one, walking_zero, ones_run) take a second slot each. An
// accumulator has 16.
constexpr EdgeClass kOperandSlots[kEdgeSlots] = {
    EdgeClass::zero,           EdgeClass::one,           EdgeClass::all_ones,       EdgeClass::signed_minimum,
    EdgeClass::signed_maximum, EdgeClass::walking_one,   EdgeClass::power_minus_one, EdgeClass::power_plus_one,
    EdgeClass::high_ones,      EdgeClass::walking_zero,  EdgeClass::ones_run,       EdgeClass::alternating_01,
    EdgeClass::alternating_10, EdgeClass::walking_one,   EdgeClass::walking_zero,   EdgeClass::ones_run,
};
constexpr EdgeClass kAccumulatorSlots[kEdgeSlots] = {
    EdgeClass::zero,           EdgeClass::one,           EdgeClass::all_ones,       EdgeClass::signed_minimum,
    EdgeClass::signed_maximum, EdgeClass::walking_one,   EdgeClass::power_minus_one, EdgeClass::power_plus_one,
    EdgeClass::high_ones,      EdgeClass::walking_zero,  EdgeClass::ones_run,       EdgeClass::alternating_01,
    EdgeClass::alternating_10, EdgeClass::below_signed_maximum, EdgeClass::above_signed_minimum, EdgeClass::below_zero,
};

// An edge of an n-bit lane as (((p << k) + q) ^ r) & (mask >> s), from its
// position k and, for a run (s_mask not 0), the run's other end s, else 0;
// the accumulator's distance d is then taken off (added, above the signed
// minimum).
struct EdgeForm {
  uint64_t p = 0, q = 0, r = 0, s_mask = 0;
};

constexpr EdgeForm edge_form(EdgeClass edge, int n) {
  const uint64_t mask = low_bits_mask(n);
  const uint64_t top = uint64_t{1} << (n - 1);
  switch (edge) {
    case EdgeClass::random:
    case EdgeClass::zero: return {};
    case EdgeClass::one: return {0, 1, 0, 0};
    case EdgeClass::all_ones: return {0, 0, mask, 0};
    case EdgeClass::signed_minimum: return {0, 0, top, 0};
    case EdgeClass::signed_maximum: return {0, 0, top - 1, 0};
    case EdgeClass::walking_one: return {1, 0, 0, 0};
    case EdgeClass::power_minus_one: return {1, mask, 0, 0};
    case EdgeClass::power_plus_one: return {1, 1, 0, 0};
    case EdgeClass::high_ones: return {mask, 0, 0, 0};
    case EdgeClass::walking_zero: return {1, 0, mask, 0};
    case EdgeClass::ones_run: return {mask, 0, 0, static_cast<uint64_t>(n == 52 ? 63 : n - 1)};
    case EdgeClass::alternating_01: return {0, 0, 0x5555555555555555u & mask, 0};
    case EdgeClass::alternating_10: return {0, 0, 0xAAAAAAAAAAAAAAAAu & mask, 0};
    case EdgeClass::below_signed_maximum: return {0, top - 1, 0, 0};
    case EdgeClass::above_signed_minimum: return {0, top, 0, 0};
    case EdgeClass::below_zero: return {0, mask, 0, 0};
  }
  return {};
}

constexpr const EdgeClass* slots_of(OperandRole role) {
  return role == OperandRole::accumulator ? kAccumulatorSlots : kOperandSlots;
}

// A bit position from six bits, in [0, n): for 52, 52..63 fold onto 0..11.
constexpr int position(uint64_t six_bits, int n) {
  const int k = static_cast<int>(six_bits & static_cast<uint64_t>(n == 52 ? 63 : n - 1));
  return k >= n ? k - n : k;
}

// The edge of an edge lane whose value the stream gave as `value`: its low
// four bits the slot, bits 4..9 the position k, bits 10..15 the run's other
// end s (bits 5..7 for a byte, which has no more) and, for an accumulator,
// bits 16..23 the distance d, shifted down by bits 24..26 so that small
// distances (0, 1, 2, ...) come often and every one below 256 can.
constexpr EdgeLane edge_of_value(uint64_t value, OperandRole role, LaneBits bits) {
  const int n = edge_bits(bits);
  const EdgeClass edge = slots_of(role)[value & (kEdgeSlots - 1)];
  const EdgeForm form = edge_form(edge, n);
  const int k = position(value >> 4, n);
  const int s = form.s_mask != 0 ? position(n == 8 ? value >> 5 : value >> 10, n) : 0;
  const uint64_t mask = low_bits_mask(n);
  uint64_t v = (((form.p << k) + form.q) ^ form.r) & (mask >> s);
  const uint64_t d = ((value >> 16) & 0xFFu) >> ((value >> 24) & 7u);
  if (edge == EdgeClass::below_signed_maximum || edge == EdgeClass::below_zero) v -= d;
  if (edge == EdgeClass::above_signed_minimum) v += d;
  v &= mask;
  if (bits == LaneBits::bits52) v |= value & ~kLow52;  // bits 52..63 stay random
  return {v, edge};
}

// The forms' constants by slot, for the vector code.
template <typename Word>
struct SlotTable {
  Word p[kEdgeSlots], q[kEdgeSlots], r[kEdgeSlots], s_mask[kEdgeSlots];
};
template <typename Word>
constexpr SlotTable<Word> make_slot_table(int n) {
  SlotTable<Word> table{};
  for (int i = 0; i < kEdgeSlots; ++i) {
    const EdgeForm form = edge_form(kOperandSlots[i], n);
    table.p[i] = static_cast<Word>(form.p);
    table.q[i] = static_cast<Word>(form.q);
    table.r[i] = static_cast<Word>(form.r);
    table.s_mask[i] = static_cast<Word>(form.s_mask);
  }
  return table;
}
constexpr SlotTable<uint32_t> kSlots32 = make_slot_table<uint32_t>(32);
constexpr SlotTable<uint64_t> kSlots64 = make_slot_table<uint64_t>(64);

// One lane: `value` as the value stream gives it, `decision` its bits in
// the decision stream, both in the low `lane_width(bits)` bits.
constexpr EdgeLane choose_lane(uint64_t value, uint64_t decision, OperandRole role, LaneBits bits) {
  if ((decision >> (lane_width(bits) - 2)) != 0) return {value, EdgeClass::random};
  return edge_of_value(value, role, bits);
}

// A word's lanes, each chosen.
uint64_t choose_word(uint64_t value, uint64_t decision, OperandRole role, LaneBits bits) {
  const int n = lane_width(bits);
  if (n == 64) return choose_lane(value, decision, role, bits).value;
  const uint64_t mask = low_bits_mask(n);
  uint64_t word = 0;
  for (int shift = 0; shift < 64; shift += n) {
    word |= choose_lane(value >> shift & mask, decision >> shift & mask, role, bits).value << shift;
  }
  return word;
}

}  // namespace

EdgeSlotConstants<uint32_t> edge_slots32() { return {kSlots32.p, kSlots32.q, kSlots32.r, kSlots32.s_mask}; }
EdgeSlotConstants<uint64_t> edge_slots64() { return {kSlots64.p, kSlots64.q, kSlots64.r, kSlots64.s_mask}; }

namespace {

// The eight generators of a stream, each once: word i from generator i.
void step_portable(uint64_t s0[8], uint64_t s1[8], uint64_t out[8]) {
  for (int i = 0; i < 8; ++i) out[i] = xorshift128plus(s0[i], s1[i]);
}

}  // namespace

void write_chunks_portable(OperandStreams& streams, size_t chunks, uint64_t* out) {
  for (size_t c = 0; c < chunks; ++c) {
    uint64_t value[8], decision[8];
    step_portable(streams.value_s0, streams.value_s1, value);
    step_portable(streams.decision_s0, streams.decision_s1, decision);
    for (int i = 0; i < 8; ++i) {
      const uint64_t word = choose_word(value[i], decision[i], streams.role, streams.bits);
      std::memcpy(out + 8 * c + i, &word, sizeof word);
    }
  }
}

namespace {

constexpr uint64_t kSecondHalf = 0x5851F42D4C957F2Du;

// The place's key, from which each group's seeds follow.
uint64_t place_key(uint64_t period, int width, OperandRole role, LaneBits bits) {
  const uint64_t tag = static_cast<uint64_t>(width) | uint64_t{static_cast<uint8_t>(bits)} << 10 |
                       uint64_t{static_cast<uint8_t>(role)} << 17;
  return mix64(period * kPeriodFactor + tag * kLaneFactor);
}

// The base of a group's seeds.
uint64_t group_base(uint64_t key, uint64_t group) { return mix64(key + group * kGolden); }

// The seed of generator `i` of the group whose base is `base` (0..7 the
// value stream's, 8..15 the decision stream's).
void seed_generator(uint64_t base, uint64_t i, uint64_t& s0, uint64_t& s1) {
  const uint64_t x = base + (i + 1) * kLaneFactor;
  s0 = mix64(x);
  s1 = mix64(x ^ kSecondHalf);
  if ((s0 | s1) == 0) s1 = 1;  // the one state xorshift128+ never leaves
}

// The streams standing at word `word`, a multiple of 8: as they were left
// if they stand there, else from the group's seed, stepped.
void stand_at(OperandStreams& streams, uint64_t period, int width, OperandRole role, LaneBits bits, uint64_t word) {
  if (streams.valid && streams.period == period && streams.width == width && streams.role == role &&
      streams.bits == bits && streams.next_word == word) {
    return;
  }
  streams.valid = true;
  streams.period = period;
  streams.width = width;
  streams.role = role;
  streams.bits = bits;
  const uint64_t group = word / kGroupWords;
  const uint64_t base = group_base(place_key(period, width, role, bits), group);
  for (uint64_t i = 0; i < 8; ++i) {
    seed_generator(base, i, streams.value_s0[i], streams.value_s1[i]);
    seed_generator(base, 8 + i, streams.decision_s0[i], streams.decision_s1[i]);
  }
  uint64_t discard[8];
  for (uint64_t w = group * kGroupWords; w < word; w += 8) {
    step_portable(streams.value_s0, streams.value_s1, discard);
    step_portable(streams.decision_s0, streams.decision_s1, discard);
  }
  streams.next_word = word;
}

// After the chunk that ends at `end`: at a group's end the next chunk has
// new seeds.
void moved_to(OperandStreams& streams, uint64_t end) {
  streams.next_word = end;
  if (end % kGroupWords == 0) streams.valid = false;
}

// The first word of test `test`'s operand, modulo 2^64 as a place (for
// test 0 too).
uint64_t first_word_of(uint64_t test, int width) { return (test - 1) * (static_cast<uint64_t>(width) / 64); }

using ChunkWriter = void (*)(OperandStreams& streams, size_t chunks, uint64_t* out);

ChunkWriter chunk_writer(OperandFill fill, OperandRole role, LaneBits bits) {
  const bool vector_lanes = (bits == LaneBits::bits32 || bits == LaneBits::bits64) && role != OperandRole::accumulator;
  if (fill == OperandFill::avx512 && vector_lanes) return write_chunks_avx512;
  if (fill == OperandFill::avx2 && vector_lanes && bits == LaneBits::bits32) return write_chunks_avx2;
  return write_chunks_portable;
}

OperandFill best_fill() {
  const CpuFeatures features = detect_cpu_features();
  if (features.avx512f) return OperandFill::avx512;
  if (features.avx2) return OperandFill::avx2;
  return OperandFill::portable;
}

}  // namespace

void fill_wide_operands_with(OperandFill fill, OperandStreams& streams, uint64_t period, int width,
                             uint64_t first_test, size_t tests, OperandRole role, LaneBits bits, void* out) {
  uint64_t word = first_word_of(first_test, width);
  size_t words = tests * (static_cast<size_t>(width) / 64);
  unsigned char* place = static_cast<unsigned char*>(out);
  const ChunkWriter write = chunk_writer(fill, role, bits);
  while (words > 0) {
    const uint64_t chunk_start = word & ~uint64_t{7};
    stand_at(streams, period, width, role, bits, chunk_start);
    const uint64_t skip = word - chunk_start;
    if (skip != 0 || words < 8) {
      // Part of a chunk: from a copy of the states, which stay before it,
      // so that a block going on from here finds them there.
      OperandStreams copy = streams;
      uint64_t chunk[8];
      write_chunks_portable(copy, 1, chunk);
      const size_t taken = static_cast<size_t>(std::min<uint64_t>(8 - skip, words));
      std::memcpy(place, chunk + skip, taken * 8);
      if (skip + taken == 8) {
        streams = copy;
        moved_to(streams, chunk_start + 8);
      }
      place += taken * 8;
      word += taken;
      words -= taken;
      continue;
    }
    // Whole chunks, up to the group's end, where the seeds change.
    const uint64_t to_group_end = kGroupWords - word % kGroupWords;
    const size_t chunks = static_cast<size_t>(std::min<uint64_t>(words, to_group_end) / 8);
    write(streams, chunks, reinterpret_cast<uint64_t*>(place));
    moved_to(streams, word + chunks * 8);
    place += chunks * 64;
    word += chunks * 8;
    words -= chunks * 8;
  }
}

void fill_wide_operands(OperandStreams& streams, uint64_t period, int width, uint64_t first_test, size_t tests,
                        OperandRole role, LaneBits bits, void* out) {
  static const OperandFill fill = best_fill();
  fill_wide_operands_with(fill, streams, period, width, first_test, tests, role, bits, out);
}

void edge_lanes_of_tests(uint64_t period, int width, uint64_t first_test, size_t tests, OperandRole role,
                         LaneBits bits, EdgeLane* lanes) {
  const int n = lane_width(bits);
  const uint64_t mask = low_bits_mask(n);
  const uint64_t first = first_word_of(first_test, width);
  const size_t words = tests * (static_cast<size_t>(width) / 64);
  OperandStreams streams;
  uint64_t value[8], decision[8];
  for (size_t i = 0; i < words; ++i) {
    const uint64_t word = first + i;
    if (i == 0 || word % 8 == 0) {
      stand_at(streams, period, width, role, bits, word & ~uint64_t{7});
      step_portable(streams.value_s0, streams.value_s1, value);
      step_portable(streams.decision_s0, streams.decision_s1, decision);
      moved_to(streams, (word & ~uint64_t{7}) + 8);
    }
    for (int shift = 0; shift < 64; shift += n) {
      *lanes++ = choose_lane(value[word % 8] >> shift & mask, decision[word % 8] >> shift & mask, role, bits);
    }
  }
}

void pack_lanes(const EdgeLane* lanes, size_t words, LaneBits bits, uint64_t* out) {
  const int n = lane_width(bits);
  for (size_t w = 0; w < words; ++w) {
    uint64_t word = 0;
    for (int shift = 0; shift < 64; shift += n) word |= (lanes++)->value << shift;
    out[w] = word;
  }
}

EdgeLane edge_or_random_lane(uint64_t period, int width, uint64_t test, uint32_t lane, OperandRole role,
                             LaneBits bits) {
  // Only the two generators that give the lane's word, stepped from the
  // group's seeds.
  const int n = lane_width(bits);
  const uint64_t word = first_word_of(test, width) + uint64_t{lane} * static_cast<uint64_t>(n) / 64;
  const uint64_t base = group_base(place_key(period, width, role, bits), word / kGroupWords);
  uint64_t v0, v1, d0, d1;
  seed_generator(base, word % 8, v0, v1);
  seed_generator(base, 8 + word % 8, d0, d1);
  uint64_t value = 0, decision = 0;
  for (uint64_t step = 0; step <= word % kGroupWords / 8; ++step) {
    value = xorshift128plus(v0, v1);
    decision = xorshift128plus(d0, d1);
  }
  const int shift = static_cast<int>(uint64_t{lane} * static_cast<uint64_t>(n) % 64);
  const uint64_t mask = low_bits_mask(n);
  return choose_lane(value >> shift & mask, decision >> shift & mask, role, bits);
}

}  // namespace tarvelo
