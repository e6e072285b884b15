#include "driver/run_end.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>

#include "checks/catalogue/failures.h"
#include "driver/svg_plot.h"
#include "driver/test_loop.h"
#include "platform/platform.h"

namespace tarvelo {
namespace {

// What the end of a run needs besides its failure records, and what each
// record adds to the text and the JSON report while they are composed.
constexpr size_t kEndBaseBytes = size_t{2} << 20;
constexpr size_t kEndBytesPerRecord = size_t{16} << 10;
// Enough for a few thousand records in full; beyond, the end takes what the
// system still gives.
constexpr size_t kEndMaxBytes = size_t{64} << 20;
constexpr size_t kEndMinBytes = size_t{64} << 10;
// Room for the steps before the tests.
constexpr size_t kSpareBytes = size_t{256} << 10;

constexpr const char* kNoMemoryBeforeTests = "tarvelo: not enough memory for the run\n";
constexpr const char* kNoMemoryAtTheEnd = "tarvelo: not enough memory to finish the report and the metrics\n";

struct MemoryWatch {
  std::atomic<char*> spare{nullptr};
  std::atomic<char*> reserve{nullptr};
  std::atomic<const RunReport*> run{nullptr};
  std::atomic<bool> report_written{false};
  std::atomic<bool> verdict_printed{false};
  const OutputFile* report_file = nullptr;
  const MetricsFile* metrics = nullptr;
  std::new_handler previous = nullptr;
};
MemoryWatch g_memory;

bool give_back(std::atomic<char*>& block) {
  char* taken = block.exchange(nullptr);
  delete[] taken;
  return taken != nullptr;
}

// Takes `bytes` (halving down to kEndMinBytes while the system refuses),
// without calling the handler below.
char* set_aside(size_t bytes) {
  std::new_handler handler = std::set_new_handler(nullptr);
  char* block = nullptr;
  for (; bytes >= kEndMinBytes && block == nullptr; bytes /= 2) block = new (std::nothrow) char[bytes];
  std::set_new_handler(handler);
  // Written to, so that the block is really taken and not optimised away;
  // its pages stay untouched but count against an address space limit.
  if (block != nullptr) *static_cast<volatile char*>(block) = 0;
  return block;
}

void remove_regular_file(const OutputFile* file) {
  if (file != nullptr && !file->path.empty() && file->replaceable()) std::remove(file->path.c_str());
}

bool any_defective(const RunReport& report) {
  if (report.defective) return true;
  if (report.outcomes == nullptr) return false;
  for (const auto& outcome : *report.outcomes) {
    if (outcome->defective()) return true;
  }
  return false;
}

// The end when no memory is left: nothing here allocates.
[[noreturn]] void end_without_memory() {
  const RunReport* run = g_memory.run.load();
  const bool tested = run != nullptr && any_test_ran(*run);
  const bool defective = tested && any_defective(*run);
  if (tested && !g_memory.verdict_printed.load()) {
    FILE* out = run->plan->report.standard_output ? stderr : stdout;
    std::fputs(verdict_text(defective), out);
    std::fputc('\n', out);
  }
  std::fflush(stdout);
  std::fputs(tested ? kNoMemoryAtTheEnd : kNoMemoryBeforeTests, stderr);
  std::fflush(stderr);
  if (g_memory.metrics != nullptr) remove_regular_file(&g_memory.metrics->output);
  if (!g_memory.report_written.load()) remove_regular_file(g_memory.report_file);
  std::_Exit(defective ? 2 : 1);
}

struct StartWatch {
  int argc = 0;
  char** argv = nullptr;
};
StartWatch g_start;

// The output files named on the command line, found without allocating.
void remove_named_outputs() {
  for (int i = 1; i < g_start.argc; ++i) {
    for (const char* option : {"--report=", "--metrics="}) {
      const size_t length = std::strlen(option);
      const char* arg = g_start.argv[i];
      if (std::strncmp(arg, option, length) == 0 && std::strcmp(arg + length, "-") != 0 && arg[length] != '\0') {
        remove_if_regular_file(arg + length);
      }
    }
  }
}

[[noreturn]] void on_memory_exhausted_at_start() {
  std::fflush(stdout);
  std::fputs(kNoMemoryBeforeTests, stderr);
  std::fflush(stderr);
  remove_named_outputs();
  std::_Exit(1);
}

void on_memory_exhausted() {
  if (give_back(g_memory.reserve) || give_back(g_memory.spare)) return;  // tried again
  end_without_memory();
}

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

void watch_memory(const OutputFile& report_file, const MetricsFile& metrics) {
  g_memory.report_file = &report_file;
  g_memory.metrics = &metrics;
  g_memory.report_written = false;
  g_memory.verdict_printed = false;
  g_memory.run = nullptr;
  g_memory.spare = set_aside(kSpareBytes);
  g_memory.previous = std::set_new_handler(on_memory_exhausted);
}

void note_report_written() { g_memory.report_written = true; }

void watch_memory_from_the_start(int argc, char** argv) {
  g_start = {argc, argv};
  std::set_new_handler(on_memory_exhausted_at_start);
}

void reserve_for_the_end(const RunPlan& plan, const RunReport& report) {
  const size_t records = kMaxFailureRecords * std::max<size_t>(plan.cpus.size(), 1);
  give_back(g_memory.reserve);
  g_memory.reserve = set_aside(std::min(kEndMaxBytes, kEndBaseBytes + records * kEndBytesPerRecord));
  g_memory.run = &report;
}

void note_verdict_printed() { g_memory.verdict_printed = true; }

void stop_watching_memory() {
  std::set_new_handler(g_memory.previous);
  give_back(g_memory.reserve);
  give_back(g_memory.spare);
  g_memory.run = nullptr;
  g_memory.report_file = nullptr;
  g_memory.metrics = nullptr;
}

int record_the_end(RunReport& report, MetricsFile& metrics) {
  const bool by_signal = ends_by_signal(report);
  const int code = finish_output(report.exit_code);  // lost standard output: 1 instead of 0
  if (!by_signal) report.exit_code = code;
  // The plot first: one that cannot be written turns 0 into 1 in the report and the metrics too.
  write_plot_file(report);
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

void print_interruption(FILE* out, const RunReport& report) {
  if (report.status != RunStatus::interrupted || report.stop_signal == 0) return;
  std::fprintf(out, "the run was interrupted by %s before its end\n", signal_name(report.stop_signal).c_str());
}

void print_untested(FILE* out, const RunReport& report) {
  const WidthPlan* classic = report.plan->find_width(64);
  if (classic != nullptr) {
    for (CheckKind check : kAllChecks) {
      const Availability& probed = classic->availability;
      if (probed.reports(check) && !probed.has(check)) std::fputs(unsupported_text(check, 64).c_str(), out);
    }
  }
  print_wide_unsupported(out, report);
  std::fputs("nothing was tested: the processor has none of the chosen instructions\n", out);
}

bool write_report_file(RunReport& report) {
  if (!report.plan->report.given()) return true;
  end_identity(report.identity);
  std::string error;
  if (write_json_report(report.plan->report, report, error)) {
    note_report_written();
    return true;
  }
  std::fprintf(stderr, "%s\n", error.c_str());
  report.exit_code = report.defective ? 2 : 1;
  return false;
}

int fail_to_start(RunReport& report, const std::string& error, int exit_code) {
  std::fprintf(stderr, "%s\n", error.c_str());
  const std::string prefix = "tarvelo: ";
  report.status = RunStatus::failed_to_start;
  report.failure_reason = error.rfind(prefix, 0) == 0 ? error.substr(prefix.size()) : error;
  report.defective = false;
  report.exit_code = exit_code;
  write_plot_file(report);
  write_report_file(report);
  return finish_output(report.exit_code);
}

}  // namespace tarvelo
