/*
 * Decides whether a debugging port belongs to this session's browser, picks the port a session
 * runs on, and serialises runs with file locks. A JSON record in the profile keeps the launched
 * browser's port, id and pid. check_port trusts that record when the debugger on the port answers
 * with the same id, and otherwise asks each listening process through owns_process.
 * choose_session_port tries the recorded port first, then walks the range from the derived port.
 * The checks reach the host only through HostView's functions.
 */
#include "browser/session_guard.h"

#include <algorithm>
#include <limits>
#include <map>

#include <nlohmann/json.hpp>

#include "core/json_input.h"
#include "core/output.h"
#include "core/settings.h"
#include "core/session_identity.h"
#include "sys/env.h"
#include "sys/error.h"
#include "sys/fs.h"
#include "sys/http.h"
#include "sys/net.h"
#include "sys/owned_file.h"
#include "sys/private_dir.h"
#include "sys/procinfo.h"

namespace quillomat::browser {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;

namespace {

constexpr const char* kRecordName = "quillomat-browser.json";
// Matched as one whole argument: is_profile_browser appends the session folder and compares for
// equality, so another spelling of the same path does not count.
constexpr const char* kArgProfile = "--user-data-dir=";
// Inside the profile, where no other user id's files can reach.
constexpr const char* kSessionLockName = "quillomat-session.lock";

// Folds a port into the range; the second modulo lifts the negative remainder C++ gives for a
// negative dividend. With start S and size N, S + N maps to S and S - 1 maps to S + N - 1.
int wrap_port(int port) {
  return PORT_RANGE_START + ((port - PORT_RANGE_START) % PORT_RANGE_SIZE + PORT_RANGE_SIZE) % PORT_RANGE_SIZE;
}

bool in_range(int port) { return port >= PORT_RANGE_START && port < PORT_RANGE_START + PORT_RANGE_SIZE; }

}  // namespace

fs::path browser_record_path(const std::string& session_dir) { return sys::u8path(session_dir) / kRecordName; }

// Any exception from reading, parsing or a field check yields nothing, so a damaged record counts
// as missing and check_port falls back to the listening processes.
std::optional<BrowserRecord> read_browser_record(const std::string& session_dir) {
  try {
    // A record in the session's folder, judged as any file found there.
    const auto text = sys::read_owned_file(browser_record_path(session_dir), {.max_bytes = 64 << 10});
    if (!text) return std::nullopt;
    const auto j = core::parse_json_input(*text);
    if (!j.is_object()) return std::nullopt;
    BrowserRecord r;
    r.port = static_cast<int>(core::json_integer(j, "port", 1, 65535));
    const auto id = j.find("browser_id");
    if (id == j.end() || !id->is_string()) return std::nullopt;
    r.browser_id = id->get<std::string>();
    r.pid = j.contains("pid") ? static_cast<long>(core::json_integer(j, "pid", 0, std::numeric_limits<int>::max())) : 0;
    if (const auto s = j.find("sandbox"); s != j.end() && s->is_boolean()) r.sandbox = s->get<bool>();
    if (const auto m = j.find("over_cap_mb"); m != j.end() && m->is_number_integer() && m->get<long>() > 0) {
      r.over_cap_mb = m->get<long>();
      r.over_cap_attached = j.value("over_cap_attached", false);
    }
    if (r.port == 0 || r.browser_id.empty()) return std::nullopt;
    return r;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

void write_browser_record(const std::string& session_dir, const BrowserRecord& r) {
  json j{{"port", r.port}, {"browser_id", r.browser_id}, {"pid", r.pid}, {"sandbox", nullptr}};
  if (r.sandbox) j["sandbox"] = *r.sandbox;
  if (r.over_cap_mb) {
    j["over_cap_mb"] = *r.over_cap_mb;
    j["over_cap_attached"] = r.over_cap_attached;
  }
  sys::write_file_atomic(browser_record_path(session_dir), j.dump());
}

// Takes everything after the first "/devtools/browser/" in webSocketDebuggerUrl, so
// ".../devtools/browser/abc" gives "abc"; a body that is not JSON or lacks that text gives the
// empty string.
std::string browser_id_from_version(std::string_view body) {
  json j;
  try {
    j = core::parse_json_input(body);
  } catch (const core::JsonInputError&) {
    return {};
  }
  if (!j.is_object() || !j.contains("webSocketDebuggerUrl") || !j["webSocketDebuggerUrl"].is_string()) return {};
  const std::string url = j["webSocketDebuggerUrl"].get<std::string>();
  const std::string marker = "/devtools/browser/";
  const auto pos = url.find(marker);
  if (pos == std::string::npos) return {};
  return url.substr(pos + marker.size());
}

// Any --type= argument rejects at once, wherever it stands; otherwise the exact profile argument
// must appear.
bool is_profile_browser(const std::vector<std::string>& args, const std::string& session_dir) {
  const std::string profile = kArgProfile + session_dir;
  bool has_profile = false;
  for (const auto& a : args) {
    // Renderers and other helpers carry the profile too; only the main
    // process has no --type.
    if (a.rfind("--type=", 0) == 0) return false;
    if (a == profile) has_profile = true;
  }
  return has_profile;
}

HostView real_host_view() {
  HostView v;
  v.port_open = [](int port) { return sys::tcp_probe_loopback(port, 1000ms); };
  // A 200 answer without an id gives an empty string rather than nothing; the empty() test in
  // check_port then keeps that empty id from matching a record.
  v.browser_id = [](int port) -> std::optional<std::string> {
    try {
      auto http = sys::make_http_client();
      sys::HttpRequest req;
      req.url = "http://127.0.0.1:" + std::to_string(port) + "/json/version";
      req.connect_timeout = 2000ms;
      req.timeout = 2000ms;
      auto resp = http->send(req);
      if (resp.status != 200) return std::nullopt;
      return browser_id_from_version(resp.body);
    } catch (const std::exception&) {
      return std::nullopt;
    }
  };
  v.listeners = sys::loopback_listener_pids;
  v.arguments = sys::process_arguments;
  return v;
}

// Where the command line is shown, it alone decides and the record is ignored; only without it do
// a positive pid and a port that match the record count.
bool owns_process(long pid, int port, const std::string& session_dir, const std::optional<BrowserRecord>& record,
                  const HostView& view) {
  if (pid <= 0) return false;
  if (auto args = view.arguments(pid)) return is_profile_browser(*args, session_dir);
  return record && record->port == port && record->pid == pid;
}

PortCheck check_port(int port, const std::string& session_dir, const std::optional<BrowserRecord>& record,
                     const HostView& view) {
  PortCheck c;
  if (!view.port_open(port)) return c;
  const auto id = view.browser_id(port);
  if (id) c.browser_id = *id;
  // The fast path needs the answering id, the record's port and its id to agree; the pid then
  // comes from the record alone.
  if (id && !id->empty() && record && record->port == port && record->browser_id == *id) {
    c.holder = Holder::Own;
    c.pid = record->pid;
    return c;
  }
  // No record (a browser of an earlier version), another browser's id, or
  // a debugger that does not answer: the process that listens decides.
  for (long pid : view.listeners(port)) {
    if (owns_process(pid, port, session_dir, record, view)) {
      c.holder = Holder::Own;
      c.pid = pid;
      return c;
    }
  }
  // Also reached when no listener is seen, so an open port whose owner stays hidden is never
  // treated as free.
  c.holder = Holder::Other;
  return c;
}

// derived_held is true when the walk moved past the derived port, and on the recorded-port path
// whenever the derived port is open. Example: derived held by another program and derived + 1
// closed gives {derived + 1, true, Nobody}.
PortChoice choose_session_port(int derived, const std::string& session_dir, const HostView& view) {
  const auto record = read_browser_record(session_dir);
  // The derived port is left to the walk below; a recorded port not held by this session's browser
  // is ignored and the walk starts from derived.
  if (record && in_range(record->port) && record->port != derived) {
    auto c = check_port(record->port, session_dir, record, view);
    if (c.holder == Holder::Own) return {record->port, view.port_open(derived), c};
  }
  for (int i = 0; i < PORT_RANGE_SIZE; ++i) {
    const int port = wrap_port(derived + i);
    auto c = check_port(port, session_dir, record, view);
    if (c.holder != Holder::Other) return {port, i > 0, c};
  }
  throw Error("every debugging port from " + std::to_string(PORT_RANGE_START) + " to " +
              std::to_string(PORT_RANGE_START + PORT_RANGE_SIZE - 1) + " is held by another program");
}

// The lock file is per OS user and shared by all of that user's sessions; only a timeout becomes
// Error.
std::unique_ptr<sys::FileLock> lock_port_choice(std::chrono::milliseconds wait) {
  try {
    return std::make_unique<sys::FileLock>(sys::user_runtime_dir() / "ports.lock", wait);
  } catch (const sys::LockTimeout& e) {
    throw Error(std::string("another run is still choosing its debugging port: ") + e.what());
  }
}

std::chrono::seconds session_lock_wait(const SettingValues& settings) {
  // The default is generous next to a send; tests shorten it.
  return *parse_lock_wait(setting_spec(Setting::SessionLockWait).name, *settings.value(Setting::SessionLockWait));
}

fs::path session_lock_path(const std::string& session_dir) { return sys::u8path(session_dir) / kSessionLockName; }

std::unique_ptr<sys::FileLock> lock_session(const std::string& session_dir, std::chrono::milliseconds wait,
                                            bool closing) {
  const fs::path profile = sys::u8path(session_dir);
  const fs::path path = session_lock_path(sys::path_text(profile));
  std::unique_ptr<sys::FileLock> lock;
  try {
    // The lock makes the profile before Chrome does: private from the start
    // (on Windows its protected ACL is given only to a folder it creates).
    try {
      sys::make_private_dir(profile);
    } catch (const sys::SysError&) {
      // The lock's open below names the cause.
    }
    // A zero wait makes this a single try: a held lock raises LockTimeout, which is caught below
    // with lock left empty and leads to the waiting line and the bounded second try.
    lock = std::make_unique<sys::FileLock>(path, 0ms);
  } catch (const sys::LockTimeout&) {
  } catch (const sys::SysError& e) {
    // Closing writes nothing in the storage directory, so a lock that
    // cannot be made there does not stop it.
    if (!closing) throw;
    progress().flushed(std::string("Warning: the session lock could not be taken (") + e.what() + "); closing anyway.");
    return nullptr;
  }
  if (lock) return lock;
  progress().flushed("Waiting for another run of this session to finish...");
  try {
    // A SysError on this second try propagates even when closing.
    return std::make_unique<sys::FileLock>(path, wait);
  } catch (const sys::LockTimeout&) {
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(wait).count();
    throw Error("another run of this session still holds " + sys::path_text(path) + " after " +
                std::to_string(secs) + " s; giving up");
  }
}

}  // namespace quillomat::browser
