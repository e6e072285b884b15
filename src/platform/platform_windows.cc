// Windows (x86, 32- and 64-bit) implementation of the platform services.
#include <windows.h>

#include <cpuid.h>
#include <io.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <vector>

#include "platform/platform.h"
#include "platform/fault_guard_testing.h"
#include "platform/x86_fault_resume.h"

namespace tarvelo {
namespace {

// Affinity masks have one bit per logical CPU of the process's processor
// group: CPUs 0..31 in a 32-bit build, 0..63 in a 64-bit one.
constexpr int kMaskBits = static_cast<int>(sizeof(DWORD_PTR) * 8);

std::vector<int> cpus_in_mask(DWORD_PTR mask) {
  std::vector<int> cpus;
  for (int cpu = 0; cpu < kMaskBits; ++cpu) {
    if (mask & (DWORD_PTR{1} << cpu)) cpus.push_back(cpu);
  }
  return cpus;
}

int lowest_cpu(DWORD_PTR mask) {
  for (int cpu = 0; cpu < kMaskBits; ++cpu) {
    if (mask & (DWORD_PTR{1} << cpu)) return cpu;
  }
  return -1;
}

// The affinity of the calling thread, which lies within the process's. The
// system tells it only through ntdll; 0 if it does not.
DWORD_PTR thread_affinity() {
  struct ThreadBasicInformation {  // THREAD_BASIC_INFORMATION
    LONG exit_status;
    PVOID teb;
    HANDLE process_id, thread_id;
    DWORD_PTR affinity_mask;
    LONG priority, base_priority;
  };
  using Query = LONG(WINAPI*)(HANDLE, int, PVOID, ULONG, PULONG);
  HMODULE ntdll = GetModuleHandleA("ntdll.dll");
  if (ntdll == nullptr) return 0;
  auto query = reinterpret_cast<Query>(reinterpret_cast<void*>(GetProcAddress(ntdll, "NtQueryInformationThread")));
  ThreadBasicInformation information = {};
  constexpr int kThreadBasicInformation = 0;
  if (query == nullptr ||
      query(GetCurrentThread(), kThreadBasicInformation, &information, sizeof information, nullptr) < 0) {
    return 0;
  }
  return information.affinity_mask;
}

// --- key wait ----------------------------------------------------------------

// Whether a console input event is a key press that ends the wait: one that
// types a character (Ctrl+C included: processed input is off), or a
// function, cursor or editing key. Releases, mouse, focus, menu and window
// events and the modifier and lock keys on their own do not.
bool ends_key_wait(const INPUT_RECORD& event) {
  if (event.EventType != KEY_EVENT || !event.Event.KeyEvent.bKeyDown) return false;
  if (event.Event.KeyEvent.uChar.AsciiChar != 0) return true;
  WORD key = event.Event.KeyEvent.wVirtualKeyCode;
  return (key >= VK_F1 && key <= VK_F24) ||
         (key >= VK_PRIOR && key <= VK_DOWN) ||  // Page Up, Page Down, End, Home and the arrows
         key == VK_INSERT || key == VK_DELETE;
}

// What the console control handler must put back when Ctrl+Break or closing
// the console ends the process during the wait. Written before the handler
// is installed.
HANDLE g_wait_input = INVALID_HANDLE_VALUE;
DWORD g_saved_input_mode = 0;

BOOL WINAPI restore_console_mode(DWORD) {
  SetConsoleMode(g_wait_input, g_saved_input_mode);
  return FALSE;  // the next handler, in the end the system's, ends the process
}

// --- interrupt key -----------------------------------------------------------

std::atomic<bool>* g_interrupt_flag = nullptr;
std::atomic<bool> g_interrupted{false};  // since watch_interrupts was last called

// Runs on a thread of its own that the system starts for the event.
BOOL WINAPI on_console_control(DWORD event) {
  if (event != CTRL_C_EVENT || g_interrupted.exchange(true)) return FALSE;  // the usual course
  g_interrupt_flag->store(true);
  return TRUE;
}

// --- stop signals ------------------------------------------------------------

std::atomic<int>* g_signal_seen = nullptr;
std::atomic<bool> g_stop_requested{false};

bool is_closing(DWORD event) {
  return event == CTRL_CLOSE_EVENT || event == CTRL_LOGOFF_EVENT || event == CTRL_SHUTDOWN_EVENT;
}

// Runs on a thread of its own that the system starts for the event. The
// system ends the process as soon as the handler of a closing console
// returns: this one keeps it waiting, so that the run can stop cleanly
// within the system's grace period.
BOOL WINAPI on_stop_event(DWORD event) {
  int signal_number = event == CTRL_C_EVENT ? SIGINT : event == CTRL_BREAK_EVENT ? SIGBREAK : SIGTERM;
  if (!is_closing(event) && event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT) return FALSE;
  if (g_stop_requested.exchange(true)) return FALSE;  // the second: the usual course
  g_signal_seen->store(signal_number);
  if (is_closing(event)) Sleep(INFINITE);
  return TRUE;
}

// --- fault guard -------------------------------------------------------------

// A guarded call in progress on one thread: where to resume, and the code of
// the exception that abandoned the call.
struct GuardFrame {
  void* resume[5];  // __builtin_setjmp buffer
  DWORD code;
  GuardFrame* outer;
  // 32-bit code registers exception handlers in a chain on the stack (the C
  // runtime's functions do); a fault inside one of them would leave the
  // chain pointing into the abandoned frames. (64-bit code keeps none.)
  EXCEPTION_REGISTRATION_RECORD* handler_chain;
};

// The calling thread's innermost GuardFrame sits in a TLS slot rather than a
// thread_local: the exception handler reads it on any thread that faults, and
// TlsGetValue never allocates, where the compiler's emulated thread-locals
// allocate on a thread's first access.
DWORD g_guard_slot = TLS_OUT_OF_INDEXES;

// The handler is registered while any thread is in a guarded call; the last
// one to leave removes it.
SRWLOCK g_guard_lock = SRWLOCK_INIT;
int g_guarded_threads = 0;
PVOID g_handler = nullptr;

// The calling thread's information block (NtCurrentTeb(), which GCC 12 takes
// for an out-of-bounds access).
NT_TIB* thread_block() {
  NT_TIB* block;
#if defined(__x86_64__)
  asm("movq %%gs:0x30, %0" : "=r"(block));
#else
  asm("movl %%fs:0x18, %0" : "=r"(block));
#endif
  return block;
}

GuardFrame* current_guard() {
  DWORD error = GetLastError();  // TlsGetValue clears it; the faulting code may need it
  auto* frame = static_cast<GuardFrame*>(TlsGetValue(g_guard_slot));
  SetLastError(error);
  return frame;
}

// Runs on the faulting thread in place of the faulting instruction, with every
// register as it was at the fault apart from the instruction and stack
// pointers, and jumps back into run_guarded. __builtin_longjmp restores only
// the guard's frame and stack pointers: it unwinds nothing (the stack below it
// holds no unwind information for this routine to start from) and leaves the
// x87/MMX and SSE state alone.
[[noreturn]] void resume_after_fault() { __builtin_longjmp(current_guard()->resume, 1); }

// Exceptions that the processor or the system raises have warning or error
// severity and are not customer codes. Software's own, such as C++ exceptions
// and debug messages, pass by: they are handled where they are meant to be.
bool is_processor_or_system_exception(DWORD code) { return (code & 0x80000000u) != 0 && (code & 0x20000000u) == 0; }

// Returning EXCEPTION_CONTINUE_EXECUTION makes the system restore the whole
// context of the fault, the x87/MMX state included, and continue in
// resume_after_fault (x86_fault_resume.h).
LONG CALLBACK on_exception(EXCEPTION_POINTERS* exception) {
  GuardFrame* frame = current_guard();
  DWORD code = exception->ExceptionRecord->ExceptionCode;
  if (frame == nullptr || !is_processor_or_system_exception(code)) return EXCEPTION_CONTINUE_SEARCH;
  frame->code = code;
  CONTEXT* context = exception->ContextRecord;
#if defined(__x86_64__)
  resume_at(context->Rsp, context->Rip, resume_after_fault);
#else
  resume_at(context->Esp, context->Eip, resume_after_fault);
#endif
  return EXCEPTION_CONTINUE_EXECUTION;
}

// Set by the tests: the system refuses the exception handler.
std::atomic<bool> g_refuse_handler{false};

// False when there is no TLS slot or the handler could not be registered.
bool enter_guard() {
  AcquireSRWLockExclusive(&g_guard_lock);
  if (g_guard_slot == TLS_OUT_OF_INDEXES) g_guard_slot = TlsAlloc();
  bool ready = g_guard_slot != TLS_OUT_OF_INDEXES;
  if (ready && g_guarded_threads++ == 0) {
    // 1: before any other handler
    g_handler = g_refuse_handler.load() ? nullptr : AddVectoredExceptionHandler(1, on_exception);
    if (g_handler == nullptr) {
      g_guarded_threads = 0;
      ready = false;
    }
  }
  ReleaseSRWLockExclusive(&g_guard_lock);
  return ready;
}

void leave_guard() {
  AcquireSRWLockExclusive(&g_guard_lock);
  if (--g_guarded_threads == 0) {
    // A handler that stays registered passes every exception outside a
    // guarded call on (see on_exception): the process keeps its behaviour,
    // but says so.
    if (RemoveVectoredExceptionHandler(g_handler) == 0) {
      std::fputs("tarvelo: the fault guard could not remove its exception handler\n", stderr);
    }
    g_handler = nullptr;
  }
  ReleaseSRWLockExclusive(&g_guard_lock);
}

// --- processor ---------------------------------------------------------------

std::string trimmed(const char* text) {
  std::string value = text;
  size_t start = value.find_first_not_of(' ');
  if (start == std::string::npos) return "";
  return value.substr(start, value.find_last_not_of(' ') - start + 1);
}

std::string registry_processor_name() {
  char name[256];
  DWORD size = sizeof name;
  if (RegGetValueA(HKEY_LOCAL_MACHINE, "HARDWARE\\DESCRIPTION\\System\\CentralProcessor\\0", "ProcessorNameString",
                   RRF_RT_REG_SZ, nullptr, name, &size) != ERROR_SUCCESS) {
    return "";
  }
  return trimmed(name);
}

std::string cpuid_brand_string() {
  unsigned registers[12] = {};
  if (__get_cpuid_max(0x80000000u, nullptr) < 0x80000004u) return "";
  for (unsigned leaf = 0; leaf < 3; ++leaf) {
    unsigned* r = registers + 4 * leaf;
    __get_cpuid(0x80000002u + leaf, &r[0], &r[1], &r[2], &r[3]);
  }
  char brand[sizeof registers + 1] = {};
  std::memcpy(brand, registers, sizeof registers);
  return trimmed(brand);
}

}  // namespace

void set_console_title(const char* title) { SetConsoleTitleA(title); }

bool prepare_console_output() {
  DWORD mode;
  HANDLE out = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(stdout)));
  bool console = out != INVALID_HANDLE_VALUE && GetConsoleMode(out, &mode) != 0;
  if (console) {
    std::setvbuf(stdout, nullptr, _IONBF, 0);
  } else {
    std::setvbuf(stdout, nullptr, _IOFBF, 16384);
  }
  return console;
}

int64_t ms_clock() {
  LARGE_INTEGER frequency, now;
  QueryPerformanceFrequency(&frequency);
  QueryPerformanceCounter(&now);
  // In two steps, so that the multiplication cannot overflow.
  int64_t seconds = now.QuadPart / frequency.QuadPart;
  int64_t rest = now.QuadPart % frequency.QuadPart;
  return seconds * 1000 + rest * 1000 / frequency.QuadPart;
}

int64_t thread_cpu_time_ms() {
  FILETIME created, exited, kernel, user;
  if (!GetThreadTimes(GetCurrentThread(), &created, &exited, &kernel, &user)) return -1;
  auto ticks = [](const FILETIME& time) {  // 100-ns units
    return (static_cast<int64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
  };
  return (ticks(kernel) + ticks(user)) / 10000;
}

void wait_key() {
  // The console itself, even when standard input is redirected; no console
  // (a detached or redirected process without one): nothing to wait for.
  HANDLE input = CreateFileA("CONIN$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                             OPEN_EXISTING, 0, nullptr);
  if (input == INVALID_HANDLE_VALUE) return;
  DWORD saved;
  if (!GetConsoleMode(input, &saved)) {
    CloseHandle(input);
    return;
  }
  g_wait_input = input;
  g_saved_input_mode = saved;
  SetConsoleCtrlHandler(restore_console_mode, TRUE);
  // Events already in the buffer stay: a key pressed earlier ends the wait.
  DWORD raw = saved & ~static_cast<DWORD>(ENABLE_ECHO_INPUT | ENABLE_LINE_INPUT | ENABLE_PROCESSED_INPUT);
  if (SetConsoleMode(input, raw)) {
    INPUT_RECORD event;
    DWORD read = 0;
    while (ReadConsoleInputA(input, &event, 1, &read) && read == 1 && !ends_key_wait(event)) {
    }
    SetConsoleMode(input, saved);
  }
  SetConsoleCtrlHandler(restore_console_mode, FALSE);
  g_wait_input = INVALID_HANDLE_VALUE;
  CloseHandle(input);
}

bool run_guarded(void (*call)(void* context), void* context, int* fault) {
  if (!enter_guard()) {  // never run unguarded
    if (fault != nullptr) *fault = kFaultGuardUnavailable;
    return false;
  }
  GuardFrame frame;
  frame.code = 0;
  frame.outer = current_guard();
  frame.handler_chain = thread_block()->ExceptionList;
  TlsSetValue(g_guard_slot, &frame);
  bool faulted = __builtin_setjmp(frame.resume) != 0;
  if (!faulted) call(context);
  if (faulted) thread_block()->ExceptionList = frame.handler_chain;
  TlsSetValue(g_guard_slot, frame.outer);
  leave_guard();
  if (faulted && fault != nullptr) *fault = static_cast<int>(frame.code);
  return !faulted;
}

void watch_stop_signals(std::atomic<int>* signal_seen) {
  g_signal_seen = signal_seen;
  g_stop_requested.store(false);
  static const bool installed = SetConsoleCtrlHandler(on_stop_event, TRUE) != 0;
  (void)installed;
}

void end_by_signal(int signal_number) {
  bool console_control = signal_number == SIGINT || signal_number == SIGBREAK;
  ExitProcess(console_control ? static_cast<UINT>(STATUS_CONTROL_C_EXIT) : static_cast<UINT>(128 + signal_number));
}

std::string signal_name(int signal_number) {
  switch (signal_number) {
    case SIGINT: return "SIGINT";
    case SIGILL: return "SIGILL";
    case SIGFPE: return "SIGFPE";
    case SIGSEGV: return "SIGSEGV";
    case SIGTERM: return "SIGTERM";
    case SIGBREAK: return "SIGBREAK";
    case SIGABRT: return "SIGABRT";
  }
  return "signal " + std::to_string(signal_number);
}

void watch_interrupts(std::atomic<bool>* flag) {
  g_interrupt_flag = flag;
  g_interrupted.store(false);
  static const bool installed = SetConsoleCtrlHandler(on_console_control, TRUE) != 0;
  (void)installed;
}

void refuse_fault_guard_handler_for_testing(int fault) { g_refuse_handler.store(fault != 0); }

std::string fault_name(int fault) {
  if (fault == kFaultGuardUnavailable) return "fault guard unavailable";
  switch (static_cast<DWORD>(fault)) {
    case EXCEPTION_ACCESS_VIOLATION: return "EXCEPTION_ACCESS_VIOLATION";
    case EXCEPTION_ARRAY_BOUNDS_EXCEEDED: return "EXCEPTION_ARRAY_BOUNDS_EXCEEDED";
    case EXCEPTION_BREAKPOINT: return "EXCEPTION_BREAKPOINT";
    case EXCEPTION_DATATYPE_MISALIGNMENT: return "EXCEPTION_DATATYPE_MISALIGNMENT";
    case EXCEPTION_FLT_DENORMAL_OPERAND: return "EXCEPTION_FLT_DENORMAL_OPERAND";
    case EXCEPTION_FLT_DIVIDE_BY_ZERO: return "EXCEPTION_FLT_DIVIDE_BY_ZERO";
    case EXCEPTION_FLT_INEXACT_RESULT: return "EXCEPTION_FLT_INEXACT_RESULT";
    case EXCEPTION_FLT_INVALID_OPERATION: return "EXCEPTION_FLT_INVALID_OPERATION";
    case EXCEPTION_FLT_OVERFLOW: return "EXCEPTION_FLT_OVERFLOW";
    case EXCEPTION_FLT_STACK_CHECK: return "EXCEPTION_FLT_STACK_CHECK";
    case EXCEPTION_FLT_UNDERFLOW: return "EXCEPTION_FLT_UNDERFLOW";
    case EXCEPTION_GUARD_PAGE: return "EXCEPTION_GUARD_PAGE";
    case EXCEPTION_ILLEGAL_INSTRUCTION: return "EXCEPTION_ILLEGAL_INSTRUCTION";
    case EXCEPTION_IN_PAGE_ERROR: return "EXCEPTION_IN_PAGE_ERROR";
    case EXCEPTION_INT_DIVIDE_BY_ZERO: return "EXCEPTION_INT_DIVIDE_BY_ZERO";
    case EXCEPTION_INT_OVERFLOW: return "EXCEPTION_INT_OVERFLOW";
    case EXCEPTION_INVALID_DISPOSITION: return "EXCEPTION_INVALID_DISPOSITION";
    case EXCEPTION_NONCONTINUABLE_EXCEPTION: return "EXCEPTION_NONCONTINUABLE_EXCEPTION";
    case EXCEPTION_PRIV_INSTRUCTION: return "EXCEPTION_PRIV_INSTRUCTION";
    case EXCEPTION_SINGLE_STEP: return "EXCEPTION_SINGLE_STEP";
    case EXCEPTION_STACK_OVERFLOW: return "EXCEPTION_STACK_OVERFLOW";
    case 0xC00002B4u: return "STATUS_FLOAT_MULTIPLE_FAULTS";  // SSE floating-point exceptions
    case 0xC00002B5u: return "STATUS_FLOAT_MULTIPLE_TRAPS";
  }
  char text[32];
  std::snprintf(text, sizeof text, "exception 0x%08lX", static_cast<unsigned long>(static_cast<DWORD>(fault)));
  return text;
}

std::vector<int> online_cpus() {
  DWORD_PTR process, system;
  if (!GetProcessAffinityMask(GetCurrentProcess(), &process, &system)) return {};
  return cpus_in_mask(system);
}

std::vector<int> allowed_cpus() {
  // Like a thread's affinity on Linux: what the calling thread may run on.
  DWORD_PTR process, system;
  if (!GetProcessAffinityMask(GetCurrentProcess(), &process, &system)) return {};
  DWORD_PTR thread = thread_affinity() & process;
  return cpus_in_mask(thread != 0 ? thread : process);
}

bool pin_current_thread(int cpu) {
  if (cpu < 0 || cpu >= kMaskBits) return false;
  const DWORD_PTR mask = DWORD_PTR{1} << cpu;
  HANDLE thread = GetCurrentThread();
  // The second call returns the mask the first one set, if it did.
  if (SetThreadAffinityMask(thread, mask) == 0 || SetThreadAffinityMask(thread, mask) != mask) return false;
  // The thread moves when it is next scheduled: give up the processor until
  // it does.
  for (int attempt = 0; attempt < 100; ++attempt) {
    if (GetCurrentProcessorNumber() == static_cast<DWORD>(cpu)) return true;
    if (!SwitchToThread()) Sleep(attempt < 10 ? 0 : 1);
  }
  return false;
}

int current_cpu() { return static_cast<int>(GetCurrentProcessorNumber()); }

CpuPlace cpu_place(int cpu) {
  CpuPlace place;
  if (cpu < 0 || cpu >= kMaskBits) return place;
  DWORD bytes = 0;
  GetLogicalProcessorInformation(nullptr, &bytes);
  std::vector<SYSTEM_LOGICAL_PROCESSOR_INFORMATION> relations(bytes / sizeof(SYSTEM_LOGICAL_PROCESSOR_INFORMATION) + 1);
  bytes = static_cast<DWORD>(relations.size() * sizeof(SYSTEM_LOGICAL_PROCESSOR_INFORMATION));
  if (!GetLogicalProcessorInformation(relations.data(), &bytes)) return place;
  relations.resize(bytes / sizeof(SYSTEM_LOGICAL_PROCESSOR_INFORMATION));

  // Packages are numbered in the order of their lowest CPU, cores within
  // their package likewise, threads within their core in CPU order.
  const DWORD_PTR bit = DWORD_PTR{1} << cpu;
  DWORD_PTR package_mask = 0, core_mask = 0;
  for (const auto& relation : relations) {
    if (!(relation.ProcessorMask & bit)) continue;
    if (relation.Relationship == RelationProcessorPackage) package_mask = relation.ProcessorMask;
    if (relation.Relationship == RelationProcessorCore) core_mask = relation.ProcessorMask;
  }
  if (package_mask != 0) {
    place.package = 0;
    for (const auto& relation : relations) {
      if (relation.Relationship == RelationProcessorPackage &&
          lowest_cpu(relation.ProcessorMask) < lowest_cpu(package_mask)) {
        ++place.package;
      }
    }
  }
  if (core_mask != 0) {
    place.core = 0;
    for (const auto& relation : relations) {
      if (relation.Relationship == RelationProcessorCore && (package_mask == 0 || (relation.ProcessorMask & package_mask)) &&
          lowest_cpu(relation.ProcessorMask) < lowest_cpu(core_mask)) {
        ++place.core;
      }
    }
    place.thread = static_cast<int>(cpus_in_mask(core_mask & (bit - 1)).size());
  }
  return place;
}

std::string processor_model() {
  std::string name = registry_processor_name();
  return name.empty() ? cpuid_brand_string() : name;
}

void set_system_root(const std::string&) {}  // Windows reads no system files

SystemFacts system_facts() {
  SystemFacts facts;
  char host[256];
  DWORD size = sizeof host;
  if (GetComputerNameExA(ComputerNameDnsHostname, host, &size)) facts.host_name.assign(host, size);
  facts.os_name = "Windows";
  // GetVersionEx reports what the program's manifest claims; ntdll's
  // RtlGetVersion the system's own version.
  using GetVersion = LONG(WINAPI*)(OSVERSIONINFOW*);
  HMODULE ntdll = GetModuleHandleA("ntdll.dll");
  auto get_version =
      ntdll ? reinterpret_cast<GetVersion>(reinterpret_cast<void*>(GetProcAddress(ntdll, "RtlGetVersion"))) : nullptr;
  OSVERSIONINFOW version = {};
  version.dwOSVersionInfoSize = sizeof version;
  if (get_version != nullptr && get_version(&version) == 0) {
    facts.kernel_release = std::to_string(version.dwMajorVersion) + "." + std::to_string(version.dwMinorVersion) +
                           "." + std::to_string(version.dwBuildNumber);
  }
  return facts;
}

CpuFacts cpu_facts(int cpu) {
  CpuFacts facts;
  UCHAR node = 0;
  if (cpu >= 0 && cpu < kMaskBits && GetNumaProcessorNode(static_cast<UCHAR>(cpu), &node) && node != 0xFF) {
    facts.numa_node = node;
  }
  return facts;
}

// Windows gives no CPU temperature without a vendor's driver.
std::optional<double> cpu_temperature_c(int) { return std::nullopt; }

}  // namespace tarvelo
