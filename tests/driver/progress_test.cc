#include "driver/progress.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>
#include "file_text.h"

namespace tarvelo {
namespace {

std::string progress(uint64_t done, uint64_t total, uint64_t mismatches, uint64_t faults, int64_t elapsed_ms,
                     int64_t duration_ms, bool time_box = false) {
  char buffer[256];
  format_progress(buffer, sizeof buffer,
                  {done, total, mismatches, faults, elapsed_ms, duration_ms, ProgressUnit::tests, time_box});
  return buffer;
}

TEST(FormatProgress, Lines) {
  struct Case {
    uint64_t done, total, mismatches, faults;
    int64_t elapsed_ms, duration_ms;
    const char* expected;
  };
  const Case cases[] = {
      {3200000, 16000000, 0, 0, 1000, -1,
       "3200000 of 16000000 tests (20.0%), 3.2 M tests/s, 0:00:04 left, 0 mismatches"},
      {12345, 160000, 0, 0, 1000, -1, "12345 of 160000 tests (7.7%), 0.0 M tests/s, 0:00:12 left, 0 mismatches"},
      // The rate is over the elapsed time; the time left is what the remaining tests take at it.
      {6000000, 12000000, 5, 0, 4000, -1,
       "6000000 of 12000000 tests (50.0%), 1.5 M tests/s, 0:00:04 left, 5 mismatches"},
      // Seconds left are rounded up: 1.5 s.
      {2000000, 5000000, 0, 0, 1000, -1, "2000000 of 5000000 tests (40.0%), 2.0 M tests/s, 0:00:02 left, 0 mismatches"},
      // Hours, and totals beyond 32 bits.
      {1000000, 4000000000, 7, 0, 1000, -1,
       "1000000 of 4000000000 tests (0.0%), 1.0 M tests/s, 1:06:39 left, 7 mismatches"},
      {1000, 360001000, 0, 0, 1000, -1, "1000 of 360001000 tests (0.0%), 0.0 M tests/s, 100:00:00 left, 0 mismatches"},
      {16000000, 16000000, 3, 0, 2000, -1,
       "16000000 of 16000000 tests (100.0%), 8.0 M tests/s, 0:00:00 left, 3 mismatches"},
      // A time limit that comes sooner takes over, in the time left and the
      // share done; one that comes later does not.
      {3200000, 16000000, 0, 0, 1000, 3000,
       "3200000 of 16000000 tests (33.3%), 3.2 M tests/s, 0:00:02 left, 0 mismatches"},
      {3200000, 16000000, 0, 0, 1000, 60000,
       "3200000 of 16000000 tests (20.0%), 3.2 M tests/s, 0:00:04 left, 0 mismatches"},
      {3200000, 16000000, 0, 0, 5000, 3000,
       "3200000 of 16000000 tests (100.0%), 0.6 M tests/s, 0:00:00 left, 0 mismatches"},
      // Nothing done yet: no time left to tell, unless the limit tells it.
      {0, 16000000, 0, 0, 1000, -1, "0 of 16000000 tests (0.0%), 0.0 M tests/s, ? left, 0 mismatches"},
      {0, 16000000, 0, 0, 1000, 60000, "0 of 16000000 tests (1.7%), 0.0 M tests/s, 0:00:59 left, 0 mismatches"},
      // Faults only when there are any.
      {1000000, 2000000, 0, 2, 1000, -1,
       "1000000 of 2000000 tests (50.0%), 1.0 M tests/s, 0:00:01 left, 0 mismatches, 2 faults"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(progress(c.done, c.total, c.mismatches, c.faults, c.elapsed_ms, c.duration_ms), c.expected);
  }
}

// `0 0 0` on 16 CPUs and four widths plans 64 * (2^32 - 1)^2 tests, beyond 64
// bits: the total is exact, the share and the time left stay sane.
TEST(FormatProgress, TotalsBeyond64Bits) {
  const WideCount total = WideCount::product(UINT32_MAX, UINT32_MAX).times(4).times(16);
  EXPECT_EQ(total.decimal(), "1180591620167655489600");  // 64 * (2^32 - 1)^2
  char buffer[256];
  format_progress(buffer, sizeof buffer, {2000000000, total, 0, 0, 1000, -1});
  EXPECT_STREQ(buffer, "2000000000 of 1180591620167655489600 tests (0.0%), 2000.0 M tests/s, 163971058:21:23 left, 0 mismatches");
  format_progress(buffer, sizeof buffer, {2000000000, total, 0, 0, 1000, 4000});
  EXPECT_STREQ(buffer, "2000000000 of 1180591620167655489600 tests (25.0%), 2000.0 M tests/s, 0:00:03 left, 0 mismatches");
  EXPECT_EQ(WideCount::product(UINT64_MAX, UINT64_MAX).decimal(), "340282366920938463426481119284349108225");
  EXPECT_EQ(WideCount(0).decimal(), "0");
  WideCount sum = UINT64_MAX;
  sum += WideCount(1);
  EXPECT_EQ(sum.decimal(), "18446744073709551616");
}

// --duration without a count: the tests go on until the time is up, and the
// planned "total" (2^64 tests a CPU and width) means nothing. The line shows
// the time gone and left instead, whole seconds gone and seconds left
// rounded up.
TEST(FormatProgress, ATimeBoxShowsItsTimeNotATotal) {
  // --cpus=all on 15 CPUs for a minute: (2^32 - 1)^2 tests each planned.
  const WideCount planned = WideCount::product(UINT32_MAX, UINT32_MAX).times(15);
  struct Case {
    uint64_t done, mismatches, faults;
    int64_t elapsed_ms, duration_ms;
    const char* expected;
  };
  const Case cases[] = {
      {36945610416, 0, 0, 12000, 60000,
       "36945610416 tests (20.0%), 3078.8 M tests/s, 0:00:12 elapsed, 0:00:48 left, 0 mismatches"},
      {36945610416, 3, 0, 12300, 60000,
       "36945610416 tests (20.5%), 3003.7 M tests/s, 0:00:12 elapsed, 0:00:48 left, 3 mismatches"},
      {0, 0, 0, 250, 60000, "0 tests (0.4%), 0.0 M tests/s, 0:00:00 elapsed, 0:01:00 left, 0 mismatches"},
      {7200000000, 0, 0, 3600000, 7200000,
       "7200000000 tests (50.0%), 2.0 M tests/s, 1:00:00 elapsed, 1:00:00 left, 0 mismatches"},
      // The last block ends after the time is up.
      {61000000, 0, 1, 61000, 60000,
       "61000000 tests (100.0%), 1.0 M tests/s, 0:01:01 elapsed, 0:00:00 left, 0 mismatches, 1 faults"},
  };
  for (const Case& c : cases) {
    char buffer[256];
    format_progress(buffer, sizeof buffer,
                    {c.done, planned, c.mismatches, c.faults, c.elapsed_ms, c.duration_ms, ProgressUnit::tests, true});
    EXPECT_STREQ(buffer, c.expected);
  }
}

TEST(FormatProgress, StaysInsideASmallBuffer) {
  char buffer[64];
  for (size_t size : {size_t{1}, size_t{24}, size_t{40}}) {
    std::memset(buffer, '#', sizeof buffer);
    format_progress(buffer, size, {1000000, 2000000, 12, 3, 1000, -1});
    EXPECT_EQ(std::strlen(buffer), size - 1);
    for (size_t i = size; i < sizeof buffer; ++i) ASSERT_EQ(buffer[i], '#') << "size " << size << " byte " << i;
  }
}

using testing::read_all;

// Two CPUs, shown three times: the second line shorter than the first, a
// fault on one CPU meanwhile and the third report the final one.
class ShowProgress : public ::testing::Test {
 protected:
  static constexpr uint64_t kTotal = 10000000;

  void SetUp() override {
    for (int i = 0; i < 2; ++i) outcomes.push_back(std::make_unique<CpuOutcome>());
    file = testing::temporary_file();
    ASSERT_NE(file, nullptr);
  }
  void TearDown() override {
    if (file != nullptr) std::fclose(file);
  }

  void set(uint64_t done0, uint64_t done1, uint64_t mismatches0, uint64_t mismatches1) {
    outcomes[0]->tests_done.publish(done0);
    outcomes[1]->tests_done.publish(done1);
    outcomes[0]->mismatches_found.publish(mismatches0);
    outcomes[1]->mismatches_found.publish(mismatches1);
  }

  // Shows the three reports on `line`; returns the three texts they should show.
  std::vector<std::string> show_three(ProgressLine& line) {
    std::vector<std::string> texts;
    set(3000000, 2000000, 1, 2);
    show_progress(line, outcomes, 400, false);
    texts.push_back(progress(5000000, kTotal, 3, 0, 400, line.duration_ms, line.time_box));
    set(3500000, 2500000, 1, 2);
    outcomes[1]->fault = SIGILL;  // not counted before the end
    show_progress(line, outcomes, 1000, false);
    texts.push_back(progress(6000000, kTotal, 3, 0, 1000, line.duration_ms, line.time_box));
    set(kTotal - 2500000, 2500000, 4, 2);
    show_progress(line, outcomes, 1500, true);
    texts.push_back(progress(kTotal, kTotal, 6, 1, 1500, line.duration_ms, line.time_box));
    return texts;
  }

  std::vector<std::unique_ptr<CpuOutcome>> outcomes;
  FILE* file = nullptr;
};

TEST_F(ShowProgress, RewritesOneLineOnAConsole) {
  ProgressLine line{file, true, kTotal, -1};
  std::vector<std::string> texts = show_three(line);
  // The bar of 24 marks before each text: 5 and 6 of 10 million done, then all.
  texts[0] = "[############............] " + texts[0];
  texts[1] = "[##############..........] " + texts[1];
  texts[2] = "[########################] " + texts[2];
  ASSERT_GT(texts[0].size(), texts[1].size());
  ASSERT_GT(texts[2].size(), texts[1].size());
  std::string blanks(texts[0].size() - texts[1].size(), ' ');
  EXPECT_EQ(read_all(file), "\r" + texts[0] + "\r" + texts[1] + blanks + "\r" + texts[2] + "\n");
}

TEST(ProgressBar, FillsInProportion) {
  EXPECT_EQ(progress_bar(0, 100), "[........................] ");
  EXPECT_EQ(progress_bar(50, 100), "[############............] ");
  EXPECT_EQ(progress_bar(99, 100), "[#######################.] ");
  EXPECT_EQ(progress_bar(100, 100), "[########################] ");
  EXPECT_EQ(progress_bar(150, 100), "[########################] ");  // a count beyond the total
  EXPECT_EQ(progress_bar(0, 0), "[########################] ");
  EXPECT_EQ(progress_bar(UINT64_MAX / 2, UINT64_MAX), "[############............] ");  // no overflow
}

TEST_F(ShowProgress, PrintsWholeLinesWhenRedirected) {
  ProgressLine line{file, false, kTotal, 60000};
  std::vector<std::string> texts = show_three(line);
  EXPECT_EQ(read_all(file), "progress: " + texts[0] + "\nprogress: " + texts[1] + "\nprogress: " + texts[2] + "\n");
}

// A time box's line tells time, on a console with the share of the time as its bar.
TEST_F(ShowProgress, ATimeBoxTellsItsTime) {
  ProgressLine line{file, true, kTotal, 4000, ProgressUnit::tests, true};
  std::vector<std::string> texts = show_three(line);
  EXPECT_EQ(texts[1], "6000000 tests (25.0%), 6.0 M tests/s, 0:00:01 elapsed, 0:00:03 left, 3 mismatches");
  const std::string console = read_all(file);
  EXPECT_EQ(console.rfind("\r[##......................] " + texts[0] + "\r", 0), 0u) << console;
  EXPECT_NE(console.find("\r[######..................] " + texts[1]), std::string::npos) << console;
  EXPECT_EQ(console.find(" of "), std::string::npos) << console;
}

}  // namespace
}  // namespace tarvelo
