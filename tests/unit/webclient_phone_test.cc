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

TEST(ShownPhoneNumber, OnlyALineThatIsANumberAlone) {
  struct Case {
    const char* line;
    const char* digits;  // nullptr: no number
  };
  const Case cases[] = {
      {"+91 98765 43210", "919876543210"},
      {"+1 (415) 555-0123", "14155550123"},
      {"98765-43210", "9876543210"},
      {"  +44\u00a07700\u00a0900123 ", "447700900123"},      // no-break spaces, padding
      {"\u202a+44 7700 900123\u202c", "447700900123"},        // direction marks
      {"~ +55 11 98765-4321", "5511987654321"},                // a name known from the account
      {"\u0669\u0668\u0667\u0666\u0665\u0664\u0663\u0662\u0661\u0660", "9876543210"},
      {"Please call my colleague on +447700900123 tomorrow", nullptr},  // a sentence
      {"10:45", nullptr},                                       // a time
      {"+91 98765 43210 10:45", nullptr},                       // a time on the same line
      {"9876 10:45 543210", nullptr},
      {"98765   43210", nullptr},                               // a gap, not a separator
      {"123456", nullptr},                                      // too short
      {"1234567890123456", nullptr},                            // longer than any number
      {"+", nullptr},
      {"", nullptr},
      {"98765 43210-", nullptr},
  };
  for (const Case& c : cases) {
    const auto shown = shown_phone_number(c.line);
    if (c.digits) {
      EXPECT_EQ(shown.value_or("(none)"), c.digits) << c.line;
    } else {
      EXPECT_FALSE(shown) << c.line << " gave " << *shown;
    }
  }
}

TEST(IsPhoneMatch, ANumberShownOnALineOfItsOwnEndingWithTheKey) {
  struct Case {
    const char* target;
    const char* row;
    bool expected;
  };
  const Case cases[] = {
      // The country code and separators fall away; the name and the time
      // are lines of their own.
      {"919876543210", "Alice\n10:45\n+91 98765 43210", true},
      {"919876543210", "Alice\n98765-43210", true},
      {"919876543210", "+91 98765 43211\n10:45", false},
      // Another number that holds the key one digit in, or that a time
      // would complete, is someone else.
      {"5511987654321", "Ravi\n+91 98765 43210", false},
      {"919876543210", "Carol\n9876\n543210", false},
      {"919876543210", "Alice +91 98765 43210 10:45", false},
      // A message that mentions the number is not the number's chat.
      {"447700900123", "Bilal\n10:02\nPlease call my colleague on +447700900123 tomorrow", false},
      {"447700900123", "+44 7700 900123", true},
      {"919876543210", "", false},
      {"1234567", "Shop\n123-4567", true},  // 7 digits: the whole target
      {"123456", "123456", false},           // shorter than 7 never matches
      {"", "123456789", false},
      {"\u0669\u0668\u0667\u0666\u0665\u0664\u0663\u0662\u0661\u0660", "+91 98765 43210", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_phone_match(c.target, c.row), c.expected) << c.target << " vs " << c.row;
  }
}

}  // namespace
}  // namespace quillomat::webclient
