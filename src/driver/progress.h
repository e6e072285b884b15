// The progress of a run on several CPUs: on a console one line that is
// rewritten in place, redirected a line now and then.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "driver/cpu_run.h"
#include "driver/wide_count.h"

namespace tarvelo {

// What is counted: tests, or the rows of a sweep.
enum class ProgressUnit { tests, rows };

struct ProgressLine {
  FILE* out;
  bool console;
  WideCount total_tests;  // over all CPUs
  int64_t duration_ms;   // -1: no time limit
  ProgressUnit unit = ProgressUnit::tests;
  bool time_box = false;  // --duration without a count: the time alone ends the tests
  size_t shown_length = 0;  // of the line now on the console
};

// Where a run stands, over all CPUs.
struct ProgressFigures {
  uint64_t done;
  WideCount total;
  uint64_t mismatches;
  uint64_t faults;
  int64_t elapsed_ms;   // > 0
  int64_t duration_ms;  // -1: no time limit
  ProgressUnit unit = ProgressUnit::tests;
  bool time_box = false;  // `total` is no plan, only the time ends the tests
};

// How often a ProgressLine wants to be told.
int64_t progress_interval_ms(const ProgressLine& line);

// "12345 of 160000 tests (7.7%), 3.2 M tests/s, 0:00:04 left, 0 mismatches"
// into `buffer`. With a time limit the share done is that of the tests or of
// the time, whichever is further: the run ends at the earlier of the two.
// A time box has no total to show, only its time:
// "36945610416 tests (20.0%), 3078.8 M tests/s, 0:00:12 elapsed, 0:00:48 left, 0 mismatches".
void format_progress(char* buffer, size_t size, const ProgressFigures& figures);

// "[#####...................] ": how much of `total` is done, for a console.
std::string progress_bar(uint64_t done, const WideCount& total);
// The same for a share from 0 to 1.
std::string progress_bar(double share);

// What a ProgressWatcher reports on `line`. On a console the line starts
// with the progress bar.
void show_progress(ProgressLine& line, const std::vector<std::unique_ptr<CpuOutcome>>& outcomes, int64_t elapsed_ms,
                   bool finished);

}  // namespace tarvelo
