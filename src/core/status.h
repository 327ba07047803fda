#pragma once
// The status stream: a machine-readable account of the run beside the
// progress lines (--status-file), one JSON object per line, and the run's
// one outcome, which its last line reports.
//
// The steps record what they find (events, the outcome they decide, how far
// a send got); the entry point writes the `result` however the run ends.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "sys/error.h"
#include "sys/stream_file.h"

namespace quillomat::status {

// Each has one entry in kOutcomes (status.cc): its name, which hosts
// program against, its default retry and whether it is a success.
enum class Outcome {
  Initialized,
  Sent,
  Duplicate,
  Closed,
  InvalidNumber,
  LoginRequired,
  NotSent,
  Unknown,
  UsageError,
  Interrupted,
  Failed,
  OpenElsewhere,  // the account's client is open in another window; nothing was sent
  Checked,        // --check-page has evaluated the locators
  Done,           // a run of many jobs went through its input; each job has its own
  SettingsShown,  // --show-settings has printed the settings
  PhoneRefused,   // the login page refused the number to link by a pairing code
  NoPairingCode,  // the login page showed no pairing code for the number
  Restricted,     // the service's own notice: the account may not send (now, or to this number)
  Paced,          // the host's pacing limits held the send back; nothing was sent
  NoSuchChat,     // the search shows no group of the name; nothing was sent
  AmbiguousChat,  // the search shows more than one group of the name; nothing was sent
};
enum class Retry { Safe, Unsafe, Pointless };

// How a run came to its end: through its steps, or because a failure ended
// it (one no step caught, a browser that could not be attached, a browser
// lost twice in a run of jobs).
enum class RunEnd { AsPlanned, Failure };

// The exit statuses a run with an outcome ends with, as hosts are told.
enum class ExitRule {
  Zero,       // 0
  ZeroOrOne,  // 0 where a step decided it, 1 where a failure ended the run
  OneOrZero,  // as ZeroOrOne, but mostly a failure's
  Two,        // 2
  Signal,     // the stop request's: 128 + its signal, 130 or 143
};

const char* outcome_name(Outcome outcome);
const char* retry_name(Retry retry);
// What running the same command again would do, unless a step knows better.
Retry default_retry(Outcome outcome);
// A run that went as asked: its result names no step unless an error came
// with it.
bool is_success(Outcome outcome);
ExitRule exit_rule(Outcome outcome);
// A failure that ends a run gives 1 whatever a step decided before it; a
// stop request's status is its signal's (Run::result_for_interrupt).
int exit_status(Outcome outcome, RunEnd end);
// After a job with this outcome no later job of a run of jobs can be done.
bool ends_jobs_run(Outcome outcome);

// The stream's events, one entry each in kEvents (status.cc): the name
// hosts read, and whether a job's `job` event carries its fields. `result`
// is written by Run::finish alone.
enum class Event {
  Start,
  Browser,
  Wait,
  Qr,
  Login,
  PairingCode,
  Sent,
  Delivery,
  PageCheck,
  Pace,
  Job,
  Result,
};
const char* event_name(Event event);

// "2026-12-16T18:30:00.123Z"
std::string utc_timestamp(std::chrono::system_clock::time_point t);

// How far the run's send got.
enum class SendStage {
  NotStarted,  // nothing of the message is in the page
  Pending,     // recorded as pending and being put into the page; not sent
  InFlight,    // the Enter or the send click was given: it may have gone out
  Done,        // dispatched
};

// The outcome of a failure, by how far the send had got: one rule wherever
// the failure is caught. `lost_contact`: the browser or ChromeDriver can no
// longer be asked what the page did; `sends`: the job sends a message.
Outcome failure_outcome(SendStage stage, bool lost_contact, bool sends);

// What a step decided of the run: its outcome, and what the result says
// of it beside.
struct Ending {
  Ending(Outcome o = Outcome::Failed, std::string e = {}) : outcome(o), error(std::move(e)) {}
  Outcome outcome;
  std::string error;
  std::optional<Retry> retry;  // none: the outcome's own
  std::string locator;         // the page locator whose lack ended the run
  nlohmann::ordered_json fields = nlohmann::ordered_json::object();  // e.g. `number`, `missing`
};

struct Result {
  Outcome outcome = Outcome::Failed;
  int exit_status = 0;
  Retry retry = Retry::Safe;
  std::string step;  // empty: none
  std::string error;
  std::string warning;
  std::string locator;  // the page locator whose lack ended the run; empty: none
  nlohmann::ordered_json extra = nlohmann::ordered_json::object();  // further fields a step added
};

// A failure that no step catches, raised after its step had decided the
// run's outcome: the outcome travels with it.
class DecidedFailure : public Error {
 public:
  DecidedFailure(Ending ending, const std::string& what) : Error(what), ending_(std::move(ending)) {}
  const Ending& ending() const { return ending_; }

 private:
  Ending ending_;
};

class Run {
 public:
  // Opens the stream (created or truncated); throws SysError.
  void open(const std::string& path);
  // Ends the stream where it is, with no result line.
  void close() { file_.reset(); }
  bool is_open() const { return file_ != nullptr; }

  // One line: {"event": ..., "time": ..., fields...}. A reader that is gone
  // only ends the stream, never the run.
  void emit(Event event, const nlohmann::ordered_json& fields = nlohmann::ordered_json::object());

  // The step in progress, named for a failure that no step catches.
  void begin_step(std::string_view step) { step_ = step; }
  const std::string& step() const { return step_; }

  // The outcome a step decided; the first decision stands.
  void decide(Outcome outcome, std::string_view error = {}, std::optional<Retry> retry = std::nullopt);
  // The same, with the locator and the result fields the step gave.
  void decide(const Ending& ending);
  bool decided() const { return decided_.has_value(); }

  void set_send_run(bool sends) { send_run_ = sends; }
  bool send_run() const { return send_run_; }
  void set_send_stage(SendStage stage) { stage_ = stage; }
  SendStage send_stage() const { return stage_; }
  void set_warning(std::string warning) { warning_ = std::move(warning); }
  // The locator the page lacked where the run needed a match.
  void set_locator(std::string locator) { locator_ = std::move(locator); }
  // A field of the result beyond the usual ones (`number` of a number
  // check, `missing` of a page check).
  void set_result_field(const std::string& name, nlohmann::ordered_json value) { extra_[name] = std::move(value); }
  // Another warning of the same run joins the first, after a space.
  void add_warning(std::string_view warning) {
    if (!warning_.empty()) warning_ += ' ';
    warning_ += warning;
  }

  // The result for a run (or a job) whose code came to its end.
  Result result_of(RunEnd end) const;
  // ... that a failure no step caught ended (status 1); `lost_contact` as
  // for failure_outcome.
  Result result_for_failure(std::string_view error, bool lost_contact = false) const;
  // ... that a stop request ended.
  Result result_for_interrupt(int exit_status, std::string_view error) const;

  // Writes the `result` line; only the first call writes.
  void finish(const Result& result);

  // A run of many jobs: from begin_job on, decisions, the send's stage,
  // warnings and result fields are the job's own, and the job's events that
  // kEvents marks are kept for its `job` event; end_jobs gives the run
  // back what was its own before the first job.
  void begin_job();
  const nlohmann::ordered_json& job_events() const { return job_events_; }
  void end_jobs();

 private:
  struct Decision {
    Outcome outcome;
    std::string step;
    std::string error;
    std::optional<Retry> retry;
  };
  Result from_decision(const Decision& d, int exit_status) const;

  std::unique_ptr<sys::StreamFile> file_;
  bool broken_ = false;
  bool finished_ = false;
  std::string step_;
  std::optional<Decision> decided_;
  bool send_run_ = false;
  SendStage stage_ = SendStage::NotStarted;
  std::string warning_;
  std::string locator_;
  nlohmann::ordered_json extra_ = nlohmann::ordered_json::object();

  struct Account {
    std::optional<Decision> decided;
    bool send_run;
    SendStage stage;
    std::string warning;
    std::string locator;
    nlohmann::ordered_json extra;
  };
  std::optional<Account> run_account_;  // the run's own, during its jobs
  bool in_job_ = false;
  nlohmann::ordered_json job_events_ = nlohmann::ordered_json::object();
};

}  // namespace quillomat::status
