#include "report/submission.h"

#include <gtest/gtest.h>

namespace {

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
  EXPECT_TRUE(AppendAnswerBytes(shortAnswer, std::string(kMaxAnswerBytes - shortAnswer.size(), ' ')));
}

}  // namespace
