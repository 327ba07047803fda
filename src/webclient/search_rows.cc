#include "webclient/search_rows.h"

#include "core/unicode.h"
#include "webclient/phases.h"

namespace quillomat::webclient {

namespace {

// The chat list's section headers, which are not results. The client may
// draw them in capitals.
constexpr const char* kHeaderTexts[] = {"Chats", "Messages", "Contacts", "Labels", "Groups"};
// Rows under this header are messages that mention what was typed, each in
// somebody's chat.
constexpr const char* kMessagesSection = "messages";

}  // namespace

const std::string& search_row_functions() {
  static const std::string functions = R"JS(
const norm = (s) => String(s).replace(/[\u200B-\u200F\u202A-\u202E\u2066-\u2069\uFEFF]/g, '')
                             .replace(/\s+/g, ' ').trim();
const rowsRead = (rowsXpath, headerWords) => {
  const words = new Set(headerWords.map((w) => w.toLowerCase()));
  const word = (s) => (s.length <= 40 ? norm(s).toLowerCase() : '');
  const isWord = (s) => words.has(word(s));
  const snap = document.evaluate(rowsXpath, document, null, XPathResult.ORDERED_NODE_SNAPSHOT_TYPE, null);
  const items = [];
  const rows = [];
  for (let i = 0; i < snap.snapshotLength; i++) {
    const row = snap.snapshotItem(i);
    if (row.nodeType === Node.ELEMENT_NODE && displayed(row)) { rows.push(row); items.push({el: row, row: true}); }
  }
  const seen = new Set();
  const walker = document.createTreeWalker(document.body || document.documentElement, NodeFilter.SHOW_TEXT);
  for (let t = walker.nextNode(); t; t = walker.nextNode()) {
    if (!isWord(t.data)) continue;
    let h = t.parentElement;
    while (h && h.parentElement && word(h.parentElement.textContent) === word(t.data)) h = h.parentElement;
    if (!h || seen.has(h)) continue;
    seen.add(h);
    if (rows.some((r) => r.contains(h))) continue;  // a header row, or some row's own text
    if (displayed(h)) items.push({el: h, row: false});
  }
  const follows = (a, b) => (a.compareDocumentPosition(b) & Node.DOCUMENT_POSITION_FOLLOWING) !== 0;
  items.sort((a, b) => (a.el === b.el ? 0 : follows(a.el, b.el) ? -1 : 1));
  let section = '';
  const out = [];
  for (const it of items) {
    if (!it.row || isWord(it.el.textContent)) section = word(it.el.textContent);
    if (it.row) out.push([it.el, it.el.innerText.replace(/\u00a0/g, ' '), section]);
  }
  return out;
};
const chatRead = (headerXpath, composerXpath, name) => {
  const first = (x) => document.evaluate(x, document, null, XPathResult.FIRST_ORDERED_NODE_TYPE, null).singleNodeValue;
  const header = first(headerXpath);
  if (!header) return null;
  const lines = header.innerText.split('\n').map(norm).filter((l) => l);
  return [first(composerXpath) !== null, lines.includes(norm(name)), lines.length ? lines[0] : ''];
};
)JS";
  return functions;
}

webdriver::json header_words() {
  webdriver::json words = webdriver::json::array();
  for (const char* header : kHeaderTexts) words.push_back(header);
  return words;
}

bool is_header_text(const std::string& text) {
  if (text.empty()) return true;
  const std::string lower = unicode::ascii_lower(text);
  for (const char* header : kHeaderTexts) {
    if (lower == unicode::ascii_lower(header)) return true;
  }
  return false;
}

bool is_number_row(const std::string& digits, const std::string& text, const std::string& section) {
  const std::string t = trimmed(text);
  return !is_header_text(t) && section != kMessagesSection && is_phone_match(digits, t);
}

std::string trimmed(const std::string& text) {
  return unicode::encode_utf8(unicode::trim(unicode::decode_utf8_lossy(text)));
}

std::string row_name(const std::string& text) {
  const std::string t = trimmed(text);
  return trimmed(t.substr(0, t.find('\n')));
}

}  // namespace quillomat::webclient
