// The window's one font (22 px, Latin and Cyrillic) and its colours.
#pragma once

#include <cwchar>
#include <string>
#include <vector>

#include <imgui.h>

constexpr wchar_t kFontPath[] = L"resources\\fonts\\default.ttf";
constexpr float kFontSize = 22.0f;

// Dear ImGui's Default and Cyrillic ranges merged into one list closed by 0.
void BuildGlyphRanges(ImVector<ImWchar>& glyphRanges);

// The file's bytes, when it is a font that the window can use safely and that draws all
// of the window's texts.
bool LoadWindowFont(const wchar_t* path, std::vector<unsigned char>& data);

// Needs a current context and runs before the backends. The font atlas keeps pointing at
// glyphRanges, so the caller keeps it alive as long as the context. The game's font, else
// the first usable system font, else Dear ImGui's built-in one.
void SetUpFontAndStyle(ImVector<ImWchar>& glyphRanges);
