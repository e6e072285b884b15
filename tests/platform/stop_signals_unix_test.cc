// The stop signals, sent for real to a small program (stop_signals_child.cc)
// that watches them.
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "platform/platform.h"
#include "process_runner.h"

namespace tarvelo {
namespace {

// The child, detached from any terminal, with its output on a pipe.
class Child {
 public:
  explicit Child(const char* mode, int ignored_signal = 0) {
    int channel[2];
    if (pipe(channel) != 0) return;
    int null_fd = open("/dev/null", O_WRONLY);
    pid_ = testing::start_detached(TARVELO_STOP_SIGNALS_CHILD, {mode}, channel[1], null_fd, [ignored_signal] {
      if (ignored_signal != 0) signal(ignored_signal, SIG_IGN);  // as nohup starts it
    });
    close(channel[1]);
    close(null_fd);
    out_ = channel[0];
  }
  ~Child() {
    if (pid_ > 0 && !ended_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) close(out_);
  }
  // Waits (at most 10 s) until the output contains `text`.
  bool printed(const std::string& text) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (output_.find(text) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
      struct pollfd ready = {out_, POLLIN, 0};
      if (poll(&ready, 1, 100) <= 0) continue;
      char chunk[256];
      ssize_t n = read(out_, chunk, sizeof chunk);
      if (n <= 0) break;
      output_.append(chunk, static_cast<size_t>(n));
    }
    return output_.find(text) != std::string::npos;
  }
  void send(int signal_number) { kill(pid_, signal_number); }
  // As another process sends it: a shell's kill, a second timeout.
  void send_from_another_process(int signal_number) {
    pid_t sender = fork();
    if (sender == 0) _exit(kill(pid_, signal_number) == 0 ? 0 : 1);
    if (sender > 0) waitpid(sender, nullptr, 0);
  }
  // How it ended (waiting at most 10 s): "signal SIGTERM", "exit 0" or "running".
  std::string ending() {
    for (int i = 0; i < 1000; ++i) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        ended_ = true;
        return WIFSIGNALED(status) ? "signal " + signal_name(WTERMSIG(status))
                                   : "exit " + std::to_string(WEXITSTATUS(status));
      }
      usleep(10000);
    }
    return "running";
  }
  bool still_running() {
    usleep(200000);
    return waitpid(pid_, nullptr, WNOHANG) == 0;
  }
  const std::string& output() const { return output_; }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  bool ended_ = false;
  std::string output_;
};

TEST(StopSignals, FirstAsksToStopSecondEndsAtOnce) {
  struct {
    int first, second;
  } cases[] = {{SIGINT, SIGINT}, {SIGTERM, SIGTERM}, {SIGHUP, SIGHUP}, {SIGTERM, SIGINT}, {SIGINT, SIGHUP}};
  for (const auto& c : cases) {
    SCOPED_TRACE(signal_name(c.first) + " then " + signal_name(c.second));
    Child child("watch");
    ASSERT_TRUE(child.printed("ready\n"));
    child.send(c.first);
    EXPECT_TRUE(child.printed("seen " + signal_name(c.first) + "\n")) << child.output();
    child.send_from_another_process(c.second);
    EXPECT_EQ(child.ending(), "signal " + signal_name(c.second));
  }
}

// timeout(1) sends its signal to the process and then to its process group:
// one request, which must not end the process before its report is written,
// whether the process took the first before the second came or not. The same
// signal from the same process later than a second after the first, or a
// different one, is a second request.
TEST(StopSignals, TheFirstSentAgainByItsSenderIsOneRequest) {
  {
    Child child("watch");
    ASSERT_TRUE(child.printed("ready\n"));
    child.send(SIGTERM);
    child.send(SIGTERM);
    EXPECT_TRUE(child.printed("seen SIGTERM\n")) << child.output();
    child.send(SIGTERM);
    EXPECT_TRUE(child.still_running());
    usleep(1000 * 1000);
    child.send(SIGTERM);
    EXPECT_EQ(child.ending(), "signal SIGTERM");
  }
  {
    Child child("watch");
    ASSERT_TRUE(child.printed("ready\n"));
    child.send(SIGTERM);
    EXPECT_TRUE(child.printed("seen SIGTERM\n")) << child.output();
    child.send(SIGHUP);
    EXPECT_EQ(child.ending(), "signal SIGHUP");
  }
}

// Ctrl+C on a terminal comes from the kernel, not from a process: pressed
// twice it is two requests, and the second ends the process at once.
TEST(StopSignals, CtrlCTwiceOnATerminalEndsAtOnce) {
  int terminal = -1;
  const pid_t pid = forkpty(&terminal, nullptr, nullptr, nullptr);
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    execl(TARVELO_STOP_SIGNALS_CHILD, TARVELO_STOP_SIGNALS_CHILD, "watch", static_cast<char*>(nullptr));
    _exit(127);
  }
  std::string output;
  auto printed = [&](const std::string& text) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (output.find(text) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
      struct pollfd ready = {terminal, POLLIN, 0};
      if (poll(&ready, 1, 100) <= 0) continue;
      char chunk[256];
      const ssize_t n = read(terminal, chunk, sizeof chunk);
      if (n <= 0) break;
      output.append(chunk, static_cast<size_t>(n));
    }
    return output.find(text) != std::string::npos;
  };
  ASSERT_TRUE(printed("ready"));
  ASSERT_EQ(write(terminal, "\x03", 1), 1);
  EXPECT_TRUE(printed("seen SIGINT")) << output;
  ASSERT_EQ(write(terminal, "\x03", 1), 1);
  int status = 0;
  pid_t ended = 0;
  for (int i = 0; i < 500 && ended == 0; ++i) {
    ended = waitpid(pid, &status, WNOHANG);
    if (ended == 0) usleep(10000);
  }
  if (ended == 0) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
  }
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGINT) << "status " << status << ": " << output;
  close(terminal);
}

TEST(StopSignals, IgnoredAtStartStaysIgnored) {
  Child child("watch", SIGHUP);
  ASSERT_TRUE(child.printed("ready\n"));
  child.send(SIGHUP);
  EXPECT_TRUE(child.still_running());
  child.send(SIGTERM);
  EXPECT_TRUE(child.printed("seen SIGTERM\n")) << child.output();
  child.send(SIGHUP);  // not even as the second signal
  EXPECT_TRUE(child.still_running());
  child.send_from_another_process(SIGTERM);
  EXPECT_EQ(child.ending(), "signal SIGTERM");
}

TEST(StopSignals, EndBySignalIsSeenAsKilledBySignal) {
  for (int stop_signal : {SIGINT, SIGTERM, SIGHUP}) {
    Child child("end");
    ASSERT_TRUE(child.printed("ready\n"));
    child.send(stop_signal);
    EXPECT_TRUE(child.printed("seen " + signal_name(stop_signal) + "\n")) << child.output();  // flushed before
    EXPECT_EQ(child.ending(), "signal " + signal_name(stop_signal));
  }
}

// watch_interrupts takes SIGINT only: SIGTERM still ends the process.
TEST(StopSignals, WatchInterruptsTakesTheInterruptOnly) {
  Child interrupted("interrupts");
  ASSERT_TRUE(interrupted.printed("ready\n"));
  interrupted.send(SIGINT);
  EXPECT_TRUE(interrupted.printed("interrupted\n")) << interrupted.output();
  EXPECT_EQ(interrupted.ending(), "exit 0");

  Child terminated("interrupts");
  ASSERT_TRUE(terminated.printed("ready\n"));
  terminated.send(SIGTERM);
  EXPECT_EQ(terminated.ending(), "signal SIGTERM");
}

TEST(StopSignals, Names) {
  EXPECT_EQ(signal_name(SIGTERM), "SIGTERM");
  EXPECT_EQ(signal_name(SIGHUP), "SIGHUP");
  EXPECT_EQ(signal_name(SIGINT), "SIGINT");
  EXPECT_EQ(signal_name(0), "signal 0");
}

}  // namespace
}  // namespace tarvelo
