// The font files the window may use. The reporter runs right after a crash, often on a
// damaged install, and Dear ImGui's TrueType reader trusts every offset in a file: a file
// cut short or overwritten would make it read past the data and end the program before the
// player could send anything. So every file is read whole, bounded, and checked here before
// the atlas sees it; a file that fails is treated like a missing one.
#pragma once

#include <cstddef>
#include <cwchar>
#include <vector>

// No TrueType font that can draw the window's texts is smaller; none in use is larger.
constexpr std::size_t kMinFontBytes = 1024;
constexpr std::size_t kMaxFontBytes = 64u << 20;

// True when the bytes are a single TrueType-outline font within the size bounds on which
// every read that Dear ImGui's reader can make, for any character, stays inside the bytes;
// which passes that reader's own font-info check; and which maps every character of the
// texts (all but blanks with an outline).
bool IsUsableFont(const unsigned char* data, std::size_t size, const char* const* texts,
                  std::size_t textCount);

// A wide path as the Win32 calls take it: its characters and a terminating zero. Not a
// std::wstring: the C++ run time keeps that type's members in one object file that the
// 32-bit link cannot trim, about 35 KB of the shipped program for these few paths.
using WidePath = std::vector<wchar_t>;

// The whole file, when it opens and its size is within the bounds above.
bool ReadFontFile(const wchar_t* path, std::vector<unsigned char>& data);

// The system's font folder, found through the shell; an empty path (only the terminating
// zero) when the system names none.
WidePath SystemFontsFolder();

// The candidates for a system font in the order they are tried: the usual Windows UI fonts
// with Cyrillic first, then every other .ttf of the folder by name.
std::vector<WidePath> SystemFontCandidates(const wchar_t* folder);
