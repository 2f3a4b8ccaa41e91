// Text mode's folding of the log's bytes, apart from the file reading so that it needs
// nothing of Win32: the fuzz build runs it on Linux under sanitizers.
#include "report/text_mode.h"

#include <cstdint>
#include <cstring>

std::size_t FoldTextMode(char* bytes, std::size_t count) {
  // A word at a time wherever it holds neither CR nor Ctrl-Z, which is nearly everywhere in
  // a log; a byte at a time around those two.
  using Word = std::uintptr_t;
  constexpr Word kOnes = ~Word{0} / 0xFF;
  constexpr Word kHighBits = kOnes * 0x80;
  const auto holds = [](Word word, unsigned char byte) {
    const Word differences = word ^ (kOnes * byte);
    return ((differences - kOnes) & ~differences & kHighBits) != 0;
  };
  const char* in = bytes;
  const char* const end = bytes + count;
  char* out = bytes;
  while (in != end) {
    if (static_cast<std::size_t>(end - in) >= sizeof(Word)) {
      Word word;
      std::memcpy(&word, in, sizeof word);
      if (!holds(word, '\r') && !holds(word, '\x1a')) {
        std::memcpy(out, &word, sizeof word);
        in += sizeof word;
        out += sizeof word;
        continue;
      }
    }
    const char c = *in++;
    if (c == '\x1a') break;
    if (c == '\r' && in != end && *in == '\n') continue;
    *out++ = c;
  }
  return static_cast<std::size_t>(out - bytes);
}
