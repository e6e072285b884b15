// The failure log: at most kMaxFailureRecords records per CPU, shared among
// the (width, check) pairs that failed so that each keeps its first ones.
#include "checks/catalogue/failures.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace tarvelo {
namespace {

// Failures of one width and check, `count` of them in a row.
struct Burst {
  int width;
  CheckKind check;
  size_t count;
};

// Adds the bursts in turn, each failure numbered in the order found (the
// random test's sequence number, or the sweep pair's row).
FailureLog log_of(const std::vector<Burst>& bursts, FailureKind kind) {
  FailureLog log;
  uint32_t serial = 0;
  for (const Burst& burst : bursts) {
    for (size_t i = 0; i < burst.count; ++i) {
      ++serial;
      if (kind == FailureKind::random_test) {
        MismatchRecord test{};
        test.sequence = serial;
        test.check = burst.check;
        test.width = burst.width;
        log.add(test);
      } else {
        log.add(SweepMismatch{burst.width, serial, 0, 0, burst.check, 0, 0, 0});
      }
    }
  }
  return log;
}

uint64_t serial_of(const Failure& failure) {
  return failure.kind == FailureKind::random_test ? failure.test.sequence : failure.pair.row;
}

TEST(FailureLog, EveryPairThatFailedKeepsItsFirstFailures) {
  using enum CheckKind;
  struct Case {
    const char* what;
    std::vector<Burst> bursts;
    std::map<std::pair<int, CheckKind>, size_t> kept;
  };
  const Case cases[] = {
      {"one pair: the first hundred", {{64, pmulhw, 250}}, {{{64, pmulhw}, 100}}},
      {"fewer than fit: all of them", {{64, pmulhw, 60}, {256, pmullw, 40}}, {{{64, pmulhw}, 60}, {{256, pmullw}, 40}}},
      // A sweep or random tests over all widths, each width failing more
      // often than the one before: the first filled the log alone before.
      {"every width after the first filled the log",
       {{64, pmulhw, 250}, {128, pmulhw, 500}, {256, pmulhw, 1000}, {512, pmulhw, 2000}},
       {{{64, pmulhw}, 25}, {{128, pmulhw}, 25}, {{256, pmulhw}, 25}, {{512, pmulhw}, 25}}},
      {"a rare pair after a frequent one keeps all it had",
       {{64, pmulhw, 1000}, {512, pmullw, 3}},
       {{{64, pmulhw}, 97}, {{512, pmullw}, 3}}},
      {"checks of one width share too",
       {{128, pmullw, 300}, {128, pmulhuw, 300}},
       {{{128, pmullw}, 50}, {{128, pmulhuw}, 50}}},
      // Three shares of 33; of two pairs holding as many, the lower width gives way first.
      {"three pairs share a hundred",
       {{64, pmulhw, 300}, {128, pmulhw, 300}, {256, pmulhw, 300}},
       {{{64, pmulhw}, 33}, {{128, pmulhw}, 34}, {{256, pmulhw}, 33}}},
  };
  for (FailureKind kind : {FailureKind::random_test, FailureKind::sweep_pair}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.what) + (kind == FailureKind::sweep_pair ? " (sweep)" : " (random tests)"));
      const FailureLog log = log_of(c.bursts, kind);
      size_t added = 0;
      for (const Burst& burst : c.bursts) added += burst.count;
      EXPECT_LE(log.count, kMaxFailureRecords);
      EXPECT_EQ(log.count + log.dropped, added);
      std::map<std::pair<int, CheckKind>, size_t> kept;
      for (size_t i = 0; i < log.count; ++i) ++kept[{log.records[i].width(), log.records[i].check()}];
      EXPECT_EQ(kept, c.kept);
      // In the order found, and each pair's first failures: its burst's
      // serials from the first on, without a gap.
      uint64_t first_serial = 1;
      for (const Burst& burst : c.bursts) {
        uint64_t expected = first_serial;
        for (size_t i = 0; i < log.count; ++i) {
          const Failure& failure = log.records[i];
          if (failure.width() != burst.width || failure.check() != burst.check) continue;
          EXPECT_EQ(failure.kind, kind);
          EXPECT_EQ(serial_of(failure), expected) << "record " << i;
          ++expected;
        }
        first_serial += burst.count;
      }
      for (size_t i = 1; i < log.count; ++i) EXPECT_LT(serial_of(log.records[i - 1]), serial_of(log.records[i]));
    }
  }
}

// Every width and check failing, one after another and interleaved: each
// pair keeps at least its share of the hundred.
TEST(FailureLog, EveryWidthAndCheckKeepsItsShare) {
  constexpr size_t kPairs = static_cast<size_t>(kWidthCount) * kCheckCount;
  constexpr size_t kEach = kMaxFailureRecords / kPairs + 40;  // more than a share
  std::vector<Burst> one_after_another, interleaved;
  for (int width : kWidths) {
    for (CheckKind check : kAllChecks) one_after_another.push_back({width, check, kEach});
  }
  for (size_t round = 0; round < kEach; ++round) {
    for (int width : kWidths) {
      for (CheckKind check : kAllChecks) interleaved.push_back({width, check, 1});
    }
  }
  for (const auto& bursts : {one_after_another, interleaved}) {
    const FailureLog log = log_of(bursts, FailureKind::random_test);
    EXPECT_EQ(log.count, kMaxFailureRecords);
    EXPECT_EQ(log.dropped, kPairs * kEach - kMaxFailureRecords);
    std::map<std::pair<int, CheckKind>, size_t> kept;
    for (size_t i = 0; i < log.count; ++i) ++kept[{log.records[i].width(), log.records[i].check()}];
    ASSERT_EQ(kept.size(), kPairs);
    for (const auto& [pair, records] : kept) {
      EXPECT_GE(records, kMaxFailureRecords / kPairs) << pair.first << " " << check_name(pair.second);
    }
  }
}

}  // namespace
}  // namespace tarvelo
