// How a run with options ends: the status it ends with, the lines that say
// why it stopped or what it could not test, the report file, and the end of
// a run that could not start.
#pragma once

#include <cstdio>
#include <string>

#include "driver/metrics_file.h"
#include "driver/run_report.h"
#include "driver/run_stop.h"

namespace tarvelo {

// Once the tests and retests are done: the status (interrupted when a stop
// signal or lost output cut a worker's tests short, with the signal if it
// was one), whether a CPU computed
// wrongly, and the exit code: 2 for that, 1 when nothing at all could be
// tested, else 0. This is the moment after which a stop signal no longer
// changes the outcome: the report, the metrics and the way the process
// ends all follow what is noted here.
void note_how_the_run_ended(const RunStop& stop, RunReport& report);

// Whether the run ends by its stop signal: interrupted by one, nothing
// found wrong.
bool ends_by_signal(const RunReport& report);

// Whether any CPU ran a test (or swept a row) or found a fault.
bool any_test_ran(const RunReport& report);

// --- memory that runs out ---
// From watch_memory until stop_watching_memory, memory that runs out never
// throws (nothing aborts half-way through a report): the memory set aside
// is given back and the allocation tried again, first the reserve for a
// run's end once its tests are to start, then a small spare. With nothing
// left, the process ends at once without allocating: one line on standard
// error and, once tests ran, the verdict of what they found (unless
// printed) with exit code 2 after a mismatch, else 1; the metrics file is
// removed and so is a report file that holds no report of this run, so that
// no older result stands in either.
void watch_memory(const OutputFile& report_file, const MetricsFile& metrics);
// Before that, from the program's start: memory that runs out while the
// command line is read ends the process at once, allocating nothing, with
// the same line and exit code 1, after removing the regular files that the
// command line names with --report= and --metrics= (an earlier run's
// results must not stand for this one). `argv` must outlive the watch.
void watch_memory_from_the_start(int argc, char** argv);
// The report file holds this run's report (in progress or final).
void note_report_written();
// Sets aside about what the end of a run of `plan` needs (less when the
// system gives less), and from now on judges `report` when memory runs out.
void reserve_for_the_end(const RunPlan& plan, const RunReport& report);
// The verdict line is out.
void note_verdict_printed();
void stop_watching_memory();

// After the text report: the exit code (standard output lost turns 0 into
// 1), then the report file and the metrics, which both give that code. A
// write that fails turns 0 into 1 in the other file too, so the report, the
// metrics and the exit status tell the same. Returns the exit code.
int record_the_end(RunReport& report, MetricsFile& metrics);

// "the run was interrupted by SIGTERM before its end", for a run that a
// stop signal ended; nothing otherwise.
void print_interruption(FILE* out, const RunReport& report);

// For a run in which no chosen width had any instruction: each "not
// supported" line, then that nothing was tested.
void print_untested(FILE* out, const RunReport& report);

// Writes the final JSON report when the plan asks for one, replacing the
// in-progress one, with the run's end in its identity. When it cannot be
// written: one line on standard error, exit code 1 unless it is 2, and false.
bool write_report_file(RunReport& report);

// A run that could not start its tests (an option error once the report's
// path was understood, a thread or memory the system would not give, no
// fault guard): `error` on standard error, a report that says so, exit
// code 1. The metrics say so at the end of run_tool.
int fail_to_start(RunReport& report, const std::string& error, int exit_code = 1);

}  // namespace tarvelo
