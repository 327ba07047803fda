#pragma once
// browser/: the browser host: finding Chrome, probing ports, launching,
// attaching, closing, and keeping sessions apart.
//
// The driver service choice, close mode, attach or launch, window
// preparation and the guard of the session phase.

#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/setting_registry.h"
#include "core/settings.h"
#include "core/status.h"
#include "sys/userns.h"
#include "webdriver/webdriver.h"

namespace quillomat::browser {

// CHROME_DRIVER_PATH, else the chromedriver on the PATH, else one the
// provisioning facility fetches for CHROME_PATH's Chrome (with its own
// settings). A driver launched ahead (launch_driver_early) is used when it
// runs the chosen executable, else ended.
std::unique_ptr<webdriver::DriverService> choose_driver_service(
    const SettingValues& settings, std::unique_ptr<webdriver::DriverService> early = nullptr);

// Spawns the ChromeDriver that choose_driver_service will choose, so that it
// comes up while the run takes its lock, cleans up and probes the port.
// Nothing when only provisioning would find one. The start-up clean-up
// spares it: it ends only drivers whose lease names a dead run.
std::unique_ptr<webdriver::DriverService> launch_driver_early(const SettingValues& settings);

// Ends the session's browser: a graceful close first, then the forced
// shutdown of what is left of it. The port is the derived one; the browser
// may live on the port chosen instead.
void run_close_mode(webdriver::DriverService& service, int derived_port, const std::string& session_dir);

struct LaunchSettings {
  int port = 0;  // the derived port; the session may run on another
  std::string session_dir;
  bool headless = true;
  std::optional<std::string> chrome_path;  // CHROME_PATH
  ChromeSandbox sandbox = ChromeSandbox::Auto;
  // QUILLOMAT_BROWSER_MAX_MB: a browser found above it is launched anew.
  std::optional<long> max_memory_mb = std::nullopt;
};

// What a run does with a browser found using `memory_mb` under the cap. A
// browser that was above the cap just after its launch would be above it
// again after every renewal, so it is kept: the first attach after that
// launch takes its figure as the browser's own (Rebase), and later runs
// renew it only once it has grown by a quarter past that.
enum class MemoryVerdict { Keep, Renew, Rebase };
MemoryVerdict memory_verdict(long memory_mb, long cap_mb, std::optional<long> over_cap_mb, bool over_cap_attached);

// The attached session, or none when the run must end with status 1
// (Chrome not found, or the attach to a new browser failed), with why.
struct Attached {
  std::unique_ptr<webdriver::Session> session;
  std::string error;
  status::Retry retry = status::Retry::Safe;
};
// Its `browser` event and warnings go to `st`.
Attached attach_or_launch(webdriver::DriverService& service, const LaunchSettings& settings, status::Run& st);

// What ChromeDriver answers when the browser it is to attach to has a
// version it cannot drive, as a browser left running from before a Chrome or
// ChromeDriver upgrade has. A version is empty where the message leaves it
// out.
struct VersionMismatch {
  std::string supported;  // the Chrome major version this ChromeDriver drives
  std::string current;    // the browser's version
};
std::optional<VersionMismatch> browser_version_mismatch(const std::exception& e);

// How a launch uses Chrome's renderer sandbox. Chrome refuses it to the
// superuser, and some kernels and container profiles refuse the namespaces
// it needs; on Windows it needs no privilege.
struct SandboxPlan {
  bool sandbox = true;    // the first launch runs with it
  bool fallback = false;  // a launch whose sandbox cannot start is made once more without it
  bool operator==(const SandboxPlan&) const = default;
};
SandboxPlan plan_sandbox(ChromeSandbox setting, bool windows, bool superuser);

// Chrome's words for a sandbox that cannot start, when its standard error
// holds them; nothing otherwise.
std::optional<std::string> sandbox_failure_in(std::string_view chrome_stderr);

// What is known of a browser launched with its sandbox that ended before
// its debugger answered.
struct EarlyEnd {
  std::string chrome_stderr;
  bool superuser = false;
  bool profile_in_use = false;  // a process of its profile is left (a wrapper's Chrome)
};
// Why that was its sandbox, or nothing for any other end. `probe` asks the
// system about user namespaces; it is asked only once Chrome's words and
// its user leave the question open.
std::optional<std::string> sandbox_failure_of(const EarlyEnd& end,
                                              const std::function<sys::UserNamespaceProbe()>& probe);

// Where the launched browser's standard error goes, inside its profile.
std::filesystem::path chrome_error_path(const std::string& session_dir);

// `sandbox` false adds --no-sandbox.
std::vector<std::string> chrome_args(const std::string& chrome, int port, const std::string& session_dir,
                                     bool headless, bool sandbox);

enum class LockState { Absent, Stale, Live };
// A profile lock is stale only when the browser that holds it is gone.
LockState singleton_lock_state(const std::filesystem::path& session_dir);

void prepare_window(webdriver::Session& driver);

// Stops the driver service however the session phase ends.
class SessionPhaseGuard {
 public:
  explicit SessionPhaseGuard(webdriver::DriverService& service) : service_(service) {}
  ~SessionPhaseGuard();
  SessionPhaseGuard(const SessionPhaseGuard&) = delete;
  SessionPhaseGuard& operator=(const SessionPhaseGuard&) = delete;

 private:
  webdriver::DriverService& service_;
};

}  // namespace quillomat::browser
