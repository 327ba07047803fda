// phone_digits, shown_phone_number and is_phone_match: the number and a
// row text split at the first NUL byte.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "webclient/phases.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const auto nul = in.find('\0');
  const std::string_view phone = in.substr(0, nul);
  const std::string_view row = nul == std::string_view::npos ? std::string_view() : in.substr(nul + 1);
  namespace wc = quillomat::webclient;
  const std::string digits = wc::phone_digits(phone);
  for (char c : digits)
    if (c < '0' || c > '9') __builtin_trap();
  const bool match = wc::is_phone_match(digits, row);
  // A row that shows a number alone always matches that number.
  if (digits.size() >= 10 && digits.size() <= 15 && !wc::is_phone_match(digits, digits)) __builtin_trap();
  if (const auto shown = wc::shown_phone_number(row)) {
    if (shown->size() < 7 || shown->size() > 15) __builtin_trap();
  }
  (void)match;
  return 0;
}
