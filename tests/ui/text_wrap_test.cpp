#include "ui/text_wrap.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cfloat>
#include <string>
#include <vector>

#include "ui/report_screen.h"

namespace {

constexpr char kFonts[] = "Z:\\usr\\share\\fonts\\truetype\\dejavu\\";
constexpr float kContentWidth = 800 - 2 * 8;  // the content window less its padding

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    lines.push_back(text.substr(start, end - start));
  }
  lines.push_back(text.substr(start));
  return lines;
}

// A context with a narrow font, Dear ImGui's built-in one at its 13 pixels, in which every
// line of the paragraph fits, and a wide one, 22-pixel DejaVu Sans Bold, in which the
// paragraph's long lines do not fit (nor do they in any 22-pixel font of ordinary width).
class WrapText_ : public testing::Test {
 protected:
  void SetUp() override {
    ImGui::SetCurrentContext(ImGui::CreateContext());
    ImGuiIO& io = ImGui::GetIO();
    io.IniFilename = nullptr;
    io.DisplaySize = ImVec2(800, 600);
    io.DeltaTime = 1.0f / 30.0f;
    io.BackendFlags |= ImGuiBackendFlags_RendererHasTextures;
    narrow = io.Fonts->AddFontDefault();
    wide =
        io.Fonts->AddFontFromFileTTF((std::string(kFonts) + "DejaVuSans-Bold.ttf").c_str(), 22.0f);
    ASSERT_NE(narrow, nullptr);
    ASSERT_NE(wide, nullptr);
    ImGui::NewFrame();
  }
  void TearDown() override {
    ImGui::EndFrame();
    ImGui::DestroyContext();
  }
  float Size(ImFont* font) { return font == narrow ? 13.0f : 22.0f; }
  float Width(ImFont* font, const std::string& text) {
    return font->CalcTextSizeA(Size(font), FLT_MAX, 0.0f, text.c_str(), text.c_str() + text.size())
        .x;
  }
  ImFont* narrow = nullptr;
  ImFont* wide = nullptr;
};

TEST_F(WrapText_, LinesThatFitComeBackUnchanged) {
  // With the narrow font the paragraph fits as the game's designers laid it out.
  EXPECT_EQ(WrapText(narrow, 13.0f, kReportPrompt, kContentWidth), kReportPrompt);
  for (const std::string& line : Lines(kReportPrompt)) {
    EXPECT_LE(Width(narrow, line), kContentWidth) << line;
  }
  // A line exactly as wide as the room stays whole; a pixel less breaks it.
  const std::string line = "Также вы можете оставить любые контакты";
  const float width = Width(wide, line);
  EXPECT_EQ(WrapText(wide, 22.0f, line.c_str(), width), line);
  EXPECT_EQ(WrapText(wide, 22.0f, line.c_str(), width - 1),
            "Также вы можете оставить любые\nконтакты");
  EXPECT_EQ(WrapText(wide, 22.0f, "", 10), "");
}

TEST_F(WrapText_, LongLinesBreakAtWordBoundariesInsideTheWidth) {
  const std::string wrapped = WrapText(wide, 22.0f, kReportPrompt, kContentWidth);
  const std::vector<std::string> original = Lines(kReportPrompt);
  const std::vector<std::string> lines = Lines(wrapped);
  EXPECT_GT(lines.size(), original.size());
  for (const std::string& line : lines) {
    EXPECT_LE(Width(wide, line), kContentWidth) << line;
    EXPECT_FALSE(line.empty());
    EXPECT_NE(line.back(), ' ') << "a blank left at a break: " << line;
  }
  // Only the blanks at breaks were taken out: each original line is its pieces joined by a
  // blank, indentation and all, and every piece ends with a whole word.
  std::size_t at = 0;
  for (const std::string& line : original) {
    std::string joined = lines[at++];
    while (joined.size() < line.size()) joined += " " + lines[at++];
    EXPECT_EQ(joined, line);
  }
  EXPECT_EQ(at, lines.size());
  EXPECT_EQ(lines[2].rfind("    (что", 0), 0u) << "the indentation of line 3 is kept";
  // The lines that fit stay exactly as they were.
  for (const std::string& line : original) {
    if (Width(wide, line) <= kContentWidth) {
      EXPECT_NE(std::find(lines.begin(), lines.end(), line), lines.end()) << line;
    }
  }
}

TEST_F(WrapText_, AWordWiderThanTheWidthIsCutBetweenCharacters) {
  const std::string id = "5b0c2f4e8a1d4e7b9c3f2d6e1a7b8c90Идентификатор";
  const std::string wrapped = WrapText(wide, 22.0f, id.c_str(), 150);
  const std::vector<std::string> pieces = Lines(wrapped);
  ASSERT_GT(pieces.size(), 2u);
  std::string joined;
  for (const std::string& piece : pieces) {
    EXPECT_LE(Width(wide, piece), 150.0f);
    // No Cyrillic letter is split between two pieces.
    EXPECT_TRUE(static_cast<unsigned char>(piece.front()) < 0x80 ||
                static_cast<unsigned char>(piece.front()) >= 0xC0)
        << "a piece starts inside a character";
    joined += piece;
  }
  EXPECT_EQ(joined, id);
  // Narrower than one letter: one character per piece, and the text still ends.
  EXPECT_EQ(WrapText(wide, 22.0f, "ab Ж", 1), "a\nb\nЖ");
  // Words after a cut word keep their own boundaries: only the word too wide is cut.
  std::string words;
  for (const std::string& piece :
       Lines(WrapText(wide, 22.0f, "aaaaaaaaaaaaaaaaaaaaaaaa bb cc dd", 100))) {
    std::size_t start = 0;
    for (std::size_t blank; start <= piece.size(); start = blank + 1) {
      blank = std::min(piece.find(' ', start), piece.size());
      const std::string word = piece.substr(start, blank - start);
      if (word.find_first_not_of('a') != std::string::npos) words += word + ",";
    }
  }
  EXPECT_EQ(words, "bb,cc,dd,");
}

// Found by fuzzing (fuzz/wrap_fuzz.cpp): blanks that end past the width, after the last word
// of a line or before its first, made the line wider than the room, and a centred line then
// started left of its place.
TEST_F(WrapText_, BlanksPastTheWidthAreABreakToo) {
  struct Case {
    bool wideFont;
    float width;
    const char* text;
    const char* wrapped;
  };
  const Case cases[] = {
      // The fuzzer's input: the 13-pixel built-in font, 7 px a character, tabs too.
      {false, 60, "  a\tb  \t    \n\t\tlead  trail  \n   ", "  a\tb\n\t\tlead\ntrail  \n   "},
      {false, 21, "ab      ", "ab"},
      {false, 21, "      ab", "   \nab"},
      {false, 21, "a     b", "a\nb"},
      {false, 1, "   ", " "},
      {true, 60, "Ж           Ж", "Ж\nЖ"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.width << " [" << c.text << "]");
    ImFont* font = c.wideFont ? wide : narrow;
    const std::string wrapped = WrapText(font, Size(font), c.text, c.width);
    EXPECT_EQ(wrapped, c.wrapped);
    for (const std::string& line : Lines(wrapped)) {
      if (line.size() > 1) EXPECT_LE(Width(font, line), c.width) << "[" << line << "]";
    }
  }
}

}  // namespace
