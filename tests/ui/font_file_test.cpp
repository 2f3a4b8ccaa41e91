#include "ui/font_file.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include <imgui.h>

namespace {

using Bytes = std::vector<unsigned char>;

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

// ---- a small TrueType font built here, so that each damage can be made exactly ----------
//
// Glyphs: 0 .notdef (no outline), 1 'A' (a square), 2 'B' (two triangles), 3 'C' (made of
// 'A'), 4 ' ' (no outline). One Unicode character map of format 4.

void Put16(Bytes& b, std::size_t at, std::uint16_t v) {
  b[at] = static_cast<unsigned char>(v >> 8);
  b[at + 1] = static_cast<unsigned char>(v);
}

void Put32(Bytes& b, std::size_t at, std::uint32_t v) {
  Put16(b, at, static_cast<std::uint16_t>(v >> 16));
  Put16(b, at + 2, static_cast<std::uint16_t>(v));
}

void Add16(Bytes& b, std::uint16_t v) {
  b.resize(b.size() + 2);
  Put16(b, b.size() - 2, v);
}

void Add32(Bytes& b, std::uint32_t v) {
  b.resize(b.size() + 4);
  Put32(b, b.size() - 4, v);
}

struct TestFontTables {
  std::vector<Bytes> glyphs;
  Bytes cmap, head, hhea, hmtx, maxp;
};

Bytes GlyphHeader(std::int16_t contours, std::int16_t x0, std::int16_t y0, std::int16_t x1,
                  std::int16_t y1) {
  Bytes g;
  for (std::int16_t v : {contours, x0, y0, x1, y1}) Add16(g, static_cast<std::uint16_t>(v));
  return g;
}

// Points given as on-curve flags and absolute coordinates, stored with two-byte deltas.
Bytes SimpleGlyph(const std::vector<std::uint16_t>& ends,
                  const std::vector<std::vector<int>>& points) {
  Bytes g = GlyphHeader(static_cast<std::int16_t>(ends.size()), 0, 0, 600, 700);
  for (std::uint16_t e : ends) Add16(g, e);
  Add16(g, 0);  // no instructions
  for (const auto& p : points) g.push_back(p[0] ? 1 : 0);
  for (int axis = 1; axis <= 2; ++axis) {
    int last = 0;
    for (const auto& p : points) {
      Add16(g, static_cast<std::uint16_t>(p[axis] - last));
      last = p[axis];
    }
  }
  return g;
}

Bytes CompositeGlyph(std::uint16_t component) {
  Bytes g = GlyphHeader(-1, 0, 0, 600, 700);
  Add16(g, 0x0003);  // two-byte x and y offsets
  Add16(g, component);
  Add16(g, 0);
  Add16(g, 0);
  return g;
}

TestFontTables DefaultTables() {
  TestFontTables t;
  t.glyphs = {
      Bytes{},
      SimpleGlyph({3}, {{1, 100, 0}, {1, 500, 0}, {1, 500, 700}, {1, 100, 700}}),
      SimpleGlyph({2, 5}, {{1, 100, 0}, {1, 500, 0}, {1, 300, 300},
                           {1, 100, 400}, {1, 500, 400}, {1, 300, 700}}),
      CompositeGlyph(1),
      Bytes{},
  };
  // cmap: ' ' -> 4, 'A'..'C' -> 1..3, and the closing segment.
  struct Segment {
    std::uint16_t first, last;
    std::int16_t delta;
  };
  const Segment segments[] = {{0x20, 0x20, 4 - 0x20}, {0x41, 0x43, 1 - 0x41}, {0xFFFF, 0xFFFF, 1}};
  const std::uint16_t count = 3;
  Add16(t.cmap, 0);
  Add16(t.cmap, 1);
  Add16(t.cmap, 3);   // Microsoft
  Add16(t.cmap, 1);   // Unicode BMP
  Add32(t.cmap, 12);  // subtable offset
  Add16(t.cmap, 4);
  Add16(t.cmap, static_cast<std::uint16_t>(16 + 8 * count));
  Add16(t.cmap, 0);
  Add16(t.cmap, 2 * count);
  Add16(t.cmap, 4);  // searchRange: 2 * 2^floor(log2(count))
  Add16(t.cmap, 1);  // entrySelector
  Add16(t.cmap, 2);  // rangeShift
  for (const Segment& s : segments) Add16(t.cmap, s.last);
  Add16(t.cmap, 0);
  for (const Segment& s : segments) Add16(t.cmap, s.first);
  for (const Segment& s : segments) Add16(t.cmap, static_cast<std::uint16_t>(s.delta));
  for (std::uint16_t k = 0; k < count; ++k) Add16(t.cmap, 0);

  t.head.assign(54, 0);
  Put32(t.head, 0, 0x00010000);
  Put32(t.head, 12, 0x5F0F3CF5);
  Put16(t.head, 18, 1000);  // units per em
  Put16(t.head, 40, 600);
  Put16(t.head, 42, 700);
  t.hhea.assign(36, 0);
  Put32(t.hhea, 0, 0x00010000);
  Put16(t.hhea, 4, 800);
  Put16(t.hhea, 6, static_cast<std::uint16_t>(-200));
  Put16(t.hhea, 34, 5);
  for (int g = 0; g < 5; ++g) {
    Add16(t.hmtx, 600);
    Add16(t.hmtx, 0);
  }
  Add32(t.maxp, 0x00005000);
  Add16(t.maxp, 5);
  return t;
}

Bytes BuildFont(const TestFontTables& t) {
  Bytes glyf, loca;
  for (const Bytes& g : t.glyphs) {
    Add16(loca, static_cast<std::uint16_t>(glyf.size() / 2));
    glyf.insert(glyf.end(), g.begin(), g.end());
    if (glyf.size() % 2) glyf.push_back(0);
  }
  Add16(loca, static_cast<std::uint16_t>(glyf.size() / 2));
  struct Table {
    const char* tag;
    const Bytes* data;
  };
  // Padding, as a real font's name and post tables would take: no font is this small.
  const Bytes padding(1024, 0);
  const Table tables[] = {{"cmap", &t.cmap}, {"glyf", &glyf}, {"head", &t.head},
                          {"hhea", &t.hhea}, {"hmtx", &t.hmtx}, {"loca", &loca},
                          {"maxp", &t.maxp}, {"post", &padding}};
  const std::size_t count = sizeof tables / sizeof tables[0];
  Bytes font;
  Add32(font, 0x00010000);
  Add16(font, static_cast<std::uint16_t>(count));
  Add16(font, 128);
  Add16(font, 3);
  Add16(font, 0);
  std::size_t offset = 12 + 16 * count;
  for (const Table& table : tables) {
    font.insert(font.end(), table.tag, table.tag + 4);
    Add32(font, 0);
    Add32(font, static_cast<std::uint32_t>(offset));
    Add32(font, static_cast<std::uint32_t>(table.data->size()));
    offset += (table.data->size() + 3) / 4 * 4;
  }
  for (const Table& table : tables) {
    font.insert(font.end(), table.data->begin(), table.data->end());
    font.resize((font.size() + 3) / 4 * 4, 0);
  }
  return font;
}

std::size_t TableEntry(const Bytes& font, const char* tag) {
  const std::size_t count = static_cast<std::size_t>(font[4] << 8 | font[5]);
  for (std::size_t k = 0; k < count; ++k) {
    if (std::memcmp(&font[12 + 16 * k], tag, 4) == 0) return 12 + 16 * k;
  }
  ADD_FAILURE() << "no table " << tag;
  return 0;
}

std::size_t TableOffset(const Bytes& font, const char* tag) {
  const std::size_t entry = TableEntry(font, tag);
  return static_cast<std::size_t>(font[entry + 8]) << 24 | font[entry + 9] << 16 |
         font[entry + 10] << 8 | font[entry + 11];
}

const char* const kTestFontTexts[] = {"AB C", "CAB"};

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
  struct Case {
    const char* what;
    std::function<void(TestFontTables&)> tables;  // damage before the font is assembled
    std::function<void(Bytes&)> bytes;             // or after
  };
  const auto damageTables = [](std::function<void(TestFontTables&)> f) { return f; };
  const std::vector<Case> cases = {
      // The table directory.
      {"a collection, not a font", nullptr,
       [](Bytes& f) { std::memcpy(f.data(), "ttcf", 4); }},
      {"CFF outlines", nullptr, [](Bytes& f) { std::memcpy(f.data(), "OTTO", 4); }},
      {"no tables", nullptr, [](Bytes& f) { Put16(f, 4, 0); }},
      {"more tables than the file holds", nullptr, [](Bytes& f) { Put16(f, 4, 0xFFFF); }},
      {"a table past the end", nullptr,
       [](Bytes& f) { Put32(f, TableEntry(f, "glyf") + 8, 0x7FFF0000); }},
      {"a table longer than the file", nullptr,
       [](Bytes& f) { Put32(f, TableEntry(f, "post") + 12, 0x10000); }},
      {"a table at offset 0", nullptr, [](Bytes& f) { Put32(f, TableEntry(f, "loca") + 8, 0); }},
      {"no glyph index", nullptr, [](Bytes& f) { std::memcpy(&f[TableEntry(f, "loca")], "xxxx", 4); }},
      {"no maximum profile", nullptr,
       [](Bytes& f) { std::memcpy(&f[TableEntry(f, "maxp")], "xxxx", 4); }},
      // Metrics.
      {"glyph index format 2", damageTables([](TestFontTables& t) { Put16(t.head, 50, 2); }),
       nullptr},
      {"a head cut short", damageTables([](TestFontTables& t) { t.head.resize(50); }), nullptr},
      {"no line height", damageTables([](TestFontTables& t) { Put16(t.hhea, 6, 800); }), nullptr},
      {"no horizontal metrics", damageTables([](TestFontTables& t) { Put16(t.hhea, 34, 0); }),
       nullptr},
      {"metrics for fewer glyphs than there are",
       damageTables([](TestFontTables& t) { t.hmtx.resize(12); }), nullptr},
      {"more glyphs than the index holds",
       damageTables([](TestFontTables& t) { Put16(t.maxp, 4, 50); }), nullptr},
      // The character map.
      {"the map's subtable past the map", damageTables([](TestFontTables& t) { Put32(t.cmap, 8, 4000); }),
       nullptr},
      {"a map format the reader does not know",
       damageTables([](TestFontTables& t) { Put16(t.cmap, 12, 2); }), nullptr},
      {"segment count past the map",
       damageTables([](TestFontTables& t) { Put16(t.cmap, 18, 0x2000); }), nullptr},
      {"binary search steps past the map",
       damageTables([](TestFontTables& t) { Put16(t.cmap, 24, 0x4000); }), nullptr},
      {"a range offset past the map",
       damageTables([](TestFontTables& t) { Put16(t.cmap, t.cmap.size() - 4, 0x7000); }), nullptr},
      {"a character mapped to a glyph the font lacks",
       damageTables([](TestFontTables& t) { Put16(t.cmap, t.cmap.size() - 10, 100); }), nullptr},
      // The glyph index and the glyphs.
      {"glyph offsets going backwards", nullptr,
       [](Bytes& f) { Put16(f, TableOffset(f, "loca") + 2, 20); }},
      {"a glyph ending past its table", nullptr,
       [](Bytes& f) { Put16(f, TableOffset(f, "loca") + 10, 0x7FFF); }},
      {"a glyph shorter than its header",
       damageTables([](TestFontTables& t) { t.glyphs[1].resize(6); }), nullptr},
      {"more points than bytes",
       damageTables([](TestFontTables& t) { Put16(t.glyphs[1], 10, 3000); }), nullptr},
      {"instructions past the glyph",
       damageTables([](TestFontTables& t) { Put16(t.glyphs[1], 12, 5000); }), nullptr},
      {"contours out of order",
       damageTables([](TestFontTables& t) { Put16(t.glyphs[2], 10, 5); }), nullptr},
      {"the last contour a lone point off the curve",
       damageTables([](TestFontTables& t) {
         t.glyphs[2] = SimpleGlyph({4, 5}, {{1, 100, 0}, {1, 500, 0}, {1, 300, 300},
                                            {1, 100, 400}, {1, 400, 500}, {0, 300, 700}});
       }),
       nullptr},
      {"an upside-down box", damageTables([](TestFontTables& t) { Put16(t.glyphs[1], 2, 700); }),
       nullptr},
      {"a box thirty lines wide",
       damageTables([](TestFontTables& t) { Put16(t.glyphs[1], 6, 32000); }), nullptr},
      {"a component record past the glyph",
       damageTables([](TestFontTables& t) { Put16(t.glyphs[3], 10, 0x0023); }), nullptr},
      {"a glyph made of itself",
       damageTables([](TestFontTables& t) { Put16(t.glyphs[3], 12, 3); }), nullptr},
      {"two glyphs made of each other",
       damageTables([](TestFontTables& t) { t.glyphs[1] = CompositeGlyph(3); }), nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TestFontTables tables = DefaultTables();
    if (c.tables) c.tables(tables);
    Bytes font = BuildFont(tables);
    if (c.bytes) c.bytes(font);
    EXPECT_FALSE(UsableTestFont(font));
  }
}

TEST(IsUsableFont, RefusesComponentsNestedTooDeep) {
  // A chain of glyphs each made of the next: a few links are fine, too many are not.
  for (int links : {3, 40}) {
    SCOPED_TRACE(links);
    TestFontTables tables = DefaultTables();
    const int first = static_cast<int>(tables.glyphs.size());
    for (int k = 0; k < links; ++k) {
      tables.glyphs.push_back(CompositeGlyph(static_cast<std::uint16_t>(k + 1 < links ? first + k + 1 : 1)));
    }
    const int count = first + links;
    Put16(tables.maxp, 4, static_cast<std::uint16_t>(count));
    Put16(tables.hhea, 34, static_cast<std::uint16_t>(count));
    for (int k = 0; k < links; ++k) {
      Add16(tables.hmtx, 600);
      Add16(tables.hmtx, 0);
    }
    // 'C' starts the chain.
    Put16(tables.glyphs[3], 12, static_cast<std::uint16_t>(first));
    EXPECT_EQ(UsableTestFont(BuildFont(tables)), links == 3);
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
  if (!data.empty()) WriteFile(file, data.data(), static_cast<DWORD>(data.size()), &written, nullptr);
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
  for (const wchar_t* name : {L"missing.ttf", L"empty.ttf", L"small.ttf", L"folder.ttf", L"huge.ttf"}) {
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
  for (const wchar_t* name : {L"b.ttf", L"A.TTF", L"tahoma.ttf", L"SEGOEUI.TTF", L"x.otf", L"c.ttc",
                              L"readme.txt"}) {
    WriteBytes(folder + L"\\" + name, Bytes{1});
  }
  CreateDirectoryW((folder + L"\\d.ttf").c_str(), nullptr);
  const std::vector<std::wstring> expected = {
      folder + L"\\segoeui.ttf", folder + L"\\tahoma.ttf", folder + L"\\arial.ttf",
      folder + L"\\verdana.ttf", folder + L"\\A.TTF",      folder + L"\\b.ttf"};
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
  ImFont* added = io.Fonts->AddFontFromMemoryTTF(copy, static_cast<int>(font.size()), 22.0f,
                                                 &config, nullptr);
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
