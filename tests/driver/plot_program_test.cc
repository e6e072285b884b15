// End-to-end runs with --plot: the SVG is well-formed, a real renderer
// (rsvg-convert, Debian's librsvg2-bin) draws it, and the image shows each
// failure where the report says it happened: at its time and measured clock
// in its CPU's panel, and in a sweep at its pair's cell of the check's plane,
// also for the failing pairs beyond the records a CPU keeps. The defective
// test binary plays processors that compute wrongly (see defective_tool.cc).
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <string>
#include <vector>

#include "file_text.h"
#include "process_runner.h"
#include "report_schema.h"
#include "temporary_directory.h"

namespace {

using tarvelo::testing::matches_report_schema;
using tarvelo::testing::my_cpus;
using tarvelo::testing::ProgramRun;
using tarvelo::testing::shell_word;
using tarvelo::testing::TemporaryDirectory;
using tarvelo::testing::width_runs;

ProgramRun run_defective(const std::string& defect, const std::vector<std::string>& args) {
  return tarvelo::testing::run_program(
      TARVELO_DEFECTIVE_BINARY, args, [&] { setenv("TARVELO_TEST_DEFECT", defect.c_str(), 1); }, 120);
}

std::string file_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool have_program(const char* name) {
  return std::system(("command -v " + std::string(name) + " >/dev/null 2>&1").c_str()) == 0;
}

// An image as rsvg-convert renders the SVG, decoded through pngtopnm.
struct Image {
  int width = 0, height = 0;
  std::vector<unsigned char> rgb;

  struct Pixel {
    int r, g, b;
  };
  Pixel at(int x, int y) const {
    const size_t i = (static_cast<size_t>(y) * static_cast<size_t>(width) + static_cast<size_t>(x)) * 3;
    return {rgb[i], rgb[i + 1], rgb[i + 2]};
  }
  // Whether a pixel within `reach` of (x, y) satisfies `wanted`.
  bool near(double x, double y, int reach, const std::function<bool(Pixel)>& wanted) const {
    for (int dy = -reach; dy <= reach; ++dy) {
      for (int dx = -reach; dx <= reach; ++dx) {
        const int px = static_cast<int>(std::lround(x)) + dx, py = static_cast<int>(std::lround(y)) + dy;
        if (px >= 0 && py >= 0 && px < width && py < height && wanted(at(px, py))) return true;
      }
    }
    return false;
  }
  // The pixels of the rectangle that satisfy `wanted`.
  int count(int x0, int y0, int x1, int y1, const std::function<bool(Pixel)>& wanted) const {
    int found = 0;
    for (int y = std::max(y0, 0); y < std::min(y1, height); ++y) {
      for (int x = std::max(x0, 0); x < std::min(x1, width); ++x) found += wanted(at(x, y)) ? 1 : 0;
    }
    return found;
  }
};

bool is_failure_red(Image::Pixel pixel) { return pixel.r > 160 && pixel.g < 90 && pixel.b < 90; }
bool is_128_bit_magenta(Image::Pixel pixel) { return pixel.r > 150 && pixel.b > 150 && pixel.g < 90; }

// Renders `svg` to an image. False with the reason when a step fails.
bool render(const std::filesystem::path& svg, Image& image, std::string& reason) {
  const std::string png = svg.string() + ".png", ppm = svg.string() + ".ppm";
  const std::string command =
      "rsvg-convert " + shell_word(svg.string()) + " -o " + shell_word(png) + " && pngtopnm " + shell_word(png) +
      " > " + shell_word(ppm);
  if (std::system(command.c_str()) != 0) {
    reason = "failed: " + command;
    return false;
  }
  const std::string data = file_text(ppm);
  // P6, width, height, 255, one white-space byte, then the pixels.
  std::smatch header;
  if (!std::regex_search(data.begin(), data.begin() + std::min<size_t>(data.size(), 64), header,
                         std::regex("^P6\\s+(\\d+)\\s+(\\d+)\\s+255\\s"))) {
    reason = "not a PPM of 8-bit channels";
    return false;
  }
  image.width = std::stoi(header[1]);
  image.height = std::stoi(header[2]);
  const size_t offset = static_cast<size_t>(header.length(0));
  const size_t bytes = static_cast<size_t>(image.width) * static_cast<size_t>(image.height) * 3;
  if (data.size() < offset + bytes) {
    reason = "the PPM is cut short";
    return false;
  }
  image.rgb.assign(data.begin() + static_cast<std::ptrdiff_t>(offset),
                   data.begin() + static_cast<std::ptrdiff_t>(offset + bytes));
  return true;
}

// Well-formed XML with an <svg> root: xmllint where installed (Debian's
// libxml2-utils), and the renderer's own strict parse in any case.
::testing::AssertionResult well_formed_svg(const std::filesystem::path& svg) {
  const std::string text = file_text(svg);
  if (text.find("<svg xmlns=\"http://www.w3.org/2000/svg\"") == std::string::npos) {
    return ::testing::AssertionFailure() << "no SVG root element";
  }
  if (have_program("xmllint") && std::system(("xmllint --noout " + shell_word(svg.string())).c_str()) != 0) {
    return ::testing::AssertionFailure() << "xmllint refuses it";
  }
  return ::testing::AssertionSuccess();
}

// An element's rectangle and data attributes, found by its id.
struct Area {
  double x = 0, y = 0, width = 0, height = 0;
  std::string tag;
  double data(const std::string& name) const {
    std::smatch value;
    if (!std::regex_search(tag, value, std::regex(name + "=\"([-0-9.e]+)\""))) return NAN;
    return std::stod(value[1]);
  }
};

bool find_area(const std::string& svg, const std::string& id, Area& area) {
  std::smatch tag;
  if (!std::regex_search(svg, tag, std::regex("<rect id=\"" + id + "\"[^>]*>"))) return false;
  area.tag = tag[0];
  area.x = area.data("x");
  area.y = area.data("y");
  area.width = area.data("width");
  area.height = area.data("height");
  return true;
}

#define SKIP_WITHOUT_RENDERER()                                                                        \
  if (!have_program("rsvg-convert") || !have_program("pngtopnm"))                                      \
  GTEST_SKIP() << "rsvg-convert (Debian package librsvg2-bin) or pngtopnm (netpbm) is missing; "      \
                  "sh scripts/install-deps.sh installs them"

TEST(Plot, EachFailureIsMarkedAtItsTimeAndClockInItsCpusPanel) {
  SKIP_WITHOUT_RENDERER();
  const std::vector<int> cpus = my_cpus();
  if (cpus.size() < 2) GTEST_SKIP() << "needs two CPUs";
  TemporaryDirectory directory("plot");
  const auto plot = directory.path() / "run.svg", report = directory.path() / "run.json";
  const int defective = cpus[1], healthy = cpus[0];
  // About one test in 1024 fails, on that CPU only.
  ProgramRun run = run_defective("cpu=" + std::to_string(defective),
                                 {"--cpus=" + std::to_string(healthy) + "," + std::to_string(defective),
                                  "--plot=" + plot.string(), "--report=" + report.string(), "--no-wait", "10000"});
  ASSERT_EQ(run.exit_code, 2) << run.out << run.err;
  ASSERT_TRUE(matches_report_schema(report.string()));
  ASSERT_TRUE(well_formed_svg(plot));
  const std::string svg = file_text(plot);
  const nlohmann::json json = nlohmann::json::parse(file_text(report));
  EXPECT_NE(svg.find(json["run_id"].get<std::string>()), std::string::npos) << "the run's identity in the title";

  Image image;
  std::string reason;
  ASSERT_TRUE(render(plot, image, reason)) << reason;
  Area sick, clean;
  ASSERT_TRUE(find_area(svg, "clock-cpu-" + std::to_string(defective), sick)) << svg;
  ASSERT_TRUE(find_area(svg, "clock-cpu-" + std::to_string(healthy), clean)) << svg;
  const double ms_high = sick.data("data-ms-high"), mhz_low = sick.data("data-mhz-low"),
               mhz_high = sick.data("data-mhz-high");
  ASSERT_GT(json["failures"].size(), 0u);
  for (const auto& failure : json["failures"]) {
    ASSERT_EQ(failure["cpu"], defective);
    const double ms = failure["conditions"]["elapsed_ms"].get<double>();
    const double mhz = failure["conditions"]["measured_clock_mhz"].get<double>();
    const double x = sick.x + ms / ms_high * sick.width;
    const double y = sick.y + sick.height - (mhz - mhz_low) / (mhz_high - mhz_low) * sick.height;
    EXPECT_TRUE(image.near(x, y, 2, is_failure_red)) << "no mark at " << ms << " ms, " << mhz << " MHz";
  }
  EXPECT_EQ(image.count(static_cast<int>(clean.x), static_cast<int>(clean.y), static_cast<int>(clean.x + clean.width),
                        static_cast<int>(clean.y + clean.height), is_failure_red),
            0)
      << "a mark in the panel of the CPU that computed right";
  EXPECT_NE(svg.find("no temperature"), std::string::npos) << "this machine has no sensor";
}

TEST(Plot, TheSweepMarksTheFailingPairsCellInItsChecksPlane) {
  SKIP_WITHOUT_RENDERER();
  if (!width_runs(128)) GTEST_SKIP() << "needs SSE2";
  TemporaryDirectory directory("plot");
  const auto plot = directory.path() / "sweep.svg";
  // Row 5, lane 7 at 128 bits holds A = 5 + 7 * 8192 = 0xE005; the defect is
  // in one step of it, or in every step.
  struct Case {
    const char* step;
    std::vector<int> b_cells;  // where the plane must show a mark
    const char* count;         // as the plane's caption says it
  };
  const Case cases[] = {
      {"0x8000", {0x80}, "128 bits: 1 wrong lane result, 1 cell marked"},
      // 65536 failing pairs, of which the CPU keeps 100 records (steps 0 to
      // 99, all in cell 0): the rest are marked all the same.
      {"any", {0x00, 0x40, 0x80, 0xC0, 0xFF}, "128 bits: 65536 wrong lane results, 256 cells marked"},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.step);
    ProgramRun run = run_defective(std::string("sweep=128:5:") + test.step + ":7",
                                   {"--exhaustive", "--width=128", "--rows=8", "--plot=" + plot.string(),
                                    "--no-wait", "--quiet"});
    ASSERT_EQ(run.exit_code, 2) << run.out << run.err;
    ASSERT_TRUE(well_formed_svg(plot));
    const std::string svg = file_text(plot);
    EXPECT_NE(svg.find(test.count), std::string::npos) << svg;
    Image image;
    std::string reason;
    ASSERT_TRUE(render(plot, image, reason)) << reason;
    Area plane, clean;
    ASSERT_TRUE(find_area(svg, "plane-pmulhw", plane)) << svg;
    ASSERT_TRUE(find_area(svg, "plane-pmullw", clean)) << svg;
    const int a_cell = 0xE0;
    for (int b_cell : test.b_cells) {
      // Inside the frame, one pixel per cell, B upwards.
      const double x = plane.x + 1 + a_cell, y = plane.y + 1 + 255 - b_cell;
      EXPECT_TRUE(image.near(x, y, 0, is_128_bit_magenta)) << "no mark at cell " << a_cell << ", " << b_cell;
    }
    // Nothing else in the plane: the marks stay within their column.
    const int marked = image.count(static_cast<int>(plane.x), static_cast<int>(plane.y),
                                   static_cast<int>(plane.x + plane.width), static_cast<int>(plane.y + plane.height),
                                   is_128_bit_magenta);
    const int column = image.count(static_cast<int>(plane.x) + 1 + a_cell - 2, static_cast<int>(plane.y),
                                   static_cast<int>(plane.x) + 1 + a_cell + 3,
                                   static_cast<int>(plane.y + plane.height), is_128_bit_magenta);
    EXPECT_GT(marked, 0);
    EXPECT_EQ(marked, column) << "marks outside the failing pair's column";
    EXPECT_EQ(image.count(static_cast<int>(clean.x), static_cast<int>(clean.y),
                          static_cast<int>(clean.x + clean.width), static_cast<int>(clean.y + clean.height),
                          is_128_bit_magenta),
              0)
        << "a mark in the plane of a check that computed right";
  }
}

TEST(Plot, AProcessorFaultIsDrawnAndOutsideTextIsEscaped) {
  SKIP_WITHOUT_RENDERER();
  const std::vector<int> cpus = my_cpus();
  TemporaryDirectory directory("plot");
  // A file name and a count argument with markup and a byte that is no UTF-8:
  // both are on the command line the plot shows.
  const auto plot = directory.path() / "a<&'\">.svg";
  ProgramRun run = run_defective("fault=" + std::to_string(cpus[0]),
                                 {"--cpus=" + std::to_string(cpus[0]), "--plot=" + plot.string(), "--no-wait",
                                  "20000<&\xff"});
  ASSERT_EQ(run.exit_code, 2) << run.out << run.err;
  ASSERT_TRUE(well_formed_svg(plot));
  const std::string svg = file_text(plot);
  EXPECT_NE(svg.find("20000&lt;&amp;\xEF\xBF\xBD"), std::string::npos) << svg;
  EXPECT_NE(svg.find("fault SIGILL"), std::string::npos) << svg;
  Image image;
  std::string reason;
  ASSERT_TRUE(render(plot, image, reason)) << reason;
  // The fault's dashed line, drawn where the worker stopped, inside its panel.
  Area panel;
  ASSERT_TRUE(find_area(svg, "clock-cpu-" + std::to_string(cpus[0]), panel)) << svg;
  // The first black line after the panel's frame (the legend's comes before).
  const std::string after_panel = svg.substr(svg.find(panel.tag));
  std::smatch line;
  ASSERT_TRUE(std::regex_search(after_panel, line, std::regex("<line x1=\"([0-9.]+)\"[^>]*stroke=\"#000000\"")));
  const double x = std::stod(line[1]);
  EXPECT_GE(x, panel.x);
  EXPECT_LE(x, panel.x + panel.width);
  const auto dark = [](Image::Pixel pixel) { return pixel.r < 60 && pixel.g < 60 && pixel.b < 60; };
  EXPECT_GT(image.count(static_cast<int>(x) - 1, static_cast<int>(panel.y), static_cast<int>(x) + 2,
                        static_cast<int>(panel.y + panel.height), dark),
            static_cast<int>(panel.height) / 3)
      << "no dashed line at x " << x;
}

// A run killed where it cannot write anything leaves its own title in the
// plot file, never an earlier run's picture.
TEST(Plot, AKilledRunLeavesItsInProgressTitleNotAnEarlierPicture) {
  TemporaryDirectory directory("plot");
  const auto plot = directory.path() / "run.svg", report = directory.path() / "run.json";
  std::ofstream(plot) << "an earlier run's picture";
  const std::vector<int> cpus = my_cpus();
  ProgramRun run = tarvelo::testing::run_program_signalled(
      TARVELO_BINARY,
      {"--cpus=" + std::to_string(cpus[0]), "--duration=60", "--plot=" + plot.string(), "--report=" + report.string(),
       "--no-wait"},
      tarvelo::testing::SignalAt{SIGKILL, 200, true});
  ASSERT_EQ(run.term_signal, SIGKILL) << run.out << run.err;
  ASSERT_TRUE(well_formed_svg(plot));
  const std::string svg = file_text(plot);
  const nlohmann::json json = nlohmann::json::parse(file_text(report));
  ASSERT_EQ(json["status"], "in_progress");
  EXPECT_NE(svg.find("in progress"), std::string::npos) << svg;
  EXPECT_NE(svg.find(json["run_id"].get<std::string>()), std::string::npos) << svg;
}

TEST(Plot, APathThatCannotTakeThePlotIsAnErrorBeforeAnyTest) {
  TemporaryDirectory directory("plot");
  const auto report = directory.path() / "run.json";
  const std::string plot = (directory.path() / "missing" / "run.svg").string();
  ProgramRun run = tarvelo::testing::run_program(
      TARVELO_BINARY, {"--plot=" + plot, "--report=" + report.string(), "--no-wait", "100"}, {}, 60);
  EXPECT_EQ(run.exit_code, 1) << run.out << run.err;
  EXPECT_EQ(run.err, "tarvelo: cannot write the plot to '" + plot + "': No such file or directory\n");
  EXPECT_EQ(run.out.find("err:"), std::string::npos) << "nothing was tested: " << run.out;
  const nlohmann::json json = nlohmann::json::parse(file_text(report));
  EXPECT_EQ(json["status"], "failed_to_start");
  EXPECT_TRUE(matches_report_schema(report.string()));
}

}  // namespace
