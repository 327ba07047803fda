#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "webclient/link_phone.h"

namespace quillomat::webclient {
namespace {

// The text a page gives for its code, as the reading script hands it over.
TEST(PairingCode, EightLettersAndDigitsInTheOrderRead) {
  struct Case {
    const char* shown;
    std::optional<std::string> code;
  };
  const Case cases[] = {
      {"ABCD-EFGH", "ABCD-EFGH"},
      {"A\nB\nC\nD\n-\nE\nF\nG\nH", "ABCD-EFGH"},  // a box per character
      {"  k2l8 qx3m ", "K2L8-QX3M"},
      // Direction marks around the halves of a right-to-left page.
      {"\u200fABCD\u200f-\u200fEFGH\u200f", "ABCD-EFGH"},
      {"\u2067ABCD\u2069 \u2067EFGH\u2069", "ABCD-EFGH"},
      // Half drawn, or not a code at all.
      {"", std::nullopt},
      {"ABCD-", std::nullopt},
      {"ABCD-EFGH-I", std::nullopt},
      {"Loading\u2026", std::nullopt},
      // Digits of another script are no part of a code the phone takes.
      {"ABCD-EFG\u0661", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(pairing_code_of(c.shown), c.code) << c.shown;
  }
}

TEST(PairingCode, LifetimeFromThePagesWords) {
  struct Case {
    const char* words;
    std::optional<int> seconds;
  };
  const Case cases[] = {
      {"The code expires in 60 seconds.", 60},
      {"Code expires in 3 minutes", 180},
      {"expires in 1 minute", 60},
      {"expires in 45s", 45},
      {"Expires in 2 min", 120},
      {"This code expires soon", std::nullopt},
      {"", std::nullopt},
      // A number that counts something else.
      {"Step 2 of 3", std::nullopt},
      {"expires in 10 mississippis", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(code_lifetime_seconds(c.words), c.seconds) << c.words;
  }
}

}  // namespace
}  // namespace quillomat::webclient
