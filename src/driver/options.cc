/*
 * Turns the command line into an Options value, or into a one-line message that says which
 * argument was refused. parse_options splits each option into name and value, looks the name up in
 * a table of forms and hands the value to apply_option, which calls the parser for that kind of
 * value. Once the whole line is read, a summary or a sweep goes through a second pass over argv
 * that refuses arguments the mode does not take. Number parsing goes through one bounded routine,
 * so each caller states its limit there. The list formatter and the help text stand beside the
 * parsers they mirror.
 */
#include "driver/options.h"

#include <algorithm>
#include <cstdio>
#include <iterator>

#include "checks/catalogue/checks.h"

namespace tarvelo {
namespace {

// Used as an inclusive limit, so CPU 65536 itself is accepted and 65537 is not.
constexpr int kMaxCpu = 1 << 16;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// All of `text` as a decimal number no larger than `limit`.
bool parse_number(const std::string& text, uint64_t limit, uint64_t& value) {
  // Twenty digits are the length of UINT64_MAX. A longer text is refused even if its extra digits
  // are leading zeros. These early refusals leave `value` unwritten, so a caller must not read it
  // after false.
  if (text.empty() || text.size() > 20) return false;
  value = 0;
  for (char c : text) {
    if (!is_digit(c)) return false;
    uint64_t digit = static_cast<uint64_t>(c - '0');
    // Tests before multiplying, so the value never wraps. With limit 512, "512" reaches value 51
    // and digit 2, and (512 - 2) / 10 = 51 lets it pass; "513" gives (512 - 3) / 10 = 50 and is
    // refused. The subtraction is unsigned, so `limit` must be at least 9.
    if (value > (limit - digit) / 10) return false;
    value = value * 10 + digit;
  }
  return true;
}

// The hint may be null only where no value is taken: parse_options appends it to a message for the
// others. A new option needs a row here and a branch in apply_option, since without the branch its
// value would be accepted and dropped. If a sweep takes it, it also belongs in kSweepOptionNames.
constexpr OptionForm kOptionForms[] = {
    {"help", false, nullptr},
    {"version", false, nullptr},
    {"no-wait", false, nullptr},
    {"quiet", false, nullptr},
    {"cpus", true, "all or a list of CPUs such as 0-3,8"},
    {"from", true, "a test number N from 1 up, or PERIOD:N"},
    {"duration", true, "a time such as 90, 90s, 10m or 2h"},
    {"report", true, "a file name"},
    {"metrics", true, "a file name"},
    {"width", true, "all or a list of the widths 64, 128, 256 and 512"},
    {"checks", true, "all, classic or a list of checks"},
    {"exhaustive", false, nullptr},
    {"resume-from", true, "a position WIDTH:ROW such as 128:4096, ROW from 0 to 65535"},
    {"rows", true, "a number of rows from 1 to 65536"},
    {"summary", true, "a directory of reports or one report file"},
    {"pattern", true, "all or a list of steady, alone, bursty, switching and mixed"},
    {"retries", true, "a number of attempts from 1 to 10000"},
    {"plot", true, "a file name such as run.svg"},
};

// Names match whole and in their exact case; abbreviations are unknown options. The pointer refers
// to the static table and stays valid.
const OptionForm* find_form(const std::string& name) {
  for (const OptionForm& form : kOptionForms) {
    if (name == form.name) return &form;
  }
  return nullptr;
}

// Stores one option's value. False when the value is malformed.
// --from=N (period 0) or --from=P:N (test N of period P's sequence).
bool parse_from(const std::string& value, Options& options) {
  // The split is at the first colon, so "3:4:5" leaves "4:5" as the test number, which
  // parse_number refuses. ":5" fails on its empty period.
  const size_t colon = value.find(':');
  // Reset first, so that a later --from=N does not keep the period of an earlier --from=P:N.
  options.from_period = 0;
  if (colon != std::string::npos && !parse_number(value.substr(0, colon), UINT64_MAX, options.from_period)) {
    return false;
  }
  const std::string test = colon == std::string::npos ? value : value.substr(colon + 1);
  return parse_number(test, UINT64_MAX, options.from) && options.from >= 1;
}

// Expects a name that find_form knows, and a value that is empty for an option without one. Fields
// may already be changed when it returns false, so the options are not to be used after a failure.
bool apply_option(const std::string& name, const std::string& value, Options& options) {
  if (name == "help") options.help = true;
  if (name == "version") options.version = true;
  if (name == "no-wait") options.no_wait = true;
  if (name == "quiet") options.quiet = true;
  if (name == "cpus") {
    options.cpus_given = true;
    options.all_cpus = value == "all";
    // Drops the list of an earlier --cpus, which would otherwise remain beside a later --cpus=all.
    options.cpus.clear();
    return options.all_cpus || parse_cpu_list(value, options.cpus);
  }
  if (name == "from") return parse_from(value, options);
  if (name == "duration") return parse_duration(value, options.duration_ms);
  if (name == "report") {
    options.report_path = value;
    return !value.empty();
  }
  if (name == "metrics") {
    options.metrics_path = value;
    return !value.empty();
  }
  if (name == "summary") {
    options.summary_path = value;
    return !value.empty();
  }
  if (name == "pattern") return parse_pattern_list(value, options.patterns);
  if (name == "plot") {
    options.plot_path = value;
    return !value.empty();
  }
  if (name == "width") return parse_width_list(value, options.widths);
  if (name == "checks") {
    // Not passed on: parse_options has already parsed the same text and reported an item that is
    // no check. What still fails here is a malformed list, such as one with an empty item.
    std::string unknown;
    return parse_check_list(value, options.checks, unknown);
  }
  if (name == "exhaustive") options.exhaustive = true;
  if (name == "resume-from") {
    size_t colon = value.find(':');
    uint64_t width, row;
    // Evaluated left to right, so both numbers are written once this test is passed. The limit of
    // 512 keeps the later cast to int in range, and 65535 is the last row because rows count from
    // 0.
    if (colon == std::string::npos || !parse_number(value.substr(0, colon), 512, width) ||
        !parse_number(value.substr(colon + 1), 65535, row)) {
      return false;
    }
    options.resume_width = static_cast<int>(width);
    options.resume_row = static_cast<uint32_t>(row);
    // The limit above only bounds the number: "100:5" gets this far and is refused here unless 100
    // is a width.
    return is_width(static_cast<int>(width));
  }
  if (name == "retries") {
    uint64_t retries;
    // Zero needs its own test, because parse_number bounds the value only from above.
    if (!parse_number(value, kMaxRetries, retries) || retries == 0) return false;
    options.retries = static_cast<int>(retries);
  }
  if (name == "rows") {
    uint64_t rows;
    if (!parse_number(value, 65536, rows) || rows == 0) return false;
    options.rows = static_cast<uint32_t>(rows);
    // Tells an explicit --rows=65536 from the default, which is the same number.
    options.rows_given = true;
  }
  // Reached by the options without a value and by those above that only return early on failure.
  return true;
}

// The modes that take fewer options than a run of tests: the summary reads
// reports and tests nothing; the sweep has no operand sequence, counts or
// runs. An option not listed for a mode would be ignored by it, so it is
// refused instead.
struct ModeOptions {
  const char* mode;    // as the message names it
  const char* reason;  // why the rest does not apply
  // What the mode takes, beside --help and --version. Fixed arrays, not
  // vectors: nothing may allocate before main, where memory that runs out
  // would abort the program instead of failing one run.
  const char* const* options;
  // Needed because the pointer above does not carry the length of its array.
  size_t option_count;
};

// Names are written without dashes, as check_mode_arguments compares them with the text between
// "--" and "=". --help and --version need no entry, since parse_options returns before the mode
// check when either is given.
constexpr const char* kSummaryOptionNames[] = {"summary", "no-wait"};
// "from" and "pattern" are left out, so a sweep given either one is refused with a message that
// names it.
constexpr const char* kSweepOptionNames[] = {"exhaustive", "cpus", "duration", "report", "metrics", "width",
                                             "checks", "resume-from", "rows", "quiet", "no-wait", "retries",
                                             "plot"};
constexpr ModeOptions kSummaryOptions{"--summary", "which reads reports and tests nothing", kSummaryOptionNames,
                                      std::size(kSummaryOptionNames)};
constexpr ModeOptions kSweepOptions{"--exhaustive",
                                    "which sweeps rows, not a sequence of tests (see --resume-from and --rows)",
                                    kSweepOptionNames, std::size(kSweepOptionNames)};

// Names the first argument, in command-line order, that `mode` does not take.
bool check_mode_arguments(int argc, const char* const* argv, const ModeOptions& mode, std::string& error) {
  const char* const positional_names[] = {"count", "disp", "runs"};
  size_t positional = 0;
  for (int i = 1; i < argc; ++i) {
    const char* arg = argv[i];
    std::string shown;
    if (is_option(arg)) {
      std::string text = arg + 2;
      // Without '=', find gives npos and substr takes the whole text, so "rows=16" and "quiet"
      // yield "rows" and "quiet".
      std::string name = text.substr(0, text.find('='));
      bool taken = std::any_of(mode.options, mode.options + mode.option_count,
                               [&](const char* option) { return name == option; });
      if (taken) continue;
      // Needs no escaping: parse_options has already refused any name outside the table.
      shown = "--" + name;
    } else {
      shown = std::string("the ") + (positional < 3 ? positional_names[positional] : "argument") + " '" +
              printable(arg) + "'";
      ++positional;
    }
    // The first argument refused ends the walk. For `--exhaustive 5` the message begins "tarvelo:
    // the count '5' does not apply to --exhaustive, which sweeps rows".
    error = "tarvelo: " + shown + " does not apply to " + mode.mode + ", " + mode.reason;
    return false;
  }
  return true;
}

}  // namespace

// The text with control characters written as \xNN, so that an error
// message about it stays on one line.
std::string printable(const std::string& text) {
  std::string shown;
  // Read as unsigned, so the bytes of UTF-8 text from 0x80 up pass through unchanged. As a signed
  // char they would be negative, fall below 0x20 and be escaped.
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7F) {
      char escape[8];
      std::snprintf(escape, sizeof escape, "\\x%02X", c);
      shown += escape;
    } else {
      shown += static_cast<char>(c);
    }
  }
  return shown;
}

// Returns a copy of the table, but the strings inside are literals, so the pointers outlive the
// vector.
std::vector<OptionForm> option_forms() { return {std::begin(kOptionForms), std::end(kOptionForms)}; }

bool is_option(const char* arg) {
  // Each character is read only if the one before it was a dash, so a short argument is never read
  // past its end: "-" stops at arg[1], and "--" yields the terminator, which is no letter.
  char first = arg[0] == '-' && arg[1] == '-' ? arg[2] : '\0';
  return (first >= 'a' && first <= 'z') || (first >= 'A' && first <= 'Z');
}

// An accumulating check has a third operand, so its space counts the accumulator's bits as well as
// those of both factors.
std::string not_swept_reason(CheckKind check) {
  if (is_accumulating(check)) {
    // The accumulator's lane, and the bits of A and B that reach it: 52 of
    // each for VPMADD52, a whole dword of each for the dot products.
    const int factor_bits = lane_bits(check) == 64 ? 52 : 32;
    // A 64-bit lane gives 64 + 2 * 52 = 168, hence "2^168"; a 32-bit lane gives 32 + 2 * 32 = 96.
    return "2^" + std::to_string(lane_bits(check) + 2 * factor_bits) +
           " operand triples per lane, beyond any sweep; tested on random and edge operands only";
  }
  // Counts the bits of the operands, not of the result: 32-bit operands give "2^64", 64-bit ones
  // "2^128".
  return "2^" + std::to_string(2 * operand_lane_bits(check)) +
         " operand pairs per lane, beyond any sweep; tested on random and edge operands only";
}

namespace {

// The sweep takes the 16-bit multiplies; the wide ones named are kept
// aside for the report, and a sweep of none of the former is refused.
bool keep_swept_checks(Options& options, std::string& error) {
  bool any_swept = false;
  std::string names;
  for (CheckKind check : kAllChecks) {
    // A reference, so that clearing it below takes the check out of the options themselves.
    bool& chosen = options.checks[index_of(check)];
    if (!chosen) continue;
    if (is_swept(check)) {
      any_swept = true;
      continue;
    }
    // Moved rather than copied, so no check is in both sets. With pmullw and pmuludq chosen,
    // pmullw stays in `checks`, pmuludq goes to `not_swept`, and the sweep goes ahead.
    chosen = false;
    options.not_swept[index_of(check)] = true;
    names += (names.empty() ? "" : ", ") + std::string(check_name(check));
  }
  if (any_swept) return true;
  // `names` holds every chosen check here, in the order of kAllChecks rather than that of the
  // command line.
  error = "tarvelo: --exhaustive sweeps the 16-bit multiplies only; " + names +
          " not swept: their operands have 2^64 pairs per lane or more, beyond any sweep (test them without "
          "--exhaustive)";
  return false;
}

}  // namespace

// Works in two stages: the loop stores every option, then the mode is judged on the complete
// result, so --exhaustive may stand before or after the options it restricts. `options` should be
// fresh, since positional arguments are appended to what it holds.
bool parse_options(int argc, const char* const* argv, Options& options, std::string& error) {
  for (int i = 1; i < argc; ++i) {
    const char* arg = argv[i];
    if (!is_option(arg)) {
      // Keeps the pointer, not the text, so argv must outlive `options`.
      options.positional.push_back(arg);
      continue;
    }
    std::string text = arg + 2;
    // Only the first '=' separates, so --report=a=b names the file "a=b".
    size_t equals = text.find('=');
    std::string name = text.substr(0, equals);
    const OptionForm* form = find_form(name);
    if (form == nullptr) {
      error = "tarvelo: unknown option '--" + printable(name) + "' (see --help)";
      return false;
    }
    // Looks for the '=', not for a value: "--report=" passes here with an empty value and is
    // refused by apply_option.
    if (form->takes_value && equals == std::string::npos) {
      error = "tarvelo: option '--" + name + "' needs a value: " + form->value_hint;
      return false;
    }
    if (!form->takes_value && equals != std::string::npos) {
      error = "tarvelo: option '--" + name + "' takes no value";
      return false;
    }
    std::string value = equals == std::string::npos ? "" : text.substr(equals + 1);
    std::string unknown_check;
    // Parsed ahead of apply_option so that the message can name the wrong item. An empty item
    // leaves `unknown_check` empty and falls through to the general message below.
    if (name == "checks" && !parse_check_list(value, options.checks, unknown_check) && !unknown_check.empty()) {
      error = "tarvelo: unknown check '" + printable(unknown_check) + "' in '--checks': expected " + check_list_hint();
      return false;
    }
    if (!apply_option(name, value, options)) {
      // The hint is not null here, because apply_option returns true for the options that take no
      // value.
      error = "tarvelo: invalid value '" + printable(value) + "' for '--" + name + "': expected " + form->value_hint;
      return false;
    }
    // Set by options alone; a line with only positional arguments leaves it false.
    options.given = true;
  }
  // --help and --version print and end before any mode starts.
  if (options.help || options.version) return true;
  // A path that is not empty marks the mode, as apply_option refuses an empty one. Tested before
  // the sweep, so with both modes given --exhaustive is reported as not applying to --summary.
  if (!options.summary_path.empty()) return check_mode_arguments(argc, argv, kSummaryOptions, error);
  // The order matters: the checks are rearranged only after the arguments have been accepted.
  if (options.exhaustive) return check_mode_arguments(argc, argv, kSweepOptions, error) && keep_swept_checks(options, error);
  return true;
}

bool parse_cpu_list(const std::string& text, std::vector<int>& cpus) {
  cpus.clear();
  // The ranges as given, merged before any is expanded: the list holds each
  // CPU once however often it repeats (at most kMaxCpu + 1 numbers).
  std::vector<std::pair<uint64_t, uint64_t>> ranges;
  size_t start = 0;
  // With `<=`, an empty text or a trailing comma still yields one last, empty item, which
  // parse_number refuses: for "0," the second pass starts at 2, the size of the text.
  while (start <= text.size()) {
    size_t comma = text.find(',', start);
    std::string item = text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    // Splits at the first dash, so "1-2-3" leaves "2-3" as the upper end and fails, as do "-3" and
    // "3-".
    size_t dash = item.find('-');
    uint64_t first, last;
    if (dash == std::string::npos) {
      if (!parse_number(item, kMaxCpu, first)) return false;
      last = first;
    } else if (!parse_number(item.substr(0, dash), kMaxCpu, first) ||
               !parse_number(item.substr(dash + 1), kMaxCpu, last) || last < first) {
      return false;
    }
    ranges.emplace_back(first, last);
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  // Ordered by first CPU, which lets a single pass with `next` drop overlaps and keep the result
  // ascending.
  std::sort(ranges.begin(), ranges.end());
  uint64_t next = 0;  // the lowest CPU not yet in `cpus`
  for (const auto& [first, last] : ranges) {
    // "2-5,0-3" sorts to 0-3 and 2-5: the first range adds 0 to 3 and sets `next` to 4, the second
    // starts at max(2, 4) and adds 4 and 5.
    for (uint64_t cpu = std::max(first, next); cpu <= last; ++cpu) cpus.push_back(static_cast<int>(cpu));
    // The maximum matters for a range inside an earlier one: after 0-9, the range 2-3 must leave
    // `next` at 10.
    next = std::max(next, last + 1);
  }
  return !cpus.empty();
}

std::string format_cpu_list(const std::vector<int>& cpus) {
  std::string text;
  // Each pass takes one run of consecutive CPUs, from index i to j. The input should be ascending
  // without repeats, as parse_cpu_list gives it; a repeated CPU ends a run and is written again.
  for (size_t i = 0; i < cpus.size();) {
    size_t j = i;
    while (j + 1 < cpus.size() && cpus[j + 1] == cpus[j] + 1) ++j;
    if (!text.empty()) text += ',';
    text += std::to_string(cpus[i]);
    // A run of two is also written as a range, such as "0-1". An empty input gives an empty text.
    if (j > i) text += '-' + std::to_string(cpus[j]);
    i = j + 1;
  }
  return text;
}

bool parse_width_list(const std::string& text, std::vector<int>& widths) {
  widths.clear();
  // Accepted only as the whole value: in "all,64" the item "all" is no number and is refused.
  if (text == "all") {
    widths.assign(kWidths.begin(), kWidths.end());
    return true;
  }
  size_t start = 0;
  while (start <= text.size()) {
    size_t comma = text.find(',', start);
    std::string item = text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    uint64_t width;
    // The limit keeps the cast to int in range, and `width` is read only if parse_number has
    // written it.
    if (!parse_number(item, 512, width) || !is_width(static_cast<int>(width))) return false;
    widths.push_back(static_cast<int>(width));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  // Sorted first because std::unique drops only neighbouring repeats: "256,64,256" becomes 64,
  // 256, 256 and then 64, 256.
  std::sort(widths.begin(), widths.end());
  widths.erase(std::unique(widths.begin(), widths.end()), widths.end());
  return !widths.empty();
}

std::string check_list_hint() {
  std::string hint = "all, classic or a list of";
  // A blank before the first name, a comma before the others.
  const char* separator = " ";
  for (CheckKind check : kAllChecks) {
    hint += separator;
    hint += check_name(check);
    separator = ", ";
  }
  return hint;
}

bool parse_check_list(const std::string& text, CheckFlags& checks, std::string& unknown) {
  unknown.clear();
  // Starts from no checks, so a list replaces the classic default instead of adding to it, and
  // parsing the same text twice gives the same result.
  checks = CheckFlags{};
  size_t start = 0;
  while (start <= text.size()) {
    size_t comma = text.find(',', start);
    std::string item = text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    // An item is a check's name or one of the two sets, so that
    // "classic,pmaddwd" adds one check to the classic run.
    const CheckFlags set = item == "all" ? every_check() : item == "classic" ? classic_checks() : CheckFlags{};
    bool found = item == "all" || item == "classic";
    for (CheckKind check : kAllChecks) {
      // Adds to what earlier items chose and clears nothing, so sets and names may overlap. A
      // match by name also marks the item as found.
      if (set[index_of(check)] || item == check_name(check)) checks[index_of(check)] = found = true;
    }
    if (!found) {
      // For an empty item, as in "pmullw,,pmulhw", this stores an empty text, by which the caller
      // tells a malformed list from an unknown name.
      unknown = item;
      return false;
    }
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return true;
}

bool parse_duration(const std::string& text, int64_t& milliseconds) {
  // Must come before text.back(), which is undefined on an empty string.
  if (text.empty()) return false;
  uint64_t unit_ms = 1000;
  std::string digits = text;
  // Removes one unit letter at most: "10m" leaves "10" and gives 600000 ms, while "90ms" leaves
  // "90m" and is refused. A lone "s" leaves no digits and fails too.
  switch (text.back()) {
    case 's': unit_ms = 1000; digits.pop_back(); break;
    case 'm': unit_ms = 60 * 1000; digits.pop_back(); break;
    case 'h': unit_ms = 60 * 60 * 1000; digits.pop_back(); break;
    default: break;
  }
  uint64_t count;
  // At most about 100 years, so that the deadline never overflows.
  constexpr uint64_t kMaxMs = uint64_t{100} * 366 * 24 * 60 * 60 * 1000;
  // Dividing the limit by the unit bounds the product below: for hours, `count` may be at most
  // 878400, which is exactly kMaxMs.
  if (!parse_number(digits, kMaxMs / unit_ms, count) || count == 0) return false;
  milliseconds = static_cast<int64_t>(count * unit_ms);
  return true;
}

// One literal, not built from kOptionForms or kAllChecks: a new option, check or limit must be
// entered here by hand, whereas check_list_hint follows the catalogue by itself.
const char* help_text() {
  return "usage: tarvelo [options] [count] [disp] [runs]\n"
         "\n"
         "Checks whether the processor computes PMULLW, PMULHW and PMULHUW correctly,\n"
         "against scalar models, on a fixed pseudo-random operand sequence.\n"
         "\n"
         "  count           tests per run (default 10000000; 0 means 4294967295)\n"
         "  disp            a status line every disp tests (default 10000; 0 means 4294967295)\n"
         "  runs            number of runs (default 1)\n"
         "\n"
         "  --cpus=LIST     test each listed logical CPU at once, one pinned thread each:\n"
         "                  all, or numbers and ranges such as 0-3,8\n"
         "  --from=N        start at test N of the sequence (the first is 1); --from=P:N\n"
         "                  at test N of period P (a run goes on to the next at 2^28 tests)\n"
         "  --duration=T    test for time T (90, 90s, 10m, 2h), shared among the widths;\n"
         "                  with a count, stop after count tests if that comes first\n"
         "  --report=FILE   write a JSON report to FILE (in progress from the start, the\n"
         "                  final one at the end); - for standard output, the other\n"
         "                  lines then going to standard error\n"
         "  --metrics=FILE  write the result as Prometheus metrics to FILE, for\n"
         "                  node_exporter's textfile collector (name it *.prom)\n"
         "  --width=LIST    the vector widths to test: all, or some of 64 (MMX), 128 (SSE2),\n"
         "                  256 (AVX2) and 512 (AVX-512BW); default 64\n"
         "  --checks=LIST   the checks to run: classic (the default: pmullw, pmulhw,\n"
         "                  pmulhuw), all, or a list of names and sets such as\n"
         "                  classic,pmaddwd; the checks with 16-bit lanes are pmullw,\n"
         "                  pmulhw, pmulhuw, pmulhrsw, pmaddwd and pmaddubsw, the wide\n"
         "                  ones (32- and 64-bit lanes) pmuludq, pmuldq, pmulld, vpmullq\n"
         "                  and, adding to an accumulator, vpmadd52luq, vpmadd52huq,\n"
         "                  vpdpwssd, vpdpwssds, vpdpbusd, vpdpbusds\n"
         "  --exhaustive    sweep all 2^32 operand pairs in every lane, for each width and\n"
         "                  16-bit check, instead of the random tests (no count, disp,\n"
         "                  runs or --from); the wide checks are not swept\n"
         "  --resume-from=W:ROW  continue a sweep at row ROW (0-65535) of width W\n"
         "  --rows=N        sweep at most N rows (of 65536) of each width\n"
         "  --pattern=LIST  run the CPUs in load patterns, in order, sharing --duration:\n"
         "                  all, or some of steady (all at once), alone (one CPU at a\n"
         "                  time), bursty (10 ms of tests, 10 ms idle, in step),\n"
         "                  switching (widths alternate block by block) and mixed\n"
         "                  (tests and other vector multiplies in turn)\n"
         "  --retries=N     execute each failure again N times (1-10000, default 100) on\n"
         "                  its CPU and on another, under the pattern it failed in\n"
         "  --plot=FILE     draw the run as an SVG picture in FILE: each CPU's measured\n"
         "                  clock and temperature over the run with its failures, and\n"
         "                  in a sweep each check's operand plane with the failing pairs\n"
         "  --quiet         print only the failures and the verdict\n"
         "  --no-wait       do not wait for a key at the end\n"
         "  --summary=DIR   read the JSON reports in DIR (or one report) and print which\n"
         "                  nodes, CPUs and checks failed; exit 2 if any did, 1 if any\n"
         "                  report is incomplete or unreadable; nothing is tested (no\n"
         "                  other option but --no-wait)\n"
         "  --help          show this text\n"
         "  --version       show the version\n"
         "\n"
         "With any option, every mismatch is listed after the run with its operands and\n"
         "the command line that replays it.\n"
         "\n"
         "Exit codes: 0 no mismatch, 1 usage or option error, 2 at least one mismatch or\n"
         "fault, 3 the tool's own models failed their known answers (nothing tested).\n";
}

}  // namespace tarvelo
