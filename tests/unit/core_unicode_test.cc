#include "core/unicode.h"

#include <gtest/gtest.h>

namespace quillomat::unicode {
namespace {

TEST(Unicode, DigitValues) {
  struct Case {
    char32_t c;
    int value;
  };
  const Case cases[] = {
      {U'0', 0},      {U'7', 7},      {U'9', 9},
      {U'\u0663', 3},  // Arabic-Indic three
      {U'\u0966', 0},  // Devanagari zero
      {U'\u096F', 9},  // Devanagari nine
      {U'\u00B2', 2},  // superscript two
      {U'\u2070', 0},  // superscript zero, apart from the Latin-1 superscripts
      {U'\u2460', 1},  // circled one
      {U'\u2468', 9},  // circled nine
      {U'\U0001D7CE', 0},  // mathematical bold zero, beyond the BMP
      {U'\u2469', -1},  // circled ten: numeric, but not a digit
      {U'\u00BD', -1},  // one half
      {U'\u2167', -1},  // roman numeral eight
      {U'a', -1},     {U'/', -1},     {U':', -1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(digit_value(c.c), c.value) << "U+" << std::hex << static_cast<unsigned>(c.c);
  }
}

TEST(Unicode, DecimalExcludesOtherDigits) {
  EXPECT_TRUE(is_decimal(U'5'));
  EXPECT_TRUE(is_decimal(U'\u0663'));
  EXPECT_FALSE(is_decimal(U'\u00B2'));
  EXPECT_FALSE(is_decimal(U'\u2460'));
  EXPECT_FALSE(is_decimal(U'x'));
}

TEST(Unicode, WhiteSpaceAndTrim) {
  for (char32_t c : {U'\t', U'\n', U'\v', U'\f', U'\r', U' ', U'\u0085', U'\u00A0', U'\u1680', U'\u2000',
                     U'\u200A', U'\u2028', U'\u2029', U'\u202F', U'\u205F', U'\u3000'}) {
    EXPECT_TRUE(is_white_space(c)) << static_cast<unsigned>(c);
  }
  for (char32_t c : {U'\u200B', U'\uFEFF', U'\u180E', U'a', U'\0'}) {
    EXPECT_FALSE(is_white_space(c)) << static_cast<unsigned>(c);
  }
  EXPECT_EQ(trim(U"\u00A0\t a b\u3000 "), U"a b");
  EXPECT_EQ(trim(U"\u200Bx\u200B"), U"\u200Bx\u200B");
  EXPECT_EQ(trim(U" \u2003 "), U"");
}

TEST(Unicode, LowerCase) {
  EXPECT_EQ(to_lower(U'A'), U'a');
  EXPECT_EQ(to_lower(U'a'), U'a');
  EXPECT_EQ(to_lower(U'_'), U'_');
  EXPECT_EQ(to_lower(U'\u03A9'), U'\u03C9');  // Omega
  EXPECT_EQ(to_lower(U'\u0100'), U'\u0101');  // alternating upper/lower block
  EXPECT_EQ(to_lower(U'\u0101'), U'\u0101');
  EXPECT_EQ(to_lower(U'\u212A'), U'k');       // Kelvin sign
}

TEST(Unicode, DecodeDropsInvalidSequences) {
  struct Case {
    const char* name;
    std::string in;
    std::u32string out;
  };
  const Case cases[] = {
      {"valid mix", "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", U"a\u00E9\u20AC\U0001F600"},
      {"lone continuation", "a\x80" "b", U"ab"},
      {"overlong two-byte", "\xC0\xAF" "x", U"x"},
      {"overlong three-byte", "\xE0\x80\xAF" "x", U"x"},
      {"overlong four-byte", "\xF0\x80\x80\xAF" "x", U"x"},
      {"surrogate", "a\xED\xA0\x80" "b", U"ab"},
      {"above U+10FFFF", "\xF4\x90\x80\x80" "z", U"z"},
      {"F5 lead", "\xF5\x80\x80\x80" "z", U"z"},
      {"truncated at end", "ok\xE2\x82", U"ok"},
      {"truncated before ASCII", "\xE2\x82" "A", U"A"},
      {"truncated before a valid sequence", "\xF0\x9F\xC3\xA9", U"\u00E9"},
      {"FF byte", "\xFF" "1", U"1"},
      {"largest code point", "\xF4\x8F\xBF\xBF", U"\U0010FFFF"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decode_utf8_lossy(c.in), c.out) << c.name;
  }
}

TEST(Unicode, EncodeRoundTrips) {
  const std::u32string text = U"a\u00E9\u0800\uFFFD\U00010000\U0010FFFF";
  EXPECT_EQ(decode_utf8_lossy(encode_utf8(text)), text);
  EXPECT_EQ(encode_utf8(U"\u20AC"), "\xE2\x82\xAC");
}

}  // namespace
TEST(Unicode, LookalikesFoldToTheirAsciiForms) {
  EXPECT_EQ(fold_lookalikes("Couldn\u2019t \u201Clink\u201D \u2013 \u02BCa\u2011b\u2212"), "Couldn't \"link\" - 'a-b-");
  // Everything else stays, bytes that are no UTF-8 included.
  EXPECT_EQ(fold_lookalikes("caf\u00e9 \u2026 \xff\xe2\x80"), "caf\u00e9 \u2026 \xff\xe2\x80");
}

}  // namespace quillomat::unicode
