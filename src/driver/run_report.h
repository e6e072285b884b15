// What a run with options reports: in text on standard output, and as a
// JSON report file.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "checks/catalogue/checks.h"
#include "checks/catalogue/known_answers.h"
#include "driver/cpu_run.h"
#include "driver/report_file.h"
#include "driver/run_identity.h"
#include "driver/run_plan.h"

namespace tarvelo {

inline constexpr const char* kVersion = "1.0";

// How a run ended: through to its end (or its time box), stopped before it
// by a stop signal or by output that could not be written, or before any
// test because something it needed was not there.
enum class RunStatus { complete, interrupted, failed_to_start };

// Everything known about a run: its plan, its identity and what each CPU did.
struct RunReport {
  const RunPlan* plan = nullptr;
  const std::vector<std::unique_ptr<CpuOutcome>>* outcomes = nullptr;
  RunIdentity identity;
  int64_t elapsed_ms = 0;
  // set by the run: interrupted with the stopping signal's number (0 if none), failed_to_start with a one-line reason
  RunStatus status = RunStatus::complete;
  int stop_signal = 0;
  std::string failure_reason;
  bool defective = false;
  int exit_code = 0;
};

// The command line that runs exactly test `sequence` (of `width`, in period
// `period`: named as --from=PERIOD:N only when it is not 0) again on
// `cpu` (kUnpinned: wherever the system puts it), without waiting for a key.
// `program` is quoted for a POSIX shell where it needs to be. A check that a
// run without --checks leaves out is named with --checks; a classic check
// needs no option, so its line is the one the classic run always printed.
std::string replay_command(const std::string& program, int cpu, uint64_t sequence, int width = 64,
                           CheckKind check = CheckKind::pmullw, uint64_t period = 0);

// The command line that sweeps row `row` of `width` again on `cpu`, naming
// `check` likewise.
std::string sweep_replay_command(const std::string& program, int cpu, int width, uint32_t row,
                                 CheckKind check = CheckKind::pmullw);

// The command line that runs the test or sweeps the row of `failure` again.
std::string replay_command(const std::string& program, int cpu, const Failure& failure);

// Every listed failure of the run, each CPU's in the order found, CPU after
// CPU: on_failure(failure, outcome) for each, then after_cpu(outcome) once
// per CPU. Every report walks the failures through here.
template <class OnFailure, class AfterCpu>
void walk_failures(const RunReport& report, OnFailure on_failure, AfterCpu after_cpu) {
  for (const auto& outcome : *report.outcomes) {
    for (size_t i = 0; i < outcome->failures.count; ++i) on_failure(outcome->failures.records[i], *outcome);
    after_cpu(*outcome);
  }
}
template <class OnFailure>
void walk_failures(const RunReport& report, OnFailure on_failure) {
  walk_failures(report, on_failure, [](const CpuOutcome&) {});
}

// Where an unfinished sweep would go on: the first row of the first width
// that some CPU did not finish. False when every chosen width was swept
// through to its end.
bool sweep_resume_point(const RunReport& report, int& width, uint32_t& row);

// In a sweep that stopped before its end, one line per width with the rows
// that not every CPU swept: what the run did not cover.
void print_sweep_gaps(FILE* out, const RunReport& report);

// One line for each check a sweep does not take (with why), and one for
// each check that is not available at a chosen width above 64 (the classic
// lines for 64 come with print_report).
void print_wide_unsupported(FILE* out, const RunReport& report);

// What the retest of a mismatch says about its cause, in a few words.
std::string retest_verdict(const RetestOutcome& retest, int cpu);

// How often the retries reproduced a failure, on each CPU tried, and the
// load pattern they recreated: "7 of 100 on CPU 3, 0 of 100 on CPU 4,
// retried under steady" ("when run again" for tests bound to no CPU).
std::string retry_counts_text(const RetestOutcome& retest, int cpu, const char* pattern);

// x XOR y lane by lane: the bits that were wrong.
WordQuad xor_of(const WordQuad& x, const WordQuad& y);

// The lanes of a quad in lanes of `bits` (16, 32 or 64), lane 0 first:
// "0123 4567 89AB CDEF", "45670123 CDEF89AB" or "CDEF89AB45670123" (a wider
// lane is its words, the low word first in memory).
std::string result_lanes_text(const WordQuad& quad, int bits);

// Lane `lane` (of `bits`) of a quad as a number.
uint64_t result_lane(const WordQuad& quad, int lane, int bits);

// A lane of `bits` as bits / 4 uppercase hex digits.
std::string hex_lane_text(uint64_t value, int bits);

// The lane size a record shows a check's operands in: the size the
// instruction reads them (words, dwords for PMULLD, qwords for VPMULLQ),
// and qwords for PMULUDQ and PMULDQ, of which only the low dword counts.
int operand_record_bits(CheckKind check);

// A sweep record's B as a lane of its check's size: the step, in both words
// of a 32-bit lane (every word of B holds it).
uint32_t sweep_lane_b(const SweepMismatch& record);

// How many lanes of its check's size a quad of a result holds: 4, 2 or 1.
int lanes_per_quad(CheckKind check);

// The lanes, in the check's own lane size, in which `got` differs from
// `expected` (bit i set: lane i of the quad).
unsigned differing_lanes(const MismatchRecord& record);

// The line that says which of the build's models failed its known answers.
std::string model_fault_text(const ModelFault& fault);

// One line per CPU with its tests and counters (and its fault, if any).
void print_cpu_summaries(FILE* out, const RunReport& report);

// Every recorded mismatch in full, the mismatches beyond the recorded ones,
// and every fault. Prints nothing for a clean run.
void print_failures(FILE* out, const RunReport& report);

// The JSON report of the run as it ended (its status says how).
std::string json_report_text(const RunReport& report);

// The short report that stands in the file while the run lasts: its identity,
// start time and settings, status "in_progress", nothing tested yet.
std::string in_progress_report_text(const RunReport& report);

// Writes the final report to `file` (see write_output_file). False, with a
// one-line reason in `error`, when it cannot be written.
bool write_json_report(const OutputFile& file, const RunReport& report, std::string& error);

// At the start of a run: replaces a regular file (or creates it) with the
// in-progress report, so that no earlier verdict stands there while this run
// lasts; a FIFO, a device or standard output gets only the final report.
bool write_in_progress_report(const OutputFile& file, const RunReport& report, std::string& error);

}  // namespace tarvelo
