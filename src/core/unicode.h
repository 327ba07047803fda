#pragma once
// The few Unicode facts the tool needs, generated from the Unicode Character
// Database: white space (White_Space property), digits (numeric type
// Decimal or Digit) and the simple lower-case mapping.

#include <span>
#include <string>
#include <string_view>

namespace quillomat::unicode {

// Decodes UTF-8; byte sequences that are not valid UTF-8 are dropped.
std::u32string decode_utf8_lossy(std::string_view utf8);
// Decodes UTF-8 the way Python decodes POSIX command-line arguments: each
// byte that is not valid UTF-8 becomes the lone surrogate U+DC00 + byte.
std::u32string decode_utf8_escaped(std::string_view utf8);
std::string encode_utf8(std::u32string_view text);

bool is_white_space(char32_t c);
// 0-9 for a character of numeric type Decimal or Digit (ASCII digits, other
// scripts' decimal digits, superscript and circled digits), else -1.
int digit_value(char32_t c);
// Numeric type Decimal only (general category Nd), the digits that regular
// expressions' \d matches.
bool is_decimal(char32_t c);
// Simple (one-to-one) lower-case mapping; unchanged when there is none.
char32_t to_lower(char32_t c);

std::u32string trim(std::u32string_view text);

// A-Z as a-z, byte by byte; every other byte as it is (so that no stray
// byte of a setting or a name vanishes into a word).
std::string ascii_lower(std::string_view text);

// The typographic quotes, apostrophes and dashes that pages write where a
// text written by hand has the ASCII one, each with that ASCII character.
struct Lookalike {
  char32_t c;
  char ascii;
};
std::span<const Lookalike> lookalikes();
// `utf8` with each look-alike as its ASCII character, the rest as it is.
std::string fold_lookalikes(std::string_view utf8);

// A name as the tool compares names (a group's title): direction marks and
// invisible characters dropped, each run of white space one space,
// trimmed; case kept, as the page's own comparison keeps it.
std::string normalised_name(std::string_view name);

}  // namespace quillomat::unicode
