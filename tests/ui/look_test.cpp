#include "ui/look.h"

#include <windows.h>
#include <gtest/gtest.h>
#include <imgui_internal.h>

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "report/report_state.h"
#include "ui/font_file.h"
#include "ui/report_screen.h"
#include "ui/title_bar.h"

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

TEST(SetUpFontAndStyle, KeepsDearImGuisSizes) {
  StartContext();
  ImVector<ImWchar> ranges;
  SetUpIn(MakeGameFolder(L"look_test_style", false), ranges);
  const ImGuiStyle& style = ImGui::GetStyle();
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

// ---- the colours a frame draws ------------------------------------------------------------
//
// The frame's triangles are painted here in their order, as the renderer blends them (source
// alpha over the back buffer), and the colours the player sees are read from the result.

// sRGB, 0 to 1; `cover` is how much of the back buffer's clear colour is hidden.
struct Paint {
  double r, g, b;
  double cover;
};

struct Triangle {
  ImVec2 p[3];
  ImU32 col[3];
  bool solid;  // drawn with the atlas's white pixel: a shape, not a glyph
  ImVec4 clip;
};

std::vector<Triangle> DrawnTriangles() {
  std::vector<Triangle> triangles;
  const ImDrawData* data = ImGui::GetDrawData();
  if (data == nullptr) return triangles;
  const ImVec2 white = ImGui::GetFontTexUvWhitePixel();
  for (const ImDrawList* list : data->CmdLists) {
    for (const ImDrawCmd& cmd : list->CmdBuffer) {
      if (cmd.UserCallback != nullptr) continue;
      for (unsigned int e = 0; e + 2 < cmd.ElemCount; e += 3) {
        Triangle t{};
        t.solid = true;
        t.clip = cmd.ClipRect;
        for (int k = 0; k < 3; ++k) {
          const ImDrawVert& v = list->VtxBuffer[static_cast<int>(
              cmd.VtxOffset + list->IdxBuffer[static_cast<int>(cmd.IdxOffset + e + k)])];
          t.p[k] = v.pos;
          t.col[k] = v.col;
          t.solid = t.solid && v.uv.x == white.x && v.uv.y == white.y;
        }
        triangles.push_back(t);
      }
    }
  }
  return triangles;
}

double Edge(ImVec2 a, ImVec2 b, ImVec2 p) {
  return double{b.x - a.x} * (p.y - a.y) - double{b.y - a.y} * (p.x - a.x);
}

// The triangle's colour at p, or false when it does not paint p. A point on an edge is
// painted by only one of the two triangles that share the edge, so that the halves of a
// translucent quad do not paint its diagonal twice.
bool ColourAt(const Triangle& t, ImVec2 p, Paint& colour) {
  if (p.x < t.clip.x || p.y < t.clip.y || p.x >= t.clip.z || p.y >= t.clip.w) return false;
  int order[3] = {0, 1, 2};
  double area = Edge(t.p[0], t.p[1], t.p[2]);
  if (area == 0) return false;
  if (area < 0) {
    order[1] = 2;
    order[2] = 1;
    area = -area;
  }
  double weight[3] = {};
  for (int k = 0; k < 3; ++k) {
    const ImVec2 a = t.p[order[(k + 1) % 3]], b = t.p[order[(k + 2) % 3]];
    const double w = Edge(a, b, p);
    const bool owned = (b.y - a.y) > 0 || ((b.y - a.y) == 0 && (b.x - a.x) < 0);
    if (w < 0 || (w == 0 && !owned)) return false;
    weight[order[k]] = w / area;
  }
  colour = {};
  for (int k = 0; k < 3; ++k) {
    const ImVec4 c = ImGui::ColorConvertU32ToFloat4(t.col[k]);
    colour.r += weight[k] * c.x;
    colour.g += weight[k] * c.y;
    colour.b += weight[k] * c.z;
    colour.cover += weight[k] * c.w;  // the vertex alpha
  }
  return true;
}

// What the shapes drawn before triangle `before` (all of them by default) leave at p.
Paint ShapesAt(const std::vector<Triangle>& triangles, ImVec2 p, std::size_t before = SIZE_MAX) {
  Paint frame{0, 0, 0, 0};
  for (std::size_t i = 0; i < triangles.size() && i < before; ++i) {
    Paint c{};
    if (!triangles[i].solid || !ColourAt(triangles[i], p, c)) continue;
    const double a = c.cover;
    frame = {c.r * a + frame.r * (1 - a), c.g * a + frame.g * (1 - a), c.b * a + frame.b * (1 - a),
             a + frame.cover * (1 - a)};
  }
  return frame;
}

// A glyph (or the text cursor, drawn from the atlas too) and what lies under its middle.
struct TextSample {
  ImVec2 at;
  Paint text;  // its colour blended over the background
  Paint background;
};

std::vector<TextSample> TextSamples(const std::vector<Triangle>& triangles) {
  std::vector<TextSample> samples;
  for (std::size_t i = 0; i < triangles.size(); ++i) {
    const Triangle& t = triangles[i];
    if (t.solid) continue;
    const ImVec2 middle((t.p[0].x + t.p[1].x + t.p[2].x) / 3, (t.p[0].y + t.p[1].y + t.p[2].y) / 3);
    Paint text{};
    if (!ColourAt(t, middle, text)) continue;  // clipped away
    const Paint under = ShapesAt(triangles, middle, i);
    const double a = text.cover;
    samples.push_back({middle,
                       {text.r * a + under.r * (1 - a), text.g * a + under.g * (1 - a),
                        text.b * a + under.b * (1 - a), under.cover},
                       under});
  }
  return samples;
}

double Linear(double c) { return c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4); }

double Luminance(const Paint& c) {
  return 0.2126 * Linear(c.r) + 0.7152 * Linear(c.g) + 0.0722 * Linear(c.b);
}

// WCAG 2's contrast ratio, 1 to 21.
double Contrast(const Paint& a, const Paint& b) {
  const double la = Luminance(a), lb = Luminance(b);
  return (std::fmax(la, lb) + 0.05) / (std::fmin(la, lb) + 0.05);
}

// CIE 1976 colour difference (ΔE*ab) of two sRGB colours, D65 white.
double Difference(const Paint& a, const Paint& b) {
  const auto lab = [](const Paint& c, double out[3]) {
    const double r = Linear(c.r), g = Linear(c.g), b = Linear(c.b);
    const double xyz[3] = {(0.4124 * r + 0.3576 * g + 0.1805 * b) / 0.95047,
                           0.2126 * r + 0.7152 * g + 0.0722 * b,
                           (0.0193 * r + 0.1192 * g + 0.9505 * b) / 1.08883};
    double f[3];
    for (int k = 0; k < 3; ++k) {
      f[k] = xyz[k] > 216.0 / 24389 ? std::cbrt(xyz[k]) : (24389.0 / 27 * xyz[k] + 16) / 116;
    }
    out[0] = 116 * f[1] - 16;
    out[1] = 500 * (f[0] - f[1]);
    out[2] = 200 * (f[1] - f[2]);
  };
  double la[3], lb[3];
  lab(a, la);
  lab(b, lb);
  return std::sqrt((la[0] - lb[0]) * (la[0] - lb[0]) + (la[1] - lb[1]) * (la[1] - lb[1]) +
                   (la[2] - lb[2]) * (la[2] - lb[2]));
}

std::string Describe(const Paint& c) {
  char text[64];
  std::snprintf(text, sizeof text, "rgb(%.0f, %.0f, %.0f) cover %.2f", c.r * 255, c.g * 255,
                c.b * 255, c.cover);
  return text;
}

// WCAG 2's least contrast for body text (level AA). The texts are 22 pixels, below the
// 24 at which it counts text as large and asks only 3.
constexpr double kTextContrast = 4.5;
// The colour difference commonly given as just noticeable in CIELAB: less, and the player
// cannot tell a button from what lies around it, or see it answer the pointer.
constexpr double kNoticeable = 2.3;

// ---- the window's screens, as the frame loop draws them ----------------------------------

enum class FontSource { GameFont, BuiltIn };
enum class Pointer { Away, OnButton, PressingButton };

struct Scene {
  const char* what;
  bool sent;             // the result view, else the comment form
  const char* comment;   // typed into the comment box
  bool commentSelected;  // the comment box active with all of its text selected
  Pointer pointer;
};

ImVector<ImWchar> g_sceneRanges;  // outlives each scene's context, as the entry point's list

void RunFrame() {
  ImGui::NewFrame();
  const ImGuiViewport& viewport = *ImGui::GetMainViewport();
  DrawTitleBar(viewport);
  DrawContentWindow(viewport);
  ImGui::Render();
}

void FramesWith(int frames) {
  for (int k = 0; k < frames; ++k) RunFrame();
}

ImGuiWindow* ContentWindow() { return ImGui::FindWindowByName("##content"); }

// The send or the close button, whichever the screen shows: centred, its lower edge on the
// content window's bottom padding line.
ImRect Button(bool sent) {
  const ImGuiWindow* content = ContentWindow();
  const float width = sent ? kCloseButtonWidth : kSendButtonWidth;
  const ImVec2 at(content->Pos.x + CentredX(content->Size.x, width),
                  content->Pos.y + CloseButtonPos(content->Size, ImGui::GetStyle()).y);
  return ImRect(at, ImVec2(at.x + width, at.y + kButtonHeight));
}

// The comment box: the content window's child window.
ImRect CommentBox() {
  for (ImGuiWindow* window : ImGui::GetCurrentContext()->Windows) {
    if (window->ParentWindow == ContentWindow() && (window->Flags & ImGuiWindowFlags_ChildWindow)) {
      return window->Rect();
    }
  }
  ADD_FAILURE() << "no comment box";
  return ImRect();
}

// Sets the look up with the font, as start-up does, and brings the screen into the scene's
// state. The last frame's draw data is the scene's.
void ShowScene(FontSource font, const Scene& scene) {
  std::memset(g_comment, 0, sizeof g_comment);
  std::strncpy(g_comment, scene.comment, kCommentCapacity - 1);
  g_reportSent = scene.sent;
  g_reportId = scene.sent ? "5b0c2f4e-8a1d-4e7b-9c3f-2d6e1a7b8c90" : "";
  StartContext();
  g_sceneRanges.clear();  // the previous context, which pointed at it, is gone
  SetUpIn(MakeGameFolder(L"look_test_scene", font == FontSource::GameFont), g_sceneRanges);
  ImGuiIO& io = ImGui::GetIO();
  io.BackendFlags |= ImGuiBackendFlags_RendererHasTextures;
  io.AddMousePosEvent(-FLT_MAX, -FLT_MAX);
  FramesWith(2);
  if (scene.commentSelected) {
    const ImVec2 in = CommentBox().GetCenter();
    io.AddMousePosEvent(in.x, in.y);
    FramesWith(1);
    io.AddMouseButtonEvent(ImGuiMouseButton_Left, true);
    FramesWith(1);
    io.AddMouseButtonEvent(ImGuiMouseButton_Left, false);
    FramesWith(1);
    io.AddKeyEvent(ImGuiMod_Ctrl, true);
    io.AddKeyEvent(ImGuiKey_A, true);
    FramesWith(1);
    io.AddKeyEvent(ImGuiKey_A, false);
    io.AddKeyEvent(ImGuiMod_Ctrl, false);
    FramesWith(1);
  }
  if (scene.pointer != Pointer::Away) {
    const ImVec2 on = Button(scene.sent).GetCenter();
    io.AddMousePosEvent(on.x, on.y);
    FramesWith(1);
  }
  // Held down and never let go: a release on the button would send the report or end the
  // process.
  if (scene.pointer == Pointer::PressingButton) {
    io.AddMouseButtonEvent(ImGuiMouseButton_Left, true);
    FramesWith(1);
  }
  FramesWith(2);
}

void EndScene() {
  ImGui::DestroyContext();
  std::memset(g_comment, 0, sizeof g_comment);
  g_reportSent = false;
  g_reportId.clear();
}

const FontSource kFonts[] = {FontSource::GameFont, FontSource::BuiltIn};
const char* FontName(FontSource font) {
  return font == FontSource::GameFont ? "the game's font" : "the built-in font";
}

const Scene kScenes[] = {
    {"the empty comment form", false, "", false, Pointer::Away},
    {"a comment typed", false, "Привет, world\nвторая строка", false, Pointer::Away},
    {"the comment selected", false, "Привет, world\nвторая строка", true, Pointer::Away},
    {"the pointer on the send button", false, "", false, Pointer::OnButton},
    {"the send button held down", false, "", false, Pointer::PressingButton},
    {"the result view", true, "", false, Pointer::Away},
    {"the pointer on the close button", true, "", false, Pointer::OnButton},
    {"the close button held down", true, "", false, Pointer::PressingButton},
};

TEST(Look, EveryTextStandsOutFromWhatLiesUnderIt) {
  for (const FontSource font : kFonts) {
    SCOPED_TRACE(FontName(font));
    if (font == FontSource::BuiltIn) ExpectNoSystemFont();
    for (const Scene& scene : kScenes) {
      SCOPED_TRACE(scene.what);
      ShowScene(font, scene);
      const std::vector<TextSample> samples = TextSamples(DrawnTriangles());
      const ImRect button = Button(scene.sent);
      int onButton = 0, inBox = 0;
      const ImRect box = scene.sent ? ImRect() : CommentBox();
      int failures = 0;
      for (const TextSample& s : samples) {
        onButton += button.Contains(s.at);
        inBox += box.Contains(s.at);
        // Over shapes that hide the back buffer: the clear colour never shows behind text.
        const bool opaque = s.background.cover > 0.999;
        const double contrast = Contrast(s.text, s.background);
        if ((!opaque || contrast < kTextContrast) && failures++ < 3) {
          ADD_FAILURE() << "text at (" << s.at.x << ", " << s.at.y << "): " << Describe(s.text)
                        << " over " << Describe(s.background) << ", contrast " << contrast;
        }
      }
      EXPECT_EQ(failures, 0);
      EXPECT_GT(samples.size(), 100u) << "the screen's texts drawn";
      EXPECT_GT(onButton, 0) << "no label on the button";
      if (scene.comment[0] != '\0') EXPECT_GT(inBox, 0) << "no comment in the box";
      EndScene();
    }
  }
}

TEST(Look, ControlsStandOutAndAnswerThePointer) {
  // A point on the button's face left of its label, one beside the button on the window,
  // one inside the comment box below any text, and one in the window's left padding.
  struct Colours {
    Paint face, besideButton, box, window;
  };
  const auto read = [](bool sent) {
    const std::vector<Triangle> triangles = DrawnTriangles();
    const ImRect button = Button(sent);
    const float middle = button.GetCenter().y;
    const ImGuiWindow* content = ContentWindow();
    Colours c{};
    c.face = ShapesAt(triangles, ImVec2(button.Min.x + 6.5f, middle));
    c.besideButton = ShapesAt(triangles, ImVec2(button.Min.x - 6.5f, middle));
    c.window = ShapesAt(triangles, ImVec2(content->Pos.x + content->WindowPadding.x / 2,
                                          content->Pos.y + content->Size.y / 2));
    if (!sent) {
      const ImRect box = CommentBox();
      c.box = ShapesAt(triangles, ImVec2(box.GetCenter().x, box.Max.y - 6.5f));
    }
    return c;
  };

  for (const FontSource font : kFonts) {
    SCOPED_TRACE(FontName(font));
    if (font == FontSource::BuiltIn) ExpectNoSystemFont();
    for (const bool sent : {false, true}) {
      SCOPED_TRACE(sent ? "the close button" : "the send button");
      Colours idle{}, hovered{}, held{};
      const Pointer pointers[] = {Pointer::Away, Pointer::OnButton, Pointer::PressingButton};
      Colours* readInto[] = {&idle, &hovered, &held};
      for (int k = 0; k < 3; ++k) {
        ShowScene(font, Scene{"", sent, "", false, pointers[k]});
        *readInto[k] = read(sent);
        EndScene();
      }
      struct Pair {
        const char* what;
        Paint a, b;
      };
      std::vector<Pair> pairs = {
          {"the idle button and the window beside it", idle.face, idle.besideButton},
          {"the button under the pointer and the window beside it", hovered.face,
           hovered.besideButton},
          {"the held button and the window beside it", held.face, held.besideButton},
          {"the button under the pointer and the idle button", hovered.face, idle.face},
          {"the held button and the idle button", held.face, idle.face},
          {"the held button and the button under the pointer", held.face, hovered.face},
      };
      if (!sent) pairs.push_back({"the comment box and the window", idle.box, idle.window});
      for (const Pair& p : pairs) {
        SCOPED_TRACE(p.what);
        EXPECT_GT(p.a.cover, 0.999) << Describe(p.a);
        EXPECT_GT(p.b.cover, 0.999) << Describe(p.b);
        EXPECT_GE(Difference(p.a, p.b), kNoticeable) << Describe(p.a) << " and " << Describe(p.b);
      }
      // The window beside the button is the window's own colour, whatever the pointer does.
      EXPECT_LT(Difference(idle.besideButton, idle.window), 0.01);
      EXPECT_LT(Difference(held.besideButton, idle.window), 0.01);
    }
  }
}

TEST(Look, TheTitleBarStandsApartFromTheContentWindow) {
  for (const FontSource font : kFonts) {
    SCOPED_TRACE(FontName(font));
    ShowScene(font, kScenes[0]);
    const std::vector<Triangle> triangles = DrawnTriangles();
    // Along the bar's lower edge, where the two meet.
    for (const float x : {0.5f, 400.5f, 799.5f}) {
      SCOPED_TRACE(x);
      const Paint bar = ShapesAt(triangles, ImVec2(x, kTitleBarHeight - 0.5f));
      const Paint content = ShapesAt(triangles, ImVec2(x, kTitleBarHeight + 0.5f));
      EXPECT_GT(bar.cover, 0.999) << Describe(bar);
      EXPECT_GT(content.cover, 0.999) << Describe(content);
      EXPECT_GE(Difference(bar, content), kNoticeable)
          << Describe(bar) << " and " << Describe(content);
    }
    EndScene();
  }
}

}  // namespace
