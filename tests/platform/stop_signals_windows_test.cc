// How end_by_signal ends a Windows process, seen from its parent: the exit
// code a console program that Ctrl+C ended has, or 128 plus the signal.
#include <windows.h>

#include <gtest/gtest.h>

#include <csignal>
#include <string>

namespace tarvelo {
namespace {

// stop_signals_child.exe, built next to this test program.
std::string child_program() {
  char path[MAX_PATH];
  DWORD length = GetModuleFileNameA(nullptr, path, sizeof path);
  std::string program(path, length);
  program.resize(program.find_last_of("\\/") + 1);
  program.append("stop_signals_child.exe");
  return program;
}

DWORD exit_code_of_child(const std::string& arguments) {
  std::string command = "\"";  // (built piece by piece: GCC 12 warns wrongly of overlapping copies otherwise)
  command.append(child_program()).append("\" ").append(arguments);
  STARTUPINFOA startup = {};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process = {};
  if (!CreateProcessA(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &process)) {
    return 0xFFFFFFFFu;
  }
  WaitForSingleObject(process.hProcess, 30000);
  DWORD code = 0xFFFFFFFEu;
  GetExitCodeProcess(process.hProcess, &code);
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  return code;
}

TEST(StopSignals, EndBySignalExitCodes) {
  struct {
    int signal_number;
    DWORD code;
  } cases[] = {
      {SIGINT, STATUS_CONTROL_C_EXIT},
      {SIGBREAK, STATUS_CONTROL_C_EXIT},
      {SIGTERM, 128 + SIGTERM},
  };
  for (const auto& c : cases) {
    std::string arguments = "end-now ";
    arguments.append(std::to_string(c.signal_number));
    EXPECT_EQ(exit_code_of_child(arguments), c.code) << c.signal_number;
  }
}

}  // namespace
}  // namespace tarvelo
