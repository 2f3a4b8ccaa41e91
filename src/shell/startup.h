// What start-up establishes before any window exists: the launch check, the installation
// identifier in the registry and the snapshot of the game's log.
#pragma once

#include <windows.h>

#include <cstddef>
#include <string>

#include "report/text_mode.h"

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

// The file as the C run time's text mode delivers it (CR LF as LF, up to a Ctrl-Z).
// Empty when the file is missing or unreadable.
std::string ReadLogSnapshot(const char* path);

// Takes the snapshot of the log at `path` into g_logText on a thread of its own, so that a
// large log is read while the window and the device come up instead of before them. Reads
// it at once when no thread can be made. `path` must stay valid until the snapshot is
// finished.
void StartLogSnapshot(const char* path);

// Waits until a snapshot started above is in g_logText. Does nothing when none is pending,
// so any number of calls are safe; whatever reads g_logText calls it first.
void FinishLogSnapshot();
