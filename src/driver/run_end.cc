#include "driver/run_end.h"

#include <algorithm>
#include <new>

#include "checks/failures.h"
#include "driver/test_loop.h"
#include "platform/platform.h"

namespace tarvelo {
namespace {

// What the end of a run needs besides its failure records, and what each
// record adds to the text and the JSON report while they are composed.
constexpr size_t kEndBaseBytes = size_t{2} << 20;
constexpr size_t kEndBytesPerRecord = size_t{16} << 10;
// Enough for a few thousand records in full; a run with more (hundreds of
// CPUs, every one defective) falls back to end_without_memory only where
// the system is short of memory anyway.
constexpr size_t kEndMaxBytes = size_t{64} << 20;
constexpr size_t kEndMinBytes = size_t{256} << 10;

constexpr const char* kEndWithoutMemory =
    "tarvelo: not enough memory to write the report and the metrics: the report is left in progress and the "
    "metrics file removed\n";

}  // namespace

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

bool ends_by_signal(const RunReport& report) {
  return report.status == RunStatus::interrupted && report.stop_signal != 0 && !report.defective;
}

bool any_test_ran(const RunReport& report) {
  if (report.outcomes == nullptr) return false;
  return std::any_of(report.outcomes->begin(), report.outcomes->end(), [](const auto& outcome) {
    return outcome->loop.tests_run != 0 || outcome->defective();
  });
}

EndReserve::~EndReserve() { release(); }

void EndReserve::release() {
  delete[] block;
  block = nullptr;
}

void reserve_for_the_end(const RunPlan& plan, EndReserve& reserve) {
  const size_t records = kMaxFailureRecords * std::max<size_t>(plan.cpus.size(), 1);
  size_t bytes = std::min(kEndMaxBytes, kEndBaseBytes + records * kEndBytesPerRecord);
  reserve.release();
  for (; bytes >= kEndMinBytes && reserve.block == nullptr; bytes /= 2) {
    reserve.block = new (std::nothrow) char[bytes];
  }
  // Written to, so that the block is really taken and not optimised away;
  // the pages stay untouched but count against an address space limit.
  if (reserve.block != nullptr) *static_cast<volatile char*>(reserve.block) = 0;
}

int record_the_end(RunReport& report, MetricsFile& metrics) {
  const bool by_signal = ends_by_signal(report);
  const int code = finish_output(report.exit_code);  // lost standard output: 1 instead of 0
  if (!by_signal) report.exit_code = code;
  const bool report_written = write_report_file(report);
  const int metrics_code =
      write_metrics_file(metrics, run_metrics(report), by_signal ? 128 + report.stop_signal : report.exit_code);
  if (!by_signal && metrics_code != report.exit_code) {
    // The metrics could not be written: the report gives the code the run
    // now ends with.
    report.exit_code = metrics_code;
    if (report_written) write_report_file(report);
  }
  return report.exit_code;
}

int end_without_memory(const RunReport& report, MetricsFile& metrics, bool verdict_printed) {
  FILE* out = report.plan->report.standard_output ? stderr : stdout;
  if (!verdict_printed) {
    std::fputs(verdict_text(report.defective), out);
    std::fputc('\n', out);
  }
  std::fflush(out);
  std::fputs(kEndWithoutMemory, stderr);
  std::fflush(stderr);
  remove_metrics_file(metrics);
  return report.defective ? 2 : 1;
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

bool write_report_file(RunReport& report) {
  if (!report.plan->report.given()) return true;
  end_identity(report.identity);
  std::string error;
  if (write_json_report(report.plan->report, report, error)) return true;
  std::fprintf(stderr, "%s\n", error.c_str());
  report.exit_code = report.defective ? 2 : 1;
  return false;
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
