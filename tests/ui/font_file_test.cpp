#include "ui/font_file.h"

#include <windows.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include <imgui.h>

#include "font_faults.h"
#include "test_font.h"

namespace {

using namespace test_font;

constexpr wchar_t kDejaVu[] = L"Z:\\usr\\share\\fonts\\truetype\\dejavu\\";

Bytes ReadWhole(const std::wstring& path) {
  Bytes data;
  EXPECT_TRUE(ReadFontFile(path.c_str(), data)) << "cannot read a font the tests need";
  return data;
}

Bytes DejaVu(const wchar_t* name) { return ReadWhole(std::wstring(kDejaVu) + name); }

const char* const kCyrillicTexts[] = {"О нет! Ваша игра крашнулась",
                                      "Также вы можете оставить любые контакты"};

bool Usable(const Bytes& font, const char* const* texts, std::size_t count) {
  return IsUsableFont(font.data(), font.size(), texts, count);
}

bool UsableForCyrillic(const Bytes& font) { return Usable(font, kCyrillicTexts, 2); }

bool UsableTestFont(const Bytes& font) { return Usable(font, kTestFontTexts, 2); }

// ---- the file checks ---------------------------------------------------------------------

TEST(IsUsableFont, TakesRealFontsThatDrawTheTexts) {
  for (const wchar_t* name : {L"DejaVuSans.ttf", L"DejaVuSans-Bold.ttf", L"DejaVuSansMono.ttf",
                              L"DejaVuSerif.ttf", L"DejaVuSansCondensed.ttf"}) {
    SCOPED_TRACE(testing::Message() << name);
    EXPECT_TRUE(UsableForCyrillic(DejaVu(name)));
  }
  EXPECT_TRUE(UsableTestFont(BuildFont(DefaultTables())));
}

TEST(IsUsableFont, RefusesAFontThatLacksAGlyphOfTheTexts) {
  // A real font of Latin, Greek and mathematics: fine for Latin text, not for the window's.
  const Bytes latinOnly = DejaVu(L"DejaVuMathTeXGyre.ttf");
  const char* const latin[] = {"The game crashed; collect the report."};
  EXPECT_TRUE(Usable(latinOnly, latin, 1));
  EXPECT_FALSE(UsableForCyrillic(latinOnly));

  const Bytes font = BuildFont(DefaultTables());
  const char* const unmapped[] = {"ABD"};
  EXPECT_FALSE(Usable(font, unmapped, 1));
  // A character that is mapped, but to a glyph without an outline, draws nothing either.
  TestFontTables tables = DefaultTables();
  tables.glyphs[1].clear();
  EXPECT_FALSE(UsableTestFont(BuildFont(tables)));
}

TEST(IsUsableFont, RefusesEmptyRandomAndCutFiles) {
  const Bytes real = DejaVu(L"DejaVuSans.ttf");
  EXPECT_FALSE(IsUsableFont(nullptr, 0, kCyrillicTexts, 2));
  EXPECT_FALSE(UsableForCyrillic(Bytes{}));
  std::mt19937 random(7);
  Bytes noise(200000);
  for (unsigned char& b : noise) b = static_cast<unsigned char>(random());
  EXPECT_FALSE(UsableForCyrillic(noise));
  // The same noise behind a valid font header and nothing else.
  std::memcpy(noise.data(), real.data(), 12);
  EXPECT_FALSE(UsableForCyrillic(noise));

  // Cut in every table and in the header; even a cut that leaves every table the reader
  // needs whole is a damaged file.
  for (std::size_t length : {std::size_t{4}, std::size_t{12}, std::size_t{100}, std::size_t{1000},
                             TableOffset(real, "cmap") + 10, TableOffset(real, "glyf") + 100,
                             TableOffset(real, "glyf") + 300000, TableOffset(real, "head") + 20,
                             TableOffset(real, "hmtx") + 8, TableOffset(real, "loca") + 2000,
                             TableOffset(real, "maxp") + 4, real.size() - 1}) {
    SCOPED_TRACE(testing::Message() << "cut at " << length);
    EXPECT_FALSE(UsableForCyrillic(Bytes(real.begin(), real.begin() + length)));
  }
}

TEST(IsUsableFont, RefusesEveryDamageThatWouldLeadTheReaderAstray) {
  for (const FontDamage& damage : FontDamages()) {
    SCOPED_TRACE(damage.what);
    EXPECT_FALSE(UsableTestFont(DamagedFont(damage)));
  }
}

TEST(IsUsableFont, RefusesComponentsNestedTooDeep) {
  // A chain of glyphs each made of the next: a few links are fine, too many are not.
  for (int links : {3, 40}) {
    SCOPED_TRACE(links);
    EXPECT_EQ(UsableTestFont(FontWithComponentChain(links)), links == 3);
  }
}

TEST(IsUsableFont, RefusesComponentsThatTheReaderWouldMoveOutOfAShort) {
  for (const ComponentPlacement& placement : ComponentPlacements()) {
    SCOPED_TRACE(placement.what);
    EXPECT_EQ(UsableTestFont(FontWithPlacement(placement)), placement.taken);
  }
}

TEST(IsUsableFont, RefusesTheFontsTheFuzzerFound) {
  for (const FaultFont& fault : kFaultFonts) {
    SCOPED_TRACE(fault.name);
    EXPECT_FALSE(IsUsableFont(fault.data, fault.size, nullptr, 0));
  }
}

TEST(IsUsableFont, RefusesOutlinesThatTakeTheReaderTooManyGlyphReads) {
  // 10 copies of 10 copies take 113 reads for 'C'; 64 of 64 take 4163.
  for (int copies : {10, 64}) {
    SCOPED_TRACE(copies);
    EXPECT_EQ(UsableTestFont(FontWithCopiesOfCopies(copies)), copies == 10);
  }
}

// ---- the file, the system's font folder -------------------------------------------------

std::wstring TempFolder(const wchar_t* name) {
  wchar_t temp[MAX_PATH] = {};
  GetTempPathW(MAX_PATH, temp);
  const std::wstring folder = std::wstring(temp) + name;
  CreateDirectoryW(folder.c_str(), nullptr);
  return folder;
}

void WriteBytes(const std::wstring& path, const Bytes& data) {
  const HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                  FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  DWORD written = 0;
  if (!data.empty())
    WriteFile(file, data.data(), static_cast<DWORD>(data.size()), &written, nullptr);
  CloseHandle(file);
}

TEST(ReadFontFile, ReadsTheWholeFileWithinTheSizeBounds) {
  const std::wstring folder = TempFolder(L"font_file_test");
  const Bytes font = BuildFont(DefaultTables());
  WriteBytes(folder + L"\\font.ttf", font);
  Bytes data{1, 2, 3};
  EXPECT_TRUE(ReadFontFile((folder + L"\\font.ttf").c_str(), data));
  EXPECT_EQ(data, font);

  WriteBytes(folder + L"\\empty.ttf", Bytes{});
  WriteBytes(folder + L"\\small.ttf", Bytes(kMinFontBytes - 1, 'x'));
  CreateDirectoryW((folder + L"\\folder.ttf").c_str(), nullptr);
  // Larger than any font: refused from its size, before anything is read.
  const HANDLE huge = CreateFileW((folder + L"\\huge.ttf").c_str(), GENERIC_WRITE, 0, nullptr,
                                  CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(huge, INVALID_HANDLE_VALUE);
  LARGE_INTEGER size;
  size.QuadPart = static_cast<LONGLONG>(kMaxFontBytes) + 1;
  SetFilePointerEx(huge, size, nullptr, FILE_BEGIN);
  SetEndOfFile(huge);
  CloseHandle(huge);
  for (const wchar_t* name :
       {L"missing.ttf", L"empty.ttf", L"small.ttf", L"folder.ttf", L"huge.ttf"}) {
    SCOPED_TRACE(testing::Message() << name);
    data = {1, 2, 3};
    EXPECT_FALSE(ReadFontFile((folder + L"\\" + name).c_str(), data));
    EXPECT_TRUE(data.empty());
  }
  DeleteFileW((folder + L"\\huge.ttf").c_str());
}

TEST(SystemFontsFolder, IsTheFontsFolderOfTheSystem) {
  const std::wstring folder = SystemFontsFolder().data();
  ASSERT_GT(folder.size(), 6u);
  EXPECT_EQ(CompareStringOrdinal(folder.c_str() + folder.size() - 6, 6, L"\\Fonts", 6, TRUE),
            CSTR_EQUAL);
  EXPECT_NE(GetFileAttributesW(folder.c_str()), INVALID_FILE_ATTRIBUTES);
}

TEST(SystemFontCandidates, TheUsualFontsFirstThenEveryOtherTtfByName) {
  const std::wstring folder = TempFolder(L"font_candidates_test");
  for (const wchar_t* name :
       {L"b.ttf", L"A.TTF", L"tahoma.ttf", L"SEGOEUI.TTF", L"x.otf", L"c.ttc", L"readme.txt"}) {
    WriteBytes(folder + L"\\" + name, Bytes{1});
  }
  CreateDirectoryW((folder + L"\\d.ttf").c_str(), nullptr);
  const std::vector<std::wstring> expected = {folder + L"\\segoeui.ttf", folder + L"\\tahoma.ttf",
                                              folder + L"\\arial.ttf",   folder + L"\\verdana.ttf",
                                              folder + L"\\A.TTF",       folder + L"\\b.ttf"};
  std::vector<std::wstring> candidates;
  for (const WidePath& path : SystemFontCandidates(folder.c_str())) {
    candidates.push_back(path.data());
  }
  EXPECT_EQ(candidates, expected);
  EXPECT_EQ(std::wstring(SystemFontCandidates((folder + L"\\").c_str())[4].data()),
            folder + L"\\A.TTF");
  EXPECT_TRUE(SystemFontCandidates(L"").empty());
}

// ---- what the atlas reads later ---------------------------------------------------------
//
// The atlas reads a glyph whenever a frame first needs it. Here the font lies at the very
// end of readable memory, with a page that cannot be read right after it: any read past its
// last byte ends the test process. Every character Dear ImGui can be asked for is drawn.

unsigned char* GuardedCopy(const Bytes& font, void** region, std::size_t* regionSize) {
  SYSTEM_INFO system;
  GetSystemInfo(&system);
  const std::size_t page = system.dwPageSize;
  const std::size_t pages = (font.size() + page - 1) / page;
  *regionSize = (pages + 1) * page;
  *region = VirtualAlloc(nullptr, *regionSize, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
  unsigned char* base = static_cast<unsigned char*>(*region);
  DWORD old = 0;
  VirtualProtect(base + pages * page, page, PAGE_NOACCESS, &old);
  unsigned char* copy = base + pages * page - font.size();
  std::memcpy(copy, font.data(), font.size());
  return copy;
}

void DrawEveryCharacter(const Bytes& font) {
  void* region = nullptr;
  std::size_t regionSize = 0;
  unsigned char* copy = GuardedCopy(font, &region, &regionSize);
  ImGui::SetCurrentContext(ImGui::CreateContext());
  ImGuiIO& io = ImGui::GetIO();
  io.IniFilename = nullptr;
  io.DisplaySize = ImVec2(800, 600);
  io.BackendFlags |= ImGuiBackendFlags_RendererHasTextures;
  ImFontConfig config;
  config.FontDataOwnedByAtlas = true;
  ImFont* added =
      io.Fonts->AddFontFromMemoryTTF(copy, static_cast<int>(font.size()), 22.0f, &config, nullptr);
  ASSERT_NE(added, nullptr);
  ImGui::NewFrame();
  ImFontBaked* baked = ImGui::GetFontBaked();
  int drawn = 0;
  for (unsigned int c = 1; c <= IM_UNICODE_CODEPOINT_MAX; ++c) {
    const ImFontGlyph* glyph = baked->FindGlyphNoFallback(static_cast<ImWchar>(c));
    if (glyph != nullptr && glyph->Visible) ++drawn;
  }
  EXPECT_GT(drawn, 0);
  ImGui::EndFrame();
  // The memory is this test's, not the heap's: the atlas must not free it.
  io.Fonts->Sources[0].FontDataOwnedByAtlas = false;
  ImGui::DestroyContext();
  VirtualFree(region, 0, MEM_RELEASE);
}

TEST(IsUsableFont, WhatItTakesTheAtlasReadsWithoutLeavingTheFile) {
  const Bytes real = DejaVu(L"DejaVuSans.ttf");
  ASSERT_TRUE(UsableForCyrillic(real));
  DrawEveryCharacter(real);

  // Damage at random places in the parts the reader finds its way by: any file that is
  // still taken must be read within its bytes all the same.
  const char* tags[] = {"cmap", "loca", "hhea", "maxp", "head"};
  std::mt19937 random(2024);
  constexpr int kRounds = 25;
  int taken = 0;
  for (int round = 0; round < kRounds; ++round) {
    Bytes damaged = real;
    const char* tag = tags[round % 5];
    const std::size_t entry = TableEntry(damaged, tag);
    const std::size_t offset = TableOffset(damaged, tag);
    const std::size_t length = static_cast<std::size_t>(damaged[entry + 12]) << 24 |
                               damaged[entry + 13] << 16 | damaged[entry + 14] << 8 |
                               damaged[entry + 15];
    const std::size_t at = offset + random() % std::min<std::size_t>(length, 4096);
    damaged[at] = static_cast<unsigned char>(random());
    if (!UsableForCyrillic(damaged)) continue;
    ++taken;
    SCOPED_TRACE(testing::Message() << tag << " byte " << at - offset);
    DrawEveryCharacter(damaged);
  }
  std::printf("damaged fonts still taken and drawn: %d of %d\n", taken, kRounds);
}

}  // namespace
