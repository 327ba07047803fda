// The start-up clean-up: which ChromeDriver processes a run may end.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "app/cleanup.h"
#include "sys/filelock.h"
#include "sys/fs.h"
#include "webdriver/driver_lease.h"

namespace fs = std::filesystem;

// Leases are real lock files in a scratch folder; the processes are fakes.
// Both platforms' names, whichever platform runs the test: the rules are
// the same, only the driver's name differs.
TEST(StartupCleanup, EndsOnlyDriversOfRunsThatDied) {
  namespace qs = quillomat::sys;
  for (bool windows : {false, true}) {
    SCOPED_TRACE(windows ? "Windows names" : "Linux names");
    const std::string driver = windows ? "chromedriver.exe" : "chromedriver";
    const auto dir = fs::temp_directory_path() /
                     ("qm-leases-" + std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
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
        {101, {driver, "t101"}},  // leased, held by a live run
        {102, {driver, "t102"}},  // leased, its run died
        {103, {driver, "t103"}},  // not leased: not this tool's
        {104, {"bash", "t104"}},  // leased, but the pid is no longer a chromedriver
        {105, {driver, "new"}},   // leased, the pid now names a later chromedriver
        {106, {windows ? "ChromeDriver.EXE" : "Chromedriver", "t106"}},  // leased, its run died
        {107, {driver, ""}},      // leased, but its token cannot be read now
    };
    lease(101, "t101");
    lease(102, "t102");
    lease(104, "t104");
    lease(105, "t105");
    lease(106, "t106");
    lease(107, "t107");
    lease(999, "t999");  // a lease whose driver is gone
    auto live_run = std::make_unique<qs::FileLock>(quillomat::webdriver::driver_lease_path(dir, 101),
                                                   std::chrono::milliseconds(0));

    std::vector<long> killed;
    quillomat::CleanupSystem s;
    s.windows = windows;
    s.drivers = [] { return std::vector<long>{101, 102, 103, 104, 105, 106, 107}; };
    s.name_of = [&](long pid) { return procs[pid].name; };
    s.start_token = [&](long pid) { return procs[pid].token; };
    s.kill = [&](long pid) { killed.push_back(pid); };
    s.lease_dir = dir;
    quillomat::run_startup_cleanup(s);

    // Windows file names ignore case; Linux process names do not.
    EXPECT_EQ(killed, (windows ? std::vector<long>{102, 106} : std::vector<long>{102}));
    std::set<std::string> left;
    for (const auto& e : fs::directory_iterator(dir)) left.insert(e.path().filename().string());
    EXPECT_EQ(left, (std::set<std::string>{"101.lock"})) << "only the live run's lease stays";

    // Without a readable lease folder nothing is ended.
    killed.clear();
    lease(102, "t102");
    s.lease_dir.clear();
    quillomat::run_startup_cleanup(s);
    EXPECT_TRUE(killed.empty());
    live_run.reset();
    fs::remove_all(dir);
  }
}
