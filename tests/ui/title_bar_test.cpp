#include "ui/title_bar.h"

#include <windows.h>
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <string>
#include <vector>

#include "shell/main_window.h"

namespace {

constexpr float kWidth = 800.0f;
constexpr float kMissing = -FLT_MAX;  // Dear ImGui's mouse position when it has none
const float kNaN = std::nanf("");
// Down-duration of the left button as it stood in the previous frame.
constexpr float kWasUp = -1.0f;
constexpr float kFirstSeenDown = 0.0f;
constexpr float kHeld = 0.25f;

TEST(IsInDragStrip, BoundsAreInclusiveAndFloat) {
  struct Case {
    float x, y;
    bool inside;
  };
  const Case cases[] = {
      {7.0f, 7.0f, true},          {kWidth - 7.0f, 34.0f, true},
      {400.0f, 20.0f, true},       {7.0f, 34.0f, true},
      {kWidth - 7.0f, 7.0f, true}, {6.5f, 20.0f, false},
      {6.999f, 20.0f, false},      {20.0f, 34.5f, false},
      {20.0f, 34.001f, false},     {kWidth - 6.5f, 20.0f, false},
      {20.0f, 6.5f, false},        {20.0f, 0.0f, false},
      {0.0f, 20.0f, false},        {400.0f, 300.0f, false},
      {-20.0f, 20.0f, false},      {kMissing, kMissing, false},
      {kNaN, 20.0f, false},        {20.0f, kNaN, false},
      {kNaN, kNaN, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "(" << c.x << ", " << c.y << ")");
    EXPECT_EQ(IsInDragStrip(c.x, c.y, kWidth), c.inside);
  }
  // The right bound follows the width it is given.
  EXPECT_TRUE(IsInDragStrip(293.0f, 20.0f, 300.0f));
  EXPECT_FALSE(IsInDragStrip(293.5f, 20.0f, 300.0f));
}

// One frame of the drag and the state it must leave.
struct Frame {
  float x, y, previousDown;
  bool dragging;
  int grabX, grabY, windowX, windowY;
  bool placed;  // SetWindowPos is due this frame
};

struct Scenario {
  const char* what;
  TitleBarDragState start;
  std::vector<Frame> frames;
};

const TitleBarDragState kIdle = {false, 0, 0, 240, 212};
const TitleBarDragState kDragging = {true, 100, 20, 240, 212};

const Scenario kScenarios[] = {
    {"a press held still in the strip starts on its second frame, with a zero offset",
     kIdle,
     {
         {100, 20, kWasUp, false, 0, 0, 240, 212, false},
         {100, 20, kWasUp, false, 0, 0, 240, 212, false},  // first frame of the press
         {100, 20, kFirstSeenDown, true, 100, 20, 240, 212, true},
         {100, 20, kHeld, true, 100, 20, 240, 212, true},
         {100.9f, 20.9f, kHeld, true, 100, 20, 240, 212, true},  // truncated, still no offset
     }},
    {"every frame moves the window by the pointer's offset from the grab point",
     kIdle,
     {
         {100, 20, kWasUp, false, 0, 0, 240, 212, false},
         {100.7f, 20.2f, kFirstSeenDown, true, 100, 20, 240, 212, true},
         {130, 25, kHeld, true, 100, 20, 270, 217, true},
         {100, 20, kHeld, true, 100, 20, 270, 217, true},  // the window caught up
         {90, 10, kHeld, true, 100, 20, 260, 207, true},
         {-4.9f, 12, kHeld, true, 100, 20, 156, 199, true},  // truncation toward zero: -4
     }},
    {"the grab point is taken at the strip's inclusive corners",
     kIdle,
     {
         {7, 7, kFirstSeenDown, true, 7, 7, 240, 212, true},
         {17, 27, kHeld, true, 7, 7, 250, 232, true},
         {kWidth - 7, 34, kWasUp, false, 7, 7, 250, 232, false},
         {kWidth - 7, 34, kFirstSeenDown, true, 793, 34, 250, 232, true},
         {kWidth - 17, 30, kHeld, true, 793, 34, 240, 228, true},
     }},
    {"a press just outside the strip starts nothing",
     kIdle,
     {
         {6.5f, 20, kFirstSeenDown, false, 0, 0, 240, 212, false},
         {20, 34.5f, kFirstSeenDown, false, 0, 0, 240, 212, false},
         {kWidth - 6.5f, 20, kFirstSeenDown, false, 0, 0, 240, 212, false},
         {20, 6.5f, kFirstSeenDown, false, 0, 0, 240, 212, false},
     }},
    {"a press first seen in the content area never starts a drag, even moved into the strip",
     kIdle,
     {
         {300, 200, kWasUp, false, 0, 0, 240, 212, false},
         {300, 200, kFirstSeenDown, false, 0, 0, 240, 212, false},
         {300, 20, kHeld, false, 0, 0, 240, 212, false},
         {320, 25, kHeld, false, 0, 0, 240, 212, false},
         {320, 25, kWasUp, false, 0, 0, 240, 212, false},
     }},
    {"only a duration of exactly 0 starts a drag",
     kIdle,
     {
         {100, 20, 0.0001f, false, 0, 0, 240, 212, false},
         {100, 20, -0.0001f, false, 0, 0, 240, 212, false},
         {100, 20, -0.0f, true, 100, 20, 240, 212, true},
     }},
    {"the first frame of a press in the strip clears dragging and moves nothing",
     kDragging,
     {
         {100, 20, kWasUp, false, 100, 20, 240, 212, false},
     }},
    {"outside the strip dragging stays as it is: the window keeps following, button up or down",
     kDragging,
     {
         {120, 60, kHeld, true, 100, 20, 260, 252, true},
         {100, 20, kHeld, true, 100, 20, 260, 252, true},
         {130, 50, kWasUp, true, 100, 20, 290, 282, true},    // released outside
         {100, 100, kWasUp, true, 100, 20, 290, 362, true},   // still following
         {110, 30, kWasUp, false, 100, 20, 290, 362, false},  // back in the strip: ends
         {150, 90, kWasUp, false, 100, 20, 290, 362, false},
     }},
    {"a release is seen one frame late; the drag ends on the frame after it, in the strip",
     kDragging,
     {
         {105, 22, kHeld, true, 100, 20, 245, 214, true},  // button released this frame
         {100, 20, kHeld, true, 100, 20, 245, 214, true},  // previous duration still > 0
         {100, 20, kWasUp, false, 100, 20, 245, 214, false},
     }},
    {"a second drag continues from the tracked position",
     kIdle,
     {
         {100, 20, kFirstSeenDown, true, 100, 20, 240, 212, true},
         {150, 30, kHeld, true, 100, 20, 290, 222, true},
         {100, 20, kWasUp, false, 100, 20, 290, 222, false},
         {200, 10, kWasUp, false, 100, 20, 290, 222, false},
         {200, 10, kFirstSeenDown, true, 200, 10, 290, 222, true},
         {190, 15, kHeld, true, 200, 10, 280, 227, true},
     }},
    {"a missing or non-numeric pointer moves nothing and keeps the drag",
     kDragging,
     {
         {kMissing, kMissing, kHeld, true, 100, 20, 240, 212, false},
         {kNaN, kNaN, kHeld, true, 100, 20, 240, 212, false},
         {kNaN, 20, kHeld, true, 100, 20, 240, 212, false},
         {100, kNaN, kHeld, true, 100, 20, 240, 212, false},
         {kMissing, kMissing, kFirstSeenDown, true, 100, 20, 240, 212, false},
         {kMissing, kMissing, kWasUp, true, 100, 20, 240, 212, false},
         {110, 25, kHeld, true, 100, 20, 250, 217, true},
     }},
    {"a missing pointer starts no drag",
     kIdle,
     {
         {kMissing, kMissing, kFirstSeenDown, false, 0, 0, 240, 212, false},
         {kNaN, kNaN, kFirstSeenDown, false, 0, 0, 240, 212, false},
         {100, 20, kHeld, false, 0, 0, 240, 212, false},
     }},
};

TEST(StepTitleBarDrag, FollowsTheFramesOfEachScenario) {
  for (const Scenario& scenario : kScenarios) {
    TitleBarDragState state = scenario.start;
    for (size_t i = 0; i < scenario.frames.size(); ++i) {
      const Frame& f = scenario.frames[i];
      SCOPED_TRACE(testing::Message() << scenario.what << ", frame " << i + 1 << " at (" << f.x
                                      << ", " << f.y << "), previous duration " << f.previousDown);
      EXPECT_EQ(StepTitleBarDrag(state, f.x, f.y, f.previousDown, kWidth), f.placed);
      EXPECT_EQ(state.dragging, f.dragging);
      EXPECT_EQ(state.grabX, f.grabX);
      EXPECT_EQ(state.grabY, f.grabY);
      EXPECT_EQ(state.windowX, f.windowX);
      EXPECT_EQ(state.windowY, f.windowY);
    }
  }
}

// The real window, moved by UpdateTitleBarDrag from real Dear ImGui frames: the
// previous-frame duration comes from Dear ImGui's own bookkeeping of the mouse events.
class TitleBarDragOnRealWindow : public testing::Test {
 protected:
  static void SetUpTestSuite() { origin_ = CreateMainWindow(); }

  void SetUp() override {
    ASSERT_NE(g_mainWindow, nullptr);
    ImGui::SetCurrentContext(ImGui::CreateContext());
    ImGuiIO& io = ImGui::GetIO();
    io.IniFilename = nullptr;
    // Fractions that the move must truncate into the window's size.
    io.DisplaySize = ImVec2(800.9f, 600.9f);
    io.DeltaTime = 1.0f / 30.0f;
    io.BackendFlags |= ImGuiBackendFlags_RendererHasTextures;
    // What the Win32 platform backend's set-up records for the main viewport.
    ImGui::GetMainViewport()->PlatformHandleRaw = g_mainWindow;
    SetWindowPos(g_mainWindow, nullptr, origin_.x, origin_.y, 800, 600, SWP_NOZORDER);
    drag_ = {false, 0, 0, origin_.x, origin_.y};
  }

  void TearDown() override { ImGui::DestroyContext(); }

  // One frame with the pointer at (x, y) in client coordinates and the left button as
  // given; returns the window's rectangle afterwards.
  RECT Frame(float x, float y, bool down) {
    ImGui::GetIO().AddMousePosEvent(x, y);
    return Frame(down);
  }

  // One frame in which the system reports no pointer motion.
  RECT Frame(bool down) {
    ImGuiIO& io = ImGui::GetIO();
    io.AddMouseButtonEvent(ImGuiMouseButton_Left, down);
    ImGui::NewFrame();
    UpdateTitleBarDrag(drag_, *ImGui::GetMainViewport());
    ImGui::EndFrame();
    RECT rect = {};
    GetWindowRect(g_mainWindow, &rect);
    return rect;
  }

  static void ExpectAt(const RECT& rect, LONG x, LONG y) {
    EXPECT_EQ(rect.left, x);
    EXPECT_EQ(rect.top, y);
    EXPECT_EQ(rect.right - rect.left, 800);
    EXPECT_EQ(rect.bottom - rect.top, 600);
  }

  static POINT origin_;
  TitleBarDragState drag_ = {};
};

POINT TitleBarDragOnRealWindow::origin_ = {};

TEST_F(TitleBarDragOnRealWindow, MovesByThePointerAndContinuesFromWhereItLeftIt) {
  const LONG x0 = origin_.x, y0 = origin_.y;
  ExpectAt(Frame(100, 20, false), x0, y0);
  ExpectAt(Frame(100, 20, true), x0, y0);  // the press is first seen: nothing yet

  // Put the window somewhere else, and smaller: the frame on which the drag starts places
  // it at the tracked position with the viewport's (truncated) size, without reading back
  // where it is.
  SetWindowPos(g_mainWindow, nullptr, 3, 4, 300, 200, SWP_NOZORDER);
  ExpectAt(Frame(100, 20, true), x0, y0);
  EXPECT_TRUE(drag_.dragging);

  ExpectAt(Frame(130, 45, true), x0 + 30, y0 + 25);  // below the strip, still following
  // The window moved under a pointer that stands still, and nothing reports the pointer
  // again: it is back at the grab point, so the following frames move nothing.
  ExpectAt(Frame(true), x0 + 30, y0 + 25);
  ExpectAt(Frame(true), x0 + 30, y0 + 25);
  ExpectAt(Frame(100, 20, true), x0 + 30, y0 + 25);  // the system's own report agrees
  ExpectAt(Frame(100, 20, false), x0 + 30, y0 + 25);
  ExpectAt(Frame(100, 20, false), x0 + 30, y0 + 25);
  EXPECT_FALSE(drag_.dragging);
  ExpectAt(Frame(160, 28, false), x0 + 30, y0 + 25);  // moving without a press

  // A second drag, grabbed elsewhere, continues from the dropped position.
  ExpectAt(Frame(200, 10, true), x0 + 30, y0 + 25);
  ExpectAt(Frame(200, 10, true), x0 + 30, y0 + 25);
  ExpectAt(Frame(190, 12, true), x0 + 20, y0 + 27);
  ExpectAt(Frame(true), x0 + 20, y0 + 27);

  // The pointer leaves the window: Dear ImGui has no position, and nothing moves.
  ExpectAt(Frame(kMissing, kMissing, true), x0 + 20, y0 + 27);
  ExpectAt(Frame(kMissing, kMissing, true), x0 + 20, y0 + 27);
  ExpectAt(Frame(205, 10, true), x0 + 25, y0 + 27);
  ExpectAt(Frame(200, 10, false), x0 + 25, y0 + 27);
  ExpectAt(Frame(200, 10, false), x0 + 25, y0 + 27);
  EXPECT_FALSE(drag_.dragging);
}

TEST_F(TitleBarDragOnRealWindow, APressInTheContentAreaDraggedIntoTheBarMovesNothing) {
  const LONG x0 = origin_.x, y0 = origin_.y;
  ExpectAt(Frame(300, 200, false), x0, y0);
  ExpectAt(Frame(300, 200, true), x0, y0);
  ExpectAt(Frame(300, 200, true), x0, y0);
  for (const float y : {100.0f, 34.0f, 20.0f, 8.0f}) ExpectAt(Frame(320, y, true), x0, y0);
  ExpectAt(Frame(350, 20, true), x0, y0);
  ExpectAt(Frame(350, 20, false), x0, y0);
  ExpectAt(Frame(350, 20, false), x0, y0);
  EXPECT_FALSE(drag_.dragging);
}

}  // namespace
