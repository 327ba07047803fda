#pragma once
// The start-up clean-up of ChromeDriver processes left by earlier runs.

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "sys/process.h"

namespace quillomat {

using ShellRunner = std::function<sys::ShellResult(const std::string&)>;

// What the clean-up looks at and does; a seam for tests.
struct CleanupSystem {
  bool windows = false;
  ShellRunner shell;  // Windows only: taskkill by name
  std::function<std::vector<long>()> drivers;          // live processes named chromedriver
  std::function<std::string(long)> name_of;            // the process's short name now
  std::function<std::string(long)> start_token;        // sys::process_start_token
  std::function<void(long)> kill;
  std::filesystem::path lease_dir;  // empty: no leases readable, nothing is ended
};

CleanupSystem real_cleanup_system();

// Ends the ChromeDriver processes that a run of this tool started and that
// no live run holds any more: a driver whose lease is held belongs to a run
// in progress (of any session), and one without a lease is not the tool's.
// On Windows, where a process cannot be matched to its lease, it ends every
// chromedriver.exe by name. Failures are ignored silently.
void run_startup_cleanup(const CleanupSystem& sys);

}  // namespace quillomat
