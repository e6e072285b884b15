// Helpers shared by the tests of the checks.
#pragma once

// TARVELO_TEST_SANITIZED: a sanitizer build, whose code runs many times
// slower, so that long tests take a sample instead.
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TARVELO_TEST_SANITIZED 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define TARVELO_TEST_SANITIZED 1
#endif

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "checks/catalogue/checks.h"
#include "checks/catalogue/cpu_features.h"
#include "checks/catalogue/known_answers.h"

namespace tarvelo {

// A check as GoogleTest prints a parameter: by its name.
inline void PrintTo(CheckKind check, std::ostream* out) { *out << check_name(check); }

}  // namespace tarvelo

namespace tarvelo::testing {

inline WordQuad quad(uint16_t l0, uint16_t l1, uint16_t l2, uint16_t l3) { return {{l0, l1, l2, l3}}; }

// Lane values at and around every boundary the three products have.
inline std::vector<uint16_t> edge_values() {
  std::vector<uint16_t> values = {0x0000, 0x0001, 0x0002, 0x00FF, 0x0100, 0x7FFE, 0x7FFF,
                                  0x8000, 0x8001, 0x8002, 0xFF00, 0xFFFD, 0xFFFE, 0xFFFF};
  for (int bit = 0; bit < 16; ++bit) {
    values.push_back(static_cast<uint16_t>(1u << bit));
    values.push_back(static_cast<uint16_t>((1u << bit) - 1));
  }
  return values;
}

// Every pair of edge values, four pairs to a quad, lanes rotated so each
// pair appears in every lane position.
inline void edge_operand_pairs(std::vector<WordQuad>& a, std::vector<WordQuad>& b) {
  std::vector<uint16_t> values = edge_values();
  std::vector<std::pair<uint16_t, uint16_t>> pairs;
  for (uint16_t x : values)
    for (uint16_t y : values) pairs.emplace_back(x, y);
  for (size_t rotation = 0; rotation < 4; ++rotation) {
    for (size_t i = 0; i < pairs.size(); i += 4) {
      WordQuad qa{}, qb{};
      for (size_t lane = 0; lane < 4; ++lane) {
        const auto& p = pairs[(i + (lane + rotation) % 4) % pairs.size()];
        qa.lane[lane] = p.first;
        qb.lane[lane] = p.second;
      }
      a.push_back(qa);
      b.push_back(qb);
    }
  }
}

// Every known answer of `check` in each of a register's `positions` quad
// places: for each answer, `positions` quads from it on, A's and B's apart.
inline void known_answers_in_every_position(CheckKind check, size_t positions, std::vector<WordQuad>& a,
                                            std::vector<WordQuad>& b) {
  const CheckKnownAnswers& answers = known_answers_of(check);
  for (size_t row = 0; row < answers.count; ++row) {
    for (size_t position = 0; position < positions; ++position) {
      const QuadKnownAnswer& known = answers.rows[(row + position) % answers.count];
      a.push_back(known.a);
      b.push_back(known.b);
    }
  }
}

inline WordQuad random_quad(std::mt19937& rng) {
  std::uniform_int_distribution<int> word(0, 0xFFFF);
  return quad(static_cast<uint16_t>(word(rng)), static_cast<uint16_t>(word(rng)),
              static_cast<uint16_t>(word(rng)), static_cast<uint16_t>(word(rng)));
}

// The lane values of edge_values(), and every word whose two bytes are
// each an edge of a byte (unsigned or signed): the edges of the byte-pair
// checks.
inline std::vector<uint16_t> edge_words() {
  std::vector<uint16_t> words = edge_values();
  const uint16_t bytes[] = {0x00, 0x01, 0x02, 0x7E, 0x7F, 0x80, 0x81, 0xFE, 0xFF};
  for (uint16_t high : bytes) {
    for (uint16_t low : bytes) words.push_back(static_cast<uint16_t>(high << 8 | low));
  }
  return words;
}

// CPUID as a processor with every extension would show it.
inline CpuFeatures every_feature() {
  CpuFeatures features;
  features.sse2 = features.ssse3 = features.avx2 = features.avx512bw = features.avx512vl = true;
  features.sse41 = features.avx512f = features.avx512dq = features.avx512dq_vl = true;
  features.avx512ifma = features.avx512ifma_vl = features.avx512vnni = features.avx512vnni_vl = true;
  return features;
}

// "pmulhrsw_128": a (check, width) pair as a test's name.
inline std::string check_at_width(CheckKind check, int width) {
  return std::string(check_name(check)) + "_" + std::to_string(width);
}

// The 104-bit product of the low 52 bits of x and y, in 26-bit pieces
// (whose products and sums all fit 64 bits): its bits 0..51 or 52..103.
inline uint64_t product52_half(uint64_t x, uint64_t y, bool upper) {
  constexpr uint64_t kMask26 = (uint64_t{1} << 26) - 1, kMask52 = (uint64_t{1} << 52) - 1;
  const uint64_t x0 = x & kMask26, x1 = (x >> 26) & kMask26, y0 = y & kMask26, y1 = (y >> 26) & kMask26;
  const uint64_t p0 = x0 * y0, p1 = x0 * y1 + x1 * y0, p2 = x1 * y1;  // weights 2^0, 2^26, 2^52
  const uint64_t low = p0 + ((p1 & kMask26) << 26);                   // below 2^53
  const uint64_t high = p2 + (p1 >> 26) + (low >> 52);
  return upper ? (high & kMask52) : (low & kMask52);
}

// Each lane kind computed another way, in 64-bit arithmetic with plain C++
// operators, for comparing the models with; `c` is the accumulator of the
// accumulating kinds.
inline WordQuad wide_reference(CheckKind check, const WordQuad& a, const WordQuad& b, const WordQuad& c = {}) {
  auto word = [](uint16_t w) { return static_cast<int64_t>(static_cast<int16_t>(w)); };
  auto floor_div = [](int64_t x, int64_t d) { return (x - ((x % d) + d) % d) / d; };
  auto byte = [](uint32_t w) { return static_cast<int64_t>(static_cast<int8_t>(static_cast<uint8_t>(w))); };
  WordQuad result{};
  if (is_wide(check)) {
    // Plain C++ multiplies of 64-bit integers: exact for the dword products
    // and, modulo 2^64, for the low qword.
    uint64_t x, y, bits = 0;
    std::memcpy(&x, &a, 8);
    std::memcpy(&y, &b, 8);
    const uint64_t low_x = x & 0xFFFFFFFFu, low_y = y & 0xFFFFFFFFu;
    switch (lane_kind(check)) {
      case LaneKind::even_dword_product:
        bits = lane_shape(check).signed_factors
                   ? static_cast<uint64_t>(int64_t{static_cast<int32_t>(low_x)} * static_cast<int32_t>(low_y))
                   : low_x * low_y;
        break;
      case LaneKind::dword_low_product:
        bits = ((low_x * low_y) & 0xFFFFFFFFu) | ((x >> 32) * (y >> 32)) << 32;
        break;
      case LaneKind::qword_low_product: bits = x * y; break;
      case LaneKind::added_52bit_product_half: {
        uint64_t acc;
        std::memcpy(&acc, &c, 8);
        bits = acc + product52_half(x, y, lane_shape(check).shift == 52);
        break;
      }
      case LaneKind::added_word_products:
      case LaneKind::added_byte_products: {
        const bool words = lane_kind(check) == LaneKind::added_word_products;
        for (int lane = 0; lane < 2; ++lane) {
          uint32_t acc, xl = static_cast<uint32_t>(x >> (32 * lane)), yl = static_cast<uint32_t>(y >> (32 * lane));
          std::memcpy(&acc, reinterpret_cast<const char*>(&c) + 4 * lane, 4);
          int64_t sum = static_cast<int32_t>(acc);
          for (int at = 0; at < 32; at += words ? 16 : 8) {
            if (words) {
              sum += word(static_cast<uint16_t>(xl >> at)) * word(static_cast<uint16_t>(yl >> at));
            } else {
              sum += int64_t{(xl >> at) & 0xFF} * byte(yl >> at);
            }
          }
          if (lane_shape(check).saturates) sum = std::clamp<int64_t>(sum, INT32_MIN, INT32_MAX);
          bits |= (static_cast<uint64_t>(sum) & 0xFFFFFFFFu) << (32 * lane);
        }
        break;
      }
      default: break;
    }
    std::memcpy(&result, &bits, 8);
    return result;
  }
  for (int i = 0; i < 4; ++i) {
    const uint16_t x = a.lane[i], y = b.lane[i];
    int64_t lane = 0;
    switch (lane_kind(check)) {
      case LaneKind::product_word: {
        const LaneShape& shape = lane_shape(check);
        const int64_t product = shape.signed_factors ? word(x) * word(y) : int64_t{x} * y;
        const int64_t half = shape.rounds ? int64_t{1} << (shape.shift - 1) : 0;
        lane = floor_div(product + half, int64_t{1} << shape.shift);
        break;
      }
      case LaneKind::word_pair_sum: {
        if (i % 2 != 0) continue;  // both words of the 32-bit lane at once
        int64_t sum = word(x) * word(y) + word(a.lane[i + 1]) * word(b.lane[i + 1]);
        uint64_t bits = static_cast<uint64_t>(sum) % (uint64_t{1} << 32);
        result.lane[i] = static_cast<uint16_t>(bits % 0x10000);
        result.lane[i + 1] = static_cast<uint16_t>(bits / 0x10000);
        continue;
      }
      case LaneKind::byte_pair_saturated_sum:
        lane = std::clamp<int64_t>(int64_t{x % 0x100} * byte(y % 0x100) + int64_t{x / 0x100} * byte(y / 0x100),
                                   -0x8000, 0x7FFF);
        break;
      default: break;  // the wide kinds, above
    }
    result.lane[i] = static_cast<uint16_t>(static_cast<uint64_t>(lane) % 0x10000);
  }
  return result;
}

}  // namespace tarvelo::testing
