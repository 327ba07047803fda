#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/output.h"
#include "webdriver/errors.h"
#include "webdriver/page_reads.h"
#include "webdriver/wait.h"
#include "webclient/element_helpers.h"
#include "webclient/group_chat.h"
#include "webclient/locators.h"
#include "webclient/page_scripts.h"
#include "webclient/pauses.h"
#include "webclient/phases.h"
#include "webclient/search_rows.h"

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

struct ShownRow {
  Element element;
  std::string text;     // rendered, untrimmed
  std::string section;  // the header above it, lower case; empty without one
};

struct RowScan {
  std::vector<ShownRow> rows;
  bool search_focused = false;  // the search box has the keyboard focus
};

// The displayed rows with their text and section (rowsRead), read in one
// script instead of two commands a row, and whether the search box has the
// focus.
RowScan scan_rows(Session& driver, const Element& search_box) {
  static const std::string script = page_script("return [rowsRead(arguments[0], arguments[1]), document.activeElement];");
  // The focused element comes back rather than the box going in: a box the
  // client has re-rendered would fail the whole scan as a stale argument.
  const webdriver::json answer =
      driver.execute_script(script, webdriver::json::array({xpath(Locator::Rows), header_words()}));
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
  static const std::string script = page_script("return chatRead(arguments[0], arguments[1], arguments[2]);");
  const webdriver::json answer =
      driver.execute_script(script, webdriver::json::array({xpath(Locator::ChatHeader), xpath(Locator::Msg), name}));
  if (answer.is_null()) throw NavigationError("no chat opened for the row \"" + name + "\"");
  if (!answer.is_array() || answer.size() != 3 || !answer[1].is_boolean() || !answer[2].is_string()) {
    throw PageScriptError("the chat header read returned " + answer.dump());
  }
  if (!answer[1].get<bool>()) {
    throw NavigationError("the chat that opened is \"" + answer[2].get<std::string>() + "\", not the clicked row's \"" +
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

void load_chat_url(Session& driver, Pauses& pauses, const std::string& url) {
  PauseFor loaded;
  loaded.since = std::chrono::system_clock::now();
  try {
    driver.navigate(url);
  } catch (const webdriver::WebDriverError& e) {
    if (e.code() != webdriver::WdCode::Timeout) throw;
    progress().line("Page load timed out (subresources still loading), proceeding...");
  }
  pauses.take(driver, Pause::ChatAddress, loaded);
}

// Opens the chat the search found for the number. Only a chat or contact
// row that shows the number is opened, never a message that mentions it:
// any other would send to someone else.
// Returns what the opened row names.
std::string open_matching_row(Session& driver, Pauses& pauses, Element& search_box, const std::string& digits) {
  try {
    std::size_t non_header_rows = 0;
    std::optional<ShownRow> matching_row;
    RowScan scan = scan_rows(driver, search_box);
    for (ShownRow& row : scan.rows) {
      if (is_header_text(trimmed(row.text))) continue;
      ++non_header_rows;
      if (!matching_row && is_number_row(digits, row.text, row.section)) matching_row = row;
    }
    if (non_header_rows == 0) throw NavigationError("No search result row found in sidebar");
    if (!matching_row) throw NavigationError("No search result row shows the number " + digits);

    PauseFor opened;
    opened.name = row_name(matching_row->text);
    progress().flushed("Pressing ENTER on search box...");
    opened.before = pauses.before(driver, Pause::SearchEnter);
    // The box that the typing left focused takes the key as it is; the
    // element's own key press would first check the focus again.
    if (scan.search_focused) {
      driver.perform(webdriver::Actions().press(Key::Enter));
    } else {
      search_box.send_key(Key::Enter);
    }
    pauses.take(driver, Pause::SearchEnter, opened);

    progress().flushed("Clicking matching search result backup...");
    Element row = matching_row->element;
    try {
      row.click();
    } catch (const std::exception& e) {
      // The list may have been drawn anew since the scan: the same row, read
      // again, is clicked instead.
      if (webdriver::is_stale(e)) {
        for (ShownRow& again : scan_rows(driver, search_box).rows) {
          if (is_number_row(digits, again.text, again.section) && row_name(again.text) == opened.name) {
            row = again.element;
            break;
          }
        }
      }
      script_click(driver, row);
    }
    pauses.take(driver, Pause::RowClick, opened);
    require_chat_open(driver, opened.name);
    return opened.name;
  } catch (const std::exception& e) {
    progress().flushed("Error opening row: " + describe(e));
    throw;
  }
}

}  // namespace

void type_into_search(Session& driver, Element& search_box, const std::string& text) {
  driver.perform(webdriver::Actions()
                     .move_to(search_box)
                     .click()
                     .key_down(Key::Control)
                     .type("a")
                     .key_up(Key::Control)
                     .press(Key::Backspace)
                     .type(text));
}

void leave_search(Session& driver, Pauses& pauses, Element& search_box) {
  try {
    search_box.click();
    PauseFor focused;
    focused.element = search_box;
    pauses.take(driver, Pause::SearchBoxClick, focused);
    search_box.send_key(Key::Escape);
  } catch (const std::exception&) {
  }
}

Element wait_for_search_box(Session& driver) {
  static const std::string script = page_script(R"JS(
const box = matchState(arguments[0]);
if (box !== null && box[0] && box[2] && box[3]) return [box, null];
const elsewhere = noticeRead(arguments[1], arguments[2]);
return elsewhere !== null && !elsewhere.error ? [null, elsewhere] : null;
)JS");
  return webdriver::wait_until(
      kSearchBoxWaitSeconds, "element " + xpath(Locator::Search) + " to be clickable", [&]() -> std::optional<Element> {
        const webdriver::json answer =
            driver.execute_script(script, webdriver::json::array({xpath(Locator::Search), xpath(Locator::OpenElsewhere),
                                                                  locator_value(Locator::NoticeExclusion)}));
        if (answer.is_null()) return std::nullopt;
        if (!answer.is_array() || answer.size() != 2) {
          throw PageScriptError("the search box read returned " + answer.dump());
        }
        if (!answer[1].is_null()) throw NavigationError("the web client is open in another window");
        const auto box = webdriver::match_state_from(driver, answer[0], xpath(Locator::Search));
        if (!box) return std::nullopt;
        return box->element;
      });
}

namespace {

// The name of the chat the search opened; nothing when the chat's address
// was loaded instead.
std::optional<std::string> fast_navigation(Session& driver, Pauses& pauses, const std::string& digits) {
  progress().flushed("Attempting fast internal navigation to " + digits + "...");
  try {
    Element search_box = wait_for_search_box(driver);
    PauseFor filtered;
    filtered.digits = digits;
    filtered.before = pauses.before(driver, Pause::TypedNumber);
    type_into_search(driver, search_box, digits);
    progress().flushed("Typed " + digits + ". Waiting for search results to filter...");
    pauses.take(driver, Pause::TypedNumber, filtered);

    std::string name = open_matching_row(driver, pauses, search_box, digits);

    leave_search(driver, pauses, search_box);
    progress().flushed("Internal navigation success.");
    return name;
  } catch (const std::exception& e) {
    progress().flushed("Internal navigation failed: " + describe(e) + ", falling back to reload...");
    load_chat_url(driver, pauses, chat_url(digits));
  }
  return std::nullopt;
}

// Whether the number's chat is open already: its header names the number,
// or the chat the last search opened for it. A read that fails says no.
bool chat_already_open(Session& driver, const std::string& digits, const std::optional<OpenChat>& last) {
  static const std::string script = page_script(R"JS(
const header = first(arguments[0]);
if (!header || first(arguments[1]) === null) return null;
const lines = header.innerText.split('\n').map(norm).filter((l) => l);
return [lines, arguments[2] !== null && lines.includes(norm(arguments[2]))];
)JS");
  const bool same_number = last && last->phone == digits;
  try {
    const webdriver::json answer = driver.execute_script(
        script, webdriver::json::array({xpath(Locator::ChatHeader), xpath(Locator::Msg),
                                        same_number ? webdriver::json(last->name) : webdriver::json(nullptr)}));
    if (!answer.is_array() || answer.size() != 2 || !answer[0].is_array()) return false;
    if (answer[1] == true) return true;
    for (const auto& line : answer[0]) {
      if (line.is_string() && shown_phone_number(line.get<std::string>()) && is_phone_match(digits, line.get<std::string>()))
        return true;
    }
  } catch (const std::exception&) {
  }
  return false;
}

}  // namespace

Flow run_navigation(JobContext& job) {
  Session& driver = job.driver;
  const std::string digits = job.job.opens_chat() ? job.job.phone : std::string();
  std::optional<std::string> whatsapp_handle = find_web_client_tab(driver);
  if (!whatsapp_handle) {
    if (job.open_chat) job.open_chat->reset();
    load_chat_url(driver, job.pauses, chat_url(digits));
    return Flow::next_step();
  }
  driver.switch_to_window(*whatsapp_handle);
  if (job.job.opens_chat() && !job.job.group.empty()) return open_group_early(job);
  if (digits.empty()) return Flow::next_step();
  const std::optional<OpenChat> none;
  const std::optional<OpenChat>& last = job.open_chat ? *job.open_chat : none;
  if (job.waits == WaitMode::Adaptive && chat_already_open(driver, digits, last)) {
    progress().flushed("The chat with " + digits + " is open already.");
    return Flow::next_step();
  }
  const auto opened = fast_navigation(driver, job.pauses, digits);
  if (job.open_chat) {
    *job.open_chat = opened ? std::optional<OpenChat>(OpenChat{digits, *opened}) : std::nullopt;
  }
  return Flow::next_step();
}

}  // namespace quillomat::webclient
