/*
 * Turns the counters of one run into the metrics text. metrics_text first sets up one Family per
 * metric, then walks the support list and the CPUs, with add appending finished sample lines to
 * the family they belong to, and at the end joins the families. Collecting by family is what keeps
 * a metric's samples together, because the walk goes CPU by CPU and touches several metrics at
 * each.
 */
#include "driver/metrics_text.h"

#include <charconv>
#include <cmath>

namespace tarvelo {
namespace {

// One metric: its HELP and TYPE lines, then all its samples together (the
// format wants a metric's samples in one group).
struct Family {
  const char* name;
  const char* help;  // fixed: a file whose HELP differs from another's loses its series
  std::string samples;
};

// A label value with backslash, double quote and line feed escaped.
std::string escaped(const std::string& value) {
  std::string text;
  for (char c : value) {
    // One pass over the input, so a backslash added here is not escaped again: a double quote
    // becomes two characters, and a backslash followed by the letter n becomes three.
    if (c == '\\') text += "\\\\";
    else if (c == '"') text += "\\\"";
    else if (c == '\n') text += "\\n";
    else text += c;
  }
  return text;
}

std::string number(uint64_t value) { return std::to_string(value); }

// The shortest text that reads back as the same double.
std::string number(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
  // The shortest form of a double takes at most 24 characters, so 32 suffice and the error code
  // needs no check. to_chars writes no ending null, hence the string built from two pointers.
  char text[32];
  auto result = std::to_chars(text, text + sizeof text, value);
  return std::string(text, result.ptr);
}

// Returns the label without braces, so that metrics_text can append width and check to it; add
// puts the braces around the whole. CPU 3 gives cpu="3", a negative number cpu="unbound".
std::string cpu_label(int cpu) {
  std::string label = "cpu=\"";
  label += cpu < 0 ? std::string("unbound") : std::to_string(cpu);
  return label + "\"";
}

void add(Family& family, const std::string& labels, const std::string& value) {
  family.samples += family.name;
  if (!labels.empty()) family.samples += "{" + labels + "}";
  family.samples += " " + value + "\n";
}

}  // namespace

std::string metrics_text(const RunMetrics& run) {
  Family mismatches{"tarvelo_mismatches", "Mismatches in the last run, per CPU, vector width and check: random "
                                          "tests whose result differed from the scalar model, or in a sweep lane "
                                          "results that differed from the reference.", ""};
  Family tests{"tarvelo_tests", "Random tests finished in the last run, per CPU and vector width.", ""};
  Family rows{"tarvelo_sweep_rows", "Rows of the operand space swept in the last run, per CPU and vector width.", ""};
  Family coverage{"tarvelo_sweep_coverage_ratio",
                  "Fraction of all operand pairs swept in the last run, per CPU and vector width.", ""};
  Family faults{"tarvelo_faults", "Processor faults that stopped a CPU's tests in the last run.", ""};
  Family supported{"tarvelo_check_supported",
                   "1 if the processor executes the check at the vector width, 0 if it lacks it there (not tested), "
                   "per vector width and check the last run selected.", ""};
  for (const SupportMetrics& check : run.support) {
    add(supported, "width=\"" + std::to_string(check.width) + "\",check=\"" + escaped(check.check) + "\"",
        check.supported ? "1" : "0");
  }
  Family measured_clock{"tarvelo_cpu_measured_clock_mhz",
                        "The CPU's clock in MHz as the last run measured it itself (a dependent chain of additions "
                        "timed against the monotonic clock), at its last measurement.", ""};
  Family temperature{"tarvelo_cpu_temperature_celsius",
                     "The CPU's temperature in degrees Celsius read with the last run's last measurement of its "
                     "clock (hwmon or thermal zones); no series where the system gives none.", ""};
  for (const CpuMetrics& cpu : run.cpus) {
    const std::string at_cpu = cpu_label(cpu.cpu);
    // An absent reading leaves the series out instead of reporting 0.
    if (cpu.measured_clock_mhz) add(measured_clock, at_cpu, number(*cpu.measured_clock_mhz));
    if (cpu.temperature_c) add(temperature, at_cpu, number(*cpu.temperature_c));
    for (const WidthMetrics& width : cpu.widths) {
      const std::string at_width = at_cpu + ",width=\"" + std::to_string(width.width) + "\"";
      for (const CheckMetrics& check : width.checks) {
        add(mismatches, at_width + ",check=\"" + escaped(check.check) + "\"", number(check.mismatches));
      }
      if (width.sweep) {
        add(rows, at_width, number(width.tests));
        add(coverage, at_width, number(width.coverage));
      } else {
        add(tests, at_width, number(width.tests));
      }
    }
    // Outside the width loop: one sample per CPU, even for a CPU without widths.
    add(faults, at_cpu, number(cpu.faults));
  }
  Family start{"tarvelo_run_start_time_seconds", "Unix time at which the last run started.", ""};
  Family end{"tarvelo_run_end_time_seconds", "Unix time at which the last run ended.", ""};
  Family duration{"tarvelo_run_duration_seconds", "Wall time of the last run.", ""};
  Family exit_code{"tarvelo_run_exit_code",
                   "Exit code of the last run: 0 no mismatch, 2 a mismatch or fault, 1 or 3 not tested or failed, 128+N ended by signal N.", ""};
  Family interrupted{"tarvelo_run_interrupted", "1 if the last run was interrupted before its end, else 0.", ""};
  Family build{"tarvelo_build_info", "The tarvelo version that made this file; always 1.", ""};
  // These samples do not depend on the CPU list, so a run with empty metrics still reports its
  // times and exit code.
  add(start, "", number(run.start_time_s));
  add(end, "", number(run.end_time_s));
  add(duration, "", number(run.duration_s));
  // An int would fit both overloads of number equally well, and the call would be ambiguous.
  add(exit_code, "", std::to_string(run.exit_code));
  add(interrupted, "", run.interrupted ? "1" : "0");
  add(build, "version=\"" + escaped(run.version) + "\"", "1");

  std::string text;
  // This list sets the order in the text, and a family left out of it would be filled but not
  // written. Pointers spare a copy of each family's samples.
  for (const Family* family : {&mismatches, &tests, &rows, &coverage, &faults, &supported, &start, &end, &duration, &exit_code,
                               &interrupted, &build, &measured_clock, &temperature}) {
    text += std::string("# HELP ") + family->name + " " + family->help + "\n";
    // A gauge, since the values describe the last run and may fall from one run to the next.
    text += std::string("# TYPE ") + family->name + " gauge\n";
    text += family->samples;
  }
  return text;
}

}  // namespace tarvelo
