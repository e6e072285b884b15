// tarvelo: checks whether the processor computes its packed 16-bit
// multiplies (PMULLW, PMULHW, PMULHUW) correctly, against scalar models.
#include <cstdio>

#include "checks/blocks.h"
#include "checks/checks.h"
#include "checks/known_answers.h"
#include "checks/probe.h"
#include "driver/command_line.h"
#include "driver/settings.h"
#include "driver/test_loop.h"
#include "platform/platform.h"

using namespace tarvelo;

int main(int argc, char** argv) {
  set_console_title(kConsoleTitle);
  bool console = prepare_console_output();
  Settings settings;
  if (!read_count_args(argc, argv, settings)) show_usage();

  BlockRoutines routines = best_block_routines();
  char fault[256];
  if (!models_pass_known_answers(run_model, routines, fault, sizeof fault)) {
    std::fputs(fault, stdout);
    std::fflush(stdout);
    wait_key();
    return 3;
  }

  OperandGenerator generator;
  WordQuad a, b, result;
  fill_quad(generator, a);  // the probe's operands
  fill_quad(generator, b);
  Availability availability;
  probe_instructions(a, b, result, availability);

  ErrorCounts counts;
  int64_t elapsed_ms = 0;
  if (availability.any()) {
    StatusOutput output{stdout, console, ms_clock()};
    int64_t start_ms = ms_clock();
    run_tests(settings, availability, routines, generator, counts, output);
    empty_mmx_state();  // after the last kernel, before any floating point
    elapsed_ms = ms_clock() - start_ms;
  }
  print_report(stdout, availability, elapsed_ms, counts);
  std::fflush(stdout);
  wait_key();
  return exit_code_for(counts);
}
