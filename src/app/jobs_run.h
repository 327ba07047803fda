#pragma once
// A run of many jobs over one browser (--jobs): each line of the input is
// one job with a key, done in order; each ends with its own `job` event,
// and the run with one result that counts them by outcome.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/jobs_file.h"
#include "browser/launch.h"
#include "core/inbox_store.h"
#include "core/send_journal.h"
#include "core/session_identity.h"
#include "core/status.h"
#include "webdriver/webdriver.h"

namespace quillomat {

struct JobsRun {
  JobsInput& input;
  const SessionIdentity& id;
  std::string storage_dir;
  // The session's journal: every job has a key.
  SendJournal& journal;
  bool take_over_allowed = false;
  WaitMode waits = WaitMode::Fixed;
  // Attaches to the session's browser again, or launches it anew, after
  // the one it had was lost.
  std::function<browser::Attached()> reattach;
  // The host's pace limits (webclient::JobContext::admit); empty: none.
  std::function<std::optional<status::Ending>(const std::string& phone)> admit = {};
  std::function<void()> sent_out = {};
  int inbox_days = kDefaultInboxDays;  // QUILLOMAT_INBOX_DAYS
};

// Does the jobs until the input ends; returns how the run ended.
status::RunEnd run_jobs(JobsRun& run, std::unique_ptr<webdriver::Session> driver);

}  // namespace quillomat
