// What every benchmark does before it measures.
#pragma once

#include "checks/checks.h"
#include "checks/probe.h"

namespace tarvelo {

// The probe's operands, drawn as the tool draws them.
inline void probe_operands(WordQuad& a, WordQuad& b) {
  OperandGenerator generator;
  fill_quad(generator, a);
  fill_quad(generator, b);
}

// The instructions this processor executes, found the way the tool finds
// them; the MMX state is empty again afterwards.
inline Availability probe_like_the_tool() {
  WordQuad a, b, result;
  probe_operands(a, b);
  Availability availability;
  probe_instructions(a, b, result, availability);
  empty_mmx_state();
  return availability;
}

}  // namespace tarvelo
