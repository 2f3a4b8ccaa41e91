// The log's text-mode folding against a plain reading of the rule, a byte at a time: CR LF
// becomes LF, a lone CR stays, and the text ends before the first Ctrl-Z. Both must give the
// same bytes for every input. The input is folded in a buffer of exactly its size, so
// AddressSanitizer stops any word read past its end.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "report/text_mode.h"

namespace {

std::string ReadAsTextMode(const std::uint8_t* data, std::size_t size) {
  std::string text;
  for (std::size_t i = 0; i < size; ++i) {
    const char c = static_cast<char>(data[i]);
    if (c == '\x1a') break;
    if (c == '\r' && i + 1 < size && data[i + 1] == '\n') continue;
    text += c;
  }
  return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string expected = ReadAsTextMode(data, size);
  std::vector<char> bytes(data, data + size);  // on the heap, exactly `size` bytes
  const std::size_t length = FoldTextMode(bytes.data(), bytes.size());
  if (length != expected.size() || !std::equal(expected.begin(), expected.end(), bytes.begin())) {
    __builtin_trap();
  }
  return 0;
}
