#include "shell/main_window.h"

#include <dwmapi.h>

#include <imgui.h>

extern IMGUI_IMPL_API LRESULT ImGui_ImplWin32_WndProcHandler(HWND hwnd, UINT msg, WPARAM wParam,
                                                             LPARAM lParam);

HWND g_mainWindow = nullptr;
std::uint32_t g_pendingWidth = 0;
std::uint32_t g_pendingHeight = 0;

POINT CentredWindowOrigin(int screenWidth, int screenHeight) {
  return {screenWidth / 2 - kWindowWidth / 2, screenHeight / 2 - kWindowHeight / 2};
}

POINT CreateMainWindow() {
  const HINSTANCE module = GetModuleHandleW(nullptr);
  WNDCLASSEXW windowClass = {};
  windowClass.cbSize = sizeof windowClass;
  windowClass.style = CS_CLASSDC;
  windowClass.lpfnWndProc = MainWindowProc;
  windowClass.hInstance = module;
  // No cursor and no background brush: Dear ImGui sets the cursor and the renderer owns
  // every pixel.
  windowClass.lpszClassName = kWindowClassName;
  RegisterClassExW(&windowClass);

  const POINT origin =
      CentredWindowOrigin(GetSystemMetrics(SM_CXSCREEN), GetSystemMetrics(SM_CYSCREEN));
  g_mainWindow = CreateWindowExW(0, kWindowClassName, kWindowTitle, WS_BORDER, origin.x, origin.y,
                                 kWindowWidth, kWindowHeight, nullptr, nullptr, module, nullptr);
  return origin;
}

LRESULT WINAPI MainWindowProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  // Dear ImGui takes Return, Backspace and the like from WM_KEYDOWN and drops the control
  // character that TranslateMessage makes of them. Handed that character, it keeps the
  // key's release back for one more frame, and on a machine that draws a frame in more than
  // the key repeat delay that frame alone repeats the key: one Return gave two line
  // breaks, one Backspace took two characters. Line feed stays: Ctrl+Return types it.
  if (msg == WM_CHAR && wParam < 0x20 && wParam != '\n') return 0;
  if (ImGui_ImplWin32_WndProcHandler(hwnd, msg, wParam, lParam)) return 1;

  switch (msg) {
    case WM_CREATE: {
      const MARGINS margins = {0, 0, 0, 0};
      DwmExtendFrameIntoClientArea(hwnd, &margins);
      // Makes the system ask WM_NCCALCSIZE again, now answered with no frame, and shows
      // the window before creation returns.
      SetWindowPos(hwnd, nullptr, 0, 0, 0, 0,
                   SWP_NOSIZE | SWP_NOMOVE | SWP_FRAMECHANGED | SWP_SHOWWINDOW);
      break;
    }
    case WM_DESTROY:
      PostQuitMessage(0);
      return 0;
    case WM_SIZE:
      if (wParam != SIZE_MINIMIZED) {
        g_pendingWidth = LOWORD(lParam);
        g_pendingHeight = HIWORD(lParam);
      }
      return 0;
    case WM_NCCALCSIZE:
      // Leaving the proposed rectangle as it is makes the whole window client area.
      return lParam != 0 ? 0 : 1;
    case WM_NCHITTEST:
      // No edge or caption of the system's: the window moves only by the title bar drag.
      return HTCLIENT;
    case WM_NCACTIVATE:
      return 0;
    case WM_SYSCOMMAND:
      // Alt and F10 would enter the keyboard menu and take the keys from the comment box.
      if ((wParam & 0xFFF0) == SC_KEYMENU) return 0;
      break;
  }
  return DefWindowProcW(hwnd, msg, wParam, lParam);
}
