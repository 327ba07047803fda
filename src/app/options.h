#pragma once
// The command line.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/job.h"

namespace quillomat {

struct Options {
  // Empty means not set.
  std::string phone;
  std::string message;
  std::string file;
  std::string user_id;
  bool close = false;
  std::string status_file;
  std::string idempotency_key;
  bool check_page = false;
  bool show_locators = false;
  std::string jobs = {};  // --jobs: a jobs file, or "-" for standard input
  bool show_settings = false;
  std::string link_phone = {};  // --link-phone: the account's number, for a pairing code
  std::vector<std::string> delivery_of = {};  // --delivery-of, repeatable: the keys asked for
  std::string group = {};  // --group: a group's name, normalised, in place of --phone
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

// The --status-file a command line names, also when it is otherwise
// wrong, so that its usage error still reaches the stream; empty for none.
std::string status_file_of(const std::vector<std::string>& args);

inline constexpr std::size_t kMaxIdempotencyKeyBytes = 255;
// Why a key cannot be used, or nothing.
std::optional<std::string> idempotency_key_problem(std::string_view key);

// The usage line without a line end; the help text ends with one.
std::string usage_line(std::string_view prog);
std::string help_text(std::string_view prog);

// The job the options ask for: a message or file without a number to send
// it to leaves an initialise job (the run warns of it).
Job job_of(const Options& options);

// "\n" (backslash, n) becomes a line feed, then "\r" a carriage return;
// nothing else changes.
std::string unescape_message(std::string_view message);

}  // namespace quillomat
