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
#include <vector>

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
// Runs the validator once on all of `paths` (one interpreter start for many
// reports): std::system's status (0: all valid), with its lines in `messages`.
inline int validate_reports(const std::vector<std::string>& paths, std::string& messages) {
  const std::string messages_path = paths.at(0) + ".schema-check";
  std::string command = shell_word(TARVELO_PYTHON3);
  for (const std::string& word : {std::string(TARVELO_REPORT_VALIDATOR), std::string(TARVELO_REPORT_SCHEMA)}) {
    command.append(" ").append(shell_word(word));
  }
  for (const std::string& path : paths) command.append(" ").append(shell_word(path));
  command.append(" >").append(shell_word(messages_path)).append(" 2>&1");
  const int status = std::system(command.c_str());
  std::stringstream text;
  text << std::ifstream(messages_path).rdbuf();
  std::remove(messages_path.c_str());
  messages = text.str();
  return status;
}

inline ::testing::AssertionResult matches_report_schema(const std::string& path) {
  const std::string python = TARVELO_PYTHON3;
  if (python.empty()) return ::testing::AssertionSuccess();
  std::string messages;
  const int status = validate_reports({path}, messages);
  if (status == 0) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "the report " << path << " does not match the schema (validator status "
                                       << status << "):\n"
                                       << messages;
}

}  // namespace tarvelo::testing
