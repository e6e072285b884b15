// The POSIX fault guard: the signal each fault raises, and the guard's
// handlers, which exist only while a guarded call runs.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "deliberate_faults.h"
#include "platform/fault_guard_testing.h"
#include "platform/platform.h"

namespace tarvelo {
namespace {

using testing::bad_address;
using testing::breakpoint_trap;
using testing::divide_by_zero;
using testing::illegal_instruction;

// A page of a file that has since shrunk to nothing: touching it is a bus error.
void beyond_end_of_file(void* page) { asm volatile("movl (%0), %%eax" : : "r"(page) : "eax", "memory"); }

void* page_past_end_of_file() {
  FILE* file = std::tmpfile();
  int fd = fileno(file);
  long size = sysconf(_SC_PAGESIZE);
  if (ftruncate(fd, size) != 0) return nullptr;
  void* page = mmap(nullptr, static_cast<size_t>(size), PROT_READ, MAP_SHARED, fd, 0);
  if (page == MAP_FAILED || ftruncate(fd, 0) != 0) return nullptr;
  return page;
}

TEST(FaultGuard, ReportsEveryKindOfFault) {
  struct Case {
    const char* what;
    void (*call)(void*);
    void* context;
    int signal_number;
    const char* name;
  };
  void* page = page_past_end_of_file();
  ASSERT_NE(page, nullptr);
  const Case cases[] = {
      {"undefined instruction", illegal_instruction, nullptr, SIGILL, "SIGILL"},
      {"bad memory access", bad_address, nullptr, SIGSEGV, "SIGSEGV"},
      {"access beyond the end of a mapped file", beyond_end_of_file, page, SIGBUS, "SIGBUS"},
      {"division by zero", divide_by_zero, nullptr, SIGFPE, "SIGFPE"},
      {"breakpoint trap", breakpoint_trap, nullptr, SIGTRAP, "SIGTRAP"},
  };
  for (const Case& c : cases) {
    int fault = 0;
    EXPECT_FALSE(run_guarded(c.call, c.context, &fault)) << c.what;
    EXPECT_EQ(fault, c.signal_number) << c.what;
    EXPECT_EQ(fault_name(fault), c.name) << c.what;
  }
}

int g_own_handler_calls = 0;
void own_handler(int) { ++g_own_handler_calls; }

TEST(FaultGuard, HandlersExistOnlyDuringTheCall) {
  struct sigaction own = {}, before_default, seen;
  own.sa_handler = own_handler;
  sigemptyset(&own.sa_mask);
  struct sigaction saved_ill, saved_trap;
  sigaction(SIGILL, &own, &saved_ill);
  sigaction(SIGTRAP, nullptr, &saved_trap);
  sigaction(SIGFPE, nullptr, &before_default);

  EXPECT_FALSE(run_guarded(illegal_instruction, nullptr));
  sigaction(SIGILL, nullptr, &seen);
  EXPECT_EQ(seen.sa_handler, own_handler);
  sigaction(SIGFPE, nullptr, &seen);
  EXPECT_EQ(seen.sa_handler, before_default.sa_handler);
  raise(SIGILL);  // the process's own handler, not the guard's, gets it now
  EXPECT_EQ(g_own_handler_calls, 1);

  sigaction(SIGILL, &saved_ill, nullptr);
}

void mark_ran(void* context) { *static_cast<bool*>(context) = true; }

// A handler the system refuses (the last one, so the earlier ones were
// already installed): the call never runs unguarded, the handlers installed
// so far are taken back, and the next call, with the handlers granted, is
// guarded again.
TEST(FaultGuard, RefusedHandlerMeansTheCallDoesNotRun) {
  struct sigaction own = {}, saved_ill, seen;
  own.sa_handler = own_handler;
  sigemptyset(&own.sa_mask);
  sigaction(SIGILL, &own, &saved_ill);

  refuse_fault_guard_handler_for_testing(SIGTRAP);
  bool ran = false;
  int fault = 0;
  EXPECT_FALSE(run_guarded(mark_ran, &ran, &fault));
  EXPECT_FALSE(ran);
  EXPECT_EQ(fault, kFaultGuardUnavailable);
  EXPECT_EQ(fault_name(fault), "fault guard unavailable");
  sigaction(SIGILL, nullptr, &seen);
  EXPECT_EQ(seen.sa_handler, own_handler);
  auto faulting_lambda = [] { asm volatile("ud2"); };
  EXPECT_FALSE(run_guarded_call(faulting_lambda, &fault));
  EXPECT_EQ(fault, kFaultGuardUnavailable);

  refuse_fault_guard_handler_for_testing(0);
  EXPECT_FALSE(run_guarded_call(faulting_lambda, &fault));
  EXPECT_EQ(fault, SIGILL);
  EXPECT_TRUE(run_guarded(mark_ran, &ran, &fault));
  EXPECT_TRUE(ran);
  sigaction(SIGILL, &saved_ill, nullptr);
}

}  // namespace
}  // namespace tarvelo
