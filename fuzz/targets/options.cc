// parse_options and unescape_message on arguments split at NUL bytes.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "app/options.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::string> args(1);
  for (std::size_t i = 0; i < size; ++i) {
    if (data[i] == 0) args.emplace_back();
    else args.back() += static_cast<char>(data[i]);
  }
  const auto parsed = quillomat::parse_options(args);
  if (parsed.kind == quillomat::ParseResult::Kind::UsageError && parsed.error.empty()) __builtin_trap();
  if (parsed.kind == quillomat::ParseResult::Kind::Run) {
    const std::string& m = parsed.options.message;
    const std::string u = quillomat::unescape_message(m);
    // Each escape shortens the text by one byte; nothing else changes it.
    if (u.size() > m.size()) __builtin_trap();
    if (parsed.options.user_id.find_first_of("/\\") != std::string::npos) __builtin_trap();
  }
  return 0;
}
