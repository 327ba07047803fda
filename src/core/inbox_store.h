#pragma once
// What a session has handed over of the messages it received, per chat, so
// that each incoming message reaches the host once: a run records the ids
// it handed over under a cursor, and only the host's acknowledgement of that
// cursor marks them taken. Until then every run hands them over again, so a
// host that died before it stored them loses nothing. Kept beside the send
// journal; the session lock serialises the runs that use it.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "sys/error.h"

namespace quillomat {

// The file cannot be trusted; it is never reset silently, since a reset
// would hand every message over again.
class InboxStoreError : public Error {
 public:
  using Error::Error;
};

// A cursor no run of this session gave out.
class UnknownCursorError : public Error {
 public:
  using Error::Error;
};

inline constexpr std::uint64_t kMaxInboxStoreBytes = 16ull << 20;
// Taken ids and unacknowledged runs older than this (against the newest
// time in the file) are dropped, but never a chat's newest kInboxKeepPerChat
// taken ids: a chat shows its latest messages however old they are, and a
// pruned one that it shows would be handed over again.
inline constexpr std::chrono::hours kInboxKeepFor{24 * 30};
inline constexpr std::size_t kInboxKeepPerChat = 1000;

// QUILLOMAT_INBOX_DAYS: a whole number of days, 1 to 365; empty counts as
// the default. Throws SettingError naming the setting and the value.
inline constexpr int kDefaultInboxDays = 7;
int parse_inbox_days(std::string_view setting, std::string_view value);

class InboxStore {
 public:
  using Clock = std::chrono::system_clock;

  // One chat's taken messages.
  struct Chat {
    std::map<std::string, long long> taken;  // id -> when it was taken (Unix seconds)
  };

  // {storage dir}/whatsapp_inbox.json, or ..._{user}.json
  static std::filesystem::path path_for(const std::string& storage_dir, const std::string& user_id);

  // A missing file is an empty store. Throws InboxStoreError for a file
  // that cannot be read or parsed or is not the tool's (a link, not a
  // regular file, over kMaxInboxStoreBytes, another user's or writable by
  // others).
  static InboxStore load(const std::filesystem::path& path);

  // The chat's taken messages; null for a chat with none.
  const Chat* chat(const std::string& chat_key) const;

  // The chats whose messages a run handed over and no acknowledgement has
  // taken yet: a later run reads them again, whether or not they still
  // show unread.
  std::set<std::string> pending_chats() const;

  // Records the ids a run handed over, per chat in the order the chat
  // showed them, under a new cursor, durably; returns the cursor. Throws
  // SysError.
  std::string record_run(const std::map<std::string, std::vector<std::string>>& handed, Clock::time_point now);

  // Marks taken every id that the cursor's run and the runs before it
  // handed over, durably; a cursor acknowledged before takes nothing more.
  // Returns how many ids became taken. Throws UnknownCursorError for a
  // cursor this store never gave out, SysError when it cannot be written.
  int acknowledge(const std::string& cursor, Clock::time_point now);

 private:
  struct Run {
    long long at = 0;
    std::map<std::string, std::vector<std::string>> chats;
  };
  void save() const;

  std::filesystem::path path_;
  std::uint64_t next_run_ = 1;
  std::uint64_t acked_through_ = 0;
  std::map<std::uint64_t, Run> runs_;
  std::map<std::string, Chat> chats_;
};

// "inbox-{n}", and n back from one; nothing for any other text.
std::string inbox_cursor(std::uint64_t run);
std::optional<std::uint64_t> inbox_cursor_run(std::string_view cursor);

}  // namespace quillomat
