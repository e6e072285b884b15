// The conditions a worker runs under, sampled on its own thread: its core's
// measured clock and its temperature at the start, every
// kClockSampleIntervalMs between blocks of tests, right after each failure
// it records, and at the end; and the conditions of each failure (clock,
// temperature, time, load pattern).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "checks/catalogue/failures.h"
#include "checks/probe/clock.h"

namespace tarvelo {

// Samples of the clock go into the series at most once per interval, and the
// series holds at most kClockSeriesBound of them: a run of any length keeps
// its first sample and the others evenly spread (see ClockSeries).
inline constexpr int64_t kClockSampleIntervalMs = 5000;
inline constexpr size_t kClockSeriesBound = 64;

// The load pattern a worker runs, named in each failure's conditions.
inline constexpr const char* kSteadyPattern = "steady";

// One sample of the conditions: the measured clock, and the temperature
// read with it where the system gives one.
struct ClockSample {
  int64_t elapsed_ms = 0;  // since the worker's start
  ClockReading reading;
  std::optional<double> temperature_c;
};

// A bounded series that keeps the first sample and thins the rest evenly:
// every `stride`-th offered sample is kept; when the series would exceed its
// bound, every second kept sample is dropped and the stride doubles. The
// kept samples are thus always offers 0, stride, 2*stride, ... and a long
// run's series covers all of it at an even spacing. Fixed storage: a worker
// allocates nothing while it tests.
struct ClockSeries {
  ClockSample samples[kClockSeriesBound + 1];
  size_t count = 0;
  uint64_t offered = 0;
  uint64_t stride = 1;

  void offer(const ClockSample& sample);
};

// The slowest and fastest measurement over a stretch of a worker's run (a
// load pattern's).
struct ClockRange {
  bool measured = false;
  ClockReading slowest, fastest;

  void record(const ClockReading& reading);
  int64_t low_mhz() const;   // -1 where nothing was measured; floating point
  int64_t high_mhz() const;
};

// A worker's measured clock: start, end, slowest and fastest of every
// measurement (failures' included), the last one, and the series (with the
// temperatures read beside the measurements). The last temperature read,
// none where the system gives none.
struct MeasuredClock : ClockRange {
  ClockReading start, end, last;
  ClockSeries series;
  std::optional<double> last_temperature_c;
  int64_t end_elapsed_ms = 0;  // when `end` was measured, since the worker's start

  void record(const ClockReading& reading);
};

// What a worker's sampling needs, set up by start_clock_sampling.
struct ClockSampler {
  MeasuredClock* clock = nullptr;
  FailureLog* log = nullptr;       // its failures, stamped with their conditions
  int cpu = -1;                    // for the temperature; -1: not bound
  const char* pattern = kSteadyPattern;  // the load pattern running now
  ClockRange* range = nullptr;           // also given every measurement while set
  int64_t start_ms = 0;
  int64_t next_sample_ms = 0;
  uint64_t failures_seen = 0;      // failures the log had been given when last stamped
  ClockReading (*measure)() = nullptr;  // the measurement; nullptr: read_clock()
  // The CPU's temperature; nullptr: what the system says (cpu_temperature_c). Not
  // read for a worker bound to no CPU.
  std::optional<double> (*read_temperature)(int cpu) = nullptr;
};

// Measures at the start (elapsed 0, into the series). REQUIRES: the MMX
// state is empty.
void start_clock_sampling(ClockSampler& sampler);

// Between blocks: when an interval has passed, measures into the series;
// after new failures, measures and stamps them. Either reads the
// temperature, which needs floating point, so it empties the MMX state
// first (the next kernel needs no empty state).
void sample_between_blocks(void* sampler);

// Measures now, whatever the interval (a load pattern's start or end, or a
// CPU's turn): into the range and the worker's slowest and fastest; into
// the series only when an interval has passed, as between blocks.
void sample_clock_now(ClockSampler& sampler);

// Measures at the end (and stamps failures not stamped yet). REQUIRES: the
// MMX state is empty.
void finish_clock_sampling(ClockSampler& sampler);

// The earliest of the stamped failures' times and `fault_ms` (the time of
// a fault; -1: none); -1 when there is neither.
int64_t first_failure_ms(const FailureLog& log, int64_t fault_ms);

// Fills in the conditions of every failure in `log` that has none yet.
void stamp_failures(FailureLog& log, const FailureConditions& conditions);

}  // namespace tarvelo
