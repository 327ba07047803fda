#pragma once
// Linking a session without a camera: on the login page the client is
// asked to link by the account's phone number and shows a pairing code,
// which the person types on the phone. The code goes to the host as the QR
// image does: a progress line, a `pairing_code` event and a file beside the
// QR image, kept in step with the page and removed when the wait ends.

#include <optional>
#include <string>
#include <string_view>

#include "core/status.h"
#include "webclient/phases.h"

namespace quillomat::webclient {

// The code as a person types it, "ABCD-EFGH", from the text the page shows
// for it (in reading order, with whatever separators and direction marks
// the page puts between the characters); nothing unless it holds exactly
// eight letters and digits.
std::optional<std::string> pairing_code_of(std::string_view shown);

// How many seconds the page's words say the code lasts ("expires in 2
// minutes", "60 seconds"); nothing when they name no time.
std::optional<int> code_lifetime_seconds(std::string_view words);

// On the login page (the QR code shown): links the session by a pairing
// code for job.job.link_phone and waits up to `link_wait_seconds` for the
// person to enter it. Nothing once the session is linked; else the ending:
// the page refused the number, showed no code, or the wait ran out
// (login_required). Failures of the page's elements throw as elsewhere.
std::optional<status::Ending> link_by_phone(JobContext& job, double link_wait_seconds);

}  // namespace quillomat::webclient
