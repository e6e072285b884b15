/*
 * Reads what tells one run from another at two moments. start_identity, called before the tests,
 * takes the clock, the system, the processor and each bound CPU; end_identity goes over the same
 * CPU list and fills in the second reading. The list built at the start thus decides which CPUs
 * have conditions at all, and conditions_of searches it by CPU number.
 */
#include "driver/run_identity.h"

#include <cstdint>
#include <cstdio>
#include <exception>
#include <random>

namespace tarvelo {

std::string new_run_id() {
  uint32_t words[4] = {};
  try {
    std::random_device random;
    for (uint32_t& word : words) word = random();
  } catch (const std::exception&) {
    // No random source: the clocks still tell two runs apart.
    uint64_t now = static_cast<uint64_t>(std::chrono::system_clock::now().time_since_epoch().count());
    uint64_t tick = static_cast<uint64_t>(ms_clock());
    // Each 64-bit count fills two words, high half first, so the id keeps its full length.
    words[0] = static_cast<uint32_t>(now >> 32);
    words[1] = static_cast<uint32_t>(now);
    words[2] = static_cast<uint32_t>(tick >> 32);
    words[3] = static_cast<uint32_t>(tick);
  }
  // Four words of 8 digits and the closing null; %08x keeps leading zeros, so the length does not
  // vary.
  char text[33];
  std::snprintf(text, sizeof text, "%08x%08x%08x%08x", static_cast<unsigned>(words[0]), static_cast<unsigned>(words[1]),
                static_cast<unsigned>(words[2]), static_cast<unsigned>(words[3]));
  return text;
}

std::string utc_time_text(std::chrono::system_clock::time_point time) {
  using namespace std::chrono;
  // floor goes to the earlier second even before 1970, so seconds - day stays within 0 to 86399.
  const auto seconds = floor<std::chrono::seconds>(time);
  const auto day = floor<days>(seconds);
  const year_month_day date{day};
  const hh_mm_ss clock{seconds - day};
  char text[32];
  std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02dZ", static_cast<int>(date.year()),
                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                static_cast<int>(clock.hours().count()), static_cast<int>(clock.minutes().count()),
                static_cast<int>(clock.seconds().count()));
  return text;
}

RunIdentity start_identity(const RunPlan& plan) {
  RunIdentity identity;
  identity.run_id = new_run_id();
  identity.start_time = utc_time_text(std::chrono::system_clock::now());
  identity.system = system_facts();
  identity.processor = cpu_identity();
  for (int cpu : plan.cpus) {
    // A worker bound to no CPU has no one CPU to read, so conditions_of gives nullptr for it.
    if (cpu == kUnpinned) continue;
    identity.cpus.push_back(CpuConditions{cpu, cpu_facts(cpu), CpuFacts{}});
  }
  return identity;
}

void end_identity(RunIdentity& identity) {
  identity.end_time = utc_time_text(std::chrono::system_clock::now());
  for (CpuConditions& conditions : identity.cpus) conditions.end = cpu_facts(conditions.cpu);
}

const CpuConditions* conditions_of(const RunIdentity& identity, int cpu) {
  for (const CpuConditions& conditions : identity.cpus) {
    if (conditions.cpu == cpu) return &conditions;
  }
  return nullptr;
}

// TARVELO_COMPILER, TARVELO_BUILD_TYPE and TARVELO_BUILD_FLAGS come from the
// build, for this file only (CMakeLists.txt).
BuildFacts build_facts() {
  return BuildFacts{TARVELO_COMPILER, TARVELO_BUILD_TYPE, TARVELO_BUILD_FLAGS, static_cast<int>(sizeof(void*) * 8)};
}

}  // namespace tarvelo
