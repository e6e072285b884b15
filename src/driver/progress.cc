#include "driver/progress.h"

#include <algorithm>
#include <cinttypes>

namespace tarvelo {
namespace {

void format_duration(char* buffer, size_t size, int64_t ms) {
  int64_t seconds = (ms + 999) / 1000;
  std::snprintf(buffer, size, "%" PRId64 ":%02d:%02d", seconds / 3600, static_cast<int>(seconds / 60 % 60),
                static_cast<int>(seconds % 60));
}

}  // namespace

int64_t progress_interval_ms(const ProgressLine& line) { return line.console ? 250 : 10000; }

void format_progress(char* buffer, size_t size, const ProgressFigures& figures) {
  const uint64_t done = figures.done, total = figures.total;
  double rate = static_cast<double>(done) * 1000.0 / static_cast<double>(std::max<int64_t>(figures.elapsed_ms, 1));
  int64_t left_ms = rate > 0 ? static_cast<int64_t>(static_cast<double>(total - std::min(done, total)) / rate * 1000.0)
                             : -1;
  if (figures.duration_ms >= 0) {
    int64_t until_deadline = std::max<int64_t>(figures.duration_ms - figures.elapsed_ms, 0);
    left_ms = left_ms < 0 ? until_deadline : std::min(left_ms, until_deadline);
  }
  char left[32] = "?";
  if (left_ms >= 0) format_duration(left, sizeof left, left_ms);
  double percent = total == 0 ? 100.0 : 100.0 * static_cast<double>(done) / static_cast<double>(total);
  // Tests come by the million, sweep rows by the thousand per second at most.
  int length = figures.unit == ProgressUnit::tests
                   ? std::snprintf(buffer, size,
                                   "%" PRIu64 " of %" PRIu64 " tests (%.1f%%), %.1f M tests/s, %s left, %" PRIu64
                                   " mismatches",
                                   done, total, percent, rate / 1e6, left, figures.mismatches)
                   : std::snprintf(buffer, size,
                                   "%" PRIu64 " of %" PRIu64 " rows (%.1f%%), %.1f rows/s, %s left, %" PRIu64
                                   " mismatches",
                                   done, total, percent, rate, left, figures.mismatches);
  if (figures.faults != 0 && length > 0 && static_cast<size_t>(length) < size) {
    std::snprintf(buffer + length, size - static_cast<size_t>(length), ", %" PRIu64 " faults", figures.faults);
  }
}

std::string progress_bar(uint64_t done, uint64_t total) {
  constexpr int kWidth = 24;
  // In floating point: done * kWidth could overflow 64 bits.
  int filled = total == 0 ? kWidth
                          : static_cast<int>(static_cast<double>(std::min(done, total)) / static_cast<double>(total) * kWidth);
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
  format_progress(text, sizeof text,
                  {done, line.total_tests, mismatches, faults, elapsed_ms, line.duration_ms, line.unit});
  if (!line.console) {
    std::fprintf(line.out, "progress: %s\n", text);
    std::fflush(line.out);
    return;
  }
  std::string shown = progress_bar(done, line.total_tests) + text;
  size_t length = shown.size();
  // Blanks over what a longer earlier line left on the console.
  std::fprintf(line.out, "\r%s%*s%s", shown.c_str(),
               static_cast<int>(line.shown_length > length ? line.shown_length - length : 0), "", finished ? "\n" : "");
  line.shown_length = length;
}

}  // namespace tarvelo
