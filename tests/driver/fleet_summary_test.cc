// The fleet summary: one judgement per report, and a directory of them read
// together, on small report fixtures.
#include "driver/fleet_summary.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <sstream>
#include <streambuf>
#include <string>

#include "file_text.h"
#include "temporary_directory.h"

namespace tarvelo {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using State = NodeSummary::State;

// A clean report of two CPUs (0 and 1) at widths 64 and 128, in the fields
// and shape the tool writes.
json clean_report() {
  // One list of widths serves both CPUs. Its order matters: with_errors relies on 64 being entry 0
  // and 128 being entry 1.
  json widths = json::array();
  for (int width : {64, 128}) {
    // The counts add up as in a real run: 1000 tests at each of two widths make 2000 per CPU, and
    // two CPUs make the 4000 of the whole report.
    widths.push_back({{"width", width}, {"tested", true}, {"tests_run", 1000},
                      {"errors", {{"pmullw", 0}, {"pmulhw", 0}, {"pmulhuw", 0}}}});
  }
  json cpus = json::array();
  for (int cpu : {0, 1}) {
    cpus.push_back({{"cpu", cpu}, {"pinned", true}, {"tests_run", 2000},
                    {"errors", {{"pmullw", 0}, {"pmulhw", 0}, {"pmulhuw", 0}}}, {"fault", nullptr},
                    {"widths", widths}});
  }
  return {{"tool", {{"name", "tarvelo"}, {"version", "1.0"}}}, {"cpus", cpus}, {"tests_run", 4000},
          {"failures", json::array()}, {"sweep", nullptr}, {"verdict", "no errors detected"}, {"exit_code", 0}};
}

// Changes the verdict and the exit code but leaves all mismatch counts at 0. A case that should
// name a CPU has to add a count, a fault or a failure record itself.
json defective(json report) {
  report["verdict"] = "oh dear, processor is defective";
  report["exit_code"] = 2;
  return report;
}

// Sets a mismatch count on `cpu` (0 or 1) at `width` (64 or 128) and in its total.
json with_errors(json report, int cpu, int width, const char* check, uint64_t count) {
  report["cpus"][cpu]["widths"][width == 64 ? 0 : 1]["errors"][check] = count;
  // The total is set, not added to. After 7 at 64 bits and then 9 at 128 bits for the same check,
  // it reads 9, not 16; the cases here expect the CPU to be named, not a sum.
  report["cpus"][cpu]["errors"][check] = count;
  return report;
}

// One entry for a failures list, in the run's own list or in the sweep's. The check, CPU and width
// are what the expected details are built from; the sequence number does not appear in them.
json failure_record(int cpu, int width, const char* check) {
  return {{"cpu", cpu}, {"check", check}, {"width", width}, {"sequence", 341}};
}

struct ReportCase {
  const char* name;
  // A function and not a string, so that a case can build its report in several steps inside the
  // table.
  std::function<std::string()> text;
  State state;
  std::string detail;
};

TEST(FleetSummary, JudgesEachReport) {
  // Byte positions in the details count from 1 and point at the first byte that cannot follow. In
  // the surrogate case the opening quote is byte 12 and 0xED byte 13; 0xED is still possible, but
  // 0xA0 after it is not, hence 14. In the sequence broken off, 0xE2 0x82 are bytes 13 and 14 and
  // the closing quote at 15 is the one refused.
  const ReportCase cases[] = {
      {"clean", [] { return clean_report().dump(); }, State::clean, "2 CPUs"},
      {"mismatches at two widths of one CPU",
       [] {
         // Different counts, 7 and 9, at the two widths still give one entry: the detail joins
         // widths of the same check on the same CPU and leaves the counts out.
         json report = with_errors(defective(clean_report()), 1, 64, "pmulhw", 7);
         return with_errors(report, 1, 128, "pmulhw", 9).dump();
       },
       State::defective, "pmulhw at 64,128-bit on CPU 1"},
      {"CPUs grouped per check and widths",
       [] {
         // The pmulhw count is put on both CPUs at the same width, so they merge into "CPUs 0-1".
         // The pmullw count differs in check and width and gets an entry of its own.
         json report = with_errors(with_errors(defective(clean_report()), 0, 64, "pmulhw", 1), 1, 64, "pmulhw", 1);
         return with_errors(report, 1, 128, "pmullw", 3).dump();
       },
       State::defective, "pmulhw at 64-bit on CPUs 0-1; pmullw at 128-bit on CPU 1"},
      {"a fault",
       [] {
         json report = defective(clean_report());
         // An object in place of the null is what marks a fault. No mismatch count is set, so the
         // signal name is all the detail has to show.
         report["cpus"][1]["fault"] = {{"signal", "SIGILL"}, {"after_tests", 256}};
         return report.dump();
       },
       State::defective, "SIGILL on CPU 1"},
      // A wrong result anywhere in the report makes it defective, whatever its verdict says.
      {"count under a clean verdict", [] { return with_errors(clean_report(), 0, 128, "pmulhuw", 1).dump(); },
       State::defective, "pmulhuw at 128-bit on CPU 0"},
      {"a count past 2^63",
       [] { return with_errors(clean_report(), 0, 64, "pmullw", UINT64_MAX).dump(); }, State::defective,
       "pmullw at 64-bit on CPU 0"},
      {"a total count without widths",
       [] {
         json report = clean_report();
         // Without the widths only the CPU's total is left to go by. It still makes the node
         // defective, and the detail then names no width.
         report["cpus"][1].erase("widths");
         report["cpus"][1]["errors"]["pmulhw"] = 4;
         return report.dump();
       },
       State::defective, "pmulhw on CPU 1"},
      {"a failure record only",
       [] {
         json report = clean_report();
         // The counts all stay at 0 and the verdict stays clean, so the judgement and the width in
         // the detail can come from this record alone.
         report["failures"].push_back(failure_record(0, 64, "pmulhw"));
         return report.dump();
       },
       State::defective, "pmulhw at 64-bit on CPU 0"},
      {"a sweep failure on an unbound worker",
       [] {
         json report = clean_report();
         // No CPU entry of this report has a width of 256, so the 256 in the detail proves that
         // the sweep's own failures are read.
         report["sweep"] = {{"reference", "scalar"}, {"failures", {failure_record(0, 256, "pmullw")}}};
         // A null CPU is a valid value here and stands for a worker that was not bound. It must
         // not turn the report into an unreadable one.
         report["sweep"]["failures"][0]["cpu"] = nullptr;
         return report.dump();
       },
       State::defective, "pmullw at 256-bit on an unbound CPU"},
      {"a name with a line feed",
       [] {
         json report = defective(clean_report());
         // Printed raw, the line feed would let this text pass for a second line saying that a
         // node n9 is clean. Shown as \x0A it stays within the line of its own node.
         report["cpus"][0]["fault"] = {{"signal", "SIGILL\nn9: clean"}, {"after_tests", 0}};
         return report.dump();
       },
       State::defective, "SIGILL\\x0An9: clean on CPU 0"},
      {"a defective verdict alone", [] { return defective(clean_report()).dump(); }, State::defective,
       "the verdict says defective, no CPU named"},
      {"mismatches in a run still in progress",
       [] {
         // A count that is already there outweighs the state of the run: the node is defective,
         // not incomplete, and the detail adds that the run is still going.
         json report = with_errors(clean_report(), 1, 64, "pmulhw", 2);
         report.erase("verdict");
         report["status"] = "in_progress";
         return report.dump();
       },
       State::defective, "pmulhw at 64-bit on CPU 1 (run in progress)"},
      {"in progress, as the tool writes it at the start: nothing tested or judged yet",
       [] {
         json report = clean_report();
         // Both "no verdict" and "nothing tested" would fit this report as well. The status is
         // what the detail has to give.
         report["status"] = "in_progress";
         report["cpus"] = json::array();
         report["tests_run"] = 0;
         report["verdict"] = nullptr;
         report["exit_code"] = nullptr;
         return report.dump();
       },
       State::incomplete, "in progress"},
      {"interrupted by a signal, clean so far, without an exit code",
       [] {
         json report = clean_report();
         report["status"] = "interrupted";
         // A null exit code is accepted, and the clean verdict left in the report does not make an
         // interrupted run a clean node.
         report["exit_code"] = nullptr;
         return report.dump();
       },
       State::incomplete, "interrupted"},
      {"failed to start",
       [] {
         json report = clean_report();
         report["status"] = "failed_to_start";
         // The reason given in the report is not repeated in the summary, which says just "failed
         // to start".
         report["failure_reason"] = "tarvelo: cannot create a thread";
         report["verdict"] = nullptr;
         report["exit_code"] = 1;
         return report.dump();
       },
       State::incomplete, "failed to start"},
      {"no verdict",
       [] {
         json report = clean_report();
         // clean_report writes no status field, so this report is judged by its verdict, and
         // without one it cannot count as clean.
         report.erase("verdict");
         return report.dump();
       },
       State::incomplete, "no verdict"},
      {"nothing tested",
       [] {
         json report = clean_report();
         // Only the total of the run is set to 0; the CPUs still claim 2000 tests each. The total
         // is enough to withhold a clean judgement.
         report["tests_run"] = 0;
         return report.dump();
       },
       State::incomplete, "nothing tested"},
      {"cut short", [] { std::string text = clean_report().dump(); return text.substr(0, 100); }, State::unreadable,
       "not valid JSON: cut short after 100 bytes"},
      {"cut short inside a UTF-8 sequence", [] { return std::string("{\"tool\": {\"name\": \"tarv\xC3"); },
       State::unreadable, "not valid JSON: cut short after 24 bytes"},
      {"empty", [] { return std::string(); }, State::unreadable, "empty"},
      {"a syntax error", [] { return std::string(R"({"tool": {"name": "tarvelo"}, "cpus": ]})"); },
       State::unreadable, "not valid JSON at byte 39"},
      {"text after the report", [] { return clean_report().dump() + "\n}"; }, State::unreadable,
       "not valid JSON at byte " + std::to_string(clean_report().dump().size() + 2)},
      {"a number beyond a double", [] { return std::string(R"({"tool": {"name": "tarvelo"}, "tests_run": 1e999})"); },
       State::unreadable, "not valid JSON: a number out of range"},
      {"a byte that starts no UTF-8 sequence", [] { return std::string("{\"tool\": {\"name\": \"tar\xFFvelo\"}}"); },
       State::unreadable, "not valid UTF-8 at byte 23"},
      {"an overlong form", [] { return std::string("{\"tool\": {\"name\": \"\xC0\xAF\"}}"); }, State::unreadable,
       "not valid UTF-8 at byte 20"},
      {"a surrogate", [] { return std::string("{\"status\": \"\xED\xA0\x80\"}"); }, State::unreadable,
       "not valid UTF-8 at byte 14"},
      {"a sequence broken off", [] { return std::string("{\"status\": \"\xE2\x82\"}"); }, State::unreadable,
       "not valid UTF-8 at byte 15"},
      {"UTF-8 outside a string", [] { return clean_report().dump() + "\xC3\xA9"; }, State::unreadable,
       "not valid JSON at byte " + std::to_string(clean_report().dump().size() + 1)},
      {"another program's JSON", [] { return std::string(R"({"tool": {"name": "other"}, "verdict": "ok"})"); },
       State::unreadable, "not a tarvelo report"},
      {"a count that is a string",
       [] {
         json report = clean_report();
         // The text "0" looks like no mismatches, but a count of the wrong type must not pass for
         // zero, or a damaged report could be taken for a clean one.
         report["cpus"][0]["errors"]["pmulhw"] = "0";
         return report.dump();
       },
       State::unreadable, "fields missing or of the wrong type"},
      {"a CPU entry that is no object",
       [] {
         json report = clean_report();
         // The bad entry comes after two good ones, so the list has to be checked to its end. One
         // bad entry makes the whole report unreadable.
         report["cpus"].push_back(1);
         return report.dump();
       },
       State::unreadable, "fields missing or of the wrong type"},
      {"failure records in an object",
       [] {
         json report = clean_report();
         // The record inside is well formed; what is wrong is that an object holds it where a list
         // belongs.
         report["failures"] = {{"first", failure_record(0, 64, "pmulhw")}};
         return report.dump();
       },
       State::unreadable, "fields missing or of the wrong type"},
      {"a failure record without its check",
       [] {
         json report = clean_report();
         report["failures"].push_back(failure_record(0, 64, "pmulhw"));
         report["failures"][0].erase("check");
         return report.dump();
       },
       State::unreadable, "fields missing or of the wrong type"},
      {"no CPUs list",
       [] {
         json report = clean_report();
         // A missing list is an error, unlike the empty list of a run in progress, which is
         // accepted above.
         report.erase("cpus");
         return report.dump();
       },
       State::unreadable, "fields missing or of the wrong type"},
  };
  for (const ReportCase& c : cases) {
    NodeSummary summary = summarize_report_text(c.text());
    EXPECT_EQ(summary.state, c.state) << c.name;
    EXPECT_EQ(summary.detail, c.detail) << c.name;
  }
}

// Nesting deeper than any report of the tool is refused wherever it is, even
// in a field the summary does not read; nesting within the bound is judged.
TEST(FleetSummary, NestingBeyondTheBoundIsUnreadable) {
  // The report object counts as a level itself. With the bound of 64 that the message names, 64
  // arrays in a field make 65 levels and are refused, while 63 make exactly 64 and pass.
  struct {
    const char* field;
    int levels;  // of arrays in the field, below the report itself
    State state;
  } cases[] = {
      {"exit_code", 200000, State::unreadable}, {"verdict", 200000, State::unreadable},
      {"cpus", 200000, State::unreadable},      {"sweep", 200000, State::unreadable},
      {"command_line", 200000, State::unreadable}, {"command_line", kMaxReportDepth, State::unreadable},
      {"command_line", kMaxReportDepth - 1, State::clean},
  };
  for (const auto& c : cases) {
    json report = clean_report();
    // A marker is dumped and then replaced in the text, so no JSON value 200,000 levels deep has
    // to be built or written here. No other value of the report is "@", so the search finds the
    // right place.
    report[c.field] = "@";
    std::string text = report.dump();
    const std::string nested = std::string(static_cast<size_t>(c.levels), '[') + std::string(static_cast<size_t>(c.levels), ']');
    text.replace(text.find("\"@\""), 3, nested);
    NodeSummary summary = summarize_report_text(text);
    EXPECT_EQ(summary.state, c.state) << c.field << " " << c.levels;
    if (c.state == State::unreadable) {
      EXPECT_EQ(summary.detail, "nested deeper than 64 levels") << c.field;
    }
  }
}

// Endless input, valid as far as it goes: "{" and spaces.
class EndlessObject : public std::streambuf {
 protected:
  // The stream asks for more each time the 4096 bytes are used up. This refills them and does not
  // report an end, so a reader without a bound of its own would not come back.
  int_type underflow() override {
    std::fill(std::begin(text_), std::end(text_), ' ');
    if (!started_) text_[0] = '{';
    started_ = true;
    // Makes the whole block readable again from its start. The character returned below is still
    // unread at that point, as underflow requires.
    setg(text_, text_, std::end(text_));
    return traits_type::to_int_type(text_[0]);
  }

 private:
  char text_[4096];
  bool started_ = false;
};

// A report longer than the bound is refused after the bound and one byte
// more, however much more there is.
TEST(FleetSummary, AReportLargerThanTheBoundIsRefused) {
  const std::string text = clean_report().dump();
  // The same text is read with a bound equal to its length, which must pass, and with one byte
  // less, which must not. That fixes the edge on both sides.
  for (uint64_t max_bytes : {uint64_t{text.size()}, uint64_t{text.size() - 1}}) {
    std::istringstream in(text);
    NodeSummary summary = summarize_report_stream(in, max_bytes);
    if (max_bytes == text.size()) {
      EXPECT_EQ(summary.state, State::clean) << summary.detail;
    } else {
      EXPECT_EQ(summary.state, State::unreadable);
      EXPECT_EQ(summary.detail, "larger than " + std::to_string(max_bytes) + " bytes, more than any report holds; not read");
      // tellg gives -1 on a stream that has failed, so the comparison also shows that the stream
      // is still usable after the refusal.
      EXPECT_EQ(static_cast<uint64_t>(in.tellg()), max_bytes);  // the byte more was only looked at
    }
  }
  EndlessObject object;
  std::istream endless(&object);
  // The bound is 1,048,576 bytes, or 256 blocks of the endless stream. A reader that ignored it
  // would hang here, not fail.
  NodeSummary summary = summarize_report_stream(endless, 1 << 20);
  EXPECT_EQ(summary.state, State::unreadable);
  EXPECT_EQ(summary.detail, "larger than 1048576 bytes, more than any report holds; not read");
}

// A directory of its own for every test, removed afterwards.
class FleetSummaryDir : public ::testing::Test {
 protected:
  void write(const std::string& name, const std::string& text) { std::ofstream(dir_ / name, std::ios::binary) << text; }

  // Runs the summary on `path`; returns its exit code and what it printed.
  int summarize(const std::string& path, std::string& out, std::string& err) {
    FILE* out_file = testing::temporary_file();
    FILE* err_file = testing::temporary_file();
    int code = summarize_reports(path, out_file, err_file);
    // Both strings are overwritten on each call, so a test can use them for several runs in a row.
    out = testing::read_all(out_file);
    err = testing::read_all(err_file);
    std::fclose(out_file);
    std::fclose(err_file);
    return code;
  }

  // Declared before dir_ on purpose: members are initialised in the order of their declaration,
  // and dir_ takes its path from this one.
  const tarvelo::testing::TemporaryDirectory temporary_{"fleet"};
  const fs::path dir_ = temporary_.path();
};

TEST_F(FleetSummaryDir, NamesEveryNodeInOrderAndExitsWithTheWorstState) {
  // Written as n3, n1, n2, so that the order of the output cannot simply be the order in which the
  // files were made.
  write("n3.json", clean_report().dump());
  write("n1.json", with_errors(defective(clean_report()), 0, 128, "pmulhw", 5).dump());
  write("n2.json", "{\"tool\": {\"name\": \"tarvelo\"}, \"cpus\": [");
  // Neither this file nor the directory below may be counted; the last line of the output says 3
  // reports.
  write("notes.txt", "not a report");
  fs::create_directory(dir_ / "old.json");  // a directory is no report
  std::string out, err;
  EXPECT_EQ(summarize(dir_.string(), out, err), 2);
  EXPECT_EQ(out,
            "n1: defective: pmulhw at 128-bit on CPU 0\n"
            "n2: unreadable: not valid JSON: cut short after 39 bytes\n"
            "n3: clean: 2 CPUs\n"
            "3 reports: 1 clean, 1 defective, 1 incomplete or unreadable\n");
  EXPECT_EQ(err, "");
}

TEST_F(FleetSummaryDir, ExitCodes) {
  struct {
    const char* name;
    std::vector<std::string> reports;
    int exit_code;
  } cases[] = {
      {"all clean", {clean_report().dump(), clean_report().dump()}, 0},
      {"one incomplete", {clean_report().dump(), "{}"}, 1},
      {"no reports", {}, 1},
      {"defective beside unreadable", {"", with_errors(clean_report(), 1, 64, "pmullw", 1).dump()}, 2},
  };
  for (const auto& c : cases) {
    // Starts each case from an empty directory. Otherwise the n2.json of an earlier case would
    // still be there for "no reports" and change its exit code.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    const char* names[] = {"n1.json", "n2.json"};
    for (size_t i = 0; i < c.reports.size(); ++i) write(names[i], c.reports[i]);
    std::string out, err;
    EXPECT_EQ(summarize(dir_.string(), out, err), c.exit_code) << c.name << "\n" << out;
  }
}

TEST_F(FleetSummaryDir, OneReportFileOrAMissingPath) {
  write("n7.json", with_errors(clean_report(), 1, 64, "pmulhw", 1).dump());
  std::string out, err;
  // A path to a file is read as that one report, named as it would be in a directory. The last
  // line then says "1 report" in the singular.
  EXPECT_EQ(summarize((dir_ / "n7.json").string(), out, err), 2);
  EXPECT_EQ(out,
            "n7: defective: pmulhw at 64-bit on CPU 1\n"
            "1 report: 0 clean, 1 defective, 0 incomplete or unreadable\n");

  std::string missing = (dir_ / "absent").string();
  EXPECT_EQ(summarize(missing, out, err), 1);
  EXPECT_EQ(out, "");
  EXPECT_EQ(err, "tarvelo: no report or directory of reports at '" + missing + "'\n");
}

// A file name cannot clear the screen or forge a line: control characters
// in names and paths are shown as \xNN, as in option values.
TEST_F(FleetSummaryDir, NamesAndPathsAreShownPrintable) {
#ifdef _WIN32
  GTEST_SKIP() << "Windows file names hold no control characters";
#endif
  // The name tries both tricks at once: an escape sequence that clears a terminal, and a line feed
  // followed by a made-up clean line. The expected output has both in escaped form, with the real
  // judgement, 2 CPUs, at the end.
  write("\x1B[2Jn3\nn4: clean: 15 CPUs.json", clean_report().dump());
  std::string out, err;
  EXPECT_EQ(summarize(dir_.string(), out, err), 0);
  EXPECT_EQ(out,
            "\\x1B[2Jn3\\x0An4: clean: 15 CPUs: clean: 2 CPUs\n"
            "1 report: 1 clean, 0 defective, 0 incomplete or unreadable\n");

  const std::string missing = (dir_ / "absent\x1B[2J\nn5").string();
  EXPECT_EQ(summarize(missing, out, err), 1);
  EXPECT_EQ(err, "tarvelo: no report or directory of reports at '" + (dir_ / "absent").string() + "\\x1B[2J\\x0An5'\n");
}

// A device that never ends is read no further than its first byte that
// cannot start a report.
TEST_F(FleetSummaryDir, EndlessDeviceIsUnreadable) {
  if (!fs::exists("/dev/zero")) GTEST_SKIP() << "no /dev/zero";
  std::string out, err;
  // The path is neither a regular file nor a directory, yet it is read like a report. Its first
  // byte is a zero byte, which cannot begin JSON, so reading can end at byte 1.
  EXPECT_EQ(summarize("/dev/zero", out, err), 1);
  EXPECT_EQ(out,
            "zero: unreadable: not valid JSON at byte 1\n"
            "1 report: 0 clean, 0 defective, 1 incomplete or unreadable\n");
}

}  // namespace
}  // namespace tarvelo
