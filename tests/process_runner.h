// Runs a built program detached from any terminal and collects what it
// prints and how it ends.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace tarvelo::testing {

struct ProgramRun {
  std::string out;
  std::string err;
  int exit_code = -1;  // -1 when it did not exit normally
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

// Runs the program to its end (killing it after `timeout_s` as hang protection).
inline ProgramRun run_program(const char* binary, const std::vector<std::string>& args,
                              const std::function<void()>& prepare = {}, int timeout_s = 120) {
  int out_pipe[2], err_pipe[2];
  if (pipe(out_pipe) != 0 || pipe(err_pipe) != 0) return {};
  pid_t pid = start_detached(binary, args, out_pipe[1], err_pipe[1], prepare);
  close(out_pipe[1]);
  close(err_pipe[1]);
  ProgramRun run;
  struct pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_s);
  int open_fds = 2;
  while (open_fds > 0 && std::chrono::steady_clock::now() < deadline) {
    if (poll(fds, 2, 1000) <= 0) continue;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP))) continue;
      char chunk[65536];
      ssize_t n = read(fds[i].fd, chunk, sizeof chunk);
      if (n > 0) {
        (i == 0 ? run.out : run.err).append(chunk, static_cast<size_t>(n));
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
  for (const struct pollfd& fd : fds)
    if (fd.fd >= 0) close(fd.fd);
  return run;
}

}  // namespace tarvelo::testing
