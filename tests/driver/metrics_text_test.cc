// The metrics text: the exact file for a small run (its names and HELP texts
// are what dashboards and alert rules depend on), the format's rules on
// every line, and values that must survive exactly.
#include "driver/metrics_text.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <set>
#include <sstream>
#include <string>

namespace tarvelo {
namespace {

// The exact-text test compares this run's whole output, and ValuesAndLabelsSurviveExactly starts
// from it, so a figure changed here must be changed in their expected text too. The fractions
// (.25, .5, .0625) are powers of two or sums of them, which a double holds exactly.
RunMetrics small_run() {
  RunMetrics run;
  run.version = "1.0";
  run.start_time_s = 1766080800.25;
  run.end_time_s = 1766080830.5;
  // Equals end minus start here (830.5 - 800.25), yet it is a value of its own:
  // ValuesAndLabelsSurviveExactly sets it to 0.1, leaves the other two about 30 seconds apart and
  // expects 0.1 back.
  run.duration_s = 30.25;
  run.exit_code = 2;
  CpuMetrics cpu;
  cpu.cpu = 3;
  cpu.faults = 1;
  // The third field tells a random run from a sweep. False makes the 1000 a tarvelo_tests sample,
  // and the 0.0 after it is not printed.
  cpu.widths.push_back({64, 1000, false, 0.0, {{"pmullw", 0}, {"pmulhw", 12}}});
  // True makes the 4096 a tarvelo_sweep_rows sample instead and adds the coverage ratio: 4096 of
  // 65536 rows is 0.0625.
  cpu.widths.push_back({256, 4096, true, 0.0625, {{"pmulhuw", 0}}});
  cpu.measured_clock_mhz = 3987.5;
  cpu.temperature_c = 71.25;
  run.cpus.push_back(cpu);
  // Support belongs to the run, not to a CPU, so its samples carry width and check but no cpu
  // label. A check the processor lacks is still listed, with 0.
  run.support = {{64, "pmullw", true}, {256, "pmaddwd", false}};
  return run;
}

TEST(MetricsText, TheWholeFileOfASmallRun) {
  // Comparing the whole string also fixes the order of the metrics, the order of samples within
  // each and the final line feed. All samples of one metric are written before the next metric
  // starts, so the two widths of CPU 3 come apart again under every per-width metric.
  EXPECT_EQ(metrics_text(small_run()),
            "# HELP tarvelo_mismatches Mismatches in the last run, per CPU, vector width and check: random tests whose "
            "result differed from the scalar model, or in a sweep lane results that differed from the reference.\n"
            "# TYPE tarvelo_mismatches gauge\n"
            "tarvelo_mismatches{cpu=\"3\",width=\"64\",check=\"pmullw\"} 0\n"
            "tarvelo_mismatches{cpu=\"3\",width=\"64\",check=\"pmulhw\"} 12\n"
            "tarvelo_mismatches{cpu=\"3\",width=\"256\",check=\"pmulhuw\"} 0\n"
            "# HELP tarvelo_tests Random tests finished in the last run, per CPU and vector width.\n"
            "# TYPE tarvelo_tests gauge\n"
            "tarvelo_tests{cpu=\"3\",width=\"64\"} 1000\n"
            "# HELP tarvelo_sweep_rows Rows of the operand space swept in the last run, per CPU and vector width.\n"
            "# TYPE tarvelo_sweep_rows gauge\n"
            "tarvelo_sweep_rows{cpu=\"3\",width=\"256\"} 4096\n"
            "# HELP tarvelo_sweep_coverage_ratio Fraction of all operand pairs swept in the last run, per CPU and "
            "vector width.\n"
            "# TYPE tarvelo_sweep_coverage_ratio gauge\n"
            "tarvelo_sweep_coverage_ratio{cpu=\"3\",width=\"256\"} 0.0625\n"
            "# HELP tarvelo_faults Processor faults that stopped a CPU's tests in the last run.\n"
            "# TYPE tarvelo_faults gauge\n"
            "tarvelo_faults{cpu=\"3\"} 1\n"
            "# HELP tarvelo_check_supported 1 if the processor executes the check at the vector width, 0 if it "
            "lacks it there (not tested), per vector width and check the last run selected.\n"
            "# TYPE tarvelo_check_supported gauge\n"
            "tarvelo_check_supported{width=\"64\",check=\"pmullw\"} 1\n"
            "tarvelo_check_supported{width=\"256\",check=\"pmaddwd\"} 0\n"
            "# HELP tarvelo_run_start_time_seconds Unix time at which the last run started.\n"
            "# TYPE tarvelo_run_start_time_seconds gauge\n"
            "tarvelo_run_start_time_seconds 1766080800.25\n"
            "# HELP tarvelo_run_end_time_seconds Unix time at which the last run ended.\n"
            "# TYPE tarvelo_run_end_time_seconds gauge\n"
            "tarvelo_run_end_time_seconds 1766080830.5\n"
            "# HELP tarvelo_run_duration_seconds Wall time of the last run.\n"
            "# TYPE tarvelo_run_duration_seconds gauge\n"
            "tarvelo_run_duration_seconds 30.25\n"
            "# HELP tarvelo_run_exit_code Exit code of the last run: 0 no mismatch, 2 a mismatch or fault, 1 or 3 "
            "not tested or failed, 128+N ended by signal N.\n"
            "# TYPE tarvelo_run_exit_code gauge\n"
            "tarvelo_run_exit_code 2\n"
            "# HELP tarvelo_run_interrupted 1 if the last run was interrupted before its end, else 0.\n"
            "# TYPE tarvelo_run_interrupted gauge\n"
            "tarvelo_run_interrupted 0\n"
            "# HELP tarvelo_build_info The tarvelo version that made this file; always 1.\n"
            "# TYPE tarvelo_build_info gauge\n"
            "tarvelo_build_info{version=\"1.0\"} 1\n"
            "# HELP tarvelo_cpu_measured_clock_mhz The CPU's clock in MHz as the last run measured it itself (a "
            "dependent chain of additions timed against the monotonic clock), at its last measurement.\n"
            "# TYPE tarvelo_cpu_measured_clock_mhz gauge\n"
            "tarvelo_cpu_measured_clock_mhz{cpu=\"3\"} 3987.5\n"
            "# HELP tarvelo_cpu_temperature_celsius The CPU's temperature in degrees Celsius read with the last run's "
            "last measurement of its clock (hwmon or thermal zones); no series where the system gives none.\n"
            "# TYPE tarvelo_cpu_temperature_celsius gauge\n"
            "tarvelo_cpu_temperature_celsius{cpu=\"3\"} 71.25\n");
}

// Every metric has one HELP and one TYPE line before its samples, its
// samples stand together, and a sample is "name{labels} value" with no
// timestamp: node_exporter drops the whole file otherwise.
void expect_well_formed(const std::string& text) {
  // One pass that remembers which metric the last HELP or TYPE line named; the sample lines that
  // follow must belong to it.
  std::istringstream lines(text);
  std::string line, current;
  std::set<std::string> helped, typed, finished;
  while (std::getline(lines, line)) {
    if (line.rfind("# HELP ", 0) == 0 || line.rfind("# TYPE ", 0) == 0) {
      // Both prefixes are 7 characters long, so the name runs from index 7 to the next space, and
      // the letter at index 2 tells HELP from TYPE.
      std::string name = line.substr(7, line.find(' ', 7) - 7);
      bool help = line[2] == 'H';
      EXPECT_TRUE((help ? helped : typed).insert(name).second) << "repeated: " << line;
      if (name != current && !current.empty()) finished.insert(current);
      current = name;
      continue;
    }
    // A sample without labels ends its name at the space, one with labels at the brace; whichever
    // comes first counts.
    std::string name = line.substr(0, line.find_first_of("{ "));
    EXPECT_EQ(name, current) << "a sample outside its metric's group: " << line;
    EXPECT_TRUE(helped.count(name) && typed.count(name)) << line;
    // The last brace is taken, so spaces and braces inside a label value do not disturb the check.
    // What remains starts with the space before the value, hence the search from 1: " 12" passes,
    // " 12 1766" does not.
    size_t end_of_labels = line.rfind('}');
    std::string rest = line.substr(end_of_labels == std::string::npos ? name.size() : end_of_labels + 1);
    EXPECT_EQ(rest.find(' ', 1), std::string::npos) << "a timestamp or stray field: " << line;
  }
  // getline yields the same lines with or without a final line feed, so it needs its own check.
  // The text must not be empty here, since back() needs a character.
  EXPECT_EQ(text.back(), '\n');
}

TEST(MetricsText, EveryMetricHasHelpAndTypeEvenWithoutSamples) {
  RunMetrics empty;
  empty.version = "1.0";
  std::string text = metrics_text(empty);
  expect_well_formed(text);
  // These take their samples from the list of CPUs, which is empty in this run, so only their HELP
  // and TYPE lines can appear.
  for (const char* name : {"tarvelo_mismatches", "tarvelo_tests", "tarvelo_sweep_rows", "tarvelo_sweep_coverage_ratio",
                           "tarvelo_faults"}) {
    EXPECT_NE(text.find(std::string("# TYPE ") + name + " gauge\n"), std::string::npos) << name;
  }
  expect_well_formed(metrics_text(small_run()));
}

TEST(MetricsText, ValuesAndLabelsSurviveExactly) {
  RunMetrics run = small_run();
  run.version = "2.0-rc\"1\"\\x\nnext";  // quote, backslash, line feed: escaped, the file stays one line each
  // Doubles of this size lie about 0.00000024 apart, so the ninth decimal cannot survive; seven
  // decimals are enough to read the same double back.
  run.start_time_s = 1766080800.123456789;
  run.duration_s = 0.1;
  run.interrupted = true;
  // No CPU number is set, which must come out as cpu="unbound"; the untouched fault count must
  // still give a sample of 0.
  CpuMetrics unbound;
  // A count that passed through a double on its way to the text would come out as
  // 18446744073709551616, one too high.
  unbound.widths.push_back({512, UINT64_MAX, false, 0.0, {{"pmulhw", UINT64_MAX}}});
  run.cpus.push_back(unbound);
  std::string text = metrics_text(run);
  expect_well_formed(text);
  // Each text ends in a line feed, so a value with more digits or another field behind it does not
  // match.
  for (const char* sample : {
           "tarvelo_build_info{version=\"2.0-rc\\\"1\\\"\\\\x\\nnext\"} 1\n",
           "tarvelo_mismatches{cpu=\"unbound\",width=\"512\",check=\"pmulhw\"} 18446744073709551615\n",
           "tarvelo_tests{cpu=\"unbound\",width=\"512\"} 18446744073709551615\n",
           "tarvelo_faults{cpu=\"unbound\"} 0\n",
           "tarvelo_run_start_time_seconds 1766080800.1234567\n",  // the double's shortest exact text
           "tarvelo_run_duration_seconds 0.1\n",
           "tarvelo_run_interrupted 1\n",
       }) {
    EXPECT_NE(text.find(sample), std::string::npos) << sample << "\nin\n" << text;
  }
}

}  // namespace
}  // namespace tarvelo
