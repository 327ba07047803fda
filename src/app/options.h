#pragma once
// The command line.

#include <string>
#include <string_view>
#include <vector>

namespace quillomat {

struct Options {
  // Empty means not set.
  std::string phone;
  std::string message;
  std::string file;
  std::string user_id;
  bool close = false;
};

struct ParseResult {
  // Help and Version act when the parser reaches them, as argparse's do.
  enum class Kind { Run, Help, Version, UsageError };
  Kind kind = Kind::Run;
  Options options;
  std::string error;  // for UsageError: the reason, without the usage line
};

// `args` are the arguments after the program name.
ParseResult parse_options(const std::vector<std::string>& args);

// The usage line without a line end; the help text ends with one.
std::string usage_line(std::string_view prog);
std::string help_text(std::string_view prog);

// "\n" (backslash, n) becomes a line feed, then "\r" a carriage return;
// nothing else changes.
std::string unescape_message(std::string_view message);

}  // namespace quillomat
