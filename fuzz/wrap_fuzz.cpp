// Line breaking of any UTF-8 text (valid or not) with the two kinds of font the window can
// end up with, Dear ImGui's built-in one at its 13 pixels and a real TrueType font (DejaVu
// Sans from Debian's fonts-dejavu-core) at the window's 22, at any width. For every input:
// - no line is wider than the width, as Dear ImGui measures it, unless it is one character;
// - every line feed put in lies between two characters, never inside a UTF-8 sequence;
// - taking out the line feeds put in and the blanks dropped at them gives the text back,
//   and blanks are dropped only at a break.
//
// The input: one byte choosing the font, two bytes of width (a signed count of eighths of
// a pixel), then the text, up to its first zero byte.
#include <cfloat>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <imgui.h>
#include <imgui_internal.h>

#include "ui/look.h"
#include "ui/text_wrap.h"

namespace {

constexpr char kDejaVuSans[] = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";

ImFont* g_builtIn = nullptr;
ImFont* g_trueType = nullptr;

void Fail(const char* what) {
  std::fprintf(stderr, "wrap: %s\n", what);
  __builtin_trap();
}

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// Bytes of the character at `s`, as Dear ImGui steps through text.
std::size_t CharacterBytes(const char* s, const char* end) {
  unsigned int c = 0;
  return static_cast<std::size_t>(ImTextCharFromUtf8(&c, s, end));
}

// Walks the input and the output together. Returns false when the output is not the input
// with line feeds put in at character boundaries and blanks dropped only right before such a
// line feed or at the end of a line.
bool ReadsBackAsInput(const std::string& in, const std::string& out) {
  std::size_t i = 0, o = 0;
  std::size_t lineStart = 0;  // where the input's current line began
  std::size_t boundary = 0;   // the next character boundary of the input at or after i
  while (i < in.size() || o < out.size()) {
    while (boundary < i) boundary += CharacterBytes(in.data() + boundary, in.data() + in.size());
    if (i < in.size() && o < out.size() && in[i] == out[o]) {
      if (in[i] == '\n') lineStart = boundary = i + 1;
      ++i;
      ++o;
      continue;
    }
    if (i < in.size() && IsBlank(in[i])) {
      // A dropped run of blanks: what follows it must be a break or the line's end.
      std::size_t j = i;
      while (j < in.size() && IsBlank(in[j])) ++j;
      const bool lineEnds = j == in.size() || in[j] == '\n';
      const bool breaks = o < out.size() && out[o] == '\n' && !lineEnds;
      if (!lineEnds && !breaks) return false;
      i = j;
      continue;
    }
    if (o < out.size() && out[o] == '\n' && i < in.size() && i != lineStart) {
      // A line feed put in: only at a character boundary, never before the line's feed.
      if (i != boundary || in[i] == '\n') return false;
      ++o;
      continue;
    }
    return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  ImGui::CreateContext();
  ImGuiIO& io = ImGui::GetIO();
  io.IniFilename = nullptr;
  io.LogFilename = nullptr;
  io.DisplaySize = ImVec2(800, 600);
  io.DeltaTime = 1.0f / 60.0f;
  io.BackendFlags |= ImGuiBackendFlags_RendererHasTextures;
  g_builtIn = io.Fonts->AddFontDefault();
  const char* path = std::getenv("WRAP_FUZZ_FONT");
  g_trueType = io.Fonts->AddFontFromFileTTF(path != nullptr ? path : kDejaVuSans, kFontSize);
  if (g_builtIn == nullptr || g_trueType == nullptr) {
    std::fprintf(stderr, "wrap: cannot load %s (fonts-dejavu-core)\n", kDejaVuSans);
    std::exit(1);
  }
  ImGui::NewFrame();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 3) return 0;
  ImFont* font = (data[0] & 1) ? g_trueType : g_builtIn;
  const float fontSize = font == g_trueType ? kFontSize : 13.0f;
  const float width = static_cast<float>(static_cast<std::int16_t>(data[1] | data[2] << 8)) / 8.0f;
  const std::string text(reinterpret_cast<const char*>(data + 3),
                         strnlen(reinterpret_cast<const char*>(data + 3), size - 3));

  const std::string wrapped = WrapText(font, fontSize, text.c_str(), width);

  if (!ReadsBackAsInput(text, wrapped)) Fail("the output is not the input with breaks");
  std::size_t start = 0;
  while (start <= wrapped.size()) {
    std::size_t end = wrapped.find('\n', start);
    if (end == std::string::npos) end = wrapped.size();
    const char* b = wrapped.data() + start;
    const char* e = wrapped.data() + end;
    const bool oneCharacter = b == e || b + CharacterBytes(b, e) >= e;
    if (!oneCharacter && font->CalcTextSizeA(fontSize, FLT_MAX, 0.0f, b, e).x > width) {
      Fail("a line wider than the width");
    }
    start = end + 1;
  }
  return 0;
}
