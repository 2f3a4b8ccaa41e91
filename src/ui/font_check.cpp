// The check that a font file is safe for Dear ImGui's reader. Kept apart from the file
// reading and the system's font folder so that it needs nothing of Win32: the fuzz build
// runs it on Linux under sanitizers.
#include "ui/font_check.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include <imgui.h>
#include <imgui_internal.h>

// The very reader the atlas uses, compiled once more here, so that the font-info check below
// is the library's own and not an imitation of it. Like Dear ImGui, it is kept in a namespace
// of its own, away from the declarations of the atlas's copy.
#include <math.h>
#include <stdlib.h>
#include <string.h>
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-function"
#pragma GCC diagnostic ignored "-Wunused-parameter"
#pragma GCC diagnostic ignored "-Wtype-limits"
#pragma GCC diagnostic ignored "-Wsign-compare"
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#pragma GCC diagnostic ignored "-Wimplicit-fallthrough"
namespace font_reader {
#define STBTT_assert(x) IM_ASSERT(x)
#define STBTT_STATIC
#define STB_TRUETYPE_IMPLEMENTATION
#include <imstb_truetype.h>
}  // namespace font_reader
#pragma GCC diagnostic pop
using namespace font_reader;

namespace {

// The reader walks nested component glyphs by recursion and allocates each glyph's whole
// outline at once. Real fonts nest components two or three deep and stay far below these
// outline sizes; beyond them a damaged file could exhaust the stack or the memory.
constexpr int kMaxComponentDepth = 16;
constexpr std::uint64_t kMaxOutlineVertices = 1u << 16;
// The reader builds a composite glyph's outline anew each time, its components' too: a few
// glyphs each made of many copies of the next would make it read the same glyphs without
// end, even when they have no points at all. No real glyph takes more than a few reads:
// the most among the 83 fonts on the test machine (DejaVu, STIX, Computer Modern, Vera) is 11.
constexpr std::uint64_t kMaxOutlineReads = 1u << 12;
// A glyph's box sets the size of the bitmap that the atlas allocates for it. No real glyph
// is wider or taller than a few lines of text.
constexpr std::int32_t kMaxGlyphLines = 16;

// Offsets below are 64-bit, so that no sum of values from the file can wrap; any read that
// would leave its region makes the whole file unusable.
struct Region {
  std::uint64_t begin;
  std::uint64_t end;
};

struct FontTables {
  const unsigned char* data;
  Region file;
  Region cmap, loca, head, glyf, hhea, hmtx, maxp;
  std::uint32_t glyphCount;
  std::uint16_t locaFormat;
  std::int32_t lineHeight;  // ascent - descent, in font units
};

bool Read8(const FontTables& font, const Region& region, std::uint64_t at, std::uint8_t& value) {
  if (at < region.begin || at >= region.end) return false;
  value = font.data[at];
  return true;
}

bool Read16(const FontTables& font, const Region& region, std::uint64_t at, std::uint16_t& value) {
  if (at < region.begin || at >= region.end || region.end - at < 2) return false;
  value = static_cast<std::uint16_t>(font.data[at] << 8 | font.data[at + 1]);
  return true;
}

bool Read32(const FontTables& font, const Region& region, std::uint64_t at, std::uint32_t& value) {
  if (at < region.begin || at >= region.end || region.end - at < 4) return false;
  value = static_cast<std::uint32_t>(font.data[at]) << 24 |
          static_cast<std::uint32_t>(font.data[at + 1]) << 16 |
          static_cast<std::uint32_t>(font.data[at + 2]) << 8 | font.data[at + 3];
  return true;
}

constexpr std::uint32_t Tag(const char (&name)[5]) {
  return static_cast<std::uint32_t>(static_cast<unsigned char>(name[0])) << 24 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(name[1])) << 16 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(name[2])) << 8 |
         static_cast<unsigned char>(name[3]);
}

// Single fonts with TrueType outlines only: the reader's code for collections and for CFF
// outlines takes offsets from the file at many more places, and the game ships a .ttf.
bool ReadTableDirectory(FontTables& font) {
  std::uint32_t version = 0;
  std::uint16_t tableCount = 0;
  if (!Read32(font, font.file, 0, version) || !Read16(font, font.file, 4, tableCount)) return false;
  if (version != 0x00010000 && version != Tag("true")) return false;
  if (tableCount == 0 || 12 + 16 * std::uint64_t{tableCount} > font.file.end) return false;

  struct Wanted {
    std::uint32_t tag;
    Region* region;
  };
  const Wanted wanted[] = {
      {Tag("cmap"), &font.cmap}, {Tag("loca"), &font.loca}, {Tag("head"), &font.head},
      {Tag("glyf"), &font.glyf}, {Tag("hhea"), &font.hhea}, {Tag("hmtx"), &font.hmtx},
      {Tag("maxp"), &font.maxp},
  };
  for (const Wanted& w : wanted) *w.region = Region{0, 0};
  for (std::uint16_t i = 0; i < tableCount; ++i) {
    const std::uint64_t entry = 12 + 16 * std::uint64_t{i};
    std::uint32_t tag = 0, offset = 0, length = 0;
    Read32(font, font.file, entry, tag);
    Read32(font, font.file, entry + 8, offset);
    Read32(font, font.file, entry + 12, length);
    // A table that runs past the end is the mark of a file cut short, whichever table it is.
    if (offset == 0 || std::uint64_t{offset} + length > font.file.end) return false;
    // The reader takes the first table of each tag.
    for (const Wanted& w : wanted) {
      if (w.tag == tag && w.region->end == 0)
        *w.region = Region{offset, std::uint64_t{offset} + length};
    }
  }
  for (const Wanted& w : wanted) {
    if (w.region->end == 0) return false;
  }
  return true;
}

bool ReadMetrics(FontTables& font) {
  std::uint16_t glyphCount = 0, ascent = 0, descent = 0, longMetrics = 0;
  if (!Read16(font, font.head, font.head.begin + 50, font.locaFormat) ||
      !Read16(font, font.maxp, font.maxp.begin + 4, glyphCount) ||
      !Read16(font, font.hhea, font.hhea.begin + 4, ascent) ||
      !Read16(font, font.hhea, font.hhea.begin + 6, descent) ||
      !Read16(font, font.hhea, font.hhea.begin + 34, longMetrics)) {
    return false;
  }
  font.glyphCount = glyphCount;
  font.lineHeight = std::int32_t{static_cast<std::int16_t>(ascent)} -
                    std::int32_t{static_cast<std::int16_t>(descent)};
  // The pixel scale is the font size divided by the line height.
  if (font.locaFormat > 1 || glyphCount == 0 || font.lineHeight <= 0 || longMetrics == 0) {
    return false;
  }
  // Every glyph's advance and side bearing, as the reader finds them.
  const std::uint64_t metricsBytes =
      longMetrics >= glyphCount
          ? 4 * std::uint64_t{glyphCount}
          : 4 * std::uint64_t{longMetrics} + 2 * (std::uint64_t{glyphCount} - longMetrics);
  const std::uint64_t locaBytes = (glyphCount + std::uint64_t{1}) * (font.locaFormat == 0 ? 2 : 4);
  return font.hmtx.end - font.hmtx.begin >= metricsBytes &&
         font.loca.end - font.loca.begin >= locaBytes;
}

// The bytes of one glyph in the glyf table; empty for a glyph without an outline.
bool GlyphRegion(const FontTables& font, std::uint32_t glyph, Region& region) {
  std::uint64_t from = 0, to = 0;
  if (font.locaFormat == 0) {
    std::uint16_t a = 0, b = 0;
    if (!Read16(font, font.loca, font.loca.begin + 2 * std::uint64_t{glyph}, a) ||
        !Read16(font, font.loca, font.loca.begin + 2 * std::uint64_t{glyph} + 2, b)) {
      return false;
    }
    from = 2 * std::uint64_t{a};
    to = 2 * std::uint64_t{b};
  } else {
    std::uint32_t a = 0, b = 0;
    if (!Read32(font, font.loca, font.loca.begin + 4 * std::uint64_t{glyph}, a) ||
        !Read32(font, font.loca, font.loca.begin + 4 * std::uint64_t{glyph} + 4, b)) {
      return false;
    }
    from = a;
    to = b;
  }
  if (from > to || to > font.glyf.end - font.glyf.begin) return false;
  region = Region{font.glyf.begin + from, font.glyf.begin + to};
  // The header: contour count and box.
  return from == to || to - from >= 10;
}

// Where a glyph's outline lies, in font units: every coordinate of its vertices, control
// points included.
struct Box {
  std::int32_t x0, y0, x1, y1;
};

// A glyph of contours, read the way the reader reads it: flags with their repeat counts,
// then the x and then the y coordinates, each as short as its flags say.
bool CheckSimpleGlyph(const FontTables& font, const Region& glyph, std::uint16_t contours,
                      std::uint64_t& vertices, Box& box) {
  const std::uint64_t endPoints = glyph.begin + 10;
  std::vector<std::uint16_t> ends(contours);
  for (std::uint16_t k = 0; k < contours; ++k) {
    if (!Read16(font, glyph, endPoints + 2 * std::uint64_t{k}, ends[k])) return false;
    // Contours follow one another; the reader relies on it when it starts each one.
    if (k > 0 && ends[k] <= ends[k - 1]) return false;
  }
  std::uint16_t instructions = 0;
  if (!Read16(font, glyph, endPoints + 2 * std::uint64_t{contours}, instructions)) return false;
  std::uint64_t at = endPoints + 2 * std::uint64_t{contours} + 2 + instructions;
  const std::uint32_t points = std::uint32_t{ends[contours - 1]} + 1;

  std::vector<std::uint8_t> flags(points);
  std::uint8_t flag = 0, repeat = 0;
  for (std::uint32_t i = 0; i < points; ++i) {
    if (repeat == 0) {
      if (!Read8(font, glyph, at++, flag)) return false;
      if ((flag & 8) && !Read8(font, glyph, at++, repeat)) return false;
    } else {
      --repeat;
    }
    flags[i] = flag;
  }
  // The coordinates as the reader adds up their steps, keeping each sum as a short. Every
  // vertex it makes lies on a point or between two, and the control point of a line is
  // (0, 0): so the box of the points and the origin holds every coordinate of the outline,
  // whatever box the glyph's header claims.
  box = Box{0, 0, 0, 0};
  for (int axis = 0; axis < 2; ++axis) {
    const std::uint8_t shortBit = axis == 0 ? 2 : 4;
    const std::uint8_t sameBit = static_cast<std::uint8_t>(shortBit << 3);
    std::int32_t& low = axis == 0 ? box.x0 : box.y0;
    std::int32_t& high = axis == 0 ? box.x1 : box.y1;
    std::int64_t sum = 0;
    for (std::uint32_t i = 0; i < points; ++i) {
      if (flags[i] & shortBit) {
        std::uint8_t step = 0;
        if (!Read8(font, glyph, at++, step)) return false;
        sum += (flags[i] & sameBit) ? step : -std::int64_t{step};
      } else if (!(flags[i] & sameBit)) {
        std::uint16_t step = 0;
        if (!Read16(font, glyph, at, step)) return false;
        at += 2;
        sum += static_cast<std::int16_t>(step);
      }
      std::int32_t value = static_cast<std::int32_t>(sum & 0xFFFF);
      if (value >= 0x8000) value -= 0x10000;
      low = std::min(low, value);
      high = std::max(high, value);
    }
  }

  // A contour that begins off the curve makes the reader look at the point after it; for
  // the glyph's last point that would lie past the outline it allocated.
  std::uint32_t nextStart = 0, contour = 0;
  for (std::uint32_t i = 0; i < points; ++i) {
    if (i != nextStart) continue;
    if (!(flags[i] & 1)) {
      if (i + 1 >= points) return false;
      if (flags[i + 1] & 1) ++i;
    }
    if (contour >= contours) return false;
    nextStart = std::uint32_t{ends[contour++]} + 1;
  }
  vertices = points + 2 * std::uint64_t{contours};
  return true;
}

// One component of a composite glyph with the reader's transform of it: the matrix in
// units of 1/16384 (the reader's mtx[0] to mtx[3]) and the offset in font units.
struct Component {
  std::uint16_t glyph;
  std::int32_t matrix[4];
  std::int32_t offset[2];
};

// A glyph made of other glyphs: the component records, each as long as its flags say and
// read at the places the reader reads them. Without flag 2 a record holds two point numbers
// to match instead of an offset; the reader does not handle those, skips nothing and reads
// any scale from where they stand, and so does the check.
bool ReadComponents(const FontTables& font, const Region& glyph,
                    std::vector<Component>& components) {
  std::uint64_t at = glyph.begin + 10;
  for (bool more = true; more;) {
    std::uint16_t flags = 0;
    Component part{0, {16384, 0, 0, 16384}, {0, 0}};
    if (!Read16(font, glyph, at, flags) || !Read16(font, glyph, at + 2, part.glyph)) return false;
    at += 4;
    if (flags & 2) {
      for (std::int32_t& offset : part.offset) {
        if (flags & 1) {
          std::uint16_t value = 0;
          if (!Read16(font, glyph, at, value)) return false;
          offset = static_cast<std::int16_t>(value);
          at += 2;
        } else {
          std::uint8_t value = 0;
          if (!Read8(font, glyph, at, value)) return false;
          offset = static_cast<std::int8_t>(value);
          at += 1;
        }
      }
    }
    // One scale for both axes, one for each, or a whole matrix.
    const auto readScale = [&](std::int32_t& entry) {
      std::uint16_t value = 0;
      if (!Read16(font, glyph, at, value)) return false;
      entry = static_cast<std::int16_t>(value);
      at += 2;
      return true;
    };
    if (flags & 8) {
      if (!readScale(part.matrix[0])) return false;
      part.matrix[3] = part.matrix[0];
    } else if (flags & 64) {
      if (!readScale(part.matrix[0]) || !readScale(part.matrix[3])) return false;
    } else if (flags & 128) {
      for (std::int32_t& entry : part.matrix) {
        if (!readScale(entry)) return false;
      }
    }
    components.push_back(part);
    more = (flags & 32) != 0;
  }
  return true;
}

// Where a component's points land: the reader maps each point (x, y) of the component's
// outline to (m (a x + c y + e), n (b x + d y + f)) in floats, with (a c; b d) the matrix,
// (e, f) the offset, and m and n the lengths of the matrix's columns, and converts each
// coordinate to a short, dropping the fraction. A float outside the range of short is
// undefined behaviour there. The extremes over the component's box are at its corners;
// the reader's float roundings move a coordinate by at most 0.18 from its exact value (six
// roundings of 2^-24, at most 2.9 * 5 * 32768 for the largest scale and offset), so each
// extreme is taken a quarter of a unit further out before the fraction is dropped. The
// landed box is then exact wherever the arithmetic is (whole numbers, scales of 1), and
// else at most a unit larger.
constexpr double kFloatSlack = 0.25;

bool PlaceComponent(const Component& part, const Box& box, Box& placed) {
  const double a = part.matrix[0] / 16384.0, b = part.matrix[1] / 16384.0;
  const double c = part.matrix[2] / 16384.0, d = part.matrix[3] / 16384.0;
  const double scale[2] = {std::sqrt(a * a + b * b), std::sqrt(c * c + d * d)};
  const double fromX[2] = {a, b}, fromY[2] = {c, d};
  std::int32_t* const low[2] = {&placed.x0, &placed.y0};
  std::int32_t* const high[2] = {&placed.x1, &placed.y1};
  for (int axis = 0; axis < 2; ++axis) {
    const double p = fromX[axis], q = fromY[axis];
    const double lowest = scale[axis] * (std::min(p * box.x0, p * box.x1) +
                                         std::min(q * box.y0, q * box.y1) + part.offset[axis]);
    const double highest = scale[axis] * (std::max(p * box.x0, p * box.x1) +
                                          std::max(q * box.y0, q * box.y1) + part.offset[axis]);
    const double least = std::trunc(lowest - kFloatSlack);
    const double most = std::trunc(highest + kFloatSlack);
    if (least < -32768.0 || most > 32767.0) return false;
    *low[axis] = static_cast<std::int32_t>(least);
    *high[axis] = static_cast<std::int32_t>(most);
  }
  return true;
}

struct GlyphOutlines {
  std::vector<std::uint64_t> vertices;        // simple glyphs: their own outline size
  std::vector<std::uint64_t> reads;           // the glyph reads that building the outline takes
  std::vector<Box> boxes;                     // simple glyphs: where their own outline lies
  std::vector<std::uint32_t> firstComponent;  // composite glyphs: their components
  std::vector<Component> components;
  std::vector<std::uint8_t> state;  // 0 not yet expanded, 1 being expanded, 2 done
};

// The outline of a glyph with all its components in, as the reader builds it: its size,
// the glyph reads it takes, and where it lies. Each glyph is expanded once, so the check's
// own work stays linear in the file whatever the reader's would be.
bool ExpandOutline(GlyphOutlines& outlines, std::uint32_t glyphCount, std::uint32_t glyph,
                   int depth) {
  if (glyph >= glyphCount) return true;  // the reader skips such a component
  if (outlines.state[glyph] == 2) return true;
  // Met again on its own way down: it would contain itself, without end.
  if (outlines.state[glyph] == 1 || depth > kMaxComponentDepth) return false;
  outlines.state[glyph] = 1;
  std::uint64_t total = outlines.vertices[glyph], reads = 1;
  bool placedAny = false;
  Box box = outlines.boxes[glyph];
  for (std::uint32_t k = outlines.firstComponent[glyph]; k < outlines.firstComponent[glyph + 1];
       ++k) {
    const Component& part = outlines.components[k];
    ++reads;
    if (part.glyph >= glyphCount) continue;
    if (!ExpandOutline(outlines, glyphCount, part.glyph, depth + 1)) return false;
    reads += outlines.reads[part.glyph] - 1;
    if (reads > kMaxOutlineReads) return false;
    // A component without a single vertex is not transformed.
    if (outlines.vertices[part.glyph] == 0) continue;
    total += outlines.vertices[part.glyph];
    if (total > kMaxOutlineVertices) return false;
    Box placed{};
    if (!PlaceComponent(part, outlines.boxes[part.glyph], placed)) return false;
    box = placedAny ? Box{std::min(box.x0, placed.x0), std::min(box.y0, placed.y0),
                          std::max(box.x1, placed.x1), std::max(box.y1, placed.y1)}
                    : placed;
    placedAny = true;
  }
  if (reads > kMaxOutlineReads) return false;
  outlines.vertices[glyph] = total;
  outlines.reads[glyph] = reads;
  outlines.boxes[glyph] = box;
  outlines.state[glyph] = 2;
  return true;
}

bool CheckGlyphs(const FontTables& font) {
  GlyphOutlines outlines;
  outlines.vertices.assign(font.glyphCount, 0);
  outlines.reads.assign(font.glyphCount, 1);
  outlines.boxes.assign(font.glyphCount, Box{0, 0, 0, 0});
  outlines.firstComponent.assign(font.glyphCount + 1, 0);
  outlines.state.assign(font.glyphCount, 0);
  const std::int32_t largest = kMaxGlyphLines * font.lineHeight;
  for (std::uint32_t glyph = 0; glyph < font.glyphCount; ++glyph) {
    outlines.firstComponent[glyph] = static_cast<std::uint32_t>(outlines.components.size());
    Region region{};
    if (!GlyphRegion(font, glyph, region)) return false;
    if (region.begin == region.end) continue;
    std::uint16_t contours = 0, box[4] = {};
    if (!Read16(font, region, region.begin, contours)) return false;
    for (int k = 0; k < 4; ++k) {
      if (!Read16(font, region, region.begin + 2 + 2 * k, box[k])) return false;
    }
    const std::int32_t x0 = static_cast<std::int16_t>(box[0]),
                       y0 = static_cast<std::int16_t>(box[1]);
    const std::int32_t x1 = static_cast<std::int16_t>(box[2]),
                       y1 = static_cast<std::int16_t>(box[3]);
    if (x0 > x1 || y0 > y1 || x1 - x0 > largest || y1 - y0 > largest) return false;
    const std::int16_t count = static_cast<std::int16_t>(contours);
    if (count > 0) {
      if (!CheckSimpleGlyph(font, region, contours, outlines.vertices[glyph],
                            outlines.boxes[glyph])) {
        return false;
      }
    } else if (count < 0) {
      if (!ReadComponents(font, region, outlines.components)) return false;
    }
  }
  outlines.firstComponent[font.glyphCount] = static_cast<std::uint32_t>(outlines.components.size());
  for (std::uint32_t glyph = 0; glyph < font.glyphCount; ++glyph) {
    if (!ExpandOutline(outlines, font.glyphCount, glyph, 0)) return false;
  }
  return true;
}

// The character map the reader settles on: the last Unicode one in the list.
bool FindCharacterMap(const FontTables& font, std::uint64_t& map) {
  std::uint16_t count = 0;
  if (!Read16(font, font.cmap, font.cmap.begin + 2, count)) return false;
  map = 0;
  for (std::uint16_t i = 0; i < count; ++i) {
    const std::uint64_t record = font.cmap.begin + 4 + 8 * std::uint64_t{i};
    std::uint16_t platform = 0, encoding = 0;
    std::uint32_t offset = 0;
    if (!Read16(font, font.cmap, record, platform) ||
        !Read16(font, font.cmap, record + 2, encoding) ||
        !Read32(font, font.cmap, record + 4, offset)) {
      return false;
    }
    if (platform == STBTT_PLATFORM_ID_UNICODE ||
        (platform == STBTT_PLATFORM_ID_MICROSOFT &&
         (encoding == STBTT_MS_EID_UNICODE_BMP || encoding == STBTT_MS_EID_UNICODE_FULL))) {
      map = font.cmap.begin + offset;
    }
  }
  return map != 0 && map < font.cmap.end;
}

// The reader's character lookup step by step, with every read checked. False when a read
// would leave the character map.
bool LookUpGlyph(const FontTables& font, const Region& map, std::uint32_t codepoint,
                 std::uint32_t& glyph) {
  const std::uint64_t m = map.begin;
  std::uint16_t format = 0;
  if (!Read16(font, map, m, format)) return false;
  glyph = 0;
  switch (format) {
    case 0: {
      std::uint16_t bytes = 0;
      if (!Read16(font, map, m + 2, bytes)) return false;
      if (std::int64_t{codepoint} >= std::int64_t{bytes} - 6) return true;
      std::uint8_t value = 0;
      if (!Read8(font, map, m + 6 + codepoint, value)) return false;
      glyph = value;
      return true;
    }
    case 6: {
      std::uint16_t first = 0, count = 0, value = 0;
      if (!Read16(font, map, m + 6, first) || !Read16(font, map, m + 8, count)) return false;
      if (codepoint < first || codepoint >= std::uint32_t{first} + count) return true;
      if (!Read16(font, map, m + 10 + 2 * std::uint64_t{codepoint - first}, value)) return false;
      glyph = value;
      return true;
    }
    case 4: {
      std::uint16_t segments = 0, range = 0, selector = 0, shift = 0;
      if (!Read16(font, map, m + 6, segments) || !Read16(font, map, m + 8, range) ||
          !Read16(font, map, m + 10, selector) || !Read16(font, map, m + 12, shift)) {
        return false;
      }
      segments >>= 1;
      range >>= 1;
      shift >>= 1;
      if (codepoint > 0xFFFF) return true;
      const std::uint64_t ends = m + 14;
      std::uint64_t search = ends;
      std::uint16_t end = 0;
      if (!Read16(font, map, search + 2 * std::uint64_t{shift}, end)) return false;
      if (codepoint >= end) search += 2 * std::uint64_t{shift};
      search -= 2;
      while (selector) {
        range >>= 1;
        if (!Read16(font, map, search + 2 * std::uint64_t{range}, end)) return false;
        if (codepoint > end) search += 2 * std::uint64_t{range};
        --selector;
        // From here on every step reads the same place and moves nothing.
        if (range == 0) break;
      }
      search += 2;
      const std::uint16_t item = static_cast<std::uint16_t>((search - ends) >> 1);
      const std::uint64_t starts = m + 14 + 2 * std::uint64_t{segments} + 2;
      std::uint16_t start = 0, last = 0, offset = 0, delta = 0;
      if (!Read16(font, map, starts + 2 * std::uint64_t{item}, start) ||
          !Read16(font, map, ends + 2 * std::uint64_t{item}, last)) {
        return false;
      }
      if (codepoint < start || codepoint > last) return true;
      const std::uint64_t offsets =
          m + 14 + 6 * std::uint64_t{segments} + 2 + 2 * std::uint64_t{item};
      if (!Read16(font, map, offsets, offset)) return false;
      if (offset == 0) {
        if (!Read16(font, map, m + 14 + 4 * std::uint64_t{segments} + 2 + 2 * std::uint64_t{item},
                    delta)) {
          return false;
        }
        glyph = static_cast<std::uint16_t>(codepoint + delta);
        return true;
      }
      std::uint16_t value = 0;
      if (!Read16(font, map, offsets + offset + 2 * std::uint64_t{codepoint - start}, value))
        return false;
      glyph = value;
      return true;
    }
    case 12:
    case 13: {
      std::uint32_t groups = 0;
      if (!Read32(font, map, m + 12, groups)) return false;
      // Every group inside the map, so that the search can never read outside it.
      if (16 + 12 * std::uint64_t{groups} > map.end - m) return false;
      std::int64_t low = 0, high = groups;
      while (low < high) {
        const std::int64_t mid = low + ((high - low) >> 1);
        std::uint32_t first = 0, last = 0, start = 0;
        Read32(font, map, m + 16 + 12 * mid, first);
        Read32(font, map, m + 16 + 12 * mid + 4, last);
        if (codepoint < first) {
          high = mid;
        } else if (codepoint > last) {
          low = mid + 1;
        } else {
          Read32(font, map, m + 16 + 12 * mid + 8, start);
          glyph = format == 12 ? start + (codepoint - first) : start;
          return true;
        }
      }
      return true;
    }
    default:
      // Formats the reader does not read map nothing, and a font must map the texts.
      return false;
  }
}

// Every character the window can ask for, typed or pasted ones included, maps to nothing
// or to a glyph of the font: the reader looks up the metrics of any glyph a map names.
bool CheckCharacterMap(const FontTables& font) {
  std::uint64_t start = 0;
  if (!FindCharacterMap(font, start)) return false;
  const Region map{start, font.cmap.end};
  for (std::uint32_t codepoint = 0; codepoint <= IM_UNICODE_CODEPOINT_MAX; ++codepoint) {
    std::uint32_t glyph = 0;
    if (!LookUpGlyph(font, map, codepoint, glyph) || glyph >= font.glyphCount) return false;
  }
  return true;
}

bool DrawsTexts(const stbtt_fontinfo& info, const char* const* texts, std::size_t textCount) {
  for (std::size_t t = 0; t < textCount; ++t) {
    const char* text = texts[t];
    const char* end = text + std::strlen(text);
    while (text < end) {
      unsigned int c = 0;
      text += ImTextCharFromUtf8(&c, text, end);
      if (c == '\n') continue;
      const int glyph = stbtt_FindGlyphIndex(&info, static_cast<int>(c));
      if (glyph == 0) return false;
      if (c != ' ' && stbtt_IsGlyphEmpty(&info, glyph)) return false;
    }
  }
  return true;
}

}  // namespace

bool IsUsableFont(const unsigned char* data, std::size_t size, const char* const* texts,
                  std::size_t textCount) {
  if (data == nullptr || size < kMinFontBytes || size > kMaxFontBytes) return false;
  FontTables font{};
  font.data = data;
  font.file = Region{0, size};
  if (!ReadTableDirectory(font) || !ReadMetrics(font) || !CheckGlyphs(font) ||
      !CheckCharacterMap(font)) {
    return false;
  }
  // Only now is it safe to let the library read the file, with the check it runs itself.
  if (stbtt_GetFontOffsetForIndex(data, 0) != 0) return false;
  stbtt_fontinfo info{};
  if (!stbtt_InitFont(&info, data, 0)) return false;
  return DrawsTexts(info, texts, textCount);
}
