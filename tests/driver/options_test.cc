/*
 * Feeds tables of command lines to the option parser and compares the options, the positional
 * arguments and the error text that come back; the parsers for CPU lists and durations get tables
 * of their own. A shared helper builds the argument vector and gathers the results, and another
 * joins the arguments so that a failure shows which row it came from. Accepted rows are compared
 * with expected values, refused ones with the quoted option or the whole message. Two further
 * tests hold the help text to the tables of options and checks, so a new entry there without help
 * fails. No test leaves state for another.
 */
#include "driver/options.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <cstdint>
#include <regex>
#include <string>
#include <vector>

namespace tarvelo {
namespace {

// parse_options over {"tarvelo", args...}.
struct Parsed {
  bool ok;
  Options options;
  std::string error;
  // The positional arguments copied into strings: as const char* pointers, == would compare
  // addresses and not text.
  std::vector<std::string> positional;
};

Parsed parse(const std::vector<const char*>& args) {
  // The program name stands first as in main, and must not show up among the positionals. No null
  // pointer ends this array, so the parser has to go by the count. The array ends with this call,
  // but the texts are the caller's and must live as long as options.positional is read.
  std::vector<const char*> argv = {"tarvelo"};
  argv.insert(argv.end(), args.begin(), args.end());
  Parsed parsed;
  parsed.ok = parse_options(static_cast<int>(argv.size()), argv.data(), parsed.options, parsed.error);
  for (const char* arg : parsed.options.positional) parsed.positional.emplace_back(arg);
  return parsed;
}

// Every argument gets a space in front, so the row without arguments has an empty trace.
std::string describe(const std::vector<const char*>& args) {
  std::string text;
  for (const char* arg : args) text += std::string(" ") + arg;
  return text;
}

TEST(ParseOptions, AcceptedLines) {
  constexpr int64_t kMinute = 60 * 1000;
  // Rows use designated initialisers, which must follow the order of declaration, so a new field
  // has to be placed with that in mind. It also needs its own comparison in the loop below, or its
  // value in a row has no effect.
  struct Case {
    std::vector<const char*> args;
    std::vector<std::string> positional;
    // True once an option was read, even one that sets its default again, as --from=1 does.
    // Positionals alone, "--" and "--5" among them, leave it false.
    bool given;
    // The fields an option sets; all others must keep their defaults.
    bool help = false, version = false, no_wait = false, quiet = false;
    // The word and the list exclude each other: --cpus=all leaves cpus empty, a list leaves
    // all_cpus false. A later --cpus must therefore clear what an earlier one set, so "--cpus=1-2
    // --cpus=all" ends with no numbers in cpus.
    bool cpus_given = false, all_cpus = false;
    std::vector<int> cpus = {};
    uint64_t from = 1;
    // Milliseconds, so --duration=90 gives 90000. The -1 is what remains without the option.
    int64_t duration_ms = -1;
    std::string report_path = "";
    std::string metrics_path = "";
    // Kept in ascending order without repeats, whatever the order given: 256,64,256 becomes
    // 64,256.
    std::vector<int> widths = {64};
    bool exhaustive = false;
    // Zero means that no --resume-from was given. The row cannot tell, because 64:0 is a valid
    // place to resume and has the default row.
    int resume_width = 0;
    uint32_t resume_row = 0;
    uint32_t rows = 65536;
    // The default row count is also the largest one allowed, so --rows=65536 differs from no
    // --rows at all only in this flag.
    bool rows_given = false;
    // A plain N is the same as 0:N. The period is reset with each --from, so "--from=3:7 --from=9"
    // gives period 0 and not 3.
    uint64_t from_period = 0;
    int retries = kDefaultRetries;
  };
  const Case cases[] = {
      {.args = {}, .positional = {}, .given = false},
      {.args = {"--retries=1"}, .positional = {}, .given = true, .retries = 1},
      {.args = {"--retries=10000", "--exhaustive"}, .positional = {}, .given = true, .exhaustive = true, .retries = 10000},
      // Without options every argument is positional, negative and signed numbers included.
      {.args = {"5", "-5", "+7", "0"}, .positional = {"5", "-5", "+7", "0"}, .given = false},
      {.args = {"-", "-x", "-1"}, .positional = {"-", "-x", "-1"}, .given = false},
      // An option is "--" and a letter; "--", "--5" and "---x" are counts like any other text.
      {.args = {"--", "-5"}, .positional = {"--", "-5"}, .given = false},
      {.args = {"--5", "---x", "--=1", "--_a"}, .positional = {"--5", "---x", "--=1", "--_a"}, .given = false},
      // Options before, between and after the positionals; these keep their order.
      {.args = {"--quiet", "100", "--no-wait", "-5", "3", "--help"},
       .positional = {"100", "-5", "3"},
       .given = true,
       .help = true,
       .no_wait = true,
       .quiet = true},
      {.args = {"1", "2", "3", "--version"}, .positional = {"1", "2", "3"}, .given = true, .version = true},
      // "--" ends nothing: options after it are still options.
      {.args = {"--quiet", "--", "--no-wait", "--9", "7"},
       .positional = {"--", "--9", "7"},
       .given = true,
       .no_wait = true,
       .quiet = true},
      {.args = {"--cpus=all"}, .positional = {}, .given = true, .cpus_given = true, .all_cpus = true},
      {.args = {"--cpus=3,0-1"}, .positional = {}, .given = true, .cpus_given = true, .cpus = {0, 1, 3}},
      {.args = {"--cpus=7"}, .positional = {}, .given = true, .cpus_given = true, .cpus = {7}},
      // The last --cpus counts.
      {.args = {"--cpus=1-2", "--cpus=all"}, .positional = {}, .given = true, .cpus_given = true, .all_cpus = true},
      {.args = {"--cpus=all", "--cpus=4"}, .positional = {}, .given = true, .cpus_given = true, .cpus = {4}},
      {.args = {"--from=1"}, .positional = {}, .given = true, .from = 1},
      {.args = {"--from=123456789012"}, .positional = {}, .given = true, .from = 123456789012u},
      {.args = {"--from=18446744073709551615"}, .positional = {}, .given = true, .from = UINT64_MAX},
      // PERIOD:N names the period too; 0:N is N; the last --from counts, period and all.
      {.args = {"--from=3:7"}, .positional = {}, .given = true, .from = 7, .from_period = 3},
      {.args = {"--from=0:7"}, .positional = {}, .given = true, .from = 7},
      {.args = {"--from=18446744073709551615:1"}, .positional = {}, .given = true, .from_period = UINT64_MAX},
      {.args = {"--from=3:7", "--from=9"}, .positional = {}, .given = true, .from = 9},
      {.args = {"--duration=90"}, .positional = {}, .given = true, .duration_ms = 90000},
      {.args = {"--duration=10m"}, .positional = {}, .given = true, .duration_ms = 10 * kMinute},
      {.args = {"--duration=2h", "50"}, .positional = {"50"}, .given = true, .duration_ms = 120 * kMinute},
      {.args = {"--report=out.json"}, .positional = {}, .given = true, .report_path = "out.json"},
      // Everything after the first '=' is the value.
      {.args = {"--report=a=b"}, .positional = {}, .given = true, .report_path = "a=b"},
      {.args = {"--metrics=/var/lib/node/tarvelo.prom", "--report=r"},
       .positional = {},
       .given = true,
       .report_path = "r",
       .metrics_path = "/var/lib/node/tarvelo.prom"},
      {.args = {"--width=256,64,256"}, .positional = {}, .given = true, .widths = {64, 256}},
      {.args = {"--width=all"}, .positional = {}, .given = true, .widths = {64, 128, 256, 512}},
      {.args = {"--exhaustive", "--resume-from=128:65535", "--rows=1", "--width=128,512"},
       .positional = {},
       .given = true,
       .widths = {128, 512},
       .exhaustive = true,
       .resume_width = 128,
       .resume_row = 65535,
       .rows = 1,
       .rows_given = true},
      {.args = {"--exhaustive", "--resume-from=64:0", "--rows=65536"},
       .positional = {},
       .given = true,
       .exhaustive = true,
       .resume_width = 64,
       .rows = 65536,
       .rows_given = true},
      {.args = {"10", "--cpus=0", "--from=5", "--duration=1s", "--report=r", "--quiet", "--no-wait", "2", "1"},
       .positional = {"10", "2", "1"},
       .given = true,
       .no_wait = true,
       .quiet = true,
       .cpus_given = true,
       .cpus = {0},
       .from = 5,
       .duration_ms = 1000,
       .report_path = "r"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(describe(c.args));
    Parsed parsed = parse(c.args);
    // The fields of a refused line say nothing, so the test stops here. The comparisons after it
    // go on past a failure and show every wrong field of the row.
    ASSERT_TRUE(parsed.ok) << parsed.error;
    const Options& o = parsed.options;
    EXPECT_EQ(parsed.positional, c.positional);
    EXPECT_EQ(o.given, c.given);
    EXPECT_EQ(o.help, c.help);
    EXPECT_EQ(o.version, c.version);
    EXPECT_EQ(o.no_wait, c.no_wait);
    EXPECT_EQ(o.quiet, c.quiet);
    EXPECT_EQ(o.cpus_given, c.cpus_given);
    EXPECT_EQ(o.all_cpus, c.all_cpus);
    EXPECT_EQ(o.cpus, c.cpus);
    EXPECT_EQ(o.from, c.from);
    EXPECT_EQ(o.from_period, c.from_period);
    EXPECT_EQ(o.duration_ms, c.duration_ms);
    EXPECT_EQ(o.report_path, c.report_path);
    EXPECT_EQ(o.metrics_path, c.metrics_path);
    EXPECT_EQ(o.widths, c.widths);
    EXPECT_EQ(o.exhaustive, c.exhaustive);
    EXPECT_EQ(o.resume_width, c.resume_width);
    EXPECT_EQ(o.resume_row, c.resume_row);
    EXPECT_EQ(o.rows, c.rows);
    EXPECT_EQ(o.rows_given, c.rows_given);
    EXPECT_EQ(o.retries, c.retries);
  }
}

// Many rows stand just outside a limit that AcceptedLines takes: 18446744073709551616 for --from,
// 65537 for --rows, 10001 for --retries. A changed limit needs both tables changed.
TEST(ParseOptions, ErrorsNameTheOption) {
  struct Case {
    std::vector<const char*> args;
    // The name without its value: --bogus=3 is quoted as '--bogus'. The closing quote counts, as
    // it keeps a message about '--cpus' from passing for '--cpu'.
    const char* named;  // the option as the message must quote it
  };
  const Case cases[] = {
      {{"--bogus"}, "'--bogus'"},
      {{"10", "--bogus=3"}, "'--bogus'"},
      {{"--Quiet"}, "'--Quiet'"},
      {{"--", "--x"}, "'--x'"},
      {{"--quiet", "--cpu=1"}, "'--cpu'"},
      // Options that need a value.
      {{"--cpus"}, "'--cpus'"},
      {{"--from", "5"}, "'--from'"},
      {{"--duration"}, "'--duration'"},
      {{"--report"}, "'--report'"},
      // Flags take none, not even an empty one.
      {{"--quiet=1"}, "'--quiet'"},
      {{"--help="}, "'--help'"},
      {{"--no-wait=yes"}, "'--no-wait'"},
      {{"--version=2"}, "'--version'"},
      // Malformed values.
      {{"--cpus="}, "'--cpus'"},
      {{"--cpus=3-1"}, "'--cpus'"},
      {{"--cpus=a"}, "'--cpus'"},
      {{"--cpus=1,,2"}, "'--cpus'"},
      {{"--cpus=ALL"}, "'--cpus'"},
      {{"--from=0"}, "'--from'"},
      {{"--from=-1"}, "'--from'"},
      {{"--from=+1"}, "'--from'"},
      {{"--from=99999999999999999999999"}, "'--from'"},
      {{"--from=18446744073709551616"}, "'--from'"},
      {{"--from="}, "'--from'"},
      {{"--from=1:0"}, "'--from'"},
      {{"--from=:5"}, "'--from'"},
      {{"--from=5:"}, "'--from'"},
      {{"--from=1:2:3"}, "'--from'"},
      {{"--from=-1:5"}, "'--from'"},
      {{"--from=18446744073709551616:5"}, "'--from'"},
      {{"--duration=0"}, "'--duration'"},
      {{"--duration=5x"}, "'--duration'"},
      {{"--duration=m"}, "'--duration'"},
      {{"--duration="}, "'--duration'"},
      {{"--report="}, "'--report'"},
      {{"--metrics="}, "'--metrics'"},
      {{"--metrics"}, "'--metrics'"},
      {{"--width="}, "'--width'"},
      {{"--width=32"}, "'--width'"},
      {{"--width=64,,128"}, "'--width'"},
      {{"--width=1024"}, "'--width'"},
      {{"--exhaustive=1"}, "'--exhaustive'"},
      {{"--resume-from=128"}, "'--resume-from'"},
      {{"--resume-from=96:0"}, "'--resume-from'"},
      {{"--resume-from=128:65536"}, "'--resume-from'"},
      {{"--resume-from=:5"}, "'--resume-from'"},
      {{"--rows=0"}, "'--rows'"},
      {{"--rows=65537"}, "'--rows'"},
      {{"--rows"}, "'--rows'"},
      {{"--retries=0"}, "'--retries'"},
      {{"--retries=10001"}, "'--retries'"},
      {{"--retries=-1"}, "'--retries'"},
      {{"--retries=5x"}, "'--retries'"},
      {{"--retries="}, "'--retries'"},
      {{"--retries"}, "'--retries'"},
      // Control characters are shown escaped: the message stays one line.
      {{"--from=1\n"}, "'1\\x0A' for '--from'"},
      {{"--bo\ngus"}, "'--bo\\x0Agus'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(describe(c.args));
    Parsed parsed = parse(c.args);
    EXPECT_FALSE(parsed.ok);
    EXPECT_NE(parsed.error.find(c.named), std::string::npos) << parsed.error;
    // This rules out a line feed at the end as well, so whoever prints the message has to add it.
    EXPECT_EQ(parsed.error.find('\n'), std::string::npos) << parsed.error;
  }
}

// --checks: each item a check's name or one of the sets; the checks of all
// items together. An item that is no check is named in one line; an empty
// item makes the whole list invalid.
TEST(ParseOptions, CheckLists) {
  auto only = [](std::initializer_list<CheckKind> checks) {
    // The braces matter: a check that is not listed has to compare as not selected, so each flag
    // starts out false.
    CheckFlags flags{};
    for (CheckKind check : checks) flags[index_of(check)] = true;
    return flags;
  };
  // The expected union of a set and a single check. Items add up and none replaces an earlier one,
  // which is also why "pmulhrsw,all" selects every check.
  CheckFlags classic_and_pmaddwd = classic_checks();
  classic_and_pmaddwd[index_of(CheckKind::pmaddwd)] = true;
  struct Case {
    const char* value;
    CheckFlags checks;
  };
  const Case accepted[] = {
      {"all", every_check()},
      {"classic", classic_checks()},
      {"pmaddwd", only({CheckKind::pmaddwd})},
      {"pmaddubsw,pmullw", only({CheckKind::pmullw, CheckKind::pmaddubsw})},
      {"pmaddwd,pmaddwd", only({CheckKind::pmaddwd})},
      {"classic,pmaddwd", classic_and_pmaddwd},
      {"pmulhrsw,all", every_check()},
      {"vpmullq,pmuludq", only({CheckKind::pmuludq, CheckKind::vpmullq})},
      {"pmulld,pmuldq", only({CheckKind::pmuldq, CheckKind::pmulld})},
  };
  for (const Case& c : accepted) {
    SCOPED_TRACE(c.value);
    // Held in a variable because parse() takes bare pointers, and Options keeps such pointers for
    // positional arguments.
    const std::string option = std::string("--checks=") + c.value;
    Parsed parsed = parse({option.c_str()});
    ASSERT_TRUE(parsed.ok) << parsed.error;
    EXPECT_EQ(parsed.options.checks, c.checks);
  }
  EXPECT_EQ(parse({}).options.checks, classic_checks()) << "without --checks: the classic run";
  struct Refused {
    const char* value;
    std::string error;
  };
  // The two endings begin with the quote that closes the value in the table. An unknown name is
  // quoted alone, PMULLW out of "pmaddwd,PMULLW", while an empty item has no name to show and the
  // whole value is quoted.
  const std::string invalid = "' for '--checks': expected all, classic or a list of checks";
  // The hint comes from the same function the option code offers, so this expected text follows
  // the list of checks when one is added.
  const std::string unknown = "' in '--checks': expected " + check_list_hint();
  const Refused refused[] = {
      {"pmuludq2", "tarvelo: unknown check 'pmuludq2" + unknown},
      {"pmaddwd,PMULLW", "tarvelo: unknown check 'PMULLW" + unknown},
      {"classic,pmaddwd,x\ny", "tarvelo: unknown check 'x\\x0Ay" + unknown},
      {"pmullw,,pmulhw", "tarvelo: invalid value 'pmullw,,pmulhw" + invalid},
      {"pmullw,", "tarvelo: invalid value 'pmullw," + invalid},
      {"", "tarvelo: invalid value '" + invalid},
  };
  for (const Refused& c : refused) {
    SCOPED_TRACE(c.value);
    const std::string option = std::string("--checks=") + c.value;
    Parsed parsed = parse({option.c_str()});
    EXPECT_FALSE(parsed.ok);
    EXPECT_EQ(parsed.error, c.error);
  }
}

// The first bad option is the one reported, wherever it stands.
TEST(ParseOptions, ReportsTheFirstBadOption) {
  // Two errors of different kinds, a bad value and after it an unknown name. A parser that looked
  // at all names before any value would report --bogus here.
  Parsed parsed = parse({"--quiet", "5", "--from=0", "--bogus"});
  EXPECT_FALSE(parsed.ok);
  EXPECT_NE(parsed.error.find("'--from'"), std::string::npos) << parsed.error;
  EXPECT_EQ(parsed.error.find("bogus"), std::string::npos) << parsed.error;
}

// The summary tests nothing and the sweep has no operand sequence: an option
// or argument that would be ignored there is refused, naming it and the mode,
// the first one in command-line order. What the mode takes is accepted.
TEST(ParseOptions, ModesRefuseWhatDoesNotApplyToThem) {
  struct Case {
    std::vector<const char*> args;
    // Only what the message names; the rest of the sentence depends on the mode and is added in
    // the loop.
    const char* error;  // empty: accepted
  };
  const std::string summary = " does not apply to --summary, which reads reports and tests nothing";
  const std::string sweep =
      " does not apply to --exhaustive, which sweeps rows, not a sequence of tests (see --resume-from and --rows)";
  // The mode may stand after what it refuses: in "10 --summary=dir --width=all" the 10 is named.
  // So the parser can judge only once it has seen the whole line, and must still remember the
  // order. With both modes given, --summary decides and --exhaustive is the option refused, in
  // either order.
  const Case cases[] = {
      {{"--summary=dir"}, ""},
      {{"--no-wait", "--summary=dir"}, ""},
      {{"--summary=dir", "--help", "--cpus=all", "5"}, ""},  // --help prints and ends first
      {{"--version", "--summary=dir", "--width=all"}, ""},
      {{"--summary=dir", "--cpus=all"}, "--cpus"},
      {{"--cpus=0", "--summary=dir"}, "--cpus"},
      {{"--summary=dir", "--from=5"}, "--from"},
      {{"--summary=dir", "--duration=10m"}, "--duration"},
      {{"--summary=dir", "--report=r.json"}, "--report"},
      {{"--summary=dir", "--metrics=m.prom"}, "--metrics"},
      {{"--summary=dir", "--width=64"}, "--width"},
      {{"--summary=dir", "--checks=all"}, "--checks"},
      {{"--summary=dir", "--exhaustive"}, "--exhaustive"},
      {{"--exhaustive", "--summary=dir"}, "--exhaustive"},
      {{"--summary=dir", "--resume-from=64:0"}, "--resume-from"},
      {{"--summary=dir", "--rows=5"}, "--rows"},
      {{"--summary=dir", "--quiet"}, "--quiet"},
      {{"--summary=dir", "1000"}, "the count '1000'"},
      {{"--summary=dir", "--", "--5", "7", "9"}, "the count '--'"},
      {{"10", "--summary=dir", "--width=all"}, "the count '10'"},  // the first in order
      {{"--exhaustive"}, ""},
      {{"--exhaustive", "--cpus=all", "--width=all", "--duration=10m", "--report=r", "--metrics=m", "--resume-from=64:5",
        "--rows=3", "--quiet", "--no-wait"},
       ""},
      {{"--exhaustive", "--from=5"}, "--from"},
      {{"--exhaustive", "100"}, "the count '100'"},
      {{"--exhaustive", "--duration=1m", "0"}, "the count '0'"},
      {{"--exhaustive", "--quiet", "--from=2", "1"}, "--from"},
      {{"1", "--exhaustive"}, "the count '1'"},
      {{"--exhaustive", "--rows=1", "1\n"}, "the count '1\\x0A'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(describe(c.args));
    Parsed parsed = parse(c.args);
    const std::string expected = std::string(c.error);
    if (expected.empty()) {
      EXPECT_TRUE(parsed.ok) << parsed.error;
      continue;
    }
    EXPECT_FALSE(parsed.ok);
    // Chooses the ending as the parser must choose the mode: one --summary= anywhere in the row
    // outweighs --exhaustive. Searching backwards from position 0 matches only at the start of the
    // argument.
    const bool summary_mode = std::any_of(c.args.begin(), c.args.end(),
                                          [](const char* arg) { return std::string(arg).rfind("--summary=", 0) == 0; });
    EXPECT_EQ(parsed.error, "tarvelo: " + expected + (summary_mode ? summary : sweep));
  }
}

// Every option that parses is in the help text, with its '=' if it takes a value.
TEST(ParseOptions, HelpNamesEveryOption) {
  for (const OptionForm& form : option_forms()) {
    // A flag must be followed by a space in the help text, an option with a value by '='. The
    // extra character keeps a longer option that starts with the same letters from counting, and
    // means that a flag directly before a line break is not found.
    std::string shown = std::string("--") + form.name + (form.takes_value ? "=" : " ");
    EXPECT_NE(std::string(help_text()).find(shown), std::string::npos) << shown;
  }
}

// The help text names every declared check, where --checks is told.
TEST(ParseOptions, HelpNamesEveryCheck) {
  const std::string help = help_text();
  // Cuts out the part from --checks= up to the first --exhaustive, so a name mentioned elsewhere
  // does not count. The help text must keep that order: the length is an unsigned difference, and
  // if it wrapped the slice would run on to the end of the text.
  const std::string checks = help.substr(help.find("--checks="), help.find("--exhaustive") - help.find("--checks="));
  for (CheckKind check : kAllChecks) {
    const std::string name = check_name(check);
    // The name has to stand as a word of its own, between a space, bracket or comma and the like,
    // not inside a longer one. It goes into the pattern as it is, so a check's name must not
    // contain characters special to a regex.
    EXPECT_TRUE(std::regex_search(checks, std::regex("[ (,]" + name + "[,) \n]"))) << name;
  }
}

TEST(CpuList, Parses) {
  struct Case {
    const char* text;
    bool ok;
    std::vector<int> cpus;
  };
  // The highest CPU number taken is 65536, and ranges include both ends, so 65534-65536 holds
  // three. One number above the limit refuses the whole list instead of being dropped. The word
  // "all" is no list to this parser, although --cpus=all is accepted, so the option code has to
  // handle it by itself.
  const Case cases[] = {
      {"0", true, {0}},
      {"0-3,8", true, {0, 1, 2, 3, 8}},
      {"5-5", true, {5}},
      // Order and repeats are normalised.
      {"8,0-3", true, {0, 1, 2, 3, 8}},
      {"3,1,3,2,1", true, {1, 2, 3}},
      {"2-6,0-3,5", true, {0, 1, 2, 3, 4, 5, 6}},
      {"007", true, {7}},
      {"65536", true, {65536}},
      {"65534-65536", true, {65534, 65535, 65536}},
      {"65537", false, {}},
      {"0-65537", false, {}},
      {"99999999999999999999999", false, {}},
      {"", false, {}},
      {",", false, {}},
      {"1,", false, {}},
      {",1", false, {}},
      {"1,,2", false, {}},
      {"3-1", false, {}},
      {"1-", false, {}},
      {"-1", false, {}},
      {"1-2-3", false, {}},
      {"a", false, {}},
      {"1a", false, {}},
      {" 1", false, {}},
      {"1 ", false, {}},
      {"+1", false, {}},
      {"all", false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::vector<int> cpus = {99};  // replaced, never appended to
    EXPECT_EQ(parse_cpu_list(c.text, cpus), c.ok);
    // The content is compared only on success; what a refused text leaves in cpus is not laid down
    // here.
    if (c.ok) {
      EXPECT_EQ(cpus, c.cpus);
    }
  }
}

// Repeats are merged before anything is expanded: 16,000 copies of the widest
// range hold each CPU once (expanded first, they would need 4 GB).
TEST(CpuList, ALongListOfRepeatsStaysBounded) {
  std::string text = "0-65536";
  // Starts at 1 because the text already holds the first copy. The result is about 128,000
  // characters long.
  for (int i = 1; i < 16000; ++i) text += ",0-65536";
  std::vector<int> cpus;
  // The two numbers added lie inside the ranges, one of them at the upper end, and must not be
  // counted again.
  ASSERT_TRUE(parse_cpu_list(text + ",7,65536", cpus));
  ASSERT_EQ(cpus.size(), 65537u);
  EXPECT_EQ(cpus.front(), 0);
  EXPECT_EQ(cpus.back(), 65536);
  // Looks for the first neighbours that do not differ by exactly one and expects to find none.
  // Together with the size and both ends this shows that each number from 0 to 65536 is there
  // once, in order.
  EXPECT_TRUE(std::adjacent_find(cpus.begin(), cpus.end(), [](int a, int b) { return b != a + 1; }) == cpus.end());
}

TEST(CpuList, FormatsAsRangesAndReadsBack) {
  struct Case {
    std::vector<int> cpus;
    const char* text;
  };
  // Two neighbours already form a range, "1-2" and not "1,2", and a lone number stands without a
  // dash.
  const Case cases[] = {
      {{}, ""},
      {{0}, "0"},
      {{0, 1, 2, 3, 8}, "0-3,8"},
      {{0, 2, 4}, "0,2,4"},
      {{1, 2, 5, 6, 7, 9}, "1-2,5-7,9"},
      {{3, 10, 11, 12, 13, 14, 15}, "3,10-15"},
      {{65535, 65536}, "65535-65536"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(format_cpu_list(c.cpus), c.text);
    // An empty list is written as an empty text, which parse_cpu_list refuses, so it cannot be
    // read back.
    if (c.cpus.empty()) continue;
    std::vector<int> back;
    EXPECT_TRUE(parse_cpu_list(format_cpu_list(c.cpus), back)) << c.text;
    EXPECT_EQ(back, c.cpus) << c.text;
  }
}

TEST(Duration, Parses) {
  constexpr int64_t kSecond = 1000, kMinute = 60 * kSecond, kHour = 60 * kMinute;
  // At most 100 years of 366 days.
  constexpr int64_t kMax = int64_t{100} * 366 * 24 * kHour;
  struct Case {
    const char* text;
    bool ok;
    int64_t ms;
  };
  // A number without a unit is in seconds. Exactly one lower-case unit letter may follow directly,
  // so "1h30m", "5S" and "5 m" are refused. Leading zeros do not make a number octal: "0090s" is
  // 90 seconds.
  const Case cases[] = {
      {"90", true, 90 * kSecond},
      {"90s", true, 90 * kSecond},
      {"1", true, kSecond},
      {"10m", true, 10 * kMinute},
      {"2h", true, 2 * kHour},
      {"0090s", true, 90 * kSecond},
      {"3162240000", true, kMax},
      {"3162240000s", true, kMax},
      {"52704000m", true, kMax},
      {"878400h", true, kMax},
      {"3162240001", false, 0},
      {"52704001m", false, 0},
      {"878401h", false, 0},
      {"99999999999999999999h", false, 0},
      {"0", false, 0},
      {"0s", false, 0},
      {"0h", false, 0},
      {"", false, 0},
      {"s", false, 0},
      {"m", false, 0},
      {"h", false, 0},
      {"5x", false, 0},
      {"5ms", false, 0},
      {"5S", false, 0},
      {"5 m", false, 0},
      {"1h30m", false, 0},
      {"-5", false, 0},
      {"+5", false, 0},
      {"1.5h", false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // No row expects -7, so a parser that reports success without storing a result fails the
    // comparison.
    int64_t ms = -7;
    EXPECT_EQ(parse_duration(c.text, ms), c.ok);
    if (c.ok) {
      EXPECT_EQ(ms, c.ms);
    }
  }
}

}  // namespace
}  // namespace tarvelo
