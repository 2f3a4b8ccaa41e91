// The font check against Dear ImGui's own reader. Whatever bytes IsUsableFont takes, the
// atlas then reads exactly as the window would: the font added at the window's size with
// the window's glyph ranges, on a context whose renderer loads glyphs on demand, and every
// character the window can be asked to draw (typed and pasted ones included, so the whole
// range Dear ImGui stores, ASCII and Cyrillic among it) looked up and drawn. The bytes sit in
// a buffer of exactly their size, so AddressSanitizer stops any read past them: such a read
// is a fault of the check, not of the reader.
//
// The check runs without texts: the window's texts only make it refuse more, so every font
// it takes with them it also takes here, and many more small ones for the fuzzer to grow.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include <imgui.h>
#include <imgui_internal.h>

#include "ui/font_check.h"
#include "ui/look.h"

// The same reader once more, only to learn which glyph a character maps to, so that each
// glyph is drawn once however many characters share it (the drawing depends on the glyph
// alone). The atlas's own copy does every lookup and every drawing below.
#include <math.h>
#include <stdlib.h>
#include <string.h>
namespace glyph_lookup {
#define STBTT_STATIC
#define STB_TRUETYPE_IMPLEMENTATION
#include <imstb_truetype.h>
}  // namespace glyph_lookup

namespace {

// ui/look.cpp's BuildGlyphRanges: Dear ImGui's Default and Cyrillic ranges merged.
void WindowGlyphRanges(ImFontAtlas& fonts, ImVector<ImWchar>& ranges) {
  ImFontGlyphRangesBuilder builder;
  builder.AddRanges(fonts.GetGlyphRangesDefault());
  builder.AddRanges(fonts.GetGlyphRangesCyrillic());
  builder.BuildRanges(&ranges);
}

void DrawEveryCharacter(const std::uint8_t* data, std::size_t size) {
  glyph_lookup::stbtt_fontinfo lookup{};
  if (!glyph_lookup::stbtt_InitFont(&lookup, data, 0)) __builtin_trap();  // the check ran it

  ImGuiContext* context = ImGui::CreateContext();
  ImGuiIO& io = ImGui::GetIO();
  io.IniFilename = nullptr;
  io.LogFilename = nullptr;
  io.DisplaySize = ImVec2(800, 600);
  io.DeltaTime = 1.0f / 60.0f;
  io.BackendFlags |= ImGuiBackendFlags_RendererHasTextures;  // as the Direct3D 9 backend
  ImVector<ImWchar> ranges;
  WindowGlyphRanges(*io.Fonts, ranges);
  // The atlas owns a copy of exactly the checked bytes, as ui/look.cpp gives it.
  void* copy = IM_ALLOC(size);
  std::memcpy(copy, data, size);
  ImFontConfig config;
  ImFont* font = io.Fonts->AddFontFromMemoryTTF(copy, static_cast<int>(size), kFontSize, &config,
                                                ranges.Data);
  if (font == nullptr) __builtin_trap();  // a font the check took that the atlas refuses
  ImGui::NewFrame();
  ImFontBaked* baked = ImGui::GetFontBaked();
  ImFontAtlas* atlas = io.Fonts;
  ImFontConfig* source = font->Sources[0];
  const ImFontLoader* loader = atlas->FontLoader;

  // What the atlas draws for characters the font lacks.
  baked->FindGlyph(font->FallbackChar);
  baked->FindGlyph(font->EllipsisChar);
  std::vector<bool> drawn(65536);
  for (unsigned int c = 1; c <= IM_UNICODE_CODEPOINT_MAX; ++c) {
    const int glyph = glyph_lookup::stbtt_FindGlyphIndex(&lookup, static_cast<int>(c));
    if (glyph != 0 && drawn[static_cast<std::size_t>(glyph)]) {
      loader->FontSrcContainsGlyph(atlas, source, static_cast<ImWchar>(c));
      continue;
    }
    if (glyph != 0) drawn[static_cast<std::size_t>(glyph)] = true;
    baked->FindGlyphNoFallback(static_cast<ImWchar>(c));
  }
  // A line of text as a frame lays it out and draws it.
  ImGui::Begin("text");
  ImGui::TextUnformatted("The game crashed \xd0\x9e \xd0\xbd\xd0\xb5\xd1\x82 \xe2\x80\xa6 \xef\xbf\xbd");
  ImGui::End();
  ImGui::Render();
  ImGui::DestroyContext(context);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (IsUsableFont(data, size, nullptr, 0)) DrawEveryCharacter(data, size);
  return 0;
}
