#pragma once
// One send from the host's side: how far it got (the stream's stage), its
// journal entry when it has a key, and its message marker. The record takes
// the send from pending to dispatched, and maps a failure to the outcome in
// one place, wherever the failure is caught.

#include <exception>
#include <optional>
#include <string>

#include "core/job.h"
#include "core/send_journal.h"
#include "core/status.h"
#include "sys/error.h"
#include "webdriver/webdriver.h"

namespace quillomat::webclient {

// The send went out but its marker did not get written.
class MarkerError : public Error {
 public:
  using Error::Error;
};

class SendRecord {
 public:
  // `journal` is the session's, for a job with a key; null without one.
  SendRecord(status::Run& st, const Job& job, std::string marker_path, SendJournal* journal, SendFingerprint fingerprint,
             bool key_pending);

  const Job& job() const { return job_; }
  const SendFingerprint& fingerprint() const { return fingerprint_; }
  // An earlier run with the key lost contact mid-send.
  bool key_pending() const { return key_pending_; }
  status::SendStage stage() const { return stage_; }

  // Before anything of the message is put into the page. Throws SysError
  // when the journal cannot be written: nothing is sent then.
  void pending();
  // Where the message will lie in its chat; the journal records it with the
  // dispatch.
  void place(const SentPlace& place) { place_ = place; }
  // The Enter or the send click is about to be given.
  void in_flight();
  // Dispatched: the journal and the `sent` event.
  void dispatched();
  // The message marker; throws MarkerError.
  void mark() const;
  // A dispatched send's outcome, naming what could not be recorded.
  status::Ending sent() const;
  // A failure of the send, once its step has printed its own line: the
  // lines that tell the host what the failure means, and the outcome.
  status::Ending failed(const std::exception& e) const;
  // The key's message has gone out already: says so, writes the marker.
  // `error` names what could not be recorded; a marker that cannot be
  // written replaces it.
  status::Ending duplicate(std::string error = {}) const;
  // For a key left pending: whether the open chat shows the message. An
  // outcome when this run must not send (found: a duplicate; the page
  // cannot tell: unknown); nothing when it may.
  std::optional<status::Ending> settle_pending(webdriver::Session& driver);

 private:
  void set_stage(status::SendStage stage);

  status::Run& st_;
  const Job& job_;
  std::string marker_path_;
  SendJournal* journal_;
  SendFingerprint fingerprint_;
  bool key_pending_;
  status::SendStage stage_ = status::SendStage::NotStarted;
  SentPlace place_;
  std::string journal_error_;  // the dispatched send's journal write that failed
};

}  // namespace quillomat::webclient
