#pragma once
// Acting on page elements: the script click, a click that survives an
// element re-rendered under it, the invalid-number check, and running the
// page scripts that report their own failures.

#include <optional>
#include <string>

#include "core/status.h"
#include "webclient/pauses.h"
#include "webdriver/webdriver.h"
#include "sys/error.h"

namespace quillomat::webclient {

// A page script that ran but reported a failure of its own (or returned
// something other than true).
class PageScriptError : public Error {
 public:
  using Error::Error;
};

// The error description inserted into progress lines.
std::string describe(const std::exception& e);

// Runs SCRIPT_CLICK on the element.
void script_click(webdriver::Session& driver, const webdriver::Element& element);

// A page script's result: true is success, a text describes the script's
// own failure; anything but true throws PageScriptError.
void require_script_success(const webdriver::json& result);
// Runs such a script.
void run_checked_script(webdriver::Session& driver, const std::string& script, const webdriver::json& args);

enum class ElementAction { Click };

// Waits until the first match of `xpath` is visible and acts on it. A stale
// element is looked up again after 0.5 s, up to `retries` attempts; every
// other failure, and a wait that runs out, passes on at once.
webdriver::Element safe_element_action(webdriver::Session& driver, Pauses& pauses, const std::string& xpath,
                                     ElementAction action_type = ElementAction::Click,
                                     double timeout = 10.0, int retries = 3);

// What a check for the invalid-number notice found: the notice, nothing, or
// (`error`) why the check could not tell.
struct NoticeRead {
  std::optional<webdriver::Element> notice;
  std::string error;
};

// Decodes a `noticeRead` answer (page_scripts.h).
NoticeRead notice_read_from(webdriver::Session& driver, const webdriver::json& answer);

// The run's outcome (invalid_number) when the read found a notice: then it
// has printed the error line, saved a screenshot to `error_path` and tried
// to close the popup. A check that could not tell prints why and counts as
// no notice. Never throws.
std::optional<status::Ending> handle_notice(webdriver::Session& driver, const NoticeRead& read,
                                            const std::string& error_path);

// The run's outcome (restricted) when the read found one of the service's
// restriction notices (restriction_xpath): the result carries which one
// (`restriction`: restricted, banned, cannot_message) and the notice's
// words (`notice`); a screenshot goes to `error_path`. A check that could
// not tell prints why and counts as no notice. Never throws.
std::optional<status::Ending> handle_restriction(webdriver::Session& driver, const NoticeRead& read,
                                                 const std::string& error_path);

// Reads the notice and handles it, as above.
std::optional<status::Ending> check_invalid_number(webdriver::Session& driver, const std::string& invalid_xpath,
                                                   const std::string& error_path);

}  // namespace quillomat::webclient
