// What a test wrote to a temporary file, read back whole.
#pragma once

#include <cstdio>
#include <string>

namespace tarvelo::testing {

inline std::string read_all(FILE* file) {
  std::string text;
  std::rewind(file);
  char chunk[4096];
  size_t n;
  while ((n = std::fread(chunk, 1, sizeof chunk, file)) > 0) text.append(chunk, n);
  return text;
}

}  // namespace tarvelo::testing
