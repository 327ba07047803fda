#pragma once
// Who holds a port, what a process is, and the per-user folder for the
// tool's run-time files: what a run needs to tell its own processes from
// everyone else's.

#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace quillomat::sys {

// Processes with a listening TCP socket that a connection to 127.0.0.1:port
// reaches (bound to 127.0.0.1, 0.0.0.0, :: or ::ffff:127.0.0.1; a listener
// on [::1] alone is left out). A listener whose owner the system does not
// name (Wine's table has owner 0 throughout) is left out too.
std::vector<long> loopback_listener_pids(int port);

// A listening socket as the system's table shows it.
struct TcpListener {
  std::array<unsigned char, 16> address{};  // network order; the first 4 bytes when !ipv6
  bool ipv6 = false;
  int port = 0;
  long pid = 0;  // 0: the system does not say
};
// The owners of those of `listeners` that loopback_listener_pids(port)
// counts, each once, in ascending order.
std::vector<long> loopback_listener_owners(const std::vector<TcpListener>& listeners, int port);

// The socket inodes of those listeners in the text of /proc/net/tcp
// (ipv6 false) or /proc/net/tcp6 (ipv6 true).
std::vector<unsigned long> loopback_listener_inodes(const std::string& proc_net_tcp, int port, bool ipv6);

// The command line of a process (on Windows split as CommandLineToArgvW
// does); nothing where the platform cannot tell, an empty list when the
// process is gone or not this user's to read, so that such a process never
// passes for one of ours.
std::optional<std::vector<std::string>> process_arguments(long pid);

// The short name the system keeps for a process: "chromedriver" on Linux,
// the image file name "chromedriver.exe" on Windows; empty when it is gone
// or not readable.
std::string process_name(long pid);

// Live processes of that short name (on Windows without regard to case).
std::vector<long> processes_named(const std::string& name);

// Tells one process from a later one that got the same id: equal tokens of
// one id mean the same process. Empty when gone or unknown.
std::string process_start_token(long pid);

// The process and all its descendants, the process first; only the
// process where the platform cannot tell; empty when it is gone.
std::vector<long> process_tree(long pid);

// What the process costs in memory, in KiB: its proportional set size on
// Linux (/proc/PID/smaps_rollup), its working set on Windows; nothing when
// the system does not say.
std::optional<long long> process_memory_kib(long pid);

// This process's id.
long current_process_id();

// Ends the process at once; false when it could not be ended.
bool kill_process(long pid);
// Asks the process to end, so that it can write out its state: SIGTERM, on
// Windows WM_CLOSE to its visible top-level windows (a process without
// any, such as a headless browser, cannot be asked); false when it could
// not be asked.
bool terminate_process(long pid);

// A folder of this OS user's for the tool's run-time files, created if
// needed: ${XDG_RUNTIME_DIR:-/tmp}/quillomat-{uid} (%TEMP%\quillomat on
// Windows). Throws SysError when it cannot be made.
std::filesystem::path user_runtime_dir();

}  // namespace quillomat::sys
