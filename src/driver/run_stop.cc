#include "driver/run_stop.h"

#include <cerrno>
#include <cstring>

namespace tarvelo {
namespace {

// The errno of the first lost write; 0 while none was lost. Set by whichever
// thread flushes first (the main thread, or a one-CPU run's worker).
std::atomic<int> g_output_errno{0};

void note_failure(int error) {
  int none = 0;
  g_output_errno.compare_exchange_strong(none, error == 0 ? EIO : error);
}

}  // namespace

bool RunStop::requested() const {
  return signal.load(std::memory_order_relaxed) != 0 ||
         (stop_on_lost_output && g_output_errno.load(std::memory_order_relaxed) != 0);
}

bool output_sound(FILE* out) {
  int error = errno;
  if (!std::ferror(out)) return true;
  note_failure(error);
  return false;
}

bool flush_checked(FILE* out) {
  errno = 0;
  bool flushed = std::fflush(out) == 0;
  int error = errno;
  if (flushed && !std::ferror(out)) return true;
  // A write that failed earlier, inside a print call, left only the error
  // flag; its errno is gone by now (unless output_sound kept it).
  note_failure(flushed ? EIO : error);
  return false;
}

std::string output_failure() {
  int error = g_output_errno.load();
  return error == 0 ? std::string() : std::string(std::strerror(error));
}

int finish_output(int exit_code) {
  flush_checked(stdout);
  std::string reason = output_failure();
  if (reason.empty()) return exit_code;
  std::fprintf(stderr, "tarvelo: cannot write to standard output: %s\n", reason.c_str());
  std::fflush(stderr);
  return exit_code == 0 ? 1 : exit_code;
}

}  // namespace tarvelo
