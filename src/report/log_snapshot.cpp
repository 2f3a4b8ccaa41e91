#include "report/log_snapshot.h"

#include <windows.h>

#include <cstring>

#include "report/report_state.h"

namespace {

// Reads up to `count` bytes at `offset` into `out`; returns how many arrived. The file's
// offsets are 64-bit: a log may be larger than any 32-bit offset.
std::size_t ReadAt(HANDLE file, std::uint64_t offset, char* out, std::size_t count) {
  LARGE_INTEGER position;
  position.QuadPart = static_cast<LONGLONG>(offset);
  if (!SetFilePointerEx(file, position, nullptr, FILE_BEGIN)) return 0;
  std::size_t done = 0;
  while (done < count) {
    const std::size_t left = count - done;
    const DWORD chunk = left < (DWORD{1} << 30) ? static_cast<DWORD>(left) : (DWORD{1} << 30);
    DWORD got = 0;
    if (!ReadFile(file, out + done, chunk, &got, nullptr) || got == 0) break;
    done += got;
  }
  return done;
}

std::size_t DecimalDigits(std::uint64_t value) {
  std::size_t digits = 1;
  while (value >= 10) {
    value /= 10;
    ++digits;
  }
  return digits;
}

// The head's text, the marker and the tail, read from a file longer than the bound.
void ReadEnds(HANDLE file, std::uint64_t length, std::uint64_t maxBytes, std::uint64_t headBytes,
              std::string& text) {
  // One block for the whole snapshot, so that growing it never holds two.
  text.reserve(static_cast<std::size_t>(maxBytes) + 1);
  // One byte more than the head, to see whether a CR LF pair straddles its end; if so the
  // pair is the head's.
  text.resize(static_cast<std::size_t>(headBytes) + 1);
  const std::size_t got = ReadAt(file, 0, text.data(), text.size());
  if (got < text.size()) {  // the file shrank meanwhile: what there is, as text mode reads it
    text.resize(FoldTextMode(text.data(), got));
    return;
  }
  std::size_t head = static_cast<std::size_t>(headBytes);
  if (text[head - 1] == '\r' && text[head] == '\n') ++head;
  const bool ended = std::memchr(text.data(), '\x1a', head) != nullptr;
  text.resize(FoldTextMode(text.data(), head));
  if (ended) return;  // the text ends in the head: nothing after it belongs to it

  const std::uint64_t rest = length - head;
  const std::size_t lead = text.empty() || text.back() != '\n' ? 1 : 0;
  const auto markerLength = [lead](std::uint64_t count) {
    return lead + sizeof kLogOmissionPrefix - 1 + DecimalDigits(count) + sizeof kLogOmissionSuffix -
           1;
  };
  // The tail is the longest that leaves room for the head and the marker, whose length
  // depends on the count that the tail leaves. The longest count gives the longest marker,
  // so a tail that fits beside it fits; from there it grows while it still fits.
  const auto fits = [&](std::uint64_t tailLength) {
    return text.size() + (tailLength == rest ? 0 : markerLength(rest - tailLength)) + tailLength <=
           maxBytes;
  };
  // A rest that fits beside the head after all goes out whole, without a marker.
  std::uint64_t tail = rest;
  if (!fits(rest)) {
    tail = maxBytes - text.size() - markerLength(rest);
    while (fits(tail + 1)) ++tail;
  }
  const std::uint64_t marker = tail == rest ? 0 : markerLength(rest - tail);

  const std::size_t headText = text.size();
  text.resize(headText + static_cast<std::size_t>(marker + tail));
  char* const at = text.data() + headText;
  if (marker != 0) {
    char digits[24];
    std::size_t n = 0;
    for (std::uint64_t count = rest - tail; n == 0 || count != 0; count /= 10) {
      digits[n++] = static_cast<char>('0' + count % 10);
    }
    char* out = at;
    if (lead != 0) *out++ = '\n';
    std::memcpy(out, kLogOmissionPrefix, sizeof kLogOmissionPrefix - 1);
    out += sizeof kLogOmissionPrefix - 1;
    while (n != 0) *out++ = digits[--n];
    std::memcpy(out, kLogOmissionSuffix, sizeof kLogOmissionSuffix - 1);
  }
  char* const tailAt = at + marker;
  const std::size_t tailGot = ReadAt(file, length - tail, tailAt, static_cast<std::size_t>(tail));
  text.resize(headText + static_cast<std::size_t>(marker) + FoldTextMode(tailAt, tailGot));
}

HANDLE g_logSnapshotThread = nullptr;
const char* g_logSnapshotPath = nullptr;

DWORD WINAPI TakeLogSnapshot(void*) {
  g_logText = ReadLogSnapshot(g_logSnapshotPath);
  return 0;
}

}  // namespace

std::string ReadLogSnapshot(const char* path, std::uint64_t maxBytes, std::uint64_t headBytes) {
  std::string text;
  // Read-only: the game may leave its log read-only, and nothing is ever written to it.
  // Binary, with the text-mode folding done here in one pass: the run time's text mode
  // handles the log a byte at a time, which a large log makes the player wait for.
  const HANDLE file =
      CreateFileA(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                  nullptr, OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
  if (file == INVALID_HANDLE_VALUE) return text;
  LARGE_INTEGER size;
  if (GetFileSizeEx(file, &size) && size.QuadPart > 0) {
    const auto length = static_cast<std::uint64_t>(size.QuadPart);
    if (length <= maxBytes) {
      text.resize(static_cast<std::size_t>(length));
      text.resize(FoldTextMode(text.data(), ReadAt(file, 0, text.data(), text.size())));
    } else {
      ReadEnds(file, length, maxBytes, headBytes, text);
    }
  }
  CloseHandle(file);
  return text;
}

void StartLogSnapshot(const char* path) {
  FinishLogSnapshot();
  g_logSnapshotPath = path;
  g_logSnapshotThread = CreateThread(nullptr, 0, TakeLogSnapshot, nullptr, 0, nullptr);
  if (g_logSnapshotThread == nullptr) g_logText = ReadLogSnapshot(path);
}

void FinishLogSnapshot() {
  if (g_logSnapshotThread == nullptr) return;
  WaitForSingleObject(g_logSnapshotThread, INFINITE);
  CloseHandle(g_logSnapshotThread);
  g_logSnapshotThread = nullptr;
}
