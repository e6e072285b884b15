// A count that can go beyond 64 bits: the tests a run plans, which are up to
// (2^32 - 1) tests times (2^32 - 1) runs, for each width and each CPU.
// Without a compiler's 128-bit integers, which 32-bit x86 builds lack.
#pragma once

#include <cstdint>
#include <string>

namespace tarvelo {

struct WideCount {
  uint64_t high = 0;
  uint64_t low = 0;

  WideCount() = default;
  WideCount(uint64_t value) : low(value) {}  // NOLINT: a count is a count

  // The exact product of two 64-bit numbers.
  static WideCount product(uint64_t a, uint64_t b) {
    const uint64_t a0 = a & 0xFFFFFFFFu, a1 = a >> 32, b0 = b & 0xFFFFFFFFu, b1 = b >> 32;
    const uint64_t p00 = a0 * b0, p01 = a0 * b1, p10 = a1 * b0, p11 = a1 * b1;
    const uint64_t middle = (p00 >> 32) + (p01 & 0xFFFFFFFFu) + (p10 & 0xFFFFFFFFu);
    WideCount result;
    result.low = (middle << 32) | (p00 & 0xFFFFFFFFu);
    result.high = p11 + (p01 >> 32) + (p10 >> 32) + (middle >> 32);
    return result;
  }

  WideCount& operator+=(const WideCount& other) {
    low += other.low;
    high += other.high + (low < other.low ? 1 : 0);
    return *this;
  }

  // Times a factor that keeps the result within 128 bits (a number of CPUs).
  WideCount times(uint64_t factor) const {
    WideCount result = product(low, factor);
    result.high += high * factor;
    return result;
  }

  bool fits_64_bits() const { return high == 0; }
  double to_double() const { return static_cast<double>(high) * 18446744073709551616.0 + static_cast<double>(low); }

  // In decimal, exactly.
  std::string decimal() const {
    uint32_t limbs[4] = {static_cast<uint32_t>(high >> 32), static_cast<uint32_t>(high),
                         static_cast<uint32_t>(low >> 32), static_cast<uint32_t>(low)};
    std::string digits;
    do {
      uint64_t remainder = 0;
      bool zero = true;
      for (uint32_t& limb : limbs) {
        uint64_t part = (remainder << 32) | limb;
        limb = static_cast<uint32_t>(part / 10);
        remainder = part % 10;
        zero = zero && limb == 0;
      }
      digits.insert(digits.begin(), static_cast<char>('0' + remainder));
      if (zero) break;
    } while (true);
    return digits;
  }
};

}  // namespace tarvelo
