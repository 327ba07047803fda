#include "core/send_journal.h"

#include <nlohmann/json.hpp>

#include "sys/fs.h"
#include "sys/sha256.h"

namespace quillomat {

namespace {

using json = nlohmann::json;

constexpr int kFormat = 1;

long long unix_seconds(SendJournal::Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

const char* state_name(KeyState s) { return s == KeyState::Sent ? "sent" : "pending"; }

}  // namespace

SendFingerprint fingerprint_message(const std::string& phone_digits, const std::string& text,
                                    const std::string& file) {
  SendFingerprint f;
  f.phone = phone_digits;
  f.text_sha256 = sys::sha256_hex(text);
  if (!file.empty()) {
    const auto path = sys::u8path(file);
    f.file_name = sys::path_text(path.filename());
    std::error_code ec;
    if (std::filesystem::is_regular_file(path, ec)) f.file_sha256 = sys::sha256_hex(sys::read_file(path));
  }
  return f;
}

std::filesystem::path SendJournal::path_for(const std::string& storage_dir, const std::string& user_id) {
  return sys::u8path(storage_dir) /
         sys::u8path(user_id.empty() ? "whatsapp_send_journal.json" : "whatsapp_send_journal_" + user_id + ".json");
}

SendJournal SendJournal::load(const std::filesystem::path& path, Clock::time_point now) {
  SendJournal journal;
  journal.path_ = path;
  std::error_code ec;
  if (std::filesystem::symlink_status(path, ec).type() == std::filesystem::file_type::not_found) return journal;

  const std::string where = "the send journal " + sys::path_text(path);
  std::string text;
  try {
    text = sys::read_file(path);
  } catch (const std::exception& e) {
    throw JournalError(where + " cannot be read: " + e.what());
  }
  const long long oldest = unix_seconds(now - kJournalKeepFor);
  try {
    const json doc = json::parse(text);
    if (!doc.is_object() || doc.at("format").get<int>() != kFormat) throw JournalError("unknown format");
    for (const auto& [key, e] : doc.at("entries").items()) {
      Entry entry;
      const std::string state = e.at("state").get<std::string>();
      if (state == "sent") {
        entry.state = KeyState::Sent;
      } else if (state == "pending") {
        entry.state = KeyState::Pending;
      } else {
        throw JournalError("entry " + key + " has the state " + state);
      }
      entry.message.phone = e.at("phone").get<std::string>();
      entry.message.text_sha256 = e.at("text_sha256").get<std::string>();
      entry.message.file_name = e.at("file_name").get<std::string>();
      entry.message.file_sha256 = e.at("file_sha256").get<std::string>();
      entry.created = e.at("created").get<long long>();
      entry.updated = e.at("updated").get<long long>();
      // Absent from entries of older runs.
      entry.place.same_before = e.value("same_before", -1);
      entry.place.shown_sha256 = e.value("shown_sha256", std::string());
      entry.sent_at = e.value("sent_at", 0LL);
      if (entry.updated < oldest) continue;
      journal.entries_[key] = std::move(entry);
    }
  } catch (const JournalError& e) {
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
  // The content decides; a file that cannot be read now has no digest, and
  // its run sends nothing anyway.
  bool same_file = false;
  if (was.file_name.empty() != m.file_name.empty()) {
    same_file = false;
  } else if (!was.file_sha256.empty() && !m.file_sha256.empty()) {
    same_file = was.file_sha256 == m.file_sha256;
  } else {
    same_file = was.file_name == m.file_name;
  }
  if (was.phone != m.phone || was.text_sha256 != m.text_sha256 || !same_file) {
    throw KeyReuseError("the key " + key + " was used for another message (" +
                        std::string(was.phone != m.phone ? "another phone number"
                                    : was.text_sha256 != m.text_sha256 ? "another text"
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
    out = {{"state", state_name(e.state)},
           {"phone", e.message.phone},
           {"text_sha256", e.message.text_sha256},
           {"file_name", e.message.file_name},
           {"file_sha256", e.message.file_sha256},
           {"created", e.created},
           {"updated", e.updated}};
    if (e.place.same_before >= 0) {
      out["same_before"] = e.place.same_before;
      out["shown_sha256"] = e.place.shown_sha256;
      out["sent_at"] = e.sent_at;
    }
  }
  const json doc = {{"format", kFormat}, {"entries", entries}};
  sys::write_file_durable(path_, doc.dump(1, ' ', false, json::error_handler_t::replace) + "\n");
}

}  // namespace quillomat
