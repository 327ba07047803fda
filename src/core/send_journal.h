#pragma once
// The record of a session's sends by idempotency key: a send with a key
// goes out at most once. A key is recorded as pending, durably, before
// anything of its message is put into the page, and as sent once it was
// dispatched; a run that finds it pending knows that an earlier one lost
// contact mid-send. The session lock serialises the runs that use it.

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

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
struct SendFingerprint {
  std::string phone;        // the digits used
  std::string text_sha256;  // of the text (the caption with a file)
  std::string file_name;    // base name, empty for a text
  std::string file_sha256;  // of the file's content; empty for a text or an unreadable file
};

// Throws SysError when the file cannot be read.
SendFingerprint fingerprint_message(const std::string& phone_digits, const std::string& text,
                                    const std::string& file);

enum class KeyState { New, Pending, Sent };

// Where a dispatched message lies in its chat, so that a later run finds
// that one again among messages of the same text: how many outgoing
// messages of the chat showed its text just before it went out. Entries
// written before this was recorded have none.
struct SentPlace {
  int same_before = -1;      // -1: not recorded
  std::string shown_sha256;  // of the text as the page shows it (caption, else file name)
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

inline constexpr std::chrono::hours kJournalKeepFor{24 * 30};

class SendJournal {
 public:
  using Clock = std::chrono::system_clock;

  // {storage dir}/whatsapp_send_journal.json, or ..._{user}.json
  static std::filesystem::path path_for(const std::string& storage_dir, const std::string& user_id);

  // A missing file is an empty journal; entries older than 30 days are
  // dropped. Throws JournalError when the file cannot be read or parsed.
  static SendJournal load(const std::filesystem::path& path, Clock::time_point now);

  // Throws KeyReuseError when the key was recorded for another message.
  KeyState lookup(const std::string& key, const SendFingerprint& message) const;

  // Durable before they return; throw SysError.
  void mark_pending(const std::string& key, const SendFingerprint& message, Clock::time_point now);
  void mark_sent(const std::string& key, Clock::time_point now, const SentPlace& place = {});

  // The key's entry; null when the journal does not hold it.
  const JournalEntry* find(const std::string& key) const;
  std::size_t size() const { return entries_.size(); }

 private:
  using Entry = JournalEntry;
  void save() const;

  std::filesystem::path path_;
  std::map<std::string, Entry> entries_;
};

}  // namespace quillomat
