// The whole program: the classic console mode, and the modes that options
// open up (several CPUs, failure records, a report, time limits).
#pragma once

#include "checks/random/blocks.h"
#include "checks/catalogue/cpu_features.h"
#include "checks/catalogue/known_answers.h"
#include "checks/sweep/sweep.h"

namespace tarvelo {

// What the program runs on. The tool uses the processor's own kernels; a
// test binary puts a defective processor in their place.
struct ToolHooks {
  const BlockKernels* kernels = &processor_kernels();
  const SweepKernels* sweep_kernels = &processor_sweep_kernels();
  ScalarModel model = run_model;  // checked against the known answers before any test
  CpuFeatures (*features)() = detect_cpu_features;  // what CPUID shows, which the probes go by
  WideKernel wide_kernel = run_wide_kernel_block;   // what the probes above 64 bits execute
};

// The program's entry: returns its exit code.
int run_tool(int argc, char** argv, const ToolHooks& hooks);

}  // namespace tarvelo
