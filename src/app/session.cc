/*
 * Takes one run's session from its lock to an attached browser, or to a closed one. The
 * constructor may start ChromeDriver early. lock() derives the session identity from the user id,
 * storage directory and profile directory, takes the session lock and, for a run of jobs or a
 * delivery query, reads the journal up front. open_browser() and close_browser() both go through
 * start_driver(), which checks the pace limits and the memory cap, runs the clean-up, fills the
 * launch settings and picks the driver service. lock() must come first, since the later steps read
 * id_ and profile_dir_, which it sets.
 */
#include "app/session.h"

#include <string>
#include <utility>

#include "app/cleanup.h"
#include "browser/session_guard.h"
#include "core/output.h"
#include "core/settings.h"
#include "sys/signals.h"

namespace quillomat {

using status::Outcome;

Session::Session(status::Run& st, const SettingValues& settings, const Invocation& invocation)
    : st_(st), settings_(settings), invocation_(invocation), storage_dir_(settings.storage_dir()) {
  // A close gets no early driver; start_driver picks the service either way, and
  // choose_driver_service reuses the early one only when its executable matches the one it
  // chooses.
  if (invocation.kind != Invocation::Kind::Close) early_driver_ = browser::launch_driver_early(settings);
}

void Session::lock() {
  // Where the session's profile lies decides where its lock lies.
  profile_dir_ = settings_.value(Setting::ProfileDir);
  // An unset profile directory reaches derive_identity as an empty string.
  id_ = derive_identity(invocation_.user_id, storage_dir_, profile_dir_.value_or(""));
  // One run of a session at a time: a second one would drive the same page
  // unserialised.
  st_.begin_step("session_lock");
  // The last argument tells lock_session whether this run is a close.
  lock_ = browser::lock_session(id_.SESSION_DIR, browser::session_lock_wait(settings_),
                                invocation_.kind == Invocation::Kind::Close);
  // Only a run of many jobs, or a single DeliveryOf job, reads the journal here; other runs read
  // it on demand.
  if (invocation_.many_jobs() || (invocation_.kind == Invocation::Kind::Jobs &&
                                  invocation_.job.kind == Job::Kind::DeliveryOf)) {
    read_journal();
  }
}

SendJournal& Session::read_journal() {
  // Cached: journal_ is set only by a load that succeeded, so after a failure a later call tries
  // the load again.
  if (journal_) return *journal_;
  st_.begin_step("journal");
  try {
    journal_ = SendJournal::load(SendJournal::path_for(storage_dir_, id_.user_id));
  } catch (const JournalError& e) {
    // The outcome is decided before rethrowing, so the caller gets the exception with the run's
    // status already settled.
    st_.decide(Outcome::Failed, e.what(), status::Retry::Pointless);
    throw;
  }
  return *journal_;
}

void Session::start_driver() {
  const bool closing = invocation_.kind == Invocation::Kind::Close;
  // The host's pace limits and the browser's memory cap: a malformed value
  // stops the run before any browser is touched.
  if (invocation_.many_jobs() || invocation_.job.sends()) {
    st_.begin_step("settings");
    try {
      pace_ = PaceGate::from(settings_, storage_dir_, id_.user_id);
    } catch (const PaceLogError& e) {
      // Counting from nothing would loosen the limits that guard the account.
      st_.decide(Outcome::Failed, e.what(), status::Retry::Pointless);
      throw;
    }
  }
  std::optional<long> browser_max_mb;
  if (!closing) {
    st_.begin_step("settings");
    // An empty value means no cap, the same as an unset one.
    if (const auto cap = settings_.value(Setting::BrowserMaxMb); cap && !cap->empty()) {
      browser_max_mb = parse_browser_max_mb("QUILLOMAT_BROWSER_MAX_MB", *cap);
    }
  }

  st_.begin_step("cleanup");
  progress().flushed("Cleaning up existing chromedriver processes...");
  run_startup_cleanup(real_cleanup_system());
  // An interrupt during the clean-up stops the run before any driver service is chosen.
  sys::throw_if_interrupted();

  st_.begin_step("settings");
  progress().flushed("Using isolated session (User: " + (id_.user_id.empty() ? std::string("default") : id_.user_id) +
                     ", Port: " + std::to_string(id_.PORT) + ")");
  progress().flushed("Loading configuration...");
  launch_.port = id_.PORT;
  launch_.session_dir = id_.SESSION_DIR;
  launch_.headless = settings_.headless();
  launch_.sandbox = settings_.chrome_sandbox();
  progress().flushed("Driver Path: " + driver_path_display(settings_.given(Setting::ChromeDriverPath)));
  // The warning is shown only when no profile directory is set.
  if (!profile_dir_) {
    if (auto warning = web_served_profiles_warning(storage_dir_)) progress().line(*warning);
  }
  progress().flushed("Initializing Service...");
  launch_.chrome_path = settings_.value(Setting::ChromePath);
  launch_.max_memory_mb = browser_max_mb;

  st_.begin_step("driver");
  // early_driver_ is moved in here, so it is null afterwards whatever service is chosen.
  service_ = browser::choose_driver_service(settings_, std::move(early_driver_));
}

bool Session::open_browser() {
  // Once a driver is held, the driver preparation is not repeated; after a failed attach, a later
  // call runs start_driver again.
  if (driver_) return true;
  start_driver();
  sys::throw_if_interrupted();
  st_.begin_step("browser");
  auto attached = browser::attach_or_launch(*service_, launch_, st_);
  if (!attached.session) {
    // No send has begun at this point, so the failure is classed at the NotStarted stage.
    st_.decide(status::failure_outcome(status::SendStage::NotStarted, false, st_.send_run()), attached.error,
               attached.retry);
    return false;
  }
  driver_ = std::move(attached.session);
  // The guard stops the service when the Session is destroyed.
  guard_.emplace(*service_);
  return true;
}

void Session::close_browser() {
  // Going through start_driver here means a close also runs the clean-up and picks the service
  // before ending the browser.
  start_driver();
  st_.begin_step("close");
  browser::run_close_mode(*service_, id_.PORT, id_.SESSION_DIR);
  st_.decide(Outcome::Closed);
}

// Reuses service_ and launch_ as a successful open_browser left them, so it must follow one; the
// guard already covers this same service.
std::optional<std::string> Session::replace_browser() {
  browser::Attached again = browser::attach_or_launch(*service_, launch_, st_);
  if (!again.session) return again.error;
  driver_ = std::move(again.session);
  return std::nullopt;
}

}  // namespace quillomat
