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
#include "driver/options.h"
#include "driver/progress.h"
#include "driver/run_report.h"
#include "driver/settings.h"
#include "driver/test_loop.h"
#include "platform/platform.h"

namespace tarvelo {
namespace {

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
    empty_mmx_state();  // after the last kernel, before any floating point
    elapsed_ms = ms_clock() - start_ms;
  }
  print_report(stdout, availability, elapsed_ms, counts.any());
  std::fflush(stdout);
  wait_key();
  return exit_code_for(counts);
}

// Problems that stop a run with options before any test: one line each.
std::string check_before_tests(const Options& options, std::vector<int>& cpus) {
  if (!options.exhaustive && (options.resume_width != 0 || options.rows_given)) {
    return "tarvelo: --resume-from and --rows go with --exhaustive";
  }
  if (options.resume_width != 0 &&
      std::find(options.widths.begin(), options.widths.end(), options.resume_width) == options.widths.end()) {
    return "tarvelo: --resume-from names width " + std::to_string(options.resume_width) +
           ", which --width does not choose";
  }
  if (options.cpus_given) {
    cpus = options.all_cpus ? usable_cpus() : options.cpus;
    std::string error = check_cpus(cpus);
    if (!error.empty()) return error;
  }
  if (!options.report_path.empty()) {
    FILE* report = std::fopen(options.report_path.c_str(), "a");
    if (report == nullptr) return "tarvelo: cannot write the report to '" + options.report_path + "'";
    std::fclose(report);
  }
  return "";
}

std::vector<std::unique_ptr<CpuOutcome>> run_on_this_thread(const CpuJob& job, bool console, bool quiet,
                                                            int64_t& elapsed_ms) {
  std::vector<std::unique_ptr<CpuOutcome>> outcomes;
  outcomes.push_back(std::make_unique<CpuOutcome>());
  StatusOutput output{stdout, console, ms_clock()};
  LoopControl control;
  control.output = quiet ? nullptr : &output;
  int64_t start_ms = ms_clock();
  if (job.duration_ms >= 0) control.deadline_ms = start_ms + job.duration_ms;
  run_guarded_tests(job, control, *outcomes[0]);
  elapsed_ms = ms_clock() - start_ms;
  return outcomes;
}

// Runs on worker threads: several CPUs, one chosen CPU, or a sweep (which
// shows its progress even on one CPU, unbound when no CPU was chosen).
std::vector<std::unique_ptr<CpuOutcome>> run_on_workers(const std::vector<int>& cpus, CpuJob& job, bool console,
                                                        bool quiet, int64_t& elapsed_ms, std::string& error) {
  StatusOutput output{stdout, console, ms_clock()};
  uint64_t per_cpu = 0;
  for (int width : job.widths) {
    if (!job.availability_at(width).any()) continue;  // never runs
    if (job.exhaustive) {
      uint32_t first_row = width == job.resume_width ? job.resume_row : 0;
      if (width >= job.resume_width) per_cpu += std::min(job.rows, kSweepRows - first_row);
    } else {
      per_cpu += uint64_t{job.settings.count} * job.settings.runs;
    }
  }
  ProgressLine line{stdout, console, per_cpu * cpus.size(), job.duration_ms, job.exhaustive ? "rows" : "tests"};
  ProgressWatcher watcher;
  if (cpus.size() == 1 && !job.exhaustive) {
    if (!quiet) job.output = &output;  // one CPU: the classic status lines
  } else if (!quiet) {
    std::string where = cpus[0] == kUnpinned ? std::string("any CPU") : "CPUs " + format_cpu_list(cpus);
    if (job.exhaustive) {
      std::printf("sweeping all operand pairs on %s, %s reference\n", where.c_str(),
                  sweep_reference_name(job.sweep_reference));
    } else {
      std::printf("testing %s at once: %u tests per run, %u runs\n", where.c_str(), job.settings.count,
                  job.settings.runs);
    }
    std::fflush(stdout);
    watcher.interval_ms = progress_interval_ms(line);
    watcher.report = show_progress;
    watcher.context = &line;
  }
  return run_on_cpus(cpus, job, watcher, elapsed_ms, error);
}

// A run with options: the same tests, each failure on record.
int extended_run(const Options& options, const Settings& settings, std::vector<int> cpus, int argc, char** argv,
                 bool console, const ToolHooks& hooks, const BlockRoutines& routines,
                 const Availability& availability, const Availability* wide_availability) {
  const bool wait = !options.no_wait;
  CpuJob job;
  job.settings = settings;
  job.first_sequence = options.from;
  job.duration_ms = options.duration_ms;
  job.availability = availability;
  job.routines = routines;
  job.widths = options.widths;
  for (int w = 0; w < kWidthCount; ++w) job.wide_availability[w] = wide_availability[w];
  job.exhaustive = options.exhaustive;
  job.resume_width = options.resume_width;
  job.resume_row = options.resume_row;
  job.rows = options.rows;
  job.sweep_reference = best_sweep_reference();
  job.sweep_kernels = hooks.sweep_kernels;
  static std::atomic<bool> interrupted{false};
  if (options.exhaustive) {
    watch_interrupts(&interrupted);
    job.interrupted = &interrupted;
  }

  RunReport report;
  report.command_line.assign(argv, argv + argc);
  report.settings = settings;
  report.first_sequence = options.from;
  report.duration_ms = options.duration_ms;
  report.availability = availability;
  report.widths = job.widths;
  for (int w = 0; w < kWidthCount; ++w) report.wide_availability[w] = wide_availability[w];
  report.exhaustive = options.exhaustive;
  report.sweep_reference = sweep_reference_name(job.sweep_reference);
  report.resume_width = options.resume_width;
  report.resume_row = options.resume_row;
  report.sweep_rows = options.rows;

  bool anything = false;
  for (int width : job.widths) anything = anything || job.availability_at(width).any();
  std::vector<std::unique_ptr<CpuOutcome>> outcomes;
  if (anything) {
    std::string error;
    if (options.cpus_given || options.exhaustive) {
      empty_mmx_state();  // the probe's state: this thread runs no kernel from here on
      if (cpus.empty()) cpus.push_back(kUnpinned);
      outcomes = run_on_workers(cpus, job, console, options.quiet, report.elapsed_ms, error);
    } else {
      outcomes = run_on_this_thread(job, console, options.quiet, report.elapsed_ms);
    }
    if (!error.empty()) {
      std::fprintf(stderr, "%s\n", error.c_str());
      return 1;
    }
    retest_mismatches(outcomes, job);
  } else if (availability.any()) {
    empty_mmx_state();  // the probe's state, when width 64 was probed but not chosen
  }
  report.outcomes = &outcomes;
  for (const auto& outcome : outcomes) report.defective = report.defective || outcome->defective();
  report.exit_code = report.defective ? 2 : 0;

  bool summaries = outcomes.size() > 1 || options.exhaustive || job.widths.size() > 1;
  if (!options.quiet && summaries) print_cpu_summaries(stdout, report);
  print_failures(stdout, report);
  const char* prompt = wait ? kKeyPrompt : "\n";
  if (options.quiet) {
    print_verdict(stdout, report.defective, prompt);
  } else {
    print_wide_unsupported(stdout, report);
    int resume_width;
    uint32_t resume_row;
    if (options.exhaustive && sweep_resume_point(report, resume_width, resume_row)) {
      std::printf("the sweep stopped%s before the end: resume with --resume-from=%d:%u\n",
                  interrupted.load() ? " at Ctrl+C" : "", resume_width, resume_row);
    }
    bool classic_width = std::find(job.widths.begin(), job.widths.end(), 64) != job.widths.end();
    print_report(stdout, classic_width ? availability : Availability{}, report.elapsed_ms, report.defective, prompt);
  }
  std::fflush(stdout);
  if (!options.report_path.empty()) {
    std::string error;
    if (!write_json_report(options.report_path, report, error)) {
      std::fprintf(stderr, "%s\n", error.c_str());
      report.exit_code = report.defective ? 2 : 1;
    }
  }
  if (wait) wait_key();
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

  set_console_title(kConsoleTitle);
  bool console = prepare_console_output();
  Settings settings;
  if (!read_count_args(options.positional, settings)) {
    show_usage(!options.no_wait);
    return 1;
  }

  BlockRoutines routines = hooks.block_routines();
  char model_fault[256];
  if (!models_pass_known_answers(run_model, routines, model_fault, sizeof model_fault)) {
    std::fputs(model_fault, stdout);
    std::fflush(stdout);
    if (!options.no_wait) wait_key();
    return 3;
  }
  std::vector<int> cpus;
  if (options.given) {
    error = check_before_tests(options, cpus);
    if (!error.empty()) {
      std::fprintf(stderr, "%s\n", error.c_str());
      return 1;
    }
  }

  OperandGenerator generator;
  WordQuad a, b, result;
  fill_quad(generator, a);  // the probe's operands
  fill_quad(generator, b);
  Availability availability;
  probe_instructions(a, b, result, availability);
  if (!options.given) return classic_run(settings, console, routines, generator, availability);

  // The wider forms: probed only where CPUID and the OS allow them.
  Availability wide_availability[kWidthCount];
  CpuFeatures features = detect_cpu_features();
  for (int width : options.widths) {
    if (width == 64) continue;
    wide_availability[width_index(width)] = probe_width(width, width_supported(features, width), a, b);
  }
  return extended_run(options, settings, cpus, argc, argv, console, hooks, routines, availability,
                      wide_availability);
}

}  // namespace tarvelo
