// Jump tables for computing the draws of a test independently of each other.
#pragma once

#include <array>

#include "checks/catalogue/checks.h"

namespace tarvelo {

// kTestDrawJumps[j] maps the state before a test to the state after its
// draw j + 1 (j = 0..15); the last entry is the state the next test starts
// from. With increment 1: with_increment makes them a period's.
inline constexpr std::array<LcgJump, kDrawsPerTest> kTestDrawJumps = [] {
  std::array<LcgJump, kDrawsPerTest> jumps{};
  for (int j = 0; j < kDrawsPerTest; ++j) jumps[j] = lcg_jump(j + 1, 1);
  return jumps;
}();

// The same jumps for a generator of `increment`.
inline std::array<LcgJump, kDrawsPerTest> test_draw_jumps(uint32_t increment) {
  std::array<LcgJump, kDrawsPerTest> jumps{};
  for (int j = 0; j < kDrawsPerTest; ++j) jumps[j] = with_increment(kTestDrawJumps[j], increment);
  return jumps;
}

}  // namespace tarvelo
