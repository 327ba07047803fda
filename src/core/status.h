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

#include "sys/stream_file.h"

namespace quillomat::status {

// Hosts program against these names.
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
  SettingsShown,  // --show-settings has printed the settings
};
enum class Retry { Safe, Unsafe, Pointless };

const char* outcome_name(Outcome outcome);
const char* retry_name(Retry retry);
// What running the same command again would do, unless a step knows better.
Retry default_retry(Outcome outcome);

// "2026-12-16T18:30:00.123Z"
std::string utc_timestamp(std::chrono::system_clock::time_point t);

// How far the run's send got.
enum class SendStage {
  NotStarted,  // nothing can have gone out
  InFlight,    // the Enter or the send click was given: it may have gone out
  Done,        // dispatched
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

class Run {
 public:
  // Opens the stream (created or truncated); throws SysError.
  void open(const std::string& path);
  bool is_open() const { return file_ != nullptr; }

  // One line: {"event": ..., "time": ..., fields...}. A reader that is gone
  // only ends the stream, never the run.
  void emit(std::string_view event, const nlohmann::ordered_json& fields = nlohmann::ordered_json::object());

  // The step in progress, named for a failure that no step catches.
  void begin_step(std::string_view step) { step_ = step; }
  const std::string& step() const { return step_; }

  // The outcome a step decided; the first decision stands unless a later
  // one overrides it explicitly.
  void decide(Outcome outcome, std::string_view error = {}, std::optional<Retry> retry = std::nullopt);
  void override_outcome(Outcome outcome, std::string_view error = {}, std::optional<Retry> retry = std::nullopt);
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

  // The result for a run that returned `exit_status` normally.
  Result result_for_exit(int exit_status) const;
  // ... that a failure no step caught ended (status 1).
  Result result_for_failure(std::string_view error) const;
  // ... that a stop request ended.
  Result result_for_interrupt(int exit_status, std::string_view error) const;

  // Writes the `result` line; only the first call writes.
  void finish(const Result& result);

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
};

// The run's stream.
Run& run();

}  // namespace quillomat::status
