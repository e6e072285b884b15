// Jump tables for computing the draws of a test independently of each other.
#pragma once

#include <array>

#include "checks/catalogue/checks.h"

namespace tarvelo {

// kTestDrawJumps[j] maps the state before a test to the state after its
// draw j + 1 (j = 0..15); the last entry is the state the next test starts from.
inline constexpr std::array<LcgJump, kDrawsPerTest> kTestDrawJumps = [] {
  std::array<LcgJump, kDrawsPerTest> jumps{};
  for (int j = 0; j < kDrawsPerTest; ++j) jumps[j] = lcg_jump(j + 1);
  return jumps;
}();

}  // namespace tarvelo
