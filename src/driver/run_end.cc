#include "driver/run_end.h"

#include "platform/platform.h"

namespace tarvelo {

void note_how_the_run_ended(const RunStop& stop, RunReport& report) {
  // Interrupted only when some worker's tests were cut short: a signal that
  // came once all were done (during the retests, say) leaves the run complete.
  bool stopped = false;
  report.defective = false;
  for (const auto& outcome : *report.outcomes) {
    stopped = stopped || outcome->loop.stopped;
    report.defective = report.defective || outcome->defective();
  }
  report.status = stopped ? RunStatus::interrupted : RunStatus::complete;
  report.stop_signal = stopped ? stop.signal.load() : 0;
  report.exit_code = report.defective ? 2 : report.plan->runs_anything() ? 0 : 1;
}

void print_interruption(FILE* out, const RunReport& report) {
  if (report.status != RunStatus::interrupted || report.stop_signal == 0) return;
  std::fprintf(out, "the run was interrupted by %s before its end\n", signal_name(report.stop_signal).c_str());
}

void print_untested(FILE* out, const RunReport& report) {
  const WidthPlan* classic = report.plan->find_width(64);
  if (classic != nullptr) {
    for (CheckKind check : kAllChecks) {
      if (!classic->availability.has(check)) std::fputs(check_info(check).not_supported, out);
    }
  }
  print_wide_unsupported(out, report);
  std::fputs("nothing was tested: the processor has none of the chosen instructions\n", out);
}

void write_report_file(RunReport& report) {
  if (!report.plan->report.given()) return;
  end_identity(report.identity);
  std::string error;
  if (!write_json_report(report.plan->report, report, error)) {
    std::fprintf(stderr, "%s\n", error.c_str());
    report.exit_code = report.defective ? 2 : 1;
  }
}

int fail_to_start(RunReport& report, const std::string& error) {
  std::fprintf(stderr, "%s\n", error.c_str());
  const std::string prefix = "tarvelo: ";
  report.status = RunStatus::failed_to_start;
  report.failure_reason = error.rfind(prefix, 0) == 0 ? error.substr(prefix.size()) : error;
  report.defective = false;
  report.exit_code = 1;
  write_report_file(report);
  return finish_output(1);
}

}  // namespace tarvelo
