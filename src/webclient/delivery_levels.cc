#include "webclient/delivery_levels.h"

#include <algorithm>
#include <chrono>

#include "core/output.h"
#include "core/status.h"
#include "sys/sha256.h"
#include "webclient/element_helpers.h"
#include "webclient/locators.h"
#include "webclient/page_scripts.h"
#include "webclient/send_status.h"
#include "webdriver/errors.h"
#include "webdriver/wait.h"

namespace quillomat::webclient {

using webdriver::json;

namespace {

// A text longer than this in one element is no message text worth hashing
// on every read.
constexpr int kMaxText = 65536;

// Arguments: outgoing_bubble_xpath, messages_xpath, the longest text kept.
// The chat's outgoing bubbles, oldest first: each one's distinct texts
// (norm) and its marks; with how many messages the chat shows.
const std::string& shown_script() {
  static const std::string script = page_script(R"JS(
const bubbles = innermost(matches(arguments[0])).map((b) => {
  const texts = new Set();
  for (const e of [b, ...b.querySelectorAll('*')]) {
    const t = norm(shownText(e));
    if (t && t.length <= arguments[2]) texts.add(t);
  }
  return [[...texts], marksOf(b)];
});
return {bubbles: bubbles, messages: countMatches(arguments[1])};
)JS");
  return script;
}

std::vector<ShownMessage> shown_from(const json& read) {
  std::vector<ShownMessage> out;
  if (!read.is_object() || !read.contains("bubbles") || !read["bubbles"].is_array()) return out;
  for (const json& b : read["bubbles"]) {
    if (!b.is_array() || b.size() != 2 || !b[0].is_array()) continue;
    ShownMessage m;
    for (const json& t : b[0]) {
      if (t.is_string()) m.texts.push_back(t.get<std::string>());
    }
    m.marks = b[1];
    out.push_back(std::move(m));
  }
  return out;
}

// The digest a message's bubble shows it by: the recorded one, else (an
// older entry) its text's, or its file's name without a caption.
std::string shown_digest(const JournalEntry& e, const std::function<std::string(std::string_view)>& digest) {
  if (e.place.same_before >= 0) return e.place.shown_sha256;
  const std::string& text = e.message.keyed ? e.message.text_digest : e.message.text_sha256;
  if (text == digest("") && !e.message.file_name.empty()) return digest(e.message.file_name);
  return text;
}

}  // namespace

KeyLevel level_in_chat(const std::string& key, const JournalEntry& entry, const std::vector<ShownMessage>& shown,
                       const std::function<std::string(std::string_view)>& digest_of) {
  const std::string digest = shown_digest(entry, digest_of);
  std::vector<const ShownMessage*> with_text;
  for (const ShownMessage& m : shown) {
    if (std::any_of(m.texts.begin(), m.texts.end(), [&](const std::string& t) { return digest_of(t) == digest; }))
      with_text.push_back(&m);
  }
  const auto n = static_cast<int>(with_text.size());
  const auto unknown = [&](std::string reason) { return KeyLevel{key, "unknown", std::move(reason)}; };
  if (n == 0) return unknown("the chat shows no outgoing message with the key's text");
  const int position = entry.place.same_before;
  if (position < 0) {
    if (n == 1) return {key, marked_level(with_text.front()->marks), ""};
    return unknown("the chat shows " + std::to_string(n) +
                   " outgoing messages with the key's text, and its journal entry, from before places were "
                   "recorded, does not tell which one is the key's");
  }
  if (position >= n) {
    return unknown("the chat shows " + std::to_string(n) + " outgoing message" + (n == 1 ? "" : "s") +
                   " with the key's text; the key's was number " + std::to_string(position + 1));
  }
  return {key, marked_level(with_text[static_cast<std::size_t>(position)]->marks), ""};
}

void report_level(status::Run& st, const KeyLevel& level, std::vector<KeyLevel>* levels) {
  nlohmann::ordered_json fields = {{"key", level.key}, {"level", level.level}};
  if (!level.reason.empty()) fields["reason"] = level.reason;
  st.emit(status::Event::Delivery, fields);
  progress().flushed("Delivery of key " + level.key + ": " + level.level +
                     (level.reason.empty() ? "" : " (" + level.reason + ")"));
  if (levels) levels->push_back(level);
}

Flow run_delivery_levels(JobContext& job) {
  std::vector<std::pair<std::string, const JournalEntry*>> keys;
  for (const std::string& key : job.job.keys) {
    const JournalEntry* e = job.journal ? job.journal->find(key) : nullptr;
    if (e) {
      keys.emplace_back(key, e);
    } else {
      report_level(job.st, {key, "unknown_key", ""}, job.levels);
    }
  }
  const auto all_found = [&](const std::vector<ShownMessage>& shown) {
    return std::all_of(keys.begin(), keys.end(), [&](const auto& k) {
      return level_in_chat(k.first, *k.second, shown, job.journal->digest_for(*k.second)).level != "unknown";
    });
  };
  std::vector<ShownMessage> shown;
  try {
    const webdriver::Watched watched = webdriver::watch_in_page(
        job.driver, kHistoryBound, kHistoryQuiet, shown_script(),
        json::array({xpath(Locator::OutgoingBubble), xpath(Locator::Messages), kMaxText}), [&](const json& v) {
          return all_found(shown_from(v)) ? webdriver::Verdict::Done : webdriver::Verdict::MaySettle;
        });
    shown = shown_from(watched.value);
  } catch (const std::exception& e) {
    if (webdriver::lost_contact(e) != webdriver::LostContact::No) throw;
    for (const auto& [key, entry] : keys) {
      report_level(job.st, {key, "unknown", "the chat's messages could not be read: " + describe(e)}, job.levels);
    }
    return Flow::next_step();
  }
  for (const auto& [key, entry] : keys)
    report_level(job.st, level_in_chat(key, *entry, shown, job.journal->digest_for(*entry)), job.levels);
  return Flow::next_step();
}

}  // namespace quillomat::webclient
