// The plot of a run with options (--plot=FILE): an SVG picture, for the
// people who would rather look than read. Per CPU, the clock its worker
// measured and the temperature over the run, each listed failure marked at
// its time and clock, a processor fault at the moment its worker stopped;
// in a sweep, per check, the operand plane (A against B, in cells of 256 by
// 256 pairs) with every failing pair's cell marked, in a colour per width.
#pragma once

#include <string>

#include "driver/run_report.h"

namespace tarvelo {

// The picture of the run as it ended (or as it failed to start).
std::string svg_plot_text(const RunReport& report);

// Writes the plot once, when the plan asks for one (see write_output_file).
// When it cannot be written: one line on standard error, the exit code 1
// unless it is 2, and false.
bool write_plot_file(RunReport& report);

// `text` fit for an XML text or attribute: markup characters as entities,
// bytes that are not UTF-8 and control characters as U+FFFD.
std::string xml_text(const std::string& text);

}  // namespace tarvelo
