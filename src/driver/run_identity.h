// What identifies a run in its report: a run id, when it ran, on which
// system and processor, built how, and each tested CPU's place and
// conditions at the start and at the end. Read through the platform layer
// and CPUID; a fact the system does not give stays empty (null in the report).
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "checks/catalogue/cpu_features.h"
#include "driver/run_plan.h"
#include "platform/platform.h"

namespace tarvelo {

// One tested CPU's facts (NUMA node, microcode, clock, temperature), read
// once before the first test and once after the last.
struct CpuConditions {
  int cpu = kUnpinned;
  CpuFacts start;
  CpuFacts end;
};

struct RunIdentity {
  std::string run_id;      // 32 lowercase hex digits: 128 bits from the system's random source
  std::string start_time;  // UTC, RFC 3339: "2026-12-18T20:05:03Z"
  std::string end_time;    // empty until the run ended
  SystemFacts system;
  CpuIdentity processor;
  std::vector<CpuConditions> cpus;  // the plan's CPUs that a worker is bound to, in its order
};

// The identity of a run of `plan` that starts now: everything but the end.
RunIdentity start_identity(const RunPlan& plan);

// The end time, and each CPU's facts once more.
void end_identity(RunIdentity& identity);

// The conditions of `cpu`; nullptr for a CPU not in the identity (kUnpinned).
const CpuConditions* conditions_of(const RunIdentity& identity, int cpu);

// A new run id: 32 lowercase hex digits.
std::string new_run_id();

// `time` in UTC as RFC 3339 to the second: "2026-12-18T20:05:03Z".
std::string utc_time_text(std::chrono::system_clock::time_point time);

// How this program was built, as the build system told the compiler.
struct BuildFacts {
  const char* compiler;    // "GNU 12.2.0", "Clang 14.0.6"
  const char* build_type;  // "Release", "Debug", ...; "" if none was set
  const char* flags;       // the compiler flags of that build type, e.g. "-m32 -O3 -DNDEBUG"
  int bits;                // 32 or 64
};
BuildFacts build_facts();

}  // namespace tarvelo
