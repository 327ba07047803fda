#include "webclient/send_status.h"

#include <chrono>

#include "webclient/element_helpers.h"
#include "webclient/locators.h"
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
// compared with runs of white space made one space; emoji drawn as images
// count by their alt. Returns {found, textless, unknown_shape}: textless
// counts messages that show no text at all (a picture without caption),
// which may be the one searched for; unknown_shape: outgoing messages show,
// but none as a bubble of its own.
constexpr const char* JS_FIND_SENT = R"JS(
try {
  const xpath = arguments[0], keep = arguments[2];
  const count = (x) => document.evaluate('count(' + x + ')', document, null, XPathResult.NUMBER_TYPE, null).numberValue;
  const norm = (s) => s.replace(/\s+/g, ' ').trim();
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
  const snap = document.evaluate(xpath, document, null, XPathResult.ORDERED_NODE_SNAPSHOT_TYPE, null);
  const all = [];
  for (let i = 0; i < snap.snapshotLength; i++) all.push(snap.snapshotItem(i));
  // A match that encloses another is a container of several messages.
  const bubbles = all.filter((b) => !all.some((o) => o !== b && b.contains(o)));
  if (!bubbles.length) return {found: false, textless: 0, unknown_shape: count(arguments[3]) > 0};
  let textless = 0;
  for (const b of bubbles.slice(-keep)) {
    const texts = [b, ...b.querySelectorAll('*')].map((e) => norm(textOf(e)));
    if (texts.some((t) => wanted.includes(t))) return {found: true, textless: textless};
    if (!norm(textOf(b)).replace(/\b\d{1,2}:\d{2}(\s*[ap]\.?m\.?)?/gi, '').trim()) textless++;
  }
  return {found: false, textless: textless};
} catch (e) {
  return (e && e.name ? String(e.name) : 'Error') + ': ' + (e && e.message !== undefined ? String(e.message) : String(e));
}
)JS";

// Arguments: outgoing_xpath and, optionally, status_xpath. The highest level
// any mark of the last outgoing message shows, by its ARIA label or its
// icon's name; null while status_xpath, when given, has no match.
constexpr const char* JS_DELIVERY_LEVEL = R"JS(
try {
  const first = (x) => document.evaluate(x, document, null, XPathResult.FIRST_ORDERED_NODE_TYPE, null).singleNodeValue;
  if (arguments[1] && !first(arguments[1])) return null;
  const last = document.evaluate('(' + arguments[0] + ')[last()]', document, null,
                                 XPathResult.FIRST_ORDERED_NODE_TYPE, null).singleNodeValue;
  if (!last) return 'unknown';
  const levels = ['pending', 'sent', 'delivered', 'read'];
  const icons = {'msg-time': 0, 'msg-check': 1, 'msg-dblcheck': 2, 'msg-dblcheck-ack': 3};
  let best = -1;
  for (const m of [last, ...last.querySelectorAll('[aria-label], [data-testid], [data-icon]')]) {
    const label = (m.getAttribute('aria-label') || '').trim().toLowerCase();
    let level = levels.indexOf(label);
    for (const a of ['data-icon', 'data-testid']) {
      const icon = m.getAttribute(a);
      if (icon && icon in icons) level = Math.max(level, icons[icon]);
    }
    best = Math.max(best, level);
  }
  return best < 0 ? 'unknown' : levels[best];
} catch (e) {
  return 'unknown';
}
)JS";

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
  static const std::string reader = std::string("const found = (function () {") + JS_FIND_SENT +
                                    "}).apply(null, arguments);\n" + webdriver::kCountFunction + R"JS(
const all = document.evaluate(arguments[4], document, null, XPathResult.ORDERED_NODE_SNAPSHOT_TYPE, null);
const last = all.snapshotLength ? all.snapshotItem(all.snapshotLength - 1).textContent.slice(0, 500) : '';
return {found: found, messages: all.snapshotLength, last: last};
)JS";
  webdriver::Watched watched;
  try {
    watched = webdriver::watch_in_page(
        driver, kHistoryBound, kHistoryQuiet, reader,
        json::array({outgoing_bubble_xpath(), wanted, kLatestOutgoing, outgoing_xpath(), messages_xpath()}),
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
    const json level = driver.execute_script(JS_DELIVERY_LEVEL, json::array({outgoing_xpath()}));
    if (level.is_string()) return level.get<std::string>();
  } catch (const std::exception&) {
  }
  return "unknown";
}

std::string wait_marked_level(Session& driver, double seconds) {
  const json level = webdriver::wait_in_page(driver, seconds, "presence of element " + status_xpath(),
                                             JS_DELIVERY_LEVEL, json::array({outgoing_xpath(), status_xpath()}));
  return level.is_string() ? level.get<std::string>() : "unknown";
}

}  // namespace quillomat::webclient
