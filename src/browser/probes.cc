/*
 * Finds what listens on a session's debugging port and ends only what is proven to be this
 * session's browser. The public force_kill_chrome_on_port builds a KillScope from the session's
 * browser record and the host's process view, then hands it to the overload that takes a shell
 * runner. That overload asks netstat on Windows, or lsof with fuser as the fallback, for candidate
 * ids. end_own merges those ids with the platform's own listener list, deduplicates them, and
 * kills each one that is_own accepts. Every failure is reported to progress and swallowed, so the
 * shutdown never throws.
 */
#include "browser/probes.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <sstream>
#include <thread>

#include "core/output.h"
#include "core/unicode.h"
#include "browser/session_guard.h"
#include "sys/env.h"
#include "sys/http.h"
#include "sys/net.h"
#include "sys/procinfo.h"

namespace quillomat::browser {

namespace {

std::string trim_ascii(const std::string& s) {
  const char* ws = " \t\r\n\v\f";
  auto b = s.find_first_not_of(ws);
  if (b == std::string::npos) return "";
  auto e = s.find_last_not_of(ws);
  return s.substr(b, e - b + 1);
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) out.push_back(line);
  return out;
}

// Valid exactly when dropping invalid sequences changes nothing.
bool valid_utf8(const std::string& s) {
  // Lossy decoding replaces each invalid sequence, so re-encoding reproduces the input exactly
  // when it held none.
  return unicode::encode_utf8(unicode::decode_utf8_lossy(s)) == s;
}

}  // namespace

bool is_port_open(int port) { return sys::tcp_probe_loopback(port, std::chrono::milliseconds{1000}); }

bool is_debugger_responsive(int port, std::string* version_body) {
  try {
    auto http = sys::make_http_client();
    sys::HttpRequest req;
    req.url = "http://127.0.0.1:" + std::to_string(port) + "/json/version";
    req.connect_timeout = std::chrono::milliseconds{2000};
    req.timeout = std::chrono::milliseconds{2000};
    auto resp = http->send(req);
    if (resp.status == 200) {
      // Only a 200 hands over the body and counts as responsive.
      if (version_body) *version_body = std::move(resp.body);
      return true;
    }
    // Other 2xx answers, such as 204, return false without a progress line. Any non-2xx status is
    // thrown into the catch below, which logs it and also returns false.
    if (resp.status >= 200 && resp.status < 300) return false;
    throw Error("HTTP status " + std::to_string(resp.status) + " from " + req.url);
  } catch (const std::exception& e) {
    progress().flushed(std::string("Debugger responsive check failed: ") + e.what());
    return false;
  }
}

std::vector<std::string> parse_netstat_listening_pids(const std::string& output, int port) {
  const std::string suffix = ":" + std::to_string(port);
  std::vector<std::string> pids;
  for (const auto& raw : lines_of(output)) {
    if (raw.find("LISTENING") == std::string::npos) continue;
    std::istringstream in(trim_ascii(raw));
    std::vector<std::string> fields;
    for (std::string f; in >> f;) fields.push_back(f);
    // Proto, Local Address, Foreign Address, State, PID
    if (fields.size() < 5) continue;
    const auto& local = fields[1];
    if (local.size() < suffix.size() || local.compare(local.size() - suffix.size(), suffix.size(), suffix) != 0) {
      continue;
    }
    // The PID is the last column of a LISTENING line.
    pids.push_back(fields.back());
  }
  return pids;
}

std::vector<std::string> parse_lsof_pids(const std::string& output) {
  std::vector<std::string> pids;
  for (const auto& raw : lines_of(output)) {
    auto pid = trim_ascii(raw);
    if (!pid.empty()) pids.push_back(pid);
  }
  return pids;
}

std::vector<long> parse_fuser_pids(const std::string& output) {
  std::vector<long> pids;
  std::istringstream in(output);
  for (std::string f; in >> f;) {
    while (!f.empty() && !std::isdigit(static_cast<unsigned char>(f.back()))) f.pop_back();
    // At most 9 digits keeps std::stol within range, since 999999999 fits any long.
    if (f.empty() || f.find_first_not_of("0123456789") != std::string::npos || f.size() > 9) continue;
    pids.push_back(std::stol(f));
  }
  return pids;
}

namespace {

std::vector<long> numeric_pids(const std::vector<std::string>& texts) {
  std::vector<long> pids;
  for (const auto& t : texts) {
    // Only digits are process ids.
    if (t.empty() || t.size() > 9 || t.find_first_not_of("0123456789") != std::string::npos) continue;
    pids.push_back(std::stol(t));
  }
  return pids;
}

// A killed browser lets go of its profile and port a moment later; the
// launch that follows must not find them still taken.
void kill_and_wait(long pid) {
  if (!sys::kill_process(pid)) return;
  // The wait polls every 20 ms for up to 3 s, and is skipped entirely when the kill itself reports
  // failure.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  while (sys::process_alive(pid) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

void end_own(std::vector<long> pids, const KillScope& scope) {
  for (long pid : scope.listeners()) pids.push_back(pid);
  // Sorting and removing duplicates kill a process listed twice (IPv4 and IPv6, or found by both
  // sources) only once.
  std::sort(pids.begin(), pids.end());
  pids.erase(std::unique(pids.begin(), pids.end()), pids.end());
  for (long pid : pids) {
    if (scope.is_own(pid)) scope.kill(pid);
  }
}

}  // namespace

void force_kill_chrome_on_port(int port, const std::string& session_dir, long vouched_pid) {
  const auto record = read_browser_record(session_dir);
  const auto view = real_host_view();
  KillScope scope;
  scope.is_own = [&](long pid) {
    // A vouched pid is accepted without the owns_process check. Any other pid must match the port,
    // the profile and the recorded browser.
    return (vouched_pid > 0 && pid == vouched_pid) || owns_process(pid, port, session_dir, record, view);
  };
  scope.listeners = [port] { return sys::loopback_listener_pids(port); };
  scope.kill = kill_and_wait;
  force_kill_chrome_on_port(port, sys::run_shell_capture, sys::is_windows(), scope);
}

void force_kill_chrome_on_port(int port, const ShellRunner& shell, bool windows, const KillScope& scope) {
  const std::string port_text = std::to_string(port);
  try {
    progress().flushed("Force closing any browser on port " + port_text + "...");
    if (windows) {
      auto found = shell("netstat -ano | findstr :" + port_text);
      // A nonzero status, as findstr gives when no line matches, ends the Windows path in the
      // outer catch before end_own runs.
      if (found.exit_status != 0) {
        throw Error("netstat | findstr exited with status " + std::to_string(found.exit_status));
      }
      if (!valid_utf8(found.output)) throw Error("netstat output is not valid UTF-8");
      end_own(numeric_pids(parse_netstat_listening_pids(found.output, port)), scope);
      progress().flushed("Processes terminated on Windows.");
      return;
    }
    try {
      // Only the listener can be the browser; a client connected to the
      // port is someone else's.
      auto found = shell("lsof -sTCP:LISTEN -t -i :" + port_text);
      // lsof also exits nonzero when nothing listens, which sends control to the fuser fallback
      // below.
      if (found.exit_status != 0) {
        throw Error("lsof exited with status " + std::to_string(found.exit_status));
      }
      end_own(numeric_pids(parse_lsof_pids(found.output)), scope);
      progress().flushed("Processes terminated on Linux via lsof.");
    } catch (const std::exception&) {
      // fuser without -k only lists; what is ended is still chosen here.
      auto found = shell("fuser " + port_text + "/tcp");
      end_own(parse_fuser_pids(found.output), scope);
      progress().flushed("Processes terminated on Linux via fuser.");
    }
  } catch (const std::exception& e) {
    // Reached on a netstat or UTF-8 failure, or when the fuser fallback itself throws. Nothing
    // propagates to the caller.
    progress().flushed(std::string("Force kill failed: ") + e.what());
  }
}

}  // namespace quillomat::browser
