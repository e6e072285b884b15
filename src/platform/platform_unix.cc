// What all Unix systems share (x86): the console and terminal, the key
// wait, the clock and the system's names. The fault guard is in
// fault_guard_unix.cc, the stop signals in stop_signals_unix.cc; what only Linux has is in platform_linux.cc.
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/utsname.h>
#include <signal.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "platform/platform.h"
#include "platform/stop_signals_unix.h"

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

// What the key wait's handlers tell its loop. The signals are blocked
// except while the loop sleeps in ppoll, so the loop sees each one before
// it sleeps again.
volatile sig_atomic_t g_wait_ending_signal = 0;  // a termination signal: restore the terminal, then end by it
volatile sig_atomic_t g_wait_suspended = 0;      // SIGTSTP: give the terminal back, then stop
volatile sig_atomic_t g_wait_continued = 0;      // SIGCONT: set the wait's mode again

// The signals the key wait handles: termination (which restores the
// terminal, then ends the process), and stop and continue.
constexpr int kWaitSignals[] = {SIGTERM, SIGHUP, SIGQUIT, SIGINT, SIGTSTP, SIGCONT};
constexpr int kWaitSignalCount = sizeof(kWaitSignals) / sizeof(kWaitSignals[0]);

void note_wait_signal(int signal_number) {
  if (signal_number == SIGTSTP) {
    g_wait_suspended = 1;
  } else if (signal_number == SIGCONT) {
    g_wait_continued = 1;
  } else {
    g_wait_ending_signal = signal_number;
  }
}

sigset_t wait_signal_set() {
  sigset_t set;
  sigemptyset(&set);
  for (int signal_number : kWaitSignals) sigaddset(&set, signal_number);
  return set;
}

// Stops the process as SIGTSTP's default action would, with the user's
// terminal settings in place while it is stopped.
void suspend_with_terminal(int fd, const struct termios& saved) {
  if (tcgetpgrp(fd) == getpgrp()) tcsetattr(fd, TCSANOW, &saved);  // from the background it would stop the job
  struct sigaction default_action = {};
  default_action.sa_handler = SIG_DFL;
  sigemptyset(&default_action.sa_mask);
  struct sigaction handler;
  sigaction(SIGTSTP, &default_action, &handler);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, SIGTSTP);
  pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
  raise(SIGTSTP);  // stops here until continued
  pthread_sigmask(SIG_BLOCK, &only, nullptr);
  sigaction(SIGTSTP, &handler, nullptr);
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

int64_t thread_cpu_time_ms() {
  struct timespec used;
  if (clock_gettime(CLOCK_THREAD_CPUTIME_ID, &used) != 0) return -1;
  return int64_t{used.tv_sec} * 1000 + used.tv_nsec / 1000000;
}

void wait_key() {
  if (stop_signal_caught() != 0) return;  // a stop was asked for: nobody is to be kept waiting
  int fd = open_foreground_terminal(O_RDONLY);
  if (fd < 0) return;
  struct termios saved;
  if (tcgetattr(fd, &saved) != 0) {
    close(fd);
    return;
  }
  const sigset_t wait_signals = wait_signal_set();
  sigset_t unblocked;
  pthread_sigmask(SIG_BLOCK, &wait_signals, &unblocked);
  sigset_t sleeping = unblocked;
  for (int signal_number : kWaitSignals) sigdelset(&sleeping, signal_number);
  g_wait_ending_signal = 0;
  g_wait_suspended = 0;
  g_wait_continued = 0;

  struct sigaction noting = {};
  noting.sa_handler = note_wait_signal;
  sigemptyset(&noting.sa_mask);
  struct sigaction previous[kWaitSignalCount];
  bool replaced[kWaitSignalCount] = {};
  for (int i = 0; i < kWaitSignalCount; ++i) {
    // A signal the process was started with ignored (nohup, a background
    // job of a shell without job control) cannot end it: it stays ignored.
    // A stop signal being watched keeps its handler: the wait ends on it.
    sigaction(kWaitSignals[i], nullptr, &previous[i]);
    if (previous[i].sa_handler == SIG_IGN || stop_signal_watched(kWaitSignals[i])) continue;
    replaced[i] = sigaction(kWaitSignals[i], &noting, nullptr) == 0;
  }

  struct termios raw = saved;
  raw.c_lflag &= ~static_cast<tcflag_t>(ECHO | ICANON | ISIG | IEXTEN);
  raw.c_iflag &= ~static_cast<tcflag_t>(IXON);
  raw.c_cc[VMIN] = 1;
  raw.c_cc[VTIME] = 0;
  bool in_wait_mode = tcsetattr(fd, TCSANOW, &raw) == 0;  // TCSANOW: keys typed earlier stay
  bool waiting = in_wait_mode;
  while (waiting) {
    if (stop_signal_caught() != 0 || g_wait_ending_signal != 0) break;
    if (g_wait_suspended != 0) {
      g_wait_suspended = 0;
      suspend_with_terminal(fd, saved);
      in_wait_mode = false;
      g_wait_continued = 1;
    }
    if (g_wait_continued != 0) {
      g_wait_continued = 0;
      // Continued in the background (bg) the terminal is not the job's to
      // set; the shell's fg continues it again.
      in_wait_mode = tcgetpgrp(fd) == getpgrp() && tcsetattr(fd, TCSANOW, &raw) == 0;
    }
    // The pause bounds the sleep: a signal may have gone to another thread.
    struct pollfd ready = {fd, POLLIN, 0};
    struct timespec pause = {0, 250 * 1000 * 1000};
    int n = ppoll(&ready, in_wait_mode ? 1 : 0, &pause, &sleeping);
    if (n > 0) {
      if ((ready.revents & POLLIN) != 0) read_one_key(fd);
      waiting = false;  // a key, or a terminal that has gone
    }
  }
  if (in_wait_mode) tcsetattr(fd, TCSANOW, &saved);

  for (int i = 0; i < kWaitSignalCount; ++i) {
    if (replaced[i]) sigaction(kWaitSignals[i], &previous[i], nullptr);
  }
  pthread_sigmask(SIG_SETMASK, &unblocked, nullptr);
  close(fd);
  if (g_wait_ending_signal != 0) end_by_signal(g_wait_ending_signal);
}

SystemFacts system_facts() {
  SystemFacts facts;
  char host[256] = {};
  if (gethostname(host, sizeof host - 1) == 0) facts.host_name = host;
  struct utsname names;
  if (uname(&names) == 0) {
    facts.os_name = names.sysname;
    facts.kernel_release = names.release;
  }
  return facts;
}

}  // namespace tarvelo
