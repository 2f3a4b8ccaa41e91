#include "shell/startup.h"

#include <rpc.h>

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "report/report_state.h"

bool IsLaunchPhrase(const wchar_t* commandLine) {
  if (commandLine == nullptr) return false;
  for (std::size_t i = 0;; ++i) {
    const auto given = static_cast<unsigned short>(commandLine[i]);
    const auto expected = static_cast<unsigned short>(kLaunchPhrase[i]);
    if (given != expected) return false;
    if (expected == 0) return true;
  }
}

void LoadInstallId() {
  HKEY key = nullptr;
  RegCreateKeyExW(HKEY_CURRENT_USER, kInstallIdKey, 0, nullptr, REG_OPTION_NON_VOLATILE,
                  KEY_ALL_ACCESS, nullptr, &key, nullptr);
  DWORD count = sizeof g_installId;
  const LSTATUS read = RegGetValueW(key, nullptr, kInstallIdValue, RRF_RT_REG_BINARY, nullptr,
                                    &g_installId, &count);
  // Only a missing value makes a new identifier: a value of another type or size belongs
  // to someone and is never overwritten.
  if (read == ERROR_FILE_NOT_FOUND) {
    UuidCreate(&g_installId);
    RegSetValueExW(key, kInstallIdValue, 0, REG_BINARY,
                   reinterpret_cast<const BYTE*>(&g_installId), sizeof g_installId);
  }
  RegCloseKey(key);
}

std::string ReadLogSnapshot(const char* path) {
  std::string text;
  // Read-only: the game may leave its log read-only, and nothing is ever written to it.
  // Binary, with the text-mode folding done below in one pass: the run time's text mode
  // handles the log a byte at a time, which a large log makes the player wait for.
  FILE* file = std::fopen(path, "rb");
  if (file == nullptr) return text;
  long length = -1;
  if (std::fseek(file, 0, SEEK_END) == 0) length = std::ftell(file);
  if (length > 0 && std::fseek(file, 0, SEEK_SET) == 0) {
    text.resize(static_cast<std::size_t>(length));
    text.resize(std::fread(text.data(), 1, text.size(), file));
  }
  std::fclose(file);
  text.resize(FoldTextMode(text.data(), text.size()));
  return text;
}

namespace {

HANDLE g_logSnapshotThread = nullptr;
const char* g_logSnapshotPath = nullptr;

DWORD WINAPI TakeLogSnapshot(void*) {
  g_logText = ReadLogSnapshot(g_logSnapshotPath);
  return 0;
}

}  // namespace

void StartLogSnapshot(const char* path) {
  FinishLogSnapshot();
  g_logSnapshotPath = path;
  g_logSnapshotThread = CreateThread(nullptr, 0, TakeLogSnapshot, nullptr, 0, nullptr);
  if (g_logSnapshotThread == nullptr) g_logText = ReadLogSnapshot(path);
}

void FinishLogSnapshot() {
  if (g_logSnapshotThread == nullptr) return;
  WaitForSingleObject(g_logSnapshotThread, INFINITE);
  CloseHandle(g_logSnapshotThread);
  g_logSnapshotThread = nullptr;
}
