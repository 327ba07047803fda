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

// What a run is asked to do: show its settings or locators, close the
// session's browser, or do jobs from a source of them: the command line's
// one, or a jobs file's many.
struct Invocation {
  enum class Kind { ShowSettings, ShowLocators, Close, Jobs };
  Kind kind = Kind::Jobs;
  std::string user_id;      // empty: the default session
  std::string status_file;  // empty: no stream
  std::string jobs_path;    // --jobs; empty: the command line's one job
  Job job = {};             // the command line's job, without --jobs
  // A message or file was given with no number to send it to: the job
  // initialises the session instead (the run warns of it).
  bool message_without_number = false;

  bool many_jobs() const { return kind == Kind::Jobs && !jobs_path.empty(); }
};

// The options as an invocation; the command line's job is made from its
// fields by job_from, as a jobs line's is.
Invocation invocation_of(const Options& options);

// "\n" (backslash, n) becomes a line feed, then "\r" a carriage return;
// nothing else changes.
std::string unescape_message(std::string_view message);

}  // namespace quillomat
