#pragma once
// What a run does once, around its jobs: the session's lock, its journal,
// the clean-up, the driver and the browser, and a browser anew after one
// was lost.

#include <memory>
#include <optional>
#include <string>

#include "app/options.h"
#include "app/pace_gate.h"
#include "browser/launch.h"
#include "core/send_journal.h"
#include "core/session_identity.h"
#include "core/setting_registry.h"
#include "core/status.h"
#include "sys/filelock.h"
#include "webdriver/webdriver.h"

namespace quillomat {

class Session {
 public:
  // Starts ChromeDriver early (but for a close), so that it comes up while
  // the lock, the clean-up and the probes run.
  Session(status::Run& st, const SettingValues& settings, const Invocation& invocation);

  // The session's lock, held to the end of the run; a run of jobs and a
  // look at keys read the journal here, up front.
  void lock();

  const SessionIdentity& id() const { return id_; }
  const std::string& storage_dir() const { return storage_dir_; }
  // The journal as read so far; null before it is.
  SendJournal* journal() { return journal_ ? &*journal_ : nullptr; }
  // Reads the journal once (step "journal"); a journal that cannot be
  // trusted fails the run without a retry.
  SendJournal& read_journal();

  // The pace limits, the memory cap, the clean-up, the driver and the
  // browser, once: later calls find them there. False when the browser
  // could not be attached (the outcome decided).
  bool open_browser();
  // Ends the session's browser instead (--close).
  void close_browser();
  webdriver::Session& driver() { return *driver_; }
  // The host's pace limits; null: none.
  PaceGate* pace() { return pace_.get(); }
  // Attaches to the session's browser again, or launches it anew, after the
  // one it had was lost; the error where that failed.
  std::optional<std::string> replace_browser();

 private:
  void start_driver();

  status::Run& st_;
  const SettingValues& settings_;
  const Invocation& invocation_;
  std::string storage_dir_;
  std::optional<std::string> profile_dir_;
  SessionIdentity id_;
  std::unique_ptr<webdriver::DriverService> early_driver_;
  std::unique_ptr<sys::FileLock> lock_;
  std::optional<SendJournal> journal_;
  std::unique_ptr<PaceGate> pace_;
  std::unique_ptr<webdriver::DriverService> service_;
  browser::LaunchSettings launch_ = {};
  std::unique_ptr<webdriver::Session> driver_;
  // Declared last: it stops the driver before anything else goes.
  std::optional<browser::SessionPhaseGuard> guard_;
};

}  // namespace quillomat
