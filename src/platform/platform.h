// The operating-system services the tool uses. Every port provides all of
// them, picked by the build: on Windows platform_windows.cc and
// files_windows.cc; on Linux the files that all Unix systems share
// (platform_unix.cc, fault_guard_unix.cc, stop_signals_unix.cc,
// files_unix.cc) and platform_linux.cc. No other code knows which system
// it runs on.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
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

// Milliseconds of processor time the calling thread has used so far; -1
// when the system does not tell.
int64_t thread_cpu_time_ms();

// Waits for one key press on the console itself (not standard input), with
// echo, line input and the interrupt key switched off for the wait only, so
// Ctrl+C is an ordinary key. Keys typed earlier are not discarded. A key that
// sends several bytes is read whole. Returns at once when there is no
// console to read or the process is not in its foreground. The console's
// settings are restored afterwards, also when a termination signal ends the
// process during the wait. Unix: does not wait once a stop signal of
// watch_stop_signals was caught, and such a signal during the wait ends the
// wait (the caller then ends as that signal asks); a job stopped during the
// wait (SIGTSTP) gets the user's settings back while it is stopped, and the
// wait's again when it is continued in the foreground.
void wait_key();

// Runs call(context) under a fault guard. Returns true when it completed;
// false when the processor raised a fault or exception during it (POSIX:
// SIGILL, SIGSEGV, SIGBUS, SIGFPE or SIGTRAP), in which case the call is
// abandoned and the program continues after the guard with its variables
// intact and the processor's register state (x87/MMX included) as it was at
// the fault, and `*fault` (if given) tells which fault it was. The guard's
// handlers exist only while some thread runs a guarded call: outside that the
// process's own signal dispositions apply, also for threads not in a guard.
// When the system refuses to install a handler, the call is not run at all:
// false, with *fault = kFaultGuardUnavailable (declared at the end).
bool run_guarded(void (*call)(void* context), void* context, int* fault = nullptr);

// From now on the console's interrupt key (Ctrl+C; SIGINT) sets *flag
// instead of ending the process; a second press ends it as usual. For work
// that stops cleanly and reports what it covered. An interrupt signal that
// was ignored when the process started stays ignored.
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

// --- the machine, for a report ----------------------------------------------

// Where the Linux readers find sysfs and procfs: `root` + "sys/..." and
// `root` + "proc/...". "/" unless a test points them at a tree of its own;
// set it before any reader runs. Systems that read no such files ignore it.
void set_system_root(const std::string& root);

// What identifies the system; an empty string where it does not tell.
struct SystemFacts {
  std::string host_name;
  std::string os_name;         // uname's system name ("Linux"); "Windows"
  std::string kernel_release;  // uname's release ("6.1.0-18-amd64"); Windows: its version ("10.0.19045")
};
SystemFacts system_facts();

// What the system tells of one logical CPU at the moment of asking; -1 or
// no value where it does not (a virtual machine often has no temperature,
// frequency or microcode revision to give). Windows gives the NUMA node only.
struct CpuFacts {
  int numa_node = -1;
  std::optional<uint64_t> microcode_revision;
  std::optional<double> frequency_mhz;  // the current clock
  // The reading of the CPU's core or CCD, else of its package or die (some
  // sensors give only those); none where no sensor can be tied to the CPU.
  std::optional<double> temperature_c;
  // The sensor it came from: the driver or "thermal", and the sensor's label
  // or zone type ("k10temp Tccd3", "coretemp Core 5", "thermal x86_pkg_temp");
  // empty without a temperature.
  std::string temperature_source;
  // Where frequency_mhz came from: "cpufreq" (what the kernel last saw the
  // CPU run at) or "/proc/cpuinfo" (often the nominal clock in a virtual
  // machine); empty when there is no frequency.
  std::string frequency_source;
};
CpuFacts cpu_facts(int cpu);
// Only the temperature of cpu_facts, read without the rest (cheap enough to
// sample every few seconds).
std::optional<double> cpu_temperature_c(int cpu);

// --- report files ------------------------------------------------------------

// What is at a path, for an output file: nothing yet, a regular file, something that is not a regular file (FIFO, character device: written once, directly), or a problem (missing directory, a directory, no permission...) with the system's reason in *error.
enum class OutputPathKind { absent, regular_file, special_file, unusable };
OutputPathKind output_path_kind(const std::string& path, std::string* error);
// Replaces the file at `path` with `contents` atomically: written to a temporary file in the same directory (hidden: ".<name>.tmp-<pid>-<n>", never ending in the original name's extension), flushed to disk, renamed over `path`, the directory flushed. False with the system's reason in *error on failure; `path` is then untouched and the temporary file removed.
bool replace_file_atomically(const std::string& path, const std::string& contents, std::string* error);
// Writes `contents` to `path` once, directly, without creating it (for FIFOs and devices); false with the reason in *error.
// Unix: a FIFO without a reader (or a slow one) is waited for until the first stop signal of watch_stop_signals comes, which abandons the write (reason "stopped by SIGTERM before it was written"); after one caught before the call, a FIFO without a reader is not waited for.
bool write_file_directly(const std::string& path, const std::string& contents, std::string* error);
// All three above, and the reading of a report for a summary, refuse to follow a symbolic link that sits in a sticky, world-writable directory and that neither this user (its effective id) nor the directory's owner owns: another user may have planted it there (the rule of the kernel's protected_symlinks). False with the reason in *error when `path` leads through such a link. (Windows: always true.)
bool links_may_be_followed(const std::string& path, std::string* error);
// (Unix: the temporary file is created without following a link and renamed over the target, which replaces a link put there since rather than following it. Temporary files of this naming beside the target whose process is gone, left by a killed run, are removed first.)

// Removes `path` if it is a regular file (not a link, FIFO or device); allocates nothing, for when memory has run out.
void remove_if_regular_file(const char* path);

// --- stop signals --------------------------------------------------------------

// From now on SIGINT, SIGTERM and SIGHUP (Windows: Ctrl+C, Ctrl+Break, console close) set *signal_seen to the signal's number instead of ending the process, except those that were ignored when the process started, which stay ignored. A second such signal ends the process at once with that signal's default action. The same signal from the same process within a second of the first is that first request sent again (timeout(1) sends it to the process and to its group) and changes nothing.
// (Ignored when the process started: as first seen by watch_stop_signals or
// watch_interrupts. Windows: Ctrl+C gives SIGINT, Ctrl+Break SIGBREAK,
// closing the console SIGTERM, and the system then ends the process once
// its grace period of about 5 s is up, whatever the run does; a process
// started with Ctrl+C disabled never sees it.)
void watch_stop_signals(std::atomic<int>* signal_seen);
// Ends the process by `signal` with its default action (so a parent sees "killed by signal"), after standard output and error were flushed by the caller. Windows: exit code 128+signal or the console-control convention:
// SIGINT and SIGBREAK end it with STATUS_CONTROL_C_EXIT, the code of a
// console program that Ctrl+C ended; any other signal with 128+signal.
// (Unix: a signal whose default action does not end a process ends it with
// exit code 128+signal.)
[[noreturn]] void end_by_signal(int signal);
std::string signal_name(int signal);   // "SIGTERM", ...; "signal N" for one without a name here

// Returned in *fault when the guard's handlers could not be installed: the call did not run.
inline constexpr int kFaultGuardUnavailable = -1;
// run_guarded for any callable: the context is the callable itself.
template <class Call>
bool run_guarded_call(Call& call, int* fault = nullptr) {
  return run_guarded([](void* context) { (*static_cast<Call*>(context))(); }, &call, fault);
}

}  // namespace tarvelo
