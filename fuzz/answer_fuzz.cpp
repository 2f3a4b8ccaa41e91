// The server's answer as the transfer hands it over: a status, then the body in pieces
// through AppendAnswerBytes until it refuses one, then ReadReportId. The bound holds for any
// pieces (a refused piece is not kept, and the transfer ends there), and a report ID is
// stored only for status 200 with a JSON object whose "uuid" is a string.
//
// The input: 8 bytes of status (two small codes chosen by their high bit, else any value),
// then pieces, each a control byte and a 16-bit length: a piece of that many bytes taken
// from the input, or, with the control byte's low bit set, that many copies of the next
// byte (sixteen times as many with its second bit set too), so that a few bytes of input
// can reach the bound of a megabyte while most runs stay short and quick.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "report/server_answer.h"

namespace {

struct Reader {
  const std::uint8_t* data;
  std::size_t size;
  std::size_t at = 0;
  std::size_t Take(std::size_t count) {
    const std::size_t taken = count < size - at ? count : size - at;
    at += taken;
    return taken;
  }
  std::uint64_t Number(std::size_t bytes) {
    std::uint64_t value = 0;
    for (std::size_t k = 0; k < bytes && at < size; ++k) value = value << 8 | data[at++];
    return value;
  }
};

long Status(Reader& in) {
  const std::uint64_t raw = in.Number(8);
  if (raw >> 63) return (raw & 1) ? 200 : static_cast<long>(raw & 0x3FF);
  return static_cast<long>(raw);
}

// The answer the program should take, found with the library's own means but without the
// program's code: a JSON object with exactly one member "uuid", a string.
bool WellFormedAnswer(long status, const std::string& body, std::string& id) {
  if (status != 200) return false;
  const nlohmann::json parsed = nlohmann::json::parse(body, nullptr, false);
  if (parsed.is_discarded() || !parsed.is_object() || parsed.count("uuid") != 1) return false;
  const nlohmann::json& uuid = parsed["uuid"];
  if (!uuid.is_string()) return false;
  id = uuid.get<std::string>();
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Reader in{data, size};
  const long status = Status(in);
  std::string answer;
  std::string model;  // what a plain reading of the bound keeps
  bool refused = false;
  while (in.at < in.size && !refused) {
    const std::uint8_t control = static_cast<std::uint8_t>(in.Number(1));
    const std::size_t length = static_cast<std::size_t>(in.Number(2));
    std::string piece;
    if (control & 1) {
      const char fill = static_cast<char>(in.Number(1));
      piece.assign((control & 2) ? length * 16 : length, fill);
    } else {
      const std::size_t from = in.at;
      piece.assign(reinterpret_cast<const char*>(data + from), in.Take(length));
    }
    const bool fits = model.size() + piece.size() <= kMaxAnswerBytes;
    const bool taken = AppendAnswerBytes(answer, std::string_view(piece));
    if (taken != fits) __builtin_trap();
    if (taken) model += piece;
    // Also where the piece was refused: none of it may have been kept.
    if (answer.size() > kMaxAnswerBytes || answer != model) __builtin_trap();
    refused = !taken;
  }

  const std::string untouched = "\x01untouched";
  std::string id = untouched;
  std::string expectedId;
  const bool expected = WellFormedAnswer(status, answer, expectedId);
  const bool read = ReadReportId(status, answer, id);
  if (read != expected) __builtin_trap();
  if (read ? id != expectedId : id != untouched) __builtin_trap();
  return 0;
}
