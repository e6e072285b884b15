#include "checks/probe/clock.h"

#include <algorithm>
#include <chrono>

namespace tarvelo {
namespace {

// Additions per pass of the loop: the loop's own counter and branch run
// beside the chain on other ports, so the chain's latency alone sets the pace.
constexpr uint64_t kAddsPerPass = 100;

// `passes` passes of the chain. In assembly so that the compiler can neither
// fold the chain into one multiply nor split it into independent adds.
void run_add_chain(uint64_t passes) {
  if (passes == 0) return;
  unsigned long counter = static_cast<unsigned long>(passes);
  unsigned long sum = 0, step = 1;
  asm volatile(
      "1:\n\t"
      ".rept 100\n\t"
      "add %2, %0\n\t"
      ".endr\n\t"
      "dec %1\n\t"
      "jnz 1b"
      : "+r"(sum), "+r"(counter)
      : "r"(step)
      : "cc");
}

static_assert(kAddsPerPass == 100, "the assembly repeats the add 100 times");

}  // namespace

uint64_t time_add_chain_ns(uint64_t adds, uint64_t* done) {
  uint64_t passes = (adds + kAddsPerPass - 1) / kAddsPerPass;
  // A 32-bit counter register: chains longer than that many passes are cut.
  passes = std::min<uint64_t>(passes, 0xFFFFFFFFu);
  if (done != nullptr) *done = passes * kAddsPerPass;
  auto start = std::chrono::steady_clock::now();
  run_add_chain(passes);
  auto end = std::chrono::steady_clock::now();
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(end - start).count());
}

double ClockReading::mhz() const {
  if (ns == 0) return 0.0;
  return static_cast<double>(adds) * 1000.0 / static_cast<double>(ns);
}

// adds / ns against other.adds / other.ns, cross-multiplied: a 200 ms chain
// at 5 GHz gives products below 2^60.
bool ClockReading::faster_than(const ClockReading& other) const {
  return adds * other.ns > other.adds * ns;
}

ClockReading read_clock(uint64_t adds, int runs) {
  ClockReading best;
  for (int run = 0; run < std::max(runs, 1); ++run) {
    ClockReading reading;
    reading.ns = time_add_chain_ns(adds, &reading.adds);
    if (run == 0 || reading.faster_than(best)) best = reading;
  }
  return best;
}

}  // namespace tarvelo
