#include "report/report_documents.h"

#include <gtest/gtest.h>

#include <cstring>

#include "installer_stub.h"
#include "report/report_state.h"

namespace {

GUID FromBytes(std::initializer_list<unsigned char> bytes) {
  GUID id;
  std::memcpy(&id, std::data(bytes), sizeof id);
  return id;
}

TEST(FormatInstallId, ReversesTheFirstThreeGroupsOnly) {
  struct Case {
    GUID id;
    const char* text;
  };
  const Case cases[] = {
      {FromBytes({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}),
       "00000000-0000-0000-0000-000000000000"},
      {FromBytes({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}),
       "04030201-0605-0807-090a-0b0c0d0e0f10"},
      {FromBytes({0x1e, 0x8c, 0x2b, 0x3f, 0x47, 0x9a, 0x0b, 0x4d, 0xb6, 0xe2, 0x71, 0xc5, 0xd0,
                  0x8a, 0x9f, 0x34}),
       "3f2b8c1e-9a47-4d0b-b6e2-71c5d08a9f34"},
      {FromBytes({0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
                  0xff, 0xff, 0xff}),
       "ffffffff-ffff-ffff-ffff-ffffffffffff"},
  };
  for (const Case& c : cases) EXPECT_EQ(FormatInstallId(c.id), c.text);
}

TEST(ReportDocuments, InfoTextIsCompactAndSortedByName) {
  g_installId = FromBytes({0x1e, 0x8c, 0x2b, 0x3f, 0x47, 0x9a, 0x0b, 0x4d, 0xb6, 0xe2, 0x71, 0xc5,
                           0xd0, 0x8a, 0x9f, 0x34});
  EXPECT_EQ(
      SerializeDocument(BuildReportDocument()),
      R"({"platform":"PC","reason":"crash","sender":"3f2b8c1e-9a47-4d0b-b6e2-71c5d08a9f34"})");
}

TEST(ReportDocuments, RuntimeTextWithNothingInstalled) {
  ResetInstallerStub();
  EXPECT_EQ(SerializeDocument(BuildRuntimeDocument(StubInstallState)), R"({"dotnet":[],"vc":[]})");
}

TEST(ReportDocuments, RuntimeTextListsInstalledProductsWithSortedMembers) {
  ResetInstallerStub();
  g_stubAnswers["{6E8E85E8-CE4B-4FF5-91F7-04999C9FAE6A}"] = 5;
  g_stubAnswers["{071C9B48-7C32-4621-A0AC-3F809523288F}"] = 5;
  EXPECT_EQ(
      SerializeDocument(BuildRuntimeDocument(StubInstallState)),
      R"json({"dotnet":[],"vc":[)json"
      R"json({"arch":"x64","guid":"{6E8E85E8-CE4B-4FF5-91F7-04999C9FAE6A}","mscver":1400,"name":"MSVC++ 8.0 (2005)","revision":""},)json"
      R"json({"arch":"x64","guid":"{071C9B48-7C32-4621-A0AC-3F809523288F}","mscver":1400,"name":"MSVC++ 8.0 (2005)","revision":"SP1"}]})json");
}

TEST(ReportDocuments, RepeatedAttemptsGiveIdenticalTexts) {
  g_installId = FromBytes({9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2, 3, 4, 5, 6});
  ResetInstallerStub();
  g_stubAnswers["{7d9c81d7-a921-4503-8518-38fc0c94b692}"] = 5;
  g_stubAnswers["{B12F584A-DE7A-3EE3-8EC4-8A64DBC0F2A7}"] = 5;
  const std::string info = SerializeDocument(BuildReportDocument());
  const std::string runtimes = SerializeDocument(BuildRuntimeDocument(StubInstallState));
  EXPECT_EQ(SerializeDocument(BuildReportDocument()), info);
  EXPECT_EQ(SerializeDocument(BuildRuntimeDocument(StubInstallState)), runtimes);
  EXPECT_EQ(g_stubQueries, 2 * 105) << "each attempt queries the installer afresh";
}

}  // namespace
