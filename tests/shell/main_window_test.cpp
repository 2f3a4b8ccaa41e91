#include "shell/main_window.h"

#include <gtest/gtest.h>
#include <imgui.h>

#include <string>
#include <vector>

namespace {

// Takes every message left in the thread's queue and hands back the quit requests among
// them, so that one test's destroyed window cannot end another test's frame loop.
std::vector<MSG> TakeQueuedQuits() {
  std::vector<MSG> quits;
  MSG msg;
  while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
    if (msg.message == WM_QUIT) {
      quits.push_back(msg);
    } else {
      DispatchMessageW(&msg);
    }
  }
  return quits;
}

RECT WindowRectOf(HWND window) {
  RECT rect = {};
  GetWindowRect(window, &rect);
  return rect;
}

// The program's own window, made the way start-up makes it: the class with MainWindowProc,
// centred, 800 by 600. This process never creates a Dear ImGui context, so every message
// here meets the procedure with no context, as during window creation.
//
// Hiding a window costs two seconds under Wine without a window manager (it waits for one
// to withdraw the window), so the tests that leave the window as they found it share one.
class MainWindowTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    TakeQueuedQuits();
    g_pendingWidth = 0;
    g_pendingHeight = 0;
    origin_ = CreateMainWindow();
    window_ = g_mainWindow;
    visibleOnceCreated_ = IsWindowVisible(window_);
  }

  static void TearDownTestSuite() {
    DestroyWindow(window_);
    g_mainWindow = nullptr;
    TakeQueuedQuits();
  }

  void SetUp() override {
    ASSERT_EQ(ImGui::GetCurrentContext(), nullptr);
    ASSERT_NE(window_, nullptr) << "CreateWindowExW failed";
  }

  RECT WindowRect() const { return WindowRectOf(window_); }

  static POINT origin_;
  static HWND window_;
  static bool visibleOnceCreated_;
};

POINT MainWindowTest::origin_ = {};
HWND MainWindowTest::window_ = nullptr;
bool MainWindowTest::visibleOnceCreated_ = false;

// For the tests that end the window's life.
HWND CreateOwnMainWindow() {
  TakeQueuedQuits();
  CreateMainWindow();
  return g_mainWindow;
}

void ExpectSameRect(const RECT& actual, const RECT& expected) {
  EXPECT_EQ(actual.left, expected.left);
  EXPECT_EQ(actual.top, expected.top);
  EXPECT_EQ(actual.right, expected.right);
  EXPECT_EQ(actual.bottom, expected.bottom);
}

TEST(CentredWindowOrigin, HalvesWithIntegerDivision) {
  struct Case {
    int screenWidth, screenHeight;
    LONG left, top;
  };
  const Case cases[] = {
      {1280, 1024, 240, 212}, {1920, 1080, 560, 240},
      {1366, 768, 283, 84},   {1281, 1025, 240, 212},  // odd sizes: the half is truncated
      {640, 480, -80, -60},                            // a screen smaller than the window
      {1, 1, -400, -300},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.screenWidth << "x" << c.screenHeight);
    const POINT origin = CentredWindowOrigin(c.screenWidth, c.screenHeight);
    EXPECT_EQ(origin.x, c.left);
    EXPECT_EQ(origin.y, c.top);
  }
}

TEST_F(MainWindowTest, IsCentredFramelessAndVisibleOnceCreated) {
  const LONG left = GetSystemMetrics(SM_CXSCREEN) / 2 - 400;
  const LONG top = GetSystemMetrics(SM_CYSCREEN) / 2 - 300;
  EXPECT_EQ(origin_.x, left);
  EXPECT_EQ(origin_.y, top);
  ExpectSameRect(WindowRect(), {left, top, left + 800, top + 600});

  // The whole window is client area: no caption, no border.
  RECT client = {};
  GetClientRect(window_, &client);
  ExpectSameRect(client, {0, 0, 800, 600});
  POINT clientOrigin = {0, 0};
  ClientToScreen(window_, &clientOrigin);
  EXPECT_EQ(clientOrigin.x, left);
  EXPECT_EQ(clientOrigin.y, top);

  // Shown by the procedure's own WM_CREATE handling: nobody has called ShowWindow.
  EXPECT_TRUE(visibleOnceCreated_);

  wchar_t text[64] = {};
  GetClassNameW(window_, text, 64);
  EXPECT_EQ(std::wstring(text), L"Game crash window Class");
  GetWindowTextW(window_, text, 64);
  EXPECT_EQ(std::wstring(text), L"Ваша игра крашнулась!");
  EXPECT_EQ(GetClassLongPtrW(window_, GCL_STYLE), static_cast<ULONG_PTR>(CS_CLASSDC));
  EXPECT_EQ(GetClassLongPtrW(window_, GCLP_HCURSOR), 0u);
  EXPECT_EQ(GetClassLongPtrW(window_, GCLP_HBRBACKGROUND), 0u);
  EXPECT_EQ(GetWindowLongPtrW(window_, GWL_EXSTYLE) & ~static_cast<LONG_PTR>(WS_EX_WINDOWEDGE), 0);
}

TEST_F(MainWindowTest, StaysFramelessWhenTheFrameIsRecomputedMovedOrResized) {
  struct Step {
    const char* what;
    int x, y, width, height;
    UINT flags;
  };
  const Step steps[] = {
      {"frame recomputed", 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_FRAMECHANGED},
      {"moved", 100, 50, 0, 0, SWP_NOSIZE},
      {"resized", 0, 0, 640, 480, SWP_NOMOVE},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    g_pendingWidth = 0;
    g_pendingHeight = 0;
    ASSERT_TRUE(SetWindowPos(window_, nullptr, step.x, step.y, step.width, step.height,
                             step.flags | SWP_NOZORDER | SWP_NOACTIVATE));
    const RECT window = WindowRect();
    RECT client = {};
    GetClientRect(window_, &client);
    ExpectSameRect(client, {0, 0, window.right - window.left, window.bottom - window.top});
  }
  // The resize reached the procedure as a WM_SIZE with the whole window as client size.
  EXPECT_EQ(g_pendingWidth, 640u);
  EXPECT_EQ(g_pendingHeight, 480u);
  SetWindowPos(window_, nullptr, origin_.x, origin_.y, 800, 600, SWP_NOZORDER | SWP_NOACTIVATE);
}

TEST_F(MainWindowTest, EveryPointHitsTheClientArea) {
  const RECT w = WindowRect();
  const POINT points[] = {
      // the four corners
      {w.left, w.top},
      {w.right - 1, w.top},
      {w.left, w.bottom - 1},
      {w.right - 1, w.bottom - 1},
      // the outermost rows and columns, where a caption and sizing borders would be
      {(w.left + w.right) / 2, w.top},
      {(w.left + w.right) / 2, w.bottom - 1},
      {w.left, (w.top + w.bottom) / 2},
      {w.right - 1, (w.top + w.bottom) / 2},
      {w.left + 1, w.top + 1},
      {w.left + 5, w.top + 17},
      {w.right - 10, w.top + 10},  // where a close button would be
      {(w.left + w.right) / 2, (w.top + w.bottom) / 2},
  };
  for (const POINT& p : points) {
    SCOPED_TRACE(testing::Message() << "at " << p.x - w.left << "," << p.y - w.top);
    // Sent to the window, so the answer comes through the class's procedure.
    EXPECT_EQ(SendMessageW(window_, WM_NCHITTEST, 0, MAKELPARAM(p.x, p.y)), HTCLIENT);
  }
}

TEST_F(MainWindowTest, NonClientSizeLeavesTheProposedRectangle) {
  const RECT proposed = {240, 212, 1040, 812};

  RECT single = proposed;
  EXPECT_EQ(MainWindowProc(window_, WM_NCCALCSIZE, FALSE, reinterpret_cast<LPARAM>(&single)), 0);
  ExpectSameRect(single, proposed);

  WINDOWPOS position = {window_, nullptr, 240, 212, 800, 600, SWP_FRAMECHANGED};
  NCCALCSIZE_PARAMS params = {};
  params.rgrc[0] = proposed;
  params.rgrc[1] = {100, 100, 900, 700};
  params.rgrc[2] = {103, 126, 897, 697};
  params.lppos = &position;
  const NCCALCSIZE_PARAMS before = params;
  EXPECT_EQ(MainWindowProc(window_, WM_NCCALCSIZE, TRUE, reinterpret_cast<LPARAM>(&params)), 0);
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(testing::Message() << "rgrc[" << i << "]");
    ExpectSameRect(params.rgrc[i], before.rgrc[i]);
  }
  EXPECT_EQ(params.lppos, &position);

  EXPECT_EQ(MainWindowProc(window_, WM_NCCALCSIZE, FALSE, 0), 1);
  EXPECT_EQ(MainWindowProc(window_, WM_NCCALCSIZE, TRUE, 0), 1);
}

TEST_F(MainWindowTest, ActivationDrawsNoFrame) {
  const LPARAM lParams[] = {0, -1};
  for (WPARAM active : {TRUE, FALSE}) {
    for (LPARAM lParam : lParams) {
      SCOPED_TRACE(testing::Message() << "active " << active << ", lParam " << lParam);
      EXPECT_EQ(MainWindowProc(window_, WM_NCACTIVATE, active, lParam), 0);
    }
  }
}

std::vector<UINT> g_menuMessages;

LRESULT CALLBACK RecordMenuMessages(int code, WPARAM wParam, LPARAM lParam) {
  if (code >= 0) {
    const UINT msg = reinterpret_cast<const CWPSTRUCT*>(lParam)->message;
    if (msg == WM_ENTERMENULOOP || msg == WM_INITMENU || msg == WM_INITMENUPOPUP) {
      g_menuMessages.push_back(msg);
    }
  }
  return CallNextHookEx(nullptr, code, wParam, lParam);
}

// The program's window has no system menu, so under Wine the default processing of the
// keyboard menu would do nothing visible on it either. A hidden window that has one shows
// the difference: the default processing enters the menu loop there.
TEST_F(MainWindowTest, KeyboardMenuIsSwallowed) {
  const HWND withMenu = CreateWindowExW(0, L"STATIC", L"", WS_OVERLAPPEDWINDOW, 0, 0, 200, 100,
                                        nullptr, nullptr, GetModuleHandleW(nullptr), nullptr);
  ASSERT_NE(withMenu, nullptr);
  const HHOOK hook =
      SetWindowsHookExW(WH_CALLWNDPROC, RecordMenuMessages, nullptr, GetCurrentThreadId());
  ASSERT_NE(hook, nullptr);
  // Queued Escapes end a menu loop that is entered by mistake instead of leaving the test
  // hanging in it.
  const auto queueEscapes = [withMenu] {
    for (int i = 0; i < 3; ++i) PostMessageW(withMenu, WM_KEYDOWN, VK_ESCAPE, 0x00010001);
  };

  queueEscapes();
  g_menuMessages.clear();
  DefWindowProcW(withMenu, WM_SYSCOMMAND, SC_KEYMENU, 0);
  EXPECT_FALSE(g_menuMessages.empty()) << "the default processing should enter the menu loop";
  TakeQueuedQuits();

  // Alt or F10 alone come with no character, Alt+Space and Alt+letter with theirs; the low
  // four bits of the command are the system's own and do not change it.
  const LPARAM characters[] = {0, ' ', 'a', 0x0444};
  for (WPARAM lowBits = 0; lowBits < 16; ++lowBits) {
    for (LPARAM character : characters) {
      SCOPED_TRACE(testing::Message() << "SC_KEYMENU | " << lowBits << ", char " << character);
      queueEscapes();
      g_menuMessages.clear();
      EXPECT_EQ(MainWindowProc(window_, WM_SYSCOMMAND, SC_KEYMENU | lowBits, character), 0);
      EXPECT_EQ(MainWindowProc(withMenu, WM_SYSCOMMAND, SC_KEYMENU | lowBits, character), 0);
      EXPECT_TRUE(g_menuMessages.empty());
      TakeQueuedQuits();
    }
  }
  UnhookWindowsHookEx(hook);
  DestroyWindow(withMenu);
  EXPECT_TRUE(IsWindow(window_));
  EXPECT_FALSE(IsIconic(window_));
}

TEST(MainWindowLife, OtherSystemCommandsGetDefaultHandling) {
  const HWND window = CreateOwnMainWindow();
  ASSERT_NE(window, nullptr);
  g_pendingWidth = 11;
  g_pendingHeight = 22;
  MainWindowProc(window, WM_SYSCOMMAND, SC_MINIMIZE, 0);
  EXPECT_TRUE(IsIconic(window));
  // The minimise's WM_SIZE is not a size for the back buffer.
  EXPECT_EQ(g_pendingWidth, 11u);
  EXPECT_EQ(g_pendingHeight, 22u);

  MainWindowProc(window, WM_SYSCOMMAND, SC_RESTORE, 0);
  EXPECT_FALSE(IsIconic(window));
  EXPECT_EQ(g_pendingWidth, 800u);
  EXPECT_EQ(g_pendingHeight, 600u);

  // A close request ends in the window's destruction, and so in the frame loop's end.
  MainWindowProc(window, WM_SYSCOMMAND, SC_CLOSE, 0);
  EXPECT_FALSE(IsWindow(window));
  const std::vector<MSG> quits = TakeQueuedQuits();
  ASSERT_EQ(quits.size(), 1u);
  EXPECT_EQ(quits[0].wParam, 0u);
}

TEST_F(MainWindowTest, SizeIsRecordedUnlessMinimised) {
  struct Case {
    const char* what;
    WPARAM kind;
    LPARAM lParam;
    std::uint32_t width, height;
  };
  constexpr std::uint32_t kBefore = 7;  // what was pending before the message
  const Case cases[] = {
      {"restored", SIZE_RESTORED, MAKELPARAM(640, 480), 640, 480},
      {"maximised", SIZE_MAXIMIZED, MAKELPARAM(1280, 1024), 1280, 1024},
      {"another window maximised", SIZE_MAXHIDE, MAKELPARAM(300, 200), 300, 200},
      {"another window restored", SIZE_MAXSHOW, MAKELPARAM(320, 240), 320, 240},
      {"minimised", SIZE_MINIMIZED, MAKELPARAM(160, 28), kBefore, kBefore},
      {"minimised to nothing", SIZE_MINIMIZED, 0, kBefore, kBefore},
      {"zero width", SIZE_RESTORED, MAKELPARAM(0, 300), 0, 300},
      {"zero height", SIZE_RESTORED, MAKELPARAM(300, 0), 300, 0},
      {"words are unsigned", SIZE_RESTORED, MAKELPARAM(0xFFFF, 0x8000), 0xFFFF, 0x8000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    g_pendingWidth = kBefore;
    g_pendingHeight = kBefore;
    EXPECT_EQ(MainWindowProc(window_, WM_SIZE, c.kind, c.lParam), 0);
    EXPECT_EQ(g_pendingWidth, c.width);
    EXPECT_EQ(g_pendingHeight, c.height);
  }
}

TEST_F(MainWindowTest, LastOfSeveralSizesWins) {
  MainWindowProc(window_, WM_SIZE, SIZE_RESTORED, MAKELPARAM(640, 480));
  MainWindowProc(window_, WM_SIZE, SIZE_MAXIMIZED, MAKELPARAM(1024, 768));
  MainWindowProc(window_, WM_SIZE, SIZE_RESTORED, MAKELPARAM(300, 200));
  MainWindowProc(window_, WM_SIZE, SIZE_MINIMIZED, MAKELPARAM(160, 28));
  // Overwritten, never added up.
  EXPECT_EQ(g_pendingWidth, 300u);
  EXPECT_EQ(g_pendingHeight, 200u);
}

TEST(MainWindowLife, DestroyPostsOneQuitWithCodeZero) {
  const HWND window = CreateOwnMainWindow();
  ASSERT_NE(window, nullptr);
  EXPECT_EQ(MainWindowProc(window, WM_DESTROY, 0, 0), 0);
  std::vector<MSG> quits = TakeQueuedQuits();
  ASSERT_EQ(quits.size(), 1u);
  EXPECT_EQ(quits[0].wParam, 0u);

  // The real destruction goes the same way.
  ASSERT_TRUE(DestroyWindow(window));
  g_mainWindow = nullptr;
  quits = TakeQueuedQuits();
  ASSERT_EQ(quits.size(), 1u);
  EXPECT_EQ(quits[0].wParam, 0u);
}

}  // namespace
