/*
 * Finds font files and loads them through Win32 calls. SystemFontsFolder yields the folder that
 * SystemFontCandidates turns into an ordered list of full paths, and ReadFontFile loads one path
 * at a time into a buffer the caller can reuse. Paths keep their terminating zero inside the
 * vector, so data() can go straight to a Win32 call. A listed path is only a candidate: whether
 * the file exists shows when it is read.
 */
#include "ui/font_file.h"

#include <windows.h>
#include <knownfolders.h>
#include <shlobj.h>

#include <algorithm>
#include <cwchar>

namespace {

bool HasTtfExtension(const wchar_t* name) {
  const std::size_t length = std::wcslen(name);
  return length > 4 && CompareStringOrdinal(name + length - 4, 4, L".ttf", 4, TRUE) == CSTR_EQUAL;
}

bool SameName(const wchar_t* a, const wchar_t* b) {
  return CompareStringOrdinal(a, -1, b, -1, TRUE) == CSTR_EQUAL;
}

WidePath JoinPath(const wchar_t* folder, const wchar_t* name) {
  WidePath path(folder, folder + std::wcslen(folder));
  if (path.empty() || path.back() != L'\\') path.push_back(L'\\');
  // The + 1 takes the name's own zero along, which closes the joined path.
  path.insert(path.end(), name, name + std::wcslen(name) + 1);
  return path;
}

}  // namespace

bool ReadFontFile(const wchar_t* path, std::vector<unsigned char>& data) {
  data.clear();
  const HANDLE file = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                  OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  LARGE_INTEGER size{};
  bool whole = GetFileSizeEx(file, &size) && size.QuadPart >= LONGLONG{kMinFontBytes} &&
               size.QuadPart <= LONGLONG{kMaxFontBytes};
  if (whole) {
    data.resize(static_cast<std::size_t>(size.QuadPart));
    std::size_t done = 0;
    while (whole && done < data.size()) {
      DWORD read = 0;
      // One read may return fewer bytes than asked, so the next continues at done. Success with 0
      // bytes means the file ended before its measured size; without the test for it the loop
      // would never finish.
      whole = ReadFile(file, data.data() + done, static_cast<DWORD>(data.size() - done), &read,
                       nullptr) &&
              read > 0;
      done += read;
    }
  }
  CloseHandle(file);
  if (!whole) data.clear();
  return whole;
}

WidePath SystemFontsFolder() {
  PWSTR path = nullptr;
  WidePath folder{L'\0'};
  if (SUCCEEDED(SHGetKnownFolderPath(FOLDERID_Fonts, 0, nullptr, &path)) && path != nullptr) {
    folder.assign(path, path + std::wcslen(path) + 1);
  }
  // The shell's buffer is the caller's to free even when the call failed; a null pointer is
  // allowed here.
  CoTaskMemFree(path);
  return folder;
}

std::vector<WidePath> SystemFontCandidates(const wchar_t* folder) {
  // Segoe UI, Tahoma, Arial and Verdana come with every Windows and cover Cyrillic.
  static const wchar_t* const kPreferred[] = {L"segoeui.ttf", L"tahoma.ttf", L"arial.ttf",
                                              L"verdana.ttf"};
  std::vector<WidePath> candidates;
  if (folder[0] == L'\0') return candidates;
  for (const wchar_t* name : kPreferred) candidates.push_back(JoinPath(folder, name));

  std::vector<WidePath> others;
  WIN32_FIND_DATAW found;
  const HANDLE search = FindFirstFileW(JoinPath(folder, L"*.ttf").data(), &found);
  if (search != INVALID_HANDLE_VALUE) {
    do {
      const wchar_t* name = found.cFileName;
      // The search can also match a file's short 8.3 name, so the long name's extension is tested
      // again.
      if ((found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) || !HasTtfExtension(name)) continue;
      // The preferred names already stand at the front and would otherwise be tried twice.
      const bool preferred = std::any_of(std::begin(kPreferred), std::end(kPreferred),
                                         [&](const wchar_t* p) { return SameName(name, p); });
      if (!preferred) others.emplace_back(name, name + std::wcslen(name) + 1);
    } while (FindNextFileW(search, &found));
    FindClose(search);
  }
  // The search returns names in the file system's order; sorting makes the choice of font
  // repeatable.
  std::sort(others.begin(), others.end(), [](const WidePath& a, const WidePath& b) {
    return CompareStringOrdinal(a.data(), -1, b.data(), -1, TRUE) == CSTR_LESS_THAN;
  });
  for (const WidePath& name : others) candidates.push_back(JoinPath(folder, name.data()));
  return candidates;
}
