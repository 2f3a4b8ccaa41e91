#include "shell/startup.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(IsLaunchPhrase, OnlyTheExactPhrasePasses) {
  const std::wstring phrase = kLaunchPhrase;
  EXPECT_EQ(phrase.size(), 37u);
  EXPECT_TRUE(IsLaunchPhrase(phrase.c_str()));
  const std::wstring refused[] = {
      L"",
      phrase + L" ",
      L" " + phrase,
      L"\"" + phrase + L"\"",
      phrase.substr(0, 36),
      L"the game crashed; collect the report.",
      phrase + L"\t",
      // Same text once the upper byte of a code unit is dropped: compared as 16-bit units.
      std::wstring(phrase).replace(0, 1, 1, static_cast<wchar_t>(0x0100 | L'T')),
  };
  for (const std::wstring& line : refused) {
    SCOPED_TRACE(testing::Message() << line.size() << " code units");
    EXPECT_FALSE(IsLaunchPhrase(line.c_str()));
  }
  EXPECT_FALSE(IsLaunchPhrase(nullptr));
}

}  // namespace
