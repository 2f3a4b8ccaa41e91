#include "ui/look.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <string>
#include <vector>

#include "ui/font_file.h"

namespace {

// The game ships a TrueType font with Cyrillic; Debian's DejaVu Sans stands in for it.
constexpr wchar_t kStandInFont[] = L"Z:\\usr\\share\\fonts\\truetype\\dejavu\\DejaVuSans.ttf";

// A fresh game folder under the temp directory, with or without the font file.
std::wstring MakeGameFolder(const wchar_t* name, bool withFont) {
  wchar_t temp[MAX_PATH] = {};
  GetTempPathW(MAX_PATH, temp);
  const std::wstring folder = std::wstring(temp) + name;
  CreateDirectoryW(folder.c_str(), nullptr);
  CreateDirectoryW((folder + L"\\resources").c_str(), nullptr);
  CreateDirectoryW((folder + L"\\resources\\fonts").c_str(), nullptr);
  const std::wstring font = folder + L"\\resources\\fonts\\default.ttf";
  DeleteFileW(font.c_str());
  if (withFont) EXPECT_TRUE(CopyFileW(kStandInFont, font.c_str(), FALSE)) << "no stand-in font";
  return folder;
}

// Runs SetUpFontAndStyle with the game folder as the current directory, as start-up does.
void SetUpIn(const std::wstring& folder, ImVector<ImWchar>& ranges) {
  wchar_t previous[MAX_PATH] = {};
  GetCurrentDirectoryW(MAX_PATH, previous);
  ASSERT_TRUE(SetCurrentDirectoryW(folder.c_str()));
  SetUpFontAndStyle(ranges);
  SetCurrentDirectoryW(previous);
}

void StartContext() {
  ImGui::SetCurrentContext(ImGui::CreateContext());
  ImGuiIO& io = ImGui::GetIO();
  io.IniFilename = nullptr;
  io.DisplaySize = ImVec2(800, 600);
  io.DeltaTime = 1.0f / 30.0f;
}

// What a renderer backend declares before the first frame; the atlas is built then.
void FirstFrame() {
  ImGui::GetIO().BackendFlags |= ImGuiBackendFlags_RendererHasTextures;
  ImGui::NewFrame();
  ImGui::EndFrame();
}

std::vector<ImWchar> AsList(const ImVector<ImWchar>& ranges) {
  return std::vector<ImWchar>(ranges.begin(), ranges.end());
}

const std::vector<ImWchar> kExpectedRanges = {0x0020, 0x00FF, 0x0400, 0x052F, 0x2DE0,
                                              0x2DFF, 0xA640, 0xA69F, 0};

TEST(BuildGlyphRanges, IsTheUnionOfDefaultAndCyrillicClosedByZero) {
  StartContext();
  ImVector<ImWchar> ranges;
  BuildGlyphRanges(ranges);
  EXPECT_EQ(AsList(ranges), kExpectedRanges);
  ImGui::DestroyContext();
}

TEST(SetUpFontAndStyle, LoadsTheGamesFontAt22PixelsOverTheCallersRanges) {
  StartContext();
  ImVector<ImWchar> ranges;
  SetUpIn(MakeGameFolder(L"look_test_with_font", true), ranges);
  EXPECT_EQ(AsList(ranges), kExpectedRanges);

  ImFontAtlas& atlas = *ImGui::GetIO().Fonts;
  ASSERT_EQ(atlas.Sources.Size, 1);
  EXPECT_EQ(atlas.Sources[0].SizePixels, 22.0f);
  // The atlas keeps pointing at the caller's list, which therefore has to outlive it.
  EXPECT_EQ(atlas.Sources[0].GlyphRanges, ranges.Data);
  EXPECT_STREQ(atlas.Sources[0].Name, "default.ttf");
  // Left for the renderer backend's first frame: this Dear ImGui refuses a build before
  // the backend has declared texture support.
  EXPECT_FALSE(atlas.TexIsBuilt);

  FirstFrame();
  ASSERT_EQ(atlas.Fonts.Size, 1);
  ImGui::NewFrame();
  EXPECT_EQ(ImGui::GetFont(), atlas.Fonts[0]);
  EXPECT_EQ(ImGui::GetFontSize(), 22.0f);
  EXPECT_NE(ImGui::GetFontBaked()->FindGlyphNoFallback(0x0416), nullptr);  // Ж, from the file
  ImGui::EndFrame();
  ImGui::DestroyContext();
}

// The system font folder of the tests' fresh Wine prefix holds no font; with one, the
// program would take it before the built-in font (the end-to-end tests show that).
void ExpectNoSystemFont() {
  std::vector<unsigned char> data;
  for (const WidePath& candidate : SystemFontCandidates(SystemFontsFolder().data())) {
    EXPECT_FALSE(LoadWindowFont(candidate.data(), data)) << "a usable system font is in the way";
  }
}

TEST(SetUpFontAndStyle, WithoutTheFontFileTheBuiltInFontServes) {
  ExpectNoSystemFont();
  StartContext();
  ImVector<ImWchar> ranges;
  SetUpIn(MakeGameFolder(L"look_test_without_font", false), ranges);
  EXPECT_EQ(AsList(ranges), kExpectedRanges);
  ImFontAtlas& atlas = *ImGui::GetIO().Fonts;
  EXPECT_EQ(atlas.Sources.Size, 0);

  FirstFrame();
  ASSERT_EQ(atlas.Fonts.Size, 1);
  ImGui::NewFrame();
  EXPECT_EQ(ImGui::GetFont(), atlas.Fonts[0]);
  // The built-in font has no Cyrillic: the window still draws, with fallback glyphs.
  EXPECT_EQ(ImGui::GetFontBaked()->FindGlyphNoFallback(0x0416), nullptr);
  EXPECT_GT(ImGui::CalcTextSize("Отправить").x, 0.0f);
  ImGui::EndFrame();
  // The look does not depend on the font.
  EXPECT_EQ(ImGui::GetStyle().Colors[ImGuiCol_Button].x, 0.15f);
  ImGui::DestroyContext();
}

TEST(SetUpFontAndStyle, ADamagedGameFontIsPassedOverLikeAMissingOne) {
  ExpectNoSystemFont();
  const std::wstring folder = MakeGameFolder(L"look_test_damaged_font", true);
  const std::wstring font = folder + L"\\resources\\fonts\\default.ttf";
  // Cut in the middle, as a failed patch leaves it.
  const HANDLE file = CreateFileW(font.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                  FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  LARGE_INTEGER half;
  half.QuadPart = 300000;
  SetFilePointerEx(file, half, nullptr, FILE_BEGIN);
  SetEndOfFile(file);
  CloseHandle(file);
  std::vector<unsigned char> data;
  EXPECT_FALSE(LoadWindowFont(font.c_str(), data));

  StartContext();
  ImVector<ImWchar> ranges;
  SetUpIn(folder, ranges);
  ImFontAtlas& atlas = *ImGui::GetIO().Fonts;
  EXPECT_EQ(atlas.Sources.Size, 0);
  FirstFrame();
  ImGui::NewFrame();
  EXPECT_GT(ImGui::CalcTextSize("Отправить").x, 0.0f);
  ImGui::EndFrame();
  ImGui::DestroyContext();
}

TEST(SetUpFontAndStyle, OverridesFiveValuesOfTheDarkSchemeAndDefaultSizes) {
  StartContext();
  ImVector<ImWchar> ranges;
  SetUpIn(MakeGameFolder(L"look_test_style", false), ranges);
  const ImGuiStyle& style = ImGui::GetStyle();

  ImGuiStyle dark;
  ImGui::StyleColorsDark(&dark);
  struct Override {
    ImGuiCol colour;
    ImVec4 value;
  };
  const Override overrides[] = {
      {ImGuiCol_FrameBg, ImVec4(0.15f, 0.15f, 0.15f, 1.00f)},
      {ImGuiCol_Button, ImVec4(0.15f, 0.15f, 0.15f, 1.00f)},
      {ImGuiCol_ButtonHovered, ImVec4(0.17f, 0.17f, 0.17f, 1.00f)},
      {ImGuiCol_ButtonActive, ImVec4(0.11f, 0.11f, 0.11f, 1.00f)},
  };
  for (int colour = 0; colour < ImGuiCol_COUNT; ++colour) {
    SCOPED_TRACE(ImGui::GetStyleColorName(colour));
    ImVec4 expected = dark.Colors[colour];
    for (const Override& o : overrides) {
      if (o.colour == colour) expected = o.value;
    }
    const ImVec4& actual = style.Colors[colour];
    EXPECT_EQ(actual.x, expected.x);
    EXPECT_EQ(actual.y, expected.y);
    EXPECT_EQ(actual.z, expected.z);
    EXPECT_EQ(actual.w, expected.w);
  }

  EXPECT_EQ(style.WindowTitleAlign.x, 0.5f);
  EXPECT_EQ(style.WindowTitleAlign.y, 0.5f);
  // Every size keeps Dear ImGui's default; the report screen's layout is built on these.
  const ImGuiStyle defaults;
  struct Size {
    const char* name;
    ImVec2 actual, expected;
  };
  const Size sizes[] = {
      {"WindowPadding", style.WindowPadding, ImVec2(8, 8)},
      {"ItemSpacing", style.ItemSpacing, ImVec2(8, 4)},
      {"FramePadding", style.FramePadding, defaults.FramePadding},
      {"ItemInnerSpacing", style.ItemInnerSpacing, defaults.ItemInnerSpacing},
      {"WindowMinSize", style.WindowMinSize, defaults.WindowMinSize},
      {"ButtonTextAlign", style.ButtonTextAlign, defaults.ButtonTextAlign},
  };
  for (const Size& s : sizes) {
    SCOPED_TRACE(s.name);
    EXPECT_EQ(s.actual.x, s.expected.x);
    EXPECT_EQ(s.actual.y, s.expected.y);
  }
  EXPECT_EQ(style.WindowBorderSize, defaults.WindowBorderSize);
  EXPECT_EQ(style.FrameBorderSize, defaults.FrameBorderSize);
  EXPECT_EQ(style.WindowRounding, defaults.WindowRounding);
  EXPECT_EQ(style.FrameRounding, defaults.FrameRounding);
  EXPECT_EQ(style.ScrollbarSize, defaults.ScrollbarSize);
  ImGui::DestroyContext();
}

}  // namespace
