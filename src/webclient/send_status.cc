#include "webclient/send_status.h"

#include <chrono>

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
  const textOf = (node) => {
    let out = '';
    const walk = (n) => {
      if (n.nodeType === Node.TEXT_NODE) { out += n.data; return; }
      if (n.nodeType !== Node.ELEMENT_NODE) return;
      if (n.tagName === 'IMG') { out += n.getAttribute('alt') || ''; return; }
      if (n.tagName === 'BR') { out += '\n'; return; }
      for (const c of n.childNodes) walk(c);
    };
    walk(node);
    return out;
  };
  const all = matches(arguments[0]);
  // A match that encloses another is a container of several messages.
  const bubbles = all.filter((b) => !all.some((o) => o !== b && b.contains(o)));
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

// Arguments: outgoing_xpath, status_xpath or null, status_labels,
// status_icons. The highest level any mark of the last outgoing message
// shows, by its ARIA label or its icon's name; null while status_xpath,
// when given, has no match.
const std::string& delivery_level_script() {
  static const std::string script = page_script(R"JS(
try {
  if (arguments[1] && !first(arguments[1])) return null;
  const last = first('(' + arguments[0] + ')[last()]');
  if (!last) return 'unknown';
  const levels = ['pending', 'sent', 'delivered', 'read'];
  const labels = new Map(Object.entries(arguments[2]).map(([k, v]) => [k.trim().toLowerCase(), levels.indexOf(v)]));
  const icons = new Map(Object.entries(arguments[3]).map(([k, v]) => [k, levels.indexOf(v)]));
  let best = -1;
  for (const m of [last, ...last.querySelectorAll('[aria-label], [data-testid], [data-icon]')]) {
    const label = (m.getAttribute('aria-label') || '').trim().toLowerCase();
    let level = labels.has(label) ? labels.get(label) : -1;
    for (const a of ['data-icon', 'data-testid']) {
      const icon = m.getAttribute(a);
      if (icon && icons.has(icon)) level = Math.max(level, icons.get(icon));
    }
    best = Math.max(best, level);
  }
  return best < 0 ? 'unknown' : levels[best];
} catch (e) {
  return 'unknown';
}
)JS");
  return script;
}

json delivery_level_args(const json& status) {
  return json::array({xpath(Locator::Outgoing), status, locator_value(Locator::StatusLabels),
                      locator_value(Locator::StatusIcons)});
}

}  // namespace

namespace {

// A chat's earlier messages may show only a while after it opens (the
// client loads them from its own storage): a look taken before they are
// there finds nothing. The look counts only once the chat shows messages
// and they have held still this long; a chat that does not get there within
// the bound cannot tell.
constexpr std::chrono::milliseconds kHistoryBound{10000};
constexpr std::chrono::milliseconds kHistoryQuiet{1500};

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

std::string delivery_level(Session& driver) {
  try {
    const json level = driver.execute_script(delivery_level_script(), delivery_level_args(nullptr));
    if (level.is_string()) return level.get<std::string>();
  } catch (const std::exception&) {
  }
  return "unknown";
}

std::string wait_marked_level(Session& driver, double seconds) {
  const json level = webdriver::wait_in_page(driver, seconds, "presence of element " + xpath(Locator::Status),
                                             delivery_level_script(), delivery_level_args(xpath(Locator::Status)));
  return level.is_string() ? level.get<std::string>() : "unknown";
}

}  // namespace quillomat::webclient
