#include <string>
#include <string_view>

#include "core/unicode.h"
#include "webclient/phases.h"

namespace quillomat::webclient {
namespace {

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

}  // namespace

std::string phone_digits(std::string_view phone) {
  std::string digits = ascii_digits(phone);
  if (digits.size() == 10) return "91" + digits;
  if (digits.size() == 11 && digits.front() == '0') return "91" + digits.substr(1);
  return digits;
}

bool is_phone_match(std::string_view target_phone, std::string_view row_text) {
  const std::string target = ascii_digits(target_phone);
  if (target.empty()) return false;
  // The last ten digits are the subscriber number whatever country code or
  // trunk prefix the row shows.
  const std::string key = target.size() >= 10 ? target.substr(target.size() - 10) : target;
  if (key.size() < 7) return false;
  return ascii_digits(row_text).find(key) != std::string::npos;
}

}  // namespace quillomat::webclient
