// End-to-end: a FIFO as the report or metrics file that nobody reads does
// not keep the tool from stopping. The run is detached from any terminal, so
// it does not wait for a key either.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "file_text.h"
#include "process_runner.h"
#include "temporary_directory.h"

namespace tarvelo {
namespace {

using testing::ProgramRun;

// The stop signal comes once the verdict is out: the run is then at its
// end, waiting for the FIFO's reader. It ends as a stopped clean run does,
// by that signal, with one line saying the file was not written.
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
    EXPECT_EQ(run.term_signal, c.signal) << "exit code " << run.exit_code << "\n" << run.err;
    EXPECT_EQ(run.err, std::string("tarvelo: cannot write the ") + c.file + " to '" + fifo + "': stopped by SIG" +
                           sigabbrev_np(c.signal) + " before it was written\n");
    if (std::string(c.file) == "report") {  // the metrics still tell how the run ended
      const std::string text = testing::file_text(metrics);
      EXPECT_NE(text.find("tarvelo_run_exit_code " + std::to_string(128 + c.signal)), std::string::npos) << text;
    }
  }
}

}  // namespace
}  // namespace tarvelo
