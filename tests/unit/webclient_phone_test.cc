#include <gtest/gtest.h>

#include <string>

#include "webclient/phases.h"

namespace quillomat::webclient {
namespace {

TEST(PhoneDigits, Normalises) {
  struct Case {
    const char* phone;
    const char* expected;
  };
  const Case cases[] = {
      {"9876543210", "919876543210"},
      {"09876543210", "919876543210"},
      {"+91 98765 43210", "919876543210"},
      {"19876543210", "19876543210"},  // 11 digits not starting with 0 stay
      {"1234567", "1234567"},
      {"(987) 654-3210", "919876543210"},
      // Arabic-Indic digits come out as ASCII, so URL and search get digits.
      {"\u0669\u0668\u0667\u0666\u0665\u0664\u0663\u0662\u0661\u0660", "919876543210"},
      {"\u2460\u00b2345678901", "12345678901"},  // circled one, superscript two
      {"no digits here", ""},
      {"", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(phone_digits(c.phone), c.expected) << "phone: " << c.phone;
  }
}

TEST(IsPhoneMatch, Table) {
  struct Case {
    const char* target;
    const char* row;
    bool expected;
  };
  const Case cases[] = {
      // Separators, country code and the row's time all fall away.
      {"919876543210", "Alice +91 98765 43210 10:45", true},
      {"919876543210", "Alice\n98765-43210", true},
      {"919876543210", "Bob +91 98765 43211 10:45", false},
      {"919876543210", "Carol 9876 10:45 543210", false},  // broken run
      {"919876543210", "", false},
      {"1234567", "call 123-4567 now", true},  // 7 digits: the whole target
      {"123456", "123456", false},             // shorter than 7 never matches
      {"", "123456789", false},
      {"\u0669\u0668\u0667\u0666\u0665\u0664\u0663\u0662\u0661\u0660", "+91 98765 43210", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_phone_match(c.target, c.row), c.expected) << c.target << " vs " << c.row;
  }
}

}  // namespace
}  // namespace quillomat::webclient
