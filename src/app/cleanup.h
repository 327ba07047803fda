#pragma once
// The start-up clean-up of ChromeDriver processes left by earlier runs.

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace quillomat {

// What the clean-up looks at and does; a seam for tests.
struct CleanupSystem {
  bool windows = false;  // names are "chromedriver.exe" and ignore case
  std::function<std::vector<long>()> drivers;          // live processes of the driver's name
  std::function<std::string(long)> name_of;            // sys::process_name
  std::function<std::string(long)> start_token;        // sys::process_start_token
  std::function<void(long)> kill;
  std::filesystem::path lease_dir;  // empty: no leases readable, nothing is ended
};

CleanupSystem real_cleanup_system();

// Ends the ChromeDriver processes that a run of this tool started and that
// no live run holds any more: a driver whose lease is held belongs to a run
// in progress (of any session), and one without a lease is not the tool's.
// The same on Windows: ending chromedriver.exe by name there would end the
// drivers of other users' runs in progress. Failures are ignored silently.
void run_startup_cleanup(const CleanupSystem& sys);

}  // namespace quillomat
