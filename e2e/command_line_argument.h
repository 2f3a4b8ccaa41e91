// The command line that the test and benchmark launchers hand to CreateProcessW untouched.
// Wine quotes arguments that hold blanks when it builds a command line, so the launchers
// take the line hex-encoded (UTF-8) as one argument; "-" stands for an empty line, which an
// argument cannot carry.
#pragma once

#include <windows.h>

#include <string>

// The line the argument encodes; false when it is not "-" or pairs of hex digits.
inline bool DecodeCommandLine(const wchar_t* argument, std::wstring& line) {
  line.clear();
  if (std::wstring(argument) == L"-") return true;
  auto digit = [](wchar_t c) -> int {
    if (c >= L'0' && c <= L'9') return c - L'0';
    if (c >= L'a' && c <= L'f') return c - L'a' + 10;
    if (c >= L'A' && c <= L'F') return c - L'A' + 10;
    return -1;
  };
  std::string utf8;
  for (const wchar_t* hex = argument; hex[0] != 0; hex += 2) {
    if (hex[1] == 0 || digit(hex[0]) < 0 || digit(hex[1]) < 0) return false;
    utf8.push_back(static_cast<char>(digit(hex[0]) * 16 + digit(hex[1])));
  }
  if (utf8.empty()) return true;
  const int length =
      MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  line.resize(static_cast<std::size_t>(length));
  MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), line.data(), length);
  return true;
}
