/*
 * Tracks one send through its stages and turns its end into a status::Ending. A send calls pending
 * first (the journal entry is written before any input reaches the page), then place, in_flight
 * and dispatched, which records the send and emits the Sent event. mark then writes the marker
 * file. failed, duplicate and settle_pending map the other ends. Each stage change is copied to
 * the Run, so the stream knows how far a send got even when no step catches a failure. The journal
 * is touched only when it is non-null.
 */
#include "webclient/send_record.h"

#include "core/output.h"
#include "sys/fs.h"
#include "webclient/element_helpers.h"
#include "webclient/locators.h"
#include "webclient/send_status.h"
#include "webdriver/errors.h"

namespace quillomat::webclient {

using webdriver::LostContact;

namespace {

// Prints one flushed line per kind of lost contact and nothing for No. Each line says the message
// was not sent again, because its state is unknown.
void report_lost_contact(LostContact lost) {
  switch (lost) {
    case LostContact::No: return;
    case LostContact::BrowserGone:
      progress().flushed(
          "Error: the browser went away during the send; the message's state is unknown and it was not sent again.");
      return;
    case LostContact::BrowserFrozen:
      progress().flushed(
          "Error: the browser stopped answering during the send; the message's state is unknown and it was not "
          "sent again.");
      return;
    case LostContact::PageCrashed:
      progress().flushed(
          "Error: the client's page crashed during the send; the message's state is unknown and it was not sent "
          "again.");
      return;
    case LostContact::DriverGone:
      progress().flushed(
          "Error: the connection to chromedriver was lost during the send; the message's state is unknown and it "
          "was not sent again.");
      return;
  }
}

// The host reads the markers as the tool's user; nobody else needs to.
void write_marker(const std::string& path) { sys::write_file_served(sys::u8path(path), "success"); }

}  // namespace

// job_ and st_ are held as references, so the Job and the Run must outlive the record.
SendRecord::SendRecord(status::Run& st, const Job& job, std::string marker_path, SendJournal* journal, SendFingerprint fingerprint,
                       bool key_pending)
    : st_(st),
      job_(job),
      marker_path_(std::move(marker_path)),
      journal_(journal),
      fingerprint_(std::move(fingerprint)),
      key_pending_(key_pending) {}

void SendRecord::set_stage(status::SendStage stage) {
  stage_ = stage;
  // The stream's result for a stop request or a failure no step catches.
  st_.set_send_stage(stage);
}

void SendRecord::pending() {
  // The journal entry comes first: if mark_pending throws, the stage stays where it was and
  // nothing is marked pending.
  if (journal_) journal_->mark_pending(job_.key, fingerprint_, SendJournal::Clock::now());
  set_stage(status::SendStage::Pending);
}

void SendRecord::in_flight() { set_stage(status::SendStage::InFlight); }

void SendRecord::dispatched() {
  // The stage becomes Done before the journal write. A journal failure still leaves the send
  // counted as dispatched, and its text is kept in journal_error_ for sent().
  set_stage(status::SendStage::Done);
  if (journal_) {
    try {
      journal_->mark_sent(job_.key, SendJournal::Clock::now(), place_);
    } catch (const std::exception& e) {
      // Still pending there: a retry with the key looks into the chat first.
      journal_error_ = e.what();
    }
  }
  // The event carries kind ("file" or "text"), phone, and key, which is null when the key is
  // empty. "group" is added only when it is set.
  nlohmann::ordered_json sent = {{"kind", job_.kind == Job::Kind::SendFile ? "file" : "text"},
                                 {"phone", job_.phone},
                                 {"key", job_.key.empty() ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(job_.key)}};
  if (!job_.group.empty()) sent["group"] = job_.group;
  st_.emit(status::Event::Sent, sent);
}

void SendRecord::mark() const {
  try {
    write_marker(marker_path_);
  } catch (const std::exception& e) {
    // Any failure of the marker write is rethrown as MarkerError, so failed() can recognise it by
    // type.
    throw MarkerError(e.what());
  }
}

status::Ending SendRecord::sent() const { return {status::Outcome::Sent, journal_error_}; }

status::Ending SendRecord::failed(const std::exception& e) const {
  const LostContact lost = webdriver::lost_contact(e);
  report_lost_contact(lost);
  // Without the marker the host would take the message as not sent and
  // send it again.
  if (dynamic_cast<const MarkerError*>(&e)) {
    progress().flushed("Error: the message was sent, but its marker could not be written; do not send it again.");
  }
  // The outcome is chosen from the stage reached and whether contact was lost. The text is
  // describe(e), and the locator's name is added when the error names a missing locator.
  status::Ending ending{status::failure_outcome(stage_, lost != LostContact::No, true), describe(e)};
  if (const auto locator = missing_locator(e)) ending.locator = locator_name(*locator);
  return ending;
}

status::Ending SendRecord::duplicate(std::string error) const {
  progress().flushed("Already sent (key " + job_.key + "); not sent again.");
  try {
    // The marker is written for a duplicate too, so the host does not send it again. A marker
    // failure replaces any journal error passed in.
    write_marker(marker_path_);
  } catch (const std::exception& e) {
    error = e.what();
  }
  return {status::Outcome::Duplicate, std::move(error)};
}

std::optional<status::Ending> SendRecord::settle_pending(webdriver::Session& driver) {
  // NotFound returns nothing, and this run may send. Found moves the journal entry to sent,
  // without a place, and ends as a duplicate. CannotTell falls out of the switch to an Unknown
  // outcome.
  switch (find_sent_message(driver, job_, fingerprint_)) {
    case SentLookup::NotFound: return std::nullopt;
    case SentLookup::Found: {
      std::string error;
      try {
        if (journal_) journal_->mark_sent(job_.key, SendJournal::Clock::now());
      } catch (const std::exception& e) {
        error = e.what();
      }
      return duplicate(std::move(error));
    }
    case SentLookup::CannotTell: break;
  }
  const std::string error = "an earlier run with the key " + job_.key +
                            " lost contact during the send, and the chat does not show whether it went out";
  progress().flushed("Error: " + error + "; it was not sent again.");
  return status::Ending{status::Outcome::Unknown, error};
}

}  // namespace quillomat::webclient
