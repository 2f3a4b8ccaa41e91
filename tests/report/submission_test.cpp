#include "report/submission.h"

#include <cpr/error.h>
#include <curl/curl.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "report/report_state.h"

namespace {

// libcurl's allocator, as libcurl lets a program set it, with one failure on demand: the
// copy of the log part's file name that curl_mime_filename makes while the form is built.
// That is a real call of attaching the log failing the one way it can (out of memory);
// nothing of the program is replaced.
bool g_refuseLogFileName = false;
int g_logFileNameRefusals = 0;

char* CopyUnlessLogFileName(const char* text) {
  if (g_refuseLogFileName && std::strcmp(text, "log.txt") == 0) {
    ++g_logFileNameRefusals;
    return nullptr;
  }
  return _strdup(text);
}

// Before anything in this process uses libcurl.
const bool kAllocatorSet =
    curl_global_init_mem(CURL_GLOBAL_DEFAULT, std::malloc, std::free, std::realloc,
                         CopyUnlessLogFileName, std::calloc) == CURLE_OK;

// cpr sent a form whose part failed to attach without it, and the server's 200 made that
// loss look like a delivery. Now such a form never leaves: the post ends at the form with
// the failed call's error, before any connection, and the delivery fails (SendReport then
// shows the error box, as for any failed delivery).
TEST(DeliverReport, AFormWhoseLogCannotBeAttachedFailsTheDelivery) {
  ASSERT_TRUE(kAllocatorSet);
  g_logText = "the game's log\n";
  g_reportId = "unchanged";
  g_reportSent = false;

  g_refuseLogFileName = true;
  int error = 0;
  const bool delivered = DeliverReport(error);
  g_refuseLogFileName = false;

  EXPECT_FALSE(delivered);
  EXPECT_EQ(g_logFileNameRefusals, 1) << "the log part's file name was to be attached once";
  // Not a connection's failure: the form was never sent.
  EXPECT_EQ(error, static_cast<int>(cpr::ErrorCode::OUT_OF_MEMORY));
  EXPECT_EQ(g_reportId, "unchanged");
  EXPECT_FALSE(g_reportSent);
}

TEST(ReadReportId, AcceptsOnlyStatus200WithAStringUuid) {
  struct Case {
    long status;
    const char* body;
    bool accepted;
    const char* id;
  };
  const Case cases[] = {
      {200, R"({"uuid":"5b0c2f4e-8a1d-4e7b-9c3f-2d6e1a7b8c90"})", true,
       "5b0c2f4e-8a1d-4e7b-9c3f-2d6e1a7b8c90"},
      {200, R"({"uuid":""})", true, ""},
      {200, " {\"other\":1,\"uuid\":\"a b\",\"more\":[1,2]}\n", true, "a b"},
      {200, R"({"uuid":"Ид-\u0001"})", true, "Ид-\x01"},
      // Failed deliveries: other statuses, whatever the body.
      {0, R"({"uuid":"x"})", false, nullptr},
      {201, R"({"uuid":"x"})", false, nullptr},
      {204, "", false, nullptr},
      {400, R"({"uuid":"x"})", false, nullptr},
      {500, "Internal Server Error", false, nullptr},
      // Status 200 with an answer that is not the expected object.
      {200, "", false, nullptr},
      {200, "<html>proxy login</html>", false, nullptr},
      {200, R"({"uuid":"x")", false, nullptr},
      {200, R"({"uuid":"x"} trailing)", false, nullptr},
      {200, R"(["uuid"])", false, nullptr},
      {200, R"("uuid")", false, nullptr},
      {200, "null", false, nullptr},
      {200, R"({})", false, nullptr},
      {200, R"({"UUID":"x"})", false, nullptr},
      {200, R"({"uuid":42})", false, nullptr},
      {200, R"({"uuid":null})", false, nullptr},
      {200, R"({"uuid":["x"]})", false, nullptr},
      {200, R"({"uuid":{"id":"x"}})", false, nullptr},
      {200, "{\"uuid\":\"\xff\xfe\"}", false, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.status << " " << c.body);
    std::string id = "unchanged";
    EXPECT_EQ(ReadReportId(c.status, c.body, id), c.accepted);
    EXPECT_EQ(id, c.accepted ? c.id : "unchanged");
  }
}

TEST(AppendAnswerBytes, TakesAnswersUpToTheBoundAndNotAByteMore) {
  // The pieces come as the network delivers them; the bound holds for their sum.
  std::string answer;
  const std::string piece(16384, ' ');
  for (std::size_t k = 0; k < kMaxAnswerBytes / piece.size(); ++k) {
    ASSERT_TRUE(AppendAnswerBytes(answer, piece));
  }
  EXPECT_EQ(answer.size(), kMaxAnswerBytes);
  EXPECT_TRUE(AppendAnswerBytes(answer, ""));
  EXPECT_FALSE(AppendAnswerBytes(answer, "x"));
  EXPECT_EQ(answer.size(), kMaxAnswerBytes) << "a refused piece is not kept";

  std::string shortAnswer = R"({"uuid":"x"})";
  EXPECT_FALSE(AppendAnswerBytes(shortAnswer, std::string(kMaxAnswerBytes, ' ')));
  EXPECT_EQ(shortAnswer, R"({"uuid":"x"})");
  EXPECT_TRUE(
      AppendAnswerBytes(shortAnswer, std::string(kMaxAnswerBytes - shortAnswer.size(), ' ')));
}

}  // namespace
