#pragma once
// The host's own limits on how fast a session sends (QUILLOMAT_PACE): a
// least gap between two sends with a random spread on top, caps per hour
// and per day (rolling windows), and a daily cap for chats the session
// never wrote to before. The counts live in a file beside the session's
// journal, so that they hold across runs; the session lock serialises the
// runs that read and write it. Gaps count from the sends' own moments, so
// that a limit changed between two runs holds at once.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "sys/error.h"

namespace quillomat {

struct PaceLimits {
  std::int64_t gap_ms = 0;
  std::int64_t spread_ms = 0;  // up to this much more, drawn at each send
  int per_hour = 0;            // 0: no cap
  int per_day = 0;
  int new_per_day = 0;  // sends to chats written to for the first time
};

// "gap=5s,spread=2s,hour=3,day=50,new_day=10", any of the fields, in any
// order; a duration is a whole number with s, m or h (seconds when bare).
// Throws SettingError naming `setting` for anything else.
PaceLimits parse_pace(std::string_view setting, std::string_view text);
// Whole seconds, 0 to a day.
std::int64_t parse_pace_wait(std::string_view setting, std::string_view text);

// A pace log that is not the tool's: a link, a FIFO, over 1 MiB, not JSON,
// or a field of the wrong type or range. The message names the file (and
// the field); the file is left as it is, for the host to look at.
class PaceLogError : public Error {
 public:
  using Error::Error;
};

// What the file keeps: the times of the sends of the last day, and the
// chats written to as keyed digests (the numbers are the host's contacts).
struct PaceLog {
  struct Send {
    std::int64_t at_ms = 0;  // Unix time of the send itself (its Enter or click)
    bool new_chat = false;
    std::int64_t spread_ms = 0;  // the part of the gap after it drawn at random
  };
  std::vector<Send> sends;
  std::vector<std::string> chats;  // digests, sorted

  // Turns a chat's number into the key kept for it.
  using Digest = std::function<std::string(std::string_view)>;

  static std::filesystem::path path_for(const std::string& storage_dir, const std::string& user_id);
  // A missing file is an empty log. Throws PaceLogError for anything else
  // that is no pace log. A file of the earlier form (numbers in the clear, a
  // gap end instead of the spread) is taken over, `digest` keying its chats.
  static PaceLog load(const std::filesystem::path& path, const Digest& digest);
  // The same for a file's text; `where` names it in the errors.
  static PaceLog parse(std::string_view text, const std::string& where, const Digest& digest);
  // Written whole (temp + rename, mode 0600), the sends older than a day
  // before `now_ms` left out.
  void save(const std::filesystem::path& path, std::int64_t now_ms) const;

  bool wrote_to(const std::string& chat_key) const;
};

// Milliseconds from `now_ms` until a send to a chat (one never written to:
// `new_chat`) keeps every limit; 0: at once.
std::int64_t pace_delay(const PaceLimits& limits, const PaceLog& log, std::int64_t now_ms, bool new_chat);
// Counts a send to the chat keyed `chat_key` at `now_ms`, its admission;
// `spread_ms` is the drawn part of the gap after it.
void pace_record(const PaceLimits& limits, PaceLog& log, std::int64_t now_ms, const std::string& chat_key,
                 std::int64_t spread_ms);
// The send counted at `admitted_ms` went out at `sent_ms`: the gaps count
// from the moment the page took it.
void pace_sent(PaceLog& log, std::int64_t admitted_ms, std::int64_t sent_ms);

}  // namespace quillomat
