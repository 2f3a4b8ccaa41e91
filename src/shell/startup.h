// What start-up establishes before any window exists: the launch check and the
// installation identifier in the registry. (The log's snapshot is the report's:
// report/log_snapshot.h.)
#pragma once

#include <windows.h>

// The game passes exactly this sentence as the whole command line (37 UTF-16 code units).
constexpr wchar_t kLaunchPhrase[] = L"The game crashed; collect the report.";
static_assert(sizeof kLaunchPhrase / sizeof kLaunchPhrase[0] == 38);

constexpr wchar_t kInstallIdKey[] = L"SOFTWARE\\Korvane Launcher";
constexpr wchar_t kInstallIdValue[] = L"ID";

// Exact comparison, code unit by code unit: no trimming, no quotes removed, case counts.
bool IsLaunchPhrase(const wchar_t* commandLine);

// Reads "ID" from the current user's key into g_installId; creates and stores a new one
// only when the value does not exist.
void LoadInstallId();
