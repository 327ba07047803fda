/*
 * Builds the page-side JavaScript that reads the search's rows and the open chat's header, and the
 * C++ checks applied to the rows that script returns. rowsRead collects the displayed rows matched
 * by an XPath and the displayed elements whose whole text is a header word. It sorts them all into
 * document order and tags each row with the last header seen before it. is_number_row then filters
 * those rows by their trimmed text and section, using the locator table's header words, its
 * messages section and a phone match.
 */
#include "webclient/search_rows.h"

#include "core/unicode.h"
#include "webclient/locators.h"
#include "webclient/phases.h"

namespace quillomat::webclient {

const std::string& search_row_functions() {
  // In rowsRead, a header's text node is widened to its outermost ancestor whose text folds to the
  // same word, and the `seen` set makes it count once. Texts longer than 40 characters never count
  // as words. A row whose own text is a header word both resets the section and is output.
  static const std::string functions = R"JS(
const rowsRead = (rowsXpath, headerWords) => {
  const words = new Set(headerWords.map((w) => fold(norm(w)).toLowerCase()));
  const word = (s) => (s.length <= 40 ? fold(norm(s)).toLowerCase() : '');
  const isWord = (s) => words.has(word(s));
  const items = [];
  const rows = [];
  for (const row of matches(rowsXpath)) {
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
  const header = first(headerXpath);
  if (!header) return null;
  const lines = header.innerText.split('\n').map(norm).filter((l) => l);
  return [first(composerXpath) !== null, lines.includes(norm(name)), lines.length ? lines[0] : ''];
};
)JS";
  return functions;
}

const webdriver::json& header_words() { return locator_value(Locator::SectionHeaders); }

bool is_header_text(const std::string& text) {
  // Empty text counts as a header, so a blank row is never a number row.
  if (text.empty()) return true;
  const std::string lower = unicode::ascii_lower(text);
  for (const std::string& header : locator_words(Locator::SectionHeaders)) {
    if (lower == unicode::ascii_lower(header)) return true;
  }
  return false;
}

// The section a row lies in comes lower-cased from rowsRead.
bool is_number_row(const std::string& digits, const std::string& text, const std::string& section) {
  const std::string t = trimmed(text);
  // Only the first messages_section word is compared, and front() needs that list to be non-empty.
  const std::string messages = unicode::ascii_lower(locator_words(Locator::MessagesSection).front());
  return !is_header_text(t) && section != messages && is_phone_match(digits, t);
}

std::string trimmed(const std::string& text) {
  // The lossy decode means bad UTF-8 bytes do not throw. The trimmed result is encoded back to
  // UTF-8.
  return unicode::encode_utf8(unicode::trim(unicode::decode_utf8_lossy(text)));
}

std::string row_name(const std::string& text) {
  const std::string t = trimmed(text);
  // For example, "  Alice\n+1 555 " trims to "Alice\n+1 555" and is cut at the newline to "Alice".
  // Text without a newline gets npos from find, so substr keeps all of it.
  return trimmed(t.substr(0, t.find('\n')));
}

}  // namespace quillomat::webclient
