// How a run with options ends: the status it ends with, the lines that say
// why it stopped or what it could not test, the report file, and the end of
// a run that could not start.
#pragma once

#include <cstdio>
#include <string>

#include "driver/run_report.h"
#include "driver/run_stop.h"

namespace tarvelo {

// Once the tests and retests are done: the status (interrupted when a stop
// signal or lost output cut a worker's tests short, with the signal if it
// was one), whether a CPU computed
// wrongly, and the exit code: 2 for that, 1 when nothing at all could be
// tested, else 0.
void note_how_the_run_ended(const RunStop& stop, RunReport& report);

// "the run was interrupted by SIGTERM before its end", for a run that a
// stop signal ended; nothing otherwise.
void print_interruption(FILE* out, const RunReport& report);

// For a run in which no chosen width had any instruction: each "not
// supported" line, then that nothing was tested.
void print_untested(FILE* out, const RunReport& report);

// Writes the final JSON report when the plan asks for one, replacing the
// in-progress one, with the run's end in its identity. When it cannot be
// written: one line on standard error, and exit code 1 unless it is 2.
void write_report_file(RunReport& report);

// A run that could not start its tests (a thread or memory the system
// would not give, no fault guard): `error` on standard error, a report that
// says so, exit code 1.
int fail_to_start(RunReport& report, const std::string& error);

}  // namespace tarvelo
