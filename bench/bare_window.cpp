// Benchmark baseline: the barest Dear ImGui window over Direct3D 9, from the same Dear
// ImGui sources, compiler and flags as the reporter. A window with an 800 by 600 client
// area, one device presented every retrace, Dear ImGui's built-in font and one small
// window of its own. The benchmark compares the reporter's start-up with this window's.
//   bare_window.exe              the order of Dear ImGui's own example: the device is
//                                created first, then the window is shown
//   bare_window.exe shown-first  the window is shown before its device is created, as the
//                                reporter does it (under Wine the quicker order)
#include <windows.h>

#include <d3d9.h>

#include <imgui.h>
#include <imgui_impl_dx9.h>
#include <imgui_impl_win32.h>

extern IMGUI_IMPL_API LRESULT ImGui_ImplWin32_WndProcHandler(HWND hwnd, UINT msg, WPARAM wParam,
                                                             LPARAM lParam);

namespace {

constexpr wchar_t kClassName[] = L"Bare window";
constexpr int kWidth = 800;
constexpr int kHeight = 600;

IDirect3DDevice9* g_device = nullptr;
D3DPRESENT_PARAMETERS g_presentParams = {};
UINT g_pendingWidth = 0;
UINT g_pendingHeight = 0;

LRESULT WINAPI BareWindowProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  if (ImGui_ImplWin32_WndProcHandler(hwnd, msg, wParam, lParam)) return 1;
  switch (msg) {
    case WM_SIZE:
      if (wParam != SIZE_MINIMIZED) {
        g_pendingWidth = LOWORD(lParam);
        g_pendingHeight = HIWORD(lParam);
      }
      return 0;
    case WM_DESTROY:
      PostQuitMessage(0);
      return 0;
  }
  return DefWindowProcW(hwnd, msg, wParam, lParam);
}

void ApplyPendingSize() {
  if (g_pendingWidth == 0 || g_pendingHeight == 0) return;
  g_presentParams.BackBufferWidth = g_pendingWidth;
  g_presentParams.BackBufferHeight = g_pendingHeight;
  g_pendingWidth = 0;
  g_pendingHeight = 0;
  ImGui_ImplDX9_InvalidateDeviceObjects();
  g_device->Reset(&g_presentParams);
  ImGui_ImplDX9_CreateDeviceObjects();
}

void DrawFrame() {
  ImGui_ImplDX9_NewFrame();
  ImGui_ImplWin32_NewFrame();
  ImGui::NewFrame();
  ImGui::SetNextWindowPos(ImVec2(40, 40), ImGuiCond_Once);
  ImGui::Begin("Bare window");
  ImGui::TextUnformatted("Dear ImGui over Direct3D 9, nothing else.");
  ImGui::Button("OK");
  ImGui::End();
  ImGui::EndFrame();

  g_device->SetRenderState(D3DRS_ZENABLE, FALSE);
  g_device->SetRenderState(D3DRS_ALPHABLENDENABLE, FALSE);
  g_device->SetRenderState(D3DRS_SCISSORTESTENABLE, FALSE);
  g_device->Clear(0, nullptr, D3DCLEAR_TARGET | D3DCLEAR_ZBUFFER, D3DCOLOR_ARGB(255, 114, 140, 153),
                  1.0f, 0);
  if (SUCCEEDED(g_device->BeginScene())) {
    ImGui::Render();
    ImGui_ImplDX9_RenderDrawData(ImGui::GetDrawData());
    g_device->EndScene();
  }
  g_device->Present(nullptr, nullptr, nullptr, nullptr);
}

}  // namespace

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR commandLine, int) {
  const bool shownFirst = lstrcmpW(commandLine, L"shown-first") == 0;
  const HINSTANCE module = GetModuleHandleW(nullptr);
  WNDCLASSEXW windowClass = {};
  windowClass.cbSize = sizeof windowClass;
  windowClass.style = CS_CLASSDC;
  windowClass.lpfnWndProc = BareWindowProc;
  windowClass.hInstance = module;
  windowClass.lpszClassName = kClassName;
  RegisterClassExW(&windowClass);
  // A client area of the reporter's size, so that both draw the same number of pixels.
  RECT frame = {0, 0, kWidth, kHeight};
  AdjustWindowRectEx(&frame, WS_OVERLAPPEDWINDOW, FALSE, 0);
  const HWND window =
      CreateWindowExW(0, kClassName, kClassName, WS_OVERLAPPEDWINDOW,
                      GetSystemMetrics(SM_CXSCREEN) / 2 - kWidth / 2,
                      GetSystemMetrics(SM_CYSCREEN) / 2 - kHeight / 2, frame.right - frame.left,
                      frame.bottom - frame.top, nullptr, nullptr, module, nullptr);

  if (shownFirst) {
    ShowWindow(window, SW_SHOWDEFAULT);
    UpdateWindow(window);
  }
  IDirect3D9* direct3d = Direct3DCreate9(D3D_SDK_VERSION);
  if (direct3d == nullptr) return 1;
  g_presentParams.BackBufferFormat = D3DFMT_UNKNOWN;
  g_presentParams.SwapEffect = D3DSWAPEFFECT_DISCARD;
  g_presentParams.Windowed = TRUE;
  g_presentParams.EnableAutoDepthStencil = TRUE;
  g_presentParams.AutoDepthStencilFormat = D3DFMT_D16;
  g_presentParams.PresentationInterval = D3DPRESENT_INTERVAL_ONE;
  if (FAILED(direct3d->CreateDevice(D3DADAPTER_DEFAULT, D3DDEVTYPE_HAL, window,
                                    D3DCREATE_HARDWARE_VERTEXPROCESSING, &g_presentParams,
                                    &g_device))) {
    return 1;
  }
  if (!shownFirst) {
    ShowWindow(window, SW_SHOWDEFAULT);
    UpdateWindow(window);
  }

  ImGui::CreateContext();
  ImGui::GetIO().IniFilename = nullptr;
  ImGui::StyleColorsDark();
  ImGui_ImplWin32_Init(window);
  ImGui_ImplDX9_Init(g_device);

  for (;;) {
    MSG msg;
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
      TranslateMessage(&msg);
      DispatchMessageW(&msg);
      if (msg.message == WM_QUIT) return 0;
    }
    ApplyPendingSize();
    DrawFrame();
  }
}
