#include "driver/run_report.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "file_text.h"

namespace tarvelo {
namespace {

using testing::read_all;

// The replay commands are pasted into a shell: they must run exactly the
// recorded test, whatever the program's path holds.
TEST(RunReport, ReplayCommands) {
  EXPECT_EQ(replay_command("./tarvelo", 5, 10), "./tarvelo --cpus=5 --from=10 --no-wait 1");
  EXPECT_EQ(replay_command("tarvelo", kUnpinned, 30280219), "tarvelo --from=30280219 --no-wait 1");
  EXPECT_EQ(replay_command("/opt/t/tarvelo", 0, 7, 256), "/opt/t/tarvelo --cpus=0 --width=256 --from=7 --no-wait 1");
  EXPECT_EQ(replay_command("/my tools/tarvelo", 1, 2), "'/my tools/tarvelo' --cpus=1 --from=2 --no-wait 1");
  EXPECT_EQ(replay_command("it's; rm -rf x", 1, 2), "'it'\\''s; rm -rf x' --cpus=1 --from=2 --no-wait 1");
  EXPECT_EQ(replay_command("$(evil)", kUnpinned, 2), "'$(evil)' --from=2 --no-wait 1");
  EXPECT_EQ(sweep_replay_command("./tarvelo", 3, 128, 4096),
            "./tarvelo --cpus=3 --exhaustive --width=128 --resume-from=128:4096 --rows=1 --no-wait");
  EXPECT_EQ(sweep_replay_command("./tarvelo", kUnpinned, 64, 0),
            "./tarvelo --exhaustive --width=64 --resume-from=64:0 --rows=1 --no-wait");
}

TEST(RunReport, RetestVerdicts) {
  struct Case {
    RetestOutcome retest;
    int cpu;
    const char* expected;
  };
  const Case cases[] = {
      {{true, true, 6, false}, 5, "reproduced on CPU 5, not on CPU 6: a defect of CPU 5"},
      {{true, true, 6, true}, 5,
       "reproduced on CPU 5, and also on CPU 6: every CPU tried gets it wrong, which points at software rather than a core"},
      {{true, false, 6, false}, 5, "not reproduced on CPU 5, not on CPU 6: a transient fault"},
      {{true, false, 6, true}, 5, "not reproduced on CPU 5, and also on CPU 6: inconsistent, both CPUs are suspect"},
      {{true, true, kUnpinned, false}, 5, "reproduced on CPU 5; no other CPU to try"},
      {{true, true, kUnpinned, false}, kUnpinned, "reproduced when run again"},
      {{true, false, kUnpinned, false}, kUnpinned, "not reproduced when run again (a transient fault)"},
      // Tests bound to no CPU, run again the same way and then on CPU 6.
      {{true, true, 6, false}, kUnpinned,
       "reproduced when run again, not on CPU 6: a defect of the CPU it ran on, which --cpus=all can find"},
      {{true, true, 6, true}, kUnpinned,
       "reproduced when run again, and also on CPU 6: every CPU tried gets it wrong, which points at software rather "
       "than a core"},
      {{true, false, 6, false}, kUnpinned, "not reproduced when run again, nor on CPU 6: a transient fault"},
      {{true, false, 6, true}, kUnpinned, "not reproduced when run again, but on CPU 6: inconsistent, CPU 6 is suspect"},
  };
  for (const Case& c : cases) EXPECT_EQ(retest_verdict(c.retest, c.cpu), c.expected);
}

// A sweep's summary says exactly which rows each CPU covered, also when a
// width was reached but not a single row of it was swept.
TEST(RunReport, SweepCoverageLines) {
  std::vector<std::unique_ptr<CpuOutcome>> outcomes;
  outcomes.push_back(std::make_unique<CpuOutcome>());
  CpuOutcome& outcome = *outcomes[0];
  outcome.cpu = 3;
  outcome.widths[width_index(64)].tested = true;
  outcome.sweep[width_index(64)] = {true, 100, 3};
  outcome.widths[width_index(128)].tested = true;
  outcome.sweep[width_index(128)] = {true, 0, 0};
  outcome.widths[width_index(128)].counts.count[1] = 2;
  RunPlan plan;
  plan.mode = RunMode::sweep;
  plan.widths = {{64, Availability{}, 100, 3}, {128, Availability{}, 0, 3}};
  RunReport report;
  report.plan = &plan;
  report.outcomes = &outcomes;
  FILE* file = testing::temporary_file();
  print_cpu_summaries(file, report);
  EXPECT_EQ(read_all(file),
            "CPU   3:  64-bit rows 100-102 swept,   0.00% of all pairs  pmullw err: 0 pmulhw err: 0 pmulhuw err: 0\n"
            "CPU   3: 128-bit no rows swept  pmullw err: 0 pmulhw err: 2 pmulhuw err: 0\n");
  std::fclose(file);
  int width = 0;
  uint32_t row = 0;
  ASSERT_TRUE(sweep_resume_point(report, width, row));  // 64 is done (3 rows asked), 128 not begun
  EXPECT_EQ(width, 128);
  EXPECT_EQ(row, 0u);
}

}  // namespace
}  // namespace tarvelo
