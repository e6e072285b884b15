/*
 * Turns the outcomes of a run into the text a person reads: failure records with their retest
 * verdicts, counts for each CPU, the rows a sweep left out, and commands that run a failing test
 * again. print_failures walks the failures and hands each to print_failure, which picks the random
 * or the sweep form; both close with the retest lines and a replay command. Random records rest on
 * result_lane, which cuts a 64-bit quad into lanes of the check's size for the hex texts, the
 * search for wrong lanes and the factor lines. The report itself is only read here.
 */
#include "driver/run_report.h"

#include <algorithm>
#include <cinttypes>

#include "checks/random/generator.h"
#include "driver/options.h"
#include "platform/platform.h"

namespace tarvelo {
namespace {

// Single-quoted for a POSIX shell unless it is made of harmless characters.
std::string shell_quoted(const std::string& text) {
  // An empty text counts as not plain: without quotes it would vanish from the command line and
  // shift the arguments after it.
  bool plain = !text.empty();
  for (char c : text) {
    bool harmless = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '/' || c == '.' || c == '_' || c == '-' || c == '+' || c == ',' || c == ':' || c == '=';
    plain = plain && harmless;
  }
  if (plain) return text;
  std::string quoted = "'";
  // A single quote cannot stand inside single quotes, so each one closes the quoting, adds an
  // escaped quote and opens the quoting again: it's becomes 'it'\''s'.
  for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

// What a replay line adds to run `check` again: nothing for a classic check,
// whose line stays what the classic run always printed.
std::string checks_option(CheckKind check) {
  return check_info(check).classic ? std::string() : std::string(" --checks=") + check_name(check);
}

// Carries its own leading space and is empty for a worker bound to no CPU, so callers can append
// it without a test.
std::string where(int cpu) { return cpu == kUnpinned ? std::string() : " on CPU " + std::to_string(cpu); }

// The quad's lanes counted across the whole register, in lanes of `per_quad` to a quad.
std::string width_text(int width, int quad, int per_quad) {
  // A 64-bit register is one quad, so there is no place to name. Wider, with 4 lanes to a quad,
  // quad 2 gives "lanes 8-11"; with 1 lane to a quad it gives "lane 2".
  if (width == 64) return "";
  if (per_quad == 1) return " at " + std::to_string(width) + " bits, lane " + std::to_string(quad);
  return " at " + std::to_string(width) + " bits, lanes " + std::to_string(per_quad * quad) + "-" +
         std::to_string(per_quad * quad + per_quad - 1);
}

// "0x" and a lane of `bits` in bits / 4 uppercase hex digits.
std::string hex_number(uint64_t value, int bits) { return "0x" + hex_lane_text(value, bits); }

// What one lane that differs computed from which operands, in the sizes the
// instruction reads: a 16-bit lane reads as it always has; a sum of two
// word products shows both; a dword or qword product its two factors (for
// PMULUDQ and PMULDQ the low dwords of the operands' qwords); an
// accumulating lane its accumulator and then its products.
void print_lane(FILE* out, const MismatchRecord& record, int lane) {
  const int per_quad = lanes_per_quad(record.check);
  const int bits = lane_bits(record.check);
  const uint64_t got = result_lane(record.got, lane, bits), expected = result_lane(record.expected, lane, bits);
  std::string factors;
  switch (lane_kind(record.check)) {
    case LaneKind::word_pair_sum:
      // Lane n adds the products of words 2n and 2n + 1: lane 1 shows words 2 and 3 of both
      // operands.
      factors = hex_number(record.a.lane[2 * lane], 16) + " x " + hex_number(record.b.lane[2 * lane], 16) + " + " +
                hex_number(record.a.lane[2 * lane + 1], 16) + " x " + hex_number(record.b.lane[2 * lane + 1], 16);
      break;
    case LaneKind::even_dword_product:
      // Dword 2 * lane is the low half of that qword; the high half takes no part in the product
      // and is left out.
      factors = hex_number(result_lane(record.a, 2 * lane, 32), 32) + " x " +
                hex_number(result_lane(record.b, 2 * lane, 32), 32);
      break;
    case LaneKind::added_word_products:
    case LaneKind::added_byte_products: {
      // C and every product of the lane's factors, lowest first.
      const int factor_bits = operand_lane_bits(record.check);
      const uint64_t a = result_lane(record.a, lane, bits), b = result_lane(record.b, lane, bits);
      // The shift needs factor_bits below 64. Factors are cut out by mask rather than by
      // result_lane, which cannot read lanes smaller than a word.
      const uint64_t mask = (uint64_t{1} << factor_bits) - 1;
      factors = hex_number(result_lane(record.c, lane, bits), bits);
      // One product for each factor_bits of the lane: a 32-bit lane with 8-bit factors shows four,
      // from bits 0, 8, 16 and 24.
      for (int at = 0; at < bits; at += factor_bits) {
        factors += " + " + hex_number((a >> at) & mask, factor_bits) + " x " + hex_number((b >> at) & mask, factor_bits);
      }
      break;
    }
    case LaneKind::added_52bit_product_half:
      // The line is not a plain sum: the instruction multiplies the low 52 bits of each factor and
      // adds just one half of the 104-bit product, so anyone checking it by hand must mask and
      // split first.
      factors = hex_number(result_lane(record.c, lane, bits), bits) + " + " +
                hex_number(result_lane(record.a, lane, bits), bits) + " x " +
                hex_number(result_lane(record.b, lane, bits), bits);
      break;
    default:
      // Both factors are read in the result's lane size, so a kind that ends up here must have
      // operand lanes as wide as its result lanes; any other needs a case of its own.
      factors = hex_number(result_lane(record.a, lane, bits), bits) + " x " +
                hex_number(result_lane(record.b, lane, bits), bits);
      break;
  }
  // `lane` counts within the quad, but the line names it across the register: lane 1 of quad 3,
  // with 2 lanes to a quad, prints as lane 7.
  std::fprintf(out, "  lane %d: %s gives %s, expected %s\n", per_quad * record.quad + lane, factors.c_str(),
               hex_number(got, bits).c_str(), hex_number(expected, bits).c_str());
}

// "the sequence" (period 0, as a run without periods always said), or
// "period P's sequence".
std::string sequence_name(uint64_t period) {
  if (period == 0) return "the sequence";
  return "period " + std::to_string(period) + "'s sequence";
}

// Where the tests stood after `tests` of them: along the periods of the one
// width a run tests; with several, whose tests follow each other, the
// count from the first test, as an estimate.
SequencePlace fault_place(const RunPlan& plan, uint64_t tests) {
  const SequencePlace start{plan.first_period, plan.first_sequence};
  if (plan.widths.size() == 1) return place_after(start, tests, plan.widths.front().width);
  // The period stays the first one: a run from test 100 with 5000 tests behind it gives 5100 in
  // that period.
  return {plan.first_period, plan.first_sequence + tests};
}

void print_retest(FILE* out, const RetestOutcome& retest, int cpu, const char* pattern) {
  // Only a retest that was done has a verdict and counts; otherwise the record goes straight on to
  // its replay line.
  if (!retest.done) return;
  std::fprintf(out, "  retest: %s\n", retest_verdict(retest, cpu).c_str());
  std::fprintf(out, "  reproduced: %s\n", retry_counts_text(retest, cpu, pattern).c_str());
}

void print_record(FILE* out, const MismatchRecord& record, const RetestOutcome& retest, int cpu,
                  const std::string& program, const char* pattern) {
  std::fprintf(out, "mismatch%s: run %" PRIu32 ", test %" PRIu32 " (test %" PRIu64 " of %s), %s%s\n",
               where(cpu).c_str(), record.run, record.test, record.sequence, sequence_name(record.period).c_str(),
               check_name(record.check), width_text(record.width, record.quad, lanes_per_quad(record.check)).c_str());
  // The operands in lanes of the size the check reads them (words for the
  // 16-bit family, dwords or qwords for the wide ones); the results in lanes of its own size.
  const int bits = lane_bits(record.check), operand_bits = operand_record_bits(record.check);
  // The accumulator has the lanes of the result it is added into, so it is printed with `bits`,
  // not operand_bits, and lines up with the expected and got lines.
  if (is_accumulating(record.check)) std::fprintf(out, "  C        %s\n", result_lanes_text(record.c, bits).c_str());
  std::fprintf(out, "  A        %s\n", result_lanes_text(record.a, operand_bits).c_str());
  std::fprintf(out, "  B        %s\n", result_lanes_text(record.b, operand_bits).c_str());
  std::fprintf(out, "  expected %s\n", result_lanes_text(record.expected, bits).c_str());
  std::fprintf(out, "  got      %s\n", result_lanes_text(record.got, bits).c_str());
  // The set bits are those that came out wrong; a lane of zeros here is a correct one and gets no
  // line from the loop below.
  std::fprintf(out, "  xor      %s\n", result_lanes_text(xor_of(record.expected, record.got), bits).c_str());
  unsigned lanes = differing_lanes(record);
  for (int lane = 0; lane < lanes_per_quad(record.check); ++lane) {
    if (lanes & (1u << lane)) print_lane(out, record, lane);
  }
  print_retest(out, retest, cpu, pattern);
  // The command places the test by its sequence number and period; the run and test numbers in the
  // first line play no part in it.
  std::fprintf(out, "  replay: %s\n",
               replay_command(program, cpu, record.sequence, record.width, record.check, record.period).c_str());
}

void print_sweep_record(FILE* out, const SweepMismatch& record, const RetestOutcome& retest, int cpu,
                        const std::string& program, const char* pattern) {
  // In lanes of the check's own size: a 32-bit lane's B is the step in both its words.
  const int digits = lane_bits(record.check) / 4;
  // Each %0* takes `digits` ahead of its value, so the value 255 prints as 0x00FF in a 16-bit lane
  // and as 0x000000FF in a 32-bit one.
  std::fprintf(out,
               "mismatch%s: %s at %d bits, row %" PRIu32 ", lane %d: 0x%0*" PRIX32 " x 0x%0*" PRIX32 " gives 0x%0*" PRIX32
               ", expected 0x%0*" PRIX32 ", xor 0x%0*" PRIX32 "\n",
               where(cpu).c_str(), check_name(record.check), record.width, record.row, record.lane, digits, record.a,
               digits, sweep_lane_b(record), digits, record.got, digits, record.expected, digits,
               record.got ^ record.expected);
  print_retest(out, retest, cpu, pattern);
  std::fprintf(out, "  replay: %s\n",
               sweep_replay_command(program, cpu, record.width, record.row, record.check).c_str());
}

void print_failure(FILE* out, const Failure& failure, int cpu, const std::string& program) {
  // The kind decides which record is read, test or pair, so it has to agree with the one that was
  // filled in.
  if (failure.kind == FailureKind::random_test) {
    print_record(out, failure.test, failure.retest, cpu, program, retry_pattern(failure));
  } else {
    print_sweep_record(out, failure.pair, failure.retest, cpu, program, retry_pattern(failure));
  }
}

void print_counts(FILE* out, const Availability& availability, const ErrorCounts& counts) {
  for (CheckKind check : kAllChecks) {
    // A check that is not available at this width is left out: "err: 0" would read as if it had
    // run and passed.
    if (availability.has(check)) std::fprintf(out, " %s err: %" PRIu64, check_name(check), counts.of(check));
  }
}

}  // namespace

// Options at their default are left out. For program ./tarvelo, CPU 3, sequence 500, width 256, a
// classic check and period 2 this gives: ./tarvelo --cpus=3 --width=256 --from=2:500 --no-wait 1.
// The closing 1 is the count. With period 0 the option is --from=500.
std::string replay_command(const std::string& program, int cpu, uint64_t sequence, int width, CheckKind check,
                           uint64_t period) {
  std::string command = shell_quoted(program);
  if (cpu != kUnpinned) command += " --cpus=" + std::to_string(cpu);
  if (width != 64) command += " --width=" + std::to_string(width);
  command += checks_option(check);
  command += " --from=";
  if (period != 0) command += std::to_string(period) + ":";
  return command + std::to_string(sequence) + " --no-wait 1";
}

std::string sweep_replay_command(const std::string& program, int cpu, int width, uint32_t row, CheckKind check) {
  std::string command = shell_quoted(program);
  if (cpu != kUnpinned) command += " --cpus=" + std::to_string(cpu);
  // The width is written even when it is 64, since check_options refuses a --resume-from whose
  // width is not among the chosen ones. Row 4660 at 128 bits gives --width=128 and
  // --resume-from=128:4660, and --rows=1 keeps the replay to that row.
  return command + " --exhaustive --width=" + std::to_string(width) + checks_option(check) +
         " --resume-from=" + std::to_string(width) + ":" + std::to_string(row) + " --rows=1 --no-wait";
}

std::string replay_command(const std::string& program, int cpu, const Failure& failure) {
  if (failure.kind == FailureKind::random_test) {
    return replay_command(program, cpu, failure.test.sequence, failure.test.width, failure.test.check,
                          failure.test.period);
  }
  return sweep_replay_command(program, cpu, failure.pair.width, failure.pair.row, failure.pair.check);
}

uint32_t sweep_lane_b(const SweepMismatch& record) {
  // The uint32_t makes the shift unsigned, so a high top bit is no trouble: 0x8001 becomes
  // 0x80018001. For other lane sizes the step stands alone.
  return lane_bits(record.check) == 32 ? uint32_t{record.b} << 16 | record.b : record.b;
}

// Finds the one point from which a new run covers everything still open on any CPU: the first
// width that some CPU has not finished, at the lowest row reached there. With first_row 100 and
// 1000 rows, CPUs that did 1000, 400 and 250 rows give row 350. When nothing is open it returns
// false and leaves both arguments as they were.
bool sweep_resume_point(const RunReport& report, int& width, uint32_t& row) {
  const RunPlan& plan = *report.plan;
  for (const WidthPlan& chosen : plan.widths) {
    if (!plan.runs(chosen)) continue;
    bool found = false;
    for (const auto& outcome : *report.outcomes) {
      const SweepCoverage& coverage = outcome->sweep[width_index(chosen.width)];
      // A CPU that finished this width has no say in where to resume it.
      if (coverage.swept && coverage.rows_done >= chosen.rows) continue;
      uint32_t reached = chosen.first_row + (coverage.swept ? coverage.rows_done : 0);
      // `row` holds the smallest value so far only once `found` is set; before that it still has
      // whatever the caller left in it.
      if (!found || reached < row) row = reached;
      found = true;
    }
    if (found) {
      // Wider widths need no look: complete_plan starts those after the resumed width at row 0.
      width = chosen.width;
      return true;
    }
  }
  return false;
}

void print_wide_unsupported(FILE* out, const RunReport& report) {
  for (CheckKind check : kAllChecks) {
    if (report.plan->not_swept[index_of(check)]) {
      std::fprintf(out, "%s not swept: %s\n", check_name(check), not_swept_reason(check).c_str());
    }
  }
  for (const WidthPlan& chosen : report.plan->widths) {
    // Width 64 is passed over, so its missing checks are not named here.
    if (chosen.width == 64) continue;
    for (CheckKind check : kAllChecks) {
      if (chosen.availability.reports(check) && !chosen.availability.has(check)) {
        std::fputs(unsupported_text(check, chosen.width).c_str(), out);
      }
    }
  }
}

// What the retries on one CPU showed, for the verdict: "reproduced", "not
// reproduced", or the processor fault that ended them.
std::string retry_word(bool reproduced, int fault) {
  // Reproducing wins over a fault: a CPU that gave the wrong result again and then faulted reads
  // as "reproduced", and the fault still shows in retry_counts_text.
  if (reproduced) return "reproduced";
  if (fault != 0) return "a processor fault (" + fault_name(fault) + ")";
  return "not reproduced";
}

// A processor fault in the retries counts as the CPU getting it wrong: it
// did not compute the test, and no healthy core faults on it.
std::string retest_verdict(const RetestOutcome& retest, int cpu) {
  // These two flags choose the conclusion: both wrong points at software, only the first at that
  // CPU, only the other at an inconsistent result, and neither at a transient fault.
  const bool same_wrong = retest.same_cpu_reproduced || retest.same_cpu_fault != 0;
  const bool other_wrong = retest.other_cpu_reproduced || retest.other_cpu_fault != 0;
  const std::string same = retry_word(retest.same_cpu_reproduced, retest.same_cpu_fault);
  // The other CPU's result where it went wrong: nothing more where it reproduced.
  std::string other_fault;
  if (!retest.other_cpu_reproduced && retest.other_cpu_fault != 0) {
    other_fault = ' ';
    // The space in front lets this follow "and also" or "but" directly. Left empty, the sentence
    // still reads: "and also on CPU 5".
    other_fault += retry_word(false, retest.other_cpu_fault);
  }
  if (cpu == kUnpinned) {
    // Tests bound to no CPU: run again the same way, then on a chosen CPU.
    std::string text = same + " when run again";
    // With no second CPU tried, a wrong result that repeats cannot be laid on the core or on
    // software, so the text stops there; only one that does not repeat gets a conclusion.
    if (retest.other_cpu == kUnpinned) return same_wrong ? text : text + " (a transient fault)";
    const std::string other = std::to_string(retest.other_cpu);
    if (same_wrong && other_wrong) {
      return text + ", and also" + other_fault + " on CPU " + other +
             ": every CPU tried gets it wrong, which points at software rather than a core";
    }
    if (same_wrong) {
      return text + ", not on CPU " + other + ": a defect of the CPU it ran on, which --cpus=all can find";
    }
    if (other_wrong) return text + ", but" + other_fault + " on CPU " + other + ": inconsistent, CPU " + other + " is suspect";
    return text + ", nor on CPU " + other + ": a transient fault";
  }
  std::string text = same + where(cpu);
  if (retest.other_cpu == kUnpinned) return text + "; no other CPU to try";
  text += other_wrong ? ", and also" + other_fault : ", not";
  text += where(retest.other_cpu);
  if (same_wrong && other_wrong) {
    return text + ": every CPU tried gets it wrong, which points at software rather than a core";
  }
  if (same_wrong) return text + ": a defect of CPU " + std::to_string(cpu);
  // The first CPU got the test wrong in the run itself and the other one in the retries, so
  // neither can be ruled out. In the unpinned case above, the CPU of the first failure is not
  // known and only the other is named.
  if (other_wrong) return text + ": inconsistent, both CPUs are suspect";
  return text + ": a transient fault";
}

std::string retry_counts_text(const RetestOutcome& retest, int cpu, const char* pattern) {
  auto count = [](int reproductions, int attempts) {
    return std::to_string(reproductions) + " of " + std::to_string(attempts);
  };
  auto ended_by = [](int fault) { return fault == 0 ? std::string() : " (then a processor fault, " + fault_name(fault) + ")"; };
  // The two CPUs have separate attempt counts, so each is given against its own: "3 of 10 on CPU
  // 2, 0 of 8 on CPU 5".
  std::string text = count(retest.same_cpu_reproductions, retest.attempts);
  text += cpu == kUnpinned ? " when run again" : where(cpu);
  text += ended_by(retest.same_cpu_fault);
  if (retest.other_cpu != kUnpinned) {
    text += ", " + count(retest.other_cpu_reproductions, retest.other_cpu_attempts) + where(retest.other_cpu) +
            ended_by(retest.other_cpu_fault);
  }
  return text + ", retried under " + pattern;
}

WordQuad xor_of(const WordQuad& x, const WordQuad& y) {
  WordQuad result;
  // The operands of ^ are promoted to int, hence the cast back to 16 bits.
  for (int lane = 0; lane < 4; ++lane) result.lane[lane] = static_cast<uint16_t>(x.lane[lane] ^ y.lane[lane]);
  return result;
}

uint64_t result_lane(const WordQuad& quad, int lane, int bits) {
  const int words = bits / 16;
  uint64_t value = 0;
  // Word 0 is the lowest, so the loop goes from the highest word down: at 32 bits lane 1 is words
  // 2 and 3, and 0x5678 and 0x1234 there give 0x12345678. `bits` must be 16, 32 or 64; for 8 there
  // would be no word to read and the value would be 0.
  for (int word = words - 1; word >= 0; --word) value = value << 16 | quad.lane[lane * words + word];
  return value;
}

std::string hex_lane_text(uint64_t value, int bits) {
  // Room for the 16 digits of a qword and the null. The width only pads with zeros and never cuts,
  // so a caller must pass a value that fits in `bits`.
  char text[24];
  std::snprintf(text, sizeof text, "%0*" PRIX64, bits / 4, value);
  return text;
}

std::string result_lanes_text(const WordQuad& quad, int bits) {
  std::string text;
  // Lanes go lowest first, but the digits within a lane highest first: words 1, 2, 3, 4 print at
  // 32 bits as "00020001 00040003".
  for (int lane = 0; lane < 64 / bits; ++lane) {
    if (lane != 0) text += ' ';
    text += hex_lane_text(result_lane(quad, lane, bits), bits);
  }
  return text;
}

int operand_record_bits(CheckKind check) {
  // PMULUDQ and PMULDQ show the qwords whose low dwords they read; the
  // accumulating checks their factors in the lanes of their result, as
  // the products land in them (bits 52..63 too, which VPMADD52 ignores).
  if (lane_kind(check) == LaneKind::even_dword_product) return 64;
  if (is_accumulating(check)) return lane_bits(check);
  return operand_lane_bits(check);
}

int lanes_per_quad(CheckKind check) { return 64 / lane_bits(check); }

unsigned differing_lanes(const MismatchRecord& record) {
  const int bits = lane_bits(record.check);
  unsigned lanes = 0;
  for (int lane = 0; lane < lanes_per_quad(record.check); ++lane) {
    // Bit n stands for lane n of the quad: at 32 bits an error in word 3 alone sets bit 1 and
    // gives 2.
    if (result_lane(record.expected, lane, bits) != result_lane(record.got, lane, bits)) lanes |= 1u << lane;
  }
  return lanes;
}

std::string model_fault_text(const ModelFault& fault) {
  char text[256];
  // `text` has no initial value, so each part must fill it: a new part needs a case here before
  // the string is built from it.
  switch (fault.part) {
    case ModelFault::Part::scalar_model: {
      const int digits = lane_bits(fault.check) / 4;  // a lane of the check's own size
      if (is_accumulating(fault.check)) {
        std::snprintf(text, sizeof text,
                      "tarvelo: the %s model of this build is broken: 0x%0*" PRIX64 " + 0x%0*" PRIX64
                      " x 0x%0*" PRIX64 " gives 0x%0*" PRIX64 ", expected 0x%0*" PRIX64,
                      check_name(fault.check), digits, fault.c, digits, fault.a, digits, fault.b, digits, fault.got,
                      digits, fault.expected);
        break;
      }
      std::snprintf(text, sizeof text,
                    "tarvelo: the %s model of this build is broken: 0x%0*" PRIX64 " x 0x%0*" PRIX64
                    " gives 0x%0*" PRIX64 ", expected 0x%0*" PRIX64,
                    check_name(fault.check), digits, fault.a, digits, fault.b, digits, fault.got, digits,
                    fault.expected);
      break;
    }
    case ModelFault::Part::block_model:
      // Both directions are a fault: a model that counts too few would hide wrong results, one
      // that counts too many would report some that are not there.
      std::snprintf(text, sizeof text,
                    "tarvelo: the %s %s model of this build is broken: it counts %" PRIu32
                    " wrong results among known answers with %" PRIu32 " wrong",
                    fault.routines, check_name(fault.check), fault.counted, fault.wrong);
      break;
    case ModelFault::Part::operand_generator:
      std::snprintf(text, sizeof text, "tarvelo: the %s operand generator of this build is broken", fault.routines);
      break;
  }
  // The check runs on this processor: its own arithmetic, scalar or vector,
  // can be what failed, which only another machine can tell apart.
  return std::string(text) +
         "; the processor was not tested; if this build passes on another machine, this processor computes wrongly\n";
}

void print_cpu_summaries(FILE* out, const RunReport& report) {
  for (const auto& outcome : *report.outcomes) {
    char cpu[16];
    if (outcome->cpu == kUnpinned) {
      std::snprintf(cpu, sizeof cpu, "any CPU");
    } else {
      // Up to three digits this is as long as "any CPU", which keeps the columns aligned, and the
      // buffer holds even the longest int.
      std::snprintf(cpu, sizeof cpu, "CPU %3d", outcome->cpu);
    }
    const RunPlan& plan = *report.plan;
    // The widths are gathered before anything is printed, because the fault goes on the last line
    // and that has to be known by then.
    std::vector<const WidthPlan*> shown;
    for (const WidthPlan& chosen : plan.widths) {
      // A CPU that faulted shows all chosen widths, tested or not, so there is a line to carry the
      // fault even if it came before any test was counted.
      if (outcome->widths[width_index(chosen.width)].tested || outcome->fault != 0) shown.push_back(&chosen);
    }
    for (size_t i = 0; i < shown.size(); ++i) {
      int width = shown[i]->width;
      const WidthOutcome& result = outcome->widths[width_index(width)];
      if (plan.sweep()) {
        const SweepCoverage& coverage = outcome->sweep[width_index(width)];
        // Handled apart because the last row is first_row + rows_done - 1, which with no rows
        // would lie before the first one and wrap around at row 0.
        if (coverage.rows_done == 0) {
          std::fprintf(out, "%s: %3d-bit no rows swept ", cpu, width);
        } else {
          // From row 100 with 50 rows done this prints "100-149". The share is of all rows of a
          // full sweep, not of those this run was asked for.
          std::fprintf(out, "%s: %3d-bit rows %" PRIu32 "-%" PRIu32 " swept, %6.2f%% of all pairs ", cpu, width,
                       coverage.first_row, coverage.first_row + coverage.rows_done - 1,
                       100.0 * coverage.rows_done / kSweepRows);
        }
      } else if (plan.widths.size() == 1) {
        std::fprintf(out, "%s: %10" PRIu64 " Tests ", cpu, result.loop.tests_run);
      } else {
        std::fprintf(out, "%s: %3d-bit %10" PRIu64 " Tests ", cpu, width, result.loop.tests_run);
      }
      print_counts(out, shown[i]->availability, result.counts);
      // A fault ends the CPU's tests: it goes with its last line.
      if (i + 1 == shown.size() && outcome->fault != 0) {
        std::fprintf(out, "  fault: %s", fault_name(outcome->fault).c_str());
      }
      std::fputs("\n", out);
    }
  }
}

void print_sweep_gaps(FILE* out, const RunReport& report) {
  const RunPlan& plan = *report.plan;
  for (const WidthPlan& width : plan.widths) {
    if (!plan.runs(width)) continue;
    // A row counts as swept only when every CPU has done it, so the slowest CPU decides. With rows
    // 0-999 planned, and 1000 and 600 of them done, the gap is 600-999.
    uint32_t swept_everywhere = width.rows;
    for (const auto& outcome : *report.outcomes) {
      swept_everywhere = std::min(swept_everywhere, outcome->sweep[width_index(width.width)].rows_done);
    }
    if (swept_everywhere == width.rows) continue;
    // runs() has made sure that rows is not 0, so the subtraction cannot wrap.
    uint32_t first = width.first_row + swept_everywhere, last = width.first_row + width.rows - 1;
    std::fprintf(out, "not swept at %d bits: rows %" PRIu32 "-%" PRIu32 ", %.2f%% of all pairs\n", width.width, first,
                 last, 100.0 * (last - first + 1) / kSweepRows);
  }
}

void print_failures(FILE* out, const RunReport& report) {
  const RunPlan& plan = *report.plan;
  const std::string program = plan.program();
  const char* unlisted = plan.sweep() ? "wrong lane results" : "mismatches";
  walk_failures(
      report, [&](const Failure& failure, const CpuOutcome& outcome) { print_failure(out, failure, outcome.cpu, program); },
      [&](const CpuOutcome& outcome) {
        // The list does not hold these failures; without this line the reader would take it for
        // complete.
        if (outcome.failures.dropped != 0) {
          std::fprintf(out, "... and %" PRIu64 " more %s%s, not listed\n", outcome.failures.dropped, unlisted,
                       where(outcome.cpu).c_str());
        }
        // A negative value means no failure was timed; 0 is a real time, a failure within the
        // first millisecond.
        if (outcome.first_failure_ms >= 0) {
          std::fprintf(out, "first failure%s after %" PRId64 " ms of its tests\n", where(outcome.cpu).c_str(),
                       outcome.first_failure_ms);
        }
        if (outcome.fault != 0) {
          // The place follows from the count of tests noted before the fault, so it is where the
          // search should begin and not the exact test, hence "or soon after".
          const SequencePlace place = fault_place(plan, outcome.tests_before_fault);
          std::fprintf(out, "fault%s: %s after %" PRIu64 " tests, at test %" PRIu64
                            " of %s or soon after; its tests stopped there\n",
                       where(outcome.cpu).c_str(), fault_name(outcome.fault).c_str(), outcome.tests_before_fault,
                       place.sequence, sequence_name(place.period).c_str());
        }
      });
}

}  // namespace tarvelo
