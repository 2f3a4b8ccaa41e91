#include "shell/startup.h"

#include "report/report_state.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>

namespace {

std::string WriteFile(const char* name, const std::string& bytes) {
  std::ofstream(name, std::ios::binary) << bytes;
  return name;
}

TEST(IsLaunchPhrase, OnlyTheExactPhrasePasses) {
  const std::wstring phrase = kLaunchPhrase;
  EXPECT_EQ(phrase.size(), 37u);
  EXPECT_TRUE(IsLaunchPhrase(phrase.c_str()));
  const std::wstring refused[] = {
      L"",
      phrase + L" ",
      L" " + phrase,
      L"\"" + phrase + L"\"",
      phrase.substr(0, 36),
      L"the game crashed; collect the report.",
      phrase + L"\t",
      // Same text once the upper byte of a code unit is dropped: compared as 16-bit units.
      std::wstring(phrase).replace(0, 1, 1, static_cast<wchar_t>(0x0100 | L'T')),
  };
  for (const std::wstring& line : refused) {
    SCOPED_TRACE(testing::Message() << line.size() << " code units");
    EXPECT_FALSE(IsLaunchPhrase(line.c_str()));
  }
  EXPECT_FALSE(IsLaunchPhrase(nullptr));
}

TEST(ReadLogSnapshot, DeliversTheTextModeReading) {
  struct Case {
    const char* what;
    std::string file;
    std::string snapshot;
  };
  const Case cases[] = {
      {"empty file", "", ""},
      {"CR LF folds to LF", "a\r\nb", "a\nb"},
      {"lone CR stays", "a\rb\r", "a\rb\r"},
      {"Ctrl-Z ends the text", std::string("before\x1a" "after", 12), "before"},
      {"CR LF and Ctrl-Z, no padding", std::string("x\r\ny\r\n\x1a\r\nz", 10), "x\ny\n"},
      {"NUL bytes are kept", std::string("a\0b", 3), std::string("a\0b", 3)},
      {"Cyrillic UTF-8", "Ошибка\r\n", "Ошибка\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(ReadLogSnapshot(WriteFile("snapshot_test.log", c.file).c_str()), c.snapshot);
  }
  std::remove("snapshot_test.log");
}

// The C run time's own text-mode reading of a file, taken the way the snapshot was taken
// before it folded the text itself: one read of the file's length. The snapshot must keep
// it byte for byte.
std::string TextModeReading(const char* name) {
  std::string text;
  FILE* file = std::fopen(name, "rt");
  std::fseek(file, 0, SEEK_END);
  text.resize(static_cast<std::size_t>(std::ftell(file)));
  std::fseek(file, 0, SEEK_SET);
  text.resize(std::fread(text.data(), 1, text.size(), file));
  std::fclose(file);
  return text;
}

TEST(ReadLogSnapshot, MatchesTheRunTimesTextMode) {
  // The run time reads in blocks of a few KiB: a CR LF pair split between two blocks, runs
  // of CRs and a CR right before a Ctrl-Z are where a reading of its own could differ.
  std::string mixed;
  std::uint32_t state = 12345;
  const char alphabet[] = {'a', '\r', '\n', '\0', '\xff'};
  for (int i = 0; i < 300000; ++i) {
    state = state * 1103515245u + 12345u;
    mixed += alphabet[(state >> 16) % sizeof alphabet];
  }
  const std::string cases[] = {
      std::string(4095, 'x') + "\r\n" + std::string(10, 'y'),
      std::string(4096, 'x') + "\r\n" + std::string(10, 'y'),
      std::string(4094, 'x') + "\r\r\n\r",
      std::string(8191, 'x') + "\r",
      "\r\r\r\n\n\r",
      std::string("a\r\x1a\nb", 5),
      std::string("\x1a\r\n", 3),
      "\n\r\n\r",
      mixed,
      mixed + "\x1a" + mixed,
  };
  for (const std::string& bytes : cases) {
    SCOPED_TRACE(testing::Message() << bytes.size() << " bytes");
    WriteFile("text_mode_test.log", bytes);
    const std::string snapshot = ReadLogSnapshot("text_mode_test.log");
    const std::string expected = TextModeReading("text_mode_test.log");
    // Compared without printing them: a diff of two large texts takes the test run's time.
    const auto differs = std::mismatch(snapshot.begin(), snapshot.end(), expected.begin(),
                                       expected.end());
    EXPECT_EQ(snapshot.size(), expected.size());
    EXPECT_TRUE(snapshot == expected)
        << "first difference at byte " << (differs.first - snapshot.begin());
  }
  std::remove("text_mode_test.log");
}

TEST(ReadLogSnapshot, MissingFileGivesEmptySnapshot) {
  std::remove("no_such_core.log");
  EXPECT_EQ(ReadLogSnapshot("no_such_core.log"), "");
}

TEST(ReadLogSnapshot, ReadOnlyFileIsStillRead) {
  const char* name = "read_only_core.log";
  WriteFile(name, "kept\r\n");
  ASSERT_TRUE(SetFileAttributesA(name, FILE_ATTRIBUTE_READONLY));
  EXPECT_EQ(ReadLogSnapshot(name), "kept\n");
  SetFileAttributesA(name, FILE_ATTRIBUTE_NORMAL);
  std::remove(name);
}

// The snapshot is taken on a thread while the window comes up; whatever reads g_logText
// waits for it first and must find the whole text there, as a direct reading gives it.
TEST(LogSnapshot, FinishedSnapshotIsTheWholeTextModeReading) {
  std::string file;
  for (int line = 0; file.size() < (8u << 20); ++line) {
    file += "line " + std::to_string(line) + (line % 7 == 0 ? "\r" : "\r\n");
  }
  const std::string name = WriteFile("threaded_core.log", file);
  g_logText = "left from before";
  StartLogSnapshot(name.c_str());
  FinishLogSnapshot();
  EXPECT_EQ(g_logText, ReadLogSnapshot(name.c_str()));
  EXPECT_EQ(g_logText.size(), FoldTextMode(file.data(), file.size()));

  // Finishing again, or with nothing started, leaves the text alone; a second start replaces it.
  FinishLogSnapshot();
  EXPECT_EQ(g_logText.size(), ReadLogSnapshot(name.c_str()).size());
  std::remove(name.c_str());
  StartLogSnapshot(name.c_str());
  FinishLogSnapshot();
  EXPECT_EQ(g_logText, "");
}

}  // namespace
