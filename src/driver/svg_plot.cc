/*
 * Turns a finished or still running run into one SVG picture and writes it to the plot file the
 * plan names. svg_plot_text first fixes the layout from the number of CPUs and checks, then
 * appends header, clock panels and, in a sweep, operand planes to a single string, so what is
 * appended later is drawn on top. The CPU panels share axes computed once over all outcomes, which
 * lets them be compared by eye. Text content passes through xml_text, while attributes and glyphs
 * are built here as raw markup. The two write functions wrap this: one puts a picture without
 * outcomes in place at the start, the other writes the final one and can change the exit code.
 */
#include "driver/svg_plot.h"

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <iterator>
#include <optional>
#include <vector>

#include "driver/options.h"
#include "driver/sweep_plane.h"
#include "driver/test_loop.h"
#include "platform/platform.h"

namespace tarvelo {
namespace {

// The picture: a header, then one small panel per CPU in rows of
// kColumns, then (in a sweep) one panel per check with its plane.
constexpr int kColumns = 3;
// Pixel sizes of the layout. The canvas comes to 3 * 380 + 2 * 10 = 1160 pixels wide. Heights are
// fixed, so text added to a panel or to the header has to fit within them.
constexpr int kMargin = 10;
constexpr int kPanelWidth = 380;
constexpr int kCanvasWidth = kColumns * kPanelWidth + 2 * kMargin;
// The header's lowest legend row, drawn in a sweep, sits at y = 146, so 170 leaves it room.
constexpr int kHeaderHeight = 170;
// The area ends at 40 + 130 = 170 inside the panel and the caption below it stands at 200, which
// leaves 15 pixels before the next row.
constexpr int kClockPanelHeight = 215;
constexpr int kPlaneHeading = 30;
// The lines for the widths start 50 pixels below the plane and take 16 each; the height must hold
// one for every entry of kWidthCount.
constexpr int kPlanePanelHeight = 420;
// Inside a CPU's panel: the area of its curves.
constexpr int kAreaLeft = 62;
constexpr int kAreaTop = 40;
constexpr int kAreaWidth = 256;
constexpr int kAreaHeight = 130;
// Inside a check's panel: the plane, one pixel per cell.
constexpr int kPlaneLeft = 70;
constexpr int kPlaneTop = 40;

constexpr const char* kClockColour = "#1f5fbf";
constexpr const char* kTemperatureColour = "#b8860b";
constexpr const char* kFailureColour = "#d00000";
constexpr const char* kFaultColour = "#000000";
constexpr const char* kSweptColour = "#e2e2e2";
constexpr const char* kMutedColour = "#707070";

// The marks of each width in a plane: widths by width_index.
constexpr const char* kWidthColours[kWidthCount] = {"#d00000", "#c000c0", "#e07000", "#008000"};

// The attribute has the compiler check the arguments against the format, as it does for printf.
void append(std::string& out, const char* format, ...) __attribute__((format(printf, 2, 3)));
// Formats twice: the first pass only measures, the second writes into the string. No fixed buffer
// limits the length, which matters because whole path strings pass through here.
void append(std::string& out, const char* format, ...) {
  va_list args, again;
  va_start(args, format);
  // The measuring pass uses up args, so the second pass needs its own copy taken beforehand.
  va_copy(again, args);
  const int length = std::vsnprintf(nullptr, 0, format, args);
  va_end(args);
  if (length > 0) {
    const size_t at = out.size();
    // One byte more than the text, because vsnprintf also writes a terminating NUL; the second
    // resize drops it again. A length of 0 or an error leaves the string as it was.
    out.resize(at + static_cast<size_t>(length) + 1);
    std::vsnprintf(&out[at], static_cast<size_t>(length) + 1, format, again);
    out.resize(at + static_cast<size_t>(length));
  }
  va_end(again);
}

// `text` is escaped, but `extra` goes into the tag as it stands: it must be ready attributes with
// a leading space, such as ` font-size="10"`.
void text_at(std::string& out, double x, double y, const std::string& text, const char* extra = "") {
  append(out, "<text x=\"%.1f\" y=\"%.1f\"%s>", x, y, extra);
  out += xml_text(text);
  out += "</text>\n";
}

// A value range mapped onto pixels.
struct Axis {
  // high must differ from low, or at() divides by zero. from_px may be larger than to_px, which
  // turns the axis round: with low 1000, high 3000 and pixels 340 to 210, the value 2000 lands at
  // 340 + 0.5 * (210 - 340) = 275.
  double low = 0.0, high = 1.0;
  double from_px = 0.0, to_px = 1.0;
  double at(double value) const { return from_px + (value - low) / (high - low) * (to_px - from_px); }
};

// A round step that cuts `range` into about `parts`.
double tick_step(double range, int parts) {
  // Needs a range above 0 for the logarithm. A range of 60 in 4 parts gives raw 15 and power 10; 1
  // * 10 is too small, so the step is 20. The step is never below raw, which keeps the number of
  // steps at or under `parts`.
  const double raw = range / parts;
  const double power = std::pow(10.0, std::floor(std::log10(raw)));
  for (double multiple : {1.0, 2.0, 5.0}) {
    if (multiple * power >= raw) return multiple * power;
  }
  // Reached when raw lies above 5 * power: a range of 280 in 4 parts gives raw 70, and the step
  // becomes 100.
  return 10.0 * power;
}

// low and high with some room around, never an empty range.
void pad_range(double& low, double& high, double least_room) {
  // Eight percent of the range, but at least least_room: 1000 to 3000 becomes 840 to 3160, while a
  // single value 3000 with least_room 20 becomes 2980 to 3020, so an Axis built on it never
  // divides by zero.
  const double room = std::max(least_room, (high - low) * 0.08);
  low -= room;
  high += room;
}

std::string cpu_name(int cpu) { return cpu == kUnpinned ? std::string("any CPU") : "CPU " + std::to_string(cpu); }

// --- the CPUs' panels ----------------------------------------------------

struct ClockPoint {
  double ms;
  double mhz;
  std::optional<double> temperature_c;
};

// A worker's measurements in time order: the series, and the end when it
// came after the series' last sample.
std::vector<ClockPoint> clock_points(const CpuOutcome& outcome) {
  std::vector<ClockPoint> points;
  const MeasuredClock& clock = outcome.clock;
  // A worker without measurements gives no points, and its panel then shows no curve.
  if (!clock.measured) return points;
  for (size_t i = 0; i < clock.series.count; ++i) {
    const ClockSample& sample = clock.series.samples[i];
    points.push_back({static_cast<double>(sample.elapsed_ms), sample.reading.mhz(), sample.temperature_c});
  }
  const double end_ms = static_cast<double>(clock.end_elapsed_ms);
  // The end is added only when it lies later than the last sample, so time never runs backwards
  // along the curve. It carries no temperature, so the temperature curve can stop before the clock
  // curve does.
  if (points.empty() || end_ms > points.back().ms) points.push_back({end_ms, clock.end.mhz(), std::nullopt});
  return points;
}

// The axes every CPU's panel shares, so that the panels compare at a glance.
struct ClockAxes {
  // The defaults keep every axis non-empty when there is nothing to show; ms_high never falls
  // below 1.
  double ms_high = 1.0;
  bool any_clock = false;
  double mhz_low = 0.0, mhz_high = 1.0;
  bool any_temperature = false;
  double temperature_low = 0.0, temperature_high = 1.0;
};

ClockAxes clock_axes(const RunReport& report) {
  ClockAxes axes;
  // Starting values beyond any real reading, so the first one taken replaces both ends. They reach
  // the axes only after a reading was seen, as any_clock and any_temperature guard.
  double mhz_low = 1e300, mhz_high = -1e300, t_low = 1e300, t_high = -1e300;
  auto take_clock = [&](double ms, double mhz) {
    axes.ms_high = std::max(axes.ms_high, ms);
    // A reading without a clock still stretches the time axis, but must not pull the MHz scale
    // down to 0.
    if (mhz <= 0.0) return;
    axes.any_clock = true;
    mhz_low = std::min(mhz_low, mhz);
    mhz_high = std::max(mhz_high, mhz);
  };
  auto take_temperature = [&](const std::optional<double>& temperature) {
    if (!temperature) return;
    axes.any_temperature = true;
    t_low = std::min(t_low, *temperature);
    t_high = std::max(t_high, *temperature);
  };
  for (const auto& outcome : *report.outcomes) {
    for (const ClockPoint& point : clock_points(*outcome)) {
      take_clock(point.ms, point.mhz);
      take_temperature(point.temperature_c);
    }
    // Failures carry their own time, clock and temperature, which may lie outside the sampled
    // points. Taking them in here keeps their marks inside the area.
    for (size_t i = 0; i < outcome->failures.count; ++i) {
      const FailureConditions& conditions = outcome->failures.records[i].conditions;
      if (!conditions.known) continue;
      take_clock(static_cast<double>(conditions.elapsed_ms), conditions.measured_clock_mhz);
      take_temperature(conditions.temperature_c);
    }
  }
  if (axes.any_clock) {
    pad_range(mhz_low, mhz_high, 20.0);
    // The padding could push a low clock below zero, so it is cut off there. Temperatures may be
    // negative and are not cut.
    axes.mhz_low = std::max(0.0, mhz_low);
    axes.mhz_high = mhz_high;
  }
  if (axes.any_temperature) {
    pad_range(t_low, t_high, 2.0);
    axes.temperature_low = t_low;
    axes.temperature_high = t_high;
  }
  return axes;
}

// Draws the ticks and labels of one axis. `scale` converts the axis's unit into the label's: time
// is held in ms and labelled in seconds with 0.001, so an axis up to 60000 gets the labels 0, 20,
// 40 and 60. `at_px` is the x of a vertical axis or the y of a horizontal one; `left_side` matters
// only for a vertical one.
void ticks_along(std::string& out, const Axis& axis, bool vertical, double scale, double at_px, const char* unit_format,
                 bool left_side) {
  const double step = tick_step((axis.high - axis.low) * scale, 4);
  // Starts at the first multiple of the step inside the range: 840 to 3160 with step 1000 gives
  // 1000, 2000 and 3000. The small tolerance keeps the last tick when repeated addition has
  // drifted just past the upper end.
  for (double value = std::ceil(axis.low * scale / step) * step; value <= axis.high * scale + step * 1e-9;
       value += step) {
    const double px = axis.at(value / scale);
    char label[32];
    std::snprintf(label, sizeof label, unit_format, value);
    if (vertical) {
      const double tick = left_side ? at_px - 4 : at_px + 4;
      append(out, "<line x1=\"%.1f\" y1=\"%.1f\" x2=\"%.1f\" y2=\"%.1f\" stroke=\"#999\"/>\n", at_px, px, tick, px);
      text_at(out, left_side ? at_px - 6 : at_px + 6, px + 4, label,
              left_side ? " text-anchor=\"end\" font-size=\"10\"" : " font-size=\"10\"");
    } else {
      append(out, "<line x1=\"%.1f\" y1=\"%.1f\" x2=\"%.1f\" y2=\"%.1f\" stroke=\"#999\"/>\n", px, at_px, px,
             at_px + 4);
      text_at(out, px, at_px + 15, label, " text-anchor=\"middle\" font-size=\"10\"");
    }
  }
}

// `placed` is the number of kept records whose conditions are known. The log can count more
// failures than that, and the text then says that the marks are not the whole number.
std::string failure_summary(const CpuOutcome& outcome, size_t placed) {
  const FailureLog& log = outcome.failures;
  const uint64_t failures = log.added();
  std::string text;
  if (failures == 0) {
    text = "no failure";
  } else {
    text = std::to_string(failures) + (failures == 1 ? " failure" : " failures") + ", " + std::to_string(placed) +
           " marked";
    if (placed < failures) text += " (the records kept)";
  }
  if (outcome.fault != 0) {
    text += "; fault " + fault_name(outcome.fault) + " after " + std::to_string(outcome.tests_before_fault) + " tests";
  }
  return text;
}

// Draws one CPU in layers: titles, frame and scales first, then the curves, the fault line and
// last the failure crosses, so that a cross is not hidden under a curve.
void clock_panel(std::string& out, const CpuOutcome& outcome, const ClockAxes& axes, int left, int top) {
  const int area_left = left + kAreaLeft, area_top = top + kAreaTop;
  const Axis time{0.0, axes.ms_high, static_cast<double>(area_left), static_cast<double>(area_left + kAreaWidth)};
  // SVG's y grows downwards, so both vertical axes run from the area's bottom to its top and
  // larger values come out higher.
  const Axis clock{axes.mhz_low, axes.mhz_high, static_cast<double>(area_top + kAreaHeight),
                   static_cast<double>(area_top)};
  const Axis temperature{axes.temperature_low, axes.temperature_high, static_cast<double>(area_top + kAreaHeight),
                         static_cast<double>(area_top)};
  const std::vector<ClockPoint> points = clock_points(outcome);

  std::string title = cpu_name(outcome.cpu);
  if (outcome.clock.measured) {
    title += ": " + std::to_string(outcome.clock.low_mhz()) + "-" + std::to_string(outcome.clock.high_mhz()) +
             " MHz measured";
  } else {
    title += ": never ran";
  }
  text_at(out, left + 8, top + 16, title, " font-weight=\"bold\"");
  size_t placed = 0;
  for (size_t i = 0; i < outcome.failures.count; ++i) placed += outcome.failures.records[i].conditions.known ? 1 : 0;
  text_at(out, left + 8, top + 31, failure_summary(outcome, placed), " font-size=\"11\"");

  // The area, named with its scales for whoever reads the picture back.
  const std::string id = outcome.cpu == kUnpinned ? std::string("clock-any") : "clock-cpu-" + std::to_string(outcome.cpu);
  // The data attributes let a pixel be turned back into a value: the time of a point is (x - rect
  // x) / width * data-ms-high, and a clock is measured the same way from the rectangle's bottom
  // edge.
  append(out,
         "<rect id=\"%s\" x=\"%d\" y=\"%d\" width=\"%d\" height=\"%d\" fill=\"none\" stroke=\"#444\" "
         "data-ms-low=\"0\" data-ms-high=\"%.3f\" data-mhz-low=\"%.3f\" data-mhz-high=\"%.3f\"/>\n",
         id.c_str(), area_left, area_top, kAreaWidth, kAreaHeight, axes.ms_high, axes.mhz_low, axes.mhz_high);
  ticks_along(out, time, false, 0.001, area_top + kAreaHeight, "%g", true);
  text_at(out, area_left + kAreaWidth / 2.0, area_top + kAreaHeight + 30, "seconds since the worker started",
          " text-anchor=\"middle\" font-size=\"10\"");
  if (axes.any_clock) {
    ticks_along(out, clock, true, 1.0, area_left, "%g", true);
    append(out,
           "<text x=\"%d\" y=\"%d\" font-size=\"10\" text-anchor=\"middle\" fill=\"%s\" "
           "transform=\"rotate(-90 %d %d)\">measured MHz</text>\n",
           left + 14, area_top + kAreaHeight / 2, kClockColour, left + 14, area_top + kAreaHeight / 2);
  }
  // Whether this worker has a temperature of its own. The scale on the right depends on the whole
  // run instead, so a panel can show the shared scale together with the note that it has no
  // temperature.
  const bool temperatures = std::any_of(points.begin(), points.end(),
                                        [](const ClockPoint& point) { return point.temperature_c.has_value(); });
  if (axes.any_temperature) {
    ticks_along(out, temperature, true, 1.0, area_left + kAreaWidth, "%g", false);
    // The degree sign's literal ends before the C because a hex escape takes in every hex digit
    // that follows, and C is one.
    append(out,
           "<text x=\"%d\" y=\"%d\" font-size=\"10\" text-anchor=\"middle\" fill=\"%s\" "
           "transform=\"rotate(90 %d %d)\">\xC2\xB0" "C</text>\n",
           left + kPanelWidth - 14, area_top + kAreaHeight / 2, kTemperatureColour, left + kPanelWidth - 14,
           area_top + kAreaHeight / 2);
  }
  if (!temperatures) {
    text_at(out, area_left + kAreaWidth - 4, area_top + kAreaHeight - 6, "no temperature",
            (std::string(" text-anchor=\"end\" font-size=\"10\" fill=\"") + kMutedColour + "\"").c_str());
  }

  // The clock, then the temperature where there is one, then the marks on top.
  std::string line;
  // Dots go straight to the output while the line's coordinates are collected for one polyline
  // afterwards. A lone point is still visible through its dot, since a polyline of one point draws
  // no line. Points without a clock are left out and the line runs straight across the gap.
  for (const ClockPoint& point : points) {
    if (point.mhz <= 0.0) continue;
    append(line, "%s%.1f,%.1f", line.empty() ? "" : " ", time.at(point.ms), clock.at(point.mhz));
    append(out, "<circle cx=\"%.1f\" cy=\"%.1f\" r=\"2\" fill=\"%s\"/>\n", time.at(point.ms), clock.at(point.mhz),
           kClockColour);
  }
  if (!line.empty()) {
    append(out, "<polyline fill=\"none\" stroke=\"%s\" stroke-width=\"1.5\" points=\"", kClockColour);
    out += line + "\"/>\n";
  }
  if (temperatures) {
    std::string curve;
    for (const ClockPoint& point : points) {
      if (!point.temperature_c) continue;
      append(curve, "%s%.1f,%.1f", curve.empty() ? "" : " ", time.at(point.ms), temperature.at(*point.temperature_c));
    }
    append(out, "<polyline fill=\"none\" stroke=\"%s\" stroke-width=\"1.5\" stroke-dasharray=\"4 2\" points=\"",
           kTemperatureColour);
    out += curve + "\"/>\n";
  }
  if (outcome.fault != 0) {
    // The worker stopped at its fault; its last measurement came right after.
    const double x = time.at(static_cast<double>(outcome.clock.end_elapsed_ms));
    append(out,
           "<line x1=\"%.1f\" y1=\"%d\" x2=\"%.1f\" y2=\"%d\" stroke=\"%s\" stroke-width=\"2\" "
           "stroke-dasharray=\"5 3\"/>\n",
           x, area_top, x, area_top + kAreaHeight, kFaultColour);
    // The name stands to the right of the line in the left half and to the left of it in the right
    // half, so it grows towards the middle instead of out of the panel.
    const bool left_half = x < area_left + kAreaWidth / 2.0;
    text_at(out, left_half ? x + 4 : x - 4, area_top + 24, fault_name(outcome.fault),
            left_half ? " font-size=\"10\"" : " text-anchor=\"end\" font-size=\"10\"");
  }
  // Without a clock anywhere in the run there is no scale to give a cross its height.
  if (!axes.any_clock) return;
  for (size_t i = 0; i < outcome.failures.count; ++i) {
    const FailureConditions& conditions = outcome.failures.records[i].conditions;
    if (!conditions.known || conditions.measured_clock_mhz <= 0.0) continue;
    const double x = time.at(static_cast<double>(conditions.elapsed_ms)), y = clock.at(conditions.measured_clock_mhz);
    // A cross centred on (x, y): from (x - 4, y - 4) to (x + 4, y + 4), a move up to (x + 4, y -
    // 4), then a stroke to (x - 4, y + 4).
    append(out,
           "<path d=\"M%.1f %.1fl8 8m0 -8l-8 8\" stroke=\"%s\" stroke-width=\"2.5\" fill=\"none\"/>\n",
           x - 4, y - 4, kFailureColour);
  }
}

// --- the sweep's planes --------------------------------------------------

// The A cells that the sweep covered for `check` (any width, any CPU): in
// row r, word w held A = r + w * 65536 / words; a 32-bit lane is placed by
// its low word, the even words.
void swept_cells(const RunReport& report, CheckKind check, bool covered[kPlaneCells]) {
  std::fill(covered, covered + kPlaneCells, false);
  // 1 for 16-bit lanes and 2 for 32-bit ones, which visits the low words alone.
  const int word_step = lane_bits(check) / 16;
  for (const auto& outcome : *report.outcomes) {
    for (const WidthPlan& width : report.plan->widths) {
      if (!width.availability.has(check)) continue;
      const SweepCoverage& coverage = outcome->sweep[width_index(width.width)];
      // The test for zero rows also protects `rows - 1` below, which would wrap round in unsigned
      // arithmetic.
      if (!coverage.swept || coverage.rows_done == 0) continue;
      for (int word = 0; word < lanes_of(width.width); word += word_step) {
        const uint32_t first = sweep_a(width.width, coverage.first_row, word);
        const uint32_t rows = std::min<uint32_t>(coverage.rows_done, kSweepRows);
        // Looks at one row in every kPlaneCells and at the last row, not at all of them. The extra
        // round with the clamp to rows - 1 is needed when the start is not on a cell's edge: with
        // 256 values a cell, A from 200 over 100 rows gives 200 and 299, hence cells 0 and 1, and
        // without the clamped step cell 1 would be lost.
        for (uint32_t cell = 0; cell * kPlaneCells < rows + kPlaneCells; ++cell) {
          const uint32_t a = first + std::min(cell * kPlaneCells, rows - 1);
          // The mask wraps an A beyond 65535 back to the plane's left edge.
          covered[(a & 0xFFFF) >> kPlaneCellShift] = true;
        }
      }
    }
  }
}

// The marked cells of `check` at `width` on every CPU, as rows of runs, each
// cell drawn two pixels larger all round so that a single pair shows.
std::string plane_marks_path(const RunReport& report, int width, CheckKind check, int left, int top,
                             uint64_t& cells) {
  // The CPUs' marks are joined by OR before anything is drawn or counted, so a cell that several
  // CPUs marked counts once in `cells`.
  PlaneMarks merged;
  bool any = false;
  for (const auto& outcome : *report.outcomes) {
    const PlaneMarks* marks = outcome->planes ? outcome->planes->find(width, check) : nullptr;
    if (marks == nullptr) continue;
    any = true;
    for (size_t i = 0; i < std::size(merged.bits); ++i) merged.bits[i] |= marks->bits[i];
  }
  cells = 0;
  std::string path;
  // No CPU keeps marks for this width and check: the path is empty and `cells` is 0.
  if (!any) return path;
  for (int b_cell = 0; b_cell < kPlaneCells; ++b_cell) {
    // B = 0 is the bottom row of the plane, so the row number is turned round.
    const int y = top + kPlaneCells - 1 - b_cell;
    for (int a_cell = 0; a_cell < kPlaneCells;) {
      if (!merged.marked(a_cell, b_cell)) {
        ++a_cell;
        continue;
      }
      int end = a_cell;
      while (end < kPlaneCells && merged.marked(end, b_cell)) ++end;
      cells += static_cast<uint64_t>(end - a_cell);
      // One rectangle for the whole run of n marked cells: n + 4 wide and 5 high, starting 2
      // pixels left and above. A single cell becomes 5 by 5 pixels. Rectangles of neighbouring
      // rows overlap, but all are drawn in the same direction, so SVG's default nonzero fill rule
      // leaves no holes.
      append(path, "M%d %dh%dv5h%dz", left + a_cell - 2, y - 2, end - a_cell + 4, -(end - a_cell + 4));
      a_cell = end;
    }
  }
  return path;
}

std::string hex_word(int value) {
  char text[8];
  std::snprintf(text, sizeof text, "%04X", value);
  return text;
}

void plane_panel(std::string& out, const RunReport& report, CheckKind check, int left, int top) {
  const int plane_left = left + kPlaneLeft, plane_top = top + kPlaneTop;
  text_at(out, left + 8, top + 16, std::string(check_name(check)) + ": the operand plane, A against B",
          " font-weight=\"bold\"");
  text_at(out, left + 8, top + 31,
          lane_bits(check) == 32 ? "cells of 256 x 256 pairs; A is the 32-bit lane's low word"
                                 : "cells of 256 x 256 pairs",
          " font-size=\"11\"");
  bool covered[kPlaneCells];
  swept_cells(report, check, covered);
  // Neighbouring covered cells are joined into one rectangle. It spans the plane's full height,
  // since coverage is recorded by A alone.
  for (int a_cell = 0; a_cell < kPlaneCells;) {
    if (!covered[a_cell]) {
      ++a_cell;
      continue;
    }
    int end = a_cell;
    while (end < kPlaneCells && covered[end]) ++end;
    append(out, "<rect x=\"%d\" y=\"%d\" width=\"%d\" height=\"%d\" fill=\"%s\"/>\n", plane_left + a_cell,
           plane_top, end - a_cell, kPlaneCells, kSweptColour);
    a_cell = end;
  }
  // The frame lies one pixel outside the plane on each side, so its line does not cover the cells
  // at the edge.
  append(out,
         "<rect id=\"plane-%s\" x=\"%d\" y=\"%d\" width=\"%d\" height=\"%d\" fill=\"none\" stroke=\"#444\" "
         "data-cell-pairs=\"256\"/>\n",
         check_name(check), plane_left - 1, plane_top - 1, kPlaneCells + 2, kPlaneCells + 2);
  // Five ticks on both axes: 0000, 4000, 8000, C000 and the far end. The last value, 0x10000, is
  // one past the largest word, so it is placed at the plane's edge and labelled FFFF.
  for (int value = 0; value <= 0x10000; value += 0x4000) {
    const int px = std::min(value >> kPlaneCellShift, kPlaneCells);
    const std::string label = hex_word(std::min(value, 0xFFFF));
    append(out, "<line x1=\"%d\" y1=\"%d\" x2=\"%d\" y2=\"%d\" stroke=\"#999\"/>\n", plane_left + px,
           plane_top + kPlaneCells + 1, plane_left + px, plane_top + kPlaneCells + 5);
    text_at(out, plane_left + px, plane_top + kPlaneCells + 17, label, " text-anchor=\"middle\" font-size=\"10\"");
    append(out, "<line x1=\"%d\" y1=\"%d\" x2=\"%d\" y2=\"%d\" stroke=\"#999\"/>\n", plane_left - 2,
           plane_top + kPlaneCells - px, plane_left - 6, plane_top + kPlaneCells - px);
    text_at(out, plane_left - 8, plane_top + kPlaneCells - px + 4, label, " text-anchor=\"end\" font-size=\"10\"");
  }
  text_at(out, plane_left + kPlaneCells / 2.0, plane_top + kPlaneCells + 31, "A",
          " text-anchor=\"middle\" font-size=\"11\"");
  text_at(out, left + 16, plane_top + kPlaneCells / 2.0, "B", " text-anchor=\"middle\" font-size=\"11\"");

  int line_y = plane_top + kPlaneCells + 50;
  for (const WidthPlan& width : report.plan->widths) {
    if (!report.plan->runs(width) || !width.availability.has(check)) continue;
    uint64_t cells = 0;
    const std::string path = plane_marks_path(report, width.width, check, plane_left, plane_top, cells);
    const char* colour = kWidthColours[width_index(width.width)];
    // Widths are painted in the plan's order, so where marks overlap the later width's colour
    // shows.
    if (!path.empty()) append(out, "<path fill=\"%s\" d=\"%s\"/>\n", colour, path.c_str());
    uint64_t failures = 0;
    std::vector<int> failing_cpus;
    for (const auto& outcome : *report.outcomes) {
      // The number of failures comes from the CPUs' counters and not from the marks: many failing
      // pairs can share one cell, so it can be far larger than the number of cells named beside
      // it.
      const uint64_t of_cpu = outcome->widths[width_index(width.width)].counts.of(check);
      failures += of_cpu;
      // A worker bound to no CPU adds to the count but has no number to list.
      if (of_cpu != 0 && outcome->cpu != kUnpinned) failing_cpus.push_back(outcome->cpu);
    }
    std::string text = std::to_string(width.width) + " bits: ";
    if (failures == 0) {
      text += "no failure";
    } else {
      text += std::to_string(failures) + (failures == 1 ? " wrong lane result" : " wrong lane results") + ", " +
              std::to_string(cells) + (cells == 1 ? " cell" : " cells") + " marked";
      if (!failing_cpus.empty()) text += ", on CPUs " + format_cpu_list(failing_cpus);
    }
    append(out, "<rect x=\"%d\" y=\"%d\" width=\"10\" height=\"10\" fill=\"%s\"/>\n", left + 8, line_y - 9, colour);
    text_at(out, left + 24, line_y, text, " font-size=\"11\"");
    line_y += 16;
  }
}

// Checks with a plane in the run: those some CPU keeps marks for.
std::vector<CheckKind> plane_checks(const RunReport& report) {
  std::vector<CheckKind> checks;
  for (CheckKind check : kAllChecks) {
    // A single CPU with marks at one width is enough. A panel therefore also appears for a check
    // whose planes exist but hold no mark.
    bool any = false;
    for (const auto& outcome : *report.outcomes) {
      for (const WidthPlan& width : report.plan->widths) {
        any = any || (outcome->planes && outcome->planes->find(width.width, check) != nullptr);
      }
    }
    if (any) checks.push_back(check);
  }
  return checks;
}

// --- the header ----------------------------------------------------------

std::string status_line(const RunReport& report, bool in_progress) {
  // Comes before the status, whose default is `complete` and would make a run that has just begun
  // look finished.
  if (in_progress) return "in progress: the picture comes when the run ends";
  switch (report.status) {
    case RunStatus::failed_to_start:
      return "failed to start: " + report.failure_reason;
    case RunStatus::interrupted:
      // With stop_signal 0 the run ended early without a signal, and none is named. The verdict is
      // worded as covering just the part that was tested.
      return "interrupted" + (report.stop_signal != 0 ? " by " + signal_name(report.stop_signal) : std::string()) +
             ", on what it covered: " + verdict_text(report.defective);
    case RunStatus::complete:
      break;
  }
  return std::string("complete: ") + verdict_text(report.defective) + ", exit code " +
         std::to_string(report.exit_code);
}

// `glyph` is finished markup already drawn at the current x, so callers build it before this call
// moves x on. The advance estimates 6 pixels per byte of the label: the 20 characters of "measured
// clock (MHz)" move x from 10 to 160.
void legend_item(std::string& out, int& x, int y, const std::string& glyph, const std::string& label) {
  out += glyph;
  text_at(out, x + 22, y + 4, label, " font-size=\"11\"");
  x += 30 + static_cast<int>(label.size()) * 6;
}

void header(std::string& out, const RunReport& report, bool in_progress) {
  const RunIdentity& identity = report.identity;
  const bool sweep = report.plan->sweep();
  std::string title = std::string("tarvelo ") + kVersion + ": " +
                      (sweep ? "the exhaustive sweep" : "random tests") + " on " +
                      (identity.system.host_name.empty() ? std::string("an unnamed host") : identity.system.host_name);
  text_at(out, kMargin, 28, title, " font-size=\"18\" font-weight=\"bold\"");
  std::string when = "run " + identity.run_id + ", started " + identity.start_time;
  // Empty as long as the run has not ended, and then left out of the line.
  if (!identity.end_time.empty()) when += ", ended " + identity.end_time;
  text_at(out, kMargin, 48, when);
  std::string processor = identity.processor.brand.empty() ? identity.processor.vendor : identity.processor.brand;
  if (identity.processor.hypervisor) {
    processor += ", a virtual machine (" +
                 (identity.processor.hypervisor_vendor.empty() ? std::string("hypervisor unnamed")
                                                                : identity.processor.hypervisor_vendor) +
                 ")";
  }
  text_at(out, kMargin, 66, processor);
  text_at(out, kMargin, 84, status_line(report, in_progress));
  std::string command;
  for (const std::string& arg : report.plan->command_line) command += (command.empty() ? "" : " ") + arg;
  text_at(out, kMargin, 102, command, (std::string(" font-size=\"11\" fill=\"") + kMutedColour + "\"").c_str());

  int y = 126;
  int x = kMargin;
  std::string glyph;
  append(glyph, "<line x1=\"%d\" y1=\"%d\" x2=\"%d\" y2=\"%d\" stroke=\"%s\" stroke-width=\"1.5\"/>", x, y, x + 16, y,
         kClockColour);
  legend_item(out, x, y, glyph, "measured clock (MHz)");
  // append adds to what is there, so the glyph has to be emptied or the previous one would be
  // drawn again.
  glyph.clear();
  append(glyph,
         "<line x1=\"%d\" y1=\"%d\" x2=\"%d\" y2=\"%d\" stroke=\"%s\" stroke-width=\"1.5\" "
         "stroke-dasharray=\"4 2\"/>",
         x, y, x + 16, y, kTemperatureColour);
  legend_item(out, x, y, glyph, "temperature (\xC2\xB0" "C)");
  glyph.clear();
  append(glyph, "<path d=\"M%d %dl8 8m0 -8l-8 8\" stroke=\"%s\" stroke-width=\"2.5\" fill=\"none\"/>", x + 4, y - 4,
         kFailureColour);
  legend_item(out, x, y, glyph, "failure, at its time and clock");
  glyph.clear();
  append(glyph, "<line x1=\"%d\" y1=\"%d\" x2=\"%d\" y2=\"%d\" stroke=\"%s\" stroke-width=\"2\" stroke-dasharray=\"5 3\"/>",
         x + 8, y - 8, x + 8, y + 8, kFaultColour);
  legend_item(out, x, y, glyph, "processor fault");
  // The second legend row explains the planes, which a run of random tests does not have.
  if (!sweep) return;
  y += 20;
  x = kMargin;
  glyph.clear();
  append(glyph, "<rect x=\"%d\" y=\"%d\" width=\"16\" height=\"10\" fill=\"%s\" stroke=\"#999\"/>", x, y - 5,
         kSweptColour);
  legend_item(out, x, y, glyph, "A swept");
  for (const WidthPlan& width : report.plan->widths) {
    glyph.clear();
    append(glyph, "<rect x=\"%d\" y=\"%d\" width=\"16\" height=\"10\" fill=\"%s\"/>", x, y - 5,
           kWidthColours[width_index(width.width)]);
    legend_item(out, x, y, glyph, "failing pair, " + std::to_string(width.width) + " bits");
  }
}

// Whether the bytes from `at` start a UTF-8 sequence that XML takes: its
// length, or 0.
size_t utf8_length(const std::string& text, size_t at) {
  // Past the end this yields 0, which is no valid continuation byte, so a sequence cut off by the
  // end of the text is refused without a separate length check.
  const auto byte = [&](size_t i) { return i < text.size() ? static_cast<unsigned char>(text[i]) : 0u; };
  const unsigned lead = byte(at);
  // Control characters are refused, tab and line feed included, as is DEL; xml_text then shows a
  // replacement character for them.
  if (lead < 0x80) return lead >= 0x20 && lead != 0x7F ? 1 : 0;
  size_t length;
  unsigned low = 0x80, high = 0xBF;  // the second byte's range
  // C0 and C1 could only begin an overlong form of an ASCII character, so two-byte sequences start
  // at C2.
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    // After E0 a second byte below A0 would encode a value that fits in two bytes.
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;  // no surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    // The same for four bytes: F0 needs at least 90 to reach U+10000, and F4 at most 8F to stay
    // within U+10FFFF.
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  if (byte(at + 1) < low || byte(at + 1) > high) return 0;
  for (size_t i = 2; i < length; ++i) {
    if (byte(at + i) < 0x80 || byte(at + i) > 0xBF) return 0;
  }
  // U+FFFE and U+FFFF are no XML characters.
  if (lead == 0xEF && byte(at + 1) == 0xBF && byte(at + 2) >= 0xBE) return 0;
  return length;
}

}  // namespace

// Makes any byte string fit for XML text or a quoted attribute value. Host names and command lines
// need not be valid UTF-8, and a single bad byte would make the whole picture unreadable to an XML
// parser.
std::string xml_text(const std::string& text) {
  std::string out;
  for (size_t at = 0; at < text.size();) {
    const size_t length = utf8_length(text, at);
    if (length == 0) {
      // The bytes of U+FFFD. Just one byte is skipped, so reading picks up again at the next valid
      // character; a three-byte sequence that lost its last byte gives two replacement characters.
      out += "\xEF\xBF\xBD";
      ++at;
      continue;
    }
    // Looking at the first byte is enough: the five special characters are ASCII, and the lead
    // byte of a longer sequence is never equal to one of them.
    switch (text[at]) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out.append(text, at, length);
    }
    at += length;
  }
  return out;
}

std::string svg_plot_text(const RunReport& report, bool in_progress) {
  // Static, so that the pointer stored in the copy below stays valid for as long as it is used.
  static const std::vector<std::unique_ptr<CpuOutcome>> kNoOutcomes;
  // A copy, because the outcomes pointer may be swapped for the empty list and the caller's report
  // must not change. Plan and outcomes themselves are shared, not copied.
  RunReport shown = report;
  if (shown.outcomes == nullptr || in_progress) shown.outcomes = &kNoOutcomes;
  const size_t cpus = shown.outcomes->size();
  const std::vector<CheckKind> checks = shown.plan->sweep() ? plane_checks(shown) : std::vector<CheckKind>{};
  // Rounds up: 4 panels in 3 columns take 2 rows, and 0 panels take none.
  const auto rows_of = [](size_t panels) { return static_cast<int>((panels + kColumns - 1) / kColumns); };
  const int planes_top = kHeaderHeight + rows_of(cpus) * kClockPanelHeight;
  // With 4 CPUs and 2 checks the planes start at 170 + 2 * 215 = 600, and the height is 600 + 30 +
  // 420 + 10 = 1060.
  const int height =
      planes_top + (checks.empty() ? 0 : kPlaneHeading + rows_of(checks.size()) * kPlanePanelHeight) + kMargin;

  std::string out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  append(out,
         "<svg xmlns=\"http://www.w3.org/2000/svg\" version=\"1.1\" width=\"%d\" height=\"%d\" "
         "viewBox=\"0 0 %d %d\" font-family=\"sans-serif\" font-size=\"12\">\n",
         kCanvasWidth, height, kCanvasWidth, height);
  out += "<title>" + xml_text("tarvelo " + std::string(kVersion) + " run " + shown.identity.run_id) + "</title>\n";
  append(out, "<rect width=\"%d\" height=\"%d\" fill=\"#ffffff\"/>\n", kCanvasWidth, height);
  header(out, shown, in_progress);
  if (cpus == 0 && !in_progress) text_at(out, kMargin, kHeaderHeight + 20, "nothing was tested");
  const ClockAxes axes = clock_axes(shown);
  for (size_t i = 0; i < cpus; ++i) {
    // Panels fill the grid row by row: i = 4 is column 1 of row 1, at left 10 + 380 = 390 and top
    // 170 + 215 = 385.
    const int left = kMargin + static_cast<int>(i % kColumns) * kPanelWidth;
    const int top = kHeaderHeight + static_cast<int>(i / kColumns) * kClockPanelHeight;
    clock_panel(out, *(*shown.outcomes)[i], axes, left, top);
  }
  if (!checks.empty()) {
    text_at(out, kMargin, planes_top + 20,
            "The sweep's operand plane per check: every failing pair's cell marked, of all CPUs, in the colour of "
            "its width",
            " font-size=\"14\" font-weight=\"bold\"");
    for (size_t i = 0; i < checks.size(); ++i) {
      const int left = kMargin + static_cast<int>(i % kColumns) * kPanelWidth;
      const int top = planes_top + kPlaneHeading + static_cast<int>(i / kColumns) * kPlanePanelHeight;
      plane_panel(out, shown, checks[i], left, top);
    }
  }
  out += "</svg>\n";
  return out;
}

bool write_in_progress_plot(const RunReport& report, std::string& error) {
  const OutputFile& file = report.plan->plot;
  // Having nothing to write counts as success. A target that cannot be replaced is left alone
  // here, so that it receives just the final picture.
  if (!file.given() || !file.replaceable()) return true;
  return write_output_file(file, "plot", svg_plot_text(report, true), error);
}

// A lost plot turns exit code 0 into 1, while a code that already reports something else is kept.
// The change is made in `report` itself, so the exit code has to be read after this call.
bool write_plot_file(RunReport& report) {
  const OutputFile& file = report.plan->plot;
  if (!file.given()) return true;
  std::string error;
  if (write_output_file(file, "plot", svg_plot_text(report), error)) return true;
  std::fprintf(stderr, "%s\n", error.c_str());
  if (report.exit_code == 0) report.exit_code = 1;
  return false;
}

}  // namespace tarvelo
