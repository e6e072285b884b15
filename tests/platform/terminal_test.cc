// End-to-end tests of the console behaviour of the built tool: it runs on a
// pseudo-terminal as the session leader with the terminal as its controlling
// tty, and the test plays the user at the other end. The test keeps the
// terminal side open too, so it can look at the terminal's settings and at
// the input the tool left unread.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

const std::string kTitle = "\033]0;MMX Multiplikationstest V1.0 Vantor/Halvorsk Aug 01\007";
const std::string kRunHeader = "*****  MMX multiplication test run 0 ****";
const std::string kPrompt = " ... press any key";

// Hang protection only: every wait below ends as soon as its event happens.
constexpr milliseconds kTimeout{10000};

// The output with control characters spelt out, for failure messages.
std::string visible(const std::string& text) {
  std::string shown;
  for (unsigned char c : text) {
    if (c == '\r') {
      shown += "\\r";
    } else if (c == '\n') {
      shown += "\\n\n";
    } else if (c < 0x20 || c >= 0x7F) {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02x", c);
      shown += hex;
    } else {
      shown += static_cast<char>(c);
    }
  }
  return shown;
}

std::string killed_by(int signal_number) { return std::string("killed by SIG") + sigabbrev_np(signal_number); }

std::string describe_status(int status) {
  if (WIFEXITED(status)) return "exited " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return killed_by(WTERMSIG(status));
  return "status " + std::to_string(status);
}

// Every field of the settings, so that a comparison names what differs.
std::string describe_settings(const termios& t) {
  std::string text = "iflag=" + std::to_string(t.c_iflag) + " oflag=" + std::to_string(t.c_oflag) +
                     " cflag=" + std::to_string(t.c_cflag) + " lflag=" + std::to_string(t.c_lflag) +
                     " line=" + std::to_string(t.c_line) + " cc=";
  for (cc_t c : t.c_cc) text += std::to_string(c) + ",";
  text += " ispeed=" + std::to_string(cfgetispeed(&t)) + " ospeed=" + std::to_string(cfgetospeed(&t));
  return text;
}

constexpr tcflag_t kKeyWaitOff = ECHO | ICANON | ISIG | IEXTEN;

struct Launch {
  std::vector<std::string> args;
  bool stdin_from_dev_null = false;
  int stdout_to = -1;          // standard output goes here instead of the terminal
  bool in_background = false;  // the tool runs in a background process group
  int ignored_signal = 0;      // set to SIG_IGN before the tool starts
  bool as_shell_job = false;   // the tool runs as a job of a shell, which continues it (fg) when it stops
};

// How the launcher of a background tool reports what is not a plain exit.
constexpr int kToolStopped = 120;
constexpr int kToolKilled = 121;
constexpr int kToolHung = 122;
constexpr int kCouldNotStart = 127;

// In the session leader: runs the tool in a process group of its own, which
// is then in the background of the terminal, and exits as the tool does.
[[noreturn]] void run_in_background_group(char* const* argv) {
  pid_t tool = fork();
  if (tool == 0) {
    setpgid(0, 0);
    execv(argv[0], argv);
    _exit(kCouldNotStart);
  }
  if (tool < 0) _exit(kCouldNotStart);
  const timespec pause = {0, 10 * 1000 * 1000};
  for (long waited_ms = 0; waited_ms < kTimeout.count(); waited_ms += 10) {
    int status;
    if (waitpid(tool, &status, WNOHANG | WUNTRACED) == tool) {
      if (WIFEXITED(status)) _exit(WEXITSTATUS(status));
      bool stopped = WIFSTOPPED(status);
      kill(tool, SIGKILL);
      waitpid(tool, &status, 0);
      _exit(stopped ? kToolStopped : kToolKilled);
    }
    nanosleep(&pause, nullptr);
  }
  kill(tool, SIGKILL);
  waitpid(tool, nullptr, 0);
  _exit(kToolHung);
}

// In the session leader, as a job-control shell: runs the tool as the
// foreground job, and when it stops says how the terminal was left
// ("[stopped, echo on]" or "... off"), puts its own settings back as a shell
// does, and continues the job in the foreground again (fg).
[[noreturn]] void run_as_shell_job(char* const* argv) {
  signal(SIGTTOU, SIG_IGN);
  termios shell_mode;
  tcgetattr(STDIN_FILENO, &shell_mode);
  pid_t tool = fork();
  if (tool == 0) {
    setpgid(0, 0);
    tcsetpgrp(STDIN_FILENO, getpid());
    signal(SIGTTOU, SIG_DFL);
    execv(argv[0], argv);
    _exit(kCouldNotStart);
  }
  if (tool < 0) _exit(kCouldNotStart);
  setpgid(tool, tool);
  for (;;) {
    int status;
    if (waitpid(tool, &status, WUNTRACED) != tool) _exit(kToolKilled);
    if (WIFEXITED(status)) _exit(WEXITSTATUS(status));
    if (!WIFSTOPPED(status)) _exit(kToolKilled);
    tcsetpgrp(STDIN_FILENO, getpgrp());
    termios left;
    tcgetattr(STDIN_FILENO, &left);
    const char* seen = (left.c_lflag & ECHO) != 0 ? "[stopped, echo on]\n" : "[stopped, echo off]\n";
    if (write(STDOUT_FILENO, seen, strlen(seen)) < 0) _exit(kToolKilled);
    tcsetattr(STDIN_FILENO, TCSADRAIN, &shell_mode);
    tcsetpgrp(STDIN_FILENO, tool);
    kill(-tool, SIGCONT);
  }
}

// Between fork and exec: only async-signal-safe calls.
[[noreturn]] void become_tool(int master, int slave, const Launch& launch, char* const* argv) {
  setsid();
  if (ioctl(slave, TIOCSCTTY, 0) != 0) _exit(kCouldNotStart);
  const rlimit no_core = {0, 0};
  setrlimit(RLIMIT_CORE, &no_core);
  dup2(slave, STDIN_FILENO);
  dup2(slave, STDOUT_FILENO);
  dup2(slave, STDERR_FILENO);
  if (launch.stdin_from_dev_null) {
    int null = open("/dev/null", O_RDONLY);
    if (null < 0) _exit(kCouldNotStart);
    dup2(null, STDIN_FILENO);
    close(null);
  }
  if (launch.stdout_to >= 0) {
    dup2(launch.stdout_to, STDOUT_FILENO);
    close(launch.stdout_to);
  }
  close(master);
  close(slave);
  if (launch.ignored_signal != 0) signal(launch.ignored_signal, SIG_IGN);
  if (launch.in_background) run_in_background_group(argv);
  if (launch.as_shell_job) run_as_shell_job(argv);
  execv(argv[0], argv);
  _exit(kCouldNotStart);
}

// The tool on a fresh pseudo-terminal. The destructor kills and reaps it.
class PtyProcess {
 public:
  explicit PtyProcess(const Launch& launch) {
    if (openpty(&master_, &slave_, nullptr, nullptr, nullptr) != 0) {
      ADD_FAILURE() << "openpty: " << std::strerror(errno);
      return;
    }
    fcntl(master_, F_SETFD, FD_CLOEXEC);
    fcntl(slave_, F_SETFD, FD_CLOEXEC);
    tcgetattr(slave_, &initial);
    std::vector<std::string> words = launch.args;
    words.insert(words.begin(), TARVELO_BINARY);
    std::vector<char*> argv;
    for (std::string& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    pid_ = fork();
    if (pid_ == 0) become_tool(master_, slave_, launch, argv.data());
    if (pid_ < 0) ADD_FAILURE() << "fork: " << std::strerror(errno);
  }

  explicit PtyProcess(std::vector<std::string> args) : PtyProcess(Launch{std::move(args)}) {}

  ~PtyProcess() {
    if (pid_ > 0 && !reaped_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (master_ >= 0) close(master_);
    if (slave_ >= 0) close(slave_);
  }

  PtyProcess(const PtyProcess&) = delete;
  PtyProcess& operator=(const PtyProcess&) = delete;

  pid_t pid() const { return pid_; }

  // The terminal's foreground process group.
  pid_t foreground_group() const { return tcgetpgrp(master_); }

  // Sets the terminal as the test's side sees it (as a shell would).
  void set_settings(const termios& settings) { tcsetattr(slave_, TCSANOW, &settings); }

  // Everything the tool has written to the terminal so far.
  const std::string& output() const { return output_; }

  // Reads what the terminal has for the test within `wait`.
  void read_output(milliseconds wait) {
    pollfd ready = {master_, POLLIN, 0};
    if (poll(&ready, 1, static_cast<int>(wait.count())) <= 0) return;
    char buffer[4096];
    ssize_t n = read(master_, buffer, sizeof buffer);
    if (n > 0) output_.append(buffer, static_cast<size_t>(n));
  }

  testing::AssertionResult read_until(const std::string& text) {
    auto deadline = steady_clock::now() + kTimeout;
    while (output_.find(text) == std::string::npos) {
      if (steady_clock::now() >= deadline) {
        return testing::AssertionFailure() << "no \"" << visible(text) << "\" in:\n" << visible(output_);
      }
      read_output(milliseconds(20));
    }
    return testing::AssertionSuccess();
  }

  termios settings() const {
    termios now = {};
    tcgetattr(slave_, &now);
    return now;
  }

  // Waits until the terminal is in the key wait's mode.
  testing::AssertionResult wait_for_key_wait_mode() {
    auto deadline = steady_clock::now() + kTimeout;
    while ((settings().c_lflag & kKeyWaitOff) != 0) {
      if (steady_clock::now() >= deadline || exited()) {
        return testing::AssertionFailure() << "echo, line input or signal keys still on; output:\n"
                                           << visible(output_);
      }
      read_output(milliseconds(5));
    }
    return testing::AssertionSuccess();
  }

  void type(const std::string& keys) {
    ASSERT_EQ(write(master_, keys.data(), keys.size()), static_cast<ssize_t>(keys.size()));
  }

  bool exited() {
    if (pid_ <= 0) return true;
    if (!reaped_ && waitpid(pid_, &status_, WNOHANG) == pid_) reaped_ = true;
    return reaped_;
  }

  // How the tool ended, as describe_status words it; "still running" after
  // the timeout.
  std::string wait_exit() {
    auto deadline = steady_clock::now() + kTimeout;
    while (!exited()) {
      if (steady_clock::now() >= deadline) return "still running";
      read_output(milliseconds(10));
    }
    read_output(milliseconds(0));
    return describe_status(status_);
  }

  int exit_status() const { return status_; }

  // The typed input nobody has read: with line input switched off, the
  // terminal hands out even an unfinished line.
  std::string unread_input() {
    termios t = settings();
    t.c_lflag &= ~static_cast<tcflag_t>(ICANON);
    t.c_cc[VMIN] = 0;
    t.c_cc[VTIME] = 0;
    tcsetattr(slave_, TCSANOW, &t);
    int queued = 0;
    ioctl(slave_, FIONREAD, &queued);
    std::string left(static_cast<size_t>(queued), '\0');
    ssize_t n = queued > 0 ? read(slave_, left.data(), left.size()) : 0;
    left.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return left;
  }

  termios initial = {};  // the terminal's settings before the tool started

 private:
  int master_ = -1;
  int slave_ = -1;
  pid_t pid_ = -1;
  bool reaped_ = false;
  int status_ = 0;
  std::string output_;
};

bool starts_with(const std::string& text, const std::string& start) { return text.rfind(start, 0) == 0; }

TEST(Terminal, TitleFirstThenPromptWaitsForKeyWithTerminalRestoredAfter) {
  PtyProcess tool({"5", "5"});
  ASSERT_TRUE(tool.read_until(kPrompt + "\r\n"));
  EXPECT_TRUE(starts_with(tool.output(), kTitle + kRunHeader + "\r\n")) << visible(tool.output());
  ASSERT_TRUE(tool.wait_for_key_wait_mode());
  tool.type("x");
  EXPECT_EQ(tool.wait_exit(), "exited 0");
  EXPECT_EQ(describe_settings(tool.settings()), describe_settings(tool.initial));
}

// A key, whatever bytes it sends, ends the wait and is consumed whole: none
// of it is echoed or left behind for the shell.
struct Key {
  const char* name;
  std::string bytes;
};

void PrintTo(const Key& key, std::ostream* out) { *out << key.name << " \"" << visible(key.bytes) << '"'; }

class KeyEndsWait : public testing::TestWithParam<Key> {};

TEST_P(KeyEndsWait, ConsumedWholeWithoutEcho) {
  PtyProcess tool({"5", "5"});
  ASSERT_TRUE(tool.read_until(kPrompt + "\r\n"));
  ASSERT_TRUE(tool.wait_for_key_wait_mode());
  std::string before_key = tool.output();
  tool.type(GetParam().bytes);
  EXPECT_EQ(tool.wait_exit(), "exited 0");
  EXPECT_EQ(visible(tool.output().substr(before_key.size())), "") << "echoed";
  EXPECT_EQ(visible(tool.unread_input()), "") << "left unread";
}

INSTANTIATE_TEST_SUITE_P(Keys, KeyEndsWait,
                         testing::Values(Key{"Letter", "x"}, Key{"CtrlC", "\x03"}, Key{"CtrlBackslash", "\x1c"},
                                         Key{"CtrlS", "\x13"}, Key{"ArrowUp", "\x1b[A"}, Key{"F1", "\x1bOP"},
                                         Key{"F5", "\x1b[15~"}, Key{"CtrlRight", "\x1b[1;5C"},
                                         Key{"LoneEscape", "\x1b"}, Key{"TwoByteUtf8", "\xc3\xa4"},
                                         Key{"ThreeByteUtf8", "\xe2\x82\xac"}, Key{"AltX", "\x1bx"},
                                         Key{"LinuxConsoleF1", "\x1b[[A"}),
                         [](const testing::TestParamInfo<Key>& key) { return std::string(key.param.name); });

// The run takes a good while longer than it takes the test to type the key
// once the title is there.
TEST(Terminal, KeyTypedDuringTheRunEndsTheWaitAtOnce) {
  PtyProcess tool({"20000000", "10000000"});
  ASSERT_TRUE(tool.read_until(kTitle));
  tool.type("x");
  EXPECT_EQ(tool.wait_exit(), "exited 0");
  EXPECT_NE(tool.output().find(kPrompt), std::string::npos) << visible(tool.output());
  EXPECT_EQ(visible(tool.unread_input()), "");
}

TEST(Terminal, WaitReadsTheTerminalWhenStdinIsDevNull) {
  Launch launch{{"5", "5"}};
  launch.stdin_from_dev_null = true;
  PtyProcess tool(launch);
  ASSERT_TRUE(tool.read_until(kPrompt + "\r\n"));
  ASSERT_TRUE(tool.wait_for_key_wait_mode());
  std::this_thread::sleep_for(milliseconds(300));
  ASSERT_FALSE(tool.exited()) << "did not wait: " << describe_status(tool.exit_status());
  tool.type("x");
  EXPECT_EQ(tool.wait_exit(), "exited 0");
  EXPECT_EQ(describe_settings(tool.settings()), describe_settings(tool.initial));
}

TEST(Terminal, TitleGoesToTheTerminalOnlyWhenStdoutIsAPipe) {
  int pipe_ends[2];
  ASSERT_EQ(pipe2(pipe_ends, O_CLOEXEC), 0);
  Launch launch{{"5", "5"}};
  launch.stdout_to = pipe_ends[1];
  PtyProcess tool(launch);
  close(pipe_ends[1]);
  ASSERT_TRUE(tool.wait_for_key_wait_mode());
  tool.type("x");
  EXPECT_EQ(tool.wait_exit(), "exited 0");
  std::string piped;
  char buffer[4096];
  for (;;) {
    pollfd ready = {pipe_ends[0], POLLIN, 0};
    if (poll(&ready, 1, static_cast<int>(kTimeout.count())) <= 0) break;
    ssize_t n = read(pipe_ends[0], buffer, sizeof buffer);
    if (n <= 0) break;
    piped.append(buffer, static_cast<size_t>(n));
  }
  close(pipe_ends[0]);
  EXPECT_TRUE(starts_with(piped, kRunHeader + "\n")) << visible(piped);
  EXPECT_EQ(piped.find('\033'), std::string::npos) << visible(piped);
  EXPECT_NE(piped.find(kPrompt + "\n"), std::string::npos) << visible(piped);
  EXPECT_EQ(visible(tool.output()), visible(kTitle));
}

TEST(Terminal, InTheBackgroundNeitherTitleNorWaitNorStop) {
  Launch launch{{"5", "5"}};
  launch.in_background = true;
  PtyProcess tool(launch);
  std::string ended = tool.wait_exit();
  EXPECT_EQ(ended, "exited 0") << kToolStopped << ": stopped, " << kToolKilled << ": killed, " << kToolHung
                               << ": still waiting";
  EXPECT_NE(tool.output().find(kPrompt), std::string::npos) << visible(tool.output());
  EXPECT_EQ(tool.output().find('\033'), std::string::npos) << visible(tool.output());
  EXPECT_EQ(describe_settings(tool.settings()), describe_settings(tool.initial));
}

// A termination signal during the key wait still ends the tool by that
// signal, and the terminal is left as it was found.
class SignalDuringWait : public testing::TestWithParam<int> {};

TEST_P(SignalDuringWait, EndsTheToolAndRestoresTheTerminal) {
  PtyProcess tool({"5", "5"});
  ASSERT_TRUE(tool.read_until(kPrompt + "\r\n"));
  ASSERT_TRUE(tool.wait_for_key_wait_mode());
  ASSERT_EQ(kill(tool.pid(), GetParam()), 0);
  EXPECT_EQ(tool.wait_exit(), killed_by(GetParam()));
  EXPECT_EQ(describe_settings(tool.settings()), describe_settings(tool.initial));
}

// A signal the tool was started with ignored (nohup, a background job of a
// shell without job control) stays ignored during the wait.
TEST_P(SignalDuringWait, IgnoredSignalStaysIgnored) {
  Launch launch{{"5", "5"}};
  launch.ignored_signal = GetParam();
  PtyProcess tool(launch);
  ASSERT_TRUE(tool.read_until(kPrompt + "\r\n"));
  ASSERT_TRUE(tool.wait_for_key_wait_mode());
  ASSERT_EQ(kill(tool.pid(), GetParam()), 0);
  tool.type("x");
  EXPECT_EQ(tool.wait_exit(), "exited 0");
  EXPECT_EQ(describe_settings(tool.settings()), describe_settings(tool.initial));
}

INSTANTIATE_TEST_SUITE_P(TerminationSignals, SignalDuringWait, testing::Values(SIGTERM, SIGHUP, SIGQUIT, SIGINT),
                         [](const testing::TestParamInfo<int>& sig) { return std::string(sigabbrev_np(sig.param)); });

TEST(Terminal, OutputShowsWhileTheRunGoesOn) {
  PtyProcess tool({"0", "100000000"});
  ASSERT_TRUE(tool.read_until(kRunHeader + "\r\n"));
  ASSERT_TRUE(tool.read_until(" 100000000 Tests "));
  ASSERT_FALSE(tool.exited()) << describe_status(tool.exit_status());
  ASSERT_EQ(kill(tool.pid(), SIGTERM), 0);
  EXPECT_EQ(tool.wait_exit(), killed_by(SIGTERM));
  EXPECT_EQ(describe_settings(tool.settings()), describe_settings(tool.initial));
}

// Stopped during the wait (Ctrl+Z from a shell, kill -TSTP), the tool gives
// the shell the terminal back as it found it; continued in the foreground
// (fg), it waits in its own mode again: one key, no echo, no Enter.
TEST(Terminal, StoppedDuringTheWaitGivesTheTerminalBackAndWaitsAgainWhenContinued) {
  Launch launch{{"5", "5"}};
  launch.as_shell_job = true;
  PtyProcess tool(launch);
  ASSERT_TRUE(tool.read_until(kPrompt + "\r\n"));
  ASSERT_TRUE(tool.wait_for_key_wait_mode());
  ASSERT_EQ(kill(-tool.foreground_group(), SIGTSTP), 0);
  ASSERT_TRUE(tool.read_until("[stopped, echo "));
  ASSERT_TRUE(tool.read_until("]\r\n"));
  EXPECT_NE(tool.output().find("[stopped, echo on]"), std::string::npos) << visible(tool.output());
  ASSERT_TRUE(tool.wait_for_key_wait_mode());
  const std::string before_key = tool.output();
  tool.type("x");
  EXPECT_EQ(tool.wait_exit(), "exited 0");
  EXPECT_EQ(visible(tool.output().substr(before_key.size())), "") << "echoed";
  EXPECT_EQ(describe_settings(tool.settings()), describe_settings(tool.initial));
}

// SIGSTOP cannot be caught: the terminal stays as it was, and a shell that
// stopped the job puts its own settings back. Continued, the tool sets the
// wait's mode again.
TEST(Terminal, ContinuedAfterAStopItCouldNotSeeTheWaitIsInItsModeAgain) {
  PtyProcess tool({"5", "5"});
  ASSERT_TRUE(tool.read_until(kPrompt + "\r\n"));
  ASSERT_TRUE(tool.wait_for_key_wait_mode());
  ASSERT_EQ(kill(tool.pid(), SIGSTOP), 0);
  int status = 0;
  ASSERT_EQ(waitpid(tool.pid(), &status, WUNTRACED), tool.pid());
  ASSERT_TRUE(WIFSTOPPED(status));
  tool.set_settings(tool.initial);
  ASSERT_EQ(kill(tool.pid(), SIGCONT), 0);
  ASSERT_TRUE(tool.wait_for_key_wait_mode());
  tool.type("x");
  EXPECT_EQ(tool.wait_exit(), "exited 0");
  EXPECT_EQ(describe_settings(tool.settings()), describe_settings(tool.initial));
}

// A run with options: a stop signal at any time after its start means no
// key wait. Here it comes while the metrics FIFO waits for a reader (or
// just before that wait): the tool gives up that file (exit 1) and does not
// wait for a key. A stop signal during the wait ends it; the tests had ended, so the
// run ends with the exit code its report and metrics already give (0).
TEST(Terminal, AStopSignalBeforeOrDuringTheWaitOfARunWithOptionsEndsTheRunWithoutAKey) {
  char directory[] = "/tmp/tarvelo-terminal-XXXXXX";
  ASSERT_NE(mkdtemp(directory), nullptr);
  const std::string fifo = std::string(directory) + "/node.prom";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  {
    PtyProcess tool({"--metrics=" + fifo, "--quiet", "2000", "1000"});
    ASSERT_TRUE(tool.read_until(kPrompt + "\r\n"));  // the verdict: the run is at the metrics
    ASSERT_EQ(kill(tool.pid(), SIGTERM), 0);
    EXPECT_EQ(tool.wait_exit(), "exited 1");
    EXPECT_EQ(describe_settings(tool.settings()), describe_settings(tool.initial));
  }
  {
    PtyProcess tool({"--quiet", "2000", "1000"});
    ASSERT_TRUE(tool.read_until(kPrompt + "\r\n"));
    ASSERT_TRUE(tool.wait_for_key_wait_mode());
    ASSERT_EQ(kill(tool.pid(), SIGTERM), 0);
    EXPECT_EQ(tool.wait_exit(), "exited 0");
    EXPECT_EQ(describe_settings(tool.settings()), describe_settings(tool.initial));
  }
  unlink(fifo.c_str());
  rmdir(directory);
}

}  // namespace
