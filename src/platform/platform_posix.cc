// POSIX (Linux, x86) implementation of the platform services.
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <poll.h>
#include <setjmp.h>
#include <signal.h>
#include <termios.h>
#include <time.h>
#include <ucontext.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>

#include "platform/platform.h"

namespace tarvelo {
namespace {

// The controlling terminal, if the process has one and is in its foreground
// process group; -1 otherwise. Touching the terminal from the background
// would stop the job.
int open_foreground_terminal(int flags) {
  int fd = open("/dev/tty", flags | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return -1;
  if (tcgetpgrp(fd) != getpgrp()) {
    close(fd);
    return -1;
  }
  return fd;
}

void write_all(int fd, const char* text, size_t length) {
  while (length > 0) {
    ssize_t written = write(fd, text, length);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return;
    text += written;
    length -= static_cast<size_t>(written);
  }
}

// --- key wait ----------------------------------------------------------------

// What a termination signal during the key wait must put back. Written
// before the handlers are installed and read only by them.
int g_wait_terminal = -1;
struct termios g_saved_terminal;

constexpr int kTerminationSignals[] = {SIGTERM, SIGHUP, SIGQUIT, SIGINT};
constexpr int kTerminationSignalCount = sizeof(kTerminationSignals) / sizeof(kTerminationSignals[0]);

void restore_terminal_and_die(int signal_number) {
  tcsetattr(g_wait_terminal, TCSANOW, &g_saved_terminal);
  // The handler was installed with SA_RESETHAND: the signal, blocked while
  // the handler runs, ends the process with its default action on return.
  raise(signal_number);
}

// Reads one byte, waiting at most `timeout_ms` for it. False on timeout,
// end of file or error.
bool read_byte(int fd, unsigned char& byte, int timeout_ms) {
  for (;;) {
    if (timeout_ms >= 0) {
      struct pollfd ready = {fd, POLLIN, 0};
      int n = poll(&ready, 1, timeout_ms);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
    }
    ssize_t n = read(fd, &byte, 1);
    if (n == 1) return true;
    if (n < 0 && errno == EINTR) continue;
    return false;
  }
}

// The bytes that follow the first one of a key arrive together; a short
// wait tells a lone Escape from the start of a sequence.
constexpr int kFollowingByteMs = 50;

void skip_utf8_continuation(int fd, unsigned char lead) {
  int following = lead >= 0xF0 ? 3 : lead >= 0xE0 ? 2 : lead >= 0xC0 ? 1 : 0;
  unsigned char byte;
  while (following-- > 0 && read_byte(fd, byte, kFollowingByteMs)) {
  }
}

// After ESC: a CSI sequence (ESC [ ... final byte), an SS3 sequence (ESC O x),
// Alt plus a character, or nothing (the Escape key itself).
void skip_escape_sequence(int fd) {
  unsigned char byte;
  if (!read_byte(fd, byte, kFollowingByteMs)) return;
  if (byte == '[') {
    bool first = true;
    for (int i = 0; i < 32 && read_byte(fd, byte, kFollowingByteMs); ++i) {
      if (first && byte == '[') {  // Linux console F1..F5: ESC [ [ A..E
        read_byte(fd, byte, kFollowingByteMs);
        return;
      }
      first = false;
      if (byte >= 0x40 && byte <= 0x7E) return;
    }
  } else if (byte == 'O') {
    read_byte(fd, byte, kFollowingByteMs);
  } else {
    skip_utf8_continuation(fd, byte);
  }
}

void read_one_key(int fd) {
  unsigned char first;
  if (!read_byte(fd, first, -1)) return;
  if (first == 0x1B) {
    skip_escape_sequence(fd);
  } else {
    skip_utf8_continuation(fd, first);
  }
}

// --- fault guard -------------------------------------------------------------

thread_local sigjmp_buf* t_guard = nullptr;
thread_local int t_fault = 0;

constexpr int kFaultSignals[] = {SIGILL, SIGSEGV, SIGBUS, SIGFPE, SIGTRAP};
constexpr int kFaultSignalCount = sizeof(kFaultSignals) / sizeof(kFaultSignals[0]);

// The handlers are installed while any thread is in a guarded call; the
// dispositions they replaced are put back when the last one leaves.
std::mutex g_guard_mutex;
int g_guarded_threads = 0;
struct sigaction g_replaced[kFaultSignalCount];

[[noreturn]] void resume_after_fault() { siglongjmp(*t_guard, 1); }

// Instead of jumping out of the handler, which would leave the processor
// state the kernel set up for the handler, the handler returns into
// resume_after_fault: the kernel then restores every register as it was at
// the fault (the MMX/x87 state included) and only the instruction and stack
// pointers differ. The stack pointer moves below the faulting frame's red
// zone and is aligned as at a function's entry.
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
  auto* machine = &static_cast<ucontext_t*>(context)->uc_mcontext;
#if defined(__x86_64__)
  greg_t sp = machine->gregs[REG_RSP];
  machine->gregs[REG_RSP] = ((sp - 256) & ~greg_t{15}) - 8;
  machine->gregs[REG_RIP] = reinterpret_cast<greg_t>(&resume_after_fault);
#elif defined(__i386__)
  greg_t sp = machine->gregs[REG_ESP];
  machine->gregs[REG_ESP] = ((sp - 256) & ~greg_t{15}) - 4;
  machine->gregs[REG_EIP] = reinterpret_cast<greg_t>(&resume_after_fault);
#else
#error "the fault guard supports x86 only"
#endif
}

void enter_guard() {
  std::lock_guard<std::mutex> lock(g_guard_mutex);
  if (g_guarded_threads++ > 0) return;
  struct sigaction guard = {};
  guard.sa_sigaction = on_fault;
  guard.sa_flags = SA_SIGINFO;
  sigemptyset(&guard.sa_mask);
  for (int i = 0; i < kFaultSignalCount; ++i) sigaction(kFaultSignals[i], &guard, &g_replaced[i]);
}

void leave_guard() {
  std::lock_guard<std::mutex> lock(g_guard_mutex);
  if (--g_guarded_threads > 0) return;
  for (int i = 0; i < kFaultSignalCount; ++i) sigaction(kFaultSignals[i], &g_replaced[i], nullptr);
}

// The whole content of a small system file; empty if it cannot be read.
std::string read_text_file(const char* path) {
  std::ifstream file(path);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

int read_number_file(const std::string& path) {
  std::string text = read_text_file(path.c_str());
  if (text.empty() || text[0] < '0' || text[0] > '9') return -1;
  return std::atoi(text.c_str());
}

// "0-3,8\n" -> 0 1 2 3 8.
std::vector<int> parse_cpu_ranges(const std::string& text) {
  std::vector<int> cpus;
  std::stringstream items(text);
  std::string item;
  while (std::getline(items, item, ',')) {
    int first = 0, last = 0;
    int fields = std::sscanf(item.c_str(), "%d-%d", &first, &last);
    if (fields < 1) continue;
    if (fields == 1) last = first;
    for (int cpu = first; cpu <= last; ++cpu) cpus.push_back(cpu);
  }
  return cpus;
}

}  // namespace

void set_console_title(const char* title) {
  int fd = open_foreground_terminal(O_WRONLY);
  if (fd < 0) return;
  char sequence[256];
  int length = std::snprintf(sequence, sizeof sequence, "\033]0;%s\007", title);
  if (length > 0 && static_cast<size_t>(length) < sizeof sequence) {
    write_all(fd, sequence, static_cast<size_t>(length));
  }
  close(fd);
}

bool prepare_console_output() {
  bool console = isatty(STDOUT_FILENO) == 1;
  if (console) std::setvbuf(stdout, nullptr, _IONBF, 0);
  return console;
}

int64_t ms_clock() {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return int64_t{now.tv_sec} * 1000 + now.tv_nsec / 1000000;
}

void wait_key() {
  int fd = open_foreground_terminal(O_RDONLY);
  if (fd < 0) return;
  struct termios saved;
  if (tcgetattr(fd, &saved) != 0) {
    close(fd);
    return;
  }
  g_wait_terminal = fd;
  g_saved_terminal = saved;
  struct sigaction restore = {};
  restore.sa_handler = restore_terminal_and_die;
  restore.sa_flags = SA_RESETHAND;
  sigemptyset(&restore.sa_mask);
  struct sigaction previous[kTerminationSignalCount];
  for (int i = 0; i < kTerminationSignalCount; ++i) {
    // A signal the process was started with ignored (nohup, a background
    // job of a shell without job control) cannot end it: it stays ignored.
    sigaction(kTerminationSignals[i], nullptr, &previous[i]);
    if (previous[i].sa_handler != SIG_IGN) sigaction(kTerminationSignals[i], &restore, nullptr);
  }

  struct termios raw = saved;
  raw.c_lflag &= ~static_cast<tcflag_t>(ECHO | ICANON | ISIG | IEXTEN);
  raw.c_iflag &= ~static_cast<tcflag_t>(IXON);
  raw.c_cc[VMIN] = 1;
  raw.c_cc[VTIME] = 0;
  if (tcsetattr(fd, TCSANOW, &raw) == 0) {  // TCSANOW: keys typed earlier stay
    read_one_key(fd);
    tcsetattr(fd, TCSANOW, &saved);
  }

  for (int i = 0; i < kTerminationSignalCount; ++i) {
    sigaction(kTerminationSignals[i], &previous[i], nullptr);
  }
  g_wait_terminal = -1;
  close(fd);
}

bool run_guarded(void (*call)(void* context), void* context, int* fault) {
  enter_guard();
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

namespace {
std::atomic<bool>* g_interrupt_flag = nullptr;

void on_interrupt(int) { g_interrupt_flag->store(true); }
}  // namespace

void watch_interrupts(std::atomic<bool>* flag) {
  g_interrupt_flag = flag;
  struct sigaction interrupt = {};
  interrupt.sa_handler = on_interrupt;
  interrupt.sa_flags = SA_RESETHAND | SA_RESTART;  // the second Ctrl+C takes its usual course
  sigemptyset(&interrupt.sa_mask);
  sigaction(SIGINT, &interrupt, nullptr);
}

std::string fault_name(int fault) {
  switch (fault) {
    case SIGILL: return "SIGILL";
    case SIGSEGV: return "SIGSEGV";
    case SIGBUS: return "SIGBUS";
    case SIGFPE: return "SIGFPE";
    case SIGTRAP: return "SIGTRAP";
  }
  return "signal " + std::to_string(fault);
}

std::vector<int> online_cpus() {
  std::vector<int> cpus = parse_cpu_ranges(read_text_file("/sys/devices/system/cpu/online"));
  if (cpus.empty()) {  // no sysfs: all that the system counts
    long count = sysconf(_SC_NPROCESSORS_ONLN);
    for (int cpu = 0; cpu < count; ++cpu) cpus.push_back(cpu);
  }
  return cpus;
}

std::vector<int> allowed_cpus() {
  std::vector<int> cpus;
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return cpus;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &set)) cpus.push_back(cpu);
  }
  return cpus;
}

bool pin_current_thread(int cpu) {
  if (cpu < 0 || cpu >= CPU_SETSIZE) return false;
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  if (pthread_setaffinity_np(pthread_self(), sizeof set, &set) != 0) return false;
  cpu_set_t now;
  CPU_ZERO(&now);
  if (pthread_getaffinity_np(pthread_self(), sizeof now, &now) != 0) return false;
  return CPU_EQUAL(&set, &now) && sched_getcpu() == cpu;
}

int current_cpu() { return sched_getcpu(); }

CpuPlace cpu_place(int cpu) {
  std::string base = "/sys/devices/system/cpu/cpu" + std::to_string(cpu) + "/topology/";
  CpuPlace place;
  place.package = read_number_file(base + "physical_package_id");
  place.core = read_number_file(base + "core_id");
  std::vector<int> siblings = parse_cpu_ranges(read_text_file((base + "thread_siblings_list").c_str()));
  for (size_t i = 0; i < siblings.size(); ++i) {
    if (siblings[i] == cpu) place.thread = static_cast<int>(i);
  }
  return place;
}

std::string processor_model() {
  std::stringstream lines(read_text_file("/proc/cpuinfo"));
  std::string line;
  while (std::getline(lines, line)) {
    if (line.rfind("model name", 0) != 0) continue;
    size_t colon = line.find(':');
    if (colon == std::string::npos) break;
    size_t start = line.find_first_not_of(" \t", colon + 1);
    return start == std::string::npos ? "" : line.substr(start);
  }
  return "";
}

}  // namespace tarvelo
