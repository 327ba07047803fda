// The start-up clean-up: which ChromeDriver processes a run may end.

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/cleanup.h"
#include "sys/filelock.h"
#include "sys/fs.h"
#include "webdriver/driver_lease.h"

namespace fs = std::filesystem;
using quillomat::sys::ShellResult;

// Leases are real lock files in a scratch folder; the processes are fakes.
TEST(StartupCleanup, EndsOnlyDriversOfRunsThatDied) {
  namespace qs = quillomat::sys;
  const auto dir = fs::temp_directory_path() / ("qm-leases-" + std::to_string(getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  auto lease = [&](long pid, const std::string& token) {
    qs::write_file_atomic(quillomat::webdriver::driver_lease_path(dir, pid), token);
  };
  struct Proc {
    std::string name;
    std::string token;
  };
  std::map<long, Proc> procs = {
      {101, {"chromedriver", "t101"}},  // leased, held by a live run
      {102, {"chromedriver", "t102"}},  // leased, its run died
      {103, {"chromedriver", "t103"}},  // not leased: not this tool's
      {104, {"bash", "t104"}},          // leased, but the pid is no longer a chromedriver
      {105, {"chromedriver", "new"}},   // leased, the pid now names a later chromedriver
  };
  lease(101, "t101");
  lease(102, "t102");
  lease(104, "t104");
  lease(105, "t105");
  lease(999, "t999");  // a lease whose driver is gone
  qs::FileLock live_run(quillomat::webdriver::driver_lease_path(dir, 101), std::chrono::milliseconds(0));

  std::vector<long> killed;
  quillomat::CleanupSystem s;
  s.shell = [](const std::string& cmd) -> ShellResult { throw std::logic_error("no shell on Linux: " + cmd); };
  s.drivers = [] { return std::vector<long>{101, 102, 103, 104, 105}; };
  s.name_of = [&](long pid) { return procs[pid].name; };
  s.start_token = [&](long pid) { return procs[pid].token; };
  s.kill = [&](long pid) { killed.push_back(pid); };
  s.lease_dir = dir;
  quillomat::run_startup_cleanup(s);

  EXPECT_EQ(killed, (std::vector<long>{102}));
  std::set<std::string> left;
  for (const auto& e : fs::directory_iterator(dir)) left.insert(e.path().filename().string());
  EXPECT_EQ(left, (std::set<std::string>{"101.lock"})) << "only the live run's lease stays";

  // Without a readable lease folder nothing is ended.
  killed.clear();
  lease(102, "t102");
  s.lease_dir.clear();
  quillomat::run_startup_cleanup(s);
  EXPECT_TRUE(killed.empty());

  // Windows cannot match processes to leases: taskkill by name, as before.
  std::vector<std::string> ran;
  s.windows = true;
  s.lease_dir = dir;
  s.shell = [&](const std::string& cmd) {
    ran.push_back(cmd);
    return ShellResult{128, ""};
  };
  quillomat::run_startup_cleanup(s);
  EXPECT_EQ(ran, (std::vector<std::string>{"taskkill /F /IM chromedriver.exe"}));
  EXPECT_TRUE(killed.empty());
  fs::remove_all(dir);
}
