// The operating-system services the tool uses. Every port provides all of
// them in one file of its own (platform_posix.cc, ...), picked by the build;
// no other code knows which system it runs on.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

namespace tarvelo {

// Sets the title of the console window the tool runs in, if there is one.
// POSIX: the xterm title sequence, written to the controlling terminal only
// (never into redirected standard output) and only while in its foreground.
// Failures are ignored.
void set_console_title(const char* title);

// Prepares standard output: on a console every print call is shown before it
// returns; redirected to a file or pipe it is buffered. Returns true when
// standard output is a console.
bool prepare_console_output();

// Milliseconds of wall-clock time from a fixed point, from a monotonic clock
// that changes of the system time do not affect. 64 bits: never wraps.
int64_t ms_clock();

// Waits for one key press on the console itself (not standard input), with
// echo, line input and the interrupt key switched off for the wait only, so
// Ctrl+C is an ordinary key. Keys typed earlier are not discarded. A key that
// sends several bytes is read whole. Returns at once when there is no
// console to read or the process is not in its foreground. The console's
// settings are restored afterwards, also when a termination signal ends the
// process during the wait.
void wait_key();

// Runs call(context) under a fault guard. Returns true when it completed;
// false when the processor raised a fault or exception during it (POSIX:
// SIGILL, SIGSEGV, SIGBUS, SIGFPE or SIGTRAP), in which case the call is
// abandoned and the program continues after the guard with its variables
// intact and the processor's register state (x87/MMX included) as it was at
// the fault, and `*fault` (if given) tells which fault it was. The guard's
// handlers exist only while some thread runs a guarded call: outside that the
// process's own signal dispositions apply, also for threads not in a guard.
bool run_guarded(void (*call)(void* context), void* context, int* fault = nullptr);

// From now on the console's interrupt key (Ctrl+C) sets *flag instead of
// ending the process; a second press ends it as usual. For work that stops
// cleanly and reports what it covered.
void watch_interrupts(std::atomic<bool>* flag);

// The name of a fault that run_guarded reported ("SIGILL", ...).
std::string fault_name(int fault);

// --- logical CPUs --------------------------------------------------------

// The logical CPUs that are online, and those this process may run on.
std::vector<int> online_cpus();
std::vector<int> allowed_cpus();

// Binds the calling thread to `cpu` for good and confirms that it now runs
// there. False when the binding failed or did not take effect.
bool pin_current_thread(int cpu);

// The logical CPU the calling thread runs on at this moment; -1 if unknown.
int current_cpu();

// Where a logical CPU sits, as far as the system tells (-1 where it does not).
struct CpuPlace {
  int package = -1;
  int core = -1;
  int thread = -1;  // its place among the threads of its core
};
CpuPlace cpu_place(int cpu);

// The processor's model name; empty if the system does not tell.
std::string processor_model();

// Returned in *fault when the guard's handlers could not be installed: the call did not run.
inline constexpr int kFaultGuardUnavailable = -1;
// run_guarded for any callable: the context is the callable itself.
template <class Call>
bool run_guarded_call(Call& call, int* fault = nullptr) {
  return run_guarded([](void* context) { (*static_cast<Call*>(context))(); }, &call, fault);
}

}  // namespace tarvelo
