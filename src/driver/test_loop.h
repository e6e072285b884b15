// The timed loop of runs and tests, its status lines and the closing report.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "checks/blocks.h"
#include "checks/checks.h"
#include "driver/settings.h"

namespace tarvelo {

inline constexpr const char* kConsoleTitle = "MMX Multiplikationstest V1.0 Vantor/Halvorsk Aug 01";

// Where the loop prints. Redirected output is flushed at least once a second
// while status lines are printed, so a run that is killed loses at most about
// a second of them; a console is unbuffered and needs no flushing.
struct StatusOutput {
  FILE* out;
  bool console;
  int64_t last_flush_ms;
};

// The status line after test `test`: the test number in ten columns,
// " Tests " and one " <check> err: <count>" item per available check, "\n".
// Returns the length written (the buffer always suffices at 128 bytes).
size_t format_status_line(char* buffer, size_t size, uint32_t test, const Availability& availability,
                          const ErrorCounts& counts);

// Runs settings.runs runs of settings.count tests each, the available checks
// in every test, adding every mismatch to `counts`. Only integer work: the
// MMX state stays as the last kernel left it.
void run_tests(const Settings& settings, const Availability& availability,
               const BlockRoutines& routines, OperandGenerator& generator, ErrorCounts& counts,
               StatusOutput& output);

// The "not supported" lines, the used time and the verdict with the prompt.
// REQUIRES: the MMX state is empty (floating point).
void print_report(FILE* out, const Availability& availability, int64_t elapsed_ms,
                  const ErrorCounts& counts);

// 0 after a clean test, 2 when any check counted a mismatch.
int exit_code_for(const ErrorCounts& counts);

}  // namespace tarvelo
