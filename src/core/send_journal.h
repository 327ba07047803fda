#pragma once
// The record of a session's sends by idempotency key: a send with a key
// goes out at most once. A key is recorded as pending, durably, before
// anything of its message is put into the page, and as sent once it was
// dispatched; a run that finds it pending knows that an earlier one lost
// contact mid-send. The session lock serialises the runs that use it.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/storage_secret.h"
#include "sys/error.h"
#include "sys/owned_file.h"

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
  // A last record cut short by a crash is left out (the next change
  // rewrites the file without it); the single document of earlier versions
  // is read too, and rewritten in records by the next change.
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

  // Durable before they return: one record appended and synced, or now
  // and then the whole file rewritten without the records superseded since;
  // throw SysError. A keyed entry keeps the keyed digest of `place.shown_text`.
  void mark_pending(const std::string& key, const SendFingerprint& message, Clock::time_point now);
  void mark_sent(const std::string& key, Clock::time_point now, const SentPlace& place = {});

  // The key's entry; null when the journal does not hold it. Throws
  // JournalError only when memory was damaged.
  const JournalEntry* find(const std::string& key) const;
  std::size_t size() const { return index_.size(); }

 private:
  using Entry = JournalEntry;
  static constexpr std::size_t kNoLine = static_cast<std::size_t>(-1);
  // A key's entry as far as the journal's upkeep needs it, and where its
  // record lies in text() (kNoLine: changed since, or not written as a line).
  struct Slot {
    std::size_t at = kNoLine;
    std::size_t size = 0;
    KeyState state = KeyState::Pending;
    long long updated = 0;
  };

  void read_lines(std::size_t from);
  void read_whole_document();
  void prune();
  Entry& changed(const std::string& key);
  // The key's entry made durable.
  void record(const std::string& key);
  void rewrite_whole();

  const core::StorageSecret& secret() const;

  std::filesystem::path path_;
  // The file as read, or as last written whole.
  std::string_view text() const { return read_ ? read_->data() : std::string_view(written_); }
  std::unique_ptr<sys::OwnedFileView> read_;
  std::string written_;
  std::unordered_map<std::string, Slot> index_;
  // The entries asked for or changed, built from their records.
  mutable std::map<std::string, Entry> entries_;
  std::size_t lines_ = 0;     // records in the file, superseded ones included
  std::uint64_t bytes_ = 0;   // of the file, up to its last whole record
  bool rewrite_ = true;       // the next change rewrites the file: none yet, an earlier format, a torn end
  mutable std::optional<core::StorageSecret> secret_;
};

}  // namespace quillomat
