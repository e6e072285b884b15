// The tool's own clock measurement: the chain of additions really runs at
// one addition per cycle (a compiler that folded or split it would give a
// clock far outside any real one), and a reading's figure and comparison.
// Not timed: the bounds are those of any real processor.
#include "checks/probe/clock.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace tarvelo {
namespace {

// Any x86 core this tool meets runs between a few hundred MHz and about 6
// GHz. A folded chain would show terahertz; a chain of independent adds
// split over several ports would show two to four times the real clock.
constexpr double kSlowestClockMhz = 200.0;
constexpr double kFastestClockMhz = 7000.0;

// The best of many runs: a busy machine may interrupt a few of them.
TEST(MeasuredClock, AChainOfAddsShowsARealClock) {
  const ClockReading reading = read_clock(kClockChainAdds, 20);
  EXPECT_GE(reading.adds, kClockChainAdds) << "whole passes of the loop, at least the chain asked for";
  EXPECT_LT(reading.adds, kClockChainAdds + 100);
  EXPECT_GT(reading.mhz(), kSlowestClockMhz) << reading.adds << " adds in " << reading.ns << " ns";
  EXPECT_LT(reading.mhz(), kFastestClockMhz) << reading.adds << " adds in " << reading.ns << " ns";
}

TEST(MeasuredClock, ReadingsInMhzAndWhichIsFaster) {
  struct Case {
    ClockReading reading;
    double mhz;
  } cases[] = {
      {{4000000, 1000000}, 4000.0},
      {{4000000, 2000000}, 2000.0},
      {{800000000, 200000000}, 4000.0},  // a 200 ms chain: no overflow in the comparison
      {{4000000, 0}, 0.0},               // no time measured
  };
  for (const Case& c : cases) EXPECT_DOUBLE_EQ(c.reading.mhz(), c.mhz) << c.reading.adds << "/" << c.reading.ns;
  EXPECT_TRUE((ClockReading{4000000, 1000000}.faster_than(ClockReading{4000000, 1000001})));
  EXPECT_FALSE((ClockReading{4000000, 1000000}.faster_than(ClockReading{4000000, 1000000})));
  EXPECT_TRUE((ClockReading{800000000, 199999999}.faster_than(ClockReading{4000000, 1000000})));
  EXPECT_FALSE((ClockReading{800000000, 200000001}.faster_than(ClockReading{4000000, 1000000})));
}

}  // namespace
}  // namespace tarvelo
