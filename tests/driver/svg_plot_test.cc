// The plot's text escaping (whatever a host name or a command line holds,
// the SVG stays well-formed XML) and its temperature curve, which this
// machine has no sensor to show end to end.
#include "driver/svg_plot.h"

#include <gtest/gtest.h>

#include <memory>
#include <regex>
#include <string>
#include <vector>

namespace {

TEST(XmlText, MarkupIsEscapedAndWhatXmlCannotHoldIsReplaced) {
  const std::string replacement = "\xEF\xBF\xBD";
  struct Case {
    std::string text, expected;
  };
  const Case cases[] = {
      {"node-7", "node-7"},
      {"a<b>&\"c'", "a&lt;b&gt;&amp;&quot;c&#39;"},
      // Valid UTF-8 of every length stays as it is.
      {"\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", "\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"},
      // Control characters, which XML 1.0 does not allow.
      {std::string("a\x01\tb\x7F", 5), "a" + replacement + replacement + "b" + replacement},
      // A stray continuation byte, a lead byte cut short, an overlong form,
      // a surrogate, beyond U+10FFFF, and U+FFFF: each byte replaced.
      {"x\x80y", "x" + replacement + "y"},
      {"\xE2\x82", replacement + replacement},
      {"\xC0\xAF", replacement + replacement},
      {"\xED\xA0\x80", replacement + replacement + replacement},
      {"\xF4\x90\x80\x80", replacement + replacement + replacement + replacement},
      {"\xEF\xBF\xBF", replacement + replacement + replacement},
  };
  for (const Case& test : cases) EXPECT_EQ(tarvelo::xml_text(test.text), test.expected) << test.text;
}

}  // namespace

namespace {

// A CPU's measurements at 0, 5 and 10 s, with temperatures when given.
std::unique_ptr<tarvelo::CpuOutcome> measured_cpu(int cpu, bool temperatures) {
  auto outcome = std::make_unique<tarvelo::CpuOutcome>();
  outcome->cpu = cpu;
  const double celsius[] = {41.0, 55.5, 62.0};
  for (int i = 0; i < 3; ++i) {
    tarvelo::ClockSample sample;
    sample.elapsed_ms = 5000 * i;
    sample.reading = {4'000'000, 2'000'000};  // 2000 MHz
    if (temperatures) sample.temperature_c = celsius[i];
    outcome->clock.record(sample.reading);
    outcome->clock.series.offer(sample);
  }
  outcome->clock.end = outcome->clock.last;
  outcome->clock.end_elapsed_ms = 10000;
  return outcome;
}

// The temperature is drawn where the system gave one, on its own axis, and
// a CPU without one says so instead.
TEST(SvgPlot, TheTemperatureIsDrawnWhereThereIsOne) {
  tarvelo::RunPlan plan;
  plan.mode = tarvelo::RunMode::random;
  std::vector<std::unique_ptr<tarvelo::CpuOutcome>> outcomes;
  outcomes.push_back(measured_cpu(0, true));
  outcomes.push_back(measured_cpu(1, false));
  tarvelo::RunReport report;
  report.plan = &plan;
  report.outcomes = &outcomes;
  const std::string svg = tarvelo::svg_plot_text(report);
  const size_t second_panel = svg.find("id=\"clock-cpu-1\"");
  ASSERT_NE(second_panel, std::string::npos) << svg;
  const std::string first = svg.substr(0, second_panel), second = svg.substr(second_panel);
  // The dashed curve of three points, in the first CPU's panel only.
  const std::regex curve("stroke-dasharray=\"4 2\" points=\"[0-9.]+,[0-9.]+ [0-9.]+,[0-9.]+ [0-9.]+,[0-9.]+\"");
  EXPECT_TRUE(std::regex_search(first, curve)) << first;
  EXPECT_FALSE(std::regex_search(second, curve)) << second;
  EXPECT_EQ(first.find("no temperature"), std::string::npos);
  EXPECT_NE(second.find("no temperature"), std::string::npos);
  EXPECT_NE(first.find("\xC2\xB0" "C</text>"), std::string::npos) << "the temperature's axis";
}

}  // namespace
