#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/output.h"
#include "core/unicode.h"
#include "webdriver/errors.h"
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

std::string trimmed_text(Element& element) {
  return unicode::encode_utf8(unicode::trim(unicode::decode_utf8_lossy(element.text())));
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
    for (Element& row : driver.find_elements(rows_xpath())) {
      if (!row.is_displayed()) continue;
      std::string text = trimmed_text(row);
      if (is_header_text(text)) continue;
      non_header_rows.push_back(row);
      if (!matching_row && is_phone_match(digits, text)) matching_row = row;
    }
    if (non_header_rows.empty()) throw NavigationError("No search result row found in sidebar");
    if (!matching_row) throw NavigationError("No search result row shows the number " + digits);

    progress().flushed("Pressing ENTER on search box...");
    search_box.send_key(Key::Enter);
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
