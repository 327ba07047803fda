#include "webclient/element_helpers.h"

#include <chrono>
#include <optional>
#include <thread>
#include <vector>

#include "core/output.h"
#include "core/status.h"
#include "webdriver/errors.h"
#include "webdriver/wait.h"
#include "sys/signals.h"
#include "webclient/locators.h"
#include "webclient/page_scripts.h"

namespace quillomat::webclient {

using webdriver::Element;
using webdriver::json;
using webdriver::Session;

std::string describe(const std::exception& e) { return e.what(); }

void sleep_seconds(double seconds) {
  sys::sleep_interruptible(
      std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(seconds)));
}

void script_click(Session& driver, const Element& element) {
  driver.execute_script(SCRIPT_CLICK, json::array({element.to_json()}));
}

void require_script_success(const json& result) {
  if (result.is_boolean() && result.get<bool>()) return;
  if (result.is_string()) throw PageScriptError(result.get<std::string>());
  throw PageScriptError("page script returned " + result.dump(-1, ' ', false, json::error_handler_t::replace));
}

void run_checked_script(Session& driver, const std::string& script, const json& args) {
  require_script_success(driver.execute_script(script, args));
}

namespace {

// A script's failure code says nothing reliable about the element, so a
// stale report from the script click counts only when a plain element
// command confirms it; otherwise it is the script's own failure.
void script_click_confirming_stale(Session& driver, Element& element) {
  try {
    script_click(driver, element);
  } catch (const webdriver::WebDriverError& e) {
    if (!webdriver::is_stale(e)) throw;
    try {
      (void)element.tag_name();
    } catch (const webdriver::WebDriverError& probe) {
      if (webdriver::is_stale(probe)) throw;
    }
    throw PageScriptError("script click failed: " + describe(e));
  }
}

}  // namespace

Element safe_element_action(Session& driver, const std::string& xpath, ElementAction action_type,
                            double timeout, int retries) {
  for (int attempt = 1;; ++attempt) {
    try {
      Element element = webdriver::wait_visible(driver, xpath, timeout);
      switch (action_type) {
        case ElementAction::Click:
          try {
            element.click();
          } catch (const std::exception&) {
            script_click_confirming_stale(driver, element);
          }
          break;
      }
      return element;
    } catch (const webdriver::WebDriverError& e) {
      if (!webdriver::is_stale(e) || attempt >= retries) throw;
      progress().flushed("Stale element encountered for XPath: " + xpath + ". Retrying (" +
                         std::to_string(attempt) + "/" + std::to_string(retries) + ")...");
      sleep_seconds(0.5);
    }
  }
}

namespace {

// The first match that is a real notice and displayed. Candidates are
// filtered in the page in one call: innermost matches outside messages and
// chat rows.
std::optional<Element> find_displayed_notice(Session& driver, const std::string& invalid_xpath) {
  std::vector<Element> matches = driver.find_elements(invalid_xpath);
  if (matches.empty()) return std::nullopt;
  json refs = json::array();
  for (const Element& m : matches) refs.push_back(m.to_json());
  json result = driver.execute_script(JS_NOTICE_CANDIDATES, json::array({refs}));
  if (result.is_string()) throw PageScriptError(result.get<std::string>());
  if (!result.is_array()) throw PageScriptError("notice filter returned " + result.dump());
  for (const json& index : result) {
    if (!index.is_number_unsigned() && !index.is_number_integer()) continue;
    auto i = index.get<long long>();
    if (i < 0 || static_cast<std::size_t>(i) >= matches.size()) continue;
    if (matches[static_cast<std::size_t>(i)].is_displayed()) return matches[static_cast<std::size_t>(i)];
  }
  return std::nullopt;
}

void dismiss_popup(Session& driver) {
  try {
    for (Element& button : driver.find_elements(ok_btn_xpath())) {
      if (!button.is_displayed()) continue;
      try {
        button.click();
      } catch (const std::exception&) {
        script_click(driver, button);
      }
      progress().line("Popup dismissed.");
      break;
    }
  } catch (const std::exception& e) {
    progress().line("Failed to dismiss popup: " + describe(e));
  }
}

}  // namespace

bool check_invalid_number(Session& driver, const std::string& invalid_xpath, const std::string& error_path) {
  try {
    if (!find_displayed_notice(driver, invalid_xpath)) return false;
  } catch (const std::exception& e) {
    progress().line("Error checking invalid number: " + describe(e));
    return false;
  }
  const char* const error = "The phone number is not registered on WhatsApp or is invalid.";
  progress().line(std::string("Error: ") + error);
  status::run().decide(status::Outcome::InvalidNumber, error);
  try {
    driver.save_screenshot(error_path);
  } catch (const std::exception&) {
    // The notice is what matters; a missing screenshot must not hide it.
  }
  dismiss_popup(driver);
  return true;
}

}  // namespace quillomat::webclient
