#include "ui/text_wrap.h"

#include <cstring>

#include <imgui_internal.h>

namespace {

bool IsBlank(unsigned int c) { return c == ' ' || c == '\t'; }

// One line of the text, without its line feed, appended to out in pieces that fit.
void BreakLine(ImFontBaked& baked, float scale, const char* begin, const char* end, float width,
               std::string& out) {
  const char* piece = begin;
  for (;;) {
    float used = 0.0f;
    bool inWord = false;
    const char* breakAt = nullptr;  // the first blank after the piece's last whole word
    const char* cut = nullptr;      // the first character (blanks too) that does not fit
    const char* s = piece;
    while (s < end) {
      unsigned int c = static_cast<unsigned char>(*s);
      const char* next = c < 0x80 ? s + 1 : s + ImTextCharFromUtf8(&c, s, end);
      // Summed in the same order and the same way as Dear ImGui sums a line's width, so
      // that a line it measures as fitting is never broken here.
      const float advance =
          c == '\r' ? 0.0f : baked.GetCharAdvance(static_cast<ImWchar>(c)) * scale;
      if (IsBlank(c)) {
        if (inWord) breakAt = s;
        inWord = false;
      }
      // Blanks that would end past the width are a break too: kept, they would make the
      // line wider than the room, and a centred line would then start left of its place.
      if (used + advance > width) {
        cut = s;
        break;
      }
      if (!IsBlank(c)) inWord = true;
      used += advance;
      s = next;
    }
    if (cut == nullptr) {
      out.append(piece, end);
      return;
    }
    const char* resume = nullptr;
    if (breakAt != nullptr) {
      out.append(piece, breakAt);
      resume = breakAt;
    } else {
      // Not even the first word fits: cut it, keeping at least one character per piece.
      resume = cut != piece ? cut : piece + ImTextCountUtf8BytesFromChar(piece, end);
      out.append(piece, resume);
    }
    // The blanks at a break would only indent the next piece.
    while (resume < end && IsBlank(static_cast<unsigned char>(*resume))) ++resume;
    if (resume >= end) return;
    out += '\n';
    piece = resume;
  }
}

}  // namespace

std::string WrapText(ImFont* font, float size, const char* text, float width) {
  ImFontBaked& baked = *font->GetFontBaked(size);
  const float scale = size / baked.Size;
  const char* end = text + std::strlen(text);
  std::string wrapped;
  wrapped.reserve(static_cast<std::size_t>(end - text));
  for (const char* line = text;;) {
    const char* lineEnd =
        static_cast<const char*>(std::memchr(line, '\n', static_cast<std::size_t>(end - line)));
    if (lineEnd == nullptr) lineEnd = end;
    BreakLine(baked, scale, line, lineEnd, width, wrapped);
    if (lineEnd == end) return wrapped;
    wrapped += '\n';
    line = lineEnd + 1;
  }
}
