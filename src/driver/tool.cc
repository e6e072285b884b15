#include "driver/tool.h"

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "checks/checks.h"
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

std::vector<std::unique_ptr<CpuOutcome>> run_on_chosen_cpus(const std::vector<int>& cpus, CpuJob& job,
                                                            bool console, bool quiet, int64_t& elapsed_ms,
                                                            std::string& error) {
  StatusOutput output{stdout, console, ms_clock()};
  ProgressLine line{stdout, console, uint64_t{job.settings.count} * job.settings.runs * cpus.size(),
                    job.duration_ms};
  ProgressWatcher watcher;
  if (cpus.size() == 1) {
    if (!quiet) job.output = &output;  // one CPU: the classic status lines
  } else if (!quiet) {
    std::printf("testing CPUs %s at once: %u tests per run, %u runs\n", format_cpu_list(cpus).c_str(),
                job.settings.count, job.settings.runs);
    std::fflush(stdout);
    watcher.interval_ms = progress_interval_ms(line);
    watcher.report = show_progress;
    watcher.context = &line;
  }
  return run_on_cpus(cpus, job, watcher, elapsed_ms, error);
}

// A run with options: the same tests, each failure on record.
int extended_run(const Options& options, const Settings& settings, const std::vector<int>& cpus, int argc,
                 char** argv, bool console, const BlockRoutines& routines, const Availability& availability) {
  const bool wait = !options.no_wait;
  CpuJob job{settings, options.from, options.duration_ms, availability, routines};
  RunReport report;
  report.command_line.assign(argv, argv + argc);
  report.settings = settings;
  report.first_sequence = options.from;
  report.duration_ms = options.duration_ms;
  report.availability = availability;

  std::vector<std::unique_ptr<CpuOutcome>> outcomes;
  if (availability.any()) {
    std::string error;
    if (options.cpus_given) {
      empty_mmx_state();  // the probe's state: this thread runs no kernel from here on
      outcomes = run_on_chosen_cpus(cpus, job, console, options.quiet, report.elapsed_ms, error);
    } else {
      outcomes = run_on_this_thread(job, console, options.quiet, report.elapsed_ms);
    }
    if (!error.empty()) {
      std::fprintf(stderr, "%s\n", error.c_str());
      return 1;
    }
    retest_mismatches(outcomes, job);
  }
  report.outcomes = &outcomes;
  for (const auto& outcome : outcomes) report.defective = report.defective || outcome->defective();
  report.exit_code = report.defective ? 2 : 0;

  if (!options.quiet && outcomes.size() > 1) print_cpu_summaries(stdout, report);
  print_failures(stdout, report);
  const char* prompt = wait ? kKeyPrompt : "\n";
  if (options.quiet) {
    print_verdict(stdout, report.defective, prompt);
  } else {
    print_report(stdout, availability, report.elapsed_ms, report.defective, prompt);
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
  if (!read_count_args(options.positional, settings)) show_usage(!options.no_wait);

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
  return extended_run(options, settings, cpus, argc, argv, console, routines, availability);
}

}  // namespace tarvelo
