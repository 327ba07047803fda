#pragma once
// webclient/: automation of the messaging web client's page.
//
// The steps of a job that work on the web client's page: navigation, login
// check, dispatch and delivery verification.

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/job.h"
#include "core/send_journal.h"
#include "core/settings.h"
#include "core/status.h"
#include "core/session_identity.h"
#include "sys/readable_file.h"
#include "webdriver/webdriver.h"

namespace quillomat::webclient {

inline constexpr const char* WEB_CLIENT_URL = "https://web.whatsapp.com";

class SendRecord;
class Pauses;
struct KeyLevel;

// What a step found: the run goes on to the next step, opens the chat
// again (the client was taken over from another window), or ends here.
// A step that decided the run's outcome returns it; the run applies it.
struct Flow {
  enum class Next { Continue, Renavigate, End };
  Next next = Next::Continue;
  std::optional<status::Ending> outcome;

  static Flow next_step() { return {}; }
  static Flow renavigate() { return {Next::Renavigate, std::nullopt}; }
  static Flow end(status::Ending ending) { return {Next::End, std::move(ending)}; }
  // The run goes on, with its outcome decided (a send that failed still
  // gets the delivery step's wait).
  static Flow decided(status::Ending ending) { return {Next::Continue, std::move(ending)}; }
};

// QUILLOMAT_TAKE_OVER and whether this run has used it.
struct TakeOver {
  bool allowed = false;
  bool taken = false;
};

// The chat a search opened, as its row named it; a later job for the same
// number may find it still open.
struct OpenChat {
  std::string phone;
  std::string name;
};

// What the steps of one job share.
struct JobContext {
  status::Run& st;  // the run's stream and state
  webdriver::Session& driver;
  Pauses& pauses;  // the run's pause policy
  const Job& job;
  const SessionIdentity& id;
  std::string storage_dir;
  SendRecord* record = nullptr;  // the job's send; null unless it sends
  TakeOver take_over;
  // The chat's outgoing messages before the send, for the delivery check.
  int outgoing_before = 0;
  // The file the browser was given. The page may read it only when it
  // uploads, after the dispatch, so a pipe's copy stays to the run's end.
  sys::ReadableFile sent_file = {};
  // Adaptive waits also spare the search for a chat that is open already.
  WaitMode waits = WaitMode::Fixed;
  // A run of jobs in adaptive mode: the delivery step waits for the new
  // message in the chat, not for its status mark.
  bool mark_not_awaited = false;
  // The run's memory of the chat its last search opened; null: none kept.
  std::optional<OpenChat>* open_chat = nullptr;
  // The host's pace limits, asked just before a send: an ending holds the
  // send back. Empty: no limits.
  std::function<std::optional<status::Ending>(const std::string& phone)> admit = {};
  // Told the moment an admitted send goes out (its Enter, its send click).
  std::function<void()> sent_out = {};
  // A DeliveryOf job: the journal its keys are in, and where their answers
  // are kept (null: nowhere).
  const SendJournal* journal = nullptr;
  std::vector<KeyLevel>* levels = nullptr;
  // A group job: the navigation found and opened the group's chat.
  bool group_open = false;
};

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

// Brings the session to the web client's tab and, when the job opens a
// chat, to that chat.
Flow run_navigation(JobContext& job);

// How long the page may take to show a login state (the QR canvas, the
// chat list, a chat or a notice) once the client is loaded.
inline constexpr double LOGIN_STATE_WAIT_SECONDS = 90.0;

// Tells the login state apart, exports the QR code and waits for the scan;
// an initialise job ends here.
Flow run_login_check(JobContext& job);

// Waits for the chat's composer; sends the text, or the file with its
// optional caption.
Flow run_dispatch(JobContext& job);

Flow run_delivery_verification(JobContext& job);

}  // namespace quillomat::webclient
