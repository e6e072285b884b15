// src/checks/probe/: the availability probes, each instruction executed once
// under the fault guard, and the MMX state they leave.
//
// Finds out which of the selected checks' instructions the processor
// executes at all, at each width.
#pragma once

#include "checks/catalogue/checks.h"
#include "checks/catalogue/cpu_features.h"

namespace tarvelo {

// Executes EMMS and then the kernel of each selected check once on a and b,
// each kernel under a fault guard of its own (EMMS inside the first), in
// the order of the checks, and clears the flag of every instruction that
// faults. A check whose extension CPUID does not show (SSSE3) is not
// available and never executed; nor is a check that is not selected.
// The results are left in `result` and mean nothing. No EMMS follows: the
// MMX state stays as the probes left it, for the test loop, unless no
// instruction turned out to be available (see probe.cc). False when the
// fault guard could not be installed: the processor cannot be probed, and no
// instruction is run unguarded.
bool probe_instructions(const WordQuad& a, const WordQuad& b, WordQuad& result, Availability& availability);

// What the probe executes: the processor's EMMS and kernels, or in a test
// stand-ins that fault where a processor would and carry their own record.
class ProbeRoutines {
 public:
  virtual ~ProbeRoutines();
  virtual void empty_mmx_state() const = 0;
  virtual void run_kernel(CheckKind check, const WordQuad& a, const WordQuad& b, WordQuad& result) const = 0;
};

bool probe_instructions_with(const ProbeRoutines& routines, const CpuFeatures& features, const WordQuad& a,
                             const WordQuad& b, WordQuad& result, Availability& availability);

// The selected checks' instructions at a width above 64, on A and B
// repeated across it. Only a check that CPUID and XGETBV allow at the width
// (check_supported) is executed, each once under a fault guard of its own;
// the others are not available. `availability.selected` is kept. `kernel` is run_wide_kernel_block except in tests. False, as
// above, when the fault guard could not be installed.
bool probe_width(int width, const CpuFeatures& features, const WordQuad& a, const WordQuad& b,
                 Availability& availability, WideKernel kernel = run_wide_kernel_block);

// The MMX state belongs here, not to the callers. The probe leaves it in use
// when it found an instruction at width 64, so that the tests need no EMMS
// before their first kernel, and so does every kernel after it.

// Empties the MMX state once the calling thread is done with the kernels,
// so that floating point can run again. `probed` is what the probe found at
// width 64: with nothing available it already left the state empty.
void finish_kernels(const Availability& probed);

// Runs `call` (which executes kernels) under the fault guard, as run_guarded
// does, and then empties the MMX state; after a fault, under the guard again,
// since the state is as the fault left it. When the guard could not be
// installed (*fault is kFaultGuardUnavailable) the call did not run and the
// state is as it was.
bool run_kernels_guarded(void (*call)(void*), void* context, int* fault);

}  // namespace tarvelo
