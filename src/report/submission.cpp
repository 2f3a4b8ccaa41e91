#include "report/submission.h"

#include <windows.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include <cpr/cpr.h>

#include "report/log_snapshot.h"
#include "report/report_documents.h"
#include "report/report_state.h"

#ifndef REPORT_URL
#error "REPORT_URL must be set by the build"
#endif

namespace {

const char kReportUrl[] = REPORT_URL;
const char kWindowlessComment[] = "no comment because failed to create a window";

// The window neither repaints nor takes input while a report is under way, so a server
// that accepts the connection and then stalls would freeze the player's window for good
// (libcurl waits up to 300 s to connect and forever for a silent transfer). Past these
// bounds the attempt fails like any other, and the comment stays for another try.
constexpr std::chrono::seconds kConnectTimeout{30};
constexpr std::int32_t kStallBytesPerSecond = 1;
constexpr std::chrono::seconds kStallTime{30};

void ShowDeliveryError() {
  MessageBoxW(nullptr, L"Не удалось отправить репорт.\nПопробуйте еще раз", L"Ошибка",
              MB_ICONERROR | MB_OK);
}

}  // namespace

bool DeliverReport(int& transferError) {
  FinishLogSnapshot();
  long status = 0;
  std::string answer;
  bool answerTooLong = false;
  {
    const std::string info = SerializeDocument(BuildReportDocument());
    const std::string runtimes = SerializeDocument(BuildRuntimeDocument());
    // The log goes out as file data straight from the snapshot: libcurl reads it where it
    // is (scripts/cpr-small.patch), so it is held once. It is declared application/json
    // like the documents because the server expects it so.
    const char* log = g_logText.data();
    // Read through a pointer that the optimiser cannot see through, so that the URL stays
    // one plain string in the program instead of being folded into immediate stores:
    // anyone can then read which server a build posts to, and the release check does.
    const char* volatile url = kReportUrl;
    cpr::Session session;
    session.SetUrl(cpr::Url{static_cast<const char*>(url)});
    session.SetMultipart(cpr::Multipart{
        {"info", info, "application/json"},
        {"rts", runtimes, "application/json"},
        {"log", cpr::Buffer{log, log + g_logText.size(), "log.txt"}, "application/json"},
        {"comment", std::string(g_comment), "text/plain"},
    });
    session.SetConnectTimeout(cpr::ConnectTimeout{kConnectTimeout});
    session.SetLowSpeed(cpr::LowSpeed{kStallBytesPerSecond, kStallTime});
    // Refusing the next piece ends the transfer at once, as a failed one.
    session.SetWriteCallback(cpr::WriteCallback{[&](const std::string_view& data, intptr_t) {
      answerTooLong = !AppendAnswerBytes(answer, data);
      return !answerTooLong;
    }});
    // Redirects are still followed, but only to HTTPS: the report holds the player's log
    // and comment, and a redirect must never send them on in plain text, nor anywhere
    // but to another HTTPS address.
    CURL* handle = session.GetCurlHolder()->handle;
    curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(handle, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    // A form that could not be built whole (a part that could not be attached) is never
    // sent: the post ends with libcurl's error and status 0, a failed delivery.
    const cpr::Response response = session.Post();
    status = response.status_code;
    transferError = static_cast<int>(response.error.code);
  }
  return !answerTooLong && ReadReportId(status, answer, g_reportId);
}

void SendReport() {
  int transferError = 0;
  if (!DeliverReport(transferError)) {
    ShowDeliveryError();
    return;
  }
  g_reportSent = true;
}

void SendReportWithoutWindow() {
  // Destroying the window posted a quit request. A modal message box that meets it in the
  // queue closes at once, so the player would never see that sending failed.
  MSG pending;
  while (PeekMessageW(&pending, nullptr, WM_QUIT, WM_QUIT, PM_REMOVE)) {
  }
  std::memcpy(g_comment, kWindowlessComment, sizeof kWindowlessComment);
  SendReport();
  ExitProcess(0);
}
