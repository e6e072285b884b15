// What every benchmark does before it measures.
#pragma once

#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

#include "checks/catalogue/checks.h"
#include "checks/probe/probe.h"
#include "platform/platform.h"

namespace tarvelo {

// The probe's operands, drawn as the tool draws them.
inline void probe_operands(WordQuad& a, WordQuad& b) {
  OperandGenerator generator;
  fill_quad(generator, a);
  fill_quad(generator, b);
}

// The instructions this processor executes, found the way the tool finds
// them, of the checks `selected`; the MMX state is empty again afterwards.
inline Availability probe_like_the_tool(const CheckFlags& selected = classic_checks()) {
  WordQuad a, b, result;
  probe_operands(a, b);
  Availability availability;
  availability.selected = selected;
  probe_instructions(a, b, result, availability);
  empty_mmx_state();
  return availability;
}

// The control of the all-CPU benchmarks: a plain vector loop on registers
// only, about 0.2 s.
inline void plain_vector_loop() {
  uint64_t iterations = uint64_t{1} << 29;
  asm volatile(
      "1:\n\t"
      "paddw %%xmm4, %%xmm0\n\tpaddw %%xmm4, %%xmm1\n\tpaddw %%xmm4, %%xmm2\n\tpaddw %%xmm4, %%xmm3\n\t"
      "dec %[n]\n\tjnz 1b"
      : [n] "+r"(iterations)
      :
      : "xmm0", "xmm1", "xmm2", "xmm3", "xmm4", "cc");
}

// Wall time of the control loop run once on each of `cpus` at the same
// time, each thread pinned to its CPU: the best of three.
inline double control_seconds(const std::vector<int>& cpus) {
  double best = 0;
  for (int round = 0; round < 3; ++round) {
    std::vector<std::thread> threads;
    auto start = std::chrono::steady_clock::now();
    for (int cpu : cpus) {
      threads.emplace_back([cpu] {
        pin_current_thread(cpu);
        plain_vector_loop();
      });
    }
    for (std::thread& thread : threads) thread.join();
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (round == 0 || seconds < best) best = seconds;
  }
  return best;
}

// How the host lets the control scale on `cpus`: 1 is linear.
inline double control_efficiency(const std::vector<int>& cpus) {
  return control_seconds({cpus.front()}) / control_seconds(cpus);
}

}  // namespace tarvelo
