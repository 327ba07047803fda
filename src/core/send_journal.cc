#include "core/send_journal.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <memory>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/json_input.h"
#include "core/unicode.h"
#include "sys/fs.h"
#include "sys/owned_file.h"
#include "sys/sha256.h"

namespace quillomat {

namespace {

using json = nlohmann::json;

// One record a line, each a whole entry: the last line of a key is its
// entry. The first line names the format.
constexpr int kFormat = 2;
// The whole journal as one document, as earlier versions wrote it.
constexpr int kWholeDocumentFormat = 1;
// Entries with this mark hold digests keyed with the storage directory's
// secret; entries without it, plain SHA-256 (written by earlier versions).
constexpr const char* kKeyedDigests = "hmac-sha256";
// The last second of the year 9999: any time past it is damage.
constexpr long long kLatestTime = 253402300799LL;
constexpr std::size_t kDigestSlice = 1 << 20;
// Superseded records kept on top of a quarter of the live ones, so that a
// small journal is not rewritten at every change.
constexpr std::size_t kDeadLinesAllowed = 256;


long long unix_seconds(SendJournal::Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

const char* state_name(KeyState s) { return s == KeyState::Sent ? "sent" : "pending"; }

}  // namespace

namespace journal_lines {

// A record's fields: texts and whole numbers, whichever format held them.
// Texts are views of the line, or of a decoded copy when they had escapes.
class Fields {
 public:
  enum class Kind { Text, Number, OutOfRange, Fraction, Other };
  struct Field {
    std::string_view name;
    Kind kind = Kind::Other;
    std::string_view text;
    long long number = 0;
  };

  static Fields of(const json& object) {
    Fields f;
    for (const auto& item : object.items()) {
      Field field{f.keep(item.key()), Kind::Other, {}, 0};
      const json& v = item.value();
      if (v.is_string()) {
        field.kind = Kind::Text;
        field.text = f.keep(v.get<std::string>());
      } else if (v.is_number_unsigned()) {
        const auto u = v.get<std::uint64_t>();
        field.kind = u > static_cast<std::uint64_t>(std::numeric_limits<long long>::max()) ? Kind::OutOfRange : Kind::Number;
        field.number = static_cast<long long>(u);
      } else if (v.is_number_integer()) {
        field.kind = Kind::Number;
        field.number = v.get<std::int64_t>();
      } else if (v.is_number_float()) {
        field.kind = Kind::Fraction;
      }
      f.fields_.push_back(field);
    }
    return f;
  }

  bool has(std::string_view name) const { return find(name) != nullptr; }

  std::string_view text(const char* name) const {
    const Field* f = find(name);
    if (!f || f->kind != Kind::Text) throw JournalError(std::string("\"") + name + "\" is not a text");
    return f->text;
  }

  long long number(const char* name, long long min, long long max) const {
    const Field* f = find(name);
    const std::string quoted = std::string("\"") + name + "\"";
    if (!f) throw JournalError(quoted + " is missing");
    if (f->kind == Kind::OutOfRange) throw JournalError(quoted + " is out of range");
    if (f->kind != Kind::Number) throw JournalError(quoted + " is not a whole number");
    if (f->number < min || f->number > max) throw JournalError(quoted + " is out of range");
    return f->number;
  }

  void clear() {
    fields_.clear();
    kept_.clear();
  }
  void add(const Field& f) { fields_.push_back(f); }
  // A decoded text, kept while the fields are.
  std::string_view keep(std::string text) {
    kept_.push_back(std::make_unique<std::string>(std::move(text)));
    return *kept_.back();
  }

 private:
  // The last of a repeated name, as a JSON reader takes it.
  const Field* find(std::string_view name) const {
    for (auto it = fields_.rbegin(); it != fields_.rend(); ++it)
      if (it->name == name) return &*it;
    return nullptr;
  }

  std::vector<Field> fields_;
  std::vector<std::unique_ptr<std::string>> kept_;
};

// A reader for the one shape a record has, a JSON object of texts and
// numbers on one line, since a general parser building a document for each
// line made a large journal's read cost more than the send. Nothing for a
// line of any other shape.
class LineReader {
 public:
  explicit LineReader(std::string_view line) : s_(line) {}

  bool object(Fields& out) {
    out.clear();
    space();
    if (!eat('{')) return false;
    space();
    if (!eat('}')) {
      while (true) {
        Fields::Field field;
        space();
        if (!string(field.name, out)) return false;
        space();
        if (!eat(':')) return false;
        space();
        if (!value(field, out)) return false;
        out.add(field);
        space();
        if (eat(',')) continue;
        if (eat('}')) break;
        return false;
      }
    }
    space();
    return at_ == s_.size();
  }

 private:
  bool eat(char c) {
    if (at_ < s_.size() && s_[at_] == c) {
      ++at_;
      return true;
    }
    return false;
  }
  void space() {
    while (at_ < s_.size() && (s_[at_] == ' ' || s_[at_] == '\t' || s_[at_] == '\r')) ++at_;
  }
  bool word(std::string_view w) {
    if (s_.substr(at_, w.size()) != w) return false;
    at_ += w.size();
    return true;
  }

  bool value(Fields::Field& f, Fields& out) {
    if (at_ >= s_.size()) return false;
    const char c = s_[at_];
    if (c == '"') {
      f.kind = Fields::Kind::Text;
      return string(f.text, out);
    }
    if (c == '-' || (c >= '0' && c <= '9')) return number(f);
    f.kind = Fields::Kind::Other;
    return word("true") || word("false") || word("null");
  }

  // JSON's number grammar; a fraction or exponent is read but is no whole
  // number, as json_integer has it.
  bool number(Fields::Field& f) {
    const bool negative = eat('-');
    if (at_ >= s_.size() || s_[at_] < '0' || s_[at_] > '9') return false;
    const bool zero = s_[at_] == '0';
    unsigned long long v = 0;
    bool over = false;
    std::size_t digits = 0;
    while (at_ < s_.size() && s_[at_] >= '0' && s_[at_] <= '9') {
      const unsigned d = static_cast<unsigned>(s_[at_] - '0');
      if (v > (std::numeric_limits<unsigned long long>::max() - d) / 10) over = true;
      v = v * 10 + d;
      ++at_;
      ++digits;
    }
    if (zero && digits > 1) return false;
    bool whole = true;
    if (eat('.')) {
      whole = false;
      if (!digits_follow()) return false;
    }
    if (at_ < s_.size() && (s_[at_] == 'e' || s_[at_] == 'E')) {
      ++at_;
      if (!eat('+')) eat('-');
      whole = false;
      if (!digits_follow()) return false;
    }
    const auto max = static_cast<unsigned long long>(std::numeric_limits<long long>::max());
    if (!whole) {
      f.kind = Fields::Kind::Fraction;
    } else if (over || v > max + (negative ? 1 : 0)) {
      f.kind = Fields::Kind::OutOfRange;
    } else {
      f.kind = Fields::Kind::Number;
      f.number = negative ? static_cast<long long>(0 - v) : static_cast<long long>(v);
    }
    return true;
  }
  bool digits_follow() {
    const std::size_t from = at_;
    while (at_ < s_.size() && s_[at_] >= '0' && s_[at_] <= '9') ++at_;
    return at_ > from;
  }

  int hex4() {
    if (s_.size() - at_ < 4) return -1;
    int v = 0;
    for (int i = 0; i < 4; ++i) {
      const char c = s_[at_++];
      v <<= 4;
      if (c >= '0' && c <= '9') v |= c - '0';
      else if (c >= 'a' && c <= 'f') v |= c - 'a' + 10;
      else if (c >= 'A' && c <= 'F') v |= c - 'A' + 10;
      else return -1;
    }
    return v;
  }

  // A text without escapes is a view of the line; one with them is decoded
  // into a copy the fields keep.
  bool string(std::string_view& text, Fields& fields) {
    if (!eat('"')) return false;
    const std::size_t from = at_;
    bool wide = false;
    std::size_t run = at_;
    while (run < s_.size() && s_[run] != '"' && s_[run] != '\\' && static_cast<unsigned char>(s_[run]) >= 0x20) {
      wide = wide || static_cast<unsigned char>(s_[run]) >= 0x80;
      ++run;
    }
    if (run < s_.size() && s_[run] == '"') {
      text = s_.substr(from, run - from);
      at_ = run + 1;
      return !wide || utf8(text);
    }
    std::string out(s_.substr(from, run - from));
    at_ = run;
    while (true) {
      run = at_;
      while (run < s_.size() && s_[run] != '"' && s_[run] != '\\' && static_cast<unsigned char>(s_[run]) >= 0x20) {
        wide = wide || static_cast<unsigned char>(s_[run]) >= 0x80;
        ++run;
      }
      out.append(s_.substr(at_, run - at_));
      at_ = run;
      if (at_ >= s_.size() || static_cast<unsigned char>(s_[at_]) < 0x20) return false;
      if (eat('"')) break;
      ++at_;  // the backslash
      if (at_ >= s_.size()) return false;
      const char e = s_[at_++];
      switch (e) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
          int cp = hex4();
          if (cp < 0 || (cp >= 0xDC00 && cp <= 0xDFFF)) return false;
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            if (!word("\\u")) return false;
            const int low = hex4();
            if (low < 0xDC00 || low > 0xDFFF) return false;
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          }
          out += unicode::encode_utf8(std::u32string(1, static_cast<char32_t>(cp)));
          break;
        }
        default:
          return false;
      }
    }
    if (wide && !utf8(out)) return false;
    text = fields.keep(std::move(out));
    return true;
  }

  // JSON texts are UTF-8, as a general reader insists.
  static bool utf8(std::string_view text) { return unicode::encode_utf8(unicode::decode_utf8_lossy(text)) == text; }

  std::string_view s_;
  std::size_t at_ = 0;
};

bool parse(std::string_view line, Fields& out) { return LineReader(line).object(out); }

}  // namespace journal_lines

namespace {

// Checks a record's fields as a whole entry; fills `out` when given, so
// that a load checks every record but builds only those it is asked for.
template <typename Fail>
void read_entry(const journal_lines::Fields& e, const Fail& fail, KeyState& state, long long& updated,
                JournalEntry* out) {
  const auto text_of = [&](const char* field) {
    try {
      return e.text(field);
    } catch (const JournalError& bad) {
      throw fail(bad.what());
    }
  };
  const auto number = [&](const char* field, long long min, long long max) {
    try {
      return e.number(field, min, max);
    } catch (const JournalError& bad) {
      throw fail(bad.what());
    }
  };
  const std::string_view state_text = text_of("state");
  if (state_text == "sent") {
    state = KeyState::Sent;
  } else if (state_text == "pending") {
    state = KeyState::Pending;
  } else {
    throw fail("the state " + std::string(state_text));
  }
  const std::string_view phone = text_of("phone"), file_name = text_of("file_name");
  // Absent from entries of a number's chat.
  const std::string_view group = e.has("group") ? text_of("group") : std::string_view();
  const bool keyed = e.has("digests");
  if (keyed && text_of("digests") != kKeyedDigests) throw fail("unknown digests " + std::string(text_of("digests")));
  const std::string_view text_digest = text_of(keyed ? "text_digest" : "text_sha256");
  const std::string_view file_digest = text_of(keyed ? "file_digest" : "file_sha256");
  const long long created = number("created", 0, kLatestTime);
  updated = number("updated", 0, kLatestTime);
  // Absent from entries of older runs.
  int same_before = -1;
  std::string_view shown;
  if (e.has("same_before")) {
    same_before = static_cast<int>(number("same_before", 0, std::numeric_limits<int>::max()));
    shown = text_of(keyed ? "shown_digest" : "shown_sha256");
  }
  const long long sent_at = e.has("sent_at") ? number("sent_at", 0, kLatestTime) : 0;
  if (!out) return;
  out->state = state;
  out->message.phone = phone;
  out->message.group = group;
  out->message.file_name = file_name;
  out->message.keyed = keyed;
  (keyed ? out->message.text_digest : out->message.text_sha256) = text_digest;
  (keyed ? out->message.file_digest : out->message.file_sha256) = file_digest;
  out->created = created;
  out->updated = updated;
  out->place.same_before = same_before;
  out->place.shown_sha256 = shown;
  out->sent_at = sent_at;
}

std::string line_of(const std::string& key, const JournalEntry& e) {
  json out = {{"key", key}, {"state", state_name(e.state)}, {"phone", e.message.phone}, {"file_name", e.message.file_name}};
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
  return out.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
}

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
  try {
    // The tool owns the name, so a link there is refused, and so is a
    // stranger's file: the storage folder may be open to uploads.
    journal.read_ = sys::map_owned_file(path, {.max_bytes = kMaxJournalBytes, .follow_link = false, .trusted_owner = true});
  } catch (const std::exception& e) {
    throw JournalError(where + " cannot be read: " + e.what() + "; it is left as it is");
  }
  if (!journal.read_) return journal;
  try {
    const std::string_view all = journal.text();
    const std::size_t first_end = all.find('\n');
    journal_lines::Fields head;
    if (first_end != std::string_view::npos && journal_lines::parse(all.substr(0, first_end), head)) {
      if (!head.has("format") || head.number("format", 0, kLatestTime) != kFormat) throw JournalError("unknown format");
      journal.rewrite_ = false;
      journal.read_lines(first_end + 1);
    } else {
      journal.read_whole_document();
    }
    journal.prune();
  } catch (const Error& e) {
    throw JournalError(where + " is damaged (" + e.what() + "); it keeps retried sends from going out twice, so it "
                       "is not reset: repair or remove it");
  } catch (const json::exception& e) {
    throw JournalError(where + " is damaged (" + e.what() + "); it keeps retried sends from going out twice, so it "
                       "is not reset: repair or remove it");
  }
  return journal;
}

// Every record is checked, so that damage anywhere is refused at once; an
// entry is built only when it is asked for.
void SendJournal::read_lines(std::size_t from) {
  const std::string_view text = this->text();
  journal_lines::Fields fields;
  index_.reserve(text.size() / 256);
  std::size_t at = from;
  std::size_t number = 1;  // the format's line
  while (at < text.size()) {
    ++number;
    const std::size_t end = text.find('\n', at);
    // A record cut short by a crash mid-append is the last line, without its
    // line break or unreadable; it never said anything, since the run that
    // wrote it did not go on before the write was on disk.
    if (end == std::string_view::npos) {
      rewrite_ = true;
      break;
    }
    if (!journal_lines::parse(text.substr(at, end - at), fields)) {
      if (end + 1 == text.size()) {
        rewrite_ = true;
        break;
      }
      throw JournalError("line " + std::to_string(number) + " is not a record");
    }
    if (!fields.has("key")) throw JournalError("line " + std::to_string(number) + ": \"key\" is missing");
    const std::string_view key = fields.text("key");
    const auto fail = [key](const std::string& why) { return JournalError("entry " + std::string(key) + ": " + why); };
    Slot slot{at, end - at, KeyState::Pending, 0};
    read_entry(fields, fail, slot.state, slot.updated, nullptr);
    index_.insert_or_assign(std::string(key), slot);
    ++lines_;
    at = end + 1;
  }
  bytes_ = at;
}

void SendJournal::read_whole_document() {
  // Written by earlier versions: the whole journal as one document. It is
  // rewritten in lines by the first change.
  rewrite_ = true;
  const json doc = core::parse_json_input(text());
  read_.reset();
  if (!doc.is_object() || !doc.contains("format") || doc["format"] != kWholeDocumentFormat)
    throw JournalError("unknown format");
  if (!doc.contains("entries") || !doc["entries"].is_object()) throw JournalError("no object of entries");
  for (const auto& item : doc["entries"].items()) {
    const std::string& key = item.key();
    const auto fail = [&key](const std::string& why) { return JournalError("entry " + key + ": " + why); };
    if (!item.value().is_object()) throw fail("not an object");
    Entry entry;
    Slot slot{kNoLine, 0, KeyState::Pending, 0};
    read_entry(journal_lines::Fields::of(item.value()), fail, slot.state, slot.updated, &entry);
    entries_[key] = std::move(entry);
    index_[key] = slot;
  }
}

// Sent entries 30 days older than the newest one go; pending ones stay
// until they are resolved.
// Entries this run has asked for stay until the next load: what find()
// handed out holds.
void SendJournal::prune() {
  long long newest = 0;
  for (const auto& [key, slot] : index_) newest = std::max(newest, slot.updated);
  const long long oldest = newest - std::chrono::duration_cast<std::chrono::seconds>(kJournalKeepFor).count();
  for (auto it = index_.begin(); it != index_.end();) {
    if (it->second.state == KeyState::Sent && it->second.updated < oldest && !entries_.contains(it->first)) {
      it = index_.erase(it);
    } else {
      ++it;
    }
  }
}

KeyState SendJournal::lookup(const std::string& key, const SendFingerprint& m) const {
  const Entry* entry = find(key);
  if (!entry) return KeyState::New;
  const SendFingerprint& was = entry->message;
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
  return entry->state;
}

void SendJournal::mark_pending(const std::string& key, const SendFingerprint& message, Clock::time_point now) {
  Entry& e = changed(key);
  e.state = KeyState::Pending;
  e.message = message;
  e.created = e.created ? e.created : unix_seconds(now);
  e.updated = unix_seconds(now);
  record(key);
}

const JournalEntry* SendJournal::find(const std::string& key) const {
  if (const auto held = entries_.find(key); held != entries_.end()) return &held->second;
  const auto it = index_.find(key);
  if (it == index_.end()) return nullptr;
  journal_lines::Fields fields;
  Entry entry;
  KeyState state{};
  long long updated = 0;
  // Checked when the file was read; read again only for its fields.
  if (!journal_lines::parse(text().substr(it->second.at, it->second.size), fields))
    throw JournalError("the send journal " + sys::path_text(path_) + " changed in memory");
  read_entry(fields, [&key](const std::string& why) { return JournalError("entry " + key + ": " + why); }, state,
             updated, &entry);
  return &entries_.emplace(key, std::move(entry)).first->second;
}

SendJournal::Entry& SendJournal::changed(const std::string& key) {
  if (!find(key)) entries_.emplace(key, Entry{});
  return entries_.at(key);
}

void SendJournal::mark_sent(const std::string& key, Clock::time_point now, const SentPlace& place) {
  Entry& e = changed(key);
  e.state = KeyState::Sent;
  if (place.same_before >= 0) {
    e.place = place;
    e.place.shown_sha256 = e.message.keyed ? secret().digest(place.shown_text) : sys::sha256_hex(place.shown_text);
    e.place.shown_text.clear();
    e.sent_at = unix_seconds(now);
  }
  if (!e.created) e.created = unix_seconds(now);
  e.updated = unix_seconds(now);
  record(key);
}

void SendJournal::record(const std::string& key) {
  const Entry& e = entries_.at(key);
  index_[key] = Slot{kNoLine, 0, e.state, e.updated};
  const std::string line = line_of(key, e);
  // Superseded and pruned records are dropped once they outnumber a quarter
  // of the live ones, and long before the file nears the size a read takes.
  const std::size_t dead = lines_ + 1 > index_.size() ? lines_ + 1 - index_.size() : 0;
  if (rewrite_ || dead > index_.size() / 4 + kDeadLinesAllowed || bytes_ + line.size() > kMaxJournalBytes / 4 * 3) {
    rewrite_whole();
    return;
  }
  try {
    sys::append_file_durable(path_, line);
  } catch (...) {
    // A part of the line may be at the end: appending after it would make it
    // a damaged record in the middle.
    rewrite_ = true;
    throw;
  }
  ++lines_;
  bytes_ += line.size();
}

void SendJournal::rewrite_whole() {
  prune();
  // In the keys' order, so that the same entries make the same file.
  std::vector<const std::string*> keys;
  keys.reserve(index_.size());
  for (const auto& [key, slot] : index_) keys.push_back(&key);
  std::sort(keys.begin(), keys.end(), [](const std::string* a, const std::string* b) { return *a < *b; });
  std::string text = json{{"format", kFormat}}.dump() + "\n";
  std::vector<Slot> placed;
  placed.reserve(keys.size());
  for (const std::string* key : keys) {
    Slot slot = index_.at(*key);
    const auto held = entries_.find(*key);
    // An entry not asked for keeps its record as it was read.
    const std::string line = held != entries_.end() ? line_of(*key, held->second)
                                                    : std::string(this->text().substr(slot.at, slot.size)) + "\n";
    slot.at = text.size();
    slot.size = line.size() - 1;
    text += line;
    placed.push_back(slot);
  }
  // It names the numbers written to: for the tool's user alone.
  sys::write_file_durable(path_, text, true);
  for (std::size_t i = 0; i < keys.size(); ++i) index_.at(*keys[i]) = placed[i];
  written_ = std::move(text);
  read_.reset();
  lines_ = index_.size();
  bytes_ = written_.size();
  rewrite_ = false;
}

}  // namespace quillomat
