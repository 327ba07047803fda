#pragma once
// webclient/: automation of the messaging web client's page.
//
// The session-phase steps that work on the web client's page: navigation,
// login check, dispatch and delivery verification.

#include <optional>
#include <string>

#include "core/send_journal.h"
#include "core/session_identity.h"
#include "sys/readable_file.h"
#include "webdriver/webdriver.h"

namespace quillomat::webclient {

inline constexpr const char* WEB_CLIENT_URL = "https://web.whatsapp.com";

// Whether the run goes on to the next phase, ends here (status 0), or opens
// the chat again (the client was taken over from another window).
enum class Flow { Continue, EndRun, Renavigate };

// The digits of --phone (ASCII), normalised for India: 10 digits get "91"
// in front, 11 starting with "0" lose it and get "91".
std::string phone_digits(std::string_view phone);
// The digits of the phone number that one line of a page shows, when the
// line is a number alone as clients write one: an optional "+", 7 to 15
// digits in groups split by spaces, hyphens, dots or parentheses (direction
// marks aside). Nothing for any other line, so that digits of a time, a
// count or a sentence never pass for a number.
std::optional<std::string> shown_phone_number(std::string_view line);
// Whether a search row (its rendered text, a line per element) shows the
// target's number: one of its lines shows a number that ends with the
// target's last ten digits (all of them when it has fewer, at least seven).
bool is_phone_match(std::string_view target_phone, std::string_view row_text);

// Brings the session to the web client's tab and, with a number, the chat.
void run_navigation(webdriver::Session& driver, const std::string& phone_digits);

// How long the page may take to show a login state (the QR canvas, the
// chat list, a chat or a notice) once the client is loaded.
inline constexpr double LOGIN_STATE_WAIT_SECONDS = 90.0;

// Tells the login state apart, exports the QR code and waits for the scan.
Flow run_login_check(webdriver::Session& driver, const SessionIdentity& id, const std::string& qr_dir,
                     const std::string& phone_digits);

// What a run sends: a text, or a file with an optional caption.
struct Message {
  std::string text;  // unescaped; the caption when `file` is set
  std::string file;
  std::string phone;  // the digits used
  // With an idempotency key: its journal, where the send is recorded, and
  // whether an earlier run left it pending.
  std::string key;
  SendJournal* journal = nullptr;
  SendFingerprint fingerprint;
  bool key_pending = false;
  bool empty() const { return text.empty() && file.empty(); }
};

struct DispatchOutcome {
  Flow flow = Flow::Continue;
  int num_messages_before = 0;
  // The file the browser was given. The page may read it only when it
  // uploads, after the dispatch, so a pipe's copy stays to the run's end.
  sys::ReadableFile sent_file;
};

// Sends the text, or the file with its optional caption.
DispatchOutcome run_dispatch(webdriver::Session& driver, const Message& message, const SessionIdentity& id,
                             const std::string& qr_dir);

void run_delivery_verification(webdriver::Session& driver, const Message& message, int num_messages_before);

}  // namespace quillomat::webclient
