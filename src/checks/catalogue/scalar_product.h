// The one multiply the reference models use.
#pragma once

#include <cstdint>

namespace tarvelo {

// The low 32 bits of x * y: the same for signed and unsigned operands. One
// scalar IMUL written out in assembly, so that no optimiser can recognise a
// widening or high-half multiply in a model, vectorise its lanes or turn
// them into the vector multiply under test.
inline uint32_t scalar_product(uint32_t x, uint32_t y) {
  asm("imull %1, %0" : "+r"(x) : "rm"(y) : "cc");
  return x;
}

}  // namespace tarvelo
