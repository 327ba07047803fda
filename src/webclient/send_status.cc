#include "webclient/send_status.h"

#include <algorithm>
#include <chrono>

#include "core/unicode.h"

#include "webclient/element_helpers.h"
#include "webclient/locators.h"
#include "webclient/page_scripts.h"
#include "webclient/sent_lookup.h"
#include "webdriver/page_reads.h"
#include "webdriver/wait.h"

namespace quillomat::webclient {

using webdriver::json;
using webdriver::Session;

namespace {

// How many of the chat's latest outgoing messages are searched.
constexpr int kLatestOutgoing = 5;

// Arguments: outgoing_bubble_xpath, the texts that identify the message, how
// many of the latest outgoing messages to search, outgoing_xpath. Text is
// compared as norm() leaves it; emoji drawn as images count by their alt.
// Returns {found, textless, unknown_shape}: textless counts messages that
// show no text at all (a picture without caption), which may be the one
// searched for; unknown_shape: outgoing messages show, but none as a bubble
// of its own.
constexpr const char* JS_FIND_SENT = R"JS(
try {
  const keep = arguments[2];
  const wanted = arguments[1].map(norm).filter((s) => s);
  const textOf = shownText;
  // A match that encloses another is a container of several messages.
  const bubbles = innermost(matches(arguments[0]));
  if (!bubbles.length) return {found: false, textless: 0, unknown_shape: countMatches(arguments[3]) > 0};
  let textless = 0;
  for (const b of bubbles.slice(-keep)) {
    const texts = [b, ...b.querySelectorAll('*')].map((e) => norm(textOf(e)));
    if (texts.some((t) => wanted.includes(t))) return {found: true, textless: textless};
    if (!norm(textOf(b)).replace(/\b\d{1,2}:\d{2}(\s*[ap]\.?m\.?)?/gi, '').trim()) textless++;
  }
  return {found: false, textless: textless};
} catch (e) {
  return errorText(e);
}
)JS";

// Arguments: outgoing_xpath, status_xpath or null. The marks of the last
// outgoing message (marksOf), false without one; null while status_xpath,
// when given, has no match.
const std::string& delivery_level_script() {
  static const std::string script = page_script(R"JS(
if (arguments[1] && !first(arguments[1])) return null;
const last = first('(' + arguments[0] + ')[last()]');
return last ? marksOf(last) : false;
)JS");
  return script;
}

json delivery_level_args(const json& status) { return json::array({xpath(Locator::Outgoing), status}); }

std::string lower_trimmed(const std::string& s) {
  const auto b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return {};
  return unicode::ascii_lower(s.substr(b, s.find_last_not_of(" \t\r\n") - b + 1));
}

}  // namespace

SentLookup find_sent_message(Session& driver, const Job& job, const SendFingerprint& fingerprint) {
  json wanted = json::array();
  if (job.kind == Job::Kind::SendText) {
    wanted.push_back(job.text);
  } else {
    if (!job.text.empty()) wanted.push_back(job.text);
    wanted.push_back(fingerprint.file_name);
  }
  // The look, with what tells whether the chat's messages still change:
  // how many there are and the last one's text.
  static const std::string reader = page_script(std::string("const found = (function () {") + JS_FIND_SENT +
                                                "}).apply(null, arguments);\n" + R"JS(
const all = matches(arguments[4]);
const last = all.length ? all[all.length - 1].textContent.slice(0, 500) : '';
return {found: found, messages: all.length, last: last};
)JS");
  webdriver::Watched watched;
  try {
    watched = webdriver::watch_in_page(
        driver, kHistoryBound, kHistoryQuiet, reader,
        json::array({xpath(Locator::OutgoingBubble), wanted, kLatestOutgoing, xpath(Locator::Outgoing), xpath(Locator::Messages)}),
        [&](const json& v) {
          if (judge_lookup(job, v.value("found", json())) == SentLookup::Found) return webdriver::Verdict::Done;
          return v.value("messages", 0) > 0 ? webdriver::Verdict::MaySettle : webdriver::Verdict::NotYet;
        });
  } catch (const std::exception&) {
    return SentLookup::CannotTell;
  }
  if (watched.end == webdriver::WatchEnd::Bound) return SentLookup::CannotTell;
  return judge_lookup(job, watched.value.value("found", json()));
}

std::string level_of_marks(const json& marks, const json& labels, const json& icons, const json& failed) {
  static constexpr const char* kLevels[] = {"pending", "sent", "delivered", "read"};
  const auto index = [](const json& level) {
    for (int i = 0; i < 4; ++i) {
      if (level.is_string() && level.get_ref<const std::string&>() == kLevels[i]) return i;
    }
    return -1;
  };
  int best = -1;
  if (!marks.is_array()) return "unknown";
  for (const json& m : marks) {
    if (!m.is_array() || m.size() != 3 || !m[0].is_string() || !m[1].is_string() || !m[2].is_string()) continue;
    const std::string label = lower_trimmed(m[0].get<std::string>());
    const std::string icon = m[1].get<std::string>(), testid = m[2].get<std::string>();
    for (const json& f : failed) {
      if (!f.is_string()) continue;
      const std::string& word = f.get_ref<const std::string&>();
      if ((!label.empty() && label == lower_trimmed(word)) || icon == word || testid == word) return "failed";
    }
    for (const auto& [name, level] : labels.items()) {
      if (!label.empty() && label == lower_trimmed(name)) best = std::max(best, index(level));
    }
    for (const auto& [name, level] : icons.items()) {
      if (icon == name || testid == name) best = std::max(best, index(level));
    }
  }
  return best < 0 ? "unknown" : kLevels[best];
}

std::string marked_level(const json& marks) {
  return level_of_marks(marks, locator_value(Locator::StatusLabels), locator_value(Locator::StatusIcons),
                        locator_value(Locator::StatusFailed));
}

std::string delivery_level(Session& driver) {
  try {
    return marked_level(driver.execute_script(delivery_level_script(), delivery_level_args(nullptr)));
  } catch (const std::exception&) {
  }
  return "unknown";
}

std::string wait_marked_level(Session& driver, double seconds) {
  return marked_level(webdriver::wait_in_page(driver, seconds, "presence of element " + xpath(Locator::Status),
                                              delivery_level_script(), delivery_level_args(xpath(Locator::Status))));
}

}  // namespace quillomat::webclient
