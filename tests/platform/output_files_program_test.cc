// End-to-end tests of what the tool does at its output files: a FIFO that
// nobody reads does not keep it from stopping, and links planted by another
// user are not followed. The runs are detached from any terminal, so they do
// not wait for a key either.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <string>
#include <vector>

#include "file_text.h"
#include "process_runner.h"
#include "temporary_directory.h"

namespace tarvelo {
namespace {

using testing::ProgramRun;

// The stop signal comes once the verdict is out: the run is then at its
// end, waiting for the FIFO's reader. The signal ends the wait, with one
// line saying the file was not written; the tests had ended, so the run is
// not interrupted, and like any run whose file could not be written it
// exits 1, which the metrics (when they are another file) say too.
TEST(FifoWithoutReader, AStopSignalEndsTheWaitAndTheRun) {
  struct Case {
    const char* file;  // "report" or "metrics"
    const char* option;
    int signal;
  };
  for (const Case& c : {Case{"report", "--report=", SIGTERM}, Case{"metrics", "--metrics=", SIGTERM},
                        Case{"report", "--report=", SIGINT}, Case{"metrics", "--metrics=", SIGHUP}}) {
    SCOPED_TRACE(std::string(c.option) + " " + sigabbrev_np(c.signal));
    const testing::TemporaryDirectory directory{"fifo-stop"};
    const std::string fifo = (directory.path() / "out.fifo").string();
    const std::string metrics = (directory.path() / "node.prom").string();
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    std::vector<std::string> args = {std::string(c.option) + fifo, "--no-wait", "--quiet", "2000", "1000"};
    if (std::string(c.file) == "report") args.push_back("--metrics=" + metrics);
    ProgramRun run = testing::run_program_signalled(TARVELO_BINARY, args, testing::SignalAt{c.signal, 300, true}, {}, 30);
    EXPECT_EQ(run.exit_code, 1) << "signal " << run.term_signal << "\n" << run.err;
    EXPECT_EQ(run.err, std::string("tarvelo: cannot write the ") + c.file + " to '" + fifo + "': stopped by SIG" +
                           sigabbrev_np(c.signal) + " before it was written\n");
    if (std::string(c.file) == "report") {  // the metrics still tell how the run ended
      const std::string text = testing::file_text(metrics);
      EXPECT_NE(text.find("tarvelo_run_exit_code 1\n"), std::string::npos) << text;
      EXPECT_NE(text.find("tarvelo_run_interrupted 0\n"), std::string::npos) << text;
    }
  }
}

// Run as root with the report, the metrics or a summary's report at a link
// that another user planted in a sticky, world-writable directory: refused,
// and the file the link names is left alone.
TEST(PlantedLink, IsNotFollowedForTheReportTheMetricsOrASummary) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to create a link owned by another user";
  const testing::TemporaryDirectory directory{"planted"};
  const std::filesystem::path shared = directory.path() / "shared";
  std::filesystem::create_directory(shared);
  chmod(shared.c_str(), 01777);
  const std::string secret = (directory.path() / "secret").string();
  std::ofstream(secret) << "root only";
  chmod(secret.c_str(), 0600);
  const std::string link = (shared / "n1.json").string();
  ASSERT_EQ(symlink(secret.c_str(), link.c_str()), 0);
  ASSERT_EQ(lchown(link.c_str(), 65534, static_cast<gid_t>(-1)), 0);
  const std::string reason =
      "a symbolic link in a sticky, world-writable directory, owned by neither this user nor the directory's owner: "
      "not followed";
  struct Case {
    std::vector<std::string> args;
    std::string out;
    std::string err;
  };
  const std::vector<Case> cases = {
      {{"--report=" + link, "--no-wait", "100"}, "", "tarvelo: cannot write the report to '" + link + "': " + reason + "\n"},
      {{"--metrics=" + link, "--no-wait", "100"}, "", "tarvelo: cannot write the metrics to '" + link + "': " + reason + "\n"},
      {{"--summary=" + shared.string()},
       "n1: unreadable: " + reason + "\n1 report: 0 clean, 0 defective, 1 incomplete or unreadable\n", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0]);
    ProgramRun run = testing::run_program(TARVELO_BINARY, c.args, {}, 30);
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_EQ(run.out, c.out);
    EXPECT_EQ(run.err, c.err);
    EXPECT_EQ(testing::file_text(secret), "root only");
  }
}

}  // namespace
}  // namespace tarvelo
