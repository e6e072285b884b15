// `--checks` on the built tool, for every declared check: a processor that
// gets the check wrong (the defective build) is caught at every width and
// reported as the classic checks are, in the text, the JSON report, the
// metrics and the summary of the reports, with a replay line that finds the
// mismatch again; a check whose extension CPUID lacks is reported as not
// supported at each width it needs it, and never executed; a broken model
// of any check is named in its lane size. The cases come
// from the declarations, so a check added there is covered here.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "checks/catalogue/checks.h"
#include "checks/catalogue/cpu_features.h"
#include "file_text.h"
#include "metrics_samples.h"
#include "process_runner.h"
#include "report_schema.h"
#include "temporary_directory.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using tarvelo::CheckKind;
using tarvelo::check_info;
using tarvelo::check_name;
using tarvelo::kAllChecks;
using tarvelo::lane_bits;
using tarvelo::testing::file_text;
using tarvelo::testing::ProgramRun;

// The defective build, which also emulates the AVX-512DQ, IFMA and VNNI
// forms where this processor lacks them, so that every check runs at every
// width the processor has.
ProgramRun run_defective(const std::string& defect, const std::vector<std::string>& args) {
  return tarvelo::testing::run_program(TARVELO_DEFECTIVE_BINARY, args, [&] {
    setenv("TARVELO_TEST_DEFECT", defect.c_str(), 1);
    setenv("TARVELO_TEST_EMULATE", "avx512dq,avx512ifma,avx512vnni", 1);
  });
}

std::string hex_pattern(int bits) { return "[0-9A-F]{" + std::to_string(bits / 4) + "}"; }

std::vector<std::string> words_of(const std::string& line) {
  std::istringstream stream(line);
  std::vector<std::string> words;
  for (std::string word; stream >> word;) words.push_back(word);
  return words;
}

// A quad's text in lanes of `bits`: four of four hex digits, two of eight or one of sixteen.
std::string result_lanes_pattern(int bits) {
  std::string pattern = hex_pattern(bits);
  for (int lane = 1; lane < 64 / bits; ++lane) pattern.append(" ").append(hex_pattern(bits));
  return pattern;
}

// A lane that differs, with the factors the instruction reads: words (two
// pairs for a sum of word products), dwords for PMULUDQ and PMULDQ, or
// lanes of the check's own size.
std::string lane_line_pattern(CheckKind check) {
  const int bits = lane_bits(check);
  const std::string word = "0x" + hex_pattern(16);
  std::string factors;
  const std::string lane = "0x" + hex_pattern(bits);
  switch (tarvelo::lane_kind(check)) {
    case tarvelo::LaneKind::word_pair_sum: factors = word + " x " + word + " \\+ " + word + " x " + word; break;
    case tarvelo::LaneKind::even_dword_product: factors = "0x" + hex_pattern(32) + " x 0x" + hex_pattern(32); break;
    case tarvelo::LaneKind::added_52bit_product_half: factors = lane + " \\+ " + lane + " x " + lane; break;
    case tarvelo::LaneKind::added_word_products:
    case tarvelo::LaneKind::added_byte_products: {
      // The accumulator, then each product of the lane's factors.
      const int factor_bits = tarvelo::operand_lane_bits(check);
      const std::string factor = "0x" + hex_pattern(factor_bits);
      factors = lane;
      for (int at = 0; at < bits; at += factor_bits) factors += " \\+ " + factor + " x " + factor;
      break;
    }
    default: factors = "0x" + hex_pattern(bits) + " x 0x" + hex_pattern(bits); break;
  }
  return "  lane [0-9]+: " + factors + " gives 0x" + hex_pattern(bits) + ", expected 0x" + hex_pattern(bits) + "\n";
}

// Whether the defective build has `check` at `bits` on this processor: as
// CPUID tells, with the emulated extensions (a check it lacks is reported
// missing, and its counters are absent).
bool runs_here(CheckKind check, int bits) {
  tarvelo::CpuFeatures features = tarvelo::detect_cpu_features();
  features.avx512dq = features.avx512dq_vl = true;
  features.avx512ifma = features.avx512ifma_vl = features.avx512vnni = features.avx512vnni_vl = true;
  return tarvelo::testing::width_runs(bits) && tarvelo::check_supported(features, check, bits);
}
bool runs_at_some_width(CheckKind check) {
  for (int bits : tarvelo::kWidths) {
    if (runs_here(check, bits)) return true;
  }
  return false;
}

class ChecksProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    std::vector<int> cpus = tarvelo::testing::my_cpus();
    if (cpus.size() < 2) GTEST_SKIP() << "needs two CPUs";
    good_ = std::to_string(cpus[0]);
    bad_ = std::to_string(cpus[1]);
  }

  const tarvelo::testing::TemporaryDirectory temporary_{"checks"};
  const fs::path dir_ = temporary_.path();
  std::string good_, bad_;
};

// Each check wrong on one CPU of two, with every check selected: its
// counters, its records in its own lane size, its retest, its replay, the
// report, the metrics and the summary all name it and no other check.
TEST_F(ChecksProgram, EveryCheckWrongOnOneCpuIsFoundAndReportedEverywhere) {
  for (CheckKind check : kAllChecks) {
    const std::string name = check_name(check);
    SCOPED_TRACE(name);
    if (!runs_at_some_width(check)) {
      std::printf("[  SKIPPED ] %s: this processor has it at no width\n", name.c_str());
      continue;
    }
    const std::string defect = "cpu=" + bad_ + ",check=" + name;
    const fs::path node = dir_ / name;
    fs::create_directories(node);
    const std::string report_path = (node / "report.json").string(), metrics_path = (node / "tarvelo.prom").string();
    ProgramRun run = run_defective(defect, {"--cpus=" + good_ + "," + bad_, "--width=all", "--checks=all",
                                            "--report=" + report_path, "--metrics=" + metrics_path, "--no-wait",
                                            "20000", "20000"});
    ASSERT_EQ(run.exit_code, 2) << run.out << run.err;

    // The summary lines: the wrong check counts on the bad CPU only, every other check nowhere.
    // A check with no form at a line's width is not on it.
    const std::regex wrong_count(" " + name + " err: [1-9]");
    const std::regex line_width("^CPU +[0-9]+: +([0-9]+)-bit");
    for (const std::string& line : tarvelo::testing::lines_starting(run.out, "CPU ")) {
      std::smatch width;
      ASSERT_TRUE(std::regex_search(line, width, line_width)) << line;
      const int bits = std::stoi(width[1]);
      const bool bad_cpu = line.rfind("CPU " + std::string(3 - std::min<size_t>(3, bad_.size()), ' ') + bad_ + ":", 0) == 0;
      EXPECT_EQ(std::regex_search(line, wrong_count), bad_cpu && runs_here(check, bits)) << line;
      for (CheckKind other : kAllChecks) {
        const std::string counter = std::string(" ") + check_name(other) + " err: ";
        if (!runs_here(other, bits)) {
          EXPECT_EQ(line.find(counter), std::string::npos) << line;
        } else if (other != check) {
          EXPECT_NE(line.find(counter + "0"), std::string::npos) << line;
        }
      }
    }

    // A record in full, its operands in the size the check reads them, its
    // results in lanes of its own size; a check with no 64-bit form is first
    // found at a wider one.
    const int bits = lane_bits(check);
    const int operand_bits = bits == 64 || tarvelo::is_accumulating(check) ? bits : tarvelo::operand_lane_bits(check);
    const std::string accumulator = tarvelo::is_accumulating(check) ? "  C        " + result_lanes_pattern(bits) + "\n" : "";
    const std::string lanes_at = bits == 64 ? "lane [0-9]+" : "lanes [0-9]+-[0-9]+";
    const std::regex record("mismatch on CPU " + bad_ + ": run 0, test ([0-9]+) \\(test ([0-9]+) of the sequence\\), " +
                            name + "( at ([0-9]+) bits, " + lanes_at + ")?\n" + accumulator +
                            "  A        " + result_lanes_pattern(operand_bits) + "\n"
                            "  B        " + result_lanes_pattern(operand_bits) + "\n"
                            "  expected " + result_lanes_pattern(bits) + "\n"
                            "  got      " + result_lanes_pattern(bits) + "\n"
                            "  xor      " + result_lanes_pattern(bits) + "\n" +
                            lane_line_pattern(check) +
                            "  retest: reproduced on CPU " + bad_ + ", not on CPU " + good_ + ": a defect of CPU " + bad_ + "\n"
                            "  reproduced: [0-9]+ of [0-9]+ on CPU " + bad_ + ", 0 of [0-9]+ on CPU " + good_ +
                            ", retried under steady\n"
                            "  replay: ([^\n]*)\n");
    std::smatch found;
    ASSERT_TRUE(std::regex_search(run.out, found, record)) << run.out;
    const std::string replay = found[5], shown_at = found[3], first_width = found[4];
    const std::string option = check_info(check).classic ? "" : " --checks=" + name;
    const std::string width_option = first_width.empty() ? "" : " --width=" + first_width;
    EXPECT_EQ(first_width.empty(), tarvelo::check_extension(check, 64) != tarvelo::Extension::none) << run.out;
    EXPECT_EQ(replay, std::string(TARVELO_DEFECTIVE_BINARY) + " --cpus=" + bad_ + width_option + option + " --from=" +
                          std::string(found[2]) + " --no-wait 1");

    // The report: valid, every record of this check in its lane size.
    ASSERT_TRUE(tarvelo::testing::matches_report_schema(report_path));
    const json report = json::parse(file_text(report_path));
    ASSERT_FALSE(report["failures"].empty());
    for (const json& failure : report["failures"]) {
      EXPECT_EQ(failure["check"], name);
      EXPECT_EQ(failure["lane_bits"], bits);
      EXPECT_EQ(failure["expected"].size(), static_cast<size_t>(64 / bits));
      EXPECT_EQ(failure["a"].size(), static_cast<size_t>(64 / operand_bits));
      EXPECT_EQ(failure.contains("c"), tarvelo::is_accumulating(check));
      for (const json& lane : failure["lanes"]) {
        EXPECT_EQ(lane.get<int>() / (64 / bits), failure["quad"].get<int>()) << "a lane of the quad shown";
      }
    }
    EXPECT_EQ(report["failures"][0]["replay"], replay);

    // The metrics: the bad CPU's counter at each width as the report gives it.
    const std::map<std::string, std::string> samples = tarvelo::testing::samples_of(file_text(metrics_path));
    std::string failed_widths;
    for (const json& width : report["cpus"][1]["widths"]) {
      if (!width["errors"].contains(name)) continue;
      const std::string series = "tarvelo_mismatches{cpu=\"" + bad_ + "\",width=\"" + width["width"].dump() +
                                 "\",check=\"" + name + "\"}";
      ASSERT_EQ(samples.count(series), 1u) << series;
      EXPECT_EQ(samples.at(series), width["errors"][name].dump());
      EXPECT_NE(samples.at(series), "0") << "wrong at every width it runs";
      if (!failed_widths.empty()) failed_widths += ',';
      failed_widths += width["width"].dump();
    }

    // The summary of the node's report names the check, its widths and the CPU.
    ProgramRun summary = tarvelo::testing::run_program(TARVELO_BINARY, {"--summary=" + node.string()});
    EXPECT_EQ(summary.exit_code, 2) << summary.out << summary.err;
    EXPECT_EQ(summary.out.substr(0, summary.out.find('\n') + 1),
              "report: defective: " + name + " at " + failed_widths + "-bit on CPU " + bad_ + "\n");

    // The replay line runs that test again and finds the mismatch again, in the same lanes.
    std::vector<std::string> words = words_of(replay);
    ProgramRun again = run_defective(defect, std::vector<std::string>(words.begin() + 1, words.end()));
    EXPECT_EQ(again.exit_code, 2) << again.out << again.err;
    EXPECT_NE(again.out.find("mismatch on CPU " + bad_ + ": run 0, test 1 (test " + std::string(found[2]) +
                             " of the sequence), " + name + shown_at + "\n"),
              std::string::npos)
        << again.out;
  }
}

// A processor whose CPUID lacks an extension: every selected check that
// needs it at a width is reported missing there, in the text (one line per
// check and width, naming the extension), the report and the metrics, and
// is never executed; the others run as ever. An instruction with no form at
// a width (PMULDQ, PMULLD and VPMULLQ at 64 bits) is told so, whatever CPUID
// shows.
TEST_F(ChecksProgram, ACheckWhoseExtensionIsMissingIsReportedNotSupportedAtThatWidth) {
  struct Lacked {
    std::string extension;            // as lacks= takes it
    std::vector<std::string> names;   // the checks' extensions it takes away
    int width;                        // the width whose instructions all need it, or 0
  };
  const Lacked lacked_extensions[] = {
      {"ssse3", {"SSSE3"}, 0},
      {"avx2", {"AVX2"}, 256},
      {"sse41", {"SSE4.1"}, 0},
      {"avx512f", {"AVX-512F"}, 0},
      {"avx512dq", {"AVX-512DQ", "AVX-512DQ+VL"}, 0},
  };
  for (const Lacked& lacked_extension : lacked_extensions) {
    const std::string& lacked = lacked_extension.extension;
    const std::vector<std::string>& names = lacked_extension.names;
    SCOPED_TRACE(lacked);
    const std::string report_path = (dir_ / (lacked + ".json")).string();
    const std::string metrics_path = (dir_ / (lacked + ".prom")).string();
    ProgramRun run = run_defective("lacks=" + lacked,
                                   {"--cpus=" + good_, "--width=all", "--checks=all", "--report=" + report_path,
                                    "--metrics=" + metrics_path, "--no-wait", "3000", "3000"});
    ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
    ASSERT_TRUE(tarvelo::testing::matches_report_schema(report_path));
    const json report = json::parse(file_text(report_path));
    const std::map<std::string, std::string> samples = tarvelo::testing::samples_of(file_text(metrics_path));
    for (const json& width : report["widths"]) {
      const int bits = width["width"];
      for (CheckKind check : kAllChecks) {
        const std::string name = check_name(check);
        SCOPED_TRACE(name + " at " + std::to_string(bits));
        const tarvelo::Extension needed = tarvelo::check_extension(check, bits);
        const std::string extension = tarvelo::extension_name(needed);
        const bool no_form = needed == tarvelo::Extension::none;
        // (Or this processor lacks it itself.)
        const bool lacks = no_form || bits == lacked_extension.width ||
                           std::find(names.begin(), names.end(), extension) != names.end() || !runs_here(check, bits);
        if (!tarvelo::testing::width_runs(bits)) continue;  // the width itself is missing here
        EXPECT_EQ(width["checks"][name]["available"], !lacks);
        const std::string line =
            bits == 64 && (check_info(check).classic || no_form)
                ? std::string(check_info(check).not_supported)
                : name + " (" + std::to_string(bits) + "-bit, " + extension + ") not supported\n";
        EXPECT_EQ(tarvelo::testing::count_of(run.out, line), lacks ? 1 : 0) << run.out;
        EXPECT_EQ(samples.at("tarvelo_check_supported{width=\"" + std::to_string(bits) + "\",check=\"" + name + "\"}"),
                  lacks ? "0" : "1");
        EXPECT_EQ(samples.count("tarvelo_mismatches{cpu=\"" + good_ + "\",width=\"" + std::to_string(bits) +
                                "\",check=\"" + name + "\"}"),
                  lacks ? 0u : 1u)
            << "a missing check has no counter";
      }
    }
  }
}

// The sweep through the defective build's sweep kernels, for each check the
// sweep takes, at each width the processor runs: exactly the wrong lane is
// reported, in the check's own lane size, with a replay line that names the
// check where the classic run would leave it out.
TEST_F(ChecksProgram, TheSweepFindsTheWrongLaneOfEachCheckItTakes) {
  for (CheckKind check : kAllChecks) {
    if (!tarvelo::is_swept(check)) continue;  // refused alone (SweepProgram), never swept
    for (int width : tarvelo::kWidths) {
      if (!tarvelo::testing::width_runs(width)) continue;
      const std::string name = check_name(check);
      SCOPED_TRACE(name + " at " + std::to_string(width));
      const int lane = width / lane_bits(check) - 1;  // the last lane of the register
      const std::string at = std::to_string(width);
      const std::string report_path = (dir_ / (name + at + ".json")).string();
      ProgramRun run = run_defective("sweep=" + at + ":3:0x10:" + std::to_string(lane) + ",check=" + name,
                                     {"--exhaustive", "--width=" + at, "--checks=" + name, "--resume-from=" + at + ":3",
                                      "--rows=1", "--cpus=" + good_, "--report=" + report_path, "--no-wait"});
      ASSERT_EQ(run.exit_code, 2) << run.out << run.err;
      const int digits = lane_bits(check) / 4;  // B: the row's step in every word of the lane
      const std::regex record("mismatch on CPU " + good_ + ": " + name + " at " + at + " bits, row 3, lane " +
                              std::to_string(lane) + ": 0x[0-9A-F]{" + std::to_string(digits) + "} x 0x" +
                              (digits == 8 ? "00100010" : "0010") + " gives 0x[0-9A-F]+, expected 0x[0-9A-F]+, xor 0x0{" +
                              std::to_string(digits - 3) + "}100\n");
      EXPECT_TRUE(std::regex_search(run.out, record)) << run.out;
      EXPECT_EQ(tarvelo::testing::count_of(run.out, "mismatch on CPU"), 1) << run.out;
      ASSERT_TRUE(tarvelo::testing::matches_report_schema(report_path));
      const json failure = json::parse(file_text(report_path))["sweep"]["failures"].at(0);
      EXPECT_EQ(failure["lane"], lane);
      EXPECT_EQ(failure["lane_bits"], lane_bits(check));
      EXPECT_EQ(failure["xor"], std::string(digits - 3, '0') + "100");
      const std::string replay = failure["replay"].get<std::string>();
      if (check_info(check).classic) {
        EXPECT_EQ(replay.find("--checks"), std::string::npos) << replay;
      } else {
        EXPECT_NE(replay.find("--checks=" + name + " "), std::string::npos) << replay;
      }
    }
  }
}

// A build whose model of a check is broken tests nothing and says which
// model, on operands and results of the check's own lane size.
TEST(ChecksModels, EachBrokenModelIsNamedInItsLaneSize) {
  for (CheckKind check : kAllChecks) {
    const std::string name = check_name(check);
    SCOPED_TRACE(name);
    const std::string lane = "0x[0-9A-F]{" + std::to_string(lane_bits(check) / 4) + "}";
    ProgramRun run = run_defective("wrong-model,check=" + name, {"--no-wait", "1000"});
    EXPECT_EQ(run.exit_code, 3) << run.out << run.err;
    const std::string accumulator = tarvelo::is_accumulating(check) ? lane + " \\+ " : "";
    EXPECT_TRUE(std::regex_match(run.out, std::regex("tarvelo: the " + name + " model of this build is broken: " +
                                                     accumulator + lane + " x " + lane + " gives " + lane + ", expected " + lane +
                                                     "; the processor was not tested; if this build passes on another machine, this processor computes "
                                                     "wrongly\n")))
        << run.out;
  }
}

}  // namespace
