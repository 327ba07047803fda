#pragma once
// The account's web client opened in another browser: this one then shows
// a notice with a "Use here" button and no chats. By default a run sends
// nothing then (taking over unasked would fight a person who uses the other
// window); with QUILLOMAT_TAKE_OVER=on it clicks "Use here" and goes on.

#include "webclient/element_helpers.h"
#include "webclient/phases.h"
#include "webdriver/webdriver.h"

namespace quillomat::webclient {

// The notice was found (noticeRead on open_elsewhere_xpath). Without take-over, or when this run took over once already: prints the
// warning and ends the run as open_elsewhere. With take-over: clicks "Use
// here", waits for the chats, says so in the `login` event, and the chat is
// opened again.
Flow meets_open_elsewhere(JobContext& job);

}  // namespace quillomat::webclient
