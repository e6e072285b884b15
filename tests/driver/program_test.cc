// End-to-end runs of the built tool, detached from any terminal (a new
// session without a controlling terminal, standard input from /dev/null),
// comparing its whole standard output.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "process_runner.h"

namespace {

using tarvelo::testing::ProgramRun;
using tarvelo::testing::start_detached;

ProgramRun run_tool(const std::vector<std::string>& args) { return tarvelo::testing::run_program(TARVELO_BINARY, args); }

std::string header(unsigned run) {
  return "*****  MMX multiplication test run " + std::to_string(run) + " ****\n";
}

std::string clean_status(unsigned test) {
  char line[128];
  std::snprintf(line, sizeof line, "%10u Tests  pmullw err: 0 pmulhw err: 0 pmulhuw err: 0\n", test);
  return line;
}

// The expected output of a clean run on this machine (all three
// instructions present), up to the used-time line, which varies.
std::string clean_runs(unsigned count, unsigned disp, unsigned runs) {
  std::string text;
  for (unsigned run = 0; run < runs; ++run) {
    text += header(run);
    for (uint64_t test = disp; test <= count; test += disp) text += clean_status(static_cast<unsigned>(test));
    if (count % disp != 0) text += clean_status(count);
  }
  return text;
}

// Checks the closing lines and returns the output before them.
std::string strip_clean_report(const std::string& out) {
  static const std::regex report("used time = [ 0-9]{2,}[0-9]\\.[0-9]{2} s\nno errors detected \\.\\.\\. press any key\n$");
  std::smatch match;
  if (!std::regex_search(out, match, report)) {
    ADD_FAILURE() << "no clean report at the end of:\n" << out.substr(out.size() > 300 ? out.size() - 300 : 0);
    return out;
  }
  return out.substr(0, static_cast<size_t>(match.position(0)));
}

// Long outputs are compared line by line so that a failure names the first
// line that differs instead of printing both texts whole.
void expect_same_text(const std::string& got, const std::string& expected, const std::string& what) {
  size_t line = 1, i = 0;
  for (; i < got.size() && i < expected.size() && got[i] == expected[i]; ++i) line += got[i] == '\n';
  if (i == got.size() && i == expected.size()) return;
  size_t start = got.rfind('\n', i == 0 ? 0 : i - 1);
  start = start == std::string::npos ? 0 : start + 1;
  ADD_FAILURE() << what << ": first difference in line " << line << "\n  got:      "
                << got.substr(start, got.find('\n', start) - start) << "\n  expected: "
                << expected.substr(start, expected.find('\n', start) - start);
}

TEST(Program, DefaultRun) {
  ProgramRun run = run_tool({});
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_EQ(run.err, "");
  std::string body = strip_clean_report(run.out);
  expect_same_text(body, clean_runs(10000000, 10000, 1), "default run");
  EXPECT_EQ(std::count(body.begin(), body.end(), '\n'), 1001);
}

TEST(Program, ArgumentsShapeTheLoop) {
  struct Case {
    std::vector<std::string> args;
    unsigned count, disp, runs;
  };
  const Case cases[] = {
      {{"25", "10"}, 25, 10, 1},        // count not a multiple of disp
      {{"5", "10"}, 5, 10, 1},          // disp larger than count
      {{"5", "0"}, 5, 4294967295u, 1},  // "0" is the largest interval
      {{"4", "1"}, 4, 1, 1},            // a status line after every test
      {{"3", "2", "3"}, 3, 2, 3},       // several runs
      {{"7", "3", "2", "junk", "-9"}, 7, 3, 2},  // later arguments are ignored
      {{" 7", "+3"}, 7, 3, 1},
      {{"1000", "300", "1"}, 1000, 300, 1},
  };
  for (const Case& c : cases) {
    ProgramRun run = run_tool(c.args);
    EXPECT_EQ(run.exit_code, 0) << c.args[0];
    EXPECT_EQ(run.err, "");
    expect_same_text(strip_clean_report(run.out), clean_runs(c.count, c.disp, c.runs), c.args[0] + " " + c.args[1]);
  }
}

TEST(Program, NoRunsReportsAtOnce) {
  ProgramRun run = run_tool({"100", "10", "x"});
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_EQ(run.out, "used time =   0.00 s\nno errors detected ... press any key\n");
}

TEST(Program, UsageScreen) {
  const char* usage =
      "tarvelo V1.0 Vantor Halvorsk\n"
      "tarvelo checks MMX multiplication with random numbers\n"
      "tarvelo [count] [disp]\n"
      "with no parameter: 10 Mio Tests, display status every 10 000 \n"
      " or parameter 1: in [1.. 4294967295], 0=4294967296 tests\n"
      " or parameter 2: display error status every [disp] tests\n"
      " ... press any key\n";
  const std::vector<std::string> cases[] = {
      {"5", "x"}, {"5", "00"}, {"abc"}, {""}, {"-0"}, {" 0"}, {"4294967296"}, {"10", "0x"}, {"0", "+0", "5"},
      // Not options: "--" followed by no letter is a count of 0, in every mode.
      {"--5"}, {"--"}, {"--", "5"}, {"--no-wait", "--", "5"}, {"--quiet", "--5"},
  };
  for (const auto& args : cases) {
    ProgramRun run = run_tool(args);
    EXPECT_EQ(run.exit_code, 1) << args[0];
    EXPECT_EQ(run.out, usage) << args[0];
    EXPECT_EQ(run.err, "");
  }
}

// Redirected output is buffered, but flushed at least about once a second
// while status lines are printed: a run that is killed keeps what it showed.
TEST(Program, RedirectedOutputIsFlushedByTime) {
  char path[] = "/tmp/tarvelo-flush-XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  int null_fd = open("/dev/null", O_WRONLY);
  // A status line about every half second, far too few to fill a buffer.
  pid_t pid = start_detached(TARVELO_BINARY, {"0", "100000000"}, fd, null_fd);
  close(null_fd);
  std::string seen;
  for (int i = 0; i < 100 && seen.find(" Tests ") == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    char buffer[4096];
    ssize_t n = pread(fd, buffer, sizeof buffer, 0);
    seen.assign(buffer, n > 0 ? static_cast<size_t>(n) : 0);
  }
  kill(pid, SIGTERM);
  waitpid(pid, nullptr, 0);
  close(fd);
  unlink(path);
  EXPECT_EQ(seen.substr(0, 42), header(0)) << seen;
  EXPECT_NE(seen.find(" 100000000 Tests  pmullw err: 0 pmulhw err: 0 pmulhuw err: 0\n"), std::string::npos) << seen;
}

}  // namespace
