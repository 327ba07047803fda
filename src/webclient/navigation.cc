#include <cctype>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/output.h"
#include "core/unicode.h"
#include "webdriver/errors.h"
#include "webdriver/page_reads.h"
#include "webdriver/wait.h"
#include "webclient/element_helpers.h"
#include "webclient/locators.h"
#include "webclient/phases.h"

namespace quillomat::webclient {

using webdriver::Element;
using webdriver::Key;
using webdriver::Session;

namespace {

constexpr double kSearchBoxWaitSeconds = 10.0;

class NavigationError : public Error {
 public:
  using Error::Error;
};

std::string web_client_host() {
  std::string_view url = WEB_CLIENT_URL;
  if (auto scheme = url.find("://"); scheme != std::string_view::npos) url.remove_prefix(scheme + 3);
  return std::string(url.substr(0, url.find('/')));
}

std::string chat_url(const std::string& digits) {
  std::string url = WEB_CLIENT_URL;
  if (!digits.empty()) url += "/send?phone=" + digits;
  return url;
}

// The chat list's section headers, which are not results. The client may
// draw them in capitals.
constexpr const char* kHeaderTexts[] = {"Chats", "Messages", "Contacts", "Labels", "Groups"};
// Rows under this header are messages that mention what was typed, each in
// somebody's chat.
constexpr const char* kMessagesSection = "messages";

std::string lower_ascii(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

bool is_header_text(const std::string& text) {
  if (text.empty()) return true;
  const std::string lower = lower_ascii(text);
  for (const char* header : kHeaderTexts) {
    if (lower == lower_ascii(header)) return true;
  }
  return false;
}

std::string trimmed(const std::string& text) {
  return unicode::encode_utf8(unicode::trim(unicode::decode_utf8_lossy(text)));
}

// The first line of a row's text: what it names (a contact, a number).
std::string first_line(const std::string& text) {
  const std::string t = trimmed(text);
  return trimmed(t.substr(0, t.find('\n')));
}

struct ShownRow {
  Element element;
  std::string text;     // rendered, untrimmed
  std::string section;  // the header above it, lower case; empty without one
};

struct RowScan {
  std::vector<ShownRow> rows;
  bool search_focused = false;  // the search box has the keyboard focus
};

// Normalises a text for comparing what two elements name: direction marks
// and zero-width characters out, white space runs as one space.
constexpr const char* kNormFunction = R"JS(
const norm = (s) => String(s).replace(/[\u200B-\u200F\u202A-\u202E\u2066-\u2069\uFEFF]/g, '')
                             .replace(/\s+/g, ' ').trim();
)JS";

// The displayed matches of the rows' XPath with their rendered text and the
// section header above each, in document order, read in one script instead
// of two commands a row, and whether the search box has the focus. The text
// is innerText with no-break spaces as spaces, as WebDriver's element text
// gives it. A header is a displayed element whose whole text is a header
// word and that is no row's own text; it may be a row itself, or drawn
// between rows.
RowScan scan_rows(Session& driver, const Element& search_box) {
  static const std::string script = std::string(webdriver::kDisplayedFunction) + kNormFunction + R"JS(
const words = new Set(arguments[1].map((w) => w.toLowerCase()));
const word = (s) => (s.length <= 40 ? norm(s).toLowerCase() : '');
const isWord = (s) => words.has(word(s));
const snap = document.evaluate(arguments[0], document, null, XPathResult.ORDERED_NODE_SNAPSHOT_TYPE, null);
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
items.sort((a, b) => (a.el === b.el ? 0 : (a.el.compareDocumentPosition(b.el) & Node.DOCUMENT_POSITION_FOLLOWING) ? -1 : 1));
let section = '';
const out = [];
for (const it of items) {
  if (!it.row || isWord(it.el.textContent)) section = word(it.el.textContent);
  if (it.row) out.push([it.el, it.el.innerText.replace(/\u00a0/g, " "), section]);
}
return [out, document.activeElement];
)JS";
  // The focused element comes back rather than the box going in: a box the
  // client has re-rendered would fail the whole scan as a stale argument.
  webdriver::json words = webdriver::json::array();
  for (const char* header : kHeaderTexts) words.push_back(header);
  const webdriver::json answer = driver.execute_script(script, webdriver::json::array({rows_xpath(), words}));
  if (!answer.is_array() || answer.size() != 2 || !answer[0].is_array()) {
    throw PageScriptError("the row scan returned " + answer.dump());
  }
  RowScan scan;
  for (const auto& item : answer[0]) {
    if (!item.is_array() || item.size() != 3 || !item[1].is_string() || !item[2].is_string()) {
      throw PageScriptError("the row scan returned " + item.dump());
    }
    scan.rows.push_back({driver.element_of(item[0]), item[1].get<std::string>(), item[2].get<std::string>()});
  }
  if (!answer[1].is_null()) scan.search_focused = driver.element_of(answer[1]).id() == search_box.id();
  return scan;
}

// The chat that opened must be the one whose row was clicked: a list that
// re-renders under the pointer opens someone else's. The open chat's header
// names it; `name` is what the row names.
void require_chat_open(Session& driver, const std::string& name) {
  static const std::string script = std::string(kNormFunction) + R"JS(
const header = document.evaluate(arguments[0], document, null, XPathResult.FIRST_ORDERED_NODE_TYPE, null).singleNodeValue;
if (!header) return null;
const lines = header.innerText.split('\n').map(norm).filter((l) => l);
return [lines.includes(norm(arguments[1])), lines.length ? lines[0] : ''];
)JS";
  const webdriver::json answer = driver.execute_script(script, webdriver::json::array({chat_header_xpath(), name}));
  if (answer.is_null()) throw NavigationError("no chat opened for the row \"" + name + "\"");
  if (!answer.is_array() || answer.size() != 2 || !answer[0].is_boolean() || !answer[1].is_string()) {
    throw PageScriptError("the chat header read returned " + answer.dump());
  }
  if (!answer[0].get<bool>()) {
    throw NavigationError("the chat that opened is \"" + answer[1].get<std::string>() + "\", not the clicked row's \"" +
                          name + "\"");
  }
}

// The handle of the first tab that shows the web client. Tabs that cannot be
// inspected (closing, crashed) are skipped.
std::optional<std::string> find_web_client_tab(Session& driver) {
  const std::string host = web_client_host();
  for (const std::string& handle : driver.window_handles()) {
    try {
      driver.switch_to_window(handle);
      if (driver.current_url().find(host) != std::string::npos) return handle;
    } catch (const std::exception&) {
    }
  }
  return std::nullopt;
}

void load_chat_url(Session& driver, const std::string& url) {
  try {
    driver.navigate(url);
  } catch (const webdriver::WebDriverError& e) {
    if (e.code() != webdriver::WdCode::Timeout) throw;
    progress().line("Page load timed out (subresources still loading), proceeding...");
  }
  sleep_seconds(3.0);
}

// Opens the chat the search found for the number. Only a chat or contact
// row that shows the number is opened, never a message that mentions it:
// any other would send to someone else.
void open_matching_row(Session& driver, Element& search_box, const std::string& digits) {
  try {
    std::size_t non_header_rows = 0;
    std::optional<ShownRow> matching_row;
    RowScan scan = scan_rows(driver, search_box);
    for (ShownRow& row : scan.rows) {
      const std::string text = trimmed(row.text);
      if (is_header_text(text)) continue;
      ++non_header_rows;
      if (!matching_row && row.section != kMessagesSection && is_phone_match(digits, text)) matching_row = row;
    }
    if (non_header_rows == 0) throw NavigationError("No search result row found in sidebar");
    if (!matching_row) throw NavigationError("No search result row shows the number " + digits);

    progress().flushed("Pressing ENTER on search box...");
    // The box that the typing left focused takes the key as it is; the
    // element's own key press would first check the focus again.
    if (scan.search_focused) {
      driver.perform(webdriver::Actions().press(Key::Enter));
    } else {
      search_box.send_key(Key::Enter);
    }
    sleep_seconds(1.0);

    progress().flushed("Clicking matching search result backup...");
    try {
      matching_row->element.click();
    } catch (const std::exception&) {
      script_click(driver, matching_row->element);
    }
    sleep_seconds(1.0);
    require_chat_open(driver, first_line(matching_row->text));
  } catch (const std::exception& e) {
    progress().flushed("Error opening row: " + describe(e));
    throw;
  }
}

void fast_navigation(Session& driver, const std::string& digits) {
  progress().flushed("Attempting fast internal navigation to " + digits + "...");
  try {
    Element search_box = webdriver::wait_clickable(driver, search_xpath(), kSearchBoxWaitSeconds);
    driver.perform(webdriver::Actions()
                       .move_to(search_box)
                       .click()
                       .key_down(Key::Control)
                       .type("a")
                       .key_up(Key::Control)
                       .press(Key::Backspace)
                       .type(digits));
    progress().flushed("Typed " + digits + ". Waiting for search results to filter...");
    sleep_seconds(2.0);

    open_matching_row(driver, search_box, digits);

    // Leaves the search so the chat list shows all chats again next time.
    try {
      search_box.click();
      sleep_seconds(0.1);
      search_box.send_key(Key::Escape);
    } catch (const std::exception&) {
    }
    progress().flushed("Internal navigation success.");
  } catch (const std::exception& e) {
    progress().flushed("Internal navigation failed: " + describe(e) + ", falling back to reload...");
    load_chat_url(driver, chat_url(digits));
  }
}

}  // namespace

void run_navigation(Session& driver, const std::string& phone_digits) {
  std::optional<std::string> whatsapp_handle = find_web_client_tab(driver);
  if (!whatsapp_handle) {
    load_chat_url(driver, chat_url(phone_digits));
    return;
  }
  driver.switch_to_window(*whatsapp_handle);
  if (!phone_digits.empty()) fast_navigation(driver, phone_digits);
}

}  // namespace quillomat::webclient
