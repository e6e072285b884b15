#include "driver/tool.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "checks/catalogue/checks.h"
#include "checks/catalogue/cpu_features.h"
#include "checks/catalogue/known_answers.h"
#include "checks/probe/probe.h"
#include "driver/command_line.h"
#include "driver/cpu_run.h"
#include "driver/fleet_summary.h"
#include "driver/load_patterns.h"
#include "driver/metrics_file.h"
#include "driver/options.h"
#include "driver/progress.h"
#include "driver/run_plan.h"
#include "driver/run_end.h"
#include "driver/run_report.h"
#include "driver/run_stop.h"
#include "driver/settings.h"
#include "driver/svg_plot.h"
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
                    plan.sweep() ? ProgressUnit::rows : ProgressUnit::tests, plan.time_box};
  ProgressWatcher watcher;
  if (plan.cpus.size() == 1 && !plan.sweep() && plan.patterns.empty()) {
    if (!plan.quiet) job.output = &output;  // one CPU: the classic status lines
  } else if (!plan.quiet) {
    std::string where =
        plan.cpus[0] == kUnpinned ? std::string("any CPU") : "CPUs " + format_cpu_list(plan.cpus);
    if (plan.sweep()) {
      std::fprintf(out, "sweeping all operand pairs on %s, %s reference\n", where.c_str(),
                   sweep_reference_name(plan.sweep_reference));
    } else if (!plan.patterns.empty()) {
      std::fprintf(out, "testing %s for %.0f s in the patterns %s, %.1f s each\n", where.c_str(),
                   static_cast<double>(plan.duration_ms) / 1000.0, pattern_list_text(plan.patterns).c_str(),
                   static_cast<double>(plan.duration_ms) / 1000.0 / static_cast<double>(plan.patterns.size()));
    } else if (plan.time_box) {
      std::fprintf(out, "testing %s at once for %.0f s\n", where.c_str(),
                   static_cast<double>(plan.duration_ms) / 1000.0);
    } else {
      std::fprintf(out, "testing %s at once: %u tests per run, %u %s\n", where.c_str(), plan.settings.count,
                   plan.settings.runs, plan.settings.runs == 1 ? "run" : "runs");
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

// The text report of a finished run.
void report_run(RunReport& report) {
  const RunPlan& plan = *report.plan;
  FILE* out = text_out(plan);
  bool summaries = report.outcomes->size() > 1 || plan.sweep() || plan.widths.size() > 1;
  if (!plan.quiet && summaries) print_cpu_summaries(out, report);
  if (!plan.quiet && !plan.patterns.empty()) print_pattern_summary(out, report);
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
  note_verdict_printed();
  flush_checked(out);
}

// What a run with options knows before its tests: the plan so far, and the
// report that stands in the report file from the moment its path is known.
struct RunStart {
  RunPlan plan;
  std::vector<std::unique_ptr<CpuOutcome>> no_outcomes;
  RunReport report;
};

// The plan as the options give it, with no instruction found available and
// no CPU: what a report says before the probes, or of a run that did not
// start.
void plan_untested(const Options& options, RunPlan& plan) {
  Availability untested[kWidthCount];
  for (Availability& width : untested) {
    width.selected = options.checks;
    width.available.fill(false);
  }
  plan.mmx = untested[width_index(64)];
  complete_plan(options, untested, plan);
  plan.cpus.clear();
}

// A run with options that fails before its tests: `error` on standard
// error and, once the report's path is known, a report that says the run
// did not start and why (so does the plot, once its path was checked).
// Nothing was tested, so the report gives no instruction as available and
// no CPU.
int fail_before_tests(const Options& options, RunStart& start, const std::string& error, int exit_code = 1) {
  if (!start.plan.report.given() && !start.plan.plot.given()) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return finish_output(exit_code);
  }
  plan_untested(options, start.plan);
  start.report.identity.cpus.clear();
  return fail_to_start(start.report, error, exit_code);
}

// The values of --report and --metrics among options that could not all
// be read (the last of each, as when they can). False when there is neither.
bool find_output_paths(int argc, char** argv, Options& paths) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (!is_option(argv[i])) continue;
    if (arg.rfind("--report=", 0) == 0 && arg.size() > 9) paths.report_path = arg.substr(9);
    if (arg.rfind("--metrics=", 0) == 0 && arg.size() > 10) paths.metrics_path = arg.substr(10);
  }
  paths.given = true;
  return !paths.report_path.empty() || !paths.metrics_path.empty();
}

// The tests' numbers go up to 2^64 - 1: a start from which the planned
// tests (a time box plans 4294967295 runs of 4294967295) would go past it
// is refused, so that every test has its own number and every replay
// command is one the tool accepts.
bool check_first_test(const RunPlan& plan, std::string& error) {
  if (plan.sweep()) return true;
  const uint64_t tests = uint64_t{plan.settings.count} * plan.settings.runs;
  if (tests == 0) return true;
  const uint64_t last_start = UINT64_MAX - tests + 1;
  if (plan.first_sequence <= last_start) return true;
  error = "tarvelo: invalid value '" + std::to_string(plan.first_sequence) +
          "' for '--from': the tests would go past test 18446744073709551615, the last number; at most " +
          std::to_string(last_start) + (plan.time_box ? " with a time limit and no count" : " with this count and runs");
  return false;
}

// The stop signals of a run with options, watched from the moment the
// options are read: one that comes before the tests stops them before the
// first block, and the run ends by it as after any other stop.
RunStop& run_stop() {
  static RunStop stop;
  return stop;
}

// A run with options: the same tests, each failure on record.
int extended_run(RunStart& start, const ToolHooks& hooks, const BlockRoutines& routines, bool console,
                 MetricsFile& metrics) {
  RunStop& stop = run_stop();
  const RunPlan& plan = start.plan;
  // A report file or a metrics file carries the result: standard output
  // that is lost does not stop the tests then.
  stop.stop_on_lost_output = !plan.report.given() && !metrics.output.given();
  RunReport& report = start.report;
  std::vector<std::unique_ptr<CpuOutcome>> outcomes;
  report.outcomes = &outcomes;
  CpuJob job;
  job.plan = &plan;
  job.routines = routines;
  job.sweep_kernels = hooks.sweep_kernels;
  job.stop = &stop;
  PatternSchedule schedule(static_cast<int>(plan.cpus.size()));
  if (!plan.patterns.empty()) job.patterns = &schedule;
  finish_kernels(plan.mmx);  // the probe's, before the floating point of the facts and reports
  std::string error;
  if (!write_in_progress_plot(report, error)) {
    start.plan.plot = OutputFile{};  // the path takes nothing: no plot at the end either
    return fail_to_start(report, error);
  }
  bool started;
  try {
    // Each tested CPU's conditions at the start, for the final report.
    report.identity.cpus.clear();
    for (int cpu : plan.cpus) {
      if (cpu != kUnpinned) report.identity.cpus.push_back(CpuConditions{cpu, cpu_facts(cpu), CpuFacts{}});
    }
    reserve_for_the_end(plan, report);
    started = run_plan(job, console, report, outcomes, error);
  } catch (const std::bad_alloc&) {
    // Memory that ran out after some test ran (in a retest, say) does not
    // hide what the tests found: the run ends with it.
    started = false;
    error = kOutOfMemory;
    if (any_test_ran(report)) {
      note_how_the_run_ended(stop, report);
      started = true;
    }
  }
  if (!started) return fail_to_start(report, error);
  // The end, from the outcome noted when the tests ended: the text, then
  // the exit code, the report and the metrics, which agree.
  report_run(report);
  const int exit_code = record_the_end(report, metrics);
  // A stop signal that came after the tests ended changes nothing but the
  // key wait: it skips the wait (wait_key returns at once after any stop
  // signal since the watch began) or ends it.
  if (plan.wait) wait_key();
  // Nothing wrong found, and a stop signal ended the tests: end as it
  // asked, so that a shell, `timeout` or a service manager sees an
  // interrupted program.
  if (ends_by_signal(report)) end_by_signal(report.stop_signal);
  return exit_code;
}

int run_checks(int argc, char** argv, const Options& options, const ToolHooks& hooks, MetricsFile& metrics,
               RunStart& start);


// The run once the options were read (or none was given): the report
// file's and the metrics file's paths, then run_checks.
// `option_error`: the options could not be read; the report and metrics
// paths found say so.
int run_with_options(int argc, char** argv, const Options& options, const ToolHooks& hooks, RunStart& start,
                     MetricsFile& metrics, const std::string& option_error) {
  std::string error;
  if (options.given) watch_stop_signals(&run_stop().signal);
  start.plan.command_line.assign(argv, argv + argc);
  start.report.plan = &start.plan;
  start.report.outcomes = &start.no_outcomes;
  const bool report_usable =
      options.report_path.empty() || check_output_file(options.report_path, "report", start.plan.report, error);
  std::string metrics_error;
  if (!options.metrics_path.empty() && !begin_metrics_file(options.metrics_path, metrics, metrics_error)) {
    metrics = MetricsFile{};  // the path takes nothing: there is no file to write
  }
  if (!report_usable) {
    std::fprintf(stderr, "%s\n", (option_error.empty() ? error : option_error).c_str());
    return finish_metrics_file(metrics, 1);
  }
  if (start.plan.report.given()) {
    // The settings as given; what the probes find comes with the final report.
    read_count_args(options.positional, start.plan.settings);
    plan_untested(options, start.plan);
    start.report.identity = start_identity(start.plan);
    if (!write_in_progress_report(start.plan.report, start.report, error)) {
      std::fprintf(stderr, "%s\n", error.c_str());
      return finish_metrics_file(metrics, 1);
    }
    note_report_written();
  } else if (options.given) {
    start.report.identity = start_identity(start.plan);
  }
  int exit_code;
  if (!option_error.empty()) {
    exit_code = fail_before_tests(options, start, option_error);
  } else if (!metrics_error.empty()) {
    exit_code = fail_before_tests(options, start, metrics_error);
  } else {
    // Every way the run ends writes the metrics, also one before any test.
    try {
      exit_code = run_checks(argc, argv, options, hooks, metrics, start);
    } catch (const std::bad_alloc&) {
      // Before any test: a run that tested ends in extended_run.
      std::fprintf(stderr, "%s\n", kOutOfMemory);
      exit_code = 1;
    }
  }
  try {
    return finish_metrics_file(metrics, exit_code);
  } catch (const std::bad_alloc&) {
    remove_metrics_file(metrics);
    return exit_code == 0 ? 1 : exit_code;
  }
}

// run_with_options with the memory set aside for the end of the run, and
// the end that needs none when even that runs out.
int run_watching_memory(int argc, char** argv, const Options& options, const ToolHooks& hooks,
                        const std::string& option_error) {
  RunStart start;
  MetricsFile metrics;
  watch_memory(start.plan.report, metrics);
  const int exit_code = run_with_options(argc, argv, options, hooks, start, metrics, option_error);
  stop_watching_memory();
  return exit_code;
}

int run_tool_unguarded(int argc, char** argv, const ToolHooks& hooks) {
  Options options;
  std::string error;
  if (!parse_options(argc, argv, options, error)) {
    // A report or metrics path among the options still says that this run
    // did not start, in place of what an earlier run left there.
    Options paths;
    if (!find_output_paths(argc, argv, paths)) {
      std::fprintf(stderr, "%s\n", error.c_str());
      return 1;
    }
    return run_watching_memory(argc, argv, paths, hooks, error);
  }
  if (options.help) {
    std::fputs(help_text(), stdout);
    return 0;
  }
  if (options.version) {
    std::printf("tarvelo %s\n", kVersion);
    return 0;
  }
  if (!options.summary_path.empty()) {
    // The summary judges a report too large for memory as unreadable and
    // goes on with the others: there, memory that runs out throws.
    std::set_new_handler(nullptr);
    return finish_output(summarize_reports(options.summary_path, stdout, stderr));
  }
  // The report file says from the moment its path is known that this run
  // is in progress: a run killed at any later moment leaves that, never an
  // earlier run's verdict, and a run that cannot start says why there.
  return run_watching_memory(argc, argv, options, hooks, "");
}

// The probe's routines on this processor: its own EMMS and kernels.
const ProbeRoutines& processor_probe() {
  class ProcessorProbe final : public ProbeRoutines {
   public:
    void empty_mmx_state() const override { tarvelo::empty_mmx_state(); }
    void run_kernel(CheckKind check, const WordQuad& a, const WordQuad& b, WordQuad& result) const override {
      tarvelo::run_kernel(check, a, b, result);
    }
  };
  static const ProcessorProbe processor;
  return processor;
}

// The run after the options were read: the checks, the probes and the tests.
int run_checks(int argc, char** argv, const Options& options, const ToolHooks& hooks, MetricsFile& metrics,
               RunStart& start) {
  std::string error;
  set_console_title(kConsoleTitle);
  bool console = prepare_console_output();
  Settings settings;
  RunPlan& plan = start.plan;
  plan.settings = settings;
  if (!read_count_args(options.positional, settings)) {
    show_usage(!options.no_wait);
    if (!plan.report.given()) return 1;
    return fail_before_tests(options, start, "tarvelo: the count or disp argument is not a number from 1 up");
  }

  BlockRoutines routines = best_block_routines();
  routines.kernels = hooks.kernels;
  ModelFault model_fault;
  if (!models_pass_known_answers(hooks.model, routines, model_fault)) {
    const std::string text = model_fault_text(model_fault);
    if (plan.report.given()) {
      // The line goes to standard error with the report that says the
      // processor was not tested, in place of the in-progress one.
      const int exit_code = fail_before_tests(options, start, text.substr(0, text.size() - 1), 3);
      if (!options.no_wait) wait_key();
      return exit_code;
    }
    std::fputs(text.c_str(), stdout);
    flush_checked(stdout);
    if (!options.no_wait) wait_key();
    return finish_output(3);
  }
  plan.settings = settings;
  plan.command_line.assign(argv, argv + argc);
  if (options.given && !check_options(options, plan, error)) return fail_before_tests(options, start, error);

  OperandGenerator generator;
  WordQuad a, b, result;
  fill_quad(generator, a);  // the probe's operands
  fill_quad(generator, b);
  plan.mmx = Availability{};  // the early report's "none tested" until the probe says
  plan.mmx.selected = options.checks;
  const CpuFeatures features = hooks.features();
  if (!probe_instructions_with(processor_probe(), features, a, b, result, plan.mmx)) {
    if (!options.given) {
      std::fprintf(stderr, "%s\n", kNoFaultGuard);
      return 1;
    }
    return fail_before_tests(options, start, kNoFaultGuard);
  }
  if (!options.given) return classic_run(settings, console, routines, generator, plan.mmx);

  // The wider forms: probed only where CPUID and the OS allow them.
  Availability availability[kWidthCount];
  for (Availability& width : availability) width.selected = options.checks;
  availability[width_index(64)] = plan.mmx;
  for (int width : options.widths) {
    if (width == 64) continue;
    if (!probe_width(width, features, a, b, availability[width_index(width)], hooks.wide_kernel)) {
      finish_kernels(plan.mmx);
      return fail_before_tests(options, start, kNoFaultGuard);
    }
  }
  complete_plan(options, availability, plan);
  if (!check_first_test(plan, error)) {
    finish_kernels(plan.mmx);  // the probe's, before the floating point of the report
    return fail_before_tests(options, start, error);
  }
  return extended_run(start, hooks, routines, console, metrics);
}

}  // namespace

int run_tool(int argc, char** argv, const ToolHooks& hooks) {
  // The emergency store that lets an exception be thrown when memory is
  // short may itself be missing then: memory that runs out must not throw.
  watch_memory_from_the_start(argc, argv);
  try {
    return run_tool_unguarded(argc, argv, hooks);
  } catch (const std::bad_alloc&) {
    std::fprintf(stderr, "%s\n", kOutOfMemory);
    return 1;
  }
}

}  // namespace tarvelo
