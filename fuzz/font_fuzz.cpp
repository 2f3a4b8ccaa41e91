// The font check against Dear ImGui's own reader. Whatever bytes IsUsableFont takes, the
// atlas then reads exactly as the window would: the font added at the window's size with
// the window's glyph ranges, on a context whose renderer loads glyphs on demand, and every
// character the window can be asked to draw (typed and pasted ones included, so the whole
// range Dear ImGui stores, ASCII and Cyrillic among it) looked up by the reader and every
// glyph so reached drawn. The bytes sit in a buffer of exactly their size, so
// AddressSanitizer stops any read past them: such a read is a fault of the check, not of
// the reader.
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

// The same reader once more, to learn which glyph each character maps to. Its lookup is the
// atlas's own code on a copy of the same bytes, from the same offset (the check takes only
// fonts at offset 0), so it makes every read that the atlas's lookup of that character
// would make. The atlas is then asked only for the characters that map to a glyph, each
// glyph once (the drawing depends on the glyph alone): asking it for an unmapped character
// repeats the same lookup and then only notes the character as missing, and that was most
// of the target's time, most fuzzed fonts mapping a few characters.
#include <math.h>
#include <stdlib.h>
#include <string.h>
namespace glyph_lookup {
#define STBTT_STATIC
#define STB_TRUETYPE_IMPLEMENTATION
#include <imstb_truetype.h>
}  // namespace glyph_lookup

namespace {

// ui/look.cpp's BuildGlyphRanges: Dear ImGui's Default and Cyrillic ranges merged. Built
// once: the builder's pass over a bit for every character cost a twentieth of each run.
const ImWchar* WindowGlyphRanges(ImFontAtlas& fonts) {
  static const ImVector<ImWchar> ranges = [&fonts] {
    ImVector<ImWchar> built;
    ImFontGlyphRangesBuilder builder;
    builder.AddRanges(fonts.GetGlyphRangesDefault());
    builder.AddRanges(fonts.GetGlyphRangesCyrillic());
    builder.BuildRanges(&built);
    return built;
  }();
  return ranges.Data;
}

// The reader's search of a format 4 map takes as many steps as the map's entrySelector
// says. Once a step has halved to nothing, every further step reads the same two bytes
// again and moves nothing, so a map that says 65535 made each of the 65535 lookups take
// 65535 steps: 25 s for one fuzzed input of 1.5 KB, two fifths of a one-minute run. The
// lookup therefore reads a copy of the bytes in which the count stops at the first step
// that reads in place: the same reads at the same offsets of a buffer of the same size,
// and the same answers.
void StopSearchAtItsLastNewRead(const glyph_lookup::stbtt_fontinfo& lookup,
                                std::vector<std::uint8_t>& bytes) {
  const std::size_t map = lookup.index_map;  // inside the bytes: the check read all of this
  const auto read16 = [&bytes](std::size_t at) {
    return static_cast<unsigned int>(bytes[at] << 8 | bytes[at + 1]);
  };
  if (read16(map) != 4) return;
  unsigned int steps = 1;  // the first step whose halved range is 0 reads in place
  for (unsigned int range = read16(map + 8) >> 1; range > 1; range >>= 1) ++steps;
  if (read16(map + 10) <= steps) return;
  bytes[map + 10] = static_cast<std::uint8_t>(steps >> 8);
  bytes[map + 11] = static_cast<std::uint8_t>(steps);
}

void DrawEveryCharacter(const std::uint8_t* data, std::size_t size) {
  std::vector<std::uint8_t> lookupBytes(data, data + size);
  glyph_lookup::stbtt_fontinfo lookup{};
  if (!glyph_lookup::stbtt_InitFont(&lookup, lookupBytes.data(), 0))
    __builtin_trap();  // the check ran it
  StopSearchAtItsLastNewRead(lookup, lookupBytes);

  ImGuiContext* context = ImGui::CreateContext();
  ImGuiIO& io = ImGui::GetIO();
  io.IniFilename = nullptr;
  io.LogFilename = nullptr;
  io.DisplaySize = ImVec2(800, 600);
  io.DeltaTime = 1.0f / 60.0f;
  io.BackendFlags |= ImGuiBackendFlags_RendererHasTextures;  // as the Direct3D 9 backend
  // The atlas owns a copy of exactly the checked bytes, as ui/look.cpp gives it.
  void* copy = IM_ALLOC(size);
  std::memcpy(copy, data, size);
  ImFontConfig config;
  ImFont* font = io.Fonts->AddFontFromMemoryTTF(copy, static_cast<int>(size), kFontSize, &config,
                                                WindowGlyphRanges(*io.Fonts));
  if (font == nullptr) __builtin_trap();  // a font the check took that the atlas refuses
  ImGui::NewFrame();
  ImFontBaked* baked = ImGui::GetFontBaked();

  // What the atlas draws for characters the font lacks.
  baked->FindGlyph(font->FallbackChar);
  baked->FindGlyph(font->EllipsisChar);
  // Every character, not only the glyph ranges': a renderer that loads glyphs on demand
  // draws whatever the font maps, and the ranges only ever served atlases built up front.
  std::vector<bool> drawn(65536);
  for (unsigned int c = 1; c <= IM_UNICODE_CODEPOINT_MAX; ++c) {
    const int glyph = glyph_lookup::stbtt_FindGlyphIndex(&lookup, static_cast<int>(c));
    if (glyph == 0 || drawn[static_cast<std::size_t>(glyph)]) continue;
    drawn[static_cast<std::size_t>(glyph)] = true;
    baked->FindGlyphNoFallback(static_cast<ImWchar>(c));
  }
  // A line of text as a frame lays it out and draws it.
  ImGui::Begin("text");
  ImGui::TextUnformatted(
      "The game crashed \xd0\x9e \xd0\xbd\xd0\xb5\xd1\x82 \xe2\x80\xa6 \xef\xbf\xbd");
  ImGui::End();
  ImGui::Render();
  ImGui::DestroyContext(context);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (IsUsableFont(data, size, nullptr, 0)) DrawEveryCharacter(data, size);
  return 0;
}
