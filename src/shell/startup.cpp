#include "shell/startup.h"

#include <rpc.h>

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
  const LSTATUS read =
      RegGetValueW(key, nullptr, kInstallIdValue, RRF_RT_REG_BINARY, nullptr, &g_installId, &count);
  // Only a missing value makes a new identifier: a value of another type or size belongs
  // to someone and is never overwritten.
  if (read == ERROR_FILE_NOT_FOUND) {
    UuidCreate(&g_installId);
    RegSetValueExW(key, kInstallIdValue, 0, REG_BINARY, reinterpret_cast<const BYTE*>(&g_installId),
                   sizeof g_installId);
  }
  RegCloseKey(key);
}
