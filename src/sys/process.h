#pragma once
// sys/: the operating system behind one header per concern, with one
// source file per platform; nothing here knows of browsers or sessions.
//
// Processes: argument vectors everywhere; the system shell only for the fixed
// command lines of the clean-up and port tools.

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sys/error.h"

namespace quillomat::sys {

// Exit statuses: the program's own, 128 + N when signal N ended it (as the
// shell reports it), -1 when unknown or killed at a time limit.
struct ShellResult {
  int exit_status = -1;
  std::string output;  // standard output; standard error is discarded
};

// Runs a command line through /bin/sh -c (cmd.exe /c on Windows) and waits
// for it (until it exits; a background grandchild holding the output is not
// waited for). Standard input is the null device. Throws SysError when the
// shell cannot be started.
ShellResult run_shell_capture(const std::string& command_line);

struct CaptureResult {
  int exit_status = -1;
  bool timed_out = false;  // the child was killed at the time limit
  std::string output;
};

// Runs argv[0] with its arguments (no shell), captures standard output, kills
// it after the time limit. Throws SysError when it cannot start.
CaptureResult run_capture(const std::vector<std::string>& argv, std::chrono::milliseconds limit);

// Starts a program that outlives the run: never waited for, standard streams
// on the null device so it holds none of the host's pipes, no console window
// on Windows. With `error_file`, its standard error goes to that file
// instead (created owner-only or truncated, then appended to), so that why
// it ended can be read afterwards. Returns its process id. Throws SysError
// when it cannot start or the file cannot be opened.
long spawn_detached(const std::vector<std::string>& argv, const std::filesystem::path& error_file = {});

// A child the run owns (ChromeDriver): its standard output is readable line
// by line, standard error goes to the null device.
class ChildProcess {
 public:
  virtual ~ChildProcess() = default;
  virtual long pid() const = 0;
  // One line of standard output without its line end, or nothing when the
  // wait runs out or the stream has ended.
  virtual std::optional<std::string> read_line(std::chrono::milliseconds timeout) = 0;
  // True while the child has not exited (reaps it when it has).
  virtual bool running() = 0;
  // Ends the child forcibly and reaps it; safe to call twice.
  virtual void kill() = 0;
  // How the child ended ("exited with status 1", "killed by signal 9 ..."),
  // once running() or kill() has reaped it; empty before.
  virtual std::string status_text() const { return {}; }
};

std::unique_ptr<ChildProcess> start_child(const std::vector<std::string>& argv);

// Searches the executable path like the shell does (PATHEXT on Windows).
std::optional<std::string> find_executable(const std::string& name);

// True when a process with this id exists and is not a zombie.
bool process_alive(long pid);

}  // namespace quillomat::sys
