#include "driver/run_plan.h"

#include <algorithm>

#include "driver/cpu_run.h"

namespace tarvelo {

bool RunPlan::runs_anything() const {
  return std::any_of(widths.begin(), widths.end(), [this](const WidthPlan& plan) { return runs(plan); });
}

const WidthPlan* RunPlan::find_width(int width) const {
  for (const WidthPlan& plan : widths) {
    if (plan.width == width) return &plan;
  }
  return nullptr;
}

WideCount RunPlan::total_work() const {
  WideCount per_cpu;
  for (const WidthPlan& plan : widths) {
    if (!runs(plan)) continue;
    per_cpu += sweep() ? WideCount(plan.rows) : WideCount::product(settings.count, settings.runs);
  }
  return per_cpu.times(std::max<size_t>(cpus.size(), 1));
}

bool check_options(const Options& options, RunPlan& plan, std::string& error) {
  if (!options.exhaustive && (options.resume_width != 0 || options.rows_given)) {
    error = "tarvelo: --resume-from and --rows go with --exhaustive";
    return false;
  }
  if (options.resume_width != 0 &&
      std::find(options.widths.begin(), options.widths.end(), options.resume_width) == options.widths.end()) {
    error = "tarvelo: --resume-from names width " + std::to_string(options.resume_width) +
            ", which --width does not choose";
    return false;
  }
  if (!options.patterns.empty() && (options.duration_ms < 0 || !options.positional.empty())) {
    error = "tarvelo: --pattern needs --duration and no count: the patterns share its time";
    return false;
  }
  if (options.cpus_given) {
    plan.cpus = options.all_cpus ? usable_cpus() : options.cpus;
    if (!check_cpus(plan.cpus, error)) return false;
    if (plan.cpus.empty()) plan.cpus.push_back(kUnpinned);  // none usable: a worker bound to none
  }
  // Found before any test, without touching the file: a FIFO opened here
  // would give its reader an empty report.
  if (!options.report_path.empty() && !check_output_file(options.report_path, "report", plan.report, error)) {
    return false;
  }
  if (!options.plot_path.empty() && !check_output_path(options.plot_path, "plot", plan.plot, error)) {
    plan.plot = OutputFile{};  // the path takes no file: there is none to write
    return false;
  }
  return true;
}

void complete_plan(const Options& options, const Availability availability[kWidthCount], RunPlan& plan) {
  plan.mode = options.exhaustive ? RunMode::sweep : RunMode::random;
  plan.not_swept = options.not_swept;
  plan.sweep_reference = best_sweep_reference();
  plan.first_sequence = options.from;
  plan.first_period = options.from_period;
  plan.duration_ms = options.duration_ms;
  // --duration without a count is a time box: the tests go on along the
  // operand sequences (a new period after each 2^28 tests) until the time is up.
  plan.time_box = !options.exhaustive && options.duration_ms >= 0 && options.positional.empty();
  if (plan.time_box) {
    plan.settings.count = UINT32_MAX;
    plan.settings.runs = UINT32_MAX;
  }
  plan.quiet = options.quiet;
  plan.wait = !options.no_wait;
  plan.widths.clear();
  for (int width : options.widths) {
    WidthPlan width_plan;
    width_plan.width = width;
    width_plan.availability = availability[width_index(width)];
    if (options.exhaustive && width >= options.resume_width) {
      width_plan.first_row = width == options.resume_width ? options.resume_row : 0;
      width_plan.rows = std::min(options.rows, kSweepRows - width_plan.first_row);
    }
    plan.widths.push_back(width_plan);
  }
  // Patterns run on workers that start each one together, one worker bound
  // to none when no CPU was chosen.
  plan.patterns = options.patterns;
  plan.retries = options.retries;
  if (!plan.patterns.empty() && plan.cpus.empty()) plan.cpus.push_back(kUnpinned);
  // A sweep shows its progress even on one CPU: it runs on a worker, bound
  // to none when no CPU was chosen.
  if (plan.sweep() && plan.cpus.empty()) plan.cpus.push_back(kUnpinned);
}

}  // namespace tarvelo
