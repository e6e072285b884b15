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

// The picture of the run as it ended (or as it failed to start); with
// `in_progress`, the title of a run that has just begun, nothing drawn yet.
std::string svg_plot_text(const RunReport& report, bool in_progress = false);

// Before the tests: replaces a regular file (or creates it) with the title
// of the run in progress, so that no earlier run's picture stands there
// while this run lasts; a FIFO or a device gets only the final plot. False
// with one line in `error` when it cannot be written.
bool write_in_progress_plot(const RunReport& report, std::string& error);

// Writes the plot once, when the plan asks for one (see write_output_file).
// When it cannot be written: one line on standard error, the exit code 1
// unless it is 2, and false.
bool write_plot_file(RunReport& report);

// `text` fit for an XML text or attribute: markup characters as entities,
// bytes that are not UTF-8 and control characters as U+FFFD.
std::string xml_text(const std::string& text);

}  // namespace tarvelo
