// The server's answer, read apart from the transfer so that it needs neither Win32 nor
// cpr: the fuzz build runs it on Linux under sanitizers.
#include "report/server_answer.h"

#include <nlohmann/json.hpp>

bool AppendAnswerBytes(std::string& answer, std::string_view data) {
  if (data.size() > kMaxAnswerBytes - answer.size()) return false;
  answer.append(data);
  return true;
}

bool ReadReportId(long statusCode, const std::string& body, std::string& reportId) {
  if (statusCode != 200) return false;
  // A proxy's error page or a half-written answer can come with 200 too; parse without
  // exceptions so that such an answer is a failed delivery rather than the end of the
  // program.
  const nlohmann::json answer = nlohmann::json::parse(body, nullptr, false);
  if (!answer.is_object()) return false;
  const auto uuid = answer.find("uuid");
  if (uuid == answer.end() || !uuid->is_string()) return false;
  reportId = uuid->get<std::string>();
  return true;
}
