// What all Unix systems share (x86): the console and terminal, the key
// wait, the clock and the system's names. The fault guard is in
// fault_guard_unix.cc, the stop signals in stop_signals_unix.cc; what only Linux has is in platform_linux.cc.
#include <fcntl.h>
#include <poll.h>
#include <sys/utsname.h>
#include <signal.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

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
