/*
 * Parses the pace settings, keeps the send log on disk and computes how long the next send must
 * wait. parse_pace and parse_pace_wait turn setting text into PaceLimits or seconds. PaceLog::load
 * reads the file, including its earlier form, and parse checks every field; save writes back only
 * the last day's sends. pace_delay works out the wait from the log, and pace_record appends a send
 * with its admission time. pace_sent finds that send by the same time, so it must follow
 * pace_record with the now_ms used there. All times are Unix milliseconds, and chats stays sorted
 * for binary search.
 */
#include "core/pacing.h"

#include <algorithm>
#include <charconv>
#include <optional>
#include <system_error>

#include <nlohmann/json.hpp>

#include "core/json_input.h"
#include "core/settings.h"
#include "sys/fs.h"
#include "sys/owned_file.h"

namespace quillomat {

namespace {

constexpr std::int64_t kHourMs = 3600LL * 1000;
constexpr std::int64_t kDayMs = 24 * kHourMs;

// Only spaces and tabs are trimmed.
std::string_view trimmed(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool whole_number(std::string_view s, std::int64_t max, std::int64_t& out) {
  // At most nine digits keeps the value below 10^9, so from_chars cannot overflow and the product
  // in duration_ms stays small; only digits pass, so signs are refused.
  if (s.empty() || s.size() > 9 || s.find_first_not_of("0123456789") != std::string_view::npos) return false;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && end == s.data() + s.size() && out <= max;
}

bool duration_ms(std::string_view s, std::int64_t& out) {
  // A bare number counts as seconds.
  std::int64_t unit = 1000;
  if (!s.empty()) {
    switch (s.back()) {
      case 's': unit = 1000; s.remove_suffix(1); break;
      case 'm': unit = 60 * 1000; s.remove_suffix(1); break;
      case 'h': unit = kHourMs; s.remove_suffix(1); break;
      default: break;
    }
  }
  std::int64_t n = 0;
  // The bound is a day in the given unit: 86400 for s, 1440 for m, 24 for h, so 24h is taken and
  // 25h refused; a lone unit letter leaves an empty string and fails.
  if (!whole_number(s, kDayMs / unit, n)) return false;
  out = n * unit;
  return true;
}

// The times of the sends (of new chats only: `new_only`) within `span_ms`
// before now, oldest first.
std::vector<std::int64_t> within(const PaceLog& log, std::int64_t now_ms, std::int64_t span_ms, bool new_only) {
  std::vector<std::int64_t> out;
  for (const auto& s : log.sends) {
    if (new_only && !s.new_chat) continue;
    const std::int64_t at = std::min(s.at_ms, now_ms);  // a clock set back counts it as now
    if (at > now_ms - span_ms) out.push_back(at);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Until the window holds one send less than the cap.
std::int64_t cap_delay(const std::vector<std::int64_t>& times, int cap, std::int64_t span_ms, std::int64_t now_ms) {
  if (cap <= 0 || static_cast<int>(times.size()) < cap) return 0;
  return times[times.size() - static_cast<std::size_t>(cap)] + span_ms - now_ms;
}

}  // namespace

PaceLimits parse_pace(std::string_view setting, std::string_view text) {
  // This builds the error and each caller throws it; the message repeats the whole setting text
  // with a sample.
  const auto fail = [&](const std::string& why) {
    return SettingError(std::string(setting) + " is \"" + std::string(text) + "\": " + why +
                        "; give fields such as gap=5s,spread=2s,hour=30,day=200,new_day=20");
  };
  PaceLimits limits;
  bool any = false;
  std::string_view rest = text;
  // Fields are split at commas. One trailing comma leaves rest empty and is accepted; an empty
  // field between two commas has no '=' and is refused.
  while (!rest.empty()) {
    const auto comma = rest.find(',');
    const std::string_view field = trimmed(rest.substr(0, comma));
    rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
    const auto eq = field.find('=');
    if (eq == std::string_view::npos) throw fail("\"" + std::string(field) + "\" is no name=value field");
    const std::string_view name = trimmed(field.substr(0, eq));
    const std::string_view value = trimmed(field.substr(eq + 1));
    std::int64_t n = 0;
    if (name == "gap" || name == "spread") {
      // A repeated name overwrites the earlier value, so the last one wins.
      if (!duration_ms(value, n)) throw fail(std::string(name) + " needs a duration up to a day (5, 5s, 2m, 1h)");
      (name == "gap" ? limits.gap_ms : limits.spread_ms) = n;
    } else if (name == "hour" || name == "day" || name == "new_day") {
      // The cap of a million keeps the cast to int from overflowing; 0 leaves that cap off.
      if (!whole_number(value, 1000000, n)) throw fail(std::string(name) + " needs a whole number of sends");
      (name == "hour" ? limits.per_hour : name == "day" ? limits.per_day : limits.new_per_day) = static_cast<int>(n);
    } else {
      throw fail("\"" + std::string(name) + "\" is none of gap, spread, hour, day, new_day");
    }
    any = true;
  }
  // Only empty text gets here with no field, since text of blanks alone fails as an empty field
  // above.
  if (!any) throw fail("no field");
  return limits;
}

std::int64_t parse_pace_wait(std::string_view setting, std::string_view text) {
  std::int64_t n = 0;
  // From 0 up to 86400 seconds; surrounding spaces and tabs are ignored, but the error quotes the
  // text as given.
  if (!whole_number(trimmed(text), kDayMs / 1000, n)) {
    throw SettingError(std::string(setting) + " is \"" + std::string(text) +
                       "\"; give a whole number of seconds (0 to 86400)");
  }
  return n;
}

std::filesystem::path PaceLog::path_for(const std::string& storage_dir, const std::string& user_id) {
  return sys::u8path(storage_dir) /
         sys::u8path(user_id.empty() ? "whatsapp_send_pace.json" : "whatsapp_send_pace_" + user_id + ".json");
}

namespace {

// Beyond any clock the tool will meet; far from the edge of the type, so
// that sums of times and gaps cannot overflow.
constexpr std::int64_t kPaceLatestMs = 253402300799999;  // 9999-12-31
constexpr std::uint64_t kMaxPaceLogBytes = 1u << 20;
constexpr std::int64_t kPaceLogFormat = 2;

// Exactly 64 lowercase hex digits; uppercase is refused.
bool is_chat_digest(const std::string& s) {
  return s.size() == 64 && s.find_first_not_of("0123456789abcdef") == std::string::npos;
}

}  // namespace

PaceLog PaceLog::parse(std::string_view text, const std::string& where, const Digest& digest) {
  const auto damaged = [&](const std::string& why) {
    return PaceLogError(where + " is damaged (" + why +
                        "); it keeps the host's pace limits, so no send goes out until it is mended or removed; "
                        "it was left as it is");
  };
  nlohmann::json doc;
  try {
    doc = core::parse_json_input(text);
  } catch (const core::JsonInputError& e) {
    throw damaged(e.what());
  }
  if (!doc.is_object()) throw damaged("it holds no JSON object");
  PaceLog log;
  try {
    // A version field marks the current form, which must be exactly kPaceLogFormat. Without it the
    // file is the earlier form, whose chats are digested below.
    const bool current = doc.contains("version");
    if (current) core::json_integer(doc, "version", kPaceLogFormat, kPaceLogFormat);
    if (const auto s = doc.find("sends"); s != doc.end()) {
      if (!s->is_array()) throw core::JsonInputError("\"sends\" is not a list");
      for (std::size_t i = 0; i < s->size(); ++i) {
        const nlohmann::json& e = (*s)[i];
        const std::string at = "sends[" + std::to_string(i) + "]";
        if (!e.is_object()) throw core::JsonInputError(at + " is not an object");
        try {
          Send send;
          // at is bounded by kPaceLatestMs so that at + gap + spread in pace_delay cannot
          // overflow.
          send.at_ms = core::json_integer(e, "at", 0, kPaceLatestMs);
          // A missing "new" means false and a missing "spread" means 0.
          if (const auto n = e.find("new"); n != e.end()) {
            if (!n->is_boolean()) throw core::JsonInputError("\"new\" is not true or false");
            send.new_chat = n->get<bool>();
          }
          if (e.contains("spread")) send.spread_ms = core::json_integer(e, "spread", 0, kDayMs);
          log.sends.push_back(send);
        } catch (const core::JsonInputError& bad) {
          // The index is prefixed, for example sends[3]: "at" is missing, and the outer handler
          // adds "field " in front.
          throw core::JsonInputError(at + ": " + bad.what());
        }
      }
    }
    // This runs after the sends are read, since it changes the latest one. Example: last send at
    // 1000 and next_after 6000 give a spread of 5000. A next_after before the send gives 0, and
    // one past a day is clamped to kDayMs.
    if (!current && doc.contains("next_after")) {
      // The earlier form kept where the last gap ended: what lies past the
      // last send's moment is kept as its spread, within today's bound.
      const std::int64_t end = core::json_integer(doc, "next_after", 0, kPaceLatestMs);
      const auto last = std::max_element(log.sends.begin(), log.sends.end(),
                                         [](const Send& a, const Send& b) { return a.at_ms < b.at_ms; });
      if (last != log.sends.end()) last->spread_ms = std::clamp<std::int64_t>(end - last->at_ms, 0, kDayMs);
    }
    if (const auto c = doc.find("chats"); c != doc.end()) {
      if (!c->is_array()) throw core::JsonInputError("\"chats\" is not a list");
      for (std::size_t i = 0; i < c->size(); ++i) {
        const nlohmann::json& e = (*c)[i];
        const std::string at = "chats[" + std::to_string(i) + "]";
        if (!e.is_string()) throw core::JsonInputError(at + " is not a text");
        const std::string& chat = e.get_ref<const std::string&>();
        if (current && !is_chat_digest(chat)) throw core::JsonInputError(at + " is not a digest");
        // In the earlier form the chats are in the clear and are digested on the way in.
        log.chats.push_back(current ? chat : digest(chat));
      }
    }
  } catch (const core::JsonInputError& e) {
    throw damaged(std::string("field ") + e.what());
  }
  // wrote_to and pace_record need chats sorted. Duplicates, such as two clear numbers with the
  // same digest, collapse to one.
  std::sort(log.chats.begin(), log.chats.end());
  log.chats.erase(std::unique(log.chats.begin(), log.chats.end()), log.chats.end());
  return log;
}

PaceLog PaceLog::load(const std::filesystem::path& path, const Digest& digest) {
  const std::string where = "the pace log " + sys::path_text(path);
  std::optional<std::string> text;
  try {
    text = sys::read_owned_file(path, sys::OwnedFileRules{kMaxPaceLogBytes, false, false});
  } catch (const sys::FileRefused& e) {
    throw PaceLogError(std::string("the pace log is refused: ") + e.what() +
                       "; no send goes out until it is mended or removed");
  } catch (const std::exception& e) {
    throw PaceLogError(where + " cannot be read: " + e.what());
  }
  // No text means the file is missing, and that is an empty log.
  if (!text) return {};
  return parse(*text, where, digest);
}

void PaceLog::save(const std::filesystem::path& path, std::int64_t now_ms) const {
  nlohmann::json sends_out = nlohmann::json::array();
  for (const auto& s : sends) {
    // Strictly newer than a day, the same bound within() uses for the day window, so no send still
    // counted is dropped.
    if (s.at_ms > now_ms - kDayMs) sends_out.push_back({{"at", s.at_ms}, {"new", s.new_chat}, {"spread", s.spread_ms}});
  }
  // chats are kept whole; only sends are trimmed to the day.
  const nlohmann::json doc = {{"version", kPaceLogFormat}, {"sends", sends_out}, {"chats", chats}};
  sys::write_file_private(path, doc.dump() + "\n");
}

// This is only correct while chats is sorted.
bool PaceLog::wrote_to(const std::string& chat) const { return std::binary_search(chats.begin(), chats.end(), chat); }

std::int64_t pace_delay(const PaceLimits& limits, const PaceLog& log, std::int64_t now_ms, bool new_chat) {
  std::int64_t delay = 0;
  if (!log.sends.empty()) {
    const auto last = std::max_element(log.sends.begin(), log.sends.end(),
                                       [](const PaceLog::Send& a, const PaceLog::Send& b) { return a.at_ms < b.at_ms; });
    // Today's gap from the last send's moment; a send stamped ahead of now
    // (a clock set back) waits no longer than the longest gap allowed.
    const std::int64_t spread = std::clamp<std::int64_t>(last->spread_ms, 0, limits.spread_ms);
    // Example: gap 5000 and spread limit 2000, last send at now-3000 with spread 1500, gives
    // now-3000+5000+1500-now = 3500. A send stamped ahead of now counts from now, so the wait is
    // at most 7000.
    delay = std::min(std::min(last->at_ms, now_ms) + limits.gap_ms + spread - now_ms, limits.gap_ms + limits.spread_ms);
  }
  // Each cap gives its own wait and the longest one wins.
  delay = std::max(delay, cap_delay(within(log, now_ms, kHourMs, false), limits.per_hour, kHourMs, now_ms));
  delay = std::max(delay, cap_delay(within(log, now_ms, kDayMs, false), limits.per_day, kDayMs, now_ms));
  // The new-chat cap counts only sends that opened a chat, so it applies only when this send opens
  // one too.
  if (new_chat) {
    delay = std::max(delay, cap_delay(within(log, now_ms, kDayMs, true), limits.new_per_day, kDayMs, now_ms));
  }
  // When the gap has already passed, the sum is negative and becomes 0.
  return std::max<std::int64_t>(delay, 0);
}

void pace_record(const PaceLimits& limits, PaceLog& log, std::int64_t now_ms, const std::string& chat_key,
                 std::int64_t spread_ms) {
  // Whether the chat is new is decided before the chat is added below.
  const bool new_chat = !log.wrote_to(chat_key);
  // now_ms becomes at_ms, the exact value pace_sent later looks for.
  log.sends.push_back({now_ms, new_chat, std::clamp<std::int64_t>(spread_ms, 0, limits.spread_ms)});
  // Inserting at upper_bound keeps chats sorted without sorting again.
  if (new_chat) log.chats.insert(std::upper_bound(log.chats.begin(), log.chats.end(), chat_key), chat_key);
}

void pace_sent(PaceLog& log, std::int64_t admitted_ms, std::int64_t sent_ms) {
  // The search starts from the newest, so the latest send admitted at that moment is the one
  // moved; if none matches, nothing changes.
  for (auto it = log.sends.rbegin(); it != log.sends.rend(); ++it) {
    if (it->at_ms == admitted_ms) {
      // max keeps the send from moving earlier than its admission.
      it->at_ms = std::max(sent_ms, admitted_ms);
      return;
    }
  }
}

}  // namespace quillomat
