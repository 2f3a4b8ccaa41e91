// Entry point: the launch check, what a report needs from the machine, the window, the
// device (or a report without any window), Dear ImGui, the frame loop and shutdown.
// Every way out of the process gives exit code 0.
#include <windows.h>

#include <imgui.h>
#include <imgui_impl_dx9.h>
#include <imgui_impl_win32.h>

#include "report/log_snapshot.h"
#include "report/report_state.h"
#include "report/submission.h"
#include "shell/frame_loop.h"
#include "shell/main_window.h"
#include "shell/render_device.h"
#include "shell/startup.h"
#include "ui/look.h"
#include "ui/title_bar.h"

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR lpCmdLine, int) {
  // Started by anything but the game: leave without a trace.
  if (!IsLaunchPhrase(lpCmdLine)) return 0;

  // Gathered before any window exists, so that a report can go out without one; a large
  // log is still being read while the window and the device come up.
  LoadInstallId();
  StartLogSnapshot("core.log");

  const POINT origin = CreateMainWindow();
  if (!CreateRenderDevice()) {
    DestroyWindow(g_mainWindow);
    g_mainWindow = nullptr;
    SendReportWithoutWindow();
  }
  ShowWindow(g_mainWindow, SW_SHOWDEFAULT);
  UpdateWindow(g_mainWindow);

  IMGUI_CHECKVERSION();
  ImGui::SetCurrentContext(ImGui::CreateContext(nullptr));
  ImGui::GetIO().IniFilename = nullptr;

  ImVector<ImWchar> glyphRanges;
  SetUpFontAndStyle(glyphRanges);
  ImGui_ImplWin32_Init(g_mainWindow);
  ImGui_ImplDX9_Init(g_device);

  TitleBarDragState drag = {false, 0, 0, origin.x, origin.y};
  RunFrameLoop(drag);
  // A player who closes the window at once leaves the snapshot unread; the exit waits for
  // it rather than cut the run time off inside a read.
  FinishLogSnapshot();
  return 0;
}
