#include "ui/look.h"

#include <windows.h>
#include <shlwapi.h>

#include <cstring>
#include <cwchar>
#include <vector>

#include "ui/font_file.h"
#include "ui/report_screen.h"
#include "ui/title_bar.h"

namespace {

bool IsUsableWindowFont(const std::vector<unsigned char>& data) {
  std::vector<const char*> texts(kReportScreenTexts, kReportScreenTexts + kReportScreenTextCount);
  texts.push_back(kTitleBarCaption);
  return IsUsableFont(data.data(), data.size(), texts.data(), texts.size());
}

// The checked bytes become the window's font. The atlas owns its copy from here on and reads
// glyphs from it whenever a frame first needs them, so the copy lives as long as the atlas.
void AddCheckedFont(const std::vector<unsigned char>& data, const wchar_t* path,
                    const ImWchar* glyphRanges) {
  void* copy = IM_ALLOC(data.size());
  std::memcpy(copy, data.data(), data.size());
  // The library's defaults, with the file's name as the font's name, as a font loaded from
  // a file gets it.
  ImFontConfig config;
  const wchar_t* const separator = std::wcsrchr(path, L'\\');
  const wchar_t* const name = separator != nullptr ? separator + 1 : path;
  const int length = WideCharToMultiByte(CP_UTF8, 0, name, static_cast<int>(std::wcslen(name)),
                                         config.Name, sizeof config.Name - 1, nullptr, nullptr);
  config.Name[length > 0 ? length : 0] = '\0';
  ImGui::GetIO().Fonts->AddFontFromMemoryTTF(copy, static_cast<int>(data.size()), kFontSize,
                                             &config, glyphRanges);
}

}  // namespace

void BuildGlyphRanges(ImVector<ImWchar>& glyphRanges) {
  ImFontAtlas& fonts = *ImGui::GetIO().Fonts;
  ImFontGlyphRangesBuilder builder;
  builder.AddRanges(fonts.GetGlyphRangesDefault());
  builder.AddRanges(fonts.GetGlyphRangesCyrillic());
  builder.BuildRanges(&glyphRanges);
}

bool LoadWindowFont(const wchar_t* path, std::vector<unsigned char>& data) {
  return ReadFontFile(path, data) && IsUsableWindowFont(data);
}

void SetUpFontAndStyle(ImVector<ImWchar>& glyphRanges) {
  BuildGlyphRanges(glyphRanges);

  // The font lies beside core.log, relative to the directory the game started us in.
  wchar_t directory[MAX_PATH] = {};
  wchar_t path[MAX_PATH] = {};
  GetCurrentDirectoryW(MAX_PATH, directory);
  PathCombineW(path, directory, kFontPath);

  // A missing or unusable game font is replaced by a system font that can draw the texts;
  // only without one does the atlas fall back to its built-in font, which has no Cyrillic.
  // The atlas itself is built by the renderer backend on its first frame: building it here,
  // before the backend has declared texture support, is an error in this Dear ImGui.
  std::vector<unsigned char> data;
  const wchar_t* chosen = path;
  bool found = LoadWindowFont(chosen, data);
  std::vector<WidePath> candidates;  // holds what `chosen` points at
  if (!found) {
    candidates = SystemFontCandidates(SystemFontsFolder().data());
    for (const WidePath& candidate : candidates) {
      chosen = candidate.data();
      found = LoadWindowFont(chosen, data);
      if (found) break;
    }
  }
  if (found) AddCheckedFont(data, chosen, glyphRanges.Data);

  ImGui::StyleColorsDark(nullptr);
  ImGuiStyle& style = ImGui::GetStyle();
  style.WindowTitleAlign = ImVec2(0.5f, 0.5f);
  style.Colors[ImGuiCol_FrameBg] = ImVec4(0.15f, 0.15f, 0.15f, 1.00f);
  style.Colors[ImGuiCol_Button] = ImVec4(0.15f, 0.15f, 0.15f, 1.00f);
  style.Colors[ImGuiCol_ButtonHovered] = ImVec4(0.17f, 0.17f, 0.17f, 1.00f);
  style.Colors[ImGuiCol_ButtonActive] = ImVec4(0.11f, 0.11f, 0.11f, 1.00f);
}
