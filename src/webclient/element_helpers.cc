/*
 * Helpers for acting on the web client's page through a webdriver session: running page scripts
 * that answer true or a failure text, clicking the first visible match of an XPath with retries
 * for elements re-rendered under it, and turning a notice read into the run's outcome. A notice
 * goes through two stages: notice_read_from decodes a page answer into a NoticeRead, then
 * handle_notice or handle_restriction turns that read into an Ending, printing progress lines and
 * saving a screenshot. check_invalid_number does the read itself and passes it on. A read that
 * could not tell counts as no notice, so the run goes on.
 */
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
#include "webclient/pauses.h"

namespace quillomat::webclient {

using webdriver::Element;
using webdriver::json;
using webdriver::Session;

std::string describe(const std::exception& e) { return e.what(); }

void script_click(Session& driver, const Element& element) {
  driver.execute_script(SCRIPT_CLICK, json::array({element.to_json()}));
}

// Only boolean true passes; false, null, numbers and objects all throw. The error handler is set
// to replace so that invalid UTF-8 in the answer cannot throw while the message is being built.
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
    // Errors that are not stale pass on unchanged.
    if (!webdriver::is_stale(e)) throw;
    // The probe decides: if the plain command is also stale, the probe's stale error passes on to
    // safe_element_action's retry loop.
    try {
      (void)element.tag_name();
    } catch (const webdriver::WebDriverError& probe) {
      if (webdriver::is_stale(probe)) throw;
    }
    // A probe that works, or fails some other way, leaves the error reported as the script's own
    // failure rather than a stale element.
    throw PageScriptError("script click failed: " + describe(e));
  }
}

}  // namespace

Element safe_element_action(Session& driver, Pauses& pauses, const std::string& xpath, ElementAction action_type,
                            double timeout, int retries) {
  // The attempt count starts at 1, so with the default retries of 3 there are at most three
  // lookups: two stale failures are retried and the third is rethrown.
  for (int attempt = 1;; ++attempt) {
    try {
      Element element = webdriver::wait_visible(driver, xpath, timeout);
      switch (action_type) {
        case ElementAction::Click:
          try {
            // A failed native click of any kind falls back to the script click on the same
            // element.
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
      // The pause is told which XPath is about to be looked up again.
      PauseFor back;
      back.xpath = xpath;
      pauses.take(driver, Pause::StaleRetry, back);
    }
  }
}

namespace {

void dismiss_popup(Session& driver) {
  try {
    // Only the first displayed OK button is clicked; the loop stops after it.
    for (Element& button : driver.find_elements(xpath(Locator::OkBtn))) {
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
    // Failures here are only printed, so handle_notice still returns its outcome.
    progress().line("Failed to dismiss popup: " + describe(e));
  }
}

}  // namespace

NoticeRead notice_read_from(Session& driver, const json& answer) {
  NoticeRead read;
  if (answer.is_null()) return read;
  if (answer.is_object()) {
    // An object whose only key is "error" is the script's own failure report; a non-string error
    // is dumped as JSON.
    if (auto error = answer.find("error"); error != answer.end() && answer.size() == 1) {
      read.error = error->is_string() ? error->get<std::string>() : error->dump();
      return read;
    }
  }
  try {
    // Any other answer is taken as an element reference; one the session cannot turn into an
    // element becomes an error read, not a notice.
    read.notice = driver.element_of(answer);
  } catch (const std::exception&) {
    read.error = "the notice check returned " + answer.dump(-1, ' ', false, json::error_handler_t::replace);
  }
  return read;
}

std::optional<status::Ending> handle_notice(Session& driver, const NoticeRead& read, const std::string& error_path) {
  if (!read.error.empty()) {
    progress().line("Error checking invalid number: " + read.error);
    return std::nullopt;
  }
  if (!read.notice) return std::nullopt;
  const char* const error = "The phone number is not registered on WhatsApp or is invalid.";
  progress().line(std::string("Error: ") + error);
  status::Ending invalid{status::Outcome::InvalidNumber, error};
  invalid.fields["number"] = "invalid";
  try {
    driver.save_screenshot(error_path);
  } catch (const std::exception&) {
    // The notice is what matters; a missing screenshot must not hide it.
  }
  // The screenshot is taken before the popup is dismissed, so the notice shows in it.
  dismiss_popup(driver);
  return invalid;
}

std::optional<status::Ending> handle_restriction(Session& driver, const NoticeRead& read,
                                                 const std::string& error_path) {
  if (!read.error.empty()) {
    progress().line("Error checking restriction notices: " + read.error);
    return std::nullopt;
  }
  if (!read.notice) return std::nullopt;
  // The union's match is a match of one of its parts: that part names it.
  static const std::string script = page_script(R"JS(
const el = arguments[0];
const words = norm(el.textContent || '');
for (const [name, xp] of arguments[1]) {
  try { if (matches(xp).includes(el)) return [name, words]; } catch (e) { /* a malformed part names nothing */ }
}
return [null, words];
)JS");
  json parts = json::array();
  for (const Locator part : locator_entry(Locator::Restriction).parts) {
    std::string name = locator_name(part);
    // Everything from the last "_xpath" onward is cut, so a locator named "banned_xpath" becomes
    // "banned".
    if (const auto cut = name.rfind("_xpath"); cut != std::string::npos) name.erase(cut);
    // A group that takes no message from the account is, to the host, one
    // chat it may not message: the other jobs go on.
    if (part == Locator::AdminsOnly || part == Locator::LeftGroup) name = "cannot_message";
    parts.push_back(json::array({name, xpath(part)}));
  }
  std::string kind;
  std::string words;
  try {
    // The script returns the first part whose matches include the notice element, together with
    // the element's normalised text.
    const json answer = driver.execute_script(script, json::array({read.notice->to_json(), parts}));
    if (answer.is_array() && answer.size() == 2) {
      if (answer[0].is_string()) kind = answer[0].get<std::string>();
      if (answer[1].is_string()) words = answer[1].get<std::string>();
    }
  } catch (const std::exception& e) {
    // A failed read still ends the run as restricted, with `restriction` left null.
    words = "(the notice could not be read: " + describe(e) + ")";
  }
  const std::string error = "The service restricts this account" + (words.empty() ? "." : ": " + words);
  progress().line("Error: " + error);
  status::Ending restricted{status::Outcome::Restricted, error};
  restricted.fields["restriction"] = kind.empty() ? json(nullptr) : json(kind);
  restricted.fields["notice"] = words;
  try {
    driver.save_screenshot(error_path);
  } catch (const std::exception&) {
    // The notice is what matters; a missing screenshot must not hide it.
  }
  return restricted;
}

std::optional<status::Ending> check_invalid_number(Session& driver, const std::string& invalid_xpath,
                                                   const std::string& error_path) {
  // The script is built once and reused by every call.
  static const std::string script = page_script("return noticeRead(arguments[0], arguments[1]);");
  NoticeRead read;
  try {
    read = notice_read_from(
        driver, driver.execute_script(script, json::array({invalid_xpath, locator_value(Locator::NoticeExclusion)})));
  } catch (const std::exception& e) {
    // A failed script run becomes an error read, which handle_notice prints and treats as no
    // notice.
    read.error = describe(e);
  }
  return handle_notice(driver, read, error_path);
}

}  // namespace quillomat::webclient
