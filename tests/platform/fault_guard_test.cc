// The fault guard's behaviour on every system; the faults each system
// reports, and how its handlers come and go, are tested in
// fault_guard_posix_test.cc and fault_guard_windows_test.cc.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "deliberate_faults.h"
#include "platform/platform.h"

namespace tarvelo {
namespace {

using testing::bad_address;
using testing::illegal_instruction;
using testing::load_mm0_then_fault;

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

// Each thread has a guard of its own: faults on several threads at once each
// come back to their own thread, with their own fault, while other threads'
// calls complete.
TEST(FaultGuard, GuardsEachThreadOnItsOwn) {
  int illegal_fault = 0, address_fault = 0;
  ASSERT_FALSE(run_guarded(illegal_instruction, nullptr, &illegal_fault));
  ASSERT_FALSE(run_guarded(bad_address, nullptr, &address_fault));
  ASSERT_NE(illegal_fault, address_fault);

  constexpr int kThreads = 8, kRounds = 300;
  std::atomic<int> ready{0};
  std::vector<std::string> errors(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      ready.fetch_add(1);
      while (ready.load() < kThreads) std::this_thread::yield();
      for (int round = 0; round < kRounds && errors[t].empty(); ++round) {
        int kind = (t + round) % 3;
        Progress progress;
        int fault = 0;
        bool completed = run_guarded(kind == 0 ? step_and_return : kind == 1 ? illegal_instruction : bad_address,
                                     &progress, &fault);
        bool right = kind == 0 ? completed && progress.steps == 10
                               : !completed && fault == (kind == 1 ? illegal_fault : address_fault);
        if (!right) errors[t] = "round " + std::to_string(round) + ", fault " + std::to_string(fault);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(errors[t], "") << "thread " << t;
}

// The guard must leave the processor state as it was at the fault: a
// kernel's MMX registers survive its fault (the MMX state is not emptied).
TEST(FaultGuard, KeepsTheMmxStateOfTheFault) {
  uint64_t value = 0x0123456789ABCDEFull;
  ASSERT_FALSE(run_guarded(load_mm0_then_fault, &value));
  uint64_t mm0 = 0;
  struct {
    uint32_t control, status, tags, rest[4];
  } environment;
  // The environment first: reading mm0, an MMX instruction, marks every
  // register in use itself.
  asm volatile("fnstenv %1\n\tmovq %%mm0, %0" : "=m"(mm0), "=m"(environment));
  asm volatile("emms\n\tfninit");
  EXPECT_EQ(mm0, value);
  // MMX marks every x87 register in use (tag 3 is "empty"); a reset or
  // emptied state would have them all empty.
  for (int reg = 0; reg < 8; ++reg) EXPECT_NE((environment.tags >> (2 * reg)) & 3, 3u) << "register " << reg;
}

}  // namespace
}  // namespace tarvelo
