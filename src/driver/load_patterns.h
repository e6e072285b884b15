// Load patterns: ways of running the chosen CPUs that provoke what a steady
// load does not (the highest single-core clock, current transients, clock
// changes between vector widths, other work on the same execution units).
// The time box is shared among the chosen patterns in their order; every
// worker begins each pattern together with the others.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "driver/clock_sampling.h"
#include "driver/run_stop.h"

namespace tarvelo {

enum class LoadPattern : int {
  steady,     // all CPUs at once, all the time
  alone,      // one CPU at a time tests, the others block idle
  bursty,     // all CPUs in step: bursts of tests and idle gaps
  switching,  // the chosen widths alternate block by block
  mixed,      // blocks of tests and blocks of other vector multiplies in turn
};

inline constexpr int kPatternCount = 5;
inline constexpr LoadPattern kAllPatterns[kPatternCount] = {LoadPattern::steady, LoadPattern::alone,
                                                            LoadPattern::bursty, LoadPattern::switching,
                                                            LoadPattern::mixed};

// Bursty: each period of kBurstMs + kGapMs starts with a burst of tests and
// ends idle, on all CPUs in step (the periods count from the pattern's start).
inline constexpr int64_t kBurstMs = 10;
inline constexpr int64_t kGapMs = 10;

const char* pattern_name(LoadPattern pattern);
inline int pattern_index(LoadPattern pattern) { return static_cast<int>(pattern); }

// "steady,alone" or "all" -> the patterns in the order given, each once
// ("all" in the order of kAllPatterns). False on anything else.
bool parse_pattern_list(const std::string& text, std::vector<LoadPattern>& patterns);

// "steady, alone, bursty".
std::string pattern_list_text(const std::vector<LoadPattern>& patterns);

// One CPU's share of one pattern. Times in ms from the pattern's start.
struct PatternOutcome {
  bool ran = false;
  uint64_t tests = 0;
  int64_t elapsed_ms = 0;     // until this CPU's part of the pattern ended
  int64_t testing_ms = 0;     // of which in blocks of tests
  int64_t tested_from_ms = -1;  // the start of its first block of tests; -1: none
  int64_t tested_to_ms = -1;    // the end of its last
  int64_t cpu_time_ms = -1;   // the worker thread's CPU time in the pattern; -1: not known
  uint64_t events = 0;        // bursty: bursts; switching: width changes; mixed: blocks of other work
  // The core's measured clock over the pattern: at its start and end (for
  // `alone`, of the CPU's turn) and whatever the worker measured between.
  ClockRange clock;
};

// What the workers of one run share to run the patterns together: a
// barrier at the start of each pattern, which sets its common start and
// deadline, and the turn of `alone`. Waiting workers block on the condition
// variable (woken now and then to look at a stop signal).
class PatternSchedule {
 public:
  explicit PatternSchedule(int workers) : present_(workers), gone_(static_cast<size_t>(workers), false) {}

  // Waits for every worker still present; then the pattern starts for all,
  // its deadline an equal share of the time left to `box_deadline_ms`
  // among the `patterns_left`. False when a stop came while waiting.
  bool begin_pattern(int patterns_left, int64_t box_deadline_ms, const RunStop* stop, int64_t& start_ms,
                     int64_t& deadline_ms);
  // Alone: waits until it is `position`'s turn; its share ends at the
  // returned deadline, an equal share of what is left among the CPUs whose
  // turn is still to come. False on a stop (or a pattern without deadline).
  bool wait_turn(int position, int64_t pattern_deadline_ms, const RunStop* stop, int64_t& turn_deadline_ms);
  void pass_turn(int position);
  // Alone: waits, idle, until every CPU had its turn. False on a stop.
  bool wait_turns_done(const RunStop* stop);
  // The worker at `position` runs no more patterns (finished, stopped or
  // faulted): nobody waits for it any longer.
  void leave(int position);

 private:
  void open_pattern_locked();
  int next_present_locked(int after) const;

  std::mutex mutex_;
  std::condition_variable changed_;
  int present_;
  std::vector<bool> gone_;
  int arrived_ = 0;
  uint64_t opened_ = 0;  // patterns begun
  int patterns_left_ = 1;
  int64_t box_deadline_ms_ = -1;
  int64_t start_ms_ = 0;
  int64_t deadline_ms_ = -1;
  int turn_ = 0;
};

struct CpuJob;
struct CpuOutcome;
struct LoopControl;
struct RunReport;

// Runs the plan's patterns on the calling worker, under the fault guard,
// into `outcome` (its widths, totals and patterns); control.deadline_ms is
// the end of the whole time box.
void run_patterns(const CpuJob& job, const LoopControl& control, CpuOutcome& outcome);

// After the worker's tests, whatever ended them.
void leave_patterns(const CpuJob& job, const CpuOutcome& outcome);

// One line per pattern: its time, tests, the tests per second of a CPU
// while it tested, how many CPUs were busy on average, the measured clock.
void print_pattern_summary(FILE* out, const RunReport& report);

// Other work for the pattern `mixed`: floating-point multiply-adds and
// 32-bit vector multiplies (none of the instructions under test), about
// `rounds` short rounds of it. Only vector and integer registers: the MMX
// state of the tests stays untouched.
void run_other_vector_work(int rounds);

}  // namespace tarvelo
