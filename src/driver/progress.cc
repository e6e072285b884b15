#include "driver/progress.h"

#include <algorithm>
#include <cinttypes>

#include "driver/run_stop.h"

namespace tarvelo {
namespace {

void format_duration(char* buffer, size_t size, int64_t ms) {
  int64_t seconds = (ms + 999) / 1000;
  std::snprintf(buffer, size, "%" PRId64 ":%02d:%02d", seconds / 3600, static_cast<int>(seconds / 60 % 60),
                static_cast<int>(seconds % 60));
}

// The share of the run done: of its tests, or of its time limit when that
// is further along.
double share_done(const ProgressFigures& figures) {
  double total = figures.total.to_double();
  double share = total == 0 ? 1.0 : std::min(1.0, static_cast<double>(figures.done) / total);
  if (figures.time_box) share = 0.0;  // its total is no plan: only the time tells
  if (figures.duration_ms > 0) {
    share = std::max(share, std::min(1.0, static_cast<double>(figures.elapsed_ms) / static_cast<double>(figures.duration_ms)));
  }
  return share;
}

// ", 2 faults" after the `length` characters in `buffer`, if there are any.
void append_faults(char* buffer, size_t size, int length, uint64_t faults) {
  if (faults != 0 && length > 0 && static_cast<size_t>(length) < size) {
    std::snprintf(buffer + length, size - static_cast<size_t>(length), ", %" PRIu64 " faults", faults);
  }
}

}  // namespace

int64_t progress_interval_ms(const ProgressLine& line) { return line.console ? 250 : 10000; }

void format_progress(char* buffer, size_t size, const ProgressFigures& figures) {
  const uint64_t done = figures.done;
  const double total = figures.total.to_double();
  double rate = static_cast<double>(done) * 1000.0 / static_cast<double>(std::max<int64_t>(figures.elapsed_ms, 1));
  int64_t left_ms = -1;
  if (rate > 0 && !figures.time_box) {
    // Beyond any time a run can take: counted in double, capped where int64_t ends.
    double left = std::max(total - static_cast<double>(done), 0.0) / rate * 1000.0;
    left_ms = left < 9.2e18 ? static_cast<int64_t>(left) : INT64_MAX;
  }
  if (figures.duration_ms >= 0) {
    int64_t until_deadline = std::max<int64_t>(figures.duration_ms - figures.elapsed_ms, 0);
    left_ms = left_ms < 0 ? until_deadline : std::min(left_ms, until_deadline);
  }
  char left[32] = "?";
  if (left_ms >= 0) format_duration(left, sizeof left, left_ms);
  double percent = 100.0 * share_done(figures);
  int length;
  if (figures.time_box) {
    // Tests along the sequence until the time is up: no count to reach.
    char elapsed[32];
    format_duration(elapsed, sizeof elapsed, figures.elapsed_ms / 1000 * 1000);  // whole seconds gone
    length = std::snprintf(buffer, size,
                           "%" PRIu64 " tests (%.1f%%), %.1f M tests/s, %s elapsed, %s left, %" PRIu64 " mismatches",
                           done, percent, rate / 1e6, elapsed, left, figures.mismatches);
    append_faults(buffer, size, length, figures.faults);
    return;
  }
  const std::string total_text = figures.total.decimal();
  // Tests come by the million, sweep rows by the thousand per second at most.
  length = figures.unit == ProgressUnit::tests
               ? std::snprintf(buffer, size,
                               "%" PRIu64 " of %s tests (%.1f%%), %.1f M tests/s, %s left, %" PRIu64 " mismatches",
                               done, total_text.c_str(), percent, rate / 1e6, left, figures.mismatches)
               : std::snprintf(buffer, size,
                               "%" PRIu64 " of %s rows (%.1f%%), %.1f rows/s, %s left, %" PRIu64 " mismatches", done,
                               total_text.c_str(), percent, rate, left, figures.mismatches);
  append_faults(buffer, size, length, figures.faults);
}

std::string progress_bar(uint64_t done, const WideCount& total) {
  double whole = total.to_double();
  return progress_bar(whole == 0 ? 1.0 : std::min(1.0, static_cast<double>(done) / whole));
}

std::string progress_bar(double share) {
  constexpr int kWidth = 24;
  int filled = static_cast<int>(std::clamp(share, 0.0, 1.0) * kWidth);
  char bar[kWidth + 3];
  bar[0] = '[';
  for (int i = 0; i < kWidth; ++i) bar[1 + i] = i < filled ? '#' : '.';
  bar[kWidth + 1] = ']';
  bar[kWidth + 2] = ' ';
  return std::string(bar, sizeof bar);
}

void show_progress(ProgressLine& line, const std::vector<std::unique_ptr<CpuOutcome>>& outcomes, int64_t elapsed_ms,
                   bool finished) {
  uint64_t done = 0, mismatches = 0, faults = 0;
  for (const auto& outcome : outcomes) {
    done += outcome->tests_done.read();
    mismatches += outcome->mismatches_found.read();
    // A fault is the worker's own business until it has finished.
    if (finished) faults += outcome->fault != 0;
  }
  char text[256];
  const ProgressFigures figures{done, line.total_tests, mismatches, faults, elapsed_ms, line.duration_ms,
                                line.unit, line.time_box};
  format_progress(text, sizeof text, figures);
  if (!line.console) {
    std::fprintf(line.out, "progress: %s\n", text);
    flush_checked(line.out);
    return;
  }
  std::string shown = progress_bar(share_done(figures)) + text;
  size_t length = shown.size();
  // Blanks over what a longer earlier line left on the console.
  std::fprintf(line.out, "\r%s%*s%s", shown.c_str(),
               static_cast<int>(line.shown_length > length ? line.shown_length - length : 0), "", finished ? "\n" : "");
  flush_checked(line.out);  // unbuffered: only notices a lost write
  line.shown_length = length;
}

}  // namespace tarvelo
