#include "shell/frame_loop.h"

#include <gtest/gtest.h>

#include <deque>
#include <iterator>
#include <ostream>
#include <string>
#include <vector>

#include "shell/main_window.h"
#include "shell/render_device.h"
#include "ui/title_bar.h"

namespace {

// --- A device that answers as a test tells it -----------------------------------------
// A real device cannot be made to report a loss or a needed reset on demand, so these
// stand in for the loop's device calls; each records itself in one log together with the
// messages that the loop dispatches, which shows the order of everything in a pass.

std::vector<std::string> g_log;
std::deque<HRESULT> g_testAnswers;  // D3D_OK once the script runs out
std::deque<HRESULT> g_beginSceneAnswers;
std::deque<HRESULT> g_presentAnswers;

HRESULT Next(std::deque<HRESULT>& answers) {
  if (answers.empty()) return D3D_OK;
  const HRESULT answer = answers.front();
  answers.pop_front();
  return answer;
}

HRESULT WINAPI FakeTestDevice() {
  g_log.push_back("TestDevice");
  return Next(g_testAnswers);
}

void WINAPI FakeResetDevice() {
  // The size the reset is given is whatever the parameters hold at this moment.
  g_log.push_back("ResetDevice " + std::to_string(g_presentParams.BackBufferWidth) + "x" +
                  std::to_string(g_presentParams.BackBufferHeight));
}

void WINAPI FakeSleep(DWORD milliseconds) {
  g_log.push_back("Sleep " + std::to_string(milliseconds));
}

void WINAPI FakeBuildFrame(TitleBarDragState&) { g_log.push_back("BuildFrame"); }

void WINAPI FakeClear() { g_log.push_back("Clear"); }

HRESULT WINAPI FakeBeginScene() {
  g_log.push_back("BeginScene");
  return Next(g_beginSceneAnswers);
}

void WINAPI FakeRenderFrame() { g_log.push_back("RenderFrame"); }

HRESULT WINAPI FakePresent() {
  g_log.push_back("Present");
  return Next(g_presentAnswers);
}

const FrameLoopCalls kFakeCalls = {
    FakeTestDevice, FakeResetDevice, FakeSleep,       FakeBuildFrame,
    FakeClear,      FakeBeginScene,  FakeRenderFrame, FakePresent,
};

const std::vector<std::string> kDrawnFrame = {"BuildFrame", "Clear", "BeginScene", "RenderFrame",
                                              "Present"};

std::vector<std::string> Then(std::vector<std::string> first,
                              const std::vector<std::string>& second) {
  first.insert(first.end(), second.begin(), second.end());
  return first;
}

// --- A window of the test's own whose procedure logs what the loop dispatches ---------

LRESULT WINAPI ProbeProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  if (msg >= WM_APP && msg < WM_APP + 100) {
    g_log.push_back("dispatched WM_APP+" + std::to_string(msg - WM_APP));
    return 0;
  }
  if (msg == WM_KEYDOWN) {
    g_log.push_back("dispatched WM_KEYDOWN");
    return 0;
  }
  if (msg == WM_CHAR) {
    g_log.push_back("dispatched WM_CHAR " + std::string(1, static_cast<char>(wParam)));
    return 0;
  }
  return DefWindowProcW(hwnd, msg, wParam, lParam);
}

HWND CreateProbeWindow() {
  WNDCLASSW probeClass = {};
  probeClass.lpfnWndProc = ProbeProc;
  probeClass.hInstance = GetModuleHandleW(nullptr);
  probeClass.lpszClassName = L"FrameLoopProbe";
  RegisterClassW(&probeClass);
  return CreateWindowExW(0, L"FrameLoopProbe", L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                         GetModuleHandleW(nullptr), nullptr);
}

void EmptyQueue() {
  MSG msg;
  while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&msg);
}

class FrameLoopTest : public testing::Test {
 protected:
  void SetUp() override {
    EmptyQueue();
    probe_ = CreateProbeWindow();
    ASSERT_NE(probe_, nullptr);
    g_log.clear();
    g_testAnswers.clear();
    g_beginSceneAnswers.clear();
    g_presentAnswers.clear();
    g_deviceLost = false;
    g_pendingWidth = 0;
    g_pendingHeight = 0;
    g_presentParams = {};
    g_presentParams.BackBufferWidth = 800;
    g_presentParams.BackBufferHeight = 600;
  }

  void TearDown() override {
    DestroyWindow(probe_);
    EmptyQueue();
    g_deviceLost = false;
    g_pendingWidth = 0;
    g_pendingHeight = 0;
  }

  bool Pass() { return RunFramePass(kFakeCalls, drag_); }

  HWND probe_ = nullptr;
  TitleBarDragState drag_ = {};
};

// What the loop keeps between passes.
struct LoopState {
  bool lost;
  std::uint32_t pendingWidth, pendingHeight;
  std::uint32_t bufferWidth, bufferHeight;  // the back-buffer size in g_presentParams
};

bool operator==(const LoopState& a, const LoopState& b) {
  return a.lost == b.lost && a.pendingWidth == b.pendingWidth &&
         a.pendingHeight == b.pendingHeight && a.bufferWidth == b.bufferWidth &&
         a.bufferHeight == b.bufferHeight;
}

std::ostream& operator<<(std::ostream& out, const LoopState& s) {
  return out << (s.lost ? "lost" : "working") << ", pending " << s.pendingWidth << "x"
             << s.pendingHeight << ", back buffer " << s.bufferWidth << "x" << s.bufferHeight;
}

void SetLoopState(const LoopState& s) {
  g_deviceLost = s.lost;
  g_pendingWidth = s.pendingWidth;
  g_pendingHeight = s.pendingHeight;
  g_presentParams.BackBufferWidth = s.bufferWidth;
  g_presentParams.BackBufferHeight = s.bufferHeight;
}

LoopState CurrentLoopState() {
  return {g_deviceLost, g_pendingWidth, g_pendingHeight, g_presentParams.BackBufferWidth,
          g_presentParams.BackBufferHeight};
}

struct DeviceAnswers {
  HRESULT test, beginScene, present;
};

TEST_F(FrameLoopTest, DeviceStatesInOnePass) {
  struct Case {
    const char* what;
    LoopState before;
    DeviceAnswers answers;
    std::vector<std::string> log;
    LoopState after;
  };
  const DeviceAnswers kFine = {D3D_OK, D3D_OK, D3D_OK};
  const Case cases[] = {
      {"working, nothing pending",
       {false, 0, 0, 800, 600},
       kFine,
       kDrawnFrame,
       {false, 0, 0, 800, 600}},
      {"lost: tested, sleeps, draws nothing, leaves the size pending",
       {true, 640, 480, 800, 600},
       {D3DERR_DEVICELOST, D3D_OK, D3D_OK},
       {"TestDevice", "Sleep 10"},
       {true, 640, 480, 800, 600}},
      {"back, needing a reset",
       {true, 0, 0, 800, 600},
       {D3DERR_DEVICENOTRESET, D3D_OK, D3D_OK},
       Then({"TestDevice", "ResetDevice 800x600"}, kDrawnFrame),
       {false, 0, 0, 800, 600}},
      {"back, needing a reset, with a new size: the old size first",
       {true, 1024, 768, 800, 600},
       {D3DERR_DEVICENOTRESET, D3D_OK, D3D_OK},
       Then({"TestDevice", "ResetDevice 800x600", "ResetDevice 1024x768"}, kDrawnFrame),
       {false, 0, 0, 1024, 768}},
      {"back as it was",
       {true, 0, 0, 800, 600},
       kFine,
       Then({"TestDevice"}, kDrawnFrame),
       {false, 0, 0, 800, 600}},
      {"any other test answer: no reset, drawing goes on",
       {true, 0, 0, 800, 600},
       {D3DERR_DRIVERINTERNALERROR, D3D_OK, D3D_OK},
       Then({"TestDevice"}, kDrawnFrame),
       {false, 0, 0, 800, 600}},
      {"size recorded during window creation, before the device",
       {false, 800, 600, 0, 0},
       kFine,
       Then({"ResetDevice 800x600"}, kDrawnFrame),
       {false, 0, 0, 800, 600}},
      {"new size",
       {false, 640, 480, 800, 600},
       kFine,
       Then({"ResetDevice 640x480"}, kDrawnFrame),
       {false, 0, 0, 640, 480}},
      {"zero width pending: not applied, not cleared",
       {false, 0, 480, 800, 600},
       kFine,
       kDrawnFrame,
       {false, 0, 480, 800, 600}},
      {"zero height pending: not applied, not cleared",
       {false, 640, 0, 800, 600},
       kFine,
       kDrawnFrame,
       {false, 640, 0, 800, 600}},
      {"BeginScene fails: nothing rendered, still presented",
       {false, 0, 0, 800, 600},
       {D3D_OK, D3DERR_INVALIDCALL, D3D_OK},
       {"BuildFrame", "Clear", "BeginScene", "Present"},
       {false, 0, 0, 800, 600}},
      {"Present reports the loss",
       {false, 0, 0, 800, 600},
       {D3D_OK, D3D_OK, D3DERR_DEVICELOST},
       kDrawnFrame,
       {true, 0, 0, 800, 600}},
      {"other Present failures are ignored",
       {false, 0, 0, 800, 600},
       {D3D_OK, D3D_OK, D3DERR_DRIVERINTERNALERROR},
       kDrawnFrame,
       {false, 0, 0, 800, 600}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    g_log.clear();
    SetLoopState(c.before);
    g_testAnswers = {c.answers.test};
    g_beginSceneAnswers = {c.answers.beginScene};
    g_presentAnswers = {c.answers.present};

    EXPECT_TRUE(Pass());
    EXPECT_EQ(g_log, c.log);
    EXPECT_EQ(CurrentLoopState(), c.after);
  }
}

TEST_F(FrameLoopTest, LossIsTestedFromTheNextPassUntilTheDeviceIsBack) {
  g_presentAnswers = {D3DERR_DEVICELOST};
  g_testAnswers = {D3DERR_DEVICELOST, D3DERR_DEVICELOST, D3DERR_DEVICENOTRESET};

  const std::vector<std::string> expected[] = {
      kDrawnFrame,                 // Present reports the loss
      {"TestDevice", "Sleep 10"},  // tested before any drawing
      {"TestDevice", "Sleep 10"},
      Then({"TestDevice", "ResetDevice 800x600"}, kDrawnFrame),  // back, after a reset
      kDrawnFrame,                                               // no more tests
  };
  for (size_t pass = 0; pass < std::size(expected); ++pass) {
    SCOPED_TRACE(testing::Message() << "pass " << pass + 1);
    g_log.clear();
    EXPECT_TRUE(Pass());
    EXPECT_EQ(g_log, expected[pass]);
  }
}

TEST_F(FrameLoopTest, MessagesAreDispatchedWhileTheDeviceIsLost) {
  g_deviceLost = true;
  g_testAnswers = {D3DERR_DEVICELOST, D3DERR_DEVICELOST};
  PostMessageW(probe_, WM_APP + 1, 0, 0);
  PostMessageW(probe_, WM_APP + 2, 0, 0);
  // A key goes through translation: its character arrives in the same pass.
  PostMessageW(probe_, WM_KEYDOWN, 'A', 0x001E0001);
  ASSERT_TRUE(PostThreadMessageW(GetCurrentThreadId(), WM_APP + 3, 0, 0));

  EXPECT_TRUE(Pass());
  EXPECT_EQ(g_log, (std::vector<std::string>{"dispatched WM_APP+1", "dispatched WM_APP+2",
                                             "dispatched WM_KEYDOWN", "dispatched WM_CHAR a",
                                             "TestDevice", "Sleep 10"}));
  MSG left;
  EXPECT_FALSE(PeekMessageW(&left, nullptr, 0, 0, PM_NOREMOVE)) << "left " << left.message;

  g_log.clear();
  PostMessageW(probe_, WM_APP + 4, 0, 0);
  EXPECT_TRUE(Pass());
  EXPECT_EQ(g_log, (std::vector<std::string>{"dispatched WM_APP+4", "TestDevice", "Sleep 10"}));
}

TEST_F(FrameLoopTest, QuitEndsThePassAfterTheMessagesBeforeIt) {
  struct Case {
    const char* what;
    WPARAM code;
    LoopState state;
  };
  const Case cases[] = {
      {"code 0", 0, {false, 0, 0, 800, 600}},
      {"code 1", 1, {false, 0, 0, 800, 600}},
      {"code with every bit set", static_cast<WPARAM>(-1), {false, 0, 0, 800, 600}},
      {"device lost", 42, {true, 0, 0, 800, 600}},
      {"size pending", 0x7FFFFFFF, {false, 640, 480, 800, 600}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    g_log.clear();
    SetLoopState(c.state);
    PostMessageW(probe_, WM_APP + 1, 0, 0);
    PostMessageW(probe_, WM_APP + 2, 0, 0);
    // Posted like any message, so that it sits in the queue between others.
    ASSERT_TRUE(PostThreadMessageW(GetCurrentThreadId(), WM_QUIT, c.code, 0));
    PostMessageW(probe_, WM_APP + 3, 0, 0);

    EXPECT_FALSE(Pass());
    // No device test, no reset, no frame.
    EXPECT_EQ(g_log, (std::vector<std::string>{"dispatched WM_APP+1", "dispatched WM_APP+2"}));
    EXPECT_EQ(CurrentLoopState(), c.state);

    MSG behind = {};
    ASSERT_TRUE(PeekMessageW(&behind, nullptr, 0, 0, PM_REMOVE));
    EXPECT_EQ(behind.message, static_cast<UINT>(WM_APP + 3));
    EXPECT_FALSE(PeekMessageW(&behind, nullptr, 0, 0, PM_NOREMOVE));
  }
}

TEST_F(FrameLoopTest, QuitFromADestroyedWindowEndsThePass) {
  // What WM_DESTROY posts: the system hands it out once no posted message is left.
  PostMessageW(probe_, WM_APP + 1, 0, 0);
  PostQuitMessage(0);
  PostMessageW(probe_, WM_APP + 2, 0, 0);

  EXPECT_FALSE(Pass());
  EXPECT_EQ(g_log, (std::vector<std::string>{"dispatched WM_APP+1", "dispatched WM_APP+2"}));
}

// --- The real device ---------------------------------------------------------------------

void WINAPI NoFrame(TitleBarDragState&) {}

// Without Dear ImGui there are no draw data; the scene that BeginScene opened still has to
// be closed before Present.
void WINAPI EndSceneOnly() { g_device->EndScene(); }

COLORREF ScreenPixel(int x, int y) {
  const HDC screen = GetDC(nullptr);
  const COLORREF colour = GetPixel(screen, x, y);
  ReleaseDC(nullptr, screen);
  return colour;
}

std::string Describe(COLORREF colour) {
  return std::to_string(GetRValue(colour)) + "," + std::to_string(GetGValue(colour)) + "," +
         std::to_string(GetBValue(colour));
}

// Runs passes until every point of the window shows the colour, or the bound is reached;
// the device presents a few frames per second under Wine's software OpenGL.
void RunPassesUntilShown(const FrameLoopCalls& calls, TitleBarDragState& drag, POINT origin,
                         const std::vector<POINT>& points, COLORREF colour) {
  const ULONGLONG deadline = GetTickCount64() + 20000;
  bool shown = false;
  while (!shown && GetTickCount64() < deadline) {
    ASSERT_TRUE(RunFramePass(calls, drag));
    shown = true;
    for (const POINT& p : points) {
      shown = shown && ScreenPixel(origin.x + p.x, origin.y + p.y) == colour;
    }
  }
  for (const POINT& p : points) {
    const COLORREF seen = ScreenPixel(origin.x + p.x, origin.y + p.y);
    EXPECT_EQ(seen, colour) << "at " << p.x << "," << p.y << ": " << Describe(seen);
  }
}

TEST(FrameLoopOnTheRealDevice, ClearsTheWholeWindowToTheBackgroundColour) {
  EmptyQueue();
  g_pendingWidth = 0;
  g_pendingHeight = 0;
  g_deviceLost = false;
  const POINT origin = CreateMainWindow();
  ASSERT_NE(g_mainWindow, nullptr);
  if (!CreateRenderDevice()) {
    DestroyWindow(g_mainWindow);
    EmptyQueue();
    GTEST_SKIP() << "no Direct3D 9 device in this session (needs a display with OpenGL)";
  }

  // The loop as the program runs it, with the two Dear ImGui calls taken out: in the
  // program the report screen covers every pixel, so only here can the clear colour be
  // seen. The pixels are read through the screen DC, which under Wine gives what the X
  // display shows (compared with an X screenshot of the same spots while writing this);
  // GetFrontBufferData only gave black there.
  FrameLoopCalls calls = kDeviceCalls;
  calls.BuildFrame = NoFrame;
  calls.RenderFrame = EndSceneOnly;
  const COLORREF kBackground = RGB(114, 140, 153);
  const COLORREF before = ScreenPixel(origin.x + 400, origin.y + 300);
  EXPECT_NE(before, kBackground) << "the colour is there before any frame";

  TitleBarDragState drag = {false, 0, 0, origin.x, origin.y};
  RunPassesUntilShown(calls, drag, origin,
                      {{0, 0}, {799, 0}, {0, 599}, {799, 599}, {400, 17}, {400, 300}}, kBackground);

  // A real size change: the window's WM_SIZE, then a reset of the real device in the next
  // pass. Growing the window uncovers pixels that no earlier frame has drawn.
  ASSERT_TRUE(SetWindowPos(g_mainWindow, nullptr, 0, 0, 960, 720,
                           SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE));
  EXPECT_EQ(g_pendingWidth, 960u);
  EXPECT_EQ(g_pendingHeight, 720u);
  RunPassesUntilShown(calls, drag, origin, {{959, 0}, {0, 719}, {959, 719}, {880, 300}},
                      kBackground);
  EXPECT_EQ(g_pendingWidth, 0u);
  EXPECT_EQ(g_pendingHeight, 0u);
  IDirect3DSurface9* backBuffer = nullptr;
  ASSERT_EQ(g_device->GetBackBuffer(0, 0, D3DBACKBUFFER_TYPE_MONO, &backBuffer), D3D_OK);
  D3DSURFACE_DESC description = {};
  backBuffer->GetDesc(&description);
  backBuffer->Release();
  EXPECT_EQ(description.Width, 960u);
  EXPECT_EQ(description.Height, 720u);
  EXPECT_EQ(g_device->TestCooperativeLevel(), D3D_OK);

  g_device->Release();
  g_device = nullptr;
  g_direct3d->Release();
  g_direct3d = nullptr;
  DestroyWindow(g_mainWindow);
  g_mainWindow = nullptr;
  EmptyQueue();
}

}  // namespace
