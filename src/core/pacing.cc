#include "core/pacing.h"

#include <algorithm>
#include <charconv>
#include <system_error>

#include <nlohmann/json.hpp>

#include "core/settings.h"
#include "sys/fs.h"

namespace quillomat {

namespace {

constexpr std::int64_t kHourMs = 3600LL * 1000;
constexpr std::int64_t kDayMs = 24 * kHourMs;

std::string_view trimmed(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool whole_number(std::string_view s, std::int64_t max, std::int64_t& out) {
  if (s.empty() || s.size() > 9 || s.find_first_not_of("0123456789") != std::string_view::npos) return false;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && end == s.data() + s.size() && out <= max;
}

bool duration_ms(std::string_view s, std::int64_t& out) {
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
  const auto fail = [&](const std::string& why) {
    return SettingError(std::string(setting) + " is \"" + std::string(text) + "\": " + why +
                        "; give fields such as gap=5s,spread=2s,hour=30,day=200,new_day=20");
  };
  PaceLimits limits;
  bool any = false;
  std::string_view rest = text;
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
      if (!duration_ms(value, n)) throw fail(std::string(name) + " needs a duration up to a day (5, 5s, 2m, 1h)");
      (name == "gap" ? limits.gap_ms : limits.spread_ms) = n;
    } else if (name == "hour" || name == "day" || name == "new_day") {
      if (!whole_number(value, 1000000, n)) throw fail(std::string(name) + " needs a whole number of sends");
      (name == "hour" ? limits.per_hour : name == "day" ? limits.per_day : limits.new_per_day) = static_cast<int>(n);
    } else {
      throw fail("\"" + std::string(name) + "\" is none of gap, spread, hour, day, new_day");
    }
    any = true;
  }
  if (!any) throw fail("no field");
  return limits;
}

std::int64_t parse_pace_wait(std::string_view setting, std::string_view text) {
  std::int64_t n = 0;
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

PaceLog PaceLog::load(const std::filesystem::path& path, std::string* warning) {
  PaceLog log;
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) return log;
  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(sys::read_file(path));
  } catch (const std::exception& e) {
    if (warning) *warning = "the pace file " + sys::path_text(path) + " could not be read (" + e.what() + ")";
    return log;
  }
  if (!doc.is_object()) {
    if (warning) *warning = "the pace file " + sys::path_text(path) + " holds no pace log";
    return log;
  }
  if (auto s = doc.find("sends"); s != doc.end() && s->is_array()) {
    for (const auto& e : *s) {
      if (!e.is_object() || !e.contains("at") || !e["at"].is_number_integer()) continue;
      log.sends.push_back({e["at"].get<std::int64_t>(), e.value("new", false) == true});
    }
  }
  if (auto n = doc.find("next_after"); n != doc.end() && n->is_number_integer()) log.next_after_ms = n->get<std::int64_t>();
  if (auto c = doc.find("chats"); c != doc.end() && c->is_array()) {
    for (const auto& e : *c) {
      if (e.is_string()) log.chats.push_back(e.get<std::string>());
    }
  }
  std::sort(log.chats.begin(), log.chats.end());
  log.chats.erase(std::unique(log.chats.begin(), log.chats.end()), log.chats.end());
  return log;
}

void PaceLog::save(const std::filesystem::path& path, std::int64_t now_ms) const {
  nlohmann::json sends_out = nlohmann::json::array();
  for (const auto& s : sends) {
    if (s.at_ms > now_ms - kDayMs) sends_out.push_back({{"at", s.at_ms}, {"new", s.new_chat}});
  }
  const nlohmann::json doc = {{"sends", sends_out}, {"next_after", next_after_ms}, {"chats", chats}};
  sys::write_file_atomic(path, doc.dump() + "\n");
}

bool PaceLog::wrote_to(const std::string& chat) const { return std::binary_search(chats.begin(), chats.end(), chat); }

std::int64_t pace_delay(const PaceLimits& limits, const PaceLog& log, std::int64_t now_ms, bool new_chat) {
  // A gap end far ahead comes from a clock set back: it waits no longer
  // than the longest gap allowed.
  std::int64_t delay = std::min(log.next_after_ms - now_ms, limits.gap_ms + limits.spread_ms);
  delay = std::max(delay, cap_delay(within(log, now_ms, kHourMs, false), limits.per_hour, kHourMs, now_ms));
  delay = std::max(delay, cap_delay(within(log, now_ms, kDayMs, false), limits.per_day, kDayMs, now_ms));
  if (new_chat) {
    delay = std::max(delay, cap_delay(within(log, now_ms, kDayMs, true), limits.new_per_day, kDayMs, now_ms));
  }
  return std::max<std::int64_t>(delay, 0);
}

void pace_record(const PaceLimits& limits, PaceLog& log, std::int64_t now_ms, const std::string& chat,
                 std::int64_t spread_ms) {
  const bool new_chat = !log.wrote_to(chat);
  log.sends.push_back({now_ms, new_chat});
  log.next_after_ms = now_ms + limits.gap_ms + std::clamp<std::int64_t>(spread_ms, 0, limits.spread_ms);
  if (new_chat) log.chats.insert(std::upper_bound(log.chats.begin(), log.chats.end(), chat), chat);
}

}  // namespace quillomat
