#include "app/cleanup.h"

#include <algorithm>
#include <cctype>
#include <string_view>
#include <chrono>
#include <set>

#include "webdriver/driver_lease.h"
#include "sys/env.h"
#include "sys/filelock.h"
#include "sys/fs.h"
#include "sys/owned_file.h"
#include "sys/procinfo.h"

namespace quillomat {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

const char* driver_name(bool windows) { return windows ? "chromedriver.exe" : "chromedriver"; }

bool is_driver_name(const std::string& name, bool windows) {
  const std::string_view want = driver_name(windows);
  if (!windows) return name == want;
  return std::equal(name.begin(), name.end(), want.begin(), want.end(), [](unsigned char a, unsigned char b) {
    return std::tolower(a) == std::tolower(b);
  });
}

// Takes an unheld lease, so no other clean-up handles it at the same time;
// nothing when a live run holds it or it cannot be opened.
std::unique_ptr<sys::FileLock> take_unheld(const fs::path& lease) {
  try {
    return std::make_unique<sys::FileLock>(lease, 0ms);
  } catch (const std::exception&) {
    return nullptr;
  }
}

std::string read_token(const fs::path& lease) {
  try {
    return sys::read_owned_file(lease, {.max_bytes = 4096}).value_or("");
  } catch (const std::exception&) {
    return {};
  }
}

}  // namespace

CleanupSystem real_cleanup_system() {
  CleanupSystem s;
  s.windows = sys::is_windows();
  s.drivers = [windows = s.windows] { return sys::processes_named(driver_name(windows)); };
  s.name_of = sys::process_name;
  s.start_token = sys::process_start_token;
  s.kill = [](long pid) { sys::kill_process(pid); };
  try {
    s.lease_dir = webdriver::driver_lease_dir();
  } catch (const std::exception&) {
  }
  return s;
}

void run_startup_cleanup(const CleanupSystem& s) {
  try {
    if (s.lease_dir.empty()) return;
    std::set<long> seen;
    for (long pid : s.drivers()) {
      seen.insert(pid);
      const fs::path lease = webdriver::driver_lease_path(s.lease_dir, pid);
      std::error_code ec;
      if (!fs::exists(lease, ec)) continue;
      // Read before the lock is taken: a Windows lock keeps its byte from
      // every other handle, this process's own included. A lease's text
      // never changes, and a held one fails here or at the lock.
      const std::string token = read_token(lease);
      auto lock = take_unheld(lease);
      if (!lock) continue;
      // The pid may since name another process; the start token tells.
      if (!token.empty() && is_driver_name(s.name_of(pid), s.windows) && s.start_token(pid) == token) s.kill(pid);
      fs::remove(lease, ec);
    }
    // Leases whose driver is gone by other means.
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(s.lease_dir, ec)) {
      const std::string name = entry.path().filename().string();
      const auto dot = name.find(".lock");
      if (dot == 0 || dot == std::string::npos || dot + 5 != name.size()) continue;
      const std::string digits = name.substr(0, dot);
      if (!std::all_of(digits.begin(), digits.end(), [](unsigned char c) { return std::isdigit(c); })) continue;
      if (digits.size() > 9 || seen.count(std::stol(digits))) continue;
      if (auto lock = take_unheld(entry.path())) {
        std::error_code rm;
        fs::remove(entry.path(), rm);
      }
    }
  } catch (const std::exception&) {
  }
}

}  // namespace quillomat
