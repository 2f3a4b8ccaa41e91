#include "ui/title_bar.h"

#include <windows.h>

#include <cmath>

namespace {

// Dear ImGui reports a missing mouse as -FLT_MAX; no real client coordinate comes near
// this bound, and converting such a value to an integer would be undefined.
constexpr float kPlausibleCoordinate = 1.0e7f;

bool IsUsablePosition(float x, float y) {
  return std::fabs(x) < kPlausibleCoordinate && std::fabs(y) < kPlausibleCoordinate;
}

}  // namespace

bool IsInDragStrip(float mouseX, float mouseY, float workWidth) {
  // Comparisons with NaN are false, so a non-numeric position falls outside.
  return mouseX >= kDragMargin && mouseX <= workWidth - kDragMargin && mouseY >= kDragMargin &&
         mouseY <= kTitleBarHeight;
}

bool StepTitleBarDrag(TitleBarDragState& state, float mouseX, float mouseY,
                      float previousDownDuration, float workWidth) {
  if (IsInDragStrip(mouseX, mouseY, workWidth)) {
    // The previous frame's duration is 0 exactly on the frame after the press was first
    // seen, and -1 once the button is up again.
    if (previousDownDuration == 0.0f) {
      state.dragging = true;
      state.grabX = static_cast<std::int32_t>(mouseX);
      state.grabY = static_cast<std::int32_t>(mouseY);
    }
    if (previousDownDuration == -1.0f) {
      state.dragging = false;
      return false;
    }
  }
  if (!state.dragging) return false;
  // Outside the window Dear ImGui may lose the pointer; hold the window still until it is
  // back rather than jump.
  if (!IsUsablePosition(mouseX, mouseY)) return false;
  state.windowX += static_cast<std::int32_t>(mouseX) - state.grabX;
  state.windowY += static_cast<std::int32_t>(mouseY) - state.grabY;
  return true;
}

void UpdateTitleBarDrag(TitleBarDragState& state, const ImGuiViewport& viewport) {
  ImGuiIO& io = ImGui::GetIO();
  const std::int32_t fromX = state.windowX;
  const std::int32_t fromY = state.windowY;
  if (StepTitleBarDrag(state, io.MousePos.x, io.MousePos.y, io.MouseDownDurationPrev[0],
                       viewport.WorkSize.x)) {
    // The window that Dear ImGui's platform backend was set up with: the main window.
    SetWindowPos(static_cast<HWND>(viewport.PlatformHandleRaw), nullptr, state.windowX,
                 state.windowY, static_cast<int>(viewport.WorkSize.x),
                 static_cast<int>(viewport.WorkSize.y), 0);
    // Dear ImGui learns where the pointer is only from mouse messages, and Wine sends none
    // when the window moves under a pointer that stands still. The next frame would then
    // see the old client position and move the window by the same offset again, frame
    // after frame. The pointer is back at the grab point now; say so.
    const float movedX = static_cast<float>(state.windowX - fromX);
    const float movedY = static_cast<float>(state.windowY - fromY);
    if (movedX != 0.0f || movedY != 0.0f) {
      io.AddMousePosEvent(io.MousePos.x - movedX, io.MousePos.y - movedY);
    }
  }
}

void DrawTitleBar(const ImGuiViewport& viewport) {
  ImGui::SetNextWindowPos(viewport.WorkPos, ImGuiCond_None, ImVec2(0, 0));
  ImGui::SetNextWindowSize(ImVec2(viewport.WorkSize.x, kTitleBarHeight), ImGuiCond_None);
  // The border size stays pushed for the content window, which pops it.
  ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 0.0f);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowMinSize, ImVec2(0, 0));
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0, 0));
  ImGui::PushStyleColor(ImGuiCol_WindowBg, ImVec4(0, 0, 0, 0));
  ImGui::Begin("##titlebar", nullptr,
               ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoResize | ImGuiWindowFlags_NoMove |
                   ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NoScrollWithMouse |
                   ImGuiWindowFlags_NoCollapse | ImGuiWindowFlags_NoSavedSettings);
  ImGui::GetWindowDrawList()->AddRectFilledMultiColor(
      ImVec2(0, 0), ImVec2(viewport.WorkSize.x, kTitleBarHeight), IM_COL32(31, 30, 30, 255),
      IM_COL32(36, 35, 35, 255), IM_COL32(31, 30, 30, 255), IM_COL32(26, 25, 25, 255));

  // The caption never changes, so it is measured once.
  static const ImVec2 halfCaption = [] {
    const ImVec2 size = ImGui::CalcTextSize(kTitleBarCaption, nullptr, false, -1.0f);
    return ImVec2(size.x * 0.5f, size.y * 0.5f);
  }();
  const ImVec2 windowSize = ImGui::GetWindowSize();
  ImGui::SetCursorPos(
      ImVec2(windowSize.x * 0.5f - halfCaption.x, windowSize.y * 0.5f - halfCaption.y));
  ImGui::TextUnformatted(kTitleBarCaption);
  ImGui::End();
  ImGui::PopStyleColor(1);
  ImGui::PopStyleVar(2);
}
