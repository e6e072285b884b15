// The reports of a fleet run read together: which nodes, CPUs and checks
// failed. Each node writes one JSON report (--report) named after the node,
// so the node is the file name without ".json".
#pragma once

#include <cstdint>
#include <cstdio>
#include <istream>
#include <string>

#include "checks/catalogue/failures.h"

namespace tarvelo {

// What one report says about its node.
struct NodeSummary {
  enum class State { clean, defective, incomplete, unreadable };
  State state = State::unreadable;
  // defective: the failures, e.g. "pmulhw at 64,128-bit on CPU 1; SIGILL on
  // CPU 3"; incomplete or unreadable: why; clean: how many CPUs were tested.
  std::string detail;
};

// No report the tool writes is larger than this, so a larger file is refused
// unread. A report holds, per CPU it tested, one entry of counters (under
// 4 KiB with every width at the largest counts) and at most
// kMaxFailureRecords failure records in full (each under 1 KiB, plus its
// replay command, which holds the program's path: up to 4096 bytes, at most
// 6 bytes each in JSON); --cpus takes CPUs 0 to 65536. The rest, the
// command line included (Linux passes at most 6 MiB of arguments), stays
// under 64 MiB. Reading keeps only the counts and names the judgement needs,
// not the text, so a report this large needs little memory.
inline constexpr uint64_t kReportCpus = 65537;
inline constexpr uint64_t kMaxReportBytes =
    kReportCpus * (4096 + kMaxFailureRecords * (1024 + 6 * 4096)) + (uint64_t{64} << 20);

// A report nested deeper than this is refused: the tool writes 6 levels.
inline constexpr int kMaxReportDepth = 64;

// Judges the text of one report. A report counts as clean only when it is
// complete (a verdict, no "in_progress" or "interrupted" status), tested
// something and shows no mismatch or fault anywhere; any mismatch count,
// fault, failure record or defective verdict makes it defective, even in an
// unfinished run.
NodeSummary summarize_report_text(const std::string& text);

// The same for a report read from `in`, of at most `max_bytes` bytes: it
// reads one byte more at most, and a report that has it is refused as too
// large. Never throws: a report that does not fit in memory is unreadable.
NodeSummary summarize_report_stream(std::istream& in, uint64_t max_bytes = kMaxReportBytes);

// Prints one line per report, "NODE: clean: ...", "NODE: defective: ...",
// "NODE: incomplete: ..." or "NODE: unreadable: ...", then a count of each.
// `path` is a directory (every *.json in it, by name) or one report file.
// Names and paths are printed as printable() shows them. Each print to `out`
// is checked with output_sound, so that the caller's finish_output can name
// the reason of a lost write. Returns 2 if any node is defective, else 1 if
// any report is incomplete or unreadable or there is none, else 0.
int summarize_reports(const std::string& path, std::FILE* out, std::FILE* err);

}  // namespace tarvelo
