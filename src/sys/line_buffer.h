#pragma once
// Splits a child's output stream into lines as its bytes arrive.

#include <optional>
#include <string>

namespace quillomat::sys {

struct LineBuffer {
  std::string pending;  // bytes read but not yet handed out

  // The next whole line without its line end (LF or CRLF), if one is there.
  std::optional<std::string> next_line() {
    const auto nl = pending.find('\n');
    if (nl == std::string::npos) return std::nullopt;
    std::string line = pending.substr(0, nl);
    pending.erase(0, nl + 1);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return line;
  }

  // At the end of the stream: a last line without its line end, if any.
  std::optional<std::string> rest() {
    if (pending.empty()) return std::nullopt;
    std::string line = std::move(pending);
    pending.clear();
    return line;
  }
};

}  // namespace quillomat::sys
