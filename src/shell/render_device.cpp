#include "shell/render_device.h"

#include <imgui_impl_dx9.h>

#include "shell/main_window.h"

IDirect3D9* g_direct3d = nullptr;
IDirect3DDevice9* g_device = nullptr;
D3DPRESENT_PARAMETERS g_presentParams = {};
bool g_deviceLost = false;

bool CreateRenderDevice() {
  g_direct3d = Direct3DCreate9(D3D_SDK_VERSION);
  if (g_direct3d == nullptr) return false;

  g_presentParams = {};
  // Zero width and height: the device takes the window's client size.
  g_presentParams.BackBufferFormat = D3DFMT_UNKNOWN;
  g_presentParams.SwapEffect = D3DSWAPEFFECT_DISCARD;
  g_presentParams.Windowed = TRUE;
  g_presentParams.EnableAutoDepthStencil = TRUE;
  g_presentParams.AutoDepthStencilFormat = D3DFMT_D16;
  g_presentParams.PresentationInterval = D3DPRESENT_INTERVAL_ONE;

  const HRESULT created =
      g_direct3d->CreateDevice(D3DADAPTER_DEFAULT, D3DDEVTYPE_HAL, g_mainWindow,
                               D3DCREATE_HARDWARE_VERTEXPROCESSING, &g_presentParams, &g_device);
  return SUCCEEDED(created);
}

void ResetRenderDevice() {
  ImGui_ImplDX9_InvalidateDeviceObjects();
  g_device->Reset(&g_presentParams);
  ImGui_ImplDX9_CreateDeviceObjects();
}
