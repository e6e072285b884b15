/*
 * Runs the multiplication test loop and checks what it prints, counts and logs, as well as the
 * closing report and the exit code. The status line is first pinned against literal text. The loop
 * tests then build their expected output from that same formatter, so a format change shows up in
 * the literal cases. Faults come from kernels that run the real ones and then flip one result bit.
 * Wherever real kernels have run, empty_mmx_state() follows run_tests() before files are read or
 * results compared.
 */
#include "driver/test_loop.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "checks/catalogue/cpu_features.h"
#include "checks/random/blocks.h"
#include "platform/platform.h"
#include "file_text.h"

namespace tarvelo {
namespace {

using testing::read_all;

// Starts from the default availability, which has the three multiplication checks on, and clears
// the ones named. An empty list gives the default.
Availability without(std::initializer_list<CheckKind> missing) {
  Availability availability;
  for (CheckKind check : missing) availability.available[index_of(check)] = false;
  return availability;
}

std::string status_line(uint32_t test, const Availability& availability, const ErrorCounts& counts) {
  char line[kStatusLineSize];
  size_t length = format_status_line(line, sizeof line, test, availability, counts);
  // The returned length must match the text up to its terminator, so a cut-off line or a wrong
  // length fails in every test that builds its expectation here.
  EXPECT_EQ(length, std::string(line).size());
  return line;
}

TEST(StatusLine, Formats) {
  struct Case {
    uint32_t test;
    Availability availability;
    ErrorCounts counts;
    const char* expected;
  };
  // The test number is right-aligned in ten columns: 10000 gets five spaces, while 4294967295
  // fills them. An unavailable check loses its whole item, even if it has a count: with {0, 4, 9}
  // and pmulhuw missing, the 9 is not printed.
  const Case cases[] = {
      {10000, {}, {}, "     10000 Tests  pmullw err: 0 pmulhw err: 0 pmulhuw err: 0\n"},
      {1, {}, {{1, 22, 333}}, "         1 Tests  pmullw err: 1 pmulhw err: 22 pmulhuw err: 333\n"},
      {4294967295u, {}, {}, "4294967295 Tests  pmullw err: 0 pmulhw err: 0 pmulhuw err: 0\n"},
      {2147483648u, {}, {}, "2147483648 Tests  pmullw err: 0 pmulhw err: 0 pmulhuw err: 0\n"},
      {25, without({CheckKind::pmulhuw}), {{0, 4, 9}}, "        25 Tests  pmullw err: 0 pmulhw err: 4\n"},
      {25, without({CheckKind::pmulhw}), {}, "        25 Tests  pmullw err: 0 pmulhuw err: 0\n"},
      {7, without({CheckKind::pmullw, CheckKind::pmulhw}), {}, "         7 Tests  pmulhuw err: 0\n"},
      // Counters past 2^31 and past 2^32 print as they are, never negative or wrapped.
      {9, {}, {{2147483648u, 4294967296u, 4294967301u}},
       "         9 Tests  pmullw err: 2147483648 pmulhw err: 4294967296 pmulhuw err: 4294967301\n"},
      {4294967295u, {}, {{18446744073709551615u, 18446744073709551615u, 18446744073709551615u}},
       "4294967295 Tests  pmullw err: 18446744073709551615 pmulhw err: 18446744073709551615 pmulhuw err: "
       "18446744073709551615\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(status_line(c.test, c.availability, c.counts), c.expected);
}

// Every check at once, each at the largest count: the whole line, its
// newline included, however many checks there are.
TEST(StatusLine, EveryCheckAtItsLongestFits) {
  ErrorCounts counts;
  // One space ends this prefix and each item brings its own in front, which gives the two spaces
  // before the first check.
  std::string expected = "4294967295 Tests ";
  for (CheckKind check : kAllChecks) {
    counts.count[index_of(check)] = UINT64_MAX;
    expected += std::string(" ") + check_name(check) + " err: 18446744073709551615";
  }
  // The default availability would show just the three multiplication checks, so every check is
  // selected explicitly to reach the longest line.
  EXPECT_EQ(status_line(UINT32_MAX, every_check_selected(), counts), expected + "\n");
}

struct LoopResult {
  std::string output;
  ErrorCounts counts;
};

LoopResult run_loop(const Settings& settings, const Availability& availability,
                     const BlockRoutines& routines) {
  FILE* file = testing::temporary_file();
  StatusOutput output{file, false, 0};
  OperandGenerator generator;
  WordQuad probe_a, probe_b;
  // Two quads are drawn and dropped before the loop starts, so its first test gets the second pair
  // of the sequence. operands_of_test() counts the same way, and the two must stay in step.
  fill_quad(generator, probe_a);
  fill_quad(generator, probe_b);
  LoopResult outcome;
  LoopControl control;
  control.output = &output;
  run_tests(settings, availability, routines, generator, outcome.counts, control);
  // The kernels leave the MMX state valid, which shares its registers with the x87 unit. It is
  // emptied before ordinary library code runs again.
  empty_mmx_state();
  // The text has to be copied out before fclose(), because the temporary file disappears when
  // closed.
  outcome.output = read_all(file);
  std::fclose(file);
  return outcome;
}

// The output of a clean loop: a header per run, then the listed status lines.
std::string clean_output(uint32_t runs, const std::vector<uint32_t>& status_tests,
                         const Availability& availability = {}) {
  std::string text;
  for (uint32_t run = 0; run < runs; ++run) {
    text += "*****  MMX multiplication test run " + std::to_string(run) + " ****\n";
    for (uint32_t test : status_tests) text += status_line(test, availability, {});
  }
  return text;
}

TEST(TestLoop, StatusLinesForEachSetting) {
  struct Case {
    Settings settings;
    std::vector<uint32_t> status_tests;
  };
  // Settings are count, disp and runs. A line appears at each multiple of disp and at the last
  // test, once if both coincide, as with {30, 10, 1}. Numbering restarts with each run: {513, 257,
  // 3} prints 257 and 513 three times, since 514 lies beyond the count.
  const Case cases[] = {
      {{25, 10, 1}, {10, 20, 25}},  // the last test of a run always shows
      {{30, 10, 1}, {10, 20, 30}},
      {{5, 4294967295u, 1}, {5}},   // interval beyond the count: only the last
      {{4, 1, 1}, {1, 2, 3, 4}},
      {{600, 256, 2}, {256, 512, 600}},  // across block boundaries
      {{513, 257, 3}, {257, 513}},
      {{1, 1, 1}, {1}},
      {{100, 10, 0}, {}},  // no run at all
  };
  for (const Case& c : cases) {
    for (const BlockRoutines& routines : {best_block_routines(), plain_block_routines()}) {
      LoopResult outcome = run_loop(c.settings, {}, routines);
      EXPECT_EQ(outcome.output, clean_output(c.settings.runs, c.status_tests))
          << routines.name << " count " << c.settings.count << " disp " << c.settings.disp;
      EXPECT_FALSE(outcome.counts.any());
    }
  }
}

TEST(TestLoop, UnavailableCheckHasNoStatusItem) {
  Availability availability = without({CheckKind::pmulhuw});
  LoopResult outcome = run_loop({20, 10, 1}, availability, best_block_routines());
  EXPECT_EQ(outcome.output, clean_output(1, {10, 20}, availability));
}

// A processor whose PMULHW is wrong in exactly one test: the one with
// operand A `defective_a`.
struct OneWrongPmulhw final : BlockKernels {
  WordQuad defective_a;
  explicit OneWrongPmulhw(const WordQuad& a) : defective_a(a) {}
  void run(TestBlock& block, size_t n, const Availability& availability) const override {
    // The real kernels must run first, as they write the results that are then spoiled.
    run_kernels_on_block(block, n, availability);
    for (size_t i = 0; i < n; ++i) {
      // XOR changes the lane whatever its right value is, so the quad is sure to mismatch.
      if (quads_equal(block.a[i], defective_a)) block.result[index_of(CheckKind::pmulhw)][i].lane[3] ^= 0x0100;
    }
  }
};

// Replays the default generator from its start, drawing A and then B for each test. Test 10
// therefore takes eleven pairs, and A of the last is returned. This holds for one quad per
// operand, as in run_loop().
WordQuad operands_of_test(uint32_t test) {
  OperandGenerator generator;
  WordQuad a, b;
  for (uint32_t i = 0; i <= test; ++i) {  // i = 0: the probe's operands
    fill_quad(generator, a);
    fill_quad(generator, b);
  }
  return a;
}

TEST(TestLoop, MismatchIsCountedOnItsOwnStatusLineAndKeptAcrossRuns) {
  const OneWrongPmulhw defective(operands_of_test(10));
  for (BlockRoutines routines : {best_block_routines(), plain_block_routines()}) {
    // Only the kernels are replaced in this copy of the routines; operand filling stays that of
    // the set under test.
    routines.kernels = &defective;
    LoopResult outcome = run_loop({10, 5, 2}, {}, routines);
    ErrorCounts one{{0, 1, 0}};
    // The fault falls in test 10 of run 0, so the line for test 5 still shows 0. Run 1 shows 1 on
    // both lines: the counts carry over, and the generator goes on to new operands. Had it started
    // again, the count would reach 2.
    std::string expected = "*****  MMX multiplication test run 0 ****\n" + status_line(5, {}, {}) +
                           status_line(10, {}, one) + "*****  MMX multiplication test run 1 ****\n" +
                           status_line(5, {}, one) + status_line(10, {}, one);
    EXPECT_EQ(outcome.output, expected) << routines.name;
    EXPECT_EQ(outcome.counts.of(CheckKind::pmulhw), 1u);
    EXPECT_EQ(exit_code_for(outcome.counts), 2);
  }
}

// A processor whose PMULHW is wrong in every quad of every test.
struct AlwaysWrongPmulhw final : BlockKernels {
  void run(TestBlock& block, size_t n, const Availability& availability) const override {
    run_kernels_on_block(block, n, availability);
    for (size_t i = 0; i < n; ++i) block.result[index_of(CheckKind::pmulhw)][i].lane[3] ^= 0x0100;
  }
};

// Quad `quad` of A of the test at `place` of `width`'s sequence.
WordQuad operand_a_at(SequencePlace place, int width, int quad) {
  // Rebuilds the operand from the place alone, independently of the loop, so a record is proved to
  // lead back to the values that failed.
  OperandGenerator generator = generator_at(place, width);
  TestBlock block;
  plain_block_routines().fill_operands(generator, block.a, block.b, quads_per_operand(width));
  return block.a[quad];
}

// Tests across the end of a period, each recorded with the place whose
// operands it had: with new periods the test after the last of a period is
// test 1 of the next; without (the classic run), the sequence goes round
// again in period 0.
TEST(TestLoop, RecordsNameThePeriodTheirOperandsCameFrom) {
  const AlwaysWrongPmulhw defective;
  struct Case {
    int width;
    bool new_periods;
    SequencePlace start;
    SequencePlace sixth;  // the place of the sixth test
  };
  // Tests in one period: 2^28 at width 64, and an eighth of that at width 512, where each test
  // uses eight quads.
  constexpr uint64_t k64 = uint64_t{1} << 28;
  constexpr uint64_t k512 = uint64_t{1} << 25;
  // Places are {period, sequence}, with sequence counting from 1. Starting at {0, k64 - 2}, tests
  // 1 to 3 finish the period, test 4 is {1, 1} and test 6 is {1, 3}. The classic run just adds
  // five and gets k64 + 3. In the last row the sequence is already in its third round of k64 / 4
  // tests, and the end of that round leads to period 10.
  const Case table[] = {
      {64, true, {0, k64 - 2}, {1, 3}},
      {64, false, {0, k64 - 2}, {0, k64 + 3}},
      {128, true, {4, k64 / 2 - 4}, {5, 1}},
      {512, true, {0, k512 - 1}, {1, 4}},
      {512, false, {0, k512 - 1}, {0, k512 + 4}},
      {256, true, {9, 3 * (k64 / 4) - 2}, {10, 3}},  // a test number of round 3 of period 9
  };
  for (BlockRoutines routines : {best_block_routines(), plain_block_routines()}) {
    routines.kernels = &defective;
    for (const Case& c : table) {
      if (!width_supported(detect_cpu_features(), c.width)) {
        std::printf("[  SKIPPED ] width %d: this processor lacks it\n", c.width);
        // Moves on to the next row instead of skipping the test, so the widths this processor has
        // are still checked.
        continue;
      }
      auto log = std::make_unique<FailureLog>();
      LoopControl control;
      control.width = c.width;
      control.first_sequence = c.start.sequence;
      control.first_period = c.start.period;
      if (c.new_periods) control.new_periods = true;  // the classic run's control is the default one
      control.log = log.get();
      // The generator decides the operands, while the control's first period and sequence decide
      // what is recorded. Both must be given the same start, or the records would name the wrong
      // places.
      OperandGenerator generator = generator_at(c.start, c.width);
      ErrorCounts counts;
      const LoopOutcome outcome = run_tests({8, 8, 1}, {}, routines, generator, counts, control);
      empty_mmx_state();
      const std::string what = std::string(routines.name) + " width " + std::to_string(c.width) +
                               (c.new_periods ? " new periods" : " classic");
      ASSERT_EQ(outcome.tests_run, 8u) << what;
      // The counter goes up once per wrong test, while the log takes one record per wrong quad: at
      // width 512 that is 8 counted and 64 logged.
      EXPECT_EQ(counts.of(CheckKind::pmulhw), 8u) << what;
      const size_t quads = quads_per_operand(c.width);
      ASSERT_EQ(log->count, 8 * quads) << what;
      for (size_t r = 0; r < log->count; ++r) {
        const MismatchRecord& record = log->records[r].test;
        // Records come in test order, with all quads of a test together. At width 512, record 17
        // gives 17 / 8 = 2, the third test.
        const uint64_t test = r / quads;
        EXPECT_EQ(record.test, test + 1) << what;
        const SequencePlace expected = c.new_periods ? place_after(c.start, test, c.width)
                                                     : SequencePlace{0, c.start.sequence + test};
        EXPECT_EQ(record.period, expected.period) << what << " test " << test + 1;
        EXPECT_EQ(record.sequence, expected.sequence) << what << " test " << test + 1;
        EXPECT_TRUE(quads_equal(record.a, operand_a_at({record.period, record.sequence}, c.width, record.quad)))
            << what << " test " << test + 1 << " quad " << record.quad;
        // Zero-based, so this is the sixth test. The literal places in the table also check
        // place_after(), which the expectation above relies on.
        if (test == 5) {
          EXPECT_EQ(record.period, c.sixth.period) << what;
          EXPECT_EQ(record.sequence, c.sixth.sequence) << what;
        }
      }
    }
  }
}

// Between the first kernel and EMMS nothing may touch the x87 unit: with the
// MMX state valid, any x87 load overflows the register stack.
TEST(TestLoop, LeavesTheX87UnitAlone) {
  // Clears the exception flags, so those found afterwards were raised since this point.
  asm volatile("fninit");
  FILE* file = testing::temporary_file();
  StatusOutput output{file, false, 0};
  OperandGenerator generator;
  ErrorCounts counts;
  // Everything a loop can do on the way: print, publish progress, log.
  SharedCounter tests_done, mismatches_found;
  FailureLog log;
  LoopControl control;
  control.output = &output;
  control.tests_done = &tests_done;
  control.mismatches_found = &mismatches_found;
  control.log = &log;
  // An hour ahead: the loop has a deadline to watch but does not reach it.
  control.deadline_ms = ms_clock() + 3600 * 1000;
  run_tests({300, 1, 2}, {}, best_block_routines(), generator, counts, control);
  uint16_t status;
  // The exception flags are sticky, so one reading covers the whole loop. It is taken before EMMS
  // and fclose(), so that later code cannot add to it.
  asm volatile("fnstsw %0" : "=m"(status));
  empty_mmx_state();
  std::fclose(file);
  constexpr uint16_t kInvalidOperation = 0x01, kStackFault = 0x40;
  EXPECT_EQ(status & (kInvalidOperation | kStackFault), 0) << std::hex << status;
}

TEST(Report, Lines) {
  struct Case {
    Availability availability;
    int64_t elapsed_ms;
    ErrorCounts counts;
    const char* expected;
  };
  // Seconds are printed six wide with two decimals: 1234 ms gives 1.23 and 5 ms rounds up to 0.01,
  // while 3000000.00 simply outgrows the field. A missing check is reported but is not an error,
  // even when all three are missing.
  const Case cases[] = {
      {{}, 12300, {}, "used time =  12.30 s\nno errors detected ... press any key\n"},
      {{}, 3500, {}, "used time =   3.50 s\nno errors detected ... press any key\n"},
      {{}, 0, {{0, 0, 1}}, "used time =   0.00 s\noh dear, processor is defective ... press any key\n"},
      {without({CheckKind::pmulhuw}), 1234, {},
       "pmullhuw not supported\nused time =   1.23 s\nno errors detected ... press any key\n"},
      {without({CheckKind::pmulhw}), 5, {}, "pmullhw not supported\nused time =   0.01 s\nno errors detected ... press any key\n"},
      {without({CheckKind::pmullw, CheckKind::pmulhw, CheckKind::pmulhuw}), 0, {},
       "pmullw not supported\npmullhw not supported\npmullhuw not supported\nused time =   0.00 s\n"
       "no errors detected ... press any key\n"},
      // Elapsed time beyond the 24.8 days a 32-bit millisecond count holds.
      {{}, 3000000000, {}, "used time = 3000000.00 s\nno errors detected ... press any key\n"},
  };
  for (const Case& c : cases) {
    FILE* file = testing::temporary_file();
    print_report(file, c.availability, c.elapsed_ms, c.counts.any());
    EXPECT_EQ(read_all(file), c.expected);
    std::fclose(file);
  }
}

TEST(Report, ExitCodes) {
  EXPECT_EQ(exit_code_for({}), 0);
  EXPECT_EQ(exit_code_for({{1, 0, 0}}), 2);
  // The low 32 bits of this count are zero, so narrowing it to 32 bits would turn the failure into
  // exit code 0.
  EXPECT_EQ(exit_code_for({{0, 0, uint64_t{1} << 32}}), 2);
}

}  // namespace
}  // namespace tarvelo
