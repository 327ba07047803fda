#pragma once
// Keeping sessions apart when their ports collide or their runs overlap:
// the record of a session's own browser, the choice of its port and the
// lock of a session.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/setting_registry.h"
#include "sys/filelock.h"

namespace quillomat::browser {

// What a session knows of the browser it launched; kept in its profile.
struct BrowserRecord {
  int port = 0;
  std::string browser_id;  // the <id> of ".../devtools/browser/<id>"
  long pid = 0;            // the browser's main process
  // Whether it runs with its renderer sandbox; nothing where the record
  // does not say (one written by an earlier version, or a browser found by
  // its process).
  std::optional<bool> sandbox;
  // Set when it was above the memory cap just after its launch: what it
  // used then, and from the next run's attach on what it used at that
  // attach, with its page loaded (see memory_verdict).
  std::optional<long> over_cap_mb;
  bool over_cap_attached = false;
  bool operator==(const BrowserRecord&) const = default;
};

std::filesystem::path browser_record_path(const std::string& session_dir);
// Nothing when the file is missing or unreadable.
std::optional<BrowserRecord> read_browser_record(const std::string& session_dir);
// Throws SysError when it cannot be written.
void write_browser_record(const std::string& session_dir, const BrowserRecord& record);

// The browser id in a "/json/version" body; empty when it has none.
std::string browser_id_from_version(std::string_view body);

// A command line of the main process of the browser using this profile.
bool is_profile_browser(const std::vector<std::string>& args, const std::string& session_dir);

// What the identity checks look at; a seam for tests.
struct HostView {
  std::function<bool(int)> port_open;
  // The id "/json/version" on 127.0.0.1 names; nothing when it does not answer.
  std::function<std::optional<std::string>(int)> browser_id;
  // Processes listening where a connection to 127.0.0.1:port lands.
  std::function<std::vector<long>(int)> listeners;
  // Nothing where the platform cannot tell.
  std::function<std::optional<std::vector<std::string>>(long)> arguments;
};
HostView real_host_view();

// Whether the process is this session's browser on that port: by its
// command line where the platform shows it, else by the record alone.
bool owns_process(long pid, int port, const std::string& session_dir, const std::optional<BrowserRecord>& record,
                  const HostView& view);

enum class Holder { Nobody, Own, Other };

struct PortCheck {
  Holder holder = Holder::Nobody;
  long pid = 0;            // this session's browser, when known
  std::string browser_id;  // when its debugger answered
};

PortCheck check_port(int port, const std::string& session_dir, const std::optional<BrowserRecord>& record,
                     const HostView& view);

struct PortChoice {
  int port = 0;
  bool derived_held = false;  // the derived port is someone else's
  PortCheck check;
};

// The port a session runs on: the recorded one while this session's browser
// is there, else the first of derived, derived + 1, ... (wrapping inside
// 9200-9989) that is free or this session's. Throws Error when every port
// of the range is someone else's.
PortChoice choose_session_port(int derived, const std::string& session_dir, const HostView& view);

// Port choice and launch happen under this machine-wide (per OS user) lock,
// so two sessions that share a port never launch on it both at once.
std::unique_ptr<sys::FileLock> lock_port_choice(std::chrono::milliseconds wait);

// QUILLOMAT_SESSION_LOCK_WAIT (environment only; 300 s by default). Throws
// its SettingError when malformed.
std::chrono::seconds session_lock_wait(const SettingValues& settings);

std::filesystem::path session_lock_path(const std::string& session_dir);

// Serialises the runs of one session by a lock in its profile directory
// (made if missing). When another run holds it, prints the waiting line and
// waits up to `wait`; throws Error when that runs out. A lock that cannot be
// made throws SysError, except when `closing`: then it prints a warning and
// returns nullptr.
std::unique_ptr<sys::FileLock> lock_session(const std::string& session_dir, std::chrono::milliseconds wait,
                                            bool closing = false);

}  // namespace quillomat::browser
