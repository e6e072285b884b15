/*
 * Pins down, character by character, the text a user gets when a processor fails a test: the
 * command that repeats the test, the failure record, the verdict of a retest and the summary of a
 * sweep. The command and verdict functions return strings, which are compared directly. The
 * printers take a RunReport that points at a plan and a list of outcomes built by hand, and write
 * to a temporary file that is read back while still open. No multiplication is run here: operands,
 * expected and wrong results are literals. Because whole texts are compared, a change of spacing,
 * order or wording in the printers shows up here.
 */
#include "driver/run_report.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "file_text.h"

namespace tarvelo {
namespace {

using testing::read_all;

// The replay commands are pasted into a shell: they must run exactly the
// recorded test, whatever the program's path holds.
TEST(RunReport, ReplayCommands) {
  // The width, check and period are left to their defaults here. The result has no --width,
  // because 64 bits is not spelled out in a random test's command. The final 1 is the test count,
  // so the replay starts at test 10 and runs that test alone.
  EXPECT_EQ(replay_command("./tarvelo", 5, 10), "./tarvelo --cpus=5 --from=10 --no-wait 1");
  // kUnpinned stands for a test bound to no CPU, so the command must carry no --cpus option. CPU 0
  // in the next case is a real CPU and is named.
  EXPECT_EQ(replay_command("tarvelo", kUnpinned, 30280219), "tarvelo --from=30280219 --no-wait 1");
  EXPECT_EQ(replay_command("/opt/t/tarvelo", 0, 7, 256), "/opt/t/tarvelo --cpus=0 --width=256 --from=7 --no-wait 1");
  EXPECT_EQ(replay_command("/my tools/tarvelo", 1, 2), "'/my tools/tarvelo' --cpus=1 --from=2 --no-wait 1");
  // Inside single quotes a shell takes nothing as special except the closing quote. The apostrophe
  // is therefore written as '\'' : close the quotes, add an escaped apostrophe, open them again.
  // Without that, the semicolon would end the command and the rest would run as a second one.
  EXPECT_EQ(replay_command("it's; rm -rf x", 1, 2), "'it'\\''s; rm -rf x' --cpus=1 --from=2 --no-wait 1");
  // Unquoted, the shell would run what stands in the parentheses and put its output in place of
  // the path.
  EXPECT_EQ(replay_command("$(evil)", kUnpinned, 2), "'$(evil)' --from=2 --no-wait 1");
  // A test of a later period is named by its period; period 0 needs none.
  EXPECT_EQ(replay_command("./tarvelo", 5, 10, 64, CheckKind::pmullw, 0), "./tarvelo --cpus=5 --from=10 --no-wait 1");
  // With a period the argument is period:test, so 3:10 is test 10 of period 3.
  EXPECT_EQ(replay_command("./tarvelo", 5, 10, 64, CheckKind::pmullw, 3), "./tarvelo --cpus=5 --from=3:10 --no-wait 1");
  // The largest 64-bit period must print as an unsigned number in full; a signed conversion would
  // show -1.
  EXPECT_EQ(replay_command("./tarvelo", kUnpinned, 1, 512, CheckKind::pmulhw, UINT64_MAX),
            "./tarvelo --width=512 --from=18446744073709551615:1 --no-wait 1");
  // A sweep is replayed by row, not by test number: --resume-from takes width:row, and --rows=1
  // stops after that row.
  EXPECT_EQ(sweep_replay_command("./tarvelo", 3, 128, 4096),
            "./tarvelo --cpus=3 --exhaustive --width=128 --resume-from=128:4096 --rows=1 --no-wait");
  // Unlike a random test's command, a sweep's names the width even at 64 bits. Row 0 is printed
  // too, since it is a real row and not a missing value.
  EXPECT_EQ(sweep_replay_command("./tarvelo", kUnpinned, 64, 0),
            "./tarvelo --exhaustive --width=64 --resume-from=64:0 --rows=1 --no-wait");
}

// A check that the classic run leaves out is named in its replay lines (a
// replay without it would not run that check); a classic one keeps the line
// the classic run always printed.
TEST(RunReport, ReplayCommandsNameEveryCheckTheClassicRunLeavesOut) {
  // Going through kAllChecks means a check added to that list is tested here with no new case.
  for (CheckKind check : kAllChecks) {
    SCOPED_TRACE(check_name(check));
    // The option brings its own leading space, so an empty one leaves the words around it
    // separated by exactly one space.
    const std::string option = check_info(check).classic ? "" : std::string(" --checks=") + check_name(check);
    EXPECT_EQ(replay_command("./tarvelo", 5, 10, 128, check), "./tarvelo --cpus=5 --width=128" + option + " --from=10 --no-wait 1");
    EXPECT_EQ(sweep_replay_command("./tarvelo", 3, 64, 7, check),
              "./tarvelo --cpus=3 --exhaustive --width=64" + option + " --resume-from=64:7 --rows=1 --no-wait");
  }
}

// A failure record in full, for a check of 16-bit lanes (the text it always
// had), one of 32-bit lanes (two 32-bit lanes to a quad, each the sum of
// two word products), from a random test and from the sweep, and for the
// wide checks: pmulld's dwords, and the 64-bit lanes of pmuludq and pmuldq
// (qword operands whose low dwords are multiplied) and of vpmullq.
TEST(RunReport, RecordsInLanesOfTheCheckOwnSize) {
  // A failure and the complete text print_failures must write for it, down to the last newline.
  struct Case {
    Failure failure;
    const char* text;
  };
  // The kind is set below for the two sweep failures alone; the others keep the default, which is
  // printed as a random test.
  Failure word, pair_sum, sweep_word, sweep_pair_sum, dword, even_unsigned, even_signed, qword, byte_dot, madd52;
  // After the run, test and sequence numbers and the check come A, B, expected and got as four
  // 16-bit words, lowest first, then the width and the index of the 64-bit group. Group 1 of
  // 16-bit lanes is lanes 4-7. The second word differs, so the faulty lane is 5, and 0x2222 xor
  // 0x2A22 is 0x0800.
  word.test = {0, 7, 47, CheckKind::pmulhrsw, {{0x3A59, 0x2817, 0xB793, 0x0FD7}}, {{0x1234, 0x00FF, 0x8000, 0x7FFF}},
               {{0x1111, 0x2222, 0x3333, 0x0444}}, {{0x1111, 0x2A22, 0x3333, 0x0444}}, 128, 1};
  // Group 3 holds 32-bit lanes 6 and 7. Lane 7 is 2 x 3 + (-1) x 1 = 5, as 0xFFFF is signed. The
  // wrong word 0x0100 is the upper half of that lane, hence 0x01000005.
  pair_sum.test = {0, 7, 47, CheckKind::pmaddwd, {{0x8000, 0x8000, 0x0002, 0xFFFF}}, {{0x8000, 0x8000, 0x0003, 0x0001}},
                   {{0x0000, 0x8000, 0x0005, 0x0000}}, {{0x0000, 0x8000, 0x0005, 0x0100}}, 256, 3};
  // Words join lowest first, so FFFF, 7FFF prints as 7FFFFFFF. The check keeps the low 32 bits of
  // each product: 0x80000000 x 0xFFFFFFFF leaves 0x80000000.
  dword.test = {0, 7, 47, CheckKind::pmulld, {{0xFFFF, 0x7FFF, 0x0000, 0x8000}}, {{0x8E08, 0x7FCE, 0xFFFF, 0xFFFF}},
                {{0x71F8, 0x8031, 0x0000, 0x8000}}, {{0x71F8, 0x8031, 0x0000, 0x8100}}, 128, 1};
  // The high dwords DEADBEEF and 12345678 take no part in the product. They appear in the A and B
  // rows, which show whole operands, but not in the lane line, which shows what was multiplied.
  even_unsigned.test = {0, 7, 47, CheckKind::pmuludq, {{0xFFFF, 0xFFFF, 0xBEEF, 0xDEAD}},
                        {{0xFFFF, 0xFFFF, 0x5678, 0x1234}}, {{0x0001, 0x0000, 0xFFFE, 0xFFFF}},
                        {{0x0001, 0x0000, 0xFFFE, 0x7FFF}}, 256, 2};
  // Read as signed, this is -2^31 x (2^31 - 1), which gives 0xC000000080000000; an unsigned
  // product would have a different upper half.
  even_signed.test = {0, 7, 47, CheckKind::pmuldq, {{0x0000, 0x8000, 0xFFFF, 0xFFFF}}, {{0xFFFF, 0x7FFF, 0x0000, 0x0000}},
                      {{0x0000, 0x8000, 0x0000, 0xC000}}, {{0x0001, 0x8000, 0x0000, 0xC000}}, 512, 7};
  // All 64 bits count here: -1 x 0x0000000100000001 is 0xFFFFFFFEFFFFFFFF, so the lane line prints
  // both operands in full.
  qword.test = {0, 7, 47, CheckKind::vpmullq, {{0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF}}, {{0x0001, 0x0000, 0x0001, 0x0000}},
                {{0xFFFF, 0xFFFF, 0xFFFE, 0xFFFF}}, {{0xFEFF, 0xFFFF, 0xFFFE, 0xFFFF}}, 128, 0};
  // The accumulating checks: C, then A and B in the result's lanes.
  byte_dot.test = {0, 7, 47, CheckKind::vpdpbusd, {{0x0304, 0x0102, 0x00FF, 0xFF00}}, {{0x0708, 0x0506, 0x0001, 0x8000}},
                   {{0x0045, 0x8000, 0x818F, 0xFFFF}}, {{0x0045, 0x8000, 0x808F, 0xFFFF}}, 128, 1};
  // Lane 2 adds 4 x 8 + 3 x 7 + 2 x 6 + 1 x 5 = 70 to 0x7FFFFFFF and wraps to 0x80000045 instead
  // of saturating. In lane 3 the bytes of A are unsigned and those of B signed: 16 + 255 x 1 + 255
  // x (-128) = -32369, which is 0xFFFF818F.
  byte_dot.test.c = {{0xFFFF, 0x7FFF, 0x0010, 0x0000}};
  madd52.test = {0, 7, 47, CheckKind::vpmadd52huq, {{0x0003, 0x0000, 0x0000, 0xFFF0}}, {{0xFFFF, 0xFFFF, 0xFFFF, 0x000F}},
                 {{0x0007, 0x0000, 0x0000, 0x0000}}, {{0x0107, 0x0000, 0x0000, 0x0000}}, 512, 3};
  // Only the low 52 bits of A and B are multiplied, so A counts as 3. The product 3 x (2^52 - 1)
  // has 2 in its upper 52 bits, and 5 + 2 gives 7.
  madd52.test.c = {{0x0005, 0x0000, 0x0000, 0x0000}};
  sweep_word.kind = sweep_pair_sum.kind = FailureKind::sweep_pair;
  // A sweep failure holds one lane instead of a group: width, row, second operand, lane, check,
  // first operand, expected, got. Expected comes before got here, while the printed line gives
  // them the other way round.
  sweep_word.pair = {128, 3, 0x0010, 5, CheckKind::pmaddubsw, 0x4003, 0x0104, 0x0004};
  // The second operand is stored once as 0x0010 but printed as 0x00100010, because a 32-bit lane
  // multiplies two words by it.
  sweep_pair_sum.pair = {512, 3, 0x0010, 9, CheckKind::pmaddwd, 0x40034003, 0x00080130, 0x00080030};
  const Case cases[] = {
      {word,
       "mismatch on CPU 2: run 0, test 7 (test 47 of the sequence), pmulhrsw at 128 bits, lanes 4-7\n"
       "  A        3A59 2817 B793 0FD7\n"
       "  B        1234 00FF 8000 7FFF\n"
       "  expected 1111 2222 3333 0444\n"
       "  got      1111 2A22 3333 0444\n"
       "  xor      0000 0800 0000 0000\n"
       "  lane 5: 0x2817 x 0x00FF gives 0x2A22, expected 0x2222\n"
       "  replay: ./tarvelo --cpus=2 --width=128 --checks=pmulhrsw --from=47 --no-wait 1\n"},
      {pair_sum,
       "mismatch on CPU 2: run 0, test 7 (test 47 of the sequence), pmaddwd at 256 bits, lanes 6-7\n"
       "  A        8000 8000 0002 FFFF\n"
       "  B        8000 8000 0003 0001\n"
       "  expected 80000000 00000005\n"
       "  got      80000000 01000005\n"
       "  xor      00000000 01000000\n"
       "  lane 7: 0x0002 x 0x0003 + 0xFFFF x 0x0001 gives 0x01000005, expected 0x00000005\n"
       "  replay: ./tarvelo --cpus=2 --width=256 --checks=pmaddwd --from=47 --no-wait 1\n"},
      {dword,
       "mismatch on CPU 2: run 0, test 7 (test 47 of the sequence), pmulld at 128 bits, lanes 2-3\n"
       "  A        7FFFFFFF 80000000\n"
       "  B        7FCE8E08 FFFFFFFF\n"
       "  expected 803171F8 80000000\n"
       "  got      803171F8 81000000\n"
       "  xor      00000000 01000000\n"
       "  lane 3: 0x80000000 x 0xFFFFFFFF gives 0x81000000, expected 0x80000000\n"
       "  replay: ./tarvelo --cpus=2 --width=128 --checks=pmulld --from=47 --no-wait 1\n"},
      {even_unsigned,
       "mismatch on CPU 2: run 0, test 7 (test 47 of the sequence), pmuludq at 256 bits, lane 2\n"
       "  A        DEADBEEFFFFFFFFF\n"
       "  B        12345678FFFFFFFF\n"
       "  expected FFFFFFFE00000001\n"
       "  got      7FFFFFFE00000001\n"
       "  xor      8000000000000000\n"
       "  lane 2: 0xFFFFFFFF x 0xFFFFFFFF gives 0x7FFFFFFE00000001, expected 0xFFFFFFFE00000001\n"
       "  replay: ./tarvelo --cpus=2 --width=256 --checks=pmuludq --from=47 --no-wait 1\n"},
      {even_signed,
       "mismatch on CPU 2: run 0, test 7 (test 47 of the sequence), pmuldq at 512 bits, lane 7\n"
       "  A        FFFFFFFF80000000\n"
       "  B        000000007FFFFFFF\n"
       "  expected C000000080000000\n"
       "  got      C000000080000001\n"
       "  xor      0000000000000001\n"
       "  lane 7: 0x80000000 x 0x7FFFFFFF gives 0xC000000080000001, expected 0xC000000080000000\n"
       "  replay: ./tarvelo --cpus=2 --width=512 --checks=pmuldq --from=47 --no-wait 1\n"},
      {qword,
       "mismatch on CPU 2: run 0, test 7 (test 47 of the sequence), vpmullq at 128 bits, lane 0\n"
       "  A        FFFFFFFFFFFFFFFF\n"
       "  B        0000000100000001\n"
       "  expected FFFFFFFEFFFFFFFF\n"
       "  got      FFFFFFFEFFFFFEFF\n"
       "  xor      0000000000000100\n"
       "  lane 0: 0xFFFFFFFFFFFFFFFF x 0x0000000100000001 gives 0xFFFFFFFEFFFFFEFF, expected 0xFFFFFFFEFFFFFFFF\n"
       "  replay: ./tarvelo --cpus=2 --width=128 --checks=vpmullq --from=47 --no-wait 1\n"},
      {byte_dot,
       "mismatch on CPU 2: run 0, test 7 (test 47 of the sequence), vpdpbusd at 128 bits, lanes 2-3\n"
       "  C        7FFFFFFF 00000010\n"
       "  A        01020304 FF0000FF\n"
       "  B        05060708 80000001\n"
       "  expected 80000045 FFFF818F\n"
       "  got      80000045 FFFF808F\n"
       "  xor      00000000 00000100\n"
       "  lane 3: 0x00000010 + 0xFF x 0x01 + 0x00 x 0x00 + 0x00 x 0x00 + 0xFF x 0x80 gives 0xFFFF808F, expected "
       "0xFFFF818F\n"
       "  replay: ./tarvelo --cpus=2 --width=128 --checks=vpdpbusd --from=47 --no-wait 1\n"},
      {madd52,
       "mismatch on CPU 2: run 0, test 7 (test 47 of the sequence), vpmadd52huq at 512 bits, lane 3\n"
       "  C        0000000000000005\n"
       "  A        FFF0000000000003\n"
       "  B        000FFFFFFFFFFFFF\n"
       "  expected 0000000000000007\n"
       "  got      0000000000000107\n"
       "  xor      0000000000000100\n"
       "  lane 3: 0x0000000000000005 + 0xFFF0000000000003 x 0x000FFFFFFFFFFFFF gives 0x0000000000000107, expected "
       "0x0000000000000007\n"
       "  replay: ./tarvelo --cpus=2 --width=512 --checks=vpmadd52huq --from=47 --no-wait 1\n"},
      {sweep_word,
       "mismatch on CPU 2: pmaddubsw at 128 bits, row 3, lane 5: 0x4003 x 0x0010 gives 0x0004, expected 0x0104, "
       "xor 0x0100\n"
       "  replay: ./tarvelo --cpus=2 --exhaustive --width=128 --checks=pmaddubsw --resume-from=128:3 --rows=1 "
       "--no-wait\n"},
      {sweep_pair_sum,
       "mismatch on CPU 2: pmaddwd at 512 bits, row 3, lane 9: 0x40034003 x 0x00100010 gives 0x00080030, expected "
       "0x00080130, xor 0x00000100\n"
       "  replay: ./tarvelo --cpus=2 --exhaustive --width=512 --checks=pmaddwd --resume-from=512:3 --rows=1 "
       "--no-wait\n"},
  };
  for (const Case& c : cases) {
    // The report holds plain pointers to the plan and to this list, so both must outlive the call
    // to print_failures.
    std::vector<std::unique_ptr<CpuOutcome>> outcomes;
    outcomes.push_back(std::make_unique<CpuOutcome>());
    outcomes[0]->cpu = 2;
    outcomes[0]->failures.add(c.failure);
    RunPlan plan;
    // The plan's mode is matched to the kind of failure, as it would be in a real run.
    plan.mode = c.failure.kind == FailureKind::sweep_pair ? RunMode::sweep : RunMode::random;
    plan.command_line = {"./tarvelo"};
    RunReport report;
    report.plan = &plan;
    report.outcomes = &outcomes;
    FILE* file = testing::temporary_file();
    print_failures(file, report);
    // EXPECT rather than ASSERT, so a mismatch still reaches fclose and the remaining cases are
    // still checked.
    EXPECT_EQ(read_all(file), c.text);
    std::fclose(file);
  }
}

// Retests that reproduced nowhere, whose retries a fault ended on their own CPU or on `other`.
RetestOutcome faulted(int other, int same_cpu_fault, int other_cpu_fault) {
  // The second and fourth values say whether the failure came back on its own CPU and on the other
  // one; both stay false, so a verdict can rest on the faults alone. A fault is a signal number,
  // with 0 for none.
  RetestOutcome retest{true, false, other, false};
  retest.same_cpu_fault = same_cpu_fault;
  retest.other_cpu_fault = other_cpu_fault;
  return retest;
}

TEST(RunReport, RetestVerdicts) {
  struct Case {
    RetestOutcome retest;
    int cpu;
    std::string expected;
  };
  // kUnpinned has two meanings here: as the retest's third value there was no other CPU to try,
  // and as `cpu` the test was bound to none, so the verdict says "when run again" instead of
  // naming a CPU.
  const Case cases[] = {
      {{true, true, 6, false}, 5, "reproduced on CPU 5, not on CPU 6: a defect of CPU 5"},
      {{true, true, 6, true}, 5,
       "reproduced on CPU 5, and also on CPU 6: every CPU tried gets it wrong, which points at software rather than a core"},
      {{true, false, 6, false}, 5, "not reproduced on CPU 5, not on CPU 6: a transient fault"},
      {{true, false, 6, true}, 5, "not reproduced on CPU 5, and also on CPU 6: inconsistent, both CPUs are suspect"},
      {{true, true, kUnpinned, false}, 5, "reproduced on CPU 5; no other CPU to try"},
      {{true, true, kUnpinned, false}, kUnpinned, "reproduced when run again"},
      {{true, false, kUnpinned, false}, kUnpinned, "not reproduced when run again (a transient fault)"},
      // Tests bound to no CPU, run again the same way and then on CPU 6.
      {{true, true, 6, false}, kUnpinned,
       "reproduced when run again, not on CPU 6: a defect of the CPU it ran on, which --cpus=all can find"},
      {{true, true, 6, true}, kUnpinned,
       "reproduced when run again, and also on CPU 6: every CPU tried gets it wrong, which points at software rather "
       "than a core"},
      {{true, false, 6, false}, kUnpinned, "not reproduced when run again, nor on CPU 6: a transient fault"},
      {{true, false, 6, true}, kUnpinned, "not reproduced when run again, but on CPU 6: inconsistent, CPU 6 is suspect"},
      // A processor fault that ended the retries is the CPU getting it wrong.
      {faulted(6, SIGILL, 0), 5, "a processor fault (" + fault_name(SIGILL) + ") on CPU 5, not on CPU 6: a defect of CPU 5"},
      {faulted(6, 0, SIGSEGV), 5,
       "not reproduced on CPU 5, and also a processor fault (" + fault_name(SIGSEGV) +
           ") on CPU 6: inconsistent, both CPUs are suspect"},
      {faulted(kUnpinned, SIGILL, 0), kUnpinned, "a processor fault (" + fault_name(SIGILL) + ") when run again"},
      {faulted(6, 0, SIGILL), kUnpinned,
       "not reproduced when run again, but a processor fault (" + fault_name(SIGILL) +
           ") on CPU 6: inconsistent, CPU 6 is suspect"},
  };
  // The retest does not hold the number of its own CPU, so it is passed beside it.
  for (const Case& c : cases) EXPECT_EQ(retest_verdict(c.retest, c.cpu), c.expected);
}

// A sweep's summary says exactly which rows each CPU covered, also when a
// width was reached but not a single row of it was swept.
TEST(RunReport, SweepCoverageLines) {
  std::vector<std::unique_ptr<CpuOutcome>> outcomes;
  outcomes.push_back(std::make_unique<CpuOutcome>());
  CpuOutcome& outcome = *outcomes[0];
  outcome.cpu = 3;
  outcome.widths[width_index(64)].tested = true;
  // The last two values are the first row and the number of rows swept: 100 and 3 print as rows
  // 100-102. So small a share of the pairs rounds to 0.00%.
  outcome.sweep[width_index(64)] = {true, 100, 3};
  outcome.widths[width_index(128)].tested = true;
  outcome.sweep[width_index(128)] = {true, 0, 0};
  // The second counter is the one printed for pmulhw. The errors must appear even though this
  // width has no swept rows.
  outcome.widths[width_index(128)].counts.count[1] = 2;
  RunPlan plan;
  plan.mode = RunMode::sweep;
  // Each width's last two values are its first row and the rows asked for. The resume point comes
  // from comparing these with the rows swept: 3 of 3 at 64 bits, 0 of 3 at 128.
  plan.widths = {{64, Availability{}, 100, 3}, {128, Availability{}, 0, 3}};
  RunReport report;
  report.plan = &plan;
  report.outcomes = &outcomes;
  FILE* file = testing::temporary_file();
  print_cpu_summaries(file, report);
  EXPECT_EQ(read_all(file),
            "CPU   3:  64-bit rows 100-102 swept,   0.00% of all pairs  pmullw err: 0 pmulhw err: 0 pmulhuw err: 0\n"
            "CPU   3: 128-bit no rows swept  pmullw err: 0 pmulhw err: 2 pmulhuw err: 0\n");
  std::fclose(file);
  int width = 0;
  uint32_t row = 0;
  // ASSERT, because the width and row mean nothing unless a resume point was found.
  ASSERT_TRUE(sweep_resume_point(report, width, row));  // 64 is done (3 rows asked), 128 not begun
  EXPECT_EQ(width, 128);
  EXPECT_EQ(row, 0u);
}

}  // namespace
}  // namespace tarvelo
