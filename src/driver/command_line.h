// The command line: up to three positional numbers, count, disp and runs.
#pragma once

#include <cstdint>
#include <cstdio>
#include <vector>

#include "driver/settings.h"

namespace tarvelo {

// One argument as a 32-bit number. The text "0" alone means 4,294,967,295.
// Otherwise: leading white space skipped, one optional sign, decimal digits
// modulo 2^32 up to the first non-digit, negated modulo 2^32 for "-"; no
// digits give 0. Any NUL-terminated text gives a defined value.
uint32_t parse_count_arg(const char* text);

// Sets count, disp and runs from the first three positional arguments where
// present (later ones are ignored). Returns false when count or disp comes
// out as 0: the usage screen is then due.
bool read_count_args(const std::vector<const char*>& args, Settings& settings);

// The seven lines of the usage screen.
void print_usage(FILE* out);

// Prints the usage screen and waits for a key (unless `wait` is false).
// The program then ends with exit code 1.
void show_usage(bool wait = true);

}  // namespace tarvelo
