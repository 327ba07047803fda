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

// What a job needs of its session (the run's Session; a test's stand-in).
class JobSession {
 public:
  virtual ~JobSession() = default;
  virtual const SessionIdentity& id() const = 0;
  virtual const std::string& storage_dir() const = 0;
  // The journal as read so far; null before it is.
  virtual SendJournal* journal() = 0;
  // Reads the journal once (step "journal"); a journal that cannot be
  // trusted fails the run without a retry.
  virtual SendJournal& read_journal() = 0;
  // The browser, opened once: later calls find it there. False when it
  // could not be attached (the outcome decided).
  virtual bool open_browser() = 0;
  virtual webdriver::Session& driver() = 0;
  // The host's pace limits; null: none.
  virtual PaceGate* pace() = 0;
  // Attaches to the session's browser again, or launches it anew, after the
  // one it had was lost; the error where that failed.
  virtual std::optional<std::string> replace_browser() = 0;
};

class Session : public JobSession {
 public:
  // Starts ChromeDriver early (but for a close), so that it comes up while
  // the lock, the clean-up and the probes run.
  Session(status::Run& st, const SettingValues& settings, const Invocation& invocation);

  // The session's lock, held to the end of the run; a run of jobs and a
  // look at keys read the journal here, up front.
  void lock();

  const SessionIdentity& id() const override { return id_; }
  const std::string& storage_dir() const override { return storage_dir_; }
  SendJournal* journal() override { return journal_ ? &*journal_ : nullptr; }
  SendJournal& read_journal() override;
  // With the pace limits, the memory cap, the clean-up and the driver
  // before the browser.
  bool open_browser() override;
  // Ends the session's browser instead (--close).
  void close_browser();
  webdriver::Session& driver() override { return *driver_; }
  PaceGate* pace() override { return pace_.get(); }
  std::optional<std::string> replace_browser() override;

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
