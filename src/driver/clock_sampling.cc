/*
 * Takes a worker's clock and temperature readings and spreads each one to the running extremes,
 * the failures still without conditions and the bounded series. Everything passes through
 * sample_now, which works on the caller's ClockSampler and the objects it points to. Starting
 * comes first, because it sets the time origin and the failure count that later calls compare
 * against; finishing copies the last reading as the end.
 */
#include "driver/clock_sampling.h"

#include <algorithm>

#include "checks/catalogue/checks.h"
#include "checks/probe/clock.h"
#include "platform/platform.h"

namespace tarvelo {
namespace {

ClockReading measure(const ClockSampler& sampler) {
  return sampler.measure != nullptr ? sampler.measure() : read_clock();
}

std::optional<double> temperature(const ClockSampler& sampler) {
  if (sampler.cpu < 0) return std::nullopt;
  if (sampler.read_temperature != nullptr) return sampler.read_temperature(sampler.cpu);
  return cpu_temperature_c(sampler.cpu);
}

// Measures now, reads the temperature, stamps the failures found since the
// last stamp and offers the sample to the series when an interval has
// passed. Floating point: the MMX state must be empty.
void sample_now(ClockSampler& sampler, bool for_failures) {
  const int64_t now = ms_clock();  // when the measurement began: closest to the block before it
  const ClockReading reading = measure(sampler);
  const std::optional<double> temperature_c = temperature(sampler);
  sampler.clock->record(reading);
  sampler.clock->last_temperature_c = temperature_c;
  if (sampler.range != nullptr) sampler.range->record(reading);
  if (for_failures) {
    FailureConditions conditions;
    conditions.known = true;
    conditions.measured_clock_mhz = reading.mhz();
    conditions.temperature_c = temperature_c;
    conditions.elapsed_ms = now - sampler.start_ms;
    conditions.pattern = sampler.pattern;
    stamp_failures(*sampler.log, conditions);
  }
  if (now >= sampler.next_sample_ms) {
    sampler.clock->series.offer(ClockSample{now - sampler.start_ms, reading, temperature_c});
    // Counted from this sample, not from the time it was due, so a long block is not followed by a
    // burst of catch-up samples.
    sampler.next_sample_ms = now + kClockSampleIntervalMs;
  }
}

// Whether failures came since the last look that the log lists without
// their conditions (one beyond the log's records needs none).
bool unstamped_failures(ClockSampler& sampler) {
  // The records are walked only when the log's total has moved. Looking also updates
  // failures_seen, so a second call straight after returns false.
  const uint64_t added = sampler.log->added();
  if (added == sampler.failures_seen) return false;
  sampler.failures_seen = added;
  for (size_t i = 0; i < sampler.log->count; ++i) {
    if (!sampler.log->records[i].conditions.known) return true;
  }
  return false;
}

}  // namespace

void ClockSeries::offer(const ClockSample& sample) {
  if (offered++ % stride != 0) return;
  samples[count++] = sample;
  if (count <= kClockSeriesBound) return;
  // The array has one slot beyond the bound, so the sample is stored before thinning. With a bound
  // of 64, offer 64 is the 65th kept: indices 0, 2, ... 64 stay (33 samples), the stride becomes 2
  // and offer 66 is kept next.
  size_t kept = 0;
  for (size_t i = 0; i < count; i += 2) samples[kept++] = samples[i];
  count = kept;
  stride *= 2;
}

void MeasuredClock::record(const ClockReading& reading) {
  // Must come before the base call, which sets `measured`; after it the first reading would no
  // longer be recognised.
  if (!measured) start = reading;
  ClockRange::record(reading);
  last = reading;
}

void ClockRange::record(const ClockReading& reading) {
  if (!measured) {
    measured = true;
    slowest = fastest = reading;
  }
  if (slowest.faster_than(reading)) slowest = reading;
  if (reading.faster_than(fastest)) fastest = reading;
}

// Adding 0.5 before the truncating cast rounds to the nearest MHz: 2999.6 gives 3000.
int64_t ClockRange::low_mhz() const { return measured ? static_cast<int64_t>(slowest.mhz() + 0.5) : -1; }
int64_t ClockRange::high_mhz() const { return measured ? static_cast<int64_t>(fastest.mhz() + 0.5) : -1; }

void start_clock_sampling(ClockSampler& sampler) {
  sampler.start_ms = ms_clock();
  // Due at once, so the first measurement enters the series.
  sampler.next_sample_ms = sampler.start_ms;
  sampler.failures_seen = sampler.log->added();
  sample_now(sampler, false);
}

void sample_between_blocks(void* context) {
  ClockSampler& sampler = *static_cast<ClockSampler*>(context);
  // Asked once and passed on, since asking again would lose the answer.
  const bool new_failures = unstamped_failures(sampler);
  if (!new_failures && ms_clock() < sampler.next_sample_ms) return;
  empty_mmx_state();
  sample_now(sampler, new_failures);
}

void sample_clock_now(ClockSampler& sampler) {
  empty_mmx_state();
  sample_now(sampler, unstamped_failures(sampler));
}

void finish_clock_sampling(ClockSampler& sampler) {
  sampler.clock->end_elapsed_ms = ms_clock() - sampler.start_ms;
  sample_now(sampler, unstamped_failures(sampler));
  sampler.clock->end = sampler.clock->last;
}

int64_t first_failure_ms(const FailureLog& log, int64_t fault_ms) {
  // A negative value means no time yet, so any stamped failure replaces it. A fault at 900 with
  // failures at 400 and 1200 gives 400.
  int64_t first = fault_ms;
  for (size_t i = 0; i < log.count; ++i) {
    const FailureConditions& conditions = log.records[i].conditions;
    if (conditions.known && (first < 0 || conditions.elapsed_ms < first)) first = conditions.elapsed_ms;
  }
  return first;
}

void stamp_failures(FailureLog& log, const FailureConditions& conditions) {
  for (size_t i = 0; i < log.count; ++i) {
    if (!log.records[i].conditions.known) log.records[i].conditions = conditions;
  }
}

}  // namespace tarvelo
