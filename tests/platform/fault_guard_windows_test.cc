// The Windows fault guard: the exception each fault raises, and that it
// takes only the exceptions of threads in a guarded call, leaving the rest,
// and software's own exceptions, to the handlers meant for them.
#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>

#include "deliberate_faults.h"
#include "platform/fault_guard_testing.h"
#include "platform/platform.h"

namespace tarvelo {
namespace {

using testing::bad_address;
using testing::breakpoint_trap;
using testing::divide_by_zero;
using testing::illegal_instruction;

void privileged_instruction(void*) { asm volatile("hlt"); }

TEST(FaultGuard, ReportsEveryKindOfFault) {
  struct Case {
    void (*call)(void*);
    DWORD code;
    const char* name;
  };
  const Case cases[] = {
      {illegal_instruction, EXCEPTION_ILLEGAL_INSTRUCTION, "EXCEPTION_ILLEGAL_INSTRUCTION"},
      {bad_address, EXCEPTION_ACCESS_VIOLATION, "EXCEPTION_ACCESS_VIOLATION"},
      {divide_by_zero, EXCEPTION_INT_DIVIDE_BY_ZERO, "EXCEPTION_INT_DIVIDE_BY_ZERO"},
      {breakpoint_trap, EXCEPTION_BREAKPOINT, "EXCEPTION_BREAKPOINT"},
      {privileged_instruction, EXCEPTION_PRIV_INSTRUCTION, "EXCEPTION_PRIV_INSTRUCTION"},
  };
  for (const Case& c : cases) {
    int fault = 0;
    EXPECT_FALSE(run_guarded(c.call, nullptr, &fault)) << c.name;
    EXPECT_EQ(static_cast<DWORD>(fault), c.code) << c.name;
    EXPECT_EQ(fault_name(fault), c.name);
  }
  EXPECT_EQ(fault_name(0x12345678), "exception 0x12345678");
}

// The process's own handler, registered after the guard's would be: it
// counts the undefined instructions (UD2, two bytes) it gets and steps over
// them.
std::atomic<int> g_own_handler_calls{0};

LONG CALLBACK own_handler(EXCEPTION_POINTERS* exception) {
  if (exception->ExceptionRecord->ExceptionCode != EXCEPTION_ILLEGAL_INSTRUCTION) return EXCEPTION_CONTINUE_SEARCH;
  ++g_own_handler_calls;
#if defined(__x86_64__)
  exception->ContextRecord->Rip += 2;
#else
  exception->ContextRecord->Eip += 2;
#endif
  return EXCEPTION_CONTINUE_EXECUTION;
}

struct OwnHandler {
  OwnHandler() : handle(AddVectoredExceptionHandler(0, own_handler)) { g_own_handler_calls = 0; }
  ~OwnHandler() { RemoveVectoredExceptionHandler(handle); }
  PVOID handle;
};

struct Rendezvous {
  std::atomic<bool> guarded{false};  // the guarded thread is in its call
  std::atomic<bool> done{false};     // the other thread has faulted
};

void wait_in_guard(void* context) {
  auto& rendezvous = *static_cast<Rendezvous*>(context);
  rendezvous.guarded = true;
  while (!rendezvous.done) std::this_thread::yield();
}

TEST(FaultGuard, TakesOnlyTheExceptionsOfGuardedCalls) {
  OwnHandler own;
  ASSERT_NE(own.handle, nullptr);
  EXPECT_FALSE(run_guarded(illegal_instruction, nullptr));
  EXPECT_EQ(g_own_handler_calls, 0);

  illegal_instruction(nullptr);  // after the call: the process's handler gets it
  EXPECT_EQ(g_own_handler_calls, 1);

  // While one thread is in a guarded call, another's fault is not the guard's.
  Rendezvous rendezvous;
  bool completed = false;
  std::thread guarded([&] { completed = run_guarded(wait_in_guard, &rendezvous); });
  while (!rendezvous.guarded) std::this_thread::yield();
  illegal_instruction(nullptr);
  rendezvous.done = true;
  guarded.join();
  EXPECT_EQ(g_own_handler_calls, 2);
  EXPECT_TRUE(completed);
}

// A fault inside code that has registered an exception handler on the stack
// (as 32-bit code of the C runtime does) must not leave the thread's chain of
// handlers pointing into the abandoned call.
NT_TIB* thread_block() {  // NtCurrentTeb(), which GCC 12 takes for an out-of-bounds access
  NT_TIB* block;
#if defined(__x86_64__)
  asm("movq %%gs:0x30, %0" : "=r"(block));
#else
  asm("movl %%fs:0x18, %0" : "=r"(block));
#endif
  return block;
}

EXCEPTION_DISPOSITION never_called(EXCEPTION_RECORD*, void*, CONTEXT*, void*) { return ExceptionContinueSearch; }

void register_handler_then_fault(void*) {
  EXCEPTION_REGISTRATION_RECORD record;
  record.Next = thread_block()->ExceptionList;
  record.Handler = reinterpret_cast<decltype(record.Handler)>(never_called);
  thread_block()->ExceptionList = &record;
  illegal_instruction(nullptr);
  thread_block()->ExceptionList = record.Next;
}

TEST(FaultGuard, RestoresTheThreadsHandlerChain) {
  EXCEPTION_REGISTRATION_RECORD* before = thread_block()->ExceptionList;
  EXPECT_FALSE(run_guarded(register_handler_then_fault, nullptr));
  EXPECT_EQ(thread_block()->ExceptionList, before);
}

void throw_and_catch(void* context) {
  try {
    throw std::runtime_error("handled within the call");
  } catch (const std::runtime_error&) {
    *static_cast<bool*>(context) = true;
  }
}

TEST(FaultGuard, LeavesSoftwareExceptionsToTheirHandlers) {
  // On x64 a C++ throw is an exception the system dispatches, vectored
  // handlers first.
  bool caught = false;
  EXPECT_TRUE(run_guarded(throw_and_catch, &caught));
  EXPECT_TRUE(caught);
}

void mark_ran(void* context) { *static_cast<bool*>(context) = true; }

// A handler the system refuses: the call never runs unguarded; with the
// handler granted again, the next call is guarded.
TEST(FaultGuard, RefusedHandlerMeansTheCallDoesNotRun) {
  refuse_fault_guard_handler_for_testing(1);
  bool ran = false;
  int fault = 0;
  EXPECT_FALSE(run_guarded(mark_ran, &ran, &fault));
  EXPECT_FALSE(ran);
  EXPECT_EQ(fault, kFaultGuardUnavailable);
  EXPECT_EQ(fault_name(fault), "fault guard unavailable");

  refuse_fault_guard_handler_for_testing(0);
  auto faulting_lambda = [] { illegal_instruction(nullptr); };
  EXPECT_FALSE(run_guarded_call(faulting_lambda, &fault));
  EXPECT_EQ(static_cast<DWORD>(fault), EXCEPTION_ILLEGAL_INSTRUCTION);
  EXPECT_TRUE(run_guarded(mark_ran, &ran, &fault));
  EXPECT_TRUE(ran);
}

}  // namespace
}  // namespace tarvelo
