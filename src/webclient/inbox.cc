#include "webclient/inbox.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <set>

#include "core/output.h"
#include "core/status.h"
#include "sys/sha256.h"
#include "sys/signals.h"
#include "webclient/element_helpers.h"
#include "webclient/locators.h"
#include "webclient/page_scripts.h"
#include "webdriver/errors.h"
#include "webdriver/wait.h"

namespace quillomat::webclient {

using webdriver::json;
using webdriver::Session;

namespace {

// A chat's earlier messages may show a moment after it opens: the read ends
// once they have held still.
constexpr std::chrono::milliseconds kReadBound{10000};
constexpr std::chrono::milliseconds kQuietFixed{1500};
constexpr std::chrono::milliseconds kQuietAdaptive{200};
constexpr double kChatOpenSeconds = 25.0;
constexpr int kInboxMaxText = 65536;
// Far more chats than a list shows unread; the bound keeps a page that
// never clears its badges from holding the run.
constexpr int kMaxUnreadChats = 500;

// Arguments: incoming_bubble_xpath, incoming_text_xpath, incoming_time_xpath,
// message_id_attribute, quoted_xpath, media_icons, chat_header_xpath, the
// longest text kept. The open chat's header lines and its incoming bubbles,
// oldest first: [id, text, time, quoted texts, media kind]. What lies in a
// quoted block is the quoted message's.
const std::string& read_script() {
  static const std::string script = page_script(R"JS(
const inside = (xpath, node) => {
  const snap = document.evaluate(xpath, node, null, XPathResult.ORDERED_NODE_SNAPSHOT_TYPE, null);
  const out = [];
  for (let i = 0; i < snap.snapshotLength; i++) {
    const n = snap.snapshotItem(i);
    if (n.nodeType === Node.ELEMENT_NODE && node.contains(n)) out.push(n);
  }
  return out;
};
const media = arguments[5];
const kindOf = (name) => name !== null && Object.prototype.hasOwnProperty.call(media, name) ? media[name] : '';
const idSelector = '[' + CSS.escape(arguments[3]) + ']';
const header = first(arguments[6]);
const headerLines = header ? header.innerText.split('\n').map(norm).filter((l) => l) : null;
const messages = innermost(matches(arguments[0]).filter((n) => n.nodeType === Node.ELEMENT_NODE)).map((b) => {
  const quotes = inside(arguments[4], b);
  const inQuote = (n) => quotes.some((q) => q === n || q.contains(n));
  const texts = innermost(inside(arguments[1], b).filter((n) => !inQuote(n)))
      .map((n) => norm(shownText(n))).filter((t) => t && t.length <= arguments[7]);
  const times = inside(arguments[2], b).filter((n) => !inQuote(n)).map((n) => norm(shownText(n))).filter((t) => t);
  const holder = b.closest(idSelector) || [...b.querySelectorAll(idSelector)].find((n) => !inQuote(n));
  let kind = '';
  for (const e of b.querySelectorAll('[data-icon], [data-testid]')) {
    if (inQuote(e)) continue;
    kind = kindOf(e.getAttribute('data-icon')) || kindOf(e.getAttribute('data-testid'));
    if (kind) break;
  }
  const quoted = new Set();
  for (const q of quotes) {
    for (const e of [q, ...q.querySelectorAll('*')]) {
      const t = norm(shownText(e));
      if (t && t.length <= arguments[7]) quoted.add(t);
    }
  }
  return [holder ? String(holder.getAttribute(arguments[3]) || '') : '', texts.join('\n'),
          times.length ? times[times.length - 1] : '', [...quoted], String(kind)];
});
return {header: headerLines, messages: messages};
)JS");
  return script;
}

// Arguments: rows_xpath, unread_badge_xpath, whether to go back to the
// list's top, the names of chats wanted whatever their badge. The displayed
// rows that show an unread badge or one of the names, each with its texts
// (it and each element inside), or, where none does, whether the list
// could scroll on to show more.
const std::string& unread_script() {
  static const std::string script = page_script(R"JS(
const rows = innermost(matches(arguments[0]).filter((n) => n.nodeType === Node.ELEMENT_NODE));
const badges = matches(arguments[1]).filter((n) => n.nodeType === Node.ELEMENT_NODE && displayed(n));
const scroller = (() => {
  for (let p = rows.length ? rows[0].parentElement : null; p; p = p.parentElement) {
    if (p.scrollHeight > p.clientHeight + 1 && /(auto|scroll)/.test(getComputedStyle(p).overflowY)) return p;
  }
  return null;
})();
if (arguments[2]) {
  if (scroller) scroller.scrollTop = 0;
  return {rows: [], scrolled: false};
}
const out = [];
for (const r of rows) {
  if (!displayed(r)) continue;
  const texts = new Set();
  for (const e of [r, ...r.querySelectorAll('*')]) {
    const t = norm(shownText(e));
    if (t && t.length <= 1000) texts.add(t);
  }
  if (badges.some((b) => r.contains(b)) || arguments[3].some((n) => texts.has(n))) out.push([r, [...texts]]);
}
if (out.length || !scroller) return {rows: out, scrolled: false};
const before = scroller.scrollTop;
scroller.scrollTop = before + Math.max(1, scroller.clientHeight - 40);
return {rows: [], scrolled: scroller.scrollTop > before};
)JS");
  return script;
}

// Arguments: chat_header_xpath, msg_xpath, the clicked row's texts. True
// once the chat the row names is open: its header shows one of them.
constexpr const char* kOpenedCondition = R"JS(
const header = first(arguments[0]);
if (!header || first(arguments[1]) === null) return null;
const lines = header.innerText.split('\n').map(norm).filter((l) => l);
return lines.some((l) => arguments[2].includes(l)) ? true : null;
)JS";

std::string inbox_text(const json& v) { return v.is_string() ? v.get<std::string>() : std::string(); }

struct ChatRead {
  std::optional<std::vector<std::string>> header;
  std::vector<ShownIncoming> messages;
};

ChatRead chat_read_from(const json& v) {
  ChatRead r;
  if (!v.is_object()) return r;
  if (const auto h = v.find("header"); h != v.end() && h->is_array()) {
    r.header.emplace();
    for (const json& l : *h) {
      if (l.is_string()) r.header->push_back(l.get<std::string>());
    }
  }
  if (const auto m = v.find("messages"); m != v.end() && m->is_array()) {
    for (const json& b : *m) {
      if (!b.is_array() || b.size() != 5) continue;
      ShownIncoming s{inbox_text(b[0]), inbox_text(b[1]), inbox_text(b[2]), {}, inbox_text(b[4])};
      if (b[3].is_array()) {
        for (const json& q : b[3]) {
          if (q.is_string()) s.quoted.push_back(q.get<std::string>());
        }
      }
      r.messages.push_back(std::move(s));
    }
  }
  return r;
}

ChatRead read_open_chat(Session& driver, WaitMode waits) {
  const json args = json::array({xpath(Locator::IncomingBubble), xpath(Locator::IncomingText),
                                 xpath(Locator::IncomingTime), locator_value(Locator::MessageIdAttribute),
                                 xpath(Locator::QuotedBlock), locator_value(Locator::MediaKinds),
                                 xpath(Locator::ChatHeader), kInboxMaxText});
  const webdriver::Watched watched = webdriver::watch_in_page(
      driver, kReadBound, waits == WaitMode::Adaptive ? kQuietAdaptive : kQuietFixed, read_script(), args,
      [](const json& v) { return chat_read_from(v).header ? webdriver::Verdict::MaySettle : webdriver::Verdict::NotYet; });
  return chat_read_from(watched.value);
}

// What one read hands over, and what the run has read so far.
struct InboxRead {
  std::map<std::string, std::vector<std::string>> handed;  // chat key -> ids, in the chat's order
  std::vector<std::vector<std::string>> headers;           // of each chat read
  std::set<std::string> numbers;                           // of each chat read by its number
  nlohmann::ordered_json all = nlohmann::ordered_json::array();  // every event's fields
  int messages = 0;
  int replies = 0;
  int chats = 0;
};

void hand_over(JobContext& job, InboxRead& read, const InboxChat& chat, const ChatRead& reading,
               const ReplyMatcher& reply_to) {
  job.st.begin_step("inbox");
  if (reading.header) read.headers.push_back(*reading.header);
  ++read.chats;
  std::vector<std::string>& ids = read.handed[chat.key()];
  for (const IncomingMessage& m : not_taken(chat, reading.messages, job.inbox_store->chat(chat.key()), reply_to)) {
    if (std::find(ids.begin(), ids.end(), m.id) != ids.end()) continue;
    read.all.push_back(report_incoming(job.st, m));
    ids.push_back(m.id);
    ++read.messages;
    read.replies += m.reply_to.empty() ? 0 : 1;
  }
}

// Whether a row names a chat the run has read: one of its texts is a line
// of that chat's header, or shows its number.
bool row_read(const std::vector<std::string>& row, const InboxRead& read) {
  for (const std::string& t : row) {
    for (const auto& header : read.headers) {
      if (std::find(header.begin(), header.end(), t) != header.end()) return true;
    }
    for (const std::string& n : read.numbers) {
      if (shown_phone_number(t) && is_phone_match(n, t)) return true;
    }
  }
  return false;
}

// The chats the session wrote to, and those of messages handed over and
// not taken whose number is known, each by its number.
std::optional<Flow> read_chats_by_number(JobContext& job, InboxRead& read) {
  auto& st = job.st;
  const auto since = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch() - std::chrono::hours(24) * job.inbox_days)
                         .count();
  std::vector<std::string> phones = job.journal->chats_written_since(since);
  for (const std::string& key : job.inbox_store->pending_chats()) {
    const std::string number = key.starts_with("number:") ? key.substr(7) : std::string();
    if (!number.empty() && std::find(phones.begin(), phones.end(), number) == phones.end()) phones.push_back(number);
  }
  for (const std::string& phone : phones) {
    Job chat_job;
    chat_job.kind = Job::Kind::Inbox;
    chat_job.phone = phone;
    JobContext chat{job.st, job.driver, job.pauses, chat_job, job.id, job.storage_dir, nullptr, job.take_over};
    chat.waits = job.waits;
    chat.open_chat = job.open_chat;
    bool readable = true;
    for (int attempt = 0;; ++attempt) {
      st.begin_step("navigation");
      run_navigation(chat);
      st.begin_step("dispatch");
      const Flow opened = run_dispatch(chat);
      job.take_over = chat.take_over;
      if (opened.next == Flow::Next::Renavigate && attempt == 0) continue;
      if (opened.next == Flow::Next::Continue) break;
      const status::Outcome o = opened.outcome ? opened.outcome->outcome : status::Outcome::Failed;
      // A number the client refuses now has nothing to read; the rest
      // concern the session, and end the run.
      if (o != status::Outcome::InvalidNumber &&
          !(o == status::Outcome::Restricted && opened.outcome->fields.value("restriction", "") == "cannot_message")) {
        return opened;
      }
      st.add_warning("The chat with " + phone + " could not be read (" + status::outcome_name(o) + ").");
      readable = false;
      break;
    }
    if (!readable) continue;
    read.numbers.insert(phone);
    hand_over(job, read, {phone, "number"}, read_open_chat(job.driver, job.waits), reply_matcher(*job.journal, phone));
  }
  return std::nullopt;
}

// The chats the list shows unread, and those of messages handed over and
// not taken that only a name tells, that the run has not read, each opened
// by its row; the list scrolled on until it ends.
void read_chats_by_row(JobContext& job, InboxRead& read) {
  Session& driver = job.driver;
  json names = json::array();
  for (const std::string& key : job.inbox_store->pending_chats()) {
    if (key.starts_with("name:")) names.push_back(key.substr(5));
  }
  driver.execute_script(unread_script(), json::array({xpath(Locator::Rows), xpath(Locator::UnreadBadge), true, names}));
  for (int opened = 0; opened < kMaxUnreadChats;) {
    sys::throw_if_interrupted();
    job.st.begin_step("navigation");
    const json answer =
        driver.execute_script(unread_script(), json::array({xpath(Locator::Rows), xpath(Locator::UnreadBadge), false, names}));
    if (!answer.is_object() || !answer.contains("rows") || !answer["rows"].is_array()) {
      throw PageScriptError("the unread rows read returned " + answer.dump());
    }
    std::optional<webdriver::Element> row;
    json texts;
    for (const json& r : answer["rows"]) {
      if (!r.is_array() || r.size() != 2 || !r[1].is_array()) continue;
      std::vector<std::string> lines;
      for (const json& t : r[1]) lines.push_back(inbox_text(t));
      if (row_read(lines, read)) continue;
      row = driver.element_of(r[0]);
      texts = r[1];
      break;
    }
    if (!row) {
      if (answer.value("scrolled", false)) continue;
      return;
    }
    ++opened;
    progress().flushed("Opening a chat from its row...");
    driver.perform(webdriver::Actions().move_to(*row).click());
    try {
      webdriver::wait_in_page(driver, kChatOpenSeconds, "the unread chat",
                              page_script(kOpenedCondition),
                              json::array({xpath(Locator::ChatHeader), xpath(Locator::Msg), texts}));
    } catch (const webdriver::WaitTimeout&) {
      throw LocatorMissing(Locator::ChatHeader, missing_text(Locator::ChatHeader, kChatOpenSeconds) +
                                                    " naming the unread chat that was clicked");
    }
    if (job.open_chat) job.open_chat->reset();
    const ChatRead reading = read_open_chat(driver, job.waits);
    const InboxChat chat = chat_named_by(reading.header.value_or(std::vector<std::string>{}));
    if (chat.kind == "number") read.numbers.insert(chat.chat);
    hand_over(job, read, chat, reading,
              chat.kind == "number" ? reply_matcher(*job.journal, chat.chat) : ReplyMatcher{});
  }
}

}  // namespace

InboxChat chat_named_by(const std::vector<std::string>& header) {
  for (const std::string& line : header) {
    if (const auto digits = shown_phone_number(line)) return {*digits, "number"};
  }
  return {header.empty() ? std::string() : header.front(), "name"};
}

std::vector<std::string> message_ids(const InboxChat& chat, const std::vector<ShownIncoming>& messages) {
  std::vector<std::string> ids;
  std::map<std::string, int> seen;
  for (const ShownIncoming& m : messages) {
    if (!m.page_id.empty()) {
      ids.push_back(m.page_id);
      continue;
    }
    const std::string what = chat.key() + '\n' + m.time + '\n' + m.media + '\n' + m.text;
    const int place = seen[what]++;
    ids.push_back("d-" + sys::sha256_hex(what + '\n' + std::to_string(place)).substr(0, 24));
  }
  return ids;
}

ReplyMatcher reply_matcher(const SendJournal& journal, const std::string& phone) {
  auto entries = journal.entries_for(phone);
  return [&journal, entries = std::move(entries)](const std::vector<std::string>& quoted) {
    std::string key;
    long long latest = -1;
    for (const auto& [k, e] : entries) {
      const auto digest = journal.digest_for(*e);
      const std::string& text = e->message.keyed ? e->message.text_digest : e->message.text_sha256;
      const bool shown = std::any_of(quoted.begin(), quoted.end(), [&](const std::string& q) {
        const std::string d = digest(q);
        return d == text || (e->place.same_before >= 0 && d == e->place.shown_sha256);
      });
      const long long at = e->sent_at ? e->sent_at : e->updated;
      if (shown && at > latest) {
        key = k;
        latest = at;
      }
    }
    return key;
  };
}

std::vector<IncomingMessage> not_taken(const InboxChat& chat, const std::vector<ShownIncoming>& messages,
                                       const InboxStore::Chat* taken, const ReplyMatcher& reply_to) {
  const std::vector<std::string> ids = message_ids(chat, messages);
  std::vector<IncomingMessage> out;
  for (std::size_t i = 0; i < messages.size(); ++i) {
    if (taken && taken->taken.count(ids[i])) continue;
    const ShownIncoming& m = messages[i];
    IncomingMessage in{chat, ids[i], m.text, m.media, m.time, ""};
    if (!m.quoted.empty() && reply_to) in.reply_to = reply_to(m.quoted);
    out.push_back(std::move(in));
  }
  return out;
}

nlohmann::ordered_json report_incoming(status::Run& st, const IncomingMessage& m) {
  nlohmann::ordered_json fields = {{"chat", m.chat.chat}, {"chat_kind", m.chat.kind}, {"id", m.id},
                                   {"time", m.time}, {"text", m.text}};
  if (!m.media.empty()) fields["media"] = m.media;
  fields["reply_to"] = m.reply_to.empty() ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(m.reply_to);
  st.emit(status::Event::Incoming, fields);
  progress().flushed("Incoming message " + m.id + " from " + m.chat.chat +
                     (m.reply_to.empty() ? "" : " replies to key " + m.reply_to));
  return fields;
}

Flow run_inbox_read(JobContext& job) {
  if (!job.journal || !job.inbox_store) throw std::logic_error("an inbox read without its journal and store");
  InboxRead read;
  if (auto ended = read_chats_by_number(job, read)) return *ended;
  read_chats_by_row(job, read);
  job.st.begin_step("inbox");
  const std::string cursor = job.inbox_store->record_run(read.handed, std::chrono::system_clock::now());
  status::Ending checked{status::Outcome::Checked};
  checked.fields["cursor"] = cursor;
  checked.fields["counts"] = {{"messages", read.messages}, {"replies", read.replies}, {"chats", read.chats}};
  // As the events: a run of jobs keeps them with its job.
  checked.fields["incoming"] = std::move(read.all);
  return Flow::end(std::move(checked));
}

}  // namespace quillomat::webclient
