#pragma once
// What the chat shows of a send: the look into the chat for a send an
// earlier run left pending, and the level a status mark shows.

#include <string>

#include "core/job.h"
#include "core/send_journal.h"
#include "webdriver/webdriver.h"

namespace quillomat::webclient {

enum class SentLookup { Found, NotFound, CannotTell };
// Whether the latest outgoing messages of the open chat show this one.
SentLookup find_sent_message(webdriver::Session& driver, const Job& job, const SendFingerprint& fingerprint);
// "pending", "sent", "delivered" or "read" as the last outgoing message's
// status mark shows it; "unknown" without a mark.
std::string delivery_level(webdriver::Session& driver);
// Waits up to `seconds` for status_xpath to match, and answers the level
// the mark shows then; WaitTimeout when it does not come.
std::string wait_marked_level(webdriver::Session& driver, double seconds);

}  // namespace quillomat::webclient
