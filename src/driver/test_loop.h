// The timed loop of runs and tests, its status lines and the closing report.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "checks/random/blocks.h"
#include "checks/random/generator.h"
#include "checks/catalogue/checks.h"
#include "checks/catalogue/failures.h"
#include "driver/run_stop.h"
#include "driver/settings.h"

namespace tarvelo {

inline constexpr const char* kConsoleTitle = "MMX Multiplikationstest V1.0 Vantor/Halvorsk Aug 01";

// Where the loop prints. Redirected output is flushed at least once a second
// while status lines are printed, so a run that is killed loses at most about
// a second of them; a console is unbuffered and needs no flushing. Either way
// a lost write is noticed there (flush_checked).
struct StatusOutput {
  FILE* out;
  bool console;
  int64_t last_flush_ms;
};

// A 64-bit count that one thread advances while others read it. Only
// read-modify-write operations touch it: compilers for 32-bit x86 without
// SSE2 carry out plain 64-bit atomic loads and stores through the x87 unit,
// which the MMX state of a running test loop would corrupt (and the other
// way round); a locked compare-and-exchange is integer work.
class SharedCounter {
 public:
  void publish(uint64_t value) { value_.exchange(value, std::memory_order_relaxed); }
  void add(uint64_t amount) { value_.fetch_add(amount, std::memory_order_relaxed); }
  uint64_t read() const { return value_.fetch_add(0, std::memory_order_relaxed); }

 private:
  mutable std::atomic<uint64_t> value_{0};
};

// How a loop runs beyond its settings. The defaults are the classic loop.
struct LoopControl {
  int width = 64;                  // the instructions' vector width
  StatusOutput* output = nullptr;  // run headers and status lines; nullptr prints none
  uint64_t first_sequence = 1;     // where in the operand sequence the first test is
  int64_t deadline_ms = -1;        // ms_clock() time after which no block starts; -1: none
  FailureLog* log = nullptr;       // where located mismatches go; nullptr: counted only
  // Tests finished and mismatches found so far, for a monitor on another
  // thread; the first is written once a block, the second at each mismatch.
  SharedCounter* tests_done = nullptr;
  uint64_t tests_done_before = 0;  // added to what tests_done gets: earlier loops' tests
  SharedCounter* mismatches_found = nullptr;
  const RunStop* stop = nullptr;   // looked at before each block; nullptr: none
  // The period of first_sequence, and whether the tests go on into the next
  // period at the end of one (a run with options) instead of repeating the
  // period's operands (the classic run, period 0 throughout).
  uint64_t first_period = 0;
  bool new_periods = false;
  // Called after each block, outside the kernels, with `between_blocks_context`:
  // where a worker samples its conditions. nullptr: none.
  void (*between_blocks)(void* context) = nullptr;
  void* between_blocks_context = nullptr;
};

struct LoopOutcome {
  uint64_t tests_run = 0;
  bool deadline_reached = false;
  bool stopped = false;  // control.stop ended it
};

// The status line after test `test`: the test number in ten columns,
// " Tests " and one " <check> err: <count>" item per available check, "\n".
// Returns the length written (the buffer always suffices at
// kStatusLineSize bytes: every check at its longest count).
inline constexpr size_t kStatusLineSize = 24 + kCheckCount * 40;
size_t format_status_line(char* buffer, size_t size, uint32_t test, const Availability& availability,
                          const ErrorCounts& counts);

// Runs settings.runs runs of settings.count tests each at control.width,
// the available checks in every test, adding every mismatch to `counts` (a
// test counts at most one per check). `generator` must stand before test
// control.first_sequence of that width in control.first_period (see
// generator_at); with control.new_periods the loop moves it on to the next
// period at the end of each.
// Only integer work: the MMX state stays as the last kernel left it.
LoopOutcome run_tests(const Settings& settings, const Availability& availability,
                      const BlockRoutines& routines, OperandGenerator& generator, ErrorCounts& counts,
                      const LoopControl& control);

inline constexpr const char* kKeyPrompt = " ... press any key\n";

// The line that says the processor lacks `check` at `width`: at 64 bits a
// classic check's line as the classic report always printed it, otherwise
// the check, the width and the extension it needs.
std::string unsupported_text(CheckKind check, int width);

// The "not supported" lines, the used time and the verdict followed by
// `prompt`. REQUIRES: the MMX state is empty (floating point).
void print_report(FILE* out, const Availability& availability, int64_t elapsed_ms, bool defective,
                  const char* prompt = kKeyPrompt);

// "no errors detected" or "oh dear, processor is defective".
const char* verdict_text(bool defective);

// The verdict followed by `prompt`.
void print_verdict(FILE* out, bool defective, const char* prompt = kKeyPrompt);

// 0 after a clean test, 2 when any check counted a mismatch.
int exit_code_for(const ErrorCounts& counts);

}  // namespace tarvelo
