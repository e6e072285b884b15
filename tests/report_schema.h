// Every JSON report a test writes is checked against docs/report.schema.json
// by tests/validate_report.py. The build names the interpreter and the two
// files (TARVELO_PYTHON3, TARVELO_REPORT_VALIDATOR, TARVELO_REPORT_SCHEMA).
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace tarvelo::testing {

// `text` as one word for the POSIX shell.
inline std::string shell_word(const std::string& text) {
  std::string word = "'";
  for (char c : text) word += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return word + "'";
}

// Whether the report at `path` is what the schema describes; if not, the
// failure carries the validator's lines ("FILE: at /json/pointer: message").
// The Windows build has no validator (its tests cannot start the host's
// python) and checks nothing here: the Linux builds check the reports of the
// same writer.
inline ::testing::AssertionResult matches_report_schema(const std::string& path) {
  const std::string python = TARVELO_PYTHON3;
  if (python.empty()) return ::testing::AssertionSuccess();
  const std::string messages_path = path + ".schema-check";
  const std::string command = shell_word(python) + " " + shell_word(TARVELO_REPORT_VALIDATOR) + " " +
                              shell_word(TARVELO_REPORT_SCHEMA) + " " + shell_word(path) + " >" +
                              shell_word(messages_path) + " 2>&1";
  const int status = std::system(command.c_str());
  std::stringstream messages;
  messages << std::ifstream(messages_path).rdbuf();
  std::remove(messages_path.c_str());
  if (status == 0) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "the report " << path << " does not match the schema (validator status "
                                       << status << "):\n"
                                       << messages.str();
}

}  // namespace tarvelo::testing
