#include "report/log_snapshot.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>

#include "report/report_state.h"

namespace {

std::string WriteLog(const char* name, const std::string& bytes) {
  std::ofstream(name, std::ios::binary) << bytes;
  return name;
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
      {"Ctrl-Z ends the text",
       std::string("before\x1a"
                   "after",
                   12),
       "before"},
      {"CR LF and Ctrl-Z, no padding", std::string("x\r\ny\r\n\x1a\r\nz", 10), "x\ny\n"},
      {"NUL bytes are kept", std::string("a\0b", 3), std::string("a\0b", 3)},
      {"Cyrillic UTF-8", "Ошибка\r\n", "Ошибка\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(ReadLogSnapshot(WriteLog("snapshot_test.log", c.file).c_str()), c.snapshot);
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
    WriteLog("text_mode_test.log", bytes);
    const std::string snapshot = ReadLogSnapshot("text_mode_test.log");
    const std::string expected = TextModeReading("text_mode_test.log");
    // Compared without printing them: a diff of two large texts takes the test run's time.
    const auto differs =
        std::mismatch(snapshot.begin(), snapshot.end(), expected.begin(), expected.end());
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
  WriteLog(name, "kept\r\n");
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
  const std::string name = WriteLog("threaded_core.log", file);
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

// --- logs longer than the bound -------------------------------------------------------

// Text mode's reading of a piece of the file, a byte at a time.
std::string Folded(const std::string& bytes) {
  std::string text;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (bytes[i] == '\x1a') break;
    if (bytes[i] == '\r' && i + 1 < bytes.size() && bytes[i + 1] == '\n') continue;
    text += bytes[i];
  }
  return text;
}

// The bounded snapshot as the rule states it, written plainly from the whole file.
std::string Expected(const std::string& file, std::size_t maxBytes, std::size_t headBytes) {
  if (file.size() <= maxBytes) return Folded(file);
  std::size_t head = headBytes;
  if (file[head - 1] == '\r' && file[head] == '\n') ++head;
  const std::string front = file.substr(0, head);
  std::string text = Folded(front);
  if (front.find('\x1a') != std::string::npos) return text;
  const std::string lead = text.empty() || text.back() != '\n' ? "\n" : "";
  const std::size_t rest = file.size() - head;
  // The longest tail for which head, marker and tail stay within the bound.
  for (std::size_t tail = rest + 1; tail-- > 0;) {
    const std::string marker = tail == rest
                                   ? ""
                                   : lead + "[crashreporter: " + std::to_string(rest - tail) +
                                         " bytes of core.log left out here]\n";
    if (text.size() + marker.size() + tail <= maxBytes) {
      return text + marker + Folded(file.substr(file.size() - tail));
    }
  }
  return text;
}

TEST(ReadLogSnapshot, LongerLogsGoOutAsTheirTwoEndsAroundAMarker) {
  constexpr std::size_t kMax = 100, kHead = 16;
  const auto filler = [](std::size_t n, char c) { return std::string(n, c); };
  struct Case {
    const char* what;
    std::string file;
  };
  const Case cases[] = {
      {"at the bound: whole", filler(kMax, 'a')},
      {"at the bound with CR LF: whole, folded", filler(kMax - 4, 'a') + "\r\n\r\n"},
      {"one byte over: ends and marker", filler(kMax + 1, 'a')},
      {"far over", filler(15, 'h') + "\n" + filler(5000, 'm') + filler(60, 't')},
      {"CR LF cut by the head's end", filler(15, 'h') + "\r\n" + filler(300, 'm')},
      {"lone CR at the head's end", filler(15, 'h') + "\rx" + filler(300, 'm')},
      {"CR, CR LF at the head's end", filler(14, 'h') + "\r\r\n" + filler(300, 'm')},
      {"CR LF cut by the tail's start", filler(200, 'h') + "\r\n" + filler(50, 't')},
      {"Ctrl-Z in the head ends everything", "ab\r\n\x1a" + filler(300, 'm')},
      {"Ctrl-Z right after the head is never read", filler(16, 'h') + "\x1a" + filler(300, 't')},
      {"Ctrl-Z in the middle is never read", filler(100, 'h') + "\x1a" + filler(200, 't')},
      {"Ctrl-Z in the tail ends the tail", filler(300, 'h') + "\x1a" + filler(20, 't')},
      {"head of CR LF: the rest fits, no marker",
       filler(16, 'x') + "\r\n\r\n" + filler(40, 'r') + std::string(25, '\r') + filler(20, 'q')},
      {"CR at the very end stays", filler(200, 'h') + "\r"},
      {"NUL bytes are kept", std::string(300, '\0')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    WriteLog("bounded_test.log", c.file);
    const std::string snapshot = ReadLogSnapshot("bounded_test.log", kMax, kHead);
    EXPECT_EQ(snapshot, Expected(c.file, kMax, kHead));
    EXPECT_LE(snapshot.size(), kMax);
  }
  // A count whose digits change with the tail's length: every file size around it.
  for (std::size_t size = 1000; size < 1100; ++size) {
    const std::string file = filler(10, 'h') + "\r\n" + std::string(size, 'm');
    WriteLog("bounded_test.log", file);
    const std::string snapshot = ReadLogSnapshot("bounded_test.log", kMax, kHead);
    ASSERT_EQ(snapshot, Expected(file, kMax, kHead)) << size;
    ASSERT_EQ(snapshot.size(), kMax) << "the tail fills the bound";
  }
  std::remove("bounded_test.log");
}

TEST(ReadLogSnapshot, BoundedReadingMatchesTheRuleOnMixedBytes) {
  // CR, LF and Ctrl-Z scattered, with bounds of every size around the file's.
  std::uint32_t state = 777;
  const char alphabet[] = {'a', '\r', '\n', '\r', 'b', '\x1a'};
  for (int round = 0; round < 300; ++round) {
    std::string file;
    state = state * 1103515245u + 12345u;
    const std::size_t size = 40 + (state >> 16) % 400;
    for (std::size_t i = 0; i < size; ++i) {
      state = state * 1103515245u + 12345u;
      // Ctrl-Z rarely, so that most files have text past their head.
      const std::size_t pick = (state >> 16) % 200;
      file += pick == 0 ? alphabet[5] : alphabet[pick % 5];
    }
    const std::size_t maxBytes = 80 + round % 60;
    WriteLog("mixed_bounded.log", file);
    const std::string snapshot = ReadLogSnapshot("mixed_bounded.log", maxBytes, 12);
    ASSERT_EQ(snapshot, Expected(file, maxBytes, 12)) << "round " << round;
    ASSERT_LE(snapshot.size(), maxBytes);
  }
  std::remove("mixed_bounded.log");
}

// Past 4 GiB no 32-bit length or offset holds the file's size: the size and the tail's
// place come from 64-bit calls, and only the two ends are read.
TEST(ReadLogSnapshot, ALogOfGigabytesIsReadAtItsEndsWithTheBuildsBound) {
  const char* name = "sparse_core.log";
  const std::uint64_t length = (std::uint64_t{5} << 30) + 12345;
  const std::string front = "first line\r\nsecond line\r\n";
  const std::string back = "the crash\r\nthe last line\r\n";
  HANDLE file = CreateFileA(name, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  DWORD written = 0;
  ::WriteFile(file, front.data(), static_cast<DWORD>(front.size()), &written, nullptr);
  LARGE_INTEGER at;
  at.QuadPart = static_cast<LONGLONG>(length - back.size());
  SetFilePointerEx(file, at, nullptr, FILE_BEGIN);
  ::WriteFile(file, back.data(), static_cast<DWORD>(back.size()), &written, nullptr);
  CloseHandle(file);

  const std::string snapshot = ReadLogSnapshot(name);
  std::remove(name);
  ASSERT_EQ(snapshot.size(), kMaxLogBytes - 2) << "less the two CRs of the tail's CR LF pairs";
  EXPECT_EQ(snapshot.substr(0, 23), "first line\nsecond line\n");
  // The head: 1 MiB of the file, less its two folded CRs; then the marker on a line of its
  // own, the count being every byte that was not read.
  const std::size_t headText = kLogHeadBytes - 2;
  const std::string marker = "\n[crashreporter: ";
  ASSERT_EQ(snapshot.compare(headText, marker.size(), marker), 0);
  const std::size_t digits =
      snapshot.find(' ', headText + marker.size()) - headText - marker.size();
  const std::uint64_t count = std::stoull(snapshot.substr(headText + marker.size(), digits));
  constexpr std::size_t kSuffix = sizeof kLogOmissionSuffix - 1;
  const std::size_t markerLength = marker.size() + digits + kSuffix;
  const std::uint64_t tail = kMaxLogBytes - headText - markerLength;
  EXPECT_EQ(count, length - kLogHeadBytes - tail);
  EXPECT_EQ(snapshot.substr(headText + markerLength - kSuffix, kSuffix), kLogOmissionSuffix);
  EXPECT_EQ(snapshot.substr(snapshot.size() - 24), "the crash\nthe last line\n");
}

}  // namespace
