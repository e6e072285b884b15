#include "driver/run_report.h"

#include <cinttypes>

#include "platform/platform.h"

namespace tarvelo {
namespace {

// Single-quoted for a POSIX shell unless it is made of harmless characters.
std::string shell_quoted(const std::string& text) {
  bool plain = !text.empty();
  for (char c : text) {
    bool harmless = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '/' || c == '.' || c == '_' || c == '-' || c == '+' || c == ',' || c == ':' || c == '=';
    plain = plain && harmless;
  }
  if (plain) return text;
  std::string quoted = "'";
  for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

std::string lanes_text(const WordQuad& quad) {
  char text[24];
  std::snprintf(text, sizeof text, "%04X %04X %04X %04X", quad.lane[0], quad.lane[1], quad.lane[2], quad.lane[3]);
  return text;
}

WordQuad xor_of(const WordQuad& x, const WordQuad& y) {
  WordQuad result;
  for (int lane = 0; lane < 4; ++lane) result.lane[lane] = static_cast<uint16_t>(x.lane[lane] ^ y.lane[lane]);
  return result;
}

std::string where(int cpu) { return cpu == kUnpinned ? std::string() : " on CPU " + std::to_string(cpu); }

void print_record(FILE* out, const MismatchRecord& record, const RetestOutcome& retest, int cpu,
                  const std::string& program) {
  std::fprintf(out, "mismatch%s: run %" PRIu32 ", test %" PRIu32 " (test %" PRIu64 " of the sequence), %s\n",
               where(cpu).c_str(), record.run, record.test, record.sequence, check_name(record.check));
  std::fprintf(out, "  A        %s\n", lanes_text(record.a).c_str());
  std::fprintf(out, "  B        %s\n", lanes_text(record.b).c_str());
  std::fprintf(out, "  expected %s\n", lanes_text(record.expected).c_str());
  std::fprintf(out, "  got      %s\n", lanes_text(record.got).c_str());
  std::fprintf(out, "  xor      %s\n", lanes_text(xor_of(record.expected, record.got)).c_str());
  unsigned lanes = differing_lanes(record);
  for (int lane = 0; lane < 4; ++lane) {
    if (!(lanes & (1u << lane))) continue;
    std::fprintf(out, "  lane %d: 0x%04X x 0x%04X gives 0x%04X, expected 0x%04X\n", lane, record.a.lane[lane],
                 record.b.lane[lane], record.got.lane[lane], record.expected.lane[lane]);
  }
  if (retest.done) std::fprintf(out, "  retest: %s\n", retest_verdict(retest, cpu).c_str());
  std::fprintf(out, "  replay: %s\n", replay_command(program, cpu, record.sequence).c_str());
}

}  // namespace

std::string replay_command(const std::string& program, int cpu, uint64_t sequence) {
  std::string command = shell_quoted(program);
  if (cpu != kUnpinned) command += " --cpus=" + std::to_string(cpu);
  return command + " --from=" + std::to_string(sequence) + " --no-wait 1";
}

std::string retest_verdict(const RetestOutcome& retest, int cpu) {
  std::string same = retest.same_cpu_reproduced ? "reproduced" : "not reproduced";
  if (cpu == kUnpinned) {
    return same + (retest.same_cpu_reproduced ? " when run again" : " when run again (a transient fault)");
  }
  std::string text = same + where(cpu);
  if (retest.other_cpu == kUnpinned) return text + "; no other CPU to try";
  text += retest.other_cpu_reproduced ? ", and also" : ", not";
  text += where(retest.other_cpu);
  if (retest.same_cpu_reproduced && retest.other_cpu_reproduced) {
    return text + ": every CPU tried gets it wrong, which points at software rather than a core";
  }
  if (retest.same_cpu_reproduced) return text + ": a defect of CPU " + std::to_string(cpu);
  if (retest.other_cpu_reproduced) return text + ": inconsistent, both CPUs are suspect";
  return text + ": a transient fault";
}

unsigned differing_lanes(const MismatchRecord& record) {
  unsigned lanes = 0;
  for (int lane = 0; lane < 4; ++lane) {
    if (record.expected.lane[lane] != record.got.lane[lane]) lanes |= 1u << lane;
  }
  return lanes;
}

void print_cpu_summaries(FILE* out, const RunReport& report) {
  for (const auto& outcome : *report.outcomes) {
    std::fprintf(out, "CPU %3d: %10" PRIu64 " Tests ", outcome->cpu, outcome->loop.tests_run);
    for (CheckKind check : kAllChecks) {
      if (report.availability.has(check)) {
        std::fprintf(out, " %s err: %" PRIu64, check_name(check), outcome->counts.of(check));
      }
    }
    if (outcome->fault != 0) std::fprintf(out, "  fault: %s", fault_name(outcome->fault).c_str());
    std::fputs("\n", out);
  }
}

void print_failures(FILE* out, const RunReport& report) {
  const std::string& program = report.command_line.empty() ? std::string("tarvelo") : report.command_line[0];
  for (const auto& outcome : *report.outcomes) {
    for (size_t i = 0; i < outcome->log.count; ++i) {
      print_record(out, outcome->log.records[i], outcome->retests[i], outcome->cpu, program);
    }
    if (outcome->log.dropped != 0) {
      std::fprintf(out, "... and %" PRIu64 " more mismatches%s, not listed\n", outcome->log.dropped,
                   where(outcome->cpu).c_str());
    }
    if (outcome->fault != 0) {
      std::fprintf(out, "fault%s: %s after %" PRIu64 " tests, at test %" PRIu64
                        " of the sequence or soon after; its tests stopped there\n",
                   where(outcome->cpu).c_str(), fault_name(outcome->fault).c_str(), outcome->tests_before_fault,
                   report.first_sequence + outcome->tests_before_fault);
    }
  }
}

}  // namespace tarvelo
