#pragma once
// Who holds a port, what a process is, and the per-user folder for the
// tool's run-time files: what a run needs to tell its own processes from
// everyone else's.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace quillomat::sys {

// Processes with a listening TCP socket that a connection to 127.0.0.1:port
// reaches (bound to 127.0.0.1, 0.0.0.0, :: or ::ffff:127.0.0.1; a listener
// on [::1] alone is left out). Empty where the platform cannot tell
// (Windows).
std::vector<long> loopback_listener_pids(int port);

// The socket inodes of those listeners in the text of /proc/net/tcp
// (ipv6 false) or /proc/net/tcp6 (ipv6 true).
std::vector<unsigned long> loopback_listener_inodes(const std::string& proc_net_tcp, int port, bool ipv6);

// The command line of a process; nothing where the platform cannot tell
// (Windows), an empty list when the process is gone.
std::optional<std::vector<std::string>> process_arguments(long pid);

// The short name the kernel keeps for a process ("chromedriver"); empty when
// it is gone or the platform cannot tell.
std::string process_name(long pid);

// Live processes of that short name. Empty where the platform cannot tell.
std::vector<long> processes_named(const std::string& name);

// Tells one process from a later one that got the same id: equal tokens of
// one id mean the same process. Empty when gone or unknown.
std::string process_start_token(long pid);

// This process's id.
long current_process_id();

// Ends the process at once; false when it could not be ended.
bool kill_process(long pid);
// Asks the process to end (SIGTERM), so that it can write out its state;
// false when it could not be asked or the platform has no such request
// (Windows).
bool terminate_process(long pid);

// A folder of this OS user's for the tool's run-time files, created if
// needed: ${XDG_RUNTIME_DIR:-/tmp}/quillomat-{uid} (%TEMP%\quillomat on
// Windows). Throws SysError when it cannot be made.
std::filesystem::path user_runtime_dir();

}  // namespace quillomat::sys
