// A small TrueType font built byte by byte, and the damages that the font check must
// refuse, each made exactly. Used by the unit tests of the check and by the fuzz build,
// which starts the font target from these fonts. Plain C++ without Win32 or GoogleTest.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <utility>
#include <vector>

namespace test_font {

using Bytes = std::vector<unsigned char>;

// Glyphs: 0 .notdef (no outline), 1 'A' (a square), 2 'B' (two triangles), 3 'C' (made of
// 'A'), 4 ' ' (no outline). One Unicode character map of format 4.

inline void Put16(Bytes& b, std::size_t at, std::uint16_t v) {
  b[at] = static_cast<unsigned char>(v >> 8);
  b[at + 1] = static_cast<unsigned char>(v);
}

inline void Put32(Bytes& b, std::size_t at, std::uint32_t v) {
  Put16(b, at, static_cast<std::uint16_t>(v >> 16));
  Put16(b, at + 2, static_cast<std::uint16_t>(v));
}

inline void Add16(Bytes& b, std::uint16_t v) {
  b.resize(b.size() + 2);
  Put16(b, b.size() - 2, v);
}

inline void Add32(Bytes& b, std::uint32_t v) {
  b.resize(b.size() + 4);
  Put32(b, b.size() - 4, v);
}

struct TestFontTables {
  std::vector<Bytes> glyphs;
  Bytes cmap, head, hhea, hmtx, maxp;
};

inline Bytes GlyphHeader(std::int16_t contours, std::int16_t x0, std::int16_t y0, std::int16_t x1,
                         std::int16_t y1) {
  Bytes g;
  for (std::int16_t v : {contours, x0, y0, x1, y1}) Add16(g, static_cast<std::uint16_t>(v));
  return g;
}

// Points given as on-curve flags and absolute coordinates, stored with two-byte deltas.
inline Bytes SimpleGlyph(const std::vector<std::uint16_t>& ends,
                         const std::vector<std::vector<int>>& points) {
  Bytes g = GlyphHeader(static_cast<std::int16_t>(ends.size()), 0, 0, 600, 700);
  for (std::uint16_t e : ends) Add16(g, e);
  Add16(g, 0);  // no instructions
  for (const auto& p : points) g.push_back(p[0] ? 1 : 0);
  for (int axis = 1; axis <= 2; ++axis) {
    int last = 0;
    for (const auto& p : points) {
      Add16(g, static_cast<std::uint16_t>(p[axis] - last));
      last = p[axis];
    }
  }
  return g;
}

// One component of a composite glyph: the glyph, its offset, and none, one, two or four
// scales in units of 1/16384 (one for both axes, one for each, or a 2 by 2 matrix).
struct Part {
  std::uint16_t glyph;
  std::int16_t dx = 0, dy = 0;
  std::vector<std::int16_t> scales = {};
};

inline Bytes CompositeGlyph(const std::vector<Part>& parts) {
  Bytes g = GlyphHeader(-1, 0, 0, 600, 700);
  for (std::size_t k = 0; k < parts.size(); ++k) {
    const Part& part = parts[k];
    std::uint16_t flags = 0x0003;  // two-byte x and y offsets
    if (k + 1 < parts.size()) flags |= 0x0020;
    const std::size_t scales = part.scales.size();
    flags |= scales == 1 ? 0x0008 : scales == 2 ? 0x0040 : scales == 4 ? 0x0080 : 0;
    Add16(g, flags);
    Add16(g, part.glyph);
    Add16(g, static_cast<std::uint16_t>(part.dx));
    Add16(g, static_cast<std::uint16_t>(part.dy));
    for (std::int16_t scale : part.scales) Add16(g, static_cast<std::uint16_t>(scale));
  }
  return g;
}

inline Bytes CompositeGlyph(std::uint16_t component) { return CompositeGlyph({{component}}); }

inline TestFontTables DefaultTables() {
  TestFontTables t;
  t.glyphs = {
      Bytes{},
      SimpleGlyph({3}, {{1, 100, 0}, {1, 500, 0}, {1, 500, 700}, {1, 100, 700}}),
      SimpleGlyph(
          {2, 5},
          {{1, 100, 0}, {1, 500, 0}, {1, 300, 300}, {1, 100, 400}, {1, 500, 400}, {1, 300, 700}}),
      CompositeGlyph(1),
      Bytes{},
  };
  // cmap: ' ' -> 4, 'A'..'C' -> 1..3, and the closing segment.
  struct Segment {
    std::uint16_t first, last;
    std::int16_t delta;
  };
  const Segment segments[] = {{0x20, 0x20, 4 - 0x20}, {0x41, 0x43, 1 - 0x41}, {0xFFFF, 0xFFFF, 1}};
  const std::uint16_t count = 3;
  Add16(t.cmap, 0);
  Add16(t.cmap, 1);
  Add16(t.cmap, 3);   // Microsoft
  Add16(t.cmap, 1);   // Unicode BMP
  Add32(t.cmap, 12);  // subtable offset
  Add16(t.cmap, 4);
  Add16(t.cmap, static_cast<std::uint16_t>(16 + 8 * count));
  Add16(t.cmap, 0);
  Add16(t.cmap, 2 * count);
  Add16(t.cmap, 4);  // searchRange: 2 * 2^floor(log2(count))
  Add16(t.cmap, 1);  // entrySelector
  Add16(t.cmap, 2);  // rangeShift
  for (const Segment& s : segments) Add16(t.cmap, s.last);
  Add16(t.cmap, 0);
  for (const Segment& s : segments) Add16(t.cmap, s.first);
  for (const Segment& s : segments) Add16(t.cmap, static_cast<std::uint16_t>(s.delta));
  for (std::uint16_t k = 0; k < count; ++k) Add16(t.cmap, 0);

  t.head.assign(54, 0);
  Put32(t.head, 0, 0x00010000);
  Put32(t.head, 12, 0x5F0F3CF5);
  Put16(t.head, 18, 1000);  // units per em
  Put16(t.head, 40, 600);
  Put16(t.head, 42, 700);
  t.hhea.assign(36, 0);
  Put32(t.hhea, 0, 0x00010000);
  Put16(t.hhea, 4, 800);
  Put16(t.hhea, 6, static_cast<std::uint16_t>(-200));
  Put16(t.hhea, 34, 5);
  for (int g = 0; g < 5; ++g) {
    Add16(t.hmtx, 600);
    Add16(t.hmtx, 0);
  }
  Add32(t.maxp, 0x00005000);
  Add16(t.maxp, 5);
  return t;
}

inline Bytes BuildFont(const TestFontTables& t) {
  Bytes glyf, loca;
  for (const Bytes& g : t.glyphs) {
    Add16(loca, static_cast<std::uint16_t>(glyf.size() / 2));
    glyf.insert(glyf.end(), g.begin(), g.end());
    if (glyf.size() % 2) glyf.push_back(0);
  }
  Add16(loca, static_cast<std::uint16_t>(glyf.size() / 2));
  struct Table {
    const char* tag;
    const Bytes* data;
  };
  // Padding, as a real font's name and post tables would take: no font is this small.
  const Bytes padding(1024, 0);
  const Table tables[] = {{"cmap", &t.cmap}, {"glyf", &glyf},   {"head", &t.head},
                          {"hhea", &t.hhea}, {"hmtx", &t.hmtx}, {"loca", &loca},
                          {"maxp", &t.maxp}, {"post", &padding}};
  const std::size_t count = sizeof tables / sizeof tables[0];
  Bytes font;
  Add32(font, 0x00010000);
  Add16(font, static_cast<std::uint16_t>(count));
  Add16(font, 128);
  Add16(font, 3);
  Add16(font, 0);
  std::size_t offset = 12 + 16 * count;
  for (const Table& table : tables) {
    font.insert(font.end(), table.tag, table.tag + 4);
    Add32(font, 0);
    Add32(font, static_cast<std::uint32_t>(offset));
    Add32(font, static_cast<std::uint32_t>(table.data->size()));
    offset += (table.data->size() + 3) / 4 * 4;
  }
  for (const Table& table : tables) {
    font.insert(font.end(), table.data->begin(), table.data->end());
    font.resize((font.size() + 3) / 4 * 4, 0);
  }
  return font;
}

inline std::size_t TableEntry(const Bytes& font, const char* tag) {
  const std::size_t count = static_cast<std::size_t>(font[4] << 8 | font[5]);
  for (std::size_t k = 0; k < count; ++k) {
    if (std::memcmp(&font[12 + 16 * k], tag, 4) == 0) return 12 + 16 * k;
  }
  return 0;  // a directory entry is never at 0
}

inline std::size_t TableOffset(const Bytes& font, const char* tag) {
  const std::size_t entry = TableEntry(font, tag);
  return static_cast<std::size_t>(font[entry + 8]) << 24 | font[entry + 9] << 16 |
         font[entry + 10] << 8 | font[entry + 11];
}

// The characters of the small font, as texts for the check.
inline const char* const kTestFontTexts[] = {"AB C", "CAB"};

struct FontDamage {
  const char* what;
  std::function<void(TestFontTables&)> tables;  // damage before the font is assembled
  std::function<void(Bytes&)> bytes;            // or after
};

inline Bytes DamagedFont(const FontDamage& damage) {
  TestFontTables tables = DefaultTables();
  if (damage.tables) damage.tables(tables);
  Bytes font = BuildFont(tables);
  if (damage.bytes) damage.bytes(font);
  return font;
}

// Each would lead the reader astray; the check refuses every one.
inline std::vector<FontDamage> FontDamages() {
  const auto damageTables = [](std::function<void(TestFontTables&)> f) { return f; };
  return {
      // The table directory.
      {"a collection, not a font", nullptr, [](Bytes& f) { std::memcpy(f.data(), "ttcf", 4); }},
      {"CFF outlines", nullptr, [](Bytes& f) { std::memcpy(f.data(), "OTTO", 4); }},
      {"no tables", nullptr, [](Bytes& f) { Put16(f, 4, 0); }},
      {"more tables than the file holds", nullptr, [](Bytes& f) { Put16(f, 4, 0xFFFF); }},
      {"a table past the end", nullptr,
       [](Bytes& f) { Put32(f, TableEntry(f, "glyf") + 8, 0x7FFF0000); }},
      {"a table longer than the file", nullptr,
       [](Bytes& f) { Put32(f, TableEntry(f, "post") + 12, 0x10000); }},
      {"a table at offset 0", nullptr, [](Bytes& f) { Put32(f, TableEntry(f, "loca") + 8, 0); }},
      {"no glyph index", nullptr,
       [](Bytes& f) { std::memcpy(&f[TableEntry(f, "loca")], "xxxx", 4); }},
      {"no maximum profile", nullptr,
       [](Bytes& f) { std::memcpy(&f[TableEntry(f, "maxp")], "xxxx", 4); }},
      // Metrics.
      {"glyph index format 2", damageTables([](TestFontTables& t) { Put16(t.head, 50, 2); }),
       nullptr},
      {"a head cut short", damageTables([](TestFontTables& t) { t.head.resize(50); }), nullptr},
      {"no line height", damageTables([](TestFontTables& t) { Put16(t.hhea, 6, 800); }), nullptr},
      {"no horizontal metrics", damageTables([](TestFontTables& t) { Put16(t.hhea, 34, 0); }),
       nullptr},
      {"metrics for fewer glyphs than there are",
       damageTables([](TestFontTables& t) { t.hmtx.resize(12); }), nullptr},
      {"more glyphs than the index holds",
       damageTables([](TestFontTables& t) { Put16(t.maxp, 4, 50); }), nullptr},
      // The character map.
      {"the map's subtable past the map",
       damageTables([](TestFontTables& t) { Put32(t.cmap, 8, 4000); }), nullptr},
      {"a map format the reader does not know",
       damageTables([](TestFontTables& t) { Put16(t.cmap, 12, 2); }), nullptr},
      {"segment count past the map",
       damageTables([](TestFontTables& t) { Put16(t.cmap, 18, 0x2000); }), nullptr},
      {"binary search steps past the map",
       damageTables([](TestFontTables& t) { Put16(t.cmap, 24, 0x4000); }), nullptr},
      {"a range offset past the map",
       damageTables([](TestFontTables& t) { Put16(t.cmap, t.cmap.size() - 4, 0x7000); }), nullptr},
      {"a character mapped to a glyph the font lacks",
       damageTables([](TestFontTables& t) { Put16(t.cmap, t.cmap.size() - 10, 100); }), nullptr},
      // The glyph index and the glyphs.
      {"glyph offsets going backwards", nullptr,
       [](Bytes& f) { Put16(f, TableOffset(f, "loca") + 2, 20); }},
      {"a glyph ending past its table", nullptr,
       [](Bytes& f) { Put16(f, TableOffset(f, "loca") + 10, 0x7FFF); }},
      {"a glyph shorter than its header",
       damageTables([](TestFontTables& t) { t.glyphs[1].resize(6); }), nullptr},
      {"more points than bytes",
       damageTables([](TestFontTables& t) { Put16(t.glyphs[1], 10, 3000); }), nullptr},
      {"instructions past the glyph",
       damageTables([](TestFontTables& t) { Put16(t.glyphs[1], 12, 5000); }), nullptr},
      {"contours out of order", damageTables([](TestFontTables& t) { Put16(t.glyphs[2], 10, 5); }),
       nullptr},
      {"the last contour a lone point off the curve", damageTables([](TestFontTables& t) {
         t.glyphs[2] = SimpleGlyph({4, 5}, {{1, 100, 0},
                                            {1, 500, 0},
                                            {1, 300, 300},
                                            {1, 100, 400},
                                            {1, 400, 500},
                                            {0, 300, 700}});
       }),
       nullptr},
      {"an upside-down box", damageTables([](TestFontTables& t) { Put16(t.glyphs[1], 2, 700); }),
       nullptr},
      {"a box thirty lines wide",
       damageTables([](TestFontTables& t) { Put16(t.glyphs[1], 6, 32000); }), nullptr},
      {"a component record past the glyph",
       damageTables([](TestFontTables& t) { Put16(t.glyphs[3], 10, 0x0023); }), nullptr},
      {"a glyph made of itself", damageTables([](TestFontTables& t) { Put16(t.glyphs[3], 12, 3); }),
       nullptr},
      {"two glyphs made of each other",
       damageTables([](TestFontTables& t) { t.glyphs[1] = CompositeGlyph(3); }), nullptr},
  };
}

// A glyph added after the five, with its metrics; its index.
inline std::uint16_t AddGlyph(TestFontTables& tables, Bytes glyph) {
  tables.glyphs.push_back(std::move(glyph));
  const std::uint16_t count = static_cast<std::uint16_t>(tables.glyphs.size());
  Put16(tables.maxp, 4, count);
  Put16(tables.hhea, 34, count);
  Add16(tables.hmtx, 600);
  Add16(tables.hmtx, 0);
  return static_cast<std::uint16_t>(count - 1);
}

// A chain of glyphs each made of the next, started by 'C'.
inline Bytes FontWithComponentChain(int links) {
  TestFontTables tables = DefaultTables();
  const int first = static_cast<int>(tables.glyphs.size());
  for (int k = 0; k < links; ++k) {
    AddGlyph(tables, CompositeGlyph(static_cast<std::uint16_t>(k + 1 < links ? first + k + 1 : 1)));
  }
  Put16(tables.glyphs[3], 12, static_cast<std::uint16_t>(first));
  return BuildFont(tables);
}

// 'C' made of 'A' and of a glyph made of that many copies of a glyph made of that many
// copies of ' ', which has no outline: nothing to draw, but the reader builds the outline
// of every copy of a copy anew.
inline Bytes FontWithCopiesOfCopies(int copies) {
  TestFontTables tables = DefaultTables();
  const std::uint16_t inner = AddGlyph(tables, CompositeGlyph(std::vector<Part>(copies, Part{4})));
  const std::uint16_t outer =
      AddGlyph(tables, CompositeGlyph(std::vector<Part>(copies, Part{inner})));
  tables.glyphs[3] = CompositeGlyph({{1}, {outer}});
  return BuildFont(tables);
}

// 'C' as a composite glyph whose components the reader moves and scales; taken when every
// point lands inside a short, as the reader computes it. 'A' has its points from (100, 0)
// to (500, 700), and the control points of its lines are (0, 0).
struct ComponentPlacement {
  const char* what;
  std::vector<Part> parts;  // of 'C'
  bool taken;
  // Glyph 5, when there is one: what 'C' may be made of besides 'A'.
  std::vector<Part> inner = {};
};

inline std::vector<ComponentPlacement> ComponentPlacements() {
  return {
      {"'A' moved up to the largest short", {{1, 32267, 32067}}, true},
      {"'A' moved one unit further right", {{1, 32268, 0}}, false},
      {"'A' moved one unit further up", {{1, 0, 32068}}, false},
      {"'A' mirrored and moved down to the least short", {{1, -32268, 0, {-16384, 16384}}}, true},
      {"'A' mirrored and moved one unit further left", {{1, -32269, 0, {-16384, 16384}}}, false},
      // The reader multiplies by the scale twice: 1.5 (1.5 * 500 + 21000) = 32625, and
      // 33375 for an offset of 21500, where a single scale would land at 22250.
      {"'A' at one and a half its size, moved 21000", {{1, 21000, 0, {24576}}}, true},
      {"'A' at one and a half its size, moved 21500", {{1, 21500, 0, {24576}}}, false},
      // The largest scale, 32767/16384: 32766.94 and 32768.94 at the far corner.
      {"'A' at the largest scale, moved 15384", {{1, 15384, 0, {32767}}}, true},
      {"'A' at the largest scale, moved 15385", {{1, 15385, 0, {32767}}}, false},
      // Mirrored at twice its size the points land at 2 (16390 - 2 x) <= 32380; the
      // control points (0, 0) land at 32780.
      {"'A' mirrored at twice its size, its control points past",
       {{1, 16390, 0, {-32768, 16384}}},
       false},
      {"'A' mirrored at twice its size, its control points inside",
       {{1, 16383, 0, {-32768, 16384}}},
       true},
      // Turned a quarter, each point's x is the offset less its y: down to the offset - 700.
      {"'A' turned a quarter and moved to the least short",
       {{1, -32068, 0, {0, 16384, -16384, 0}}},
       true},
      {"'A' turned a quarter and moved one unit further",
       {{1, -32069, 0, {0, 16384, -16384, 0}}},
       false},
      {"'A' moved 20000 inside a glyph moved 12267", {{5, 12267, 0}}, true, {{1, 20000, 0}}},
      {"'A' moved 20000 inside a glyph moved 12268", {{5, 12268, 0}}, false, {{1, 20000, 0}}},
      // The reader moves no glyph without points, however far the record says.
      {"'A' beside ' ' moved and scaled past", {{1}, {4, 32767, 32767, {32767}}}, true},
  };
}

inline Bytes FontWithPlacement(const ComponentPlacement& placement) {
  TestFontTables tables = DefaultTables();
  if (!placement.inner.empty()) AddGlyph(tables, CompositeGlyph(placement.inner));
  tables.glyphs[3] = CompositeGlyph(placement.parts);
  return BuildFont(tables);
}

}  // namespace test_font
