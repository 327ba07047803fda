#pragma once
// The account's web client opened in another browser: this one then shows
// a notice with a "Use here" button and no chats. By default a run sends
// nothing then (taking over unasked would fight a person who uses the other
// window); with QUILLOMAT_TAKE_OVER=on it clicks "Use here" and goes on.

#include "webclient/element_helpers.h"
#include "webdriver/webdriver.h"

namespace quillomat::webclient {

// QUILLOMAT_TAKE_OVER: off (the default) or on.
void allow_take_over(bool allowed);

// A read of the notice (noticeRead on open_elsewhere_xpath): true when the
// read found it. Then, without take-over or when this run took over once
// already: prints the warning, decides open_elsewhere and answers true (the
// run ends). With take-over: clicks "Use here", waits for the chats, says so
// in the `login` event and answers false; the caller opens the chat again.
bool meets_open_elsewhere(webdriver::Session& driver, const NoticeRead& read);

// Whether this run has taken over the client.
bool took_over();

}  // namespace quillomat::webclient
