// The font files the window may use. The reporter runs right after a crash, often on a
// damaged install, so every file is read whole and bounded, and then checked
// (ui/font_check.h) before the atlas sees it; a file that fails is treated like a missing
// one.
#pragma once

#include <cwchar>
#include <vector>

#include "ui/font_check.h"

// A wide path as the Win32 calls take it: its characters and a terminating zero. Not a
// std::wstring: the C++ run time keeps that type's members in one object file that the
// 32-bit link cannot trim, about 35 KB of the shipped program for these few paths.
using WidePath = std::vector<wchar_t>;

// The whole file, when it opens and its size is within the bounds of ui/font_check.h.
bool ReadFontFile(const wchar_t* path, std::vector<unsigned char>& data);

// The system's font folder, found through the shell; an empty path (only the terminating
// zero) when the system names none.
WidePath SystemFontsFolder();

// The candidates for a system font in the order they are tried: the usual Windows UI fonts
// with Cyrillic first, then every other .ttf of the folder by name.
std::vector<WidePath> SystemFontCandidates(const wchar_t* folder);
