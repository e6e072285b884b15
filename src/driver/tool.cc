#include "driver/tool.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "checks/checks.h"
#include "checks/cpu_features.h"
#include "checks/known_answers.h"
#include "checks/probe.h"
#include "driver/command_line.h"
#include "driver/cpu_run.h"
#include "driver/fleet_summary.h"
#include "driver/metrics_file.h"
#include "driver/options.h"
#include "driver/progress.h"
#include "driver/run_plan.h"
#include "driver/run_end.h"
#include "driver/run_report.h"
#include "driver/run_stop.h"
#include "driver/settings.h"
#include "driver/test_loop.h"
#include "platform/platform.h"

namespace tarvelo {
namespace {

constexpr const char* kOutOfMemory = "tarvelo: not enough memory for the run";
constexpr const char* kNoFaultGuard = "tarvelo: cannot install the fault guard; the processor was not tested";

// The classic mode: no option given. Its output is exactly what it always was.
int classic_run(const Settings& settings, bool console, const BlockRoutines& routines,
                OperandGenerator& generator, const Availability& availability) {
  ErrorCounts counts;
  int64_t elapsed_ms = 0;
  if (availability.any()) {
    StatusOutput output{stdout, console, ms_clock()};
    LoopControl control;
    control.output = &output;
    int64_t start_ms = ms_clock();
    run_tests(settings, availability, routines, generator, counts, control);
    finish_kernels(availability);  // after the last kernel, before any floating point
    elapsed_ms = ms_clock() - start_ms;
  }
  print_report(stdout, availability, elapsed_ms, counts.any());
  flush_checked(stdout);
  wait_key();
  return finish_output(exit_code_for(counts));
}

// Where a run with options prints its lines: standard output, or standard
// error when the JSON report goes to standard output (--report=-).
FILE* text_out(const RunPlan& plan) { return plan.report.standard_output ? stderr : stdout; }

// The main thread runs the tests itself: one run without --cpus.
void run_on_this_thread(const CpuJob& job, bool console, std::vector<std::unique_ptr<CpuOutcome>>& outcomes,
                        int64_t& elapsed_ms) {
  outcomes.push_back(std::make_unique<CpuOutcome>());
  StatusOutput output{text_out(*job.plan), console, ms_clock()};
  LoopControl control;
  control.output = job.plan->quiet ? nullptr : &output;
  int64_t start_ms = ms_clock();
  if (job.plan->duration_ms >= 0) control.deadline_ms = start_ms + job.plan->duration_ms;
  run_guarded_tests(job, control, *outcomes[0]);
  elapsed_ms = ms_clock() - start_ms;
}

// Runs on worker threads: several CPUs, one chosen CPU, or a sweep (which
// shows its progress even on one CPU, unbound when no CPU was chosen).
bool run_on_workers(CpuJob& job, bool console, RunReport& report,
                    std::vector<std::unique_ptr<CpuOutcome>>& outcomes, std::string& error) {
  const RunPlan& plan = *job.plan;
  FILE* out = text_out(plan);
  StatusOutput output{out, console, ms_clock()};
  ProgressLine line{out, console, plan.total_work(), plan.duration_ms,
                    plan.sweep() ? ProgressUnit::rows : ProgressUnit::tests};
  ProgressWatcher watcher;
  if (plan.cpus.size() == 1 && !plan.sweep()) {
    if (!plan.quiet) job.output = &output;  // one CPU: the classic status lines
  } else if (!plan.quiet) {
    std::string where =
        plan.cpus[0] == kUnpinned ? std::string("any CPU") : "CPUs " + format_cpu_list(plan.cpus);
    if (plan.sweep()) {
      std::fprintf(out, "sweeping all operand pairs on %s, %s reference\n", where.c_str(),
                   sweep_reference_name(plan.sweep_reference));
    } else if (plan.time_box) {
      std::fprintf(out, "testing %s at once for %.0f s\n", where.c_str(),
                   static_cast<double>(plan.duration_ms) / 1000.0);
    } else {
      std::fprintf(out, "testing %s at once: %u tests per run, %u runs\n", where.c_str(), plan.settings.count,
                   plan.settings.runs);
    }
    flush_checked(out);
    watcher.interval_ms = progress_interval_ms(line);
    watcher.report = [&line](const auto& running, int64_t elapsed_ms, bool finished) {
      show_progress(line, running, elapsed_ms, finished);
    };
  }
  return run_on_cpus(plan.cpus, job, watcher, outcomes, report.elapsed_ms, error);
}

// Runs the plan's tests and their retests. False with one line in `error`
// when the workers could not start.
bool run_plan(CpuJob& job, bool console, RunReport& report, std::vector<std::unique_ptr<CpuOutcome>>& outcomes,
              std::string& error) {
  const RunPlan& plan = *job.plan;
  if (plan.runs_anything()) {
    if (!plan.cpus.empty()) {
      if (!run_on_workers(job, console, report, outcomes, error)) return false;
    } else {
      run_on_this_thread(job, console, outcomes, report.elapsed_ms);
    }
    for (const auto& outcome : outcomes) {
      if (outcome->guard_unavailable) {
        error = kNoFaultGuard;
        return false;
      }
    }
    retest_mismatches(outcomes, job);
  } else {
    // Each planned CPU is in the report, with nothing done.
    for (int cpu : plan.cpus.empty() ? std::vector<int>{kUnpinned} : plan.cpus) {
      outcomes.push_back(std::make_unique<CpuOutcome>());
      outcomes.back()->cpu = cpu;
    }
  }
  note_how_the_run_ended(*job.stop, report);
  return true;
}

// The text report of a finished run, then the JSON report.
void report_run(RunReport& report) {
  const RunPlan& plan = *report.plan;
  FILE* out = text_out(plan);
  bool summaries = report.outcomes->size() > 1 || plan.sweep() || plan.widths.size() > 1;
  if (!plan.quiet && summaries) print_cpu_summaries(out, report);
  print_failures(out, report);
  const char* prompt = plan.wait ? kKeyPrompt : "\n";
  print_interruption(out, report);
  int resume_width;
  uint32_t resume_row;
  if (plan.sweep() && sweep_resume_point(report, resume_width, resume_row)) {
    if (plan.quiet) print_sweep_gaps(out, report);
    std::fprintf(out, "the sweep stopped%s before the end: resume with --resume-from=%d:%u\n",
                 report.stop_signal != 0 ? (" by " + signal_name(report.stop_signal)).c_str() : "", resume_width,
                 resume_row);
  }
  const WidthPlan* classic = plan.find_width(64);
  if (!plan.runs_anything()) {
    print_untested(out, report);
  } else if (plan.quiet) {
    print_verdict(out, report.defective, prompt);
  } else {
    print_wide_unsupported(out, report);
    print_report(out, classic != nullptr ? classic->availability : Availability{}, report.elapsed_ms,
                 report.defective, prompt);
  }
  flush_checked(out);
  write_report_file(report);
}

// A run with options: the same tests, each failure on record.
int extended_run(const RunPlan& plan, const ToolHooks& hooks, const BlockRoutines& routines, bool console,
                 MetricsFile& metrics) {
  static RunStop stop;
  watch_stop_signals(&stop.signal);
  RunReport report;
  report.plan = &plan;
  std::vector<std::unique_ptr<CpuOutcome>> outcomes;
  report.outcomes = &outcomes;
  CpuJob job;
  job.plan = &plan;
  job.routines = routines;
  job.sweep_kernels = hooks.sweep_kernels;
  job.stop = &stop;
  finish_kernels(plan.mmx);  // the probe's, before the floating point of the facts and reports
  // The report file says from now on that this run is in progress: a run
  // that never ends leaves that, never an earlier run's verdict.
  report.identity = start_identity(plan);
  std::string error;
  if (!write_in_progress_report(plan.report, report, error)) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return 1;
  }
  bool started;
  try {
    started = run_plan(job, console, report, outcomes, error);
  } catch (const std::bad_alloc&) {
    started = false;
    error = kOutOfMemory;
  }
  if (!started) return fail_to_start(report, error);
  report_run(report);
  const int stop_signal = stop.signal.load();
  // A clean run that a stop signal ended ends by that signal: its metrics
  // give the status a shell sees then, 128 + the signal.
  // (Also when the signal left a file unwritten: that was said on standard error.)
  const bool ends_by_signal = report.exit_code != 2 && stop_signal != 0;
  const int metrics_exit_code = write_metrics_file(  // before the key wait
      metrics, run_metrics(report), ends_by_signal ? 128 + stop_signal : report.exit_code);
  if (!ends_by_signal) report.exit_code = metrics_exit_code;
  if (plan.wait) wait_key();  // none after a stop signal; one during it ends it
  int exit_code = finish_output(report.exit_code);
  // Nothing wrong found, and a stop signal came (at any time since the watch
  // began): end as it asked, so that a shell, `timeout` or a service manager
  // sees an interrupted program.
  const int end_signal = stop.signal.load();
  if (exit_code != 2 && end_signal != 0) end_by_signal(end_signal);
  return exit_code;
}

int run_checks(int argc, char** argv, const Options& options, const ToolHooks& hooks, MetricsFile& metrics);

// A run with options whose fault guard could not be installed while the
// instructions were probed: it failed to start, and a report path given
// gets a report that says so instead of what stood there before. Nothing
// was tested, so the report gives no instruction as available.
int fail_without_fault_guard(const Options& options, RunPlan& plan) {
  Availability untested[kWidthCount];
  for (Availability& width : untested) width.available.fill(false);
  plan.mmx = untested[width_index(64)];
  complete_plan(options, untested, plan);
  std::vector<std::unique_ptr<CpuOutcome>> outcomes;
  RunReport report;
  report.plan = &plan;
  report.outcomes = &outcomes;
  report.identity = start_identity(plan);
  return fail_to_start(report, kNoFaultGuard);
}

int run_tool_unguarded(int argc, char** argv, const ToolHooks& hooks) {
  Options options;
  std::string error;
  if (!parse_options(argc, argv, options, error)) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return 1;
  }
  if (options.help) {
    std::fputs(help_text(), stdout);
    return 0;
  }
  if (options.version) {
    std::printf("tarvelo %s\n", kVersion);
    return 0;
  }
  if (!options.summary_path.empty()) return summarize_reports(options.summary_path, stdout, stderr);
  MetricsFile metrics;
  if (!options.metrics_path.empty() && !begin_metrics_file(options.metrics_path, metrics, error)) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return 1;
  }
  // Every way the run ends writes the metrics, also one before any test.
  return finish_metrics_file(metrics, run_checks(argc, argv, options, hooks, metrics));
}

// The run after the options were read: the checks, the probes and the tests.
int run_checks(int argc, char** argv, const Options& options, const ToolHooks& hooks, MetricsFile& metrics) {
  std::string error;
  set_console_title(kConsoleTitle);
  bool console = prepare_console_output();
  Settings settings;
  if (!read_count_args(options.positional, settings)) {
    show_usage(!options.no_wait);
    return 1;
  }

  BlockRoutines routines = best_block_routines();
  routines.kernels = hooks.kernels;
  ModelFault model_fault;
  if (!models_pass_known_answers(run_model, routines, model_fault)) {
    std::fputs(model_fault_text(model_fault).c_str(), stdout);
    flush_checked(stdout);
    if (!options.no_wait) wait_key();
    return finish_output(3);
  }
  RunPlan plan;
  plan.settings = settings;
  plan.command_line.assign(argv, argv + argc);
  if (options.given && !check_options(options, plan, error)) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return 1;
  }

  OperandGenerator generator;
  WordQuad a, b, result;
  fill_quad(generator, a);  // the probe's operands
  fill_quad(generator, b);
  if (!probe_instructions(a, b, result, plan.mmx)) {
    if (!options.given) {
      std::fprintf(stderr, "%s\n", kNoFaultGuard);
      return 1;
    }
    return fail_without_fault_guard(options, plan);
  }
  if (!options.given) return classic_run(settings, console, routines, generator, plan.mmx);

  // The wider forms: probed only where CPUID and the OS allow them.
  Availability availability[kWidthCount];
  availability[width_index(64)] = plan.mmx;
  CpuFeatures features = detect_cpu_features();
  for (int width : options.widths) {
    if (width == 64) continue;
    if (!probe_width(width, width_supported(features, width), a, b, availability[width_index(width)])) {
      finish_kernels(plan.mmx);
      return fail_without_fault_guard(options, plan);
    }
  }
  complete_plan(options, availability, plan);
  return extended_run(plan, hooks, routines, console, metrics);
}

}  // namespace

int run_tool(int argc, char** argv, const ToolHooks& hooks) {
  try {
    return run_tool_unguarded(argc, argv, hooks);
  } catch (const std::bad_alloc&) {
    std::fprintf(stderr, "%s\n", kOutOfMemory);
    return 1;
  }
}

}  // namespace tarvelo
