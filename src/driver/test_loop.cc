#include "driver/test_loop.h"

#include <algorithm>
#include <cinttypes>

#include "platform/platform.h"

namespace tarvelo {
namespace {

constexpr int64_t kFlushIntervalMs = 1000;

void print_status_line(StatusOutput& output, uint32_t test, const Availability& availability,
                       const ErrorCounts& counts) {
  char line[128];
  format_status_line(line, sizeof line, test, availability, counts);
  std::fputs(line, output.out);
  if (output.console) return;
  int64_t now = ms_clock();
  if (now - output.last_flush_ms >= kFlushIntervalMs) {
    std::fflush(output.out);
    output.last_flush_ms = now;
  }
}

// Adds the block's mismatches to `counts`. The fast routines only screen: a
// block in which they find a mismatch is judged again by the plain models.
void tally_block(const TestBlock& block, size_t n, const Availability& availability,
                 const BlockRoutines& routines, ErrorCounts& counts) {
  MismatchCounts found;
  routines.count_mismatches(block, n, availability, found);
  if (found[0] == 0 && found[1] == 0 && found[2] == 0) return;
  plain_block_routines().count_mismatches(block, n, availability, found);
  for (int k = 0; k < kCheckCount; ++k) counts.count[k] += found[k];
}

void run_one(uint32_t count, uint32_t disp, const Availability& availability,
             const BlockRoutines& routines, OperandGenerator& generator, ErrorCounts& counts,
             StatusOutput& output, TestBlock& block) {
  // 64-bit test numbers: test + disp and the block bounds never wrap, and the
  // loop ends after test `count` even when that is 4,294,967,295.
  uint64_t next_status = disp;
  for (uint64_t first = 1; first <= count;) {
    uint64_t last = std::min({first + kMaxBlockTests - 1, uint64_t{count}, next_status});
    size_t n = static_cast<size_t>(last - first + 1);
    routines.fill_operands(generator, block.a, block.b, n);
    routines.run_kernels(block, n, availability);
    tally_block(block, n, availability, routines, counts);
    if (last == next_status || last == count) {
      print_status_line(output, static_cast<uint32_t>(last), availability, counts);
    }
    if (last == next_status) next_status += disp;
    first = last + 1;
  }
}

}  // namespace

size_t format_status_line(char* buffer, size_t size, uint32_t test, const Availability& availability,
                          const ErrorCounts& counts) {
  size_t length = 0;
  auto append = [&](int written) {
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

void run_tests(const Settings& settings, const Availability& availability,
               const BlockRoutines& routines, OperandGenerator& generator, ErrorCounts& counts,
               StatusOutput& output) {
  TestBlock block;
  for (uint32_t run = 0; run < settings.runs; ++run) {
    std::fprintf(output.out, "*****  MMX multiplication test run %" PRIu32 " ****\n", run);
    run_one(settings.count, settings.disp, availability, routines, generator, counts, output, block);
  }
}

void print_report(FILE* out, const Availability& availability, int64_t elapsed_ms,
                  const ErrorCounts& counts) {
  // The second and third texts are the tool's own, kept as they always were.
  static constexpr const char* kNotSupported[kCheckCount] = {
      "pmullw not supported\n", "pmullhw not supported\n", "pmullhuw not supported\n"};
  for (CheckKind check : kAllChecks) {
    if (!availability.has(check)) std::fputs(kNotSupported[index_of(check)], out);
  }
  std::fprintf(out, "used time = %6.2f s\n", static_cast<double>(elapsed_ms) * 0.001);
  std::fputs(counts.any() ? "oh dear, processor is defective" : "no errors detected", out);
  std::fputs(" ... press any key\n", out);
}

int exit_code_for(const ErrorCounts& counts) { return counts.any() ? 2 : 0; }

}  // namespace tarvelo
