// The plot's text escaping: whatever a host name or a command line holds,
// the SVG stays well-formed XML.
#include "driver/svg_plot.h"

#include <gtest/gtest.h>

#include <string>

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
