// The fault guard on Unix systems (x86): signal handlers that exist only
// while some thread runs a guarded call.
#include <setjmp.h>
#include <signal.h>
#include <ucontext.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>

#include "platform/platform.h"
#include "platform/fault_guard_testing.h"
#include "platform/x86_fault_resume.h"

namespace tarvelo {
namespace {

thread_local sigjmp_buf* t_guard = nullptr;
thread_local int t_fault = 0;

constexpr int kFaultSignals[] = {SIGILL, SIGSEGV, SIGBUS, SIGFPE, SIGTRAP};
constexpr int kFaultSignalCount = sizeof(kFaultSignals) / sizeof(kFaultSignals[0]);

// The handlers are installed while any thread is in a guarded call; the
// dispositions they replaced are put back when the last one leaves.
std::mutex g_guard_mutex;
int g_guarded_threads = 0;
struct sigaction g_replaced[kFaultSignalCount];

// A disposition that cannot be put back leaves the guard's handler in place,
// which passes a fault outside a guarded call on to the disposition it
// replaced (see on_fault): the process keeps its behaviour, but says so.
void report_restore_failure() {
  static const char message[] = "tarvelo: the fault guard could not restore a signal disposition\n";
  ssize_t ignored = write(STDERR_FILENO, message, sizeof message - 1);
  (void)ignored;
}

[[noreturn]] void resume_after_fault() { siglongjmp(*t_guard, 1); }

// Instead of jumping out of the handler, which would leave the processor
// state the kernel set up for the handler, the handler returns into
// resume_after_fault: the kernel then restores every register as it was at
// the fault (the MMX/x87 state included) and only the instruction and stack
// pointers differ. The stack pointer moves below the faulting frame's red
// zone and is aligned as at a function's entry (x86_fault_resume.h).
void on_fault(int signal_number, siginfo_t*, void* context) {
  if (t_guard == nullptr) {
    // A fault in a thread that is not in a guarded call: let it take the
    // course it would without the guard, as the instruction runs again.
    for (int i = 0; i < kFaultSignalCount; ++i) {
      if (kFaultSignals[i] == signal_number) sigaction(signal_number, &g_replaced[i], nullptr);
    }
    return;
  }
  t_fault = signal_number;
  greg_t* registers = static_cast<ucontext_t*>(context)->uc_mcontext.gregs;
#if defined(__x86_64__)
  resume_at(registers[REG_RSP], registers[REG_RIP], resume_after_fault);
#else
  resume_at(registers[REG_ESP], registers[REG_EIP], resume_after_fault);
#endif
}

// Set by the tests: the system refuses the guard's handler for this signal.
std::atomic<int> g_refused_signal{0};

int install_handler(int signal_number, const struct sigaction* handler, struct sigaction* replaced) {
  if (signal_number == g_refused_signal.load()) {
    errno = EINVAL;
    return -1;
  }
  return sigaction(signal_number, handler, replaced);
}

// Puts back the dispositions of the first `count` fault signals; false if
// the system refused one.
bool restore_replaced(int count) {
  bool restored = true;
  for (int i = 0; i < count; ++i) restored = sigaction(kFaultSignals[i], &g_replaced[i], nullptr) == 0 && restored;
  return restored;
}

// False when a handler could not be installed: then none is, and the
// dispositions are as before.
bool enter_guard() {
  std::lock_guard<std::mutex> lock(g_guard_mutex);
  if (g_guarded_threads > 0) {
    ++g_guarded_threads;
    return true;
  }
  struct sigaction guard = {};
  guard.sa_sigaction = on_fault;
  guard.sa_flags = SA_SIGINFO;
  sigemptyset(&guard.sa_mask);
  for (int i = 0; i < kFaultSignalCount; ++i) {
    if (install_handler(kFaultSignals[i], &guard, &g_replaced[i]) != 0) {
      if (!restore_replaced(i)) report_restore_failure();
      return false;
    }
  }
  g_guarded_threads = 1;
  return true;
}

void leave_guard() {
  std::lock_guard<std::mutex> lock(g_guard_mutex);
  if (--g_guarded_threads > 0) return;
  if (!restore_replaced(kFaultSignalCount)) report_restore_failure();
}

}  // namespace

bool run_guarded(void (*call)(void* context), void* context, int* fault) {
  if (!enter_guard()) {  // never run unguarded
    if (fault != nullptr) *fault = kFaultGuardUnavailable;
    return false;
  }
  sigjmp_buf here;
  sigjmp_buf* volatile outer = t_guard;
  t_guard = &here;
  bool faulted = sigsetjmp(here, 1) != 0;
  if (!faulted) call(context);
  t_guard = outer;
  leave_guard();
  if (faulted && fault != nullptr) *fault = t_fault;
  return !faulted;
}

void refuse_fault_guard_handler_for_testing(int signal_number) { g_refused_signal.store(signal_number); }

std::string fault_name(int fault) {
  switch (fault) {
    case kFaultGuardUnavailable: return "fault guard unavailable";
    case SIGILL: return "SIGILL";
    case SIGSEGV: return "SIGSEGV";
    case SIGBUS: return "SIGBUS";
    case SIGFPE: return "SIGFPE";
    case SIGTRAP: return "SIGTRAP";
  }
  return "signal " + std::to_string(fault);
}

}  // namespace tarvelo
