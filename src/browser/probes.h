#pragma once
// What listens on a session's debugging port, and the forced shutdown.

#include <functional>
#include <string>
#include <vector>

#include "core/session_identity.h"
#include "sys/process.h"

namespace quillomat::browser {

// A TCP connection to 127.0.0.1:port succeeds within 1 s.
bool is_port_open(int port);

// GET http://127.0.0.1:{port}/json/version answers 200 within 2 s.
// `version_body`, when given, receives the answer of "/json/version".
bool is_debugger_responsive(int port = DEFAULT_PORT, std::string* version_body = nullptr);

// Runs a command line through the system shell; a seam for tests.
using ShellRunner = std::function<sys::ShellResult(const std::string&)>;

// What the forced shutdown may end, and how; a seam for tests.
struct KillScope {
  std::function<bool(long)> is_own;           // this session's browser on the port
  std::function<std::vector<long>()> listeners;  // what the platform itself sees on the port
  std::function<void(long)> kill;
};

// Ends this session's browser on the port (by its main process; its helpers
// follow), and nothing else: a program of someone else's on the port, or a
// client connected to it, lives on. `vouched_pid`, when not 0, is a process
// the caller has already proved to be this session's browser. Never fails.
void force_kill_chrome_on_port(int port, const std::string& session_dir, long vouched_pid = 0);
void force_kill_chrome_on_port(int port, const ShellRunner& shell, bool windows, const KillScope& scope);

// The process ids of the LISTENING lines of `netstat -ano` output whose local
// address is on `port` itself (findstr also matches :92231 for :9223), in
// order; an IPv4 and an IPv6 listener of one process give its id twice.
std::vector<std::string> parse_netstat_listening_pids(const std::string& output, int port);

// The process ids of `lsof -t` output: one per line, trimmed, empty ones dropped.
std::vector<std::string> parse_lsof_pids(const std::string& output);

// The process ids of `fuser` output: the numbers among its blank-separated
// fields (it appends letters such as "e" to some).
std::vector<long> parse_fuser_pids(const std::string& output);

}  // namespace quillomat::browser
