#include <optional>
#include <string>
#include <string_view>

#include "core/unicode.h"
#include "webclient/phases.h"

namespace quillomat::webclient {
namespace {

// E.164 allows at most 15 digits; fewer than 7 is no subscriber number.
constexpr std::size_t kMinNumberDigits = 7;
constexpr std::size_t kMaxNumberDigits = 15;

// Every Unicode digit (Decimal or Digit numeric type) as its ASCII digit, so
// the number can go into a URL and a search box as plain digits.
std::string ascii_digits(std::string_view text) {
  std::string out;
  for (char32_t c : unicode::decode_utf8_lossy(text)) {
    int v = unicode::digit_value(c);
    if (v >= 0) out += static_cast<char>('0' + v);
  }
  return out;
}

// Marks that pages put around numbers to keep their direction, and the
// zero-width characters: they are no part of what is shown.
bool is_invisible_mark(char32_t c) {
  return c == 0x200B || c == 0x200C || c == 0x200D || c == 0x200E || c == 0x200F || (c >= 0x202A && c <= 0x202E) ||
         (c >= 0x2066 && c <= 0x2069) || c == 0xFEFF;
}

// What a client writes between the groups of a number.
bool is_number_separator(char32_t c) {
  return unicode::is_white_space(c) || c == U'-' || c == U'.' || c == U'(' || c == U')' ||
         (c >= 0x2010 && c <= 0x2013);
}

}  // namespace

std::string phone_digits(std::string_view phone) {
  std::string digits = ascii_digits(phone);
  if (digits.size() == 10) return "91" + digits;
  if (digits.size() == 11 && digits.front() == '0') return "91" + digits.substr(1);
  return digits;
}

std::optional<std::string> shown_phone_number(std::string_view line) {
  std::u32string text;
  for (char32_t c : unicode::decode_utf8_lossy(line)) {
    if (!is_invisible_mark(c)) text += c;
  }
  text = unicode::trim(text);
  // A client marks a name it only knows from the account with "~".
  if (!text.empty() && text.front() == U'~') text = unicode::trim(std::u32string_view(text).substr(1));
  std::u32string_view rest(text);
  if (!rest.empty() && rest.front() == U'+') rest.remove_prefix(1);
  if (rest.empty()) return std::nullopt;
  std::string digits;
  int separators_in_a_row = 0;
  for (char32_t c : rest) {
    if (const int v = unicode::digit_value(c); v >= 0) {
      digits += static_cast<char>('0' + v);
      separators_in_a_row = 0;
    } else if (is_number_separator(c)) {
      // "(415) 555": two at most, so that digits of separate things in one
      // line never join.
      if (++separators_in_a_row > 2) return std::nullopt;
    } else {
      return std::nullopt;
    }
  }
  const char32_t first = rest.front(), last = rest.back();
  if ((unicode::digit_value(first) < 0 && first != U'(') || (unicode::digit_value(last) < 0 && last != U')')) {
    return std::nullopt;
  }
  if (digits.size() < kMinNumberDigits || digits.size() > kMaxNumberDigits) return std::nullopt;
  return digits;
}

bool is_phone_match(std::string_view target_phone, std::string_view row_text) {
  const std::string target = ascii_digits(target_phone);
  if (target.empty()) return false;
  // The last ten digits are the subscriber number whatever country code or
  // trunk prefix the row shows.
  const std::string key = target.size() >= 10 ? target.substr(target.size() - 10) : target;
  if (key.size() < kMinNumberDigits) return false;
  std::string_view rest = row_text;
  while (true) {
    const auto end = rest.find('\n');
    if (const auto shown = shown_phone_number(rest.substr(0, end))) {
      if (shown->size() >= key.size() && shown->compare(shown->size() - key.size(), key.size(), key) == 0) {
        return true;
      }
    }
    if (end == std::string_view::npos) return false;
    rest.remove_prefix(end + 1);
  }
}

}  // namespace quillomat::webclient
