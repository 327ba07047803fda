/*
 * Holds a file lock for each ChromeDriver pid this process leases, on a per-pid lock file in a
 * "drivers" directory under the user runtime directory. The locks live in a process-wide map keyed
 * by pid, and each stays there until release_driver erases its entry. Failures during leasing are
 * swallowed.
 */
#include "webdriver/driver_lease.h"

#include <map>
#include <memory>

#include "sys/error.h"
#include "sys/filelock.h"
#include "sys/fs.h"
#include "sys/procinfo.h"

namespace quillomat::webdriver {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Function-local static, shared by lease_driver and release_driver.
std::map<long, std::unique_ptr<sys::FileLock>>& leases() {
  static std::map<long, std::unique_ptr<sys::FileLock>> held;
  return held;
}

}  // namespace

fs::path driver_lease_dir() {
  const fs::path dir = sys::user_runtime_dir() / "drivers";
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) throw sys::SysError("cannot create " + sys::path_text(dir) + ": " + ec.message());
  return dir;
}

fs::path driver_lease_path(const fs::path& dir, long pid) { return dir / (std::to_string(pid) + ".lock"); }

void lease_driver(long pid) {
  fs::path temp;
  try {
    const fs::path dir = driver_lease_dir();
    const std::string token = sys::process_start_token(pid);
    // An empty start token leaves the driver unleased, with nothing written.
    if (token.empty()) return;
    // Locked before it gets its name, so a clean-up never sees it unheld.
    temp = dir / ("." + std::to_string(pid) + ".lease-" + token);
    sys::write_file_atomic(temp, token);
    auto lock = std::make_unique<sys::FileLock>(temp, 0ms);
    fs::rename(temp, driver_lease_path(dir, pid));
    // A second lease for the same pid replaces the map entry and so drops the older lock object.
    leases()[pid] = std::move(lock);
  } catch (const std::exception&) {
    std::error_code ec;
    // Any failure removes the temporary file, if one was named, ignoring errors, and leaves the
    // map unchanged.
    if (!temp.empty()) fs::remove(temp, ec);
  }
}

void release_driver(long pid) {
  auto it = leases().find(pid);
  if (it == leases().end()) return;
  std::error_code ec;
  try {
    // A failure to find the directory or remove the file is ignored, so the map entry is erased
    // regardless.
    fs::remove(driver_lease_path(driver_lease_dir(), pid), ec);
  } catch (const std::exception&) {
  }
  leases().erase(it);
}

}  // namespace quillomat::webdriver
