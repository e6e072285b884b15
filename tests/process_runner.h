// Runs a built program detached from any terminal and collects what it
// prints and how it ends.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

namespace tarvelo::testing {

// Whether this build runs under AddressSanitizer, which reserves far more
// address space than the tests of memory and thread limits leave.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kAddressSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
inline constexpr bool kAddressSanitizer = true;
#else
inline constexpr bool kAddressSanitizer = false;
#endif
#else
inline constexpr bool kAddressSanitizer = false;
#endif


struct ProgramRun {
  std::string out;
  std::string err;
  int exit_code = -1;  // -1 when it did not exit normally
  int term_signal = 0;  // the signal that ended it; 0 when it exited
};

// Starts `binary` with `args` in a new session without a controlling
// terminal, standard input from /dev/null, standard output and error to the
// given descriptors. `prepare` runs in the child just before the program.
inline pid_t start_detached(const char* binary, const std::vector<std::string>& args, int out_fd, int err_fd,
                            const std::function<void()>& prepare = {}) {
  pid_t pid = fork();
  if (pid != 0) return pid;
  setsid();
  int null_fd = open("/dev/null", O_RDONLY);
  dup2(null_fd, 0);
  dup2(out_fd, 1);
  dup2(err_fd, 2);
  if (prepare) prepare();
  std::vector<char*> argv = {const_cast<char*>(binary)};
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  execv(argv[0], argv.data());
  _exit(127);
}

// When a run gets a signal: `signal` once `after_ms` have passed since its
// start, or (with after_output) since its first output on either stream, so
// that it has surely begun.
struct SignalAt {
  int signal = SIGINT;
  int after_ms = -1;  // -1: no signal
  bool after_output = false;
};

// Runs the program to its end (killing it after `timeout_s` as hang
// protection), sending it the signal `at` asks for.
inline ProgramRun run_program_signalled(const char* binary, const std::vector<std::string>& args, SignalAt at,
                                        const std::function<void()>& prepare = {}, int timeout_s = 120) {
  int out_pipe[2], err_pipe[2];
  if (pipe(out_pipe) != 0 || pipe(err_pipe) != 0) return {};
  pid_t pid = start_detached(binary, args, out_pipe[1], err_pipe[1], prepare);
  close(out_pipe[1]);
  close(err_pipe[1]);
  ProgramRun run;
  struct pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  auto start = std::chrono::steady_clock::now();
  auto deadline = start + std::chrono::seconds(timeout_s);
  bool pending = at.after_ms >= 0;
  bool counting = pending && !at.after_output;
  auto signal_at = start + std::chrono::milliseconds(at.after_ms);
  int open_fds = 2;
  while (open_fds > 0 && std::chrono::steady_clock::now() < deadline) {
    if (pending && counting && std::chrono::steady_clock::now() >= signal_at) {
      kill(pid, at.signal);
      pending = false;
    }
    if (poll(fds, 2, pending ? 20 : 1000) <= 0) continue;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP))) continue;
      char chunk[65536];
      ssize_t n = read(fds[i].fd, chunk, sizeof chunk);
      if (n > 0) {
        (i == 0 ? run.out : run.err).append(chunk, static_cast<size_t>(n));
        if (pending && !counting) {
          counting = true;
          signal_at = std::chrono::steady_clock::now() + std::chrono::milliseconds(at.after_ms);
        }
      } else {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open_fds;
      }
    }
  }
  if (open_fds > 0) kill(pid, SIGKILL);
  int status = 0;
  waitpid(pid, &status, 0);
  if (WIFEXITED(status)) run.exit_code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) run.term_signal = WTERMSIG(status);
  for (const struct pollfd& fd : fds)
    if (fd.fd >= 0) close(fd.fd);
  return run;
}

// Runs the program to its end (killing it after `timeout_s` as hang
// protection). With `interrupt_after_ms` >= 0 it gets SIGINT that long after
// its start, as from Ctrl+C.
inline ProgramRun run_program(const char* binary, const std::vector<std::string>& args,
                              const std::function<void()>& prepare = {}, int timeout_s = 120,
                              int interrupt_after_ms = -1) {
  return run_program_signalled(binary, args, SignalAt{SIGINT, interrupt_after_ms, false}, prepare, timeout_s);
}

inline int count_of(const std::string& text, const std::string& piece) {
  int count = 0;
  for (size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) ++count;
  return count;
}

inline std::vector<std::string> lines_starting(const std::string& text, const std::string& start) {
  std::vector<std::string> lines;
  std::stringstream stream(text);
  for (std::string line; std::getline(stream, line);) {
    if (line.rfind(start, 0) == 0) lines.push_back(line);
  }
  return lines;
}

// Whether this processor and its OS allow the instructions at `width`: what
// the tool's probe is to find.
inline bool width_runs(int width) {
  __builtin_cpu_init();
  switch (width) {
    case 128: return __builtin_cpu_supports("sse2");
    case 256: return __builtin_cpu_supports("avx2");
    case 512: return __builtin_cpu_supports("avx512bw");
  }
  return true;
}

// The CPUs this test may use, from its own affinity.
inline std::vector<int> my_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  sched_getaffinity(0, sizeof set, &set);
  std::vector<int> cpus;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &set)) cpus.push_back(cpu);
  }
  return cpus;
}

}  // namespace tarvelo::testing
