// Benchmark only: starts a program with an exact command line, as the test launcher does,
// and measures it from the outside. It writes "start" to its standard output right before
// it creates the process, so that the benchmark can take the start time with its own clock,
// and samples the program's peak working set while it runs: the system keeps no figure for
// a process that has ended. At the end it writes "exit CODE peak BYTES".
//   bench_launcher.exe PROGRAM HEX-COMMAND-LINE|-
#include <windows.h>
#include <psapi.h>

#include <cstdio>
#include <string>

#include "command_line_argument.h"

namespace {

constexpr DWORD kSampleMilliseconds = 20;

void Say(const std::string& line) {
  DWORD written = 0;
  WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), line.data(), static_cast<DWORD>(line.size()), &written,
            nullptr);
}

SIZE_T PeakWorkingSet(HANDLE process, SIZE_T known) {
  PROCESS_MEMORY_COUNTERS counters = {};
  counters.cb = sizeof counters;
  if (!GetProcessMemoryInfo(process, &counters, sizeof counters)) return known;
  return counters.PeakWorkingSetSize > known ? counters.PeakWorkingSetSize : known;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc != 3) return 250;
  std::wstring line;
  if (!DecodeCommandLine(argv[2], line)) return 251;
  STARTUPINFOW startup = {};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process = {};
  Say("start\n");
  if (!CreateProcessW(argv[1], line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                      &process)) {
    return 252;
  }
  SIZE_T peak = 0;
  while (WaitForSingleObject(process.hProcess, kSampleMilliseconds) == WAIT_TIMEOUT) {
    peak = PeakWorkingSet(process.hProcess, peak);
  }
  DWORD code = 253;
  GetExitCodeProcess(process.hProcess, &code);
  char text[64];
  std::snprintf(text, sizeof text, "exit %lu peak %llu\n", code,
                static_cast<unsigned long long>(peak));
  Say(text);
  return 0;
}
