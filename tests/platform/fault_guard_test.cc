#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>

#include "platform/platform.h"

namespace tarvelo {
namespace {

// Routines that really fault. The faulting instruction is in assembly so
// that no compiler or sanitizer instrumentation stands in front of it.
void illegal_instruction(void*) { asm volatile("ud2"); }

void bad_address(void*) {
  uintptr_t address = 16;
  asm volatile("movl (%0), %%eax" : : "r"(address) : "eax", "memory");
}

void divide_by_zero(void*) {
  asm volatile("xorl %%edx, %%edx\n\tmovl $1, %%eax\n\txorl %%ecx, %%ecx\n\tdivl %%ecx"
               : : : "eax", "ecx", "edx");
}

void breakpoint_trap(void*) { asm volatile("int3"); }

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
  };
  void* page = page_past_end_of_file();
  ASSERT_NE(page, nullptr);
  const Case cases[] = {
      {"undefined instruction (SIGILL)", illegal_instruction, nullptr},
      {"bad memory access (SIGSEGV)", bad_address, nullptr},
      {"access beyond the end of a mapped file (SIGBUS)", beyond_end_of_file, page},
      {"division by zero (SIGFPE)", divide_by_zero, nullptr},
      {"breakpoint trap (SIGTRAP)", breakpoint_trap, nullptr},
  };
  for (const Case& c : cases) EXPECT_FALSE(run_guarded(c.call, c.context)) << c.what;
}

struct Progress {
  int steps = 0;
};

void step_then_fault(void* context) {
  static_cast<Progress*>(context)->steps = 1;
  asm volatile("ud2" ::: "memory");
  static_cast<Progress*>(context)->steps = 2;
}

void step_and_return(void* context) { static_cast<Progress*>(context)->steps += 10; }

TEST(FaultGuard, CompletedCallReturnsTrueAndFaultAbandonsTheRest) {
  Progress progress;
  int caller_local = 42;
  EXPECT_TRUE(run_guarded(step_and_return, &progress));
  EXPECT_EQ(progress.steps, 10);
  EXPECT_FALSE(run_guarded(step_then_fault, &progress));
  EXPECT_EQ(progress.steps, 1);  // what ran before the fault stays done, nothing after it ran
  EXPECT_EQ(caller_local, 42);
}

TEST(FaultGuard, FaultsAgainAndAgain) {
  // A signal left blocked or a handler left reset would end the process here.
  for (int i = 0; i < 500; ++i) {
    ASSERT_FALSE(run_guarded(i % 2 ? illegal_instruction : bad_address, nullptr)) << i;
  }
  Progress progress;
  EXPECT_TRUE(run_guarded(step_and_return, &progress));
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

// The guard must leave the processor state as it was at the fault: a
// kernel's MMX registers survive its fault (the MMX state is not emptied).
void load_mm0_then_fault(void* value) {
  // The tests are built without MMX, so the compiler never uses mm0 itself.
  asm volatile("movq (%0), %%mm0\n\tud2" : : "r"(value) : "memory");
}

TEST(FaultGuard, KeepsTheMmxStateOfTheFault) {
  uint64_t value = 0x0123456789ABCDEFull;
  ASSERT_FALSE(run_guarded(load_mm0_then_fault, &value));
  uint64_t mm0 = 0;
  struct {
    uint32_t control, status, tags, rest[4];
  } environment;
  asm volatile("movq %%mm0, %0\n\tfnstenv %1" : "=m"(mm0), "=m"(environment));
  asm volatile("emms\n\tfninit");
  EXPECT_EQ(mm0, value);
  // MMX marks every x87 register in use (tag 3 is "empty"); a reset state
  // would have them all empty.
  for (int reg = 0; reg < 8; ++reg) EXPECT_NE((environment.tags >> (2 * reg)) & 3, 3u) << "register " << reg;
}

}  // namespace
}  // namespace tarvelo
