// Test-only: starts a program with an exact command line (see command_line_argument.h).
//   launcher.exe PROGRAM HEX-COMMAND-LINE
// Exits with the program's exit code, or 250+ when the launch itself failed.
#include <windows.h>

#include <string>

#include "command_line_argument.h"

int wmain(int argc, wchar_t** argv) {
  if (argc != 3) return 250;
  std::wstring line;
  if (!DecodeCommandLine(argv[2], line)) return 251;
  STARTUPINFOW startup = {};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process = {};
  if (!CreateProcessW(argv[1], line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                      &process)) {
    return 252;
  }
  WaitForSingleObject(process.hProcess, INFINITE);
  DWORD code = 253;
  GetExitCodeProcess(process.hProcess, &code);
  return static_cast<int>(code);
}
