#pragma once
// The record of a session's sends by idempotency key: a send with a key
// goes out at most once. A key is recorded as pending, durably, before
// anything of its message is put into the page, and as sent once it was
// dispatched; a run that finds it pending knows that an earlier one lost
// contact mid-send. The session lock serialises the runs that use it.

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "core/storage_secret.h"
#include "sys/error.h"

namespace quillomat {

// The journal cannot be trusted; it is never reset silently, since it is
// what keeps a retry from sending twice.
class JournalError : public Error {
 public:
  using Error::Error;
};

// A key given for another message than the one it was first used for.
class KeyReuseError : public Error {
 public:
  using Error::Error;
};

// What identifies a message: digests, so the journal holds no message text.
// Entries written since digests are keyed with the storage directory's
// secret hold keyed ones (`keyed`); a fresh fingerprint holds both kinds, so
// that it compares with entries of either kind.
struct SendFingerprint {
  std::string phone;        // the digits used
  // A group's name: its own namespace, so that a group named as a number
  // never meets that number's chat. Empty for a number's chat.
  std::string group;
  std::string text_sha256;  // of the text (the caption with a file)
  std::string file_name;    // base name, empty for a text
  std::string file_sha256;  // of the file's content; empty for a text or an unreadable file
  bool keyed = false;       // the two below are set
  std::string text_digest;  // keyed digest of the text
  std::string file_digest;  // keyed digest of file_sha256; empty with it
};

enum class KeyState { New, Pending, Sent };

// Where a dispatched message lies in its chat, so that a later run finds
// that one again among messages of the same text: how many outgoing
// messages of the chat showed its text just before it went out. Entries
// written before this was recorded have none.
struct SentPlace {
  int same_before = -1;      // -1: not recorded
  std::string shown_sha256;  // of the text as the page shows it (caption, else file name)
  std::string shown_text;    // that text, while the run holds it; never written
};

// What the journal holds of one key.
struct JournalEntry {
  KeyState state = KeyState::Pending;
  SendFingerprint message;
  long long created = 0;  // Unix seconds
  long long updated = 0;
  SentPlace place;
  long long sent_at = 0;  // Unix seconds of the dispatch; 0: not recorded
};

// The largest journal read: far beyond what 30 days of sends write.
inline constexpr std::uint64_t kMaxJournalBytes = 64ull << 20;

inline constexpr std::chrono::hours kJournalKeepFor{24 * 30};

class SendJournal {
 public:
  using Clock = std::chrono::system_clock;

  // {storage dir}/whatsapp_send_journal.json, or ..._{user}.json
  static std::filesystem::path path_for(const std::string& storage_dir, const std::string& user_id);

  // A missing file is an empty journal; sent entries 30 days older than
  // the newest one are dropped (the file's own times, so that a clock that
  // jumps forward drops nothing), pending ones kept until they are resolved.
  // Throws JournalError when the file cannot be read or parsed, or is not
  // the tool's (a link, not a regular file, over kMaxJournalBytes, another
  // user's or writable by others).
  static SendJournal load(const std::filesystem::path& path);

  // The message's fingerprint, keyed with the storage directory's secret
  // (made on first use). The file is read in slices. Throws SysError.
  // `group` names a group's chat instead of the number's.
  SendFingerprint fingerprint(const std::string& phone_digits, const std::string& text, const std::string& file,
                              const std::string& group = {}) const;

  // The digest of a shown text as the entry's digests were taken.
  std::function<std::string(std::string_view)> digest_for(const JournalEntry& entry) const;

  // Throws KeyReuseError when the key was recorded for another message.
  KeyState lookup(const std::string& key, const SendFingerprint& message) const;

  // Durable before they return; throw SysError. A keyed entry keeps the
  // keyed digest of `place.shown_text`.
  void mark_pending(const std::string& key, const SendFingerprint& message, Clock::time_point now);
  void mark_sent(const std::string& key, Clock::time_point now, const SentPlace& place = {});

  // The key's entry; null when the journal does not hold it.
  const JournalEntry* find(const std::string& key) const;
  std::size_t size() const { return entries_.size(); }

 private:
  using Entry = JournalEntry;
  void save() const;

  const core::StorageSecret& secret() const;

  std::filesystem::path path_;
  std::map<std::string, Entry> entries_;
  mutable std::optional<core::StorageSecret> secret_;
};

}  // namespace quillomat
