// A small program for the tests of the stop signals: it watches them as the
// first argument says, prints "ready", and once a signal was seen prints its
// name, then either waits to be ended by the next one ("watch"), ends itself
// by the signal seen ("end"), or exits 0 ("interrupts", watch_interrupts).
// "end-now N" ends it by signal N at once.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "platform/platform.h"

int main(int argc, char** argv) {
  using namespace tarvelo;
  if (argc == 3 && std::strcmp(argv[1], "end-now") == 0) end_by_signal(std::atoi(argv[2]));
  if (argc != 2) return 64;
  const bool interrupts = std::strcmp(argv[1], "interrupts") == 0;
  std::atomic<int> seen{0};
  std::atomic<bool> interrupted{false};
  if (interrupts) {
    watch_interrupts(&interrupted);
  } else {
    watch_stop_signals(&seen);
  }
  std::printf("ready\n");
  std::fflush(stdout);
  for (int ms = 0; ms < 20000 && seen.load() == 0 && !interrupted.load(); ++ms) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  if (interrupts) {
    std::printf(interrupted.load() ? "interrupted\n" : "timed out\n");
    return 0;
  }
  std::printf("seen %s\n", signal_name(seen.load()).c_str());
  std::fflush(stdout);
  if (std::strcmp(argv[1], "end") == 0) end_by_signal(seen.load());
  for (int ms = 0; ms < 20000; ++ms) std::this_thread::sleep_for(std::chrono::milliseconds(1));  // the next signal ends it
  std::printf("still running\n");
  return 0;
}
