/*
 * Persists, in one JSON file, which incoming message ids each run handed over and which the host
 * has acknowledged. record_run numbers runs from next_run_ and keeps the non-empty ones in runs_.
 * acknowledge moves the ids of every run up to a cursor into the chats' taken maps and raises
 * acked_through_, and pending_chats compares the two. load checks the whole file, refusing rather
 * than resetting anything damaged, and prunes old entries; each change is written back through
 * save.
 */
#include "core/inbox_store.h"

#include <algorithm>
#include <functional>
#include <limits>

#include <nlohmann/json.hpp>

#include "core/json_input.h"
#include "core/settings.h"
#include "sys/fs.h"
#include "sys/owned_file.h"

namespace quillomat {

namespace {


constexpr int kInboxFormat = 1;
constexpr long long kInboxLatestTime = 253402300799LL;  // the last second of 9999
constexpr const char* kInboxCursorPrefix = "inbox-";

long long inbox_seconds(InboxStore::Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

std::vector<std::string> inbox_ids_of(const nlohmann::json& list, const std::string& where) {
  if (!list.is_array()) throw InboxStoreError(where + " is not an array of ids");
  std::vector<std::string> out;
  for (const nlohmann::json& id : list) {
    if (!id.is_string() || id.get_ref<const std::string&>().empty()) throw InboxStoreError(where + " holds a non-text id");
    out.push_back(id.get<std::string>());
  }
  return out;
}

}  // namespace

// Empty gives the default; otherwise the value must be one to three ASCII digits from 1 to 365,
// with leading zeros allowed: "007" gives 7, while "0", "366", "1000" and "+5" throw.
int parse_inbox_days(std::string_view setting, std::string_view value) {
  if (value.empty()) return kDefaultInboxDays;
  int days = 0;
  bool ok = value.size() <= 3 && value.find_first_not_of("0123456789") == std::string_view::npos;
  for (char c : value) {
    // Digits are summed only after the whole value has passed the check.
    if (!ok) break;
    days = days * 10 + (c - '0');
  }
  if (!ok || days < 1 || days > 365) {
    throw SettingError(std::string(setting) + " is \"" + std::string(value) + "\"; give a whole number of days (1 to 365)");
  }
  return days;
}

std::string inbox_cursor(std::uint64_t run) { return kInboxCursorPrefix + std::to_string(run); }

// Refuses a leading zero so each number has one cursor text ("inbox-07" and "inbox-0" are
// unknown); at most 18 digits keep n inside uint64 and match load's kMaxRun.
std::optional<std::uint64_t> inbox_cursor_run(std::string_view cursor) {
  if (!cursor.starts_with(kInboxCursorPrefix)) return std::nullopt;
  const std::string_view digits = cursor.substr(std::string_view(kInboxCursorPrefix).size());
  if (digits.empty() || digits.size() > 18 || digits.find_first_not_of("0123456789") != std::string_view::npos ||
      digits[0] == '0')
    return std::nullopt;
  std::uint64_t n = 0;
  for (char c : digits) n = n * 10 + static_cast<std::uint64_t>(c - '0');
  return n;
}

std::filesystem::path InboxStore::path_for(const std::string& storage_dir, const std::string& user_id) {
  return sys::u8path(storage_dir) / sys::u8path(user_id.empty() ? "whatsapp_inbox.json" : "whatsapp_inbox_" + user_id + ".json");
}

InboxStore InboxStore::load(const std::filesystem::path& path) {
  InboxStore store;
  store.path_ = path;
  const std::string where = "the inbox store " + sys::path_text(path);
  std::optional<std::string> text;
  try {
    // The tool owns the name: a link or a stranger's file there is refused.
    text = sys::read_owned_file(path, {.max_bytes = kMaxInboxStoreBytes, .follow_link = false, .trusted_owner = true});
  } catch (const std::exception& e) {
    throw InboxStoreError(where + " cannot be read: " + e.what() + "; it is left as it is");
  }
  // A missing file gives next_run_ 1 and acked_through_ 0, so the first cursor is "inbox-1".
  if (!text) return store;
  try {
    const nlohmann::json doc = core::parse_json_input(*text);
    if (!doc.is_object() || !doc.contains("format") || doc["format"] != kInboxFormat) throw InboxStoreError("unknown format");
    const auto count = [&](const nlohmann::json& object, const char* field, long long min, long long max) {
      return static_cast<long long>(core::json_integer(object, field, min, max));
    };
    constexpr long long kMaxRun = 999999999999999999LL;
    store.next_run_ = static_cast<std::uint64_t>(count(doc, "next_run", 1, kMaxRun));
    store.acked_through_ = static_cast<std::uint64_t>(count(doc, "acked_through", 0, kMaxRun));
    if (store.acked_through_ >= store.next_run_) throw InboxStoreError("acked_through is not below next_run");
    if (!doc.contains("runs") || !doc["runs"].is_object()) throw InboxStoreError("no object of runs");
    if (!doc.contains("chats") || !doc["chats"].is_object()) throw InboxStoreError("no object of chats");
    // newest is the latest time among runs and taken ids alike; the pruning below counts back from
    // it.
    long long newest = 0;
    for (const auto& item : doc["runs"].items()) {
      const auto n = inbox_cursor_run(item.key());
      // A listed run must be issued and not yet acknowledged; any other key, including an
      // acknowledged run, marks the file damaged.
      if (!n || *n >= store.next_run_ || *n <= store.acked_through_) throw InboxStoreError("run " + item.key() + ": no cursor of this store");
      const nlohmann::json& r = item.value();
      if (!r.is_object() || !r.contains("chats") || !r["chats"].is_object()) throw InboxStoreError("run " + item.key() + ": no chats");
      Run run;
      run.at = count(r, "at", 0, kInboxLatestTime);
      for (const auto& c : r["chats"].items()) run.chats[c.key()] = inbox_ids_of(c.value(), "run " + item.key() + " chat " + c.key());
      newest = std::max(newest, run.at);
      store.runs_[*n] = std::move(run);
    }
    for (const auto& item : doc["chats"].items()) {
      const nlohmann::json& c = item.value();
      const std::string at = "chat " + item.key();
      if (!c.is_object() || !c.contains("taken") || !c["taken"].is_object()) throw InboxStoreError(at + ": no taken ids");
      Chat chat;
      for (const auto& t : c["taken"].items()) {
        const long long when = count(c["taken"], t.key().c_str(), 0, kInboxLatestTime);
        chat.taken[t.key()] = when;
        newest = std::max(newest, when);
      }
      store.chats_[item.key()] = std::move(chat);
    }
    // Against the file's own times, so that a clock that jumps drops nothing.
    const long long oldest = newest - std::chrono::duration_cast<std::chrono::seconds>(kInboxKeepFor).count();
    std::erase_if(store.runs_, [oldest](const auto& kv) { return kv.second.at < oldest; });
    for (auto& [key, chat] : store.chats_) {
      // A chat with at most kInboxKeepPerChat taken ids keeps all of them, however old they are.
      if (chat.taken.size() <= kInboxKeepPerChat) continue;
      std::vector<long long> times;
      for (const auto& kv : chat.taken) times.push_back(kv.second);
      // nth_element puts the kInboxKeepPerChat-th newest time at that index; kept_from is the
      // earlier of it and oldest, so only ids older than both go, and ties at the boundary time
      // all stay.
      std::nth_element(times.begin(), times.begin() + (kInboxKeepPerChat - 1), times.end(), std::greater<>());
      const long long kept_from = std::min(oldest, times[kInboxKeepPerChat - 1]);
      std::erase_if(chat.taken, [&](const auto& kv) { return kv.second < kept_from; });
    }
  } catch (const InboxStoreError& e) {
    throw InboxStoreError(where + " is damaged (" + e.what() + "); it keeps received messages from being handed "
                          "over twice, so it is not reset: repair or remove it");
  } catch (const Error& e) {
    throw InboxStoreError(where + " is damaged (" + e.what() + "); it keeps received messages from being handed "
                          "over twice, so it is not reset: repair or remove it");
  } catch (const nlohmann::json::exception& e) {
    throw InboxStoreError(where + " is damaged (" + e.what() + "); it keeps received messages from being handed "
                          "over twice, so it is not reset: repair or remove it");
  }
  // Pruning happens in memory only; the file keeps the dropped entries until record_run or
  // acknowledge saves.
  return store;
}

const InboxStore::Chat* InboxStore::chat(const std::string& chat_key) const {
  const auto it = chats_.find(chat_key);
  return it == chats_.end() ? nullptr : &it->second;
}

// runs_ holds only unacknowledged runs; a chat whose listed ids are all taken already is left out,
// as when a later run hands over again ids that were acknowledged earlier.
std::set<std::string> InboxStore::pending_chats() const {
  std::set<std::string> out;
  for (const auto& [n, run] : runs_) {
    for (const auto& [key, ids] : run.chats) {
      const Chat* c = chat(key);
      if (std::any_of(ids.begin(), ids.end(), [&](const std::string& id) { return !c || !c->taken.count(id); })) {
        out.insert(key);
      }
    }
  }
  return out;
}

std::string InboxStore::record_run(const std::map<std::string, std::vector<std::string>>& handed,
                                   Clock::time_point now) {
  // The number is used up even by a run that hands nothing over.
  const std::uint64_t n = next_run_++;
  Run run;
  run.at = inbox_seconds(now);
  for (const auto& [chat, ids] : handed) {
    if (!ids.empty()) run.chats[chat] = ids;
  }
  // A run that handed nothing over still gives a cursor: acknowledging it
  // takes the runs before it.
  if (!run.chats.empty()) runs_[n] = std::move(run);
  save();
  return inbox_cursor(n);
}

int InboxStore::acknowledge(const std::string& cursor, Clock::time_point now) {
  const auto n = inbox_cursor_run(cursor);
  // A cursor at or above next_run_ was never issued; one whose run stored nothing is still
  // accepted, since only its number counts.
  if (!n || *n >= next_run_) throw UnknownCursorError("no inbox run of this session gave the cursor " + cursor);
  // An older or repeated cursor changes nothing and skips the save.
  if (*n <= acked_through_) return 0;
  const long long at = inbox_seconds(now);
  int taken = 0;
  // runs_ is ordered by number, so erasing from the front stops at the first run above the cursor:
  // with runs 2 and 4 stored, "inbox-3" takes run 2, sets acked_through_ to 3 and leaves run 4.
  for (auto it = runs_.begin(); it != runs_.end() && it->first <= *n;) {
    for (const auto& [key, ids] : it->second.chats) {
      Chat& chat = chats_[key];
      // emplace keeps an id's first taken time and counts only the ids newly taken.
      for (const std::string& id : ids) taken += chat.taken.emplace(id, at).second ? 1 : 0;
    }
    it = runs_.erase(it);
  }
  acked_through_ = *n;
  save();
  return taken;
}

void InboxStore::save() const {
  nlohmann::json runs = nlohmann::json::object();
  // Runs are keyed by cursor text, the form load reads back with inbox_cursor_run.
  for (const auto& [n, run] : runs_) runs[inbox_cursor(n)] = {{"at", run.at}, {"chats", run.chats}};
  nlohmann::json chats = nlohmann::json::object();
  for (const auto& [key, chat] : chats_) chats[key] = {{"taken", chat.taken}};
  const nlohmann::json doc = {{"format", kInboxFormat}, {"next_run", next_run_}, {"acked_through", acked_through_},
                    {"runs", runs}, {"chats", chats}};
  // It names the chats and what they wrote: for the tool's user alone.
  sys::write_file_durable(path_, doc.dump(1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n", true);
}

}  // namespace quillomat
