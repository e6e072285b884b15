// The effective clock of the core the calling thread runs on, measured by
// the tool itself: a dependent chain of integer additions, one per cycle on
// every x86 core, timed against the monotonic clock. What the operating
// system says of the clock may be the nominal rate (many virtual machines),
// so this is the figure that tells what the core really ran at.
#pragma once

#include <cstdint>

namespace tarvelo {

// About a millisecond at 4 GHz: short enough to sample between blocks of
// tests, long enough that the clock's resolution does not matter.
inline constexpr uint64_t kClockChainAdds = 4'000'000;
inline constexpr int kClockRuns = 3;

// Runs a chain of at least `adds` dependent additions (rounded up to whole
// groups of the unrolled loop; the count done is returned in *done) and
// returns its wall time in nanoseconds. Integer work only: the MMX state is
// left as it was.
uint64_t time_add_chain_ns(uint64_t adds, uint64_t* done);

// A measurement: `adds` additions took `ns` nanoseconds. Kept as integers so
// that a worker can measure between kernels without emptying the MMX state;
// the figure in MHz is worked out when it is read (floating point).
struct ClockReading {
  uint64_t adds = 0;
  uint64_t ns = 0;

  double mhz() const;  // 0 when no time was measured
  // Whether this reading shows a faster clock than `other` (integers only).
  bool faster_than(const ClockReading& other) const;
};

// The best (fastest) of `runs` chains of at least `adds` additions: an
// interruption makes a run slower, never faster. Integer work only.
ClockReading read_clock(uint64_t adds = kClockChainAdds, int runs = kClockRuns);

}  // namespace tarvelo
