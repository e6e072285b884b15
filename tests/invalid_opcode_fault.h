// The fault the guard reports for an invalid opcode on this system (SIGILL,
// EXCEPTION_ILLEGAL_INSTRUCTION, ...), for tests that expect one.
#pragma once

#include "platform/platform.h"

namespace tarvelo::testing {

inline int invalid_opcode_fault() {
  int fault = 0;
  run_guarded([](void*) { asm volatile("ud2"); }, nullptr, &fault);
  return fault;
}

}  // namespace tarvelo::testing
