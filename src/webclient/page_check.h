#pragma once
// The page against the locator table: a compile check of the XPaths and
// selectors a file replaced, and --check-page, which reports what every
// entry finds on the page as the session shows it, the first thing to run
// when sends start failing.

#include <string>

#include "webclient/phases.h"
#include "webdriver/webdriver.h"

namespace quillomat::webclient {

// Compiles every XPath and CSS selector the file replaced, in the page, in
// one script. One the browser rejects throws SettingError naming the entry
// and the browser's message. Nothing is run when none was replaced.
void compile_replaced_locators(webdriver::Session& driver);

// --check-page, once the navigation has shown the client (and, with a
// number, opened its chat): waits for a login state as the login check does
// but never for a scan, evaluates every entry in one script, prints the
// table, writes the `page_check` event, saves the screenshot and the page
// source, and ends the run `checked` with `missing`, the locators that the
// page's state needs but that match nothing. Nothing is typed or sent.
Flow run_page_check(JobContext& job);

}  // namespace quillomat::webclient
