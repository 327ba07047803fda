#include "core/send_journal.h"

#include <algorithm>
#include <limits>

#include <nlohmann/json.hpp>

#include "core/json_input.h"
#include "sys/fs.h"
#include "sys/owned_file.h"
#include "sys/sha256.h"

namespace quillomat {

namespace {

using json = nlohmann::json;

constexpr int kFormat = 1;
// Entries with this mark hold digests keyed with the storage directory's
// secret; entries without it, plain SHA-256 (written by earlier versions).
constexpr const char* kKeyedDigests = "hmac-sha256";
// The last second of the year 9999: any time past it is damage.
constexpr long long kLatestTime = 253402300799LL;
constexpr std::size_t kDigestSlice = 1 << 20;

long long unix_seconds(SendJournal::Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

const char* state_name(KeyState s) { return s == KeyState::Sent ? "sent" : "pending"; }

}  // namespace

std::filesystem::path SendJournal::path_for(const std::string& storage_dir, const std::string& user_id) {
  return sys::u8path(storage_dir) /
         sys::u8path(user_id.empty() ? "whatsapp_send_journal.json" : "whatsapp_send_journal_" + user_id + ".json");
}

const core::StorageSecret& SendJournal::secret() const {
  if (!secret_) secret_ = core::StorageSecret::of_storage(path_.has_parent_path() ? path_.parent_path() : ".");
  return *secret_;
}

SendFingerprint SendJournal::fingerprint(const std::string& phone_digits, const std::string& text,
                                         const std::string& file, const std::string& group) const {
  SendFingerprint f;
  f.phone = phone_digits;
  f.group = group;
  f.text_sha256 = sys::sha256_hex(text);
  f.keyed = true;
  f.text_digest = secret().digest(text);
  if (!file.empty()) {
    const auto path = sys::u8path(file);
    f.file_name = sys::path_text(path.filename());
    std::error_code ec;
    if (std::filesystem::is_regular_file(path, ec)) {
      // In slices: a file of any size is digested in the same memory.
      sys::Sha256 hash;
      sys::read_file_slices(path, kDigestSlice, [&](std::string_view slice) { hash.update(slice); });
      f.file_sha256 = hash.finish_hex();
      f.file_digest = secret().digest(f.file_sha256);
    }
  }
  return f;
}

std::function<std::string(std::string_view)> SendJournal::digest_for(const JournalEntry& entry) const {
  if (!entry.message.keyed) return [](std::string_view text) { return sys::sha256_hex(text); };
  const core::StorageSecret& key = secret();
  return [&key](std::string_view text) { return key.digest(text); };
}

SendJournal SendJournal::load(const std::filesystem::path& path) {
  SendJournal journal;
  journal.path_ = path;
  const std::string where = "the send journal " + sys::path_text(path);
  std::optional<std::string> text;
  try {
    // The tool owns the name, so a link there is refused, and so is a
    // stranger's file: the storage folder may be open to uploads.
    text = sys::read_owned_file(path, {.max_bytes = kMaxJournalBytes, .follow_link = false, .trusted_owner = true});
  } catch (const std::exception& e) {
    throw JournalError(where + " cannot be read: " + e.what() + "; it is left as it is");
  }
  if (!text) return journal;
  try {
    const json doc = core::parse_json_input(*text);
    if (!doc.is_object() || !doc.contains("format") || doc["format"] != kFormat) throw JournalError("unknown format");
    if (!doc.contains("entries") || !doc["entries"].is_object()) throw JournalError("no object of entries");
    long long newest = 0;
    // Named, not bound: lambdas below capture them, which clang before 16
    // refuses for structured bindings.
    for (const auto& item : doc["entries"].items()) {
      const std::string& key = item.key();
      const json& e = item.value();
      const auto fail = [&key](const std::string& why) { return JournalError("entry " + key + ": " + why); };
      if (!e.is_object()) throw fail("not an object");
      const auto text_of = [&](const char* field) {
        const auto it = e.find(field);
        if (it == e.end() || !it->is_string()) throw fail(std::string("\"") + field + "\" is not a text");
        return it->get<std::string>();
      };
      const auto number = [&](const char* field, long long min, long long max) {
        try {
          return static_cast<long long>(core::json_integer(e, field, min, max));
        } catch (const core::JsonInputError& bad) {
          throw fail(bad.what());
        }
      };
      Entry entry;
      const std::string state = text_of("state");
      if (state == "sent") {
        entry.state = KeyState::Sent;
      } else if (state == "pending") {
        entry.state = KeyState::Pending;
      } else {
        throw fail("the state " + state);
      }
      entry.message.phone = text_of("phone");
      // Absent from entries of a number's chat.
      if (e.contains("group")) entry.message.group = text_of("group");
      entry.message.file_name = text_of("file_name");
      if (e.contains("digests")) {
        if (text_of("digests") != kKeyedDigests) throw fail("unknown digests " + text_of("digests"));
        entry.message.keyed = true;
        entry.message.text_digest = text_of("text_digest");
        entry.message.file_digest = text_of("file_digest");
      } else {
        entry.message.text_sha256 = text_of("text_sha256");
        entry.message.file_sha256 = text_of("file_sha256");
      }
      entry.created = number("created", 0, kLatestTime);
      entry.updated = number("updated", 0, kLatestTime);
      // Absent from entries of older runs.
      if (e.contains("same_before")) {
        entry.place.same_before = static_cast<int>(number("same_before", 0, std::numeric_limits<int>::max()));
        entry.place.shown_sha256 = text_of(entry.message.keyed ? "shown_digest" : "shown_sha256");
      }
      if (e.contains("sent_at")) entry.sent_at = number("sent_at", 0, kLatestTime);
      newest = std::max(newest, entry.updated);
      journal.entries_[key] = std::move(entry);
    }
    const long long oldest = newest - std::chrono::duration_cast<std::chrono::seconds>(kJournalKeepFor).count();
    std::erase_if(journal.entries_,
                  [oldest](const auto& kv) { return kv.second.state == KeyState::Sent && kv.second.updated < oldest; });
  } catch (const Error& e) {
    throw JournalError(where + " is damaged (" + e.what() + "); it keeps retried sends from going out twice, so it "
                       "is not reset: repair or remove it");
  } catch (const json::exception& e) {
    throw JournalError(where + " is damaged (" + e.what() + "); it keeps retried sends from going out twice, so it "
                       "is not reset: repair or remove it");
  }
  return journal;
}

KeyState SendJournal::lookup(const std::string& key, const SendFingerprint& m) const {
  const auto it = entries_.find(key);
  if (it == entries_.end()) return KeyState::New;
  const SendFingerprint& was = it->second.message;
  // An entry of an earlier version holds plain digests; a fresh fingerprint
  // has both kinds.
  const std::string& was_file = was.keyed ? was.file_digest : was.file_sha256;
  const std::string& now_file = was.keyed ? m.file_digest : m.file_sha256;
  // The content decides; a file that cannot be read now has no digest, and
  // its run sends nothing anyway.
  bool same_file = false;
  if (was.file_name.empty() != m.file_name.empty()) {
    same_file = false;
  } else if (!was_file.empty() && !now_file.empty()) {
    same_file = was_file == now_file;
  } else {
    same_file = was.file_name == m.file_name;
  }
  const bool same_text = (was.keyed ? was.text_digest == m.text_digest : was.text_sha256 == m.text_sha256);
  const bool same_chat = was.phone == m.phone && was.group == m.group;
  if (!same_chat || !same_text || !same_file) {
    throw KeyReuseError("the key " + key + " was used for another message (" +
                        std::string(!same_chat ? (was.group.empty() && m.group.empty() ? "another phone number"
                                                                                       : "another chat")
                                    : !same_text         ? "another text"
                                                         : "another file") +
                        ")");
  }
  return it->second.state;
}

void SendJournal::mark_pending(const std::string& key, const SendFingerprint& message, Clock::time_point now) {
  Entry& e = entries_[key];
  e.state = KeyState::Pending;
  e.message = message;
  e.created = e.created ? e.created : unix_seconds(now);
  e.updated = unix_seconds(now);
  save();
}

const JournalEntry* SendJournal::find(const std::string& key) const {
  const auto it = entries_.find(key);
  return it == entries_.end() ? nullptr : &it->second;
}

void SendJournal::mark_sent(const std::string& key, Clock::time_point now, const SentPlace& place) {
  Entry& e = entries_[key];
  e.state = KeyState::Sent;
  if (place.same_before >= 0) {
    e.place = place;
    e.place.shown_sha256 = e.message.keyed ? secret().digest(place.shown_text) : sys::sha256_hex(place.shown_text);
    e.place.shown_text.clear();
    e.sent_at = unix_seconds(now);
  }
  if (!e.created) e.created = unix_seconds(now);
  e.updated = unix_seconds(now);
  save();
}

void SendJournal::save() const {
  json entries = json::object();
  for (const auto& [key, e] : entries_) {
    json& out = entries[key];
    out = {{"state", state_name(e.state)}, {"phone", e.message.phone}, {"file_name", e.message.file_name}};
    if (!e.message.group.empty()) out["group"] = e.message.group;
    if (e.message.keyed) {
      out["digests"] = kKeyedDigests;
      out["text_digest"] = e.message.text_digest;
      out["file_digest"] = e.message.file_digest;
    } else {
      out["text_sha256"] = e.message.text_sha256;
      out["file_sha256"] = e.message.file_sha256;
    }
    out["created"] = e.created;
    out["updated"] = e.updated;
    if (e.place.same_before >= 0) {
      out["same_before"] = e.place.same_before;
      out[e.message.keyed ? "shown_digest" : "shown_sha256"] = e.place.shown_sha256;
      out["sent_at"] = e.sent_at;
    }
  }
  const json doc = {{"format", kFormat}, {"entries", entries}};
  // It names the numbers written to: for the tool's user alone.
  sys::write_file_durable(path_, doc.dump(1, ' ', false, json::error_handler_t::replace) + "\n", true);
}

}  // namespace quillomat
