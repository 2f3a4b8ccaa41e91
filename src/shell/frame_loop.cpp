#include "shell/frame_loop.h"

#include <imgui.h>
#include <imgui_impl_dx9.h>
#include <imgui_impl_win32.h>

#include "shell/main_window.h"
#include "shell/render_device.h"
#include "ui/report_screen.h"
#include "ui/title_bar.h"

namespace {

HRESULT WINAPI TestRealDevice() { return g_device->TestCooperativeLevel(); }

void WINAPI ResetRealDevice() { ResetRenderDevice(); }

void WINAPI SleepFor(DWORD milliseconds) { ::Sleep(milliseconds); }

void WINAPI BuildImGuiFrame(TitleBarDragState& drag) {
  ImGui_ImplDX9_NewFrame();
  ImGui_ImplWin32_NewFrame();
  ImGui::NewFrame();
  const ImGuiViewport& viewport = *ImGui::GetMainViewport();
  UpdateTitleBarDrag(drag, viewport);
  DrawTitleBar(viewport);
  DrawContentWindow(viewport);
  ImGui::EndFrame();
}

void WINAPI ClearBackBuffer() {
  g_device->SetRenderState(D3DRS_ZENABLE, FALSE);
  g_device->SetRenderState(D3DRS_ALPHABLENDENABLE, FALSE);
  g_device->SetRenderState(D3DRS_SCISSORTESTENABLE, FALSE);
  g_device->Clear(0, nullptr, D3DCLEAR_TARGET | D3DCLEAR_ZBUFFER, D3DCOLOR_ARGB(255, 114, 140, 153),
                  1.0f, 0);
}

HRESULT WINAPI BeginRealScene() { return g_device->BeginScene(); }

void WINAPI RenderImGuiFrame() {
  ImGui::Render();
  ImGui_ImplDX9_RenderDrawData(ImGui::GetDrawData());
  g_device->EndScene();
}

HRESULT WINAPI PresentRealDevice() { return g_device->Present(nullptr, nullptr, nullptr, nullptr); }

}  // namespace

const FrameLoopCalls kDeviceCalls = {
    TestRealDevice,  ResetRealDevice, SleepFor,         BuildImGuiFrame,
    ClearBackBuffer, BeginRealScene,  RenderImGuiFrame, PresentRealDevice,
};

bool RunFramePass(const FrameLoopCalls& calls, TitleBarDragState& drag) {
  // Everything queued before the quit request is handled first; the request itself is
  // dispatched like any other message before the loop ends.
  MSG msg;
  while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
    if (msg.message == WM_QUIT) return false;
  }

  if (g_deviceLost) {
    const HRESULT state = calls.TestDevice();
    if (state == D3DERR_DEVICELOST) {
      // Nothing can be drawn until the device comes back; keep the queue moving meanwhile.
      calls.Sleep(10);
      return true;
    }
    if (state == D3DERR_DEVICENOTRESET) calls.ResetDevice();
    g_deviceLost = false;
  }

  if (g_pendingWidth != 0 && g_pendingHeight != 0) {
    g_presentParams.BackBufferWidth = g_pendingWidth;
    g_presentParams.BackBufferHeight = g_pendingHeight;
    g_pendingWidth = 0;
    g_pendingHeight = 0;
    calls.ResetDevice();
  }

  calls.BuildFrame(drag);
  calls.Clear();
  if (SUCCEEDED(calls.BeginScene())) calls.RenderFrame();
  if (calls.Present() == D3DERR_DEVICELOST) g_deviceLost = true;
  return true;
}

void RunFrameLoop(TitleBarDragState& drag) {
  while (RunFramePass(kDeviceCalls, drag)) {
  }
}
