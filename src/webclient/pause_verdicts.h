#pragma once
// What the adaptive pauses make of the values their conditions read in the
// page: the effect a pause leaves time for has shown (Done), shows once the
// value holds still (MaySettle), or has not shown yet (NotYet).

#include <set>
#include <string>

#include "webdriver/wait.h"
#include "webdriver/webdriver.h"

namespace quillomat::webclient {

// Done when the read is true.
webdriver::Verdict done_when_true(const webdriver::json& read);

// TypedNumber. A rows read is the search rows as [text, section] pairs.
// The texts, trimmed, of the rows a read shows.
std::set<std::string> row_texts(const webdriver::json& rows);
// Done once a chat or contact row shows `digits`. A list that shows only
// rows in `shown_before` (those of the list before the typing) has not
// filtered yet; any other list without the number, even an empty one, is
// final once it holds still.
webdriver::Verdict typed_number_verdict(const std::string& digits, const std::set<std::string>& shown_before,
                                        const webdriver::json& rows);

// SearchEnter and RowClick read the chat as chatRead does: [a composer is
// present, the header names the row, the header's first line], or null.
// The Enter opened a chat: the row's own, or any other whose header is not
// `before`, the first line of the one open before the key.
webdriver::Verdict search_enter_verdict(const webdriver::json& before, const webdriver::json& chat);
// The click opened the row's own chat.
webdriver::Verdict row_click_verdict(const webdriver::json& chat);

// CanvasSettle reads "state" when the login element shown is no canvas
// (the chats came), the canvas picture's [length, hash], "canvas" when its
// picture cannot be read, or null when neither shows. A picture is final
// once it holds still.
webdriver::Verdict canvas_verdict(const webdriver::json& read);

}  // namespace quillomat::webclient
