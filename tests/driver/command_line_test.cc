#include "driver/command_line.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "file_text.h"

namespace tarvelo {
namespace {

// 10^exponent modulo 2^32, computed by repeated multiplication.
uint32_t power_of_ten_mod_2_32(int exponent) {
  uint64_t value = 1;
  for (int i = 0; i < exponent; ++i) value = (value * 10) % 4294967296u;
  return static_cast<uint32_t>(value);
}

TEST(ParseCountArg, Table) {
  std::string one_and_9999_zeros = "1";
  one_and_9999_zeros.append(9999, '0');
  std::string far_indented(100000, ' ');
  far_indented.append("42");
  struct Case {
    std::string text;
    uint32_t expected;
  };
  const std::vector<Case> cases = {
      // Only the single character zero means the largest count.
      {"0", 4294967295u}, {"00", 0}, {"-0", 0}, {"+0", 0}, {" 0", 0}, {"0 ", 0}, {"0x10", 0},
      {"1", 1}, {"7", 7}, {"010", 10}, {"10000000", 10000000},
      // Leading white space of every kind; nothing else counts as white space.
      {" 7", 7}, {"\t7", 7}, {"\n7", 7}, {"\v7", 7}, {"\f7", 7}, {"\r7", 7}, {" \t\n\v\f\r7", 7},
      {"\xA0" "7", 0}, {"_7", 0},
      // One optional sign.
      {"+7", 7}, {"-1", 4294967295u}, {"-4294967295", 1}, {"-7", 4294967289u}, {"++7", 0},
      {"+-7", 0}, {"-+7", 0}, {"- 7", 0}, {" -7", 4294967289u},
      // Wrap-around modulo 2^32.
      {"4294967295", 4294967295u}, {"4294967296", 0}, {"4294967297", 1}, {"8589934597", 5},
      {"99999999999999999999", 1661992959u},  // 99999999999999999999 - 23283064365 * 2^32
      // Text after the digits is ignored; no digits give 0.
      {"12abc", 12}, {"7 8", 7}, {"3.9", 3}, {"abc", 0}, {"", 0}, {" ", 0}, {"-", 0}, {"+", 0},
      // Arguments that look like options but are none read by the same rule.
      {"--", 0}, {"--5", 0}, {"-5x", 4294967291u},
      // A very long number: 1 followed by 9999 zeros.
      {one_and_9999_zeros, power_of_ten_mod_2_32(9999)},
      {far_indented, 42},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parse_count_arg(c.text.c_str()), c.expected) << '"' << c.text.substr(0, 40) << '"';
  }
}

TEST(ReadCountArgs, Table) {
  struct Case {
    std::vector<const char*> args;
    bool valid;
    Settings expected;
  };
  const Case cases[] = {
      {{}, true, {10000000, 10000, 1}},
      {{"25"}, true, {25, 10000, 1}},
      {{"25", "10"}, true, {25, 10, 1}},
      {{"5", "0"}, true, {5, 4294967295u, 1}},
      {{"0", "0"}, true, {4294967295u, 4294967295u, 1}},
      {{"100", "10", "0"}, true, {100, 10, 4294967295u}},
      {{"100", "10", "x"}, true, {100, 10, 0}},  // no run at all, but no usage screen
      {{"7", "3", "2", "anything", "at all"}, true, {7, 3, 2}},
      {{"5", "x"}, false, {5, 0, 1}},
      {{"5", "00"}, false, {5, 0, 1}},
      {{"abc"}, false, {0, 10000, 1}},
      {{""}, false, {0, 10000, 1}},
      {{"4294967296", "10"}, false, {0, 10, 1}},
      {{"-0"}, false, {0, 10000, 1}},
  };
  for (const Case& c : cases) {
    Settings settings;
    EXPECT_EQ(read_count_args(c.args, settings), c.valid)
        << c.args.size() << " arguments";
    EXPECT_EQ(settings.count, c.expected.count);
    EXPECT_EQ(settings.disp, c.expected.disp);
    EXPECT_EQ(settings.runs, c.expected.runs);
  }
}

TEST(Usage, Text) {
  FILE* file = testing::temporary_file();
  print_usage(file);
  std::rewind(file);
  char buffer[1024] = {};
  size_t n = std::fread(buffer, 1, sizeof buffer - 1, file);
  std::fclose(file);
  EXPECT_EQ(std::string(buffer, n),
            "tarvelo V1.0 Vantor Halvorsk\n"
            "tarvelo checks MMX multiplication with random numbers\n"
            "tarvelo [count] [disp]\n"
            "with no parameter: 10 Mio Tests, display status every 10 000 \n"
            " or parameter 1: in [1.. 4294967295], 0=4294967296 tests\n"
            " or parameter 2: display error status every [disp] tests\n"
            " ... press any key\n");
}

}  // namespace
}  // namespace tarvelo
