#pragma once
// The search's result rows as the page shows them, and the chat that a row
// opens: which row is the number's own chat, and whether the chat that is
// open is the one a row names. Read by the navigation and by the waits that
// watch it.

#include <string>

#include "webdriver/webdriver.h"

namespace quillomat::webclient {

class Pauses;

// Page functions, part of the page prelude (page_scripts.h), whose helpers
// they use:
// - `rowsRead(rowsXpath, headerWords)`: the displayed rows in document
//   order as [element, innerText (no-break spaces as spaces), section], the
//   section being the lower-cased header above the row ('' without one). A
//   header is a displayed element whose whole text is a header word and
//   that is no other row's own text: a row itself, or drawn between rows;
// - `chatRead(headerXpath, composerXpath, name)`: [whether a composer is
//   present, whether the open chat's header has a line that is `name`, the
//   header's first line], or null when no chat header shows.
const std::string& search_row_functions();
// The `headerWords` argument of rowsRead: section_headers in use.
const webdriver::json& header_words();

bool is_header_text(const std::string& text);
// Whether a row (its rendered text and section) is a chat or contact row
// that shows the number: never a header, never a message under the
// messages_section header.
bool is_number_row(const std::string& digits, const std::string& text, const std::string& section);
// The first line of a row's text: what it names (a contact, a number).
std::string row_name(const std::string& text);
std::string trimmed(const std::string& text);

// The search box, once it can be clicked; a client open in another window
// shows none, and no wait for it is needed to tell (that throws).
webdriver::Element wait_for_search_box(webdriver::Session& driver);
// Clicks the search box and replaces what it holds with `text`, as a
// person's select-all and typing would, so that the page filters anew.
void type_into_search(webdriver::Session& driver, webdriver::Element& search_box, const std::string& text);
// Leaves the search, so that the chat list shows all chats again for the
// next search; a page that will not is left as it is.
void leave_search(webdriver::Session& driver, Pauses& pauses, webdriver::Element& search_box);

}  // namespace quillomat::webclient
