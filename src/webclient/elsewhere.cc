#include "webclient/elsewhere.h"

#include "core/output.h"
#include "core/status.h"
#include "webclient/locators.h"
#include "webdriver/wait.h"

namespace quillomat::webclient {

namespace {

// The client takes a while to load the chats once it is used here again.
constexpr double kChatsBackSeconds = 90.0;
constexpr double kUseHereSeconds = 10.0;

bool take_over_allowed = false;
bool taken_over = false;

constexpr const char* kWarning =
    "WhatsApp is open in another window, so this run sent nothing; set QUILLOMAT_TAKE_OVER=on to have it click "
    "\"Use here\" and go on.";

}  // namespace

void allow_take_over(bool allowed) { take_over_allowed = allowed; }

bool took_over() { return taken_over; }

bool meets_open_elsewhere(webdriver::Session& driver, const NoticeRead& read) {
  if (!read.notice) return false;
  auto& st = status::run();
  if (!take_over_allowed || taken_over) {
    progress().flushed(std::string("Warning: ") + kWarning);
    st.add_warning(kWarning);
    st.decide(status::Outcome::OpenElsewhere, "the web client is open in another window");
    return true;
  }
  taken_over = true;
  safe_element_action(driver, xpath(Locator::UseHere), ElementAction::Click, kUseHereSeconds);
  try {
    webdriver::wait_until(kChatsBackSeconds, "the chats", [&]() -> std::optional<bool> {
      driver.find_element(xpath(Locator::Search));
      return true;
    });
  } catch (const webdriver::WaitTimeout&) {
    throw LocatorMissing(Locator::Search,
                         missing_text(Locator::Search, kChatsBackSeconds) + " after \"Use here\" was clicked");
  }
  st.emit("login", {{"state", "taken_over"}});
  return false;
}

}  // namespace quillomat::webclient
