#include "driver/tool.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "checks/checks.h"
#include "checks/cpu_features.h"
#include "checks/known_answers.h"
#include "checks/probe.h"
#include "driver/command_line.h"
#include "driver/cpu_run.h"
#include "driver/fleet_summary.h"
#include "driver/options.h"
#include "driver/progress.h"
#include "driver/run_plan.h"
#include "driver/run_report.h"
#include "driver/settings.h"
#include "driver/test_loop.h"
#include "platform/platform.h"

namespace tarvelo {
namespace {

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
  std::fflush(stdout);
  wait_key();
  return exit_code_for(counts);
}

// The main thread runs the tests itself: one run without --cpus.
std::vector<std::unique_ptr<CpuOutcome>> run_on_this_thread(const CpuJob& job, bool console, int64_t& elapsed_ms) {
  std::vector<std::unique_ptr<CpuOutcome>> outcomes;
  outcomes.push_back(std::make_unique<CpuOutcome>());
  StatusOutput output{stdout, console, ms_clock()};
  LoopControl control;
  control.output = job.plan->quiet ? nullptr : &output;
  int64_t start_ms = ms_clock();
  if (job.plan->duration_ms >= 0) control.deadline_ms = start_ms + job.plan->duration_ms;
  run_guarded_tests(job, control, *outcomes[0]);
  elapsed_ms = ms_clock() - start_ms;
  return outcomes;
}

// Runs on worker threads: several CPUs, one chosen CPU, or a sweep (which
// shows its progress even on one CPU, unbound when no CPU was chosen).
bool run_on_workers(CpuJob& job, bool console, RunReport& report,
                    std::vector<std::unique_ptr<CpuOutcome>>& outcomes, std::string& error) {
  const RunPlan& plan = *job.plan;
  StatusOutput output{stdout, console, ms_clock()};
  ProgressLine line{stdout, console, plan.work_per_cpu() * plan.cpus.size(), plan.duration_ms,
                    plan.sweep() ? ProgressUnit::rows : ProgressUnit::tests};
  ProgressWatcher watcher;
  if (plan.cpus.size() == 1 && !plan.sweep()) {
    if (!plan.quiet) job.output = &output;  // one CPU: the classic status lines
  } else if (!plan.quiet) {
    std::string where =
        plan.cpus[0] == kUnpinned ? std::string("any CPU") : "CPUs " + format_cpu_list(plan.cpus);
    if (plan.sweep()) {
      std::printf("sweeping all operand pairs on %s, %s reference\n", where.c_str(),
                  sweep_reference_name(plan.sweep_reference));
    } else {
      std::printf("testing %s at once: %u tests per run, %u runs\n", where.c_str(), plan.settings.count,
                  plan.settings.runs);
    }
    std::fflush(stdout);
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
  static std::atomic<bool> interrupted{false};
  const RunPlan& plan = *job.plan;
  if (plan.sweep()) {
    watch_interrupts(&interrupted);
    job.interrupted = &interrupted;
  }
  if (plan.runs_anything()) {
    if (!plan.cpus.empty()) {
      finish_kernels(plan.mmx);  // the probe's: this thread runs no kernel from here on
      if (!run_on_workers(job, console, report, outcomes, error)) return false;
    } else {
      outcomes = run_on_this_thread(job, console, report.elapsed_ms);
    }
    for (const auto& outcome : outcomes) {
      if (outcome->guard_unavailable) {
        error = kNoFaultGuard;
        return false;
      }
    }
    retest_mismatches(outcomes, job);
  } else {
    finish_kernels(plan.mmx);  // the probe's, when nothing is tested
  }
  report.interrupted = interrupted.load();
  for (const auto& outcome : outcomes) report.defective = report.defective || outcome->defective();
  report.exit_code = report.defective ? 2 : 0;
  return true;
}

// The text report of a finished run on standard output, then the JSON report.
void report_run(RunReport& report) {
  const RunPlan& plan = *report.plan;
  bool summaries = report.outcomes->size() > 1 || plan.sweep() || plan.widths.size() > 1;
  if (!plan.quiet && summaries) print_cpu_summaries(stdout, report);
  print_failures(stdout, report);
  const char* prompt = plan.wait ? kKeyPrompt : "\n";
  if (plan.quiet) {
    print_verdict(stdout, report.defective, prompt);
  } else {
    print_wide_unsupported(stdout, report);
    int resume_width;
    uint32_t resume_row;
    if (plan.sweep() && sweep_resume_point(report, resume_width, resume_row)) {
      std::printf("the sweep stopped%s before the end: resume with --resume-from=%d:%u\n",
                  report.interrupted ? " at Ctrl+C" : "", resume_width, resume_row);
    }
    const WidthPlan* classic = plan.find_width(64);
    print_report(stdout, classic != nullptr ? classic->availability : Availability{}, report.elapsed_ms,
                 report.defective, prompt);
  }
  std::fflush(stdout);
  if (!plan.report_path.empty()) {
    std::string error;
    if (!write_json_report(plan.report_path, report, error)) {
      std::fprintf(stderr, "%s\n", error.c_str());
      report.exit_code = report.defective ? 2 : 1;
    }
  }
}

// A run with options: the same tests, each failure on record.
int extended_run(const RunPlan& plan, const ToolHooks& hooks, const BlockRoutines& routines, bool console) {
  RunReport report;
  report.plan = &plan;
  std::vector<std::unique_ptr<CpuOutcome>> outcomes;
  report.outcomes = &outcomes;
  CpuJob job;
  job.plan = &plan;
  job.routines = routines;
  job.sweep_kernels = hooks.sweep_kernels;
  std::string error;
  if (!run_plan(job, console, report, outcomes, error)) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return 1;
  }
  report_run(report);
  if (plan.wait) wait_key();
  return report.exit_code;
}

}  // namespace

int run_tool(int argc, char** argv, const ToolHooks& hooks) {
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
    std::fflush(stdout);
    if (!options.no_wait) wait_key();
    return 3;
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
    std::fprintf(stderr, "%s\n", kNoFaultGuard);
    return 1;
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
      std::fprintf(stderr, "%s\n", kNoFaultGuard);
      return 1;
    }
  }
  complete_plan(options, availability, plan);
  return extended_run(plan, hooks, routines, console);
}

}  // namespace tarvelo
