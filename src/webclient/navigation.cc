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

bool is_header_text(const std::string& text) {
  return text.empty() || text == "Chats" || text == "Messages" || text == "Labels" || text == "Groups";
}

std::string trimmed(const std::string& text) {
  return unicode::encode_utf8(unicode::trim(unicode::decode_utf8_lossy(text)));
}

struct ShownRow {
  Element element;
  std::string text;  // rendered, untrimmed
};

struct RowScan {
  std::vector<ShownRow> rows;
  bool search_focused = false;  // the search box has the keyboard focus
};

// The displayed matches of the rows' XPath with their rendered text, in
// document order, read in one script instead of two commands a row, and
// whether the search box has the focus. The text is innerText with no-break
// spaces as spaces, as WebDriver's element text gives it.
RowScan scan_rows(Session& driver, const Element& search_box) {
  static const std::string script = std::string(webdriver::kDisplayedFunction) + R"JS(
const snap = document.evaluate(arguments[0], document, null, XPathResult.ORDERED_NODE_SNAPSHOT_TYPE, null);
const rows = [];
for (let i = 0; i < snap.snapshotLength; i++) {
  const row = snap.snapshotItem(i);
  if (row.nodeType === Node.ELEMENT_NODE && displayed(row)) rows.push([row, row.innerText.replace(/\u00a0/g, " ")]);
}
return [rows, document.activeElement];
)JS";
  // The focused element comes back rather than the box going in: a box the
  // client has re-rendered would fail the whole scan as a stale argument.
  const webdriver::json answer = driver.execute_script(script, webdriver::json::array({rows_xpath()}));
  if (!answer.is_array() || answer.size() != 2 || !answer[0].is_array()) {
    throw PageScriptError("the row scan returned " + answer.dump());
  }
  RowScan scan;
  for (const auto& item : answer[0]) {
    if (!item.is_array() || item.size() != 2 || !item[1].is_string()) {
      throw PageScriptError("the row scan returned " + item.dump());
    }
    scan.rows.push_back({driver.element_of(item[0]), item[1].get<std::string>()});
  }
  if (!answer[1].is_null()) scan.search_focused = driver.element_of(answer[1]).id() == search_box.id();
  return scan;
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

// Opens the chat the search found for the number. Only a row that shows the
// number is opened: any other would send to someone else.
void open_matching_row(Session& driver, Element& search_box, const std::string& digits) {
  try {
    std::vector<Element> non_header_rows;
    std::optional<Element> matching_row;
    RowScan scan = scan_rows(driver, search_box);
    for (ShownRow& row : scan.rows) {
      std::string text = trimmed(row.text);
      if (is_header_text(text)) continue;
      non_header_rows.push_back(row.element);
      if (!matching_row && is_phone_match(digits, text)) matching_row = row.element;
    }
    if (non_header_rows.empty()) throw NavigationError("No search result row found in sidebar");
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
      matching_row->click();
    } catch (const std::exception&) {
      script_click(driver, *matching_row);
    }
    sleep_seconds(1.0);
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
