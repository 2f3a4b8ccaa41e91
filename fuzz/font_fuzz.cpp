// The font check against Dear ImGui's own reader. Whatever bytes IsUsableFont takes, the
// atlas then reads exactly as the window would: the font added at the window's size with
// the window's glyph ranges, on a context whose renderer loads glyphs on demand, and every
// character the window can be asked to draw (typed and pasted ones included, so the whole
// range Dear ImGui stores, ASCII and Cyrillic among it) that the font maps looked up by the
// reader and every glyph so reached drawn. The bytes sit in a buffer of exactly their size, so
// AddressSanitizer stops any read past them: such a read is a fault of the check, not of
// the reader.
//
// The check runs without texts: the window's texts only make it refuse more, so every font
// it takes with them it also takes here, and many more small ones for the fuzzer to grow.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include <imgui.h>
#include <imgui_internal.h>

#include "ui/font_check.h"
#include "ui/look.h"

// The reader's own choice of character map, from a second copy of its code: stbtt_InitFont
// settles on the map that the atlas's lookups read.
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

// Calls draw(c, glyph) for every character from U+0001 to U+FFFF that the reader's lookup
// maps to a glyph other than 0, in ascending order, with the glyph that lookup gives, read
// from the map's own ranges and not by looking every character up. The atlas is then asked
// only for those characters, each glyph once (the drawing depends on the glyph alone):
// asking it for an unmapped character repeats the lookup and only notes it as missing, and
// most fuzzed fonts map a few characters. The check has made every lookup in that range,
// every read of which stays in the map, and every glyph a map gives is below the glyph count.
class MappedCharacters {
 public:
  MappedCharacters(const std::uint8_t* data, std::size_t map) : data_(data), map_(map) {}

  template <typename Draw>
  void Walk(Draw&& draw) const {
    switch (Read16(map_)) {
      case 0: {  // a byte per character below the map's length less its header
        const std::uint32_t bytes = Read16(map_ + 2);
        for (std::uint32_t c = kFirst; c + 6 < bytes && c <= kLast; ++c) {
          Yield(draw, c, data_[map_ + 6 + c]);
        }
        return;
      }
      case 6: {  // one run of characters
        const std::uint32_t first = Read16(map_ + 6), count = Read16(map_ + 8);
        for (std::uint32_t c = std::max(first, kFirst); c < first + count && c <= kLast; ++c) {
          Yield(draw, c, Read16(map_ + 10 + 2 * std::size_t{c - first}));
        }
        return;
      }
      case 4:
        WalkSegmentSearch(draw);
        return;
      case 12:
      case 13:
        WalkGroupSearch(draw, 0, static_cast<std::int32_t>(Read32(map_ + 12)), kFirst, kLast);
        return;
      default:  // the check takes no other format
        __builtin_trap();
    }
  }

 private:
  static constexpr std::uint32_t kFirst = 1, kLast = IM_UNICODE_CODEPOINT_MAX;

  std::uint32_t Read16(std::size_t at) const {
    return static_cast<std::uint32_t>(data_[at] << 8 | data_[at + 1]);
  }
  std::uint32_t Read32(std::size_t at) const { return Read16(at) << 16 | Read16(at + 2); }

  template <typename Draw>
  static void Yield(Draw& draw, std::uint32_t c, std::uint32_t glyph) {
    if (glyph != 0) draw(c, glyph);
  }

  // The reader's binary search of a format 4 map goes by the entrySelector, searchRange and
  // rangeShift the map states, whether or not they fit its segments, so a damaged map can
  // send a character to a segment other than its own, or to none. Each comparison of the
  // search splits the characters at one end code, so the characters that take one path of
  // it are a range: the walk follows the search with ranges, and each range that ends the
  // search yields its part of the segment it reaches. The ranges are disjoint, so at most
  // 65,535 characters are read, and each is a path of at most 17 comparisons to an entry
  // read inside the map, at most two paths to each, so the searching is linear in the map.
  template <typename Draw>
  void WalkSegmentSearch(Draw& draw) const {
    const std::size_t ends = map_ + 14;
    const std::uint32_t shift = Read16(map_ + 12) >> 1;
    const std::uint32_t atShift = Read16(ends + 2 * std::size_t{shift});
    SearchSegments s{ends - 2, Read16(map_ + 8) >> 1, Read16(map_ + 10)};
    // Characters from the end code at rangeShift on start the search past it.
    if (kFirst < atShift) WalkSegmentSteps(draw, s, kFirst, std::min(atShift - 1, kLast));
    s.search += 2 * std::size_t{shift};
    if (atShift <= kLast) WalkSegmentSteps(draw, s, std::max(atShift, kFirst), kLast);
  }

  struct SearchSegments {
    std::size_t search;
    std::uint32_t range, steps;
  };

  template <typename Draw>
  void WalkSegmentSteps(Draw& draw, SearchSegments s, std::uint32_t low, std::uint32_t high) const {
    // Once the range has halved to nothing, every further step reads in place and moves
    // nothing (a map that says 65535 steps would take them all for each character).
    if (s.steps != 0 && (s.range >> 1) != 0) {
      s.range >>= 1;
      --s.steps;
      const std::uint32_t end = Read16(s.search + 2 * std::size_t{s.range});
      // Characters up to the end code stay; those past it move on by the range.
      if (low <= end) WalkSegmentSteps(draw, s, low, std::min(end, high));
      s.search += 2 * std::size_t{s.range};
      if (end < high) WalkSegmentSteps(draw, s, std::max(end + 1, low), high);
      return;
    }
    const std::size_t ends = map_ + 14;
    const std::size_t segments = Read16(map_ + 6) >> 1;
    const std::size_t item = static_cast<std::uint16_t>((s.search + 2 - ends) >> 1);
    const std::uint32_t start = Read16(map_ + 14 + 2 * segments + 2 + 2 * item);
    const std::uint32_t last = Read16(ends + 2 * item);
    const std::uint32_t from = std::max(low, start), to = std::min(high, last);
    if (from > to) return;
    // Read only as the lookup reads: the delta only for a segment without offsets.
    const std::size_t offsets = map_ + 14 + 6 * segments + 2 + 2 * item;
    const std::uint32_t offset = Read16(offsets);
    const std::uint32_t delta = offset == 0 ? Read16(map_ + 14 + 4 * segments + 2 + 2 * item) : 0;
    for (std::uint32_t c = from; c <= to; ++c) {
      Yield(draw, c,
            offset == 0 ? (c + delta) & 0xFFFF
                        : Read16(offsets + offset + 2 * std::size_t{c - start}));
    }
  }

  // The reader's binary search of the groups, followed with ranges as for format 4: each of
  // the groups is reached by one range at most, so the walk is linear in their number.
  template <typename Draw>
  void WalkGroupSearch(Draw& draw, std::int64_t low, std::int64_t high, std::uint32_t first,
                       std::uint32_t last) const {
    if (low >= high || first > last) return;
    const std::int64_t mid = low + ((high - low) >> 1);
    const std::size_t group = map_ + 16 + 12 * static_cast<std::size_t>(mid);
    const std::uint32_t from = Read32(group), to = Read32(group + 4), glyph = Read32(group + 8);
    if (first < from) WalkGroupSearch(draw, low, mid, first, std::min(from - 1, last));
    if (from <= to && from <= last && to >= first) {
      const bool ranged = Read16(map_) == 12;
      for (std::uint32_t c = std::max(from, first); c <= std::min(to, last); ++c) {
        Yield(draw, c, ranged ? glyph + (c - from) : glyph);
      }
    }
    const std::uint32_t past = std::max(from, to + 1);  // to + 1 is 0 only when to is 2^32 - 1
    if (to != 0xFFFFFFFF && past <= last) {
      WalkGroupSearch(draw, mid + 1, high, std::max(past, first), last);
    }
  }

  const std::uint8_t* data_;
  std::size_t map_;
};

void DrawEveryCharacter(const std::uint8_t* data, std::size_t size) {
  glyph_lookup::stbtt_fontinfo lookup{};
  if (!glyph_lookup::stbtt_InitFont(&lookup, data, 0)) __builtin_trap();  // the check ran it
  const MappedCharacters mapped(data, static_cast<std::size_t>(lookup.index_map));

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
  mapped.Walk([&](std::uint32_t c, std::uint32_t glyph) {
    if (drawn[glyph]) return;
    drawn[glyph] = true;
    baked->FindGlyphNoFallback(static_cast<ImWchar>(c));
  });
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
