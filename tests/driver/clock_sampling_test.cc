// A worker's sampling of its conditions: the series stays within its bound
// however long the run, keeping its first sample and the rest evenly spread;
// failures get the conditions measured right after them, once.
#include "driver/clock_sampling.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>

namespace tarvelo {
namespace {

TEST(ClockSeries, KeepsTheFirstAndAnEvenSpreadWithinItsBound) {
  for (uint64_t offers : {uint64_t{1}, uint64_t{kClockSeriesBound}, uint64_t{kClockSeriesBound + 1}, uint64_t{1000},
                          uint64_t{1} << 20}) {
    SCOPED_TRACE(offers);
    ClockSeries series;
    for (uint64_t i = 0; i < offers; ++i) {
      series.offer(ClockSample{static_cast<int64_t>(i * kClockSampleIntervalMs), ClockReading{i, 1}, std::nullopt});
    }
    ASSERT_GE(series.count, 1u);
    ASSERT_LE(series.count, kClockSeriesBound);
    EXPECT_EQ(series.samples[0].elapsed_ms, 0) << "the first sample stays";
    if (offers >= kClockSeriesBound) {
      EXPECT_GT(series.count, kClockSeriesBound / 2) << "thinned no more than needed";
    }
    // Offers 0, s, 2s, ...: an even spacing up to the last stride.
    const int64_t spacing = series.count > 1 ? series.samples[1].elapsed_ms - series.samples[0].elapsed_ms : 0;
    for (size_t i = 1; i < series.count; ++i) {
      EXPECT_EQ(series.samples[i].elapsed_ms - series.samples[i - 1].elapsed_ms, spacing) << "sample " << i;
      EXPECT_EQ(series.samples[i].reading.adds * kClockSampleIntervalMs, uint64_t(series.samples[i].elapsed_ms))
          << "each sample is the one offered then";
    }
    const int64_t last_offered = static_cast<int64_t>(offers - 1) * kClockSampleIntervalMs;
    EXPECT_LE(last_offered - series.samples[series.count - 1].elapsed_ms,
              static_cast<int64_t>(series.stride - 1) * kClockSampleIntervalMs)
        << "the series reaches to the run's end";
  }
}

TEST(MeasuredClock, StartSlowestFastestAndLast) {
  MeasuredClock clock;
  EXPECT_FALSE(clock.measured);
  for (uint64_t ns : {1000u, 1250u, 800u, 1100u}) clock.record(ClockReading{4000, ns});
  EXPECT_TRUE(clock.measured);
  EXPECT_EQ(clock.start.ns, 1000u);
  EXPECT_EQ(clock.slowest.ns, 1250u);
  EXPECT_EQ(clock.fastest.ns, 800u);
  EXPECT_EQ(clock.last.ns, 1100u);
}

ClockReading fixed_reading() { return ClockReading{3000000, 1000000}; }  // 3000 MHz

MismatchRecord a_mismatch(uint32_t test) {
  MismatchRecord record{};
  record.test = test;
  record.check = CheckKind::pmullw;
  return record;
}

// Failures recorded in a block get the conditions measured after it; earlier
// ones keep theirs; a block without failures before the interval measures
// nothing.
// A sampler into `clock` and `log` that always measures 3000 MHz.
ClockSampler sampler_of(MeasuredClock& clock, FailureLog& log) {
  ClockSampler sampler;
  sampler.clock = &clock;
  sampler.log = &log;
  sampler.measure = fixed_reading;
  return sampler;
}

TEST(ClockSampler, StampsEachFailureOnceRightAfterItsBlock) {
  FailureLog log;
  MeasuredClock clock;
  ClockSampler sampler = sampler_of(clock, log);
  start_clock_sampling(sampler);
  ASSERT_EQ(clock.series.count, 1u) << "the start is the series' first sample";

  sample_between_blocks(&sampler);
  EXPECT_EQ(clock.series.count, 1u) << "no failure, no interval passed: nothing measured";

  log.add(a_mismatch(1));
  log.add(a_mismatch(2));
  sample_between_blocks(&sampler);
  for (size_t i = 0; i < 2; ++i) {
    const FailureConditions& conditions = log.records[i].conditions;
    EXPECT_TRUE(conditions.known) << i;
    EXPECT_DOUBLE_EQ(conditions.measured_clock_mhz, 3000.0);
    EXPECT_GE(conditions.elapsed_ms, 0);
    EXPECT_STREQ(conditions.pattern, kSteadyPattern);
    EXPECT_EQ(conditions.temperature_c, std::nullopt) << "no CPU bound: no temperature to read";
  }
  log.records[0].conditions.elapsed_ms = -7;  // marks the first stamp
  log.add(a_mismatch(3));
  finish_clock_sampling(sampler);
  EXPECT_EQ(log.records[0].conditions.elapsed_ms, -7) << "a stamped failure keeps its conditions";
  EXPECT_TRUE(log.records[2].conditions.known) << "the end stamps what the last block found";
  EXPECT_EQ(clock.end.ns, 1000000u);
}

// A sensor that reads 40, 41, 42, ... degrees: each reading shows where it went.
double g_next_temperature = 40.0;
std::optional<double> rising_temperature(int) { return g_next_temperature++; }

// The temperature is read with every measurement, of the CPU the worker is
// bound to: a failure gets the one read with its measurement, the series
// the one read with each of its samples, and the last stays for the gauge.
TEST(ClockSampler, ReadsTheTemperatureWithEachMeasurement) {
  FailureLog log;
  MeasuredClock clock;
  ClockSampler sampler = sampler_of(clock, log);
  sampler.cpu = 5;
  sampler.read_temperature = rising_temperature;
  g_next_temperature = 40.0;
  start_clock_sampling(sampler);
  ASSERT_EQ(clock.series.count, 1u);
  EXPECT_EQ(clock.series.samples[0].temperature_c, 40.0);

  log.add(a_mismatch(1));
  sample_between_blocks(&sampler);
  EXPECT_EQ(log.records[0].conditions.temperature_c, 41.0);
  EXPECT_EQ(clock.series.count, 1u) << "a failure before the interval adds no sample";

  sampler.next_sample_ms = 0;  // the interval has passed
  sample_between_blocks(&sampler);
  ASSERT_EQ(clock.series.count, 2u);
  EXPECT_EQ(clock.series.samples[1].temperature_c, 42.0);
  finish_clock_sampling(sampler);
  EXPECT_EQ(clock.last_temperature_c, 43.0);

  // No CPU bound: no sensor to read, whatever the reader.
  MeasuredClock unbound_clock;
  FailureLog unbound_log;
  ClockSampler unbound = sampler;
  unbound.clock = &unbound_clock;
  unbound.log = &unbound_log;
  unbound.cpu = -1;
  start_clock_sampling(unbound);
  EXPECT_EQ(unbound_clock.series.samples[0].temperature_c, std::nullopt);
  EXPECT_EQ(unbound_clock.last_temperature_c, std::nullopt);
}

}  // namespace
}  // namespace tarvelo
