#include "report/runtime_inventory.h"

#include <gtest/gtest.h>

#include <cctype>
#include <regex>
#include <set>

#include "installer_stub.h"

namespace {

const RuntimeProduct& Row(int number) { return kRuntimeProducts[number - 1]; }

TEST(RuntimeTable, RowsAreWellFormed) {
  const std::regex productCode(
      "\\{[0-9A-Fa-f]{8}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{12}\\}");
  std::set<std::string> codes;
  for (const RuntimeProduct& product : kRuntimeProducts) {
    SCOPED_TRACE(product.guid);
    EXPECT_TRUE(std::regex_match(product.guid, productCode));
    EXPECT_TRUE(codes.insert(product.guid).second) << "duplicate product code";
    EXPECT_TRUE(product.arch == "x86" || product.arch == "x64" || product.arch == "IA64");
    EXPECT_LE(product.revision.size(), 44u);
    EXPECT_TRUE(product.name.size() == 17 || product.name.size() == 18);
  }
}

TEST(RuntimeTable, ReleasesKeepTheirVersionNumbers) {
  struct Release {
    int first, last;
    const char* name;
    unsigned mscver;
  };
  const Release releases[] = {
      {1, 11, "MSVC++ 8.0 (2005)", 1400},    {12, 25, "MSVC++ 9.0 (2008)", 1500},
      {26, 33, "MSVC++ 10.0 (2010)", 1600},  {34, 39, "MSVC++ 11.0 (2012)", 1700},
      {40, 45, "MSVC++ 12.0 (2013)", 1800},  {46, 63, "MSVC++ 14.0 (2015)", 1900},
      {64, 105, "MSVC++ 14.1 (2017)", 1910},
  };
  for (const Release& release : releases) {
    for (int row = release.first; row <= release.last; ++row) {
      SCOPED_TRACE(row);
      EXPECT_EQ(Row(row).name, release.name);
      EXPECT_EQ(Row(row).mscver, release.mscver);
    }
  }
}

TEST(RuntimeTable, KeepsLetterCaseAndOddOrderAsPublished) {
  const std::set<int> lowerCaseRows = {64, 65, 90, 91, 96, 97};
  const std::set<int> emptyRevisionRows = {1, 2, 3, 12, 13, 14, 26, 27, 28};
  for (int row = 1; row <= 105; ++row) {
    SCOPED_TRACE(row);
    const std::string& code = Row(row).guid;
    const bool hasLower =
        std::any_of(code.begin(), code.end(), [](char c) { return std::islower(c); });
    const bool hasUpper =
        std::any_of(code.begin(), code.end(), [](char c) { return std::isupper(c); });
    EXPECT_EQ(hasLower, lowerCaseRows.count(row) == 1);
    EXPECT_EQ(hasUpper, lowerCaseRows.count(row) == 0);
    EXPECT_EQ(Row(row).revision.empty(), emptyRevisionRows.count(row) == 1);
  }
  EXPECT_EQ(Row(96).arch, "x64");
  EXPECT_EQ(Row(97).arch, "x86");
  EXPECT_EQ(Row(100).revision, "14.12.25810 - Minimum runtime");
  EXPECT_EQ(Row(102).revision, "14.14.26429 - Minimum Runtime");
  EXPECT_EQ(Row(46).guid, "{74D0E5DB-B326-4DAE-A6B2-445B9DE1836E}");
  EXPECT_EQ(Row(105).guid, "{6F0267F3-7467-350D-A8C8-33B72E3658D8}");
}

TEST(QueryRuntimeInventory, NothingInstalledGivesAnEmptyArray) {
  ResetInstallerStub();
  const nlohmann::json result = QueryRuntimeInventory(StubInstallState);
  EXPECT_TRUE(result.is_array());
  EXPECT_TRUE(result.empty());
  EXPECT_EQ(g_stubQueries, 105);
}

TEST(QueryRuntimeInventory, OnlyTheAnswerInstalledCounts) {
  // Absent, advertised, removed, bad configuration, invalid argument, unknown, and a value
  // the installer does not define.
  for (INT answer : {-1, -2, -6, 0, 1, 2, 3, 4, 6, 7}) {
    SCOPED_TRACE(answer);
    ResetInstallerStub(answer);
    EXPECT_TRUE(QueryRuntimeInventory(StubInstallState).empty());
  }
}

TEST(QueryRuntimeInventory, EverythingInstalledListsAllRowsInTableOrder) {
  ResetInstallerStub(kInstallStateDefault);
  const nlohmann::json result = QueryRuntimeInventory(StubInstallState);
  ASSERT_EQ(result.size(), 105u);
  for (int row = 1; row <= 105; ++row) {
    const nlohmann::json& element = result[row - 1];
    EXPECT_EQ(element, (nlohmann::json{{"guid", Row(row).guid},
                                       {"name", Row(row).name},
                                       {"mscver", Row(row).mscver},
                                       {"arch", Row(row).arch},
                                       {"revision", Row(row).revision}}))
        << "row " << row;
  }
  EXPECT_TRUE(result[0]["mscver"].is_number_unsigned());
}

TEST(QueryRuntimeInventory, ListsOnlyInstalledRowsEachQueriedOnce) {
  ResetInstallerStub();
  for (int row : {97, 1, 4, 96, 64}) g_stubAnswers[Row(row).guid] = kInstallStateDefault;
  const nlohmann::json result = QueryRuntimeInventory(StubInstallState);
  EXPECT_EQ(g_stubQueries, 105);
  ASSERT_EQ(result.size(), 5u);
  // Rows 1 and 4 differ only in revision and both appear; 96 (x64) precedes 97 (x86).
  EXPECT_EQ(result[0]["guid"], Row(1).guid);
  EXPECT_EQ(result[0]["revision"], "");
  EXPECT_EQ(result[1]["guid"], Row(4).guid);
  EXPECT_EQ(result[2]["guid"], "{7d9c81d7-a921-4503-8518-38fc0c94b692}");
  EXPECT_EQ(result[3]["arch"], "x64");
  EXPECT_EQ(result[4]["arch"], "x86");
}

}  // namespace
