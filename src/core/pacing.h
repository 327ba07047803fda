#pragma once
// The host's own limits on how fast a session sends (QUILLOMAT_PACE): a
// least gap between two sends with a random spread on top, caps per hour
// and per day (rolling windows), and a daily cap for chats the session
// never wrote to before. The counts live in a file beside the session's
// journal, so that they hold across runs; the session lock serialises the
// runs that read and write it.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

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

// What the file keeps: the sends of the last day and the chats written to.
struct PaceLog {
  struct Send {
    std::int64_t at_ms = 0;  // Unix time
    bool new_chat = false;
  };
  std::vector<Send> sends;
  std::int64_t next_after_ms = 0;  // the last send's gap (spread drawn) ends here
  std::vector<std::string> chats;  // sorted

  static std::filesystem::path path_for(const std::string& storage_dir, const std::string& user_id);
  // A missing file is an empty log; entries that make no sense are left
  // out, and a file that is no log at all reads as empty, with `warning`
  // saying so.
  static PaceLog load(const std::filesystem::path& path, std::string* warning = nullptr);
  // Written whole (temp + rename), with the sends older than a day left out.
  void save(const std::filesystem::path& path, std::int64_t now_ms) const;

  bool wrote_to(const std::string& chat) const;
};

// Milliseconds from `now_ms` until a send to a chat (one never written to:
// `new_chat`) keeps every limit; 0: at once.
std::int64_t pace_delay(const PaceLimits& limits, const PaceLog& log, std::int64_t now_ms, bool new_chat);
// Counts a send at `now_ms`; `spread_ms` is the drawn part of its gap.
void pace_record(const PaceLimits& limits, PaceLog& log, std::int64_t now_ms, const std::string& chat,
                 std::int64_t spread_ms);

}  // namespace quillomat
