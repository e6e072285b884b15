// Helpers shared by the tests of the checks.
#pragma once

#include <cstdint>
#include <random>
#include <vector>

#include "checks/catalogue/checks.h"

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

inline WordQuad random_quad(std::mt19937& rng) {
  std::uniform_int_distribution<int> word(0, 0xFFFF);
  return quad(static_cast<uint16_t>(word(rng)), static_cast<uint16_t>(word(rng)),
              static_cast<uint16_t>(word(rng)), static_cast<uint16_t>(word(rng)));
}

// The products computed another way, in 64-bit arithmetic, for comparing
// the models with.
inline uint16_t wide_reference(CheckKind check, uint16_t a, uint16_t b) {
  int64_t sa = a >= 0x8000 ? int64_t{a} - 0x10000 : a;
  int64_t sb = b >= 0x8000 ? int64_t{b} - 0x10000 : b;
  switch (check) {
    case CheckKind::pmullw: return static_cast<uint16_t>((int64_t{a} * b) % 0x10000);
    case CheckKind::pmulhw: return static_cast<uint16_t>(((sa * sb) / 0x10000 - ((sa * sb) % 0x10000 < 0)) & 0xFFFF);
    case CheckKind::pmulhuw: return static_cast<uint16_t>((int64_t{a} * b) / 0x10000);
    default: break;  // the other checks: family_models_test.cc
  }
  return 0;
}

}  // namespace tarvelo::testing
