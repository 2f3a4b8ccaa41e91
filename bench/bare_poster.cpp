// Benchmark baseline: the reporter's four-part form, posted with nothing but the same static
// libcurl over Schannel that the reporter links. Same part names, content types and file
// name; the log part's bytes are handed to libcurl from memory, as the reporter does.
//   bare_poster.exe URL LOG-FILE
// Exit code 0 when the server answered 200, 1 otherwise, 2 when the log cannot be read.
#include <curl/curl.h>

#include <cstdio>
#include <string>

namespace {

const char kInfo[] =
    R"({"platform":"PC","reason":"crash","sender":"00000000-0000-0000-0000-000000000000"})";
const char kRuntimes[] = R"({"dotnet":[],"vc":[]})";
const char kComment[] = "bench";

size_t Discard(char*, size_t size, size_t count, void*) { return size * count; }

bool ReadWholeFile(const char* path, std::string& bytes) {
  FILE* file = std::fopen(path, "rb");
  if (file == nullptr) return false;
  std::fseek(file, 0, SEEK_END);
  const long length = std::ftell(file);
  std::fseek(file, 0, SEEK_SET);
  bytes.resize(length > 0 ? static_cast<size_t>(length) : 0);
  const bool read = std::fread(bytes.data(), 1, bytes.size(), file) == bytes.size();
  std::fclose(file);
  return read;
}

void AddPart(curl_mime* form, const char* name, const char* data, size_t size, const char* type,
             const char* fileName) {
  curl_mimepart* part = curl_mime_addpart(form);
  curl_mime_name(part, name);
  curl_mime_data(part, data, size);
  curl_mime_type(part, type);
  if (fileName != nullptr) curl_mime_filename(part, fileName);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  std::string log;
  if (!ReadWholeFile(argv[2], log)) return 2;

  CURL* curl = curl_easy_init();
  curl_mime* form = curl_mime_init(curl);
  AddPart(form, "info", kInfo, sizeof kInfo - 1, "application/json", nullptr);
  AddPart(form, "rts", kRuntimes, sizeof kRuntimes - 1, "application/json", nullptr);
  AddPart(form, "log", log.data(), log.size(), "application/json", "log.txt");
  AddPart(form, "comment", kComment, sizeof kComment - 1, "text/plain", nullptr);
  curl_easy_setopt(curl, CURLOPT_URL, argv[1]);
  curl_easy_setopt(curl, CURLOPT_MIMEPOST, form);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, Discard);

  long status = 0;
  if (curl_easy_perform(curl) == CURLE_OK) curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_mime_free(form);
  curl_easy_cleanup(curl);
  return status == 200 ? 0 : 1;
}
