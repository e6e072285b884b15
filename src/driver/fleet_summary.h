// The reports of a fleet run read together: which nodes, CPUs and checks
// failed. Each node writes one JSON report (--report) named after the node,
// so the node is the file name without ".json".
#pragma once

#include <cstdio>
#include <string>

namespace tarvelo {

// What one report says about its node.
struct NodeSummary {
  enum class State { clean, defective, incomplete, unreadable };
  State state = State::unreadable;
  // defective: the failures, e.g. "pmulhw at 64,128-bit on CPU 1; SIGILL on
  // CPU 3"; incomplete or unreadable: why; clean: how many CPUs were tested.
  std::string detail;
};

// Judges the text of one report. A report counts as clean only when it is
// complete (a verdict, no "in_progress" or "interrupted" status), tested
// something and shows no mismatch or fault anywhere; any mismatch count,
// fault, failure record or defective verdict makes it defective, even in an
// unfinished run.
NodeSummary summarize_report_text(const std::string& text);

// Prints one line per report, "NODE: clean: ...", "NODE: defective: ...",
// "NODE: incomplete: ..." or "NODE: unreadable: ...", then a count of each.
// `path` is a directory (every *.json in it, by name) or one report file.
// Returns 2 if any node is defective, else 1 if any report is incomplete or
// unreadable or there is none, else 0.
int summarize_reports(const std::string& path, std::FILE* out, std::FILE* err);

}  // namespace tarvelo
