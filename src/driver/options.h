// The long options that take the tool beyond its classic console mode.
// Options are GNU-style (`--name` or `--name=value`) and may stand anywhere
// on the line. An argument is an option only when `--` is followed by a
// letter; every other one, `--`, `-` and `--5` included, is positional: the
// first three are count, disp and runs as always, read by parse_count_arg
// (so `--` and `--5` read as 0, and a single dash followed by digits is a
// negative number, which is why there are no short options).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "checks/catalogue/checks.h"
#include "driver/load_patterns.h"
#include "driver/retries.h"

namespace tarvelo {

struct Options {
  bool given = false;  // any option at all: the extended mode

  bool help = false;
  bool version = false;
  bool no_wait = false;
  bool quiet = false;

  // --cpus: all usable CPUs, or the listed ones (ascending, no repeats).
  bool cpus_given = false;
  bool all_cpus = false;
  std::vector<int> cpus;

  uint64_t from = 1;  // --from: the sequence number of the first test (1 = the first)
  int64_t duration_ms = -1;  // --duration; -1 when not given
  std::string report_path;   // --report; empty when not given
  std::string metrics_path;  // --metrics; empty when not given
  std::string summary_path;  // --summary: read a fleet run's reports instead of testing

  // --width: the vector widths to test, ascending (64 when not given).
  std::vector<int> widths{64};

  // --checks: the checks to run (the classic ones when not given).
  CheckFlags checks = classic_checks();
  // With --exhaustive, the checks --checks named that the sweep does not
  // take (the wide multiplies), moved out of `checks`: the report names them.
  CheckFlags not_swept{};

  // --exhaustive: sweep every operand pair instead of the random tests;
  // --resume-from=W:ROW starts at row ROW of width W, --rows=N sweeps at
  // most N rows of each width.
  bool exhaustive = false;
  int resume_width = 0;  // 0: from the first chosen width
  uint32_t resume_row = 0;
  uint32_t rows = 65536;
  bool rows_given = false;

  // --pattern: the load patterns in order; empty when not given.
  std::vector<LoadPattern> patterns;

  std::vector<const char*> positional;  // the arguments that are not options

  uint64_t from_period = 0;  // --from=P:N: the period of the first test (0 with --from=N)

  int retries = kDefaultRetries;  // --retries: attempts at each failure on each CPU tried
  std::string plot_path;     // --plot; empty when not given
};

// One long option: its name, and whether it takes a value.
struct OptionForm {
  const char* name;
  bool takes_value;
  const char* value_hint;  // what a value looks like, for error messages
};

// Every option the parser knows.
std::vector<OptionForm> option_forms();

// Whether `arg` is an option: `--` followed by a letter.
bool is_option(const char* arg);

// Reads argv[1..argc-1]. Returns false with a one-line description of the
// first unknown or malformed option in `error` (no trailing newline).
bool parse_options(int argc, const char* const* argv, Options& options, std::string& error);

// "0-3,8" -> 0 1 2 3 8. Ascending, without repeats; false on malformed text.
bool parse_cpu_list(const std::string& text, std::vector<int>& cpus);

// The CPUs as the shortest list of ranges: 0 1 2 3 8 -> "0-3,8".
std::string format_cpu_list(const std::vector<int>& cpus);

// "64,256" or "all" -> the widths, ascending; false on anything else.
bool parse_width_list(const std::string& text, std::vector<int>& widths);

// Items separated by commas, each "all", "classic" or a check's name ->
// the checks of all items together (a repeated one counts once). False on
// anything else, with the first item that is no check in `unknown` (empty
// when the list itself is malformed, such as an empty item).
bool parse_check_list(const std::string& text, CheckFlags& checks, std::string& unknown);

// Why `check` is not swept, for the text and the report: the size of its
// operand space.
std::string not_swept_reason(CheckKind check);

// What --checks takes, naming every check.
std::string check_list_hint();

// "90", "90s", "10m", "2h" -> milliseconds; false on malformed text or zero.
bool parse_duration(const std::string& text, int64_t& milliseconds);

// The text with control characters written as \xNN, so that a message
// naming it (an option value, a path) stays on one line.
std::string printable(const std::string& text);

// The text of --help.
const char* help_text();

}  // namespace tarvelo
