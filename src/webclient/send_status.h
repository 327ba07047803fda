#pragma once
// What the chat shows of a send: the look into the chat for a send an
// earlier run left pending, and the level a status mark shows.

#include <chrono>
#include <string>

#include "core/job.h"
#include "core/send_journal.h"
#include "webdriver/webdriver.h"

namespace quillomat::webclient {

// A chat's earlier messages may show only a while after it opens (the
// client loads them from its own storage): a look taken before they are
// there finds nothing. A look into them counts once the chat shows
// messages and they have held still for kHistoryQuiet (or at once when it
// finds all it looks for); a chat that does not get there within
// kHistoryBound cannot tell.
inline constexpr std::chrono::milliseconds kHistoryBound{10000};
inline constexpr std::chrono::milliseconds kHistoryQuiet{1500};

enum class SentLookup { Found, NotFound, CannotTell };
// Whether the latest outgoing messages of the open chat show this one.
SentLookup find_sent_message(webdriver::Session& driver, const Job& job, const SendFingerprint& fingerprint);
// The level that a message's marks show (marksOf in the page: [ARIA
// label, data-icon, data-testid] each): "failed" when one is a mark of
// `failed` (labels, icon names), else the highest of "pending", "sent",
// "delivered" and "read" that `labels` (label -> level, compared trimmed
// and in lower case) and `icons` (icon name -> level) give them;
// "unknown" when none does.
std::string level_of_marks(const webdriver::json& marks, const webdriver::json& labels, const webdriver::json& icons,
                           const webdriver::json& failed);
// The same with the locator table's status_labels, status_icons and
// status_failed.
std::string marked_level(const webdriver::json& marks);
// The level the last outgoing message's marks show; "unknown" without a
// mark.
std::string delivery_level(webdriver::Session& driver);
// Waits up to `seconds` for status_xpath to match, and answers the level
// the mark shows then; WaitTimeout when it does not come.
std::string wait_marked_level(webdriver::Session& driver, double seconds);

}  // namespace quillomat::webclient
