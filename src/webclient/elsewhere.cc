/*
 * Handles the client reporting that it is open in another window. When taking over is not allowed,
 * or was already done once for this TakeOver state, the run ends as OpenElsewhere with a warning.
 * Otherwise the code clicks "Use here", waits up to 90 s for the search box, emits a login event
 * and asks for the chat to be opened again.
 */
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

constexpr const char* kWarning =
    "WhatsApp is open in another window, so this run sent nothing; set QUILLOMAT_TAKE_OVER=on to have it click "
    "\"Use here\" and go on.";

}  // namespace

Flow meets_open_elsewhere(JobContext& job) {
  webdriver::Session& driver = job.driver;
  TakeOver& take_over = job.take_over;
  if (!take_over.allowed || take_over.taken) {
    progress().flushed(std::string("Warning: ") + kWarning);
    job.st.add_warning(kWarning);
    return Flow::end({status::Outcome::OpenElsewhere, "the web client is open in another window"});
  }
  // The flag is set before the click, so meeting the notice a second time ends the run instead of
  // clicking again.
  take_over.taken = true;
  // A failed click throws out of this function; the run does not end as OpenElsewhere.
  safe_element_action(driver, job.pauses, xpath(Locator::UseHere), ElementAction::Click, kUseHereSeconds);
  try {
    webdriver::wait_until(kChatsBackSeconds, "the chats", [&]() -> std::optional<bool> {
      driver.find_element(xpath(Locator::Search));
      return true;
    });
  } catch (const webdriver::WaitTimeout&) {
    throw LocatorMissing(Locator::Search,
                         missing_text(Locator::Search, kChatsBackSeconds) + " after \"Use here\" was clicked");
  }
  job.st.emit(status::Event::Login, {{"state", "taken_over"}});
  // The chat was left behind by the take-over, so the job navigates to it again.
  return Flow::renavigate();
}

}  // namespace quillomat::webclient
