/*
 * Parses the positional numbers by hand in unsigned arithmetic, so overflow is defined and the
 * locale plays no part, and prints the usage text for the caller to show when a setting comes out
 * as zero.
 */
#include "driver/command_line.h"

#include <cstring>

#include "platform/platform.h"

namespace tarvelo {
namespace {

bool is_blank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

uint32_t parse_count_arg(const char* text) {
  // Only the exact text "0" matches; "00" or "+0" parse to 0, which read_count_args rejects for
  // count and disp.
  if (std::strcmp(text, "0") == 0) return 4294967295u;
  while (is_blank(*text)) ++text;
  bool negative = *text == '-';
  if (*text == '-' || *text == '+') ++text;
  uint32_t value = 0;  // unsigned: wraps modulo 2^32
  for (; is_digit(*text); ++text) value = value * 10u + static_cast<uint32_t>(*text - '0');
  // "-1" gives 4294967295, and "4294967297" wraps to 1.
  return negative ? 0u - value : value;
}

bool read_count_args(const std::vector<const char*>& args, Settings& settings) {
  uint32_t* targets[] = {&settings.count, &settings.disp, &settings.runs};
  for (size_t i = 0; i < args.size() && i < 3; ++i) *targets[i] = parse_count_arg(args[i]);
  // An absent argument leaves its setting as it was, so this also tests values set beforehand;
  // runs may be 0.
  return settings.count != 0 && settings.disp != 0;
}

void print_usage(FILE* out) {
  std::fputs("tarvelo V1.0 Vantor Halvorsk\n", out);
  std::fputs("tarvelo checks MMX multiplication with random numbers\n", out);
  std::fputs("tarvelo [count] [disp]\n", out);
  std::fputs("with no parameter: 10 Mio Tests, display status every 10 000 \n", out);
  std::fputs(" or parameter 1: in [1.. 4294967295], 0=4294967296 tests\n", out);
  std::fputs(" or parameter 2: display error status every [disp] tests\n", out);
  std::fputs(" ... press any key\n", out);
}

void show_usage(bool wait) {
  print_usage(stdout);
  std::fflush(stdout);
  if (wait) wait_key();
}

}  // namespace tarvelo
