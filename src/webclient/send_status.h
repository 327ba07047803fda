#pragma once
// The host protocol's side of a send: the journal record of its key, the
// status stream's events and the run's outcome, the look into the chat for
// a send an earlier run left pending, and the level a status mark shows.

#include <exception>
#include <optional>
#include <string>

#include "webclient/phases.h"
#include "webdriver/webdriver.h"

namespace quillomat::webclient {

// Before anything of the message is put into the page. Throws SysError
// when the journal cannot be written: nothing is sent then.
void record_pending(const Message& message);
// The Enter or the send click is about to be given.
void record_in_flight();
// Dispatched: the journal, the `sent` event, the outcome.
void record_dispatched(const Message& message);
// A send that failed; `lost_contact` as its progress lines say.
void record_send_failure(const std::exception& e, bool lost_contact);

enum class SentLookup { Found, NotFound, CannotTell };
// Whether the latest outgoing messages of the open chat show this one.
SentLookup find_sent_message(webdriver::Session& driver, const Message& message);
// The key's message has gone out already: says so, writes the message
// marker and decides `duplicate`. `error` names what could not be
// recorded; a marker that cannot be written replaces it.
void report_duplicate(const std::string& key, const std::string& marker_path, std::string error);
// An earlier run with this key lost contact mid-send: the chat tells
// whether its message went out. False when this run must not send (found:
// a duplicate, with its marker; the page cannot tell: unknown).
bool settle_pending_key(webdriver::Session& driver, const Message& message, const std::string& marker_path);

// "pending", "sent", "delivered" or "read" as the last outgoing message's
// status mark shows it; "unknown" without a mark.
std::string delivery_level(webdriver::Session& driver);
// Waits up to `seconds` for status_xpath to match, and answers the level
// the mark shows then; WaitTimeout when it does not come.
std::string wait_marked_level(webdriver::Session& driver, double seconds);

}  // namespace quillomat::webclient
