#include "ui/report_screen.h"

#include <windows.h>
#include <gtest/gtest.h>
#include <imgui_impl_win32.h>
#include <imgui_internal.h>

#include <cfloat>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "report/report_state.h"
#include "shell/main_window.h"
#include "ui/look.h"
#include "ui/title_bar.h"

namespace {

// The game ships a TrueType font with Cyrillic; Debian's DejaVu Sans stands in for it, so
// that these frames are laid out with the 22-pixel font the player sees.
constexpr wchar_t kStandInFont[] = L"Z:\\usr\\share\\fonts\\truetype\\dejavu\\DejaVuSans.ttf";

constexpr ImU32 kTextColour = IM_COL32(255, 255, 255, 255);
constexpr ImU32 kGrey15 = IM_COL32(38, 38, 38, 255);  // comment box and buttons
constexpr ImU32 kGrey08 = IM_COL32(20, 20, 20, 255);  // content window

// ---- a Dear ImGui context as start-up makes it, without the backends --------------------

ImVector<ImWchar> g_testRanges;  // outlives every context, like the entry point's list

void StartScreen() {
  wchar_t temp[MAX_PATH] = {};
  GetTempPathW(MAX_PATH, temp);
  const std::wstring folder = std::wstring(temp) + L"report_screen_test";
  CreateDirectoryW(folder.c_str(), nullptr);
  CreateDirectoryW((folder + L"\\resources").c_str(), nullptr);
  CreateDirectoryW((folder + L"\\resources\\fonts").c_str(), nullptr);
  ASSERT_TRUE(CopyFileW(kStandInFont, (folder + L"\\resources\\fonts\\default.ttf").c_str(), FALSE))
      << "no stand-in font";

  ImGui::SetCurrentContext(ImGui::CreateContext());
  ImGuiIO& io = ImGui::GetIO();
  io.IniFilename = nullptr;
  io.DisplaySize = ImVec2(800, 600);
  io.DeltaTime = 1.0f / 30.0f;
  wchar_t previous[MAX_PATH] = {};
  GetCurrentDirectoryW(MAX_PATH, previous);
  SetCurrentDirectoryW(folder.c_str());
  g_testRanges.clear();  // the previous context, which pointed at it, is gone
  SetUpFontAndStyle(g_testRanges);
  SetCurrentDirectoryW(previous);
  // What the renderer backend declares; the atlas is then built by the first frame.
  io.BackendFlags |= ImGuiBackendFlags_RendererHasTextures;
}

// One frame of the window's screen, as the frame loop builds it.
void RunFrame() {
  ImGui::NewFrame();
  const ImGuiViewport& viewport = *ImGui::GetMainViewport();
  DrawTitleBar(viewport);
  DrawContentWindow(viewport);
  ImGui::Render();
}

void PointAt(float x, float y) {
  ImGui::GetIO().AddMousePosEvent(x, y);
  RunFrame();
}

// Left button down and up at (x, y), one frame each, after a frame that finds the pointer
// there.
void Click(float x, float y) {
  PointAt(x, y);
  ImGui::GetIO().AddMouseButtonEvent(ImGuiMouseButton_Left, true);
  RunFrame();
  ImGui::GetIO().AddMouseButtonEvent(ImGuiMouseButton_Left, false);
  RunFrame();
}

class ReportScreen : public testing::Test {
 protected:
  void SetUp() override {
    std::memset(g_comment, 0, sizeof g_comment);
    g_reportSent = false;
    g_reportId.clear();
    StartScreen();
    if (HasFatalFailure()) return;
    ImGui::GetIO().AddMousePosEvent(-FLT_MAX, -FLT_MAX);
    RunFrame();
    RunFrame();
  }

  void TearDown() override {
    if (ImGui::GetCurrentContext() != nullptr) ImGui::DestroyContext();
    std::memset(g_comment, 0, sizeof g_comment);
    g_reportSent = false;
    g_reportId.clear();
  }
};

// ---- what a frame drew ------------------------------------------------------------------

ImGuiWindow* Window(const char* name) {
  ImGuiWindow* window = ImGui::FindWindowByName(name);
  EXPECT_NE(window, nullptr) << name;
  return window;
}

// The multi-line text box is a child window of the content window.
ImGuiWindow* CommentBox() {
  ImGuiWindow* content = Window("##content");
  for (ImGuiWindow* window : ImGui::GetCurrentContext()->Windows) {
    if (window->ParentWindow == content && (window->Flags & ImGuiWindowFlags_ChildWindow)) {
      return window;
    }
  }
  ADD_FAILURE() << "no comment box";
  return nullptr;
}

// Filled axis-aligned rectangles of one colour, as the draw list holds them (four vertices:
// upper left, upper right, lower right, lower left).
std::vector<ImRect> FilledRects(const ImDrawList& list, ImU32 colour) {
  std::vector<ImRect> rects;
  const ImVector<ImDrawVert>& v = list.VtxBuffer;
  for (int i = 0; i + 3 < v.Size; ++i) {
    const ImDrawVert* q = &v[i];
    if (q[0].col != colour || q[1].col != colour || q[2].col != colour || q[3].col != colour) {
      continue;
    }
    if (q[0].pos.y == q[1].pos.y && q[1].pos.x == q[2].pos.x && q[2].pos.y == q[3].pos.y &&
        q[3].pos.x == q[0].pos.x && q[0].pos.x < q[2].pos.x && q[0].pos.y < q[2].pos.y) {
      rects.emplace_back(q[0].pos, q[2].pos);
      i += 3;
    }
  }
  return rects;
}

testing::AssertionResult HasRect(const std::vector<ImRect>& rects, ImRect expected) {
  for (const ImRect& r : rects) {
    if (r.Min.x == expected.Min.x && r.Min.y == expected.Min.y && r.Max.x == expected.Max.x &&
        r.Max.y == expected.Max.y) {
      return testing::AssertionSuccess();
    }
  }
  testing::AssertionResult failure = testing::AssertionFailure();
  failure << "no rectangle (" << expected.Min.x << ", " << expected.Min.y << ")-(" << expected.Max.x
          << ", " << expected.Max.y << ") among";
  for (const ImRect& r : rects) {
    failure << " (" << r.Min.x << ", " << r.Min.y << ")-(" << r.Max.x << ", " << r.Max.y << ")";
  }
  return failure;
}

// Bounds of the text glyphs drawn within [top, bottom).
ImRect GlyphBounds(const ImDrawList& list, float top, float bottom) {
  ImRect bounds(FLT_MAX, FLT_MAX, -FLT_MAX, -FLT_MAX);
  for (const ImDrawVert& v : list.VtxBuffer) {
    if (v.col == kTextColour && v.pos.y >= top && v.pos.y < bottom) bounds.Add(v.pos);
  }
  return bounds;
}

// ---- the clipboard, read and written as Dear ImGui's Win32 handler does ------------------

void SetClipboard(const wchar_t* text) {
  ASSERT_TRUE(OpenClipboard(nullptr));
  EmptyClipboard();
  const size_t bytes = (wcslen(text) + 1) * sizeof(wchar_t);
  HGLOBAL memory = GlobalAlloc(GMEM_MOVEABLE, bytes);
  std::memcpy(GlobalLock(memory), text, bytes);
  GlobalUnlock(memory);
  SetClipboardData(CF_UNICODETEXT, memory);
  CloseClipboard();
}

std::string ClipboardUtf8() {
  std::string text;
  if (!OpenClipboard(nullptr)) return "<clipboard busy>";
  if (HANDLE handle = GetClipboardData(CF_UNICODETEXT)) {
    const wchar_t* wide = static_cast<const wchar_t*>(GlobalLock(handle));
    const int size = WideCharToMultiByte(CP_UTF8, 0, wide, -1, nullptr, 0, nullptr, nullptr);
    text.resize(size > 0 ? size - 1 : 0);
    WideCharToMultiByte(CP_UTF8, 0, wide, -1, text.data(), size, nullptr, nullptr);
    GlobalUnlock(handle);
  }
  CloseClipboard();
  return text;
}

// ---- the layout formulas ------------------------------------------------------------------

TEST(ReportScreenLayout, FormulasFollowTheStyle) {
  const ImGuiStyle defaults;
  ImGuiStyle other;
  other.WindowPadding = ImVec2(10, 6);
  other.ItemSpacing = ImVec2(3, 7);
  struct BoxCase {
    const ImGuiStyle* style;
    ImVec2 window, cursor, box;
  };
  const BoxCase boxes[] = {
      // Below the six-line paragraph of a 22-pixel font, in the 800 x 566 content window.
      {&defaults, {800, 566}, {8, 144}, {784, 380}},
      {&defaults, {800, 566}, {8, 8}, {784, 516}},
      {&defaults, {1024, 700}, {20, 100}, {996, 558}},
      {&other, {800, 566}, {10, 144}, {780, 379}},
  };
  for (const BoxCase& c : boxes) {
    SCOPED_TRACE(testing::Message() << "window " << c.window.x << "x" << c.window.y);
    const ImVec2 box = CommentBoxSize(c.window, c.cursor, *c.style);
    EXPECT_EQ(box.x, c.box.x);
    EXPECT_EQ(box.y, c.box.y);
  }

  EXPECT_EQ(CentredX(800, 300), 250.0f);
  EXPECT_EQ(CentredX(800, 250), 275.0f);
  EXPECT_EQ(CentredX(801, 300), 250.5f);
  EXPECT_EQ(CentredX(800, 0), 400.0f);
  EXPECT_EQ(CentredX(800, 1000), -100.0f);

  struct CloseCase {
    const ImGuiStyle* style;
    ImVec2 window, position;
  };
  const CloseCase closes[] = {
      {&defaults, {800, 566}, {275, 528}},
      {&defaults, {1024, 700}, {387, 662}},
      {&other, {800, 566}, {275, 530}},
  };
  for (const CloseCase& c : closes) {
    const ImVec2 position = CloseButtonPos(c.window, *c.style);
    EXPECT_EQ(position.x, c.position.x);
    EXPECT_EQ(position.y, c.position.y);
  }
}

// ---- real frames --------------------------------------------------------------------------

TEST_F(ReportScreen, TitleBarIsTheGradientStripWithTheCaptionCentred) {
  ImGuiWindow* bar = Window("##titlebar");
  ASSERT_NE(bar, nullptr);
  EXPECT_EQ(bar->Pos.x, 0.0f);
  EXPECT_EQ(bar->Pos.y, 0.0f);
  EXPECT_EQ(bar->Size.x, 800.0f);
  EXPECT_EQ(bar->Size.y, kTitleBarHeight);

  struct Corner {
    ImVec2 at;
    ImU32 colour;
  };
  const Corner corners[] = {{{0, 0}, IM_COL32(31, 30, 30, 255)},
                            {{800, 0}, IM_COL32(36, 35, 35, 255)},
                            {{800, 34}, IM_COL32(31, 30, 30, 255)},
                            {{0, 34}, IM_COL32(26, 25, 25, 255)}};
  const ImVector<ImDrawVert>& v = bar->DrawList->VtxBuffer;
  int found = 0;
  for (int i = 0; i + 3 < v.Size && !found; ++i) {
    bool match = true;
    for (int k = 0; k < 4; ++k) {
      match = match && v[i + k].pos.x == corners[k].at.x && v[i + k].pos.y == corners[k].at.y;
    }
    if (!match) continue;
    found = 1;
    for (int k = 0; k < 4; ++k) {
      SCOPED_TRACE(k);
      EXPECT_EQ(v[i + k].col, corners[k].colour);
    }
  }
  EXPECT_TRUE(found) << "no gradient quad over the whole bar";

  const ImVec2 caption = ImGui::CalcTextSize(kTitleBarCaption);
  EXPECT_EQ(caption.y, 22.0f);
  const ImRect glyphs = GlyphBounds(*bar->DrawList, 0, kTitleBarHeight);
  EXPECT_NEAR(glyphs.Min.x, 400 - caption.x / 2, 3.0f);
  EXPECT_NEAR(glyphs.Max.x, 400 + caption.x / 2, 3.0f);
  EXPECT_GE(glyphs.Min.y, 17 - caption.y / 2 - 1);
  EXPECT_LE(glyphs.Max.y, 17 + caption.y / 2 + 1);
}

TEST_F(ReportScreen, FormFillsTheContentWindowBelowTheBar) {
  ImGuiWindow* content = Window("##content");
  ASSERT_NE(content, nullptr);
  EXPECT_EQ(content->Pos.x, 0.0f);
  EXPECT_EQ(content->Pos.y, 34.0f);
  EXPECT_EQ(content->Size.x, 800.0f);
  EXPECT_EQ(content->Size.y, 566.0f);
  EXPECT_EQ(content->WindowBorderSize, 0.0f);
  EXPECT_EQ(content->WindowPadding.x, 8.0f);
  EXPECT_EQ(content->WindowPadding.y, 8.0f);
  EXPECT_FALSE(content->Flags & ImGuiWindowFlags_NoScrollbar);
  EXPECT_TRUE(content->Flags & ImGuiWindowFlags_NoMove);
  // Whatever the title bar pushed, the content window popped.
  EXPECT_EQ(ImGui::GetCurrentContext()->StyleVarStack.Size, 0);
  EXPECT_EQ(ImGui::GetCurrentContext()->ColorStack.Size, 0);
  EXPECT_TRUE(HasRect(FilledRects(*content->DrawList, kGrey08), ImRect(0, 34, 800, 600)));

  // The paragraph's six lines are wider than the content window in the stand-in font, as in
  // any 22-pixel font of ordinary width: two of them are broken, and the paragraph takes
  // eight lines of 22 pixels and one item spacing. The box starts below it and ends one
  // item spacing above the send button, whose lower edge is on the bottom padding line,
  // 8 pixels above the window's bottom.
  EXPECT_EQ(ImGui::CalcTextSize(kReportPrompt).y, 6 * 22.0f);
  EXPECT_GT(ImGui::CalcTextSize(kReportPrompt).x, 784.0f);
  const float lines = 8;
  const float boxTop = 34 + 8 + lines * 22 + 4;
  ImGuiWindow* box = CommentBox();
  ASSERT_NE(box, nullptr);
  EXPECT_EQ(box->Pos.x, 8.0f);
  EXPECT_EQ(box->Pos.y, boxTop);
  EXPECT_EQ(box->Size.x, 784.0f);
  EXPECT_EQ(box->Size.y, 600 - 8 - 30 - 4 - boxTop);
  // The box's background may land in its own draw list or, merged, in the content window's.
  std::vector<ImRect> grey = FilledRects(*content->DrawList, kGrey15);
  const std::vector<ImRect> inBox = FilledRects(*box->DrawList, kGrey15);
  grey.insert(grey.end(), inBox.begin(), inBox.end());
  EXPECT_TRUE(HasRect(grey, ImRect(8, boxTop, 792, 558)));
  EXPECT_TRUE(HasRect(grey, ImRect(250, 562, 550, 592)));

  // The paragraph starts at the top-left padding corner and keeps out of the right padding.
  const ImRect paragraph = GlyphBounds(*content->DrawList, 0, boxTop);
  EXPECT_NEAR(paragraph.Min.x, 8, 3.0f);
  EXPECT_LT(paragraph.Max.x, 792.0f);
  EXPECT_GE(paragraph.Min.y, 42 - 1);
  EXPECT_LE(paragraph.Max.y, 42 + lines * 22 + 1);
  // Eight lines drawn; the third and the sixth (the paragraph's line 5) keep their blanks.
  for (int line = 0; line < lines; ++line) {
    SCOPED_TRACE(line);
    const float left = GlyphBounds(*content->DrawList, 42 + 22 * line, 42 + 22 * (line + 1)).Min.x;
    const bool indented = line == 2 || line == 5;
    EXPECT_LT(left, indented ? 40.0f : 12.0f);
    EXPECT_GT(left, indented ? 12.0f : 7.0f);
  }
}

TEST_F(ReportScreen, CommentBoxEditsTheCommentInPlaceUpToItsCapacity) {
  Click(400, 300);
  ImGuiIO& io = ImGui::GetIO();
  io.AddInputCharactersUTF8("Привет,");
  RunFrame();
  io.AddKeyEvent(ImGuiKey_Enter, true);
  RunFrame();
  io.AddKeyEvent(ImGuiKey_Enter, false);
  RunFrame();
  io.AddInputCharactersUTF8("world");
  RunFrame();
  EXPECT_STREQ(g_comment, "Привет,\nworld");

  // Leave the box, fill the buffer to one byte below its capacity, then type two more.
  Click(400, 100);
  std::memset(g_comment, 'a', kCommentCapacity - 2);
  g_comment[kCommentCapacity - 2] = '\0';
  Click(400, 300);
  io.AddInputCharactersUTF8("bc");
  RunFrame();
  RunFrame();
  EXPECT_EQ(std::strlen(g_comment), kCommentCapacity - 1);
  EXPECT_EQ(g_comment[kCommentCapacity - 2], 'b');
  EXPECT_EQ(g_comment[kCommentCapacity - 1], '\0');
}

TEST_F(ReportScreen, ResultViewShowsFiveCentredLinesAndTheCloseButton) {
  g_reportId = "5b0c2f4e-8a1d-4e7b-9c3f-2d6e1a7b8c90";
  g_reportSent = true;
  RunFrame();
  ImGuiWindow* content = Window("##content");
  ASSERT_NE(content, nullptr);
  EXPECT_TRUE(HasRect(FilledRects(*content->DrawList, kGrey15), ImRect(275, 562, 525, 592)));

  // The first line starts 88 pixels above the middle of the window; each line is the
  // font's 22 pixels plus an item spacing of 4.
  const char* lines[] = {"Информация успешно отправлена",
                         "Уникальный ID репорта:", g_reportId.c_str(), "Кликните для копирования",
                         "Приложите его на форуме, чтобы разработчик сразу имел доступ к логам"};
  for (int k = 0; k < 5; ++k) {
    SCOPED_TRACE(lines[k]);
    const float top = 34 + (566 / 2 - 88) + 26.0f * k;
    const float width = ImGui::CalcTextSize(lines[k]).x;
    const ImRect glyphs = GlyphBounds(*content->DrawList, top - 2, top + 24);
    EXPECT_NEAR(glyphs.Min.x, 400 - width / 2, 3.0f);
    EXPECT_NEAR(glyphs.Max.x, 400 + width / 2, 3.0f);
    EXPECT_GE(glyphs.Min.y, top - 1);
    EXPECT_LE(glyphs.Max.y, top + 22 + 1);
  }
  // Nothing else between the lines and the close button.
  EXPECT_EQ(GlyphBounds(*content->DrawList, 34 + 195 + 5 * 26, 562).Min.x, FLT_MAX);
}

TEST_F(ReportScreen, AnIdWiderThanTheWindowIsBrokenInsideItAndCopiedWhole) {
  std::string id;
  for (int k = 0; k < 9; ++k) id += "5b0c2f4e-8a1d-4e7b";
  g_reportId = id;
  g_reportSent = true;
  RunFrame();
  ImGuiWindow* content = Window("##content");
  ASSERT_NE(content, nullptr);
  ASSERT_GT(ImGui::CalcTextSize(id.c_str()).x, 2 * 784.0f);
  // Every line between the first and the close button stays inside the padding: the ID
  // takes three centred pieces, and the hints follow below them.
  const float top = 34 + (566 / 2 - 88);
  const ImRect all = GlyphBounds(*content->DrawList, top - 2, 562);
  EXPECT_GE(all.Min.x, 8.0f);
  EXPECT_LT(all.Max.x, 792.0f);
  for (int piece = 0; piece < 3; ++piece) {
    SCOPED_TRACE(piece);
    const float pieceTop = top + 26.0f * (2 + piece);
    const ImRect glyphs = GlyphBounds(*content->DrawList, pieceTop - 2, pieceTop + 24);
    EXPECT_NEAR((glyphs.Min.x + glyphs.Max.x) / 2, 400, 4.0f);
  }
  const float hintTop = top + 26.0f * 5;
  const float hintWidth = ImGui::CalcTextSize(kCopyHint).x;
  const ImRect hint = GlyphBounds(*content->DrawList, hintTop - 2, hintTop + 24);
  EXPECT_NEAR(hint.Min.x, 400 - hintWidth / 2, 3.0f);

  // Any of its pieces shows the hand and copies all of it.
  const float secondPiece = top + 26.0f * 3 + 11;
  SetClipboard(L"before the click");
  PointAt(400, secondPiece);
  EXPECT_EQ(ImGui::GetMouseCursor(), ImGuiMouseCursor_Hand);
  Click(400, secondPiece);
  EXPECT_EQ(ClipboardUtf8(), id);
  PointAt(400, hintTop + 11);
  EXPECT_EQ(ImGui::GetMouseCursor(), ImGuiMouseCursor_Arrow);
}

TEST_F(ReportScreen, OnlyAClickOnTheIdCopiesItAndOnlyTheIdShowsTheHand) {
  // The ID line's item is exactly its measured text, centred, whatever its length.
  const char* ids[] = {"5b0c2f4e-8a1d-4e7b-9c3f-2d6e1a7b8c90", "7",
                       "Ид-репорта №42, с пробелами и \"кавычками\""};
  const float idTop = 34 + (566 / 2 - 88) + 2 * 26;
  for (const char* id : ids) {
    SCOPED_TRACE(id);
    g_reportId = id;
    g_reportSent = true;
    RunFrame();
    const float half = ImGui::CalcTextSize(id).x / 2;
    const float left = 400 - half, right = 400 + half;
    struct Probe {
      const char* where;
      float x, y;
      bool copies;
    };
    const Probe probes[] = {
        {"middle of the ID", 400, idTop + 11, true},
        {"just inside its left end", std::floor(left) + 1, idTop + 1, true},
        {"just inside its right end", std::ceil(right) - 1, idTop + 21, true},
        {"just left of it", std::floor(left) - 1, idTop + 11, false},
        {"just right of it", std::ceil(right) + 1, idTop + 11, false},
        {"the spacing above it", 400, idTop - 2, false},
        {"the spacing below it", 400, idTop + 23, false},
        {"the confirmation line", 400, idTop - 52 + 11, false},
        {"the label line", 400, idTop - 26 + 11, false},
        {"the copy hint", 400, idTop + 26 + 11, false},
        {"the forum hint", 400, idTop + 52 + 11, false},
        {"the title bar", 400, 17, false},
    };
    for (const Probe& p : probes) {
      SCOPED_TRACE(p.where);
      SetClipboard(L"before the click");
      PointAt(p.x, p.y);
      EXPECT_EQ(ImGui::GetMouseCursor(), p.copies ? ImGuiMouseCursor_Hand : ImGuiMouseCursor_Arrow);
      EXPECT_EQ(ClipboardUtf8(), "before the click") << "copied without a click";
      Click(p.x, p.y);
      EXPECT_EQ(ClipboardUtf8(), p.copies ? std::string(id) : std::string("before the click"));
    }
  }
}

}  // namespace

// A key whose press, character and release the window gets in one go, the way Wine and
// Windows deliver a typed key, handed to the window procedure and then to frames that come
// two a second. Dear ImGui takes the key's press from WM_KEYDOWN and drops the control
// character that TranslateMessage makes of it; when that character reached Dear ImGui
// anyway, it kept the key's release back for one more frame, a slow frame counted as the
// key held past its repeat delay, and one Return gave two line breaks (seen with the
// shipped 32-bit program under emulation, where frames are that slow).
TEST_F(ReportScreen, OneKeyPressIsOneEditAtTwoFramesASecond) {
  const HWND window = CreateWindowExW(0, L"STATIC", L"", 0, 0, 0, 10, 10, nullptr, nullptr,
                                      GetModuleHandleW(nullptr), nullptr);
  ASSERT_NE(window, nullptr);
  ASSERT_TRUE(ImGui_ImplWin32_Init(window));
  Click(400, 300);
  ImGuiIO& io = ImGui::GetIO();
  io.DeltaTime = 0.5f;
  const auto typeKey = [&](WPARAM key, WPARAM character) {
    const UINT scan = MapVirtualKeyW(static_cast<UINT>(key), MAPVK_VK_TO_VSC);
    const LPARAM scanCode = static_cast<LPARAM>(scan) << 16;
    MainWindowProc(window, WM_KEYDOWN, key, scanCode | 1);
    MainWindowProc(window, WM_CHAR, character, scanCode | 1);
    MainWindowProc(window, WM_KEYUP, key, scanCode | 1 | (LPARAM{3} << 30));
    for (int frame = 0; frame < 4; ++frame) RunFrame();
  };
  io.AddInputCharactersUTF8("ab");
  RunFrame();
  typeKey(VK_RETURN, '\r');
  EXPECT_STREQ(g_comment, "ab\n");
  typeKey(VK_BACK, '\b');
  EXPECT_STREQ(g_comment, "ab");
  ImGui_ImplWin32_Shutdown();
  DestroyWindow(window);
}
