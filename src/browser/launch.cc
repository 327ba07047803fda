#include "browser/launch.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>

#include "core/json_input.h"
#include "core/output.h"
#include "core/settings.h"
#include "core/status.h"
#include "browser/chrome_discovery.h"
#include "browser/probes.h"
#include "browser/profile_dir.h"
#include "provision/provision.h"
#include "browser/session_guard.h"
#include "sys/env.h"
#include "sys/fs.h"
#include "sys/owned_file.h"
#include "sys/privilege.h"
#include "sys/procinfo.h"
#include "sys/procscan.h"
#include "sys/process.h"
#include "sys/userns.h"

namespace quillomat::browser {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using webdriver::DriverService;
using webdriver::json;
using webdriver::PageLoadStrategy;
using webdriver::Session;
using webdriver::WdCode;
using webdriver::WebDriverError;

namespace {

// A launch takes seconds; a run that waits longer than this is stuck.
constexpr std::chrono::milliseconds kPortChoiceWait{300000};

constexpr const char* kChromeErrorName = "quillomat-chrome-stderr.log";

bool path_exists(const std::string& p) {
  std::error_code ec;
  return fs::exists(sys::u8path(p), ec);
}

std::string port_text(int port) { return std::to_string(port); }

// ChromeDriver waits a minute and fails when the browser has no page open;
// give it one first.
void ensure_page_open(int port) {
  try {
    auto http = sys::make_http_client();
    sys::HttpRequest req;
    req.url = "http://127.0.0.1:" + port_text(port) + "/json/list";
    req.timeout = 2s;
    const auto list = core::parse_json_input(http->send(req).body);
    if (list.is_array()) {
      for (const auto& target : list) {
        if (target.is_object() && target.contains("type") && target["type"] == "page") return;
      }
    }
    req.method = "PUT";
    req.url = "http://127.0.0.1:" + port_text(port) + "/json/new?about:blank";
    http->send(req);
  } catch (const std::exception&) {
    // The attach that follows reports what is wrong.
  }
}

void remove_lock_if_stale(const fs::path& session_dir) {
  if (singleton_lock_state(session_dir) != LockState::Stale) return;
  progress().line("Removing stale Chromium SingletonLock...");
  std::error_code ec;
  fs::remove(session_dir / "SingletonLock", ec);
  if (ec) progress().line("Failed to remove stale SingletonLock: " + ec.message());
}

// The browser that answers on the port must be the one just launched for
// this profile before anything is sent through it; the record lets later
// runs recognise it by its DevTools id.
// Returns whether the browser runs with its sandbox: as its command line
// shows it where the platform shows it (a wrapper may add --no-sandbox),
// else as it was launched.
bool record_launched_browser(const LaunchSettings& s, long spawned_pid, const std::string& id, bool sandbox) {
  const auto view = real_host_view();
  if (id.empty()) return sandbox;
  long pid = 0;
  const auto listeners = view.listeners(s.port);
  for (long candidate : listeners) {
    if (owns_process(candidate, s.port, s.session_dir, std::nullopt, view)) pid = candidate;
  }
  if (!listeners.empty() && pid == 0) {
    throw Error("the browser answering on port " + port_text(s.port) + " is not this session's");
  }
  if (pid == 0) pid = spawned_pid;  // the platform cannot tell who listens
  if (const auto args = view.arguments(pid); args && !args->empty()) {
    sandbox = std::find(args->begin(), args->end(), "--no-sandbox") == args->end();
  }
  write_browser_record(s.session_dir, BrowserRecord{s.port, id, pid, sandbox, std::nullopt, false});
  return sandbox;
}

// A browser found by its process (launched by an earlier version, or whose
// record was lost) gets its record now.
void keep_record(const LaunchSettings& s, const PortCheck& check, const std::optional<BrowserRecord>& record) {
  if (check.holder != Holder::Own || check.browser_id.empty()) return;
  BrowserRecord now{s.port, check.browser_id, check.pid, std::nullopt, std::nullopt, false};
  if (record && record->browser_id == now.browser_id) {
    now.sandbox = record->sandbox;
    now.over_cap_mb = record->over_cap_mb;
    now.over_cap_attached = record->over_cap_attached;
  }
  if (record == now) return;
  try {
    write_browser_record(s.session_dir, now);
  } catch (const std::exception&) {
    // Only costs the next run a look at the process.
  }
}

// The derived port may be taken by someone else; the session then runs on
// the port chosen for it and says so.
void say_moved_port(int derived, const PortChoice& choice) {
  if (choice.port != derived && choice.derived_held) {
    progress().flushed("Port " + port_text(derived) + " is held by another program; this session uses port " +
                       port_text(choice.port) + " instead.");
  }
}

PortChoice choose_port(int derived, const std::string& session_dir) {
  auto choice = choose_session_port(derived, session_dir, real_host_view());
  say_moved_port(derived, choice);
  return choice;
}

long own_browser_on_port(int port, const std::string& session_dir);
long provable_pid(const PortCheck& check, int port, const std::string& session_dir, const HostView& view);
void note_fresh_over_cap(status::Run& st, const LaunchSettings& s, long memory_mb);
void keep_over_cap_figure(const LaunchSettings& s, long memory_mb, bool attached);

// What the session's browser (process `pid`, proven this session's) costs
// in memory, all its processes summed: nothing without a proven process, or
// when the system tells no process's figure.
std::optional<long> browser_memory_mb(long pid) {
  if (pid <= 0) return std::nullopt;
  long long kib = 0;
  bool known = false;
  for (long p : sys::process_tree(pid)) {
    if (const auto k = sys::process_memory_kib(p)) {
      kib += *k;
      known = true;
    }
  }
  if (!known) return std::nullopt;
  return static_cast<long>((kib + 512) / 1024);
}

// `sandbox`: nothing for a browser that the record does not describe.
// `renewed_from`: the figure of the browser this one replaced for its memory.
void emit_browser(status::Run& st, const char* action, int port, std::optional<bool> sandbox, std::optional<long> memory_mb,
                  std::optional<long> renewed_from = std::nullopt) {
  nlohmann::ordered_json fields = {{"action", action}, {"port", port}, {"sandbox", nullptr}, {"memory_mb", nullptr}};
  if (sandbox) fields["sandbox"] = *sandbox;
  if (memory_mb) fields["memory_mb"] = *memory_mb;
  if (renewed_from) fields["memory_mb_before"] = *renewed_from;
  st.emit(status::Event::Browser, fields);
}

struct Readiness {
  bool ready = false;
  std::string version_body;                    // the debugger's answer, once ready
  std::optional<std::string> sandbox_failure;  // why the browser ended at once
};

// Why a browser launched with its sandbox has ended before its debugger
// answered, when that is its sandbox; nothing for any other end. The
// system is asked about user namespaces at most once a launch.
std::optional<std::string> launched_sandbox_failure(const LaunchSettings& s,
                                                    std::optional<sys::UserNamespaceProbe>& probed) {
  EarlyEnd end;
  try {
    // Read as any file in the profile: a link or a FIFO there is not the log.
    end.chrome_stderr = sys::read_owned_file(chrome_error_path(s.session_dir), {.max_bytes = 4 << 20}).value_or("");
  } catch (const std::exception&) {
  }
  end.superuser = sys::running_as_superuser();
  end.profile_in_use = !sys::find_processes_with_argument("--user-data-dir=" + s.session_dir).empty();
  return sandbox_failure_of(end, [&] {
    if (!probed) probed = sys::probe_user_namespaces();
    return *probed;
  });
}

Readiness wait_for_debugger(const LaunchSettings& s, long spawned_pid, bool sandbox) {
  Readiness r;
  std::optional<sys::UserNamespaceProbe> probed;
  for (int attempt = 0; attempt < 50; ++attempt) {
    if (is_port_open(s.port) && is_debugger_responsive(s.port, &r.version_body)) {
      r.ready = true;
      return r;
    }
    // A sandbox that cannot start ends Chrome at once; any other early end
    // is left to the attach to report.
    if (sandbox && !sys::process_alive(spawned_pid)) {
      r.sandbox_failure = launched_sandbox_failure(s, probed);
      if (r.sandbox_failure) return r;
    }
    std::this_thread::sleep_for(100ms);
  }
  return r;
}

long spawn_browser(const std::string& chrome, const LaunchSettings& s, bool sandbox) {
  return sys::spawn_detached(chrome_args(chrome, s.port, s.session_dir, s.headless, sandbox),
                             chrome_error_path(s.session_dir));
}

// `replacing`: this run ended the browser that was on the port;
// `renewed_from`: for its memory, which was this many MB.
Attached launch(DriverService& service, const LaunchSettings& s, bool replacing, status::Run& st,
                std::optional<long> renewed_from = std::nullopt) {
  remove_lock_if_stale(sys::u8path(s.session_dir));
  progress().line(std::string("Starting new WhatsApp session (Headless=") + (s.headless ? "True" : "False") +
                  ", Port=" + port_text(s.port) + ")");

  auto chrome = get_chrome_path(s.chrome_path);
  if (!chrome) {
    for (const auto& line : chrome_not_found_report(s.chrome_path, real_discovery_system())) {
      progress().line(line);
    }
    return {nullptr, "Chrome not found", status::Retry::Pointless};
  }
  const auto plan = plan_sandbox(s.sandbox, sys::is_windows(), sys::running_as_superuser());
  bool sandbox = plan.sandbox;
  long spawned_pid = spawn_browser(*chrome, s, sandbox);

  // The driver's own start-up overlaps with Chrome's; a failure here is
  // reported by the attach below.
  try {
    service.start();
  } catch (const std::exception&) {
  }

  progress().flushed("Waiting for Chrome to initialize...");
  auto readiness = wait_for_debugger(s, spawned_pid, sandbox);
  if (readiness.sandbox_failure) {
    if (!plan.fallback) {
      throw SettingError("QUILLOMAT_CHROME_SANDBOX is on, but Chrome could not start its sandbox here (" +
                         *readiness.sandbox_failure + "; its output is in " +
                         sys::path_text(chrome_error_path(s.session_dir)) +
                         "); set QUILLOMAT_CHROME_SANDBOX to auto or off to run it without its sandbox");
    }
    const std::string warning = "Chrome could not start its sandbox here (" + *readiness.sandbox_failure +
                                "); starting it again with --no-sandbox.";
    progress().flushed("Warning: " + warning);
    st.add_warning(warning);
    sandbox = false;
    remove_lock_if_stale(sys::u8path(s.session_dir));
    spawned_pid = spawn_browser(*chrome, s, sandbox);
    readiness = wait_for_debugger(s, spawned_pid, sandbox);
  }
  const bool ready = readiness.ready;
  if (!ready) {
    progress().flushed("Warning: Chrome remote debugger did not become responsive on port " + port_text(s.port) +
                       ".");
  }

  try {
    // The readiness poll's own answer: a browser that has just started
    // answers slowly, so it is not asked twice.
    if (ready) {
      sandbox = record_launched_browser(s, spawned_pid, browser_id_from_version(readiness.version_body), sandbox);
    }
    ensure_page_open(s.port);
    auto session = Session::attach(service, s.port, PageLoadStrategy::None);
    if (!ready) {
      // Slower than the poll (a loaded machine): recorded once it has
      // answered the attach, so that later runs know it.
      try {
        sandbox = record_launched_browser(s, spawned_pid, real_host_view().browser_id(s.port).value_or(""), sandbox);
      } catch (const std::exception&) {
      }
    }
    progress().flushed("Connected to new browser session.");
    const char* action = renewed_from ? "renewed" : replacing ? "replaced" : "launched";
    const auto memory_mb = browser_memory_mb(own_browser_on_port(s.port, s.session_dir));
    emit_browser(st, action, s.port, sandbox, memory_mb, renewed_from);
    if (s.max_memory_mb && memory_mb && *memory_mb > *s.max_memory_mb) note_fresh_over_cap(st, s, *memory_mb);
    return {std::move(session), {}, status::Retry::Safe};
  } catch (const std::exception& e) {
    progress().flushed(std::string("Failed to connect to browser: ") + e.what());
    return {nullptr, std::string("Failed to connect to browser: ") + e.what(), status::Retry::Safe};
  }
}

void keep_over_cap_figure(const LaunchSettings& s, long memory_mb, bool attached) {
  auto record = read_browser_record(s.session_dir);
  if (!record || record->port != s.port) return;
  record->over_cap_mb = memory_mb;
  record->over_cap_attached = attached;
  try {
    write_browser_record(s.session_dir, *record);
  } catch (const std::exception&) {
    // The next run renews it once more, then knows.
  }
}

// Launched anew, the browser is above its cap already: renewing it at every
// run would gain nothing, so the record keeps the figure and the host is
// told that the cap is too low.
void note_fresh_over_cap(status::Run& st, const LaunchSettings& s, long memory_mb) {
  const std::string warning = "the browser uses " + std::to_string(memory_mb) +
                              " MB just after its launch, above QUILLOMAT_BROWSER_MAX_MB (" +
                              std::to_string(*s.max_memory_mb) + " MB); it is launched anew only above " +
                              std::to_string(memory_mb + memory_mb / 4) + " MB. Raise the setting.";
  st.add_warning(warning);
  std::fprintf(stderr, "Warning: %s\n", warning.c_str());
  keep_over_cap_figure(s, memory_mb, false);
}

// Asks the browser to close itself, so its profile is written out whole.
bool close_gracefully(Session& session, int port) {
  try {
    session.command("POST", "/goog/cdp/execute", json{{"cmd", "Browser.close"}, {"params", json::object()}});
  } catch (const std::exception&) {
    // The browser may drop the connection while it closes.
  }
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (std::chrono::steady_clock::now() < deadline) {
    if (!is_port_open(port)) return true;
    std::this_thread::sleep_for(100ms);
  }
  return false;
}

// The process of this session's browser on the port, or 0 when none is
// provably this session's: the listener runs with this profile, or the
// record's DevTools id answers on the port and the recorded process is the
// one listening there. Where the platform cannot tell who listens, the
// record vouches alone.
long own_browser_on_port(int port, const std::string& session_dir) {
  const auto view = real_host_view();
  return provable_pid(check_port(port, session_dir, read_browser_record(session_dir), view), port, session_dir, view);
}

// The same for a port checked already. The process is this profile's main
// browser by its arguments (Chrome lets one main process hold a profile;
// reading them costs far less than looking through every process's
// sockets), or else the one listening on the port.
long provable_pid(const PortCheck& check, int port, const std::string& session_dir, const HostView& view) {
  if (check.holder != Holder::Own || check.pid <= 0) return 0;
  const auto args = view.arguments(check.pid);
  if (args && is_profile_browser(*args, session_dir)) return check.pid;
  const auto listeners = view.listeners(port);
  if (std::find(listeners.begin(), listeners.end(), check.pid) != listeners.end()) return check.pid;
  return listeners.empty() && !args ? check.pid : 0;
}

// "runs Chrome 100.0.4896.60, left from before ... drives Chrome 156 only"
std::string mismatch_text(const VersionMismatch& m) {
  std::string text = "runs " + (m.current.empty() ? std::string("a Chrome version") : "Chrome " + m.current) +
                     ", left from before an upgrade, and this ChromeDriver ";
  return text + (m.supported.empty() ? "cannot drive it" : "drives Chrome " + m.supported + " only");
}

// This ChromeDriver can never attach to that browser, so every run would
// fail until it is gone: it is ended, gracefully first so that its profile
// is written out whole, and a browser of the installed version takes its
// place. Never a browser that is not provably this session's.
void end_outdated_browser(const LaunchSettings& s, const VersionMismatch& m) {
  const long pid = own_browser_on_port(s.port, s.session_dir);
  if (pid == 0) {
    throw Error("the browser on port " + port_text(s.port) + " " + mismatch_text(m) +
                "; it is not provably this session's browser, so it was left running. Close it, then run again");
  }
  progress().flushed("Restarting the browser on port " + port_text(s.port) + ": it " + mismatch_text(m) + ".");
  // The profile stays locked until the process itself is gone, not only its port.
  const auto gone = [&] { return !sys::process_alive(pid) && !is_port_open(s.port); };
  if (sys::terminate_process(pid)) {
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (!gone() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(100ms);
  }
  if (gone()) return;
  force_kill_chrome_on_port(s.port, s.session_dir, pid);
  if (sys::process_alive(pid) && sys::kill_process(pid)) {
    // Not this run's child: it is reaped elsewhere, and soon.
    const auto deadline = std::chrono::steady_clock::now() + 3s;
    while (sys::process_alive(pid) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(20ms);
    }
  }
}

// The text after `key` up to the first character that cannot be part of a
// version.
std::string version_after(const std::string& message, const std::string& key) {
  const auto at = message.find(key);
  if (at == std::string::npos) return {};
  const auto start = at + key.size();
  const auto end = message.find_first_not_of("0123456789.", start);
  std::string v = message.substr(start, end == std::string::npos ? std::string::npos : end - start);
  while (!v.empty() && v.back() == '.') v.pop_back();
  return v;
}

}  // namespace

std::optional<VersionMismatch> browser_version_mismatch(const std::exception& e) {
  const auto* wd = dynamic_cast<const WebDriverError*>(&e);
  if (!wd || wd->code() != WdCode::SessionNotCreated) return std::nullopt;
  const std::string key = "only supports Chrome version ";
  if (wd->message().find(key) == std::string::npos) return std::nullopt;
  return VersionMismatch{version_after(wd->message(), key),
                         version_after(wd->message(), "Current browser version is ")};
}

std::unique_ptr<DriverService> choose_driver_service(const SettingValues& settings,
                                                     std::unique_ptr<DriverService> early) {
  const auto custom_driver_path = settings.value(Setting::ChromeDriverPath);
  const auto use = [&](const std::string& executable) {
    if (early && early->executable() == executable) return std::move(early);
    return std::make_unique<DriverService>(executable);
  };
  auto system_driver = sys::find_executable("chromedriver");
  if (custom_driver_path && !custom_driver_path->empty() && path_exists(*custom_driver_path)) {
    return use(*custom_driver_path);
  }
  if (system_driver && path_exists(*system_driver)) {
    progress().flushed("Using system chromedriver: " + *system_driver);
    return use(*system_driver);
  }
  early.reset();
  progress().flushed(std::string("Using ") + provision::kProvisionerName + " to install chromedriver...");
  return std::make_unique<DriverService>(
      provision::provision_chromedriver(get_chrome_path(settings.value(Setting::ChromePath)), settings));
}

std::unique_ptr<DriverService> launch_driver_early(const SettingValues& settings) {
  std::optional<std::string> executable = settings.value(Setting::ChromeDriverPath);
  if (!executable || executable->empty() || !path_exists(*executable)) {
    executable = sys::find_executable("chromedriver");
    if (!executable || !path_exists(*executable)) return nullptr;
  }
  auto service = std::make_unique<DriverService>(*executable);
  service->launch();
  return service;
}

void run_close_mode(DriverService& service, int derived_port, const std::string& session_dir) {
  const auto choice = choose_port(derived_port, session_dir);
  const int port = choice.port;
  progress().line("Closing browser on port " + port_text(port) + "...");
  if (choice.check.holder == Holder::Own && is_port_open(port) && is_debugger_responsive(port)) {
    try {
      auto session = Session::attach(service, port, PageLoadStrategy::Normal);
      bool closed = close_gracefully(*session, port);
      try {
        session->quit();
      } catch (const std::exception&) {
        // A browser that closed itself takes the session with it.
        if (!closed) throw;
        service.stop();
      }
      progress().line("Clean quit successful.");
    } catch (const std::exception&) {
    }
  }
  force_kill_chrome_on_port(port, session_dir);
}

namespace {

// The browser has grown past its cap: it closes itself (the profile, and
// with it the login, written out whole) and a new one takes its place.
// Only ever between jobs, before the page is touched.
Attached renew(DriverService& service, const LaunchSettings& s, std::unique_ptr<Session> session, long memory_mb,
               status::Run& st) {
  progress().flushed("The browser uses " + std::to_string(memory_mb) + " MB, above QUILLOMAT_BROWSER_MAX_MB (" +
                     std::to_string(*s.max_memory_mb) + " MB). Launching it anew...");
  const long pid = own_browser_on_port(s.port, s.session_dir);
  const bool closed = close_gracefully(*session, s.port);
  try {
    session->quit();
  } catch (const std::exception&) {
    // A browser that closed itself takes the session with it.
  }
  session.reset();
  if (!closed) progress().flushed("The browser did not close itself; ending it.");
  force_kill_chrome_on_port(s.port, s.session_dir);
  // A new browser on a profile whose old process still lives would hand
  // itself over to that one and end.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (pid > 0 && sys::process_alive(pid) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(50ms);
  }
  return launch(service, s, true, st, memory_mb);
}

}  // namespace

Attached attach_or_launch(DriverService& service, const LaunchSettings& settings, status::Run& st) {
  // Also when a browser already runs on it: a profile left readable by an
  // older version is mended on the first run after an upgrade.
  secure_profile_dir(settings.session_dir);
  // Held from the choice of a port until a launched browser is up and
  // recorded, so that two sessions whose ports collide never launch on one
  // port together. A session whose own browser holds its port launches
  // nothing: it attaches without waiting for the other sessions' launches,
  // and takes the lock only if it must launch after all.
  std::unique_ptr<sys::FileLock> port_lock;
  const auto hold_port_choice = [&] {
    if (!port_lock) port_lock = lock_port_choice(kPortChoiceWait);
  };
  auto choice = choose_session_port(settings.port, settings.session_dir, real_host_view());
  if (choice.check.holder == Holder::Own) {
    say_moved_port(settings.port, choice);
  } else {
    hold_port_choice();
    choice = choose_port(settings.port, settings.session_dir);
  }
  LaunchSettings s = settings;
  s.port = choice.port;
  const auto port = port_text(s.port);
  bool replacing = false;
  if (is_port_open(s.port)) {
    progress().flushed("Port " + port + " is open. Checking if browser debugger is responsive...");
    if (is_debugger_responsive(s.port)) {
      progress().flushed("Debugger is responsive. Attempting to attach...");
      try {
        // Another program may have taken the port since the check.
        if (choice.check.holder != Holder::Own) {
          throw Error("the browser on port " + port + " is not this session's");
        }
        ensure_page_open(s.port);
        auto session = Session::attach(service, s.port, PageLoadStrategy::None);
        session->current_url();
        progress().flushed("Attached to existing browser session.");
        // Attached as it runs: its arguments change only at its next launch.
        const auto record = read_browser_record(s.session_dir);
        const bool described = record && record->port == s.port && !choice.check.browser_id.empty() &&
                               record->browser_id == choice.check.browser_id;
        const auto memory_mb = browser_memory_mb(provable_pid(choice.check, s.port, s.session_dir, real_host_view()));
        emit_browser(st, "attached", s.port, described ? record->sandbox : std::nullopt, memory_mb);
        keep_record(s, choice.check, record);
        if (s.max_memory_mb && memory_mb) {
          const auto verdict = memory_verdict(*memory_mb, *s.max_memory_mb, described ? record->over_cap_mb : std::nullopt,
                                              described && record->over_cap_attached);
          if (verdict == MemoryVerdict::Renew) {
            hold_port_choice();
            return renew(service, s, std::move(session), *memory_mb, st);
          }
          if (verdict == MemoryVerdict::Rebase) keep_over_cap_figure(s, *memory_mb, true);
        }
        return {std::move(session), {}, status::Retry::Safe};
      } catch (const std::exception& e) {
        progress().flushed(std::string("Connection failed: ") + e.what() + ". Starting fresh...");
        hold_port_choice();
        if (const auto mismatch = browser_version_mismatch(e)) {
          end_outdated_browser(s, *mismatch);
          replacing = true;
        }
      }
    } else {
      progress().flushed("Debugger is UNRESPONSIVE. Chrome might be frozen/deadlocked. Force killing on port " +
                         port + "...");
      hold_port_choice();
      force_kill_chrome_on_port(s.port, s.session_dir);
      replacing = true;
    }
  } else {
    progress().line("Port " + port + " is closed. Starting new session...");
  }
  hold_port_choice();
  return launch(service, s, replacing, st);
}

MemoryVerdict memory_verdict(long memory_mb, long cap_mb, std::optional<long> over_cap_mb, bool over_cap_attached) {
  if (memory_mb <= cap_mb) return MemoryVerdict::Keep;
  if (!over_cap_mb) return MemoryVerdict::Renew;
  if (!over_cap_attached) return MemoryVerdict::Rebase;
  return memory_mb > *over_cap_mb + *over_cap_mb / 4 ? MemoryVerdict::Renew : MemoryVerdict::Keep;
}

SandboxPlan plan_sandbox(ChromeSandbox setting, bool windows, bool superuser) {
  switch (setting) {
    case ChromeSandbox::Off:
      return {false, false};
    case ChromeSandbox::On:
      return {true, false};
    case ChromeSandbox::Auto:
      break;
  }
  if (windows) return {true, false};
  if (superuser) return {false, false};
  return {true, true};
}

std::optional<std::string> sandbox_failure_in(std::string_view chrome_stderr) {
  // Chrome 156's messages on Linux.
  static constexpr std::string_view kWords[] = {
      "No usable sandbox!",
      "Running as root without --no-sandbox is not supported",
      "The SUID sandbox helper binary was found, but is not configured correctly",
      "The SUID sandbox helper binary is missing",
  };
  for (const auto words : kWords) {
    if (chrome_stderr.find(words) != std::string_view::npos) return std::string(words);
  }
  // The code that moves Chrome into its namespaces checks the errno of a
  // refusal, and ends Chrome on one it does not expect (ENOSYS from a
  // seccomp profile): "[...:FATAL:sandbox/linux/services/credentials.cc:137]
  // Check failed: . : Function not implemented (38)".
  constexpr std::string_view kCredentials = "FATAL:sandbox/linux/services/credentials.cc";
  if (const auto at = chrome_stderr.find(kCredentials); at != std::string_view::npos) {
    auto line = chrome_stderr.substr(at + std::string_view("FATAL:").size());
    line = line.substr(0, line.find_first_of("\r\n"));
    while (!line.empty() && line.back() == ' ') line.remove_suffix(1);
    return std::string(line);
  }
  return std::nullopt;
}

std::optional<std::string> sandbox_failure_of(const EarlyEnd& end,
                                              const std::function<sys::UserNamespaceProbe()>& probe) {
  if (const auto words = sandbox_failure_in(end.chrome_stderr)) return "it said \"" + *words + "\"";
  // Past Chrome's fatal lines, its reasons come below the log level it is
  // launched with (--log-level=3), so what is left of it and what the
  // system allows tell instead. Only once no process of the profile is
  // left: a wrapper may have started Chrome and ended.
  if (end.profile_in_use) return std::nullopt;
  if (end.superuser) return "it ended at once, and Chrome does not run its sandbox as root";
  // Without user namespaces Chrome's sandbox has nothing to start with
  // (Debian's Chromium has no setuid helper).
  if (const auto answer = probe(); answer.answer == sys::UserNamespaceProbe::Answer::Refused) {
    return "it ended at once, and this system refuses the user namespaces that its sandbox needs: " + answer.detail;
  }
  return std::nullopt;
}

fs::path chrome_error_path(const std::string& session_dir) { return sys::u8path(session_dir) / kChromeErrorName; }

std::vector<std::string> chrome_args(const std::string& chrome, int port, const std::string& session_dir,
                                     bool headless, bool sandbox) {
  // No --remote-allow-origins: ChromeDriver needs none, and without it
  // Chrome refuses DevTools connections that web pages open.
  std::vector<std::string> args{
      chrome,
      "--remote-debugging-port=" + port_text(port),
      "--user-data-dir=" + session_dir,
      "--no-first-run",
      "--no-default-browser-check",
      "--no-sandbox",
      "--disable-dev-shm-usage",
      "--disable-gpu",
      "--window-size=1920,1080",
      "--log-level=3",
      "--disable-logging",
      "--user-agent=Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
      "Chrome/120.0.0.0 Safari/537.36",
      // The page speaks the browser's language, which the machine's locale
      // or the profile's preferred languages would set, and the locators
      // look for the client's English texts.
      "--lang=en-US",
      "--accept-lang=en-US,en",
  };
  // The sandbox on: the argument that turns it off goes, the others keep
  // their places.
  if (sandbox) args.erase(std::find(args.begin(), args.end(), "--no-sandbox"));
  if (headless) args.emplace_back("--headless=new");
  return args;
}

LockState singleton_lock_state(const fs::path& session_dir) {
  const fs::path lock = session_dir / "SingletonLock";
  std::error_code ec;
  auto status = fs::symlink_status(lock, ec);
  if (ec || status.type() == fs::file_type::not_found) return LockState::Absent;
  if (status.type() != fs::file_type::symlink) return LockState::Stale;

  // Chrome's lock names its owner as "{host}-{pid}".
  const std::string target = fs::read_symlink(lock, ec).string();
  const auto dash = target.rfind('-');
  const std::string host = dash == std::string::npos ? "" : target.substr(0, dash);
  long pid = 0;
  if (dash != std::string::npos) {
    try {
      pid = std::stol(target.substr(dash + 1));
    } catch (const std::exception&) {
      pid = 0;
    }
  }
  if (pid > 0 && !host.empty() && host == sys::host_name()) {
    return sys::process_alive(pid) ? LockState::Live : LockState::Stale;
  }
  // Another host's lock (a container restarted under a new name): stale
  // unless some local process still uses the profile.
  const auto users = sys::find_processes_with_argument("--user-data-dir=" + sys::path_text(session_dir));
  return users.empty() ? LockState::Stale : LockState::Live;
}

void prepare_window(Session& driver) {
  try {
    driver.set_window_size(1920, 1080);
    driver.set_page_load_timeout(30s);
    progress().line("Set window size to 1920x1080 and page load timeout to 30s.");
  } catch (const std::exception& e) {
    progress().line(std::string("Failed to set window/timeout properties: ") + e.what());
  }
}

SessionPhaseGuard::~SessionPhaseGuard() {
  progress().flushed("Stopping chromedriver service to release connection...");
  try {
    service_.stop();
  } catch (const std::exception& e) {
    progress().flushed(std::string("Error stopping chromedriver service: ") + e.what());
  }
}

}  // namespace quillomat::browser
