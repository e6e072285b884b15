// Routines that really fault, for the tests of the fault guard. The faulting
// instruction is in assembly so that no compiler or sanitizer
// instrumentation stands in front of it.
#pragma once

#include <cstdint>

namespace tarvelo::testing {

inline void illegal_instruction(void*) { asm volatile("ud2"); }

inline void bad_address(void*) {
  uintptr_t address = 16;
  asm volatile("movl (%0), %%eax" : : "r"(address) : "eax", "memory");
}

inline void divide_by_zero(void*) {
  asm volatile("xorl %%edx, %%edx\n\tmovl $1, %%eax\n\txorl %%ecx, %%ecx\n\tdivl %%ecx"
               : : : "eax", "ecx", "edx");
}

inline void breakpoint_trap(void*) { asm volatile("int3"); }

// Loads *value into mm0, then faults: a kernel's MMX registers must survive
// its fault (the tests are built without MMX, so the compiler never uses mm0
// itself).
inline void load_mm0_then_fault(void* value) { asm volatile("movq (%0), %%mm0\n\tud2" : : "r"(value) : "memory"); }

}  // namespace tarvelo::testing
