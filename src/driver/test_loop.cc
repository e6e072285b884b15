/*
 * Tests the processor in blocks: operands are filled in, the kernels compute on them, and the
 * results are compared with the expected ones. run_tests starts one run after another until one is
 * cut short; run_one cuts each run into blocks that cross neither a status line nor the end of the
 * run, and tally_block judges each block. Counts, generator and outcome are shared by the runs, so
 * totals and the operand sequence carry on from one run to the next. The remaining functions turn
 * the result into text and an exit code.
 */
#include "driver/test_loop.h"

#include <algorithm>
#include <cinttypes>
#include <iterator>

#include "platform/platform.h"

namespace tarvelo {
namespace {

constexpr int64_t kFlushIntervalMs = 1000;

void print_status_line(StatusOutput& output, uint32_t test, const Availability& availability,
                       const ErrorCounts& counts) {
  char line[kStatusLineSize];
  format_status_line(line, sizeof line, test, availability, counts);
  std::fputs(line, output.out);
  output_sound(output.out);
  int64_t now = ms_clock();
  // Checked only when a line is printed: with the last flush at 5000 ms, a line at 5999 stays
  // buffered and one at 6000 flushes both.
  if (now - output.last_flush_ms >= kFlushIntervalMs) {
    flush_checked(output.out);
    output.last_flush_ms = now;
  }
}

// Where a block stands in the run and in the operand sequence.
struct BlockPlace {
  uint32_t run;
  // Counted from 1 within the run, while `first` follows the tests of all runs.
  uint64_t first_test;
  SequencePlace first;  // a block never crosses the end of a period
};

// What every run of one call of run_tests works with.
struct Loop {
  // References only: the objects set up in run_tests must outlive this, and what one run changes
  // the next one sees.
  const Settings& settings;
  const Availability& availability;
  const BlockRoutines& routines;
  OperandGenerator& generator;
  ErrorCounts& counts;
  const LoopControl& control;
  TestBlock& block;
  LoopOutcome& outcome;
};

// Adds the block's mismatches (n tests) to the counts. The fast routines
// only screen: a block in which they find a mismatch is judged again, quad
// by quad, by the plain models, which also locate each mismatch for the log.
void tally_block(const Loop& loop, size_t n, const BlockPlace& place) {
  const TestBlock& block = loop.block;
  const Availability& availability = loop.availability;
  const LoopControl& control = loop.control;
  ErrorCounts& counts = loop.counts;
  const size_t quads = quads_per_operand(block.width);
  MismatchCounts found;
  loop.routines.count_mismatches(block, n * quads, availability, found);
  // The usual way out; the slow pass below runs only for a block with a mismatch.
  if (std::all_of(std::begin(found), std::end(found), [](uint32_t of_check) { return of_check == 0; })) return;
  for (CheckKind check : kAllChecks) {
    if (!availability.has(check)) continue;
    const WordQuad* results = block.result[index_of(check)];
    const WordQuad* a = operands_a(block, check);
    const WordQuad* b = operands_b(block, check);
    for (size_t test = 0; test < n; ++test) {
      bool wrong = false;
      for (size_t quad = 0; quad < quads; ++quad) {
        // Quads of one test lie next to each other: with 4 quads per operand, quad 1 of test 2 is
        // at index 9.
        size_t i = test * quads + quad;
        const WordQuad expected = model_result(block, check, i);
        if (quads_equal(results[i], expected)) continue;
        // Each wrong quad gets its own record, but the test counts once for the check: quads 1 and
        // 3 wrong make two records and one count.
        wrong = true;
        if (control.log != nullptr) {
          MismatchRecord record{place.run, static_cast<uint32_t>(place.first_test + test),
                                place.first.sequence + test, check, a[i], b[i], expected,
                                results[i], block.width, static_cast<int>(quad), place.first.period};
          if (is_accumulating(check)) record.c = operands_c(block, check)[i];
          control.log->add(record);
        }
      }
      if (!wrong) continue;
      ++counts.count[index_of(check)];
      if (control.mismatches_found != nullptr) control.mismatches_found->add(1);
    }
  }
}

// Where the test after the loop's first `tests_run` stands.
SequencePlace block_place(const LoopControl& control, uint64_t tests_run) {
  const SequencePlace start{control.first_period, control.first_sequence};
  // Without new periods the sequence number just grows: from first_sequence 1, after 500 tests, it
  // is 501.
  if (!control.new_periods) return {0, control.first_sequence + tests_run};
  return place_after(start, tests_run, control.width);
}

// One run. Returns false when the deadline or a stop ended it.
bool run_one(uint32_t run, const Loop& loop) {
  const Settings& settings = loop.settings;
  const LoopControl& control = loop.control;
  TestBlock& block = loop.block;
  LoopOutcome& outcome = loop.outcome;
  // 64-bit test numbers: test + disp and the block bounds never wrap, and the
  // loop ends after test `count` even when that is 4,294,967,295.
  const uint64_t count = settings.count;
  const size_t quads = quads_per_operand(control.width);
  // Wider operands mean fewer tests, so that n * quads never exceeds kMaxBlockTests.
  const uint64_t block_tests = kMaxBlockTests / quads;
  block.width = control.width;
  uint64_t next_status = settings.disp;
  for (uint64_t first = 1; first <= count;) {
    // Looked at only between blocks, so a block once started is always tallied; when a stop and
    // the deadline coincide, only `stopped` is set.
    if (control.stop != nullptr && control.stop->requested()) {
      outcome.stopped = true;
      return false;
    }
    if (control.deadline_ms >= 0 && ms_clock() >= control.deadline_ms) {
      outcome.deadline_reached = true;
      return false;
    }
    // A block ends at its full size, the run's end or the next status line, whichever is first.
    // With block_tests 400, disp 1000 and count 2500, blocks end at 400, 800, 1000, 1400, 1800,
    // 2000, 2400 and 2500. This needs disp of at least 1: with 0, `last` would be 0 and `first`
    // would never advance.
    uint64_t last = std::min({first + block_tests - 1, count, next_status});
    // Taken from tests_run, not `first`, because `first` starts again at 1 in each run while the
    // sequence goes on.
    const SequencePlace place = block_place(control, outcome.tests_run);
    if (control.new_periods) {
      last = std::min(last, first + tests_left_in_period(place, control.width) - 1);
      // The first block of a period: the generator, at the end of the one
      // before, would repeat it; it starts the new period instead.
      if (loop.generator.increment != period_increment(place.period)) loop.generator = generator_at(place, control.width);
    }
    size_t n = static_cast<size_t>(last - first + 1);
    fill_block(loop.routines, loop.generator, block, n * quads, loop.availability, place.period, place.sequence);
    loop.routines.kernels->run(block, n * quads, loop.availability);
    tally_block(loop, n, BlockPlace{run, first, place});
    outcome.tests_run += n;
    // publish replaces the whole value, so the tests of earlier loops are added each time.
    if (control.tests_done != nullptr) control.tests_done->publish(control.tests_done_before + outcome.tests_run);
    if (control.between_blocks != nullptr) control.between_blocks(control.between_blocks_context);
    // The last test gets a line even off the disp grid, and only one when it is on it. The cast
    // loses nothing, as `last` never exceeds the 32-bit count.
    if (control.output != nullptr && (last == next_status || last == count)) {
      print_status_line(*control.output, static_cast<uint32_t>(last), loop.availability, loop.counts);
    }
    if (last == next_status) next_status += settings.disp;
    first = last + 1;
  }
  return true;
}

}  // namespace

size_t format_status_line(char* buffer, size_t size, uint32_t test, const Availability& availability,
                          const ErrorCounts& counts) {
  size_t length = 0;
  auto append = [&](int written) {
    // snprintf returns the length it wanted, not what fitted; the cap at size - 1 keeps size -
    // length at 1 or more for the next call. `size` itself must not be 0.
    if (written > 0) length = std::min(size - 1, length + static_cast<size_t>(written));
  };
  append(std::snprintf(buffer, size, "%10" PRIu32 " Tests ", test));
  for (CheckKind check : kAllChecks) {
    if (!availability.has(check)) continue;
    append(std::snprintf(buffer + length, size - length, " %s err: %" PRIu64, check_name(check),
                         counts.of(check)));
  }
  append(std::snprintf(buffer + length, size - length, "\n"));
  return length;
}

LoopOutcome run_tests(const Settings& settings, const Availability& availability,
                      const BlockRoutines& routines, OperandGenerator& generator, ErrorCounts& counts,
                      const LoopControl& control) {
  TestBlock block;
  LoopOutcome outcome;
  const Loop loop{settings, availability, routines, generator, counts, control, block, outcome};
  for (uint32_t run = 0; run < settings.runs; ++run) {
    if (control.output != nullptr && control.width == 64) {
      std::fprintf(control.output->out, "*****  MMX multiplication test run %" PRIu32 " ****\n", run);
    } else if (control.output != nullptr) {
      std::fprintf(control.output->out, "*****  %s %d-bit multiplication test run %" PRIu32 " ****\n",
                   width_extension(control.width), control.width, run);
    }
    // A stop or the deadline ends the remaining runs too, not just this one.
    if (!run_one(run, loop)) break;
  }
  return outcome;
}

std::string unsupported_text(CheckKind check, int width) {
  if (width == 64) return check_info(check).not_supported;
  return std::string(check_name(check)) + " (" + std::to_string(width) + "-bit, " +
         extension_name(check_extension(check, width)) + ") not supported\n";
}

void print_report(FILE* out, const Availability& availability, int64_t elapsed_ms, bool defective,
                  const char* prompt) {
  for (CheckKind check : kAllChecks) {
    // Only checks that are to be reported but are not available get a line.
    if (availability.reports(check) && !availability.has(check)) std::fputs(unsupported_text(check, 64).c_str(), out);
  }
  // Milliseconds to seconds: 1234 prints as 1.23, padded to six columns.
  std::fprintf(out, "used time = %6.2f s\n", static_cast<double>(elapsed_ms) * 0.001);
  print_verdict(out, defective, prompt);
}

void print_verdict(FILE* out, bool defective, const char* prompt) {
  std::fputs(verdict_text(defective), out);
  std::fputs(prompt, out);
}

// Without a line end: the prompt printed after it has to bring one, as kKeyPrompt does.
const char* verdict_text(bool defective) {
  return defective ? "oh dear, processor is defective" : "no errors detected";
}

int exit_code_for(const ErrorCounts& counts) { return counts.any() ? 2 : 0; }

}  // namespace tarvelo
