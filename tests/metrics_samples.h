// The samples of a Prometheus text: "name{labels}" -> value, as written.
#pragma once

#include <map>
#include <sstream>
#include <string>

namespace tarvelo::testing {

inline std::map<std::string, std::string> samples_of(const std::string& text) {
  std::map<std::string, std::string> samples;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    if (line.empty() || line[0] == '#') continue;
    size_t space = line.rfind(' ');
    samples[line.substr(0, space)] = line.substr(space + 1);
  }
  return samples;
}

}  // namespace tarvelo::testing
