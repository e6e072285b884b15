// Why a run with options stops before its end, as the workers see it: a stop
// signal (SIGINT, SIGTERM, SIGHUP), or standard output that can no longer be
// written while nothing else carries the result, so that what the run finds
// would reach nobody. The workers look at it once per block of tests (a sweep
// once per row).
#pragma once

#include <atomic>
#include <cstdio>
#include <string>

namespace tarvelo {

struct RunStop {
  std::atomic<int> signal{0};  // the stop signal seen; 0: none
  // False when a report file or a metrics file takes the result: lost
  // standard output then does not stop the tests.
  bool stop_on_lost_output = true;
  bool requested() const;
};

// Flushes `out` and tells whether everything written to it so far got
// through. The first failure's reason is kept (see output_failure); every
// RunStop then reads as requested, so the workers stop at the end of their
// block.
bool flush_checked(FILE* out);

// Right after a print call to `out`: whether the stream is still sound. When
// that call's write failed, its reason (still in errno) is kept as for
// flush_checked.
bool output_sound(FILE* out);

// The system's reason for the first failed or short write that flush_checked
// saw ("No space left on device"); empty while there was none.
std::string output_failure();

// At the end of a run: flushes standard output once more and, if anything
// written to it was lost, says so in one line on standard error. Returns
// the exit code the run ends with: `exit_code`, or 1 in place of 0 when
// the output was lost (2, a processor that computed wrongly, stays 2).
int finish_output(int exit_code);

}  // namespace tarvelo
