// Stop signals on Unix systems: the first SIGINT, SIGTERM or SIGHUP asks the
// run to stop; the next one ends the process as the signal would have,
// unless it is the first one sent again (see is_repeat_of_first).
#include <pthread.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <mutex>

#include "platform/platform.h"
#include "platform/stop_signals_unix.h"

namespace tarvelo {
namespace {

constexpr int kStopSignalCount = sizeof(kStopSignals) / sizeof(kStopSignals[0]);

// Where the handler reports: written before its installation.
std::atomic<int>* g_signal_seen = nullptr;
std::atomic<bool>* g_interrupt_flag = nullptr;  // watch_interrupts: SIGINT only
std::atomic<int> g_first_caught{0};
// Who sent the first signal caught and when; valid once g_first_noted is set.
std::atomic<pid_t> g_first_sender{0};
std::atomic<long long> g_first_ns{0};
std::atomic<bool> g_first_noted{false};

// A sender sends its request once more within this time, at most.
constexpr long long kRepeatWindowNs = 1000LL * 1000 * 1000;

// Which signals the handler is installed for, and which the process was
// started with ignored (nohup, a background job of a shell without job
// control): those a user or a scheduler has chosen not to stop it by.
std::atomic<bool> g_watched[kStopSignalCount];
bool g_ignored_at_start[kStopSignalCount];
std::once_flag g_start_dispositions;

void note_start_dispositions() {
  std::call_once(g_start_dispositions, [] {
    for (int i = 0; i < kStopSignalCount; ++i) {
      struct sigaction current;
      g_ignored_at_start[i] = sigaction(kStopSignals[i], nullptr, &current) == 0 && current.sa_handler == SIG_IGN;
    }
  });
}

void set_default_action(int signal_number) {
  struct sigaction default_action = {};
  default_action.sa_handler = SIG_DFL;
  sigemptyset(&default_action.sa_mask);
  sigaction(signal_number, &default_action, nullptr);
}

long long monotonic_ns() {
  struct timespec now = {};
  clock_gettime(CLOCK_MONOTONIC, &now);  // async-signal-safe
  return static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec;
}

// The process that sent a signal, or 0 for the kernel (a terminal's Ctrl+C,
// a hangup of the terminal).
pid_t sender_of(const siginfo_t* info) {
  return info != nullptr && info->si_code <= 0 ? info->si_pid : 0;
}

// Whether a signal after the first is that first request delivered again
// rather than a second one: the same signal from the same process within a
// second. timeout(1) sends its signal to the process and then to its process
// group, which includes the process; a process may take the first before the
// second is sent. A signal that comes while the first is still being noted
// is as close to it as one can be. Ctrl+C pressed twice comes from the
// kernel and is two requests.
bool is_repeat_of_first(int signal_number, pid_t sender) {
  if (!g_first_noted.load()) return true;
  return signal_number == g_first_caught.load() && sender != 0 && sender == g_first_sender.load() &&
         monotonic_ns() - g_first_ns.load() < kRepeatWindowNs;
}

// Runs with all stop signals blocked in this thread; another thread may
// take one meanwhile.
void on_stop_signal(int signal_number, siginfo_t* info, void*) {
  pid_t sender = sender_of(info);
  int none = 0;
  if (!g_first_caught.compare_exchange_strong(none, signal_number)) {
    if (is_repeat_of_first(signal_number, sender)) return;
    end_by_signal(signal_number);
  }
  g_first_sender.store(sender);
  g_first_ns.store(monotonic_ns());
  g_first_noted.store(true);
  if (g_signal_seen != nullptr) g_signal_seen->store(signal_number);
  if (g_interrupt_flag != nullptr && signal_number == SIGINT) g_interrupt_flag->store(true);
}

void watch(int index) {
  note_start_dispositions();
  if (g_ignored_at_start[index]) return;
  struct sigaction handler = {};
  handler.sa_sigaction = on_stop_signal;
  handler.sa_flags = SA_RESTART | SA_SIGINFO;  // the work goes on undisturbed until it looks at its flag
  sigemptyset(&handler.sa_mask);
  for (int stop_signal : kStopSignals) sigaddset(&handler.sa_mask, stop_signal);
  g_watched[index].store(true);
  sigaction(kStopSignals[index], &handler, nullptr);
}

}  // namespace

int stop_signal_caught() { return g_first_caught.load(); }

bool stop_signal_watched(int signal_number) {
  for (int i = 0; i < kStopSignalCount; ++i) {
    if (kStopSignals[i] == signal_number) return g_watched[i].load();
  }
  return false;
}

void watch_stop_signals(std::atomic<int>* signal_seen) {
  g_signal_seen = signal_seen;
  for (int i = 0; i < kStopSignalCount; ++i) watch(i);
}

void watch_interrupts(std::atomic<bool>* flag) {
  g_interrupt_flag = flag;
  watch(0);
}

void end_by_signal(int signal_number) {
  set_default_action(signal_number);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, signal_number);
  pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
  raise(signal_number);  // delivered before raise returns
  _exit(128 + signal_number);  // a signal whose default action is to go on
}

std::string signal_name(int signal_number) {
  switch (signal_number) {
    case SIGHUP: return "SIGHUP";
    case SIGINT: return "SIGINT";
    case SIGQUIT: return "SIGQUIT";
    case SIGILL: return "SIGILL";
    case SIGTRAP: return "SIGTRAP";
    case SIGABRT: return "SIGABRT";
    case SIGBUS: return "SIGBUS";
    case SIGFPE: return "SIGFPE";
    case SIGKILL: return "SIGKILL";
    case SIGUSR1: return "SIGUSR1";
    case SIGSEGV: return "SIGSEGV";
    case SIGUSR2: return "SIGUSR2";
    case SIGPIPE: return "SIGPIPE";
    case SIGALRM: return "SIGALRM";
    case SIGTERM: return "SIGTERM";
    case SIGXCPU: return "SIGXCPU";
    case SIGXFSZ: return "SIGXFSZ";
  }
  return "signal " + std::to_string(signal_number);
}

}  // namespace tarvelo
